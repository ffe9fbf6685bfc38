/*
 * Turns the argument vector into an Options value, or throws UsageError at the first argument it
 * cannot take. Each option is matched by name and its value checked as it is read; when an option
 * is repeated, the later value wins. Checks that involve two options wait until the loop is over,
 * so the order on the command line makes no difference to them. The parser opens no file and no
 * socket: names of files and hosts are only stored.
 */
#include "host/serve/Options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <thread>

namespace shift::serve {

// The defaults quoted here are plain text and repeat those in the Options struct, so the two must
// change together: 16777216 is its 16u << 20 and 268435456 its 256u << 20.
const char* const kUsage =
    "usage: gateway serve [--listen HOST:PORT] [--workers N] [--module FILE]\n"
    "                     [--token-file FILE] [--max-request-bytes N] [--max-pending-bytes N]\n"
    "                     [--timeout SECONDS]\n"
    "                     [--queue-timeout SECONDS] [--request-deadline SECONDS]\n"
    "                     [--header-timeout SECONDS] [--body-timeout SECONDS]\n"
    "                     [--idle-timeout SECONDS] [--max-connections N]\n"
    "                     [--max-client-connections N] [--access-log FILE|-]\n"
    "                     [--tls-cert FILE --tls-key FILE] [--insecure]\n"
    "\n"
    "Serves the module's operators over HTTP/1.1 with a pool of worker processes.\n"
    "\n"
    "  POST /operators/NAME?factory=CODE   runs operator NAME on the request document\n"
    "                                      in the body (charset from Content-Type,\n"
    "                                      else the XML declaration, else the module's\n"
    "                                      code page)\n"
    "  GET  /operators                     the operators' names, one per line\n"
    "  GET  /healthz                       200 while every worker is ready and one is free\n"
    "  GET  /metrics                       counters in Prometheus' text format\n"
    "\n"
    "  --listen HOST:PORT         address to listen on (default 127.0.0.1:8080; port 0\n"
    "                             picks a free port, printed at start)\n"
    "  --workers N                worker processes (default: the number of processors)\n"
    "  --module FILE              the module (default: ../Modi/Shift.so relative to this\n"
    "                             program)\n"
    "  --token-file FILE          every request needs \"Authorization: Bearer TOKEN\" with a\n"
    "                             token that is one line of FILE (re-read on SIGHUP)\n"
    "  --max-request-bytes N      largest request body (default 16777216)\n"
    "  --max-pending-bytes N      request body bytes all connections hold together\n"
    "                             (default 268435456; then 503 with Retry-After)\n"
    "  --timeout SECONDS          longest wait for the requests in progress at SIGTERM\n"
    "                             (default 30)\n"
    "  --queue-timeout SECONDS    longest wait of a request for a free worker (default 5;\n"
    "                             then 503 with Retry-After)\n"
    "  --request-deadline SECONDS longest wait for a worker's answer (default: the\n"
    "                             statement deadline, [Options] CommandTimeout, + 5); then\n"
    "                             504 and the worker is replaced\n"
    "  --header-timeout SECONDS   a request's whole header section (default 10)\n"
    "  --body-timeout SECONDS     a request's whole body, and its response's writing\n"
    "                             (default 30)\n"
    "  --idle-timeout SECONDS     a kept-alive connection without a request (default 5)\n"
    "  --max-connections N        connections open at once (default 1024)\n"
    "  --max-client-connections N connections open at once from one address (default 64)\n"
    "  --access-log FILE|-        one line per request, appended to FILE (reopened on\n"
    "                             SIGHUP) or written to standard output\n"
    "  --tls-cert FILE            PEM certificate chain: every connection speaks TLS\n"
    "  --tls-key FILE             the certificate's PEM private key\n"
    "  --insecure                 allow a non-loopback address without TLS or without a\n"
    "                             token file\n"
    "\n"
    "Signals: SIGHUP replaces the workers one by one and re-reads the token file;\n"
    "SIGTERM and SIGINT stop accepting connections, close the idle ones, answer the\n"
    "requests in progress (with Connection: close) and exit with 0.\n";

namespace {

// Parses a whole decimal number and accepts it only within low to high, both included. The
// option's name is passed for the message alone.
long ParseNumber(const std::string& name, const std::string& text, long low, long high) {
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it, so an old ERANGE would otherwise
  // reject a good number.
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  // The end pointer rejects trailing text such as "10s"; the empty test is needed because strtol
  // stops at the terminator there too. ERANGE matters where high is LONG_MAX: an overflowing
  // number is clamped to exactly that value and would pass the range test.
  if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high)
    throw UsageError("option " + name + " needs a number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not \"" + text + "\"");
  return value;
}

}  // namespace

