// The HTTP side of the supervisor: the listening socket, the client
// connections and what each request path answers, all on the event loop's
// one thread. A connection serves one request at a time: it reads nothing
// more while its request is at a worker, so pipelined requests are
// answered in order and a client's unread bytes wait in its socket.
//
// Deadlines of a connection: a request's whole header section within
// --header-timeout of the end of the one before (or of the connection's
// start), its whole body within --body-timeout of its header section, its
// response written within --body-timeout; a kept-alive connection without
// a byte of a request is closed after --idle-timeout.
#ifndef SHIFT_HOST_SERVE_SERVER_H_
#define SHIFT_HOST_SERVE_SERVER_H_

#include <openssl/types.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/serve/AccessLog.h"
#include "host/serve/Http.h"
#include "host/serve/Loop.h"
#include "host/serve/Metrics.h"
#include "host/serve/Options.h"
#include "host/serve/Pool.h"

namespace shift::serve {

class Server {
 public:
  Server(const Options& options, Loop* loop, Metrics* metrics, AccessLog* log);
  ~Server();

  // Binds and listens (SO_REUSEADDR only: a port in use fails); the port.
  int Listen();
  void set_pool(Pool* pool) { pool_ = pool; }
  // The code page of the module's texts, as the module names it: request
  // bodies are converted to it and responses from it.
  void set_code_page(std::string name) { code_page_ = std::move(name); }

  void OnListener();
  void OnClient(uint64_t id, uint32_t events);
  // A worker's answer for connection `id`.
  void OnReply(uint64_t id, Reply reply);
  // Deadlines; called at least every 100 ms.
  void Tick();
  // SIGTERM: stops listening, closes idle connections and makes the others
  // close after their answer.
  void Stop();
  bool Done() const { return connections_.empty(); }
  void ReloadTokens();

 private:
  struct Connection;

  void Drive(Connection* c);
  bool ReadSome(Connection* c);
  void OnHead(Connection* c);
  void OnRequest(Connection* c);
  void RunOperator(Connection* c);
  bool Authorized(const HttpRequest& request) const;
  void Respond(Connection* c, int status, std::string content_type, std::string body,
               std::vector<std::pair<std::string, std::string>> headers = {}, bool close = false);
  void Error(Connection* c, int status, const std::string& message,
             std::vector<std::pair<std::string, std::string>> headers = {}, bool close = false);
  bool FlushOut(Connection* c);
  bool Account(Connection* c, HttpParser::Result result);
  void Release(Connection* c);
  void Close(Connection* c);
  void Refuse(int fd, const char* message);
  void Log(Connection* c, int status, size_t bytes);

  const Options& options_;
  std::string code_page_;
  Loop* loop_;
  Metrics* metrics_;
  AccessLog* log_;
  Pool* pool_ = nullptr;
  HttpLimits limits_;
  int listener_ = -1;
  int spare_fd_ = -1;
  SSL_CTX* tls_ = nullptr;  // with --tls-cert: every connection speaks TLS  // given up to accept and refuse a client when descriptors run out
  bool stopping_ = false;
  size_t pending_bytes_ = 0;  // request body bytes that the connections hold
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::map<std::string, int> per_client_;
  std::shared_ptr<std::vector<std::string>> tokens_;
  std::string read_buffer_;
};

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_SERVER_H_
