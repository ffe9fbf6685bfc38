// The command line of `gateway serve` and the errors that stop it.
#ifndef SHIFT_HOST_SERVE_OPTIONS_H_
#define SHIFT_HOST_SERVE_OPTIONS_H_

#include <cstddef>
#include <stdexcept>
#include <string>

namespace shift::serve {

class ServeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bad command line; reported together with the usage.
class UsageError : public ServeError {
 public:
  using ServeError::ServeError;
};

extern const char* const kUsage;

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  int workers = 0;
  std::string module;
  std::string token_file;
  size_t max_request_bytes = 16u << 20;
  size_t max_pending_bytes = 256u << 20;  // all connections' request bodies together
  int timeout = 30;             // the drain at SIGTERM
  int queue_timeout = 5;        // longest wait for a free worker
  int header_timeout = 10;      // a request's whole header section
  int body_timeout = 30;        // a request's whole body, and writing its response
  int idle_timeout = 5;         // a kept-alive connection without a request
  int request_deadline = 0;     // a worker's answer; 0: the statement deadline + kGrace
  int max_connections = 1024;
  int max_client_connections = 64;
  std::string access_log;
  std::string tls_cert;  // PEM certificate chain; with tls_key, TLS on every connection
  std::string tls_key;
  bool insecure = false;
  bool help = false;
  std::string worker_module;  // internal: run as a worker on descriptor 3
};

// The time a worker gets beyond the statement deadline before its request
// is answered 504 and the worker replaced.
constexpr int kGrace = 5;

Options ParseArguments(int argc, char** argv);

bool IsLoopback(const std::string& host);

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_OPTIONS_H_