Options ParseArguments(int argc, char** argv) {
  Options options;
  // Parsing starts after argv[0], so the caller has to hand over a vector without the word "serve"
  // as an element behind it; it would be an unknown option.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Splits "--workers=4" into the name and "4". Only the first equals sign counts, so a value
    // may contain others, and "--token-file=" yields an empty value rather than a missing one.
    if (size_t eq = arg.find('='); arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    // Gives the inline value or else consumes the next argument, which moves i on; it must
    // therefore be called at most once per option. The next argument is taken as it stands, which
    // is how "--access-log -" works.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
      return argv[++i];
    };
    // Zero is refused, so a request deadline of 0 can only mean that the option was not given.
    auto seconds = [&](int* out) { *out = static_cast<int>(ParseNumber(name, value(), 1, 86400)); };
    if (name == "--listen") {
      std::string text = value();
      // The last colon separates the port, since an IPv6 address has colons of its own:
      // "[::1]:8080" splits into "[::1]" and "8080", and the brackets then go. An empty host is
      // refused here, an empty port in ParseNumber.
      size_t colon = text.rfind(':');
      if (colon == std::string::npos || colon == 0)
        throw UsageError("--listen needs HOST:PORT, not \"" + text + "\"");
      std::string host = text.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      options.host = host;
      options.port = static_cast<int>(ParseNumber("--listen", text.substr(colon + 1), 0, 65535));
    } else if (name == "--workers") {
      options.workers = static_cast<int>(ParseNumber(name, value(), 1, 1024));
    } else if (name == "--module") {
      options.module = value();
      if (options.module.empty()) throw UsageError("--module needs a file name");
    } else if (name == "--token-file") {
      options.token_file = value();
      if (options.token_file.empty()) throw UsageError("--token-file needs a file name");
    } else if (name == "--max-request-bytes") {
      options.max_request_bytes = static_cast<size_t>(ParseNumber(name, value(), 1, INT_MAX));
    } else if (name == "--max-pending-bytes") {
      options.max_pending_bytes = static_cast<size_t>(ParseNumber(name, value(), 1, LONG_MAX));
    } else if (name == "--timeout") {
      seconds(&options.timeout);
    } else if (name == "--queue-timeout") {
      seconds(&options.queue_timeout);
    } else if (name == "--request-deadline") {
      seconds(&options.request_deadline);
    } else if (name == "--header-timeout") {
      seconds(&options.header_timeout);
    } else if (name == "--body-timeout") {
      seconds(&options.body_timeout);
    } else if (name == "--idle-timeout") {
      seconds(&options.idle_timeout);
    } else if (name == "--max-connections") {
      options.max_connections = static_cast<int>(ParseNumber(name, value(), 1, 1000000));
    } else if (name == "--max-client-connections") {
      options.max_client_connections = static_cast<int>(ParseNumber(name, value(), 1, 1000000));
    } else if (name == "--access-log") {
      options.access_log = value();
      if (options.access_log.empty()) throw UsageError("--access-log needs a file name or -");
    } else if (name == "--tls-cert") {
      options.tls_cert = value();
      if (options.tls_cert.empty()) throw UsageError("--tls-cert needs a file name");
    } else if (name == "--tls-key") {
      options.tls_key = value();
      if (options.tls_key.empty()) throw UsageError("--tls-key needs a file name");
    } else if (name == "--insecure") {
      if (inline_value) throw UsageError("option --insecure takes no value");
      options.insecure = true;
    } else if (name == "--worker") {
      // The pool passes this option when it starts a worker process; the usage text leaves it out.
      options.worker_module = value();
    } else if (name == "--help" || name == "-h") {
      // Parsing goes on after a help request, so a bad option later on still throws.
      options.help = true;
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  // One request of the largest size always fits.
  if (options.max_pending_bytes < options.max_request_bytes) options.max_pending_bytes = options.max_request_bytes;
  if (options.tls_cert.empty() != options.tls_key.empty())
    throw UsageError("--tls-cert and --tls-key go together");
  // Zero means that --workers was not given, as the option accepts 1 and up. The library may
  // return 0 when it cannot tell the number of processors, and one worker is then used.
  if (options.workers == 0) {
    unsigned n = std::thread::hardware_concurrency();
    options.workers = n == 0 ? 1 : static_cast<int>(n);
  }
  return options;
}

// Expects an IPv6 host with its brackets already removed, as ParseArguments stores it.
bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace shift::serve
