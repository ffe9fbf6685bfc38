/*
 * Accepts HTTP connections, optionally over TLS, and turns operator requests into frames for the
 * worker pool, while answering the operator list, health and metrics itself. Socket events reach
 * OnClient, which notes what the socket can do and lets Drive advance the connection: write what
 * is owed, parse, check the header section in OnHead, then act on the whole request in OnRequest.
 * An operator request parks the connection until OnReply queues the answer and calls Drive again.
 * Respond is where a response is built and the per-request state is reset, so a kept connection
 * can start its next request. Tick enforces the time limits.
 */
#include "host/serve/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/serve/Frame.h"
#include "host/serve/Text.h"

namespace shift::serve {
namespace {

// 64 KiB: the size of the shared read buffer and the most that one ReadSome takes. It is also the
// mark a read is measured against: fewer bytes on a plain socket mean that the socket was emptied.
constexpr size_t kReadChunk = 64u << 10;
// A connection answers at most this many requests, then closes.
constexpr unsigned kMaxRequestsPerConnection = 1000;
// After a response that closes the connection, what the client still
// sends is read and dropped for a while, so that the close does not reset
// the connection before the client has read the response.
constexpr auto kLinger = std::chrono::seconds(2);
// 1 MiB. A client that sends more than this after a closing response loses the connection at once
// instead of at the end of kLinger.
constexpr size_t kLingerBytes = 1u << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Chosen in OnHead and acted on in OnRequest; Respond sets it back to kNone, so a route does not
// carry over to the next request on the connection.
enum class Route { kNone, kOperator, kOperators, kHealth, kMetrics };

// Matches the path exactly, without decoding it. The 11 is the length of "/operators/":
// "/operators/GetData" gives kOperator with the name "GetData", while "/operators/" (no name) and
// "/operators/a/b" (a second slash) give kNone. The name is handed out still percent-encoded, and
// OnHead decodes it.
Route RouteOf(const std::string& path, std::string* name) {
  if (path == "/operators") return Route::kOperators;
  if (path == "/healthz") return Route::kHealth;
  if (path == "/metrics") return Route::kMetrics;
  if (path.compare(0, 11, "/operators/") == 0 && path.size() > 11 && path.find('/', 11) == std::string::npos) {
    *name = path.substr(11);
    return Route::kOperator;
  }
  return Route::kNone;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The state of one client from accept to close. The socket is watched edge-triggered, so can_read
// and can_write remember what the last edges said until a call finds the socket empty or full. The
// fields from `start` to `convert` belong to one request and are reset in Respond; the others live
// as long as the connection.
struct Server::Connection {
  // Taken from a counter that only rises, so an event or a reply for a closed connection finds
  // nothing, even when its descriptor number is in use again.
  uint64_t id = 0;
  int fd = -1;
  // The key of this connection's count in per_client_; Close needs it to give the place back.
  std::string ip;
  std::string peer;  // ip:port
  explicit Connection(const HttpLimits& limits) : parser(limits) {}
  HttpParser parser;
  std::string in;  // bytes read and not yet taken by the parser
  std::string out_head;
  std::string out_body;
  size_t out_pos = 0;  // bytes of out_head + out_body written
  bool can_read = true;
  bool can_write = true;
  // Set when a read has returned the end of the stream. It differs from rdhup, which is set by an
  // event while unread bytes may still lie before that end.
  bool peer_eof = false;
  bool rdhup = false;        // the peer's end has been signalled
  // What Release takes off pending_bytes_ again. The two change together, in Account and Release,
  // or the shared total would drift.
  size_t held_bytes = 0;     // of the request's body, counted in pending_bytes_
  // While true, Drive neither parses nor reads, so requests sent ahead wait in `in` or in the
  // kernel and answers keep the order of their requests. OnReply drops a reply that finds it
  // false.
  bool serving = false;      // the request is at the pool
  bool close_after = false;  // closes once the response is written
  bool lingering = false;
  size_t lingered = 0;
  // Responses queued on this connection, including errors; compared with kMaxRequestsPerConnection
  // in Respond.
  unsigned served = 0;
  Clock::time_point idle_since;  // end of the last response, or the accept
  Clock::time_point head_at;     // the header section complete
  Clock::time_point write_since;
  Clock::time_point linger_until;
  // The request being served.
  Clock::time_point start;
  Route route = Route::kNone;
  // The operator's name in the module's own spelling, or "-" as long as no known operator has been
  // matched. OnHead tests for "-" to detect an unknown name, so it has to be back at "-" before
  // the next request.
  std::string operater = "-";
  // First the factory= of the query, then, once the reply names one, the company the module really
  // used; the access log shows the latter.
  std::string factory;
  std::string status;
  std::string charset;  // of the body and the response
  bool convert = false;
  // TLS: the session, and whether its handshake is done.
  SSL* ssl = nullptr;
  bool handshaken = false;
  // Frees the TLS session only. The descriptor is closed by Server::Close or ~Server, so
  // destroying a Connection that was never registered leaves its descriptor to the caller.
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
  }
};

namespace {

// The error of an OpenSSL call, as one line.
std::string TlsError(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += std::string(": ") + buffer;
  }
  // OpenSSL's error queue belongs to the thread and SSL_get_error consults it. An entry left
  // behind would make a later call on some other connection look failed, which is why the failure
  // paths in this file clear the queue.
  ERR_clear_error();
  return text;
}

}  // namespace

// Builds the settings that later connections share and throws ServeError when the TLS files cannot
// be used, so a bad certificate or key shows before Listen. TLS is on exactly when a certificate
// is configured (tls_ is then not null), and tokens are demanded exactly when a token file is
// configured. read_buffer_ serves all connections, since the bytes of one read are copied or
// dropped before the next.
Server::Server(const Options& options, Loop* loop, Metrics* metrics, AccessLog* log)
    : options_(options), loop_(loop), metrics_(metrics), log_(log), read_buffer_(kReadChunk, '\0') {
  limits_.body = options.max_request_bytes;
  if (!options.tls_cert.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr) throw ServeError(TlsError("cannot make a TLS context"));
    SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
    SSL_CTX_set_options(tls_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Partial writes let FlushOut move out_pos on after each piece. The moving buffer mode is
    // needed because a write that has to be repeated may find its bytes at another address, for
    // instance after out_head has grown behind a waiting 100 Continue.
    SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(tls_, options.tls_cert.c_str()) != 1)
      throw ServeError(TlsError(("cannot read the certificate " + options.tls_cert).c_str()));
    if (SSL_CTX_use_PrivateKey_file(tls_, options.tls_key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw ServeError(TlsError(("cannot read the key " + options.tls_key).c_str()));
    if (SSL_CTX_check_private_key(tls_) != 1)
      throw ServeError(TlsError("the key does not belong to the certificate"));
  }
  if (!options.token_file.empty()) tokens_ = std::make_shared<std::vector<std::string>>(ReadTokenFile(options.token_file));
}

// Closes the descriptors itself, as Connection does not, and does not go through Close: the pool
// is told nothing and the counters are left alone.
Server::~Server() {
  for (auto& [id, c] : connections_) close(c->fd);
  connections_.clear();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  if (listener_ >= 0) close(listener_);
  if (spare_fd_ >= 0) close(spare_fd_);
}

void Server::ReloadTokens() {
  if (options_.token_file.empty()) return;
  try {
    // The new list is complete before tokens_ is assigned. When the file cannot be read, the
    // exception comes first and the old list stays in force.
    tokens_ = std::make_shared<std::vector<std::string>>(ReadTokenFile(options_.token_file));
  } catch (const std::exception& e) {
    fprintf(stderr, "gateway serve: %s; the previous tokens stay\n", e.what());
  }
}

// Binds the first address of the configured host that works and returns the port actually bound,
// which differs from the option when that is 0 and the kernel picks one. When no address works,
// the exception carries the reason of the last one tried.
int Server::Listen() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.port);
  const std::string where = options_.host + ":" + port;
  if (int rc = getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    throw ServeError("cannot listen on " + where + ": " + gai_strerror(rc));
  std::string error = "no address";
  for (addrinfo* a = found; a != nullptr && listener_ < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = strerror(errno);
      continue;
    }
    // SO_REUSEADDR only: a restart binds despite connections in TIME_WAIT,
    // and a port that another process listens on fails here.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      error = strerror(errno);
      close(fd);
      continue;
    }
    listener_ = fd;
  }
  freeaddrinfo(found);
  if (listener_ < 0) throw ServeError("cannot listen on " + where + ": " + error);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  int bound = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (!loop_->Add(listener_, EPOLLIN, Tag(Source::kListener, 0)))
    throw ServeError(std::string("cannot watch the listening socket: ") + strerror(errno));
  // Held in reserve for OnListener, which gives it up for a moment when the process has run out of
  // descriptors.
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return bound;
}

// Answers 503 on a descriptor that has no Connection, then closes it; the caller must not use `fd`
// afterwards. The send is tried once and does not block, so a client that does not read cannot
// hold up the event loop; what does not fit is lost.
void Server::Refuse(int fd, const char* message) {
  metrics_->connections_refused++;
  std::string body = std::string(message) + "\n";
  std::string text = "HTTP/1.1 503 Service Unavailable\r\nDate: " + HttpDate() +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
  ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)n;
  close(fd);
}

void Server::OnListener() {
  // At most 256 connections in one call, so a flood of them cannot keep the loop from the clients
  // already connected. The listener is registered without EPOLLET, so those still waiting are
  // reported again.
  for (int i = 0; i < 256 && listener_ >= 0; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
        // Out of descriptors: the spare one makes room to tell the client
        // and is taken again at once.
        close(spare_fd_);
        // Marked as gone before the reopening is tried. If open fails, spare_fd_ stays -1, and the
        // next shortage leaves the loop through the return below instead of closing a descriptor
        // that is no longer ours.
        spare_fd_ = -1;
        int refused = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) Refuse(refused, "the service has no descriptor left for the connection");
        spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        continue;
      }
      return;
    }
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (address.ss_family == AF_INET) {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
      inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
      port = ntohs(in4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      port = ntohs(in6->sin6_port);
    }
    if (static_cast<int>(connections_.size()) >= options_.max_connections) {
      Refuse(fd, "the service serves no more connections at once");
      continue;
    }
    // A reference into the map, raised only after the connection has passed the checks and is
    // registered with the loop. With a limit of 2, a third connection from the address sees 2 >= 2
    // and is refused.
    int& from_client = per_client_[host];
    if (from_client >= options_.max_client_connections) {
      Refuse(fd, "the service serves no more connections at once from this address");
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>(limits_);
    c->id = next_id_++;
    c->fd = fd;
    c->ip = host;
    c->peer = std::string(host) + ":" + std::to_string(port);
    // Starts the idle timeout at the accept. A client that never finishes its TLS handshake has
    // not started a request either, so Tick closes it by this same clock.
    c->idle_since = Clock::now();
    if (tls_ != nullptr) {
      c->ssl = SSL_new(tls_);
      if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
        ERR_clear_error();
        Refuse(fd, "the service cannot start TLS on the connection");
        continue;
      }
    }
    // Registered once for both directions and not changed later. Being edge-triggered, it reports
    // changes only, so Drive has to go on until a call would block or record in can_read that
    // something is left.
    if (!loop_->Add(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, Tag(Source::kClient, c->id))) {
      Refuse(fd, "the service cannot watch the connection");
      continue;
    }
    ++from_client;
    metrics_->connections++;
    connections_.emplace(c->id, std::move(c));
  }
}

// Turns the events into flags and leaves the work to Drive. A hang-up or an error sets both
// can_read and can_write, so that the next read or write is really tried and reports the condition
// itself.
void Server::OnClient(uint64_t id, uint32_t events) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection* c = it->second.get();
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->can_read = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->rdhup = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->can_write = true;
  Drive(c);
}

// Ends the connection and destroys *c, so callers return at once and do not touch it again. A
// request still at the pool is cancelled first, and its share of in_flight and of the pending
// bytes is given back here because no Respond will follow.
void Server::Close(Connection* c) {
  if (c->serving) {
    pool_->Cancel(c->id);
    metrics_->in_flight--;
  }
  Release(c);
  close(c->fd);  // leaves the epoll set with it
  auto client = per_client_.find(c->ip);
  if (client != per_client_.end() && --client->second <= 0) per_client_.erase(client);
  metrics_->connections--;
  connections_.erase(c->id);
}

// Writes what the connection owes; true when all of it is written (or
// nothing was owed), false when the socket takes no more for now or the
// connection was closed (then c is gone: *closed).
bool Server::FlushOut(Connection* c) {
  const size_t total = c->out_head.size() + c->out_body.size();
  while (c->out_pos < total) {
    if (!c->can_write) return false;
    iovec parts[2];
    int count = 0;
    // out_pos counts across head and body as if they were one string. With a head of 200 bytes, a
    // body of 1000 and out_pos at 250, the head is done and the write starts at byte 50 of the
    // body with 950 to go.
    if (c->out_pos < c->out_head.size()) {
      parts[count++] = {c->out_head.data() + c->out_pos, c->out_head.size() - c->out_pos};
      if (!c->out_body.empty()) parts[count++] = {c->out_body.data(), c->out_body.size()};
    } else {
      size_t at = c->out_pos - c->out_head.size();
      parts[count++] = {c->out_body.data() + at, c->out_body.size() - at};
    }
    ssize_t n;
    if (c->ssl != nullptr) {
      // One buffer per call, as SSL_write has no gathered form; the loop comes round for the body.
      // The length is capped at 1 << 30 because the parameter is an int.
      int w = SSL_write(c->ssl, parts[0].iov_base, static_cast<int>(std::min<size_t>(parts[0].iov_len, 1 << 30)));
      if (w > 0) {
        n = w;
      } else {
        int error = SSL_get_error(c->ssl, w);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
          c->can_write = false;
          return false;
        }
        n = -1;
        errno = EPIPE;
      }
    } else {
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<size_t>(count);
      n = sendmsg(c->fd, &message, MSG_NOSIGNAL);
    }
    if (n > 0) {
      c->out_pos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c->can_write = false;
      return false;
    }
    // A failed write does not close here. What is owed is dropped and true returned, so Drive goes
    // on to its closing branch, where the next read meets the end or the error and closes the
    // connection.
    c->close_after = true;  // the client has gone
    c->out_head.clear();
    c->out_body.clear();
    c->out_pos = 0;
    return true;
  }
  c->out_head.clear();
  // clear() keeps the capacity, so a buffer above 1 MiB is swapped away; otherwise one large
  // answer would stay allocated for as long as the connection is kept.
  if (c->out_body.capacity() > (1u << 20)) std::string().swap(c->out_body);
  c->out_body.clear();
  c->out_pos = 0;
  return true;
}

// The request bytes every connection holds together stay within
// --max-pending-bytes: a body that would pass it is refused (503, before
// it is read when its length is known, else when the chunk that passes it
// arrives). False when the request was refused here.
bool Server::Account(Connection* c, HttpParser::Result result) {
  if (result == HttpParser::Result::kError || !c->parser.head_done()) return true;
  HttpRequest& request = c->parser.request();
  // A known length counts in full as soon as the head is accepted; otherwise the count grows with
  // the body. With 900 bytes pending and a limit of 1000, a body of 100 is granted and one of 200
  // refused. With 50 held and 80 arrived, only the 30 more are added. A parse error passes
  // through, since Drive answers it with the parser's own status.
  const size_t wanted = std::max(request.body.size(), c->parser.content_length());
  if (wanted <= c->held_bytes) return true;
  const size_t more = wanted - c->held_bytes;
  if (pending_bytes_ + more > options_.max_pending_bytes) {
    Error(c, 503, "the service holds as many request bytes as it takes now; try again", {{"Retry-After", "1"}}, true);
    return false;
  }
  pending_bytes_ += more;
  c->held_bytes = wanted;
  // Room for a body of known length once it is granted.
  if (result == HttpParser::Result::kHead) request.body.reserve(c->parser.content_length());
  return true;
}

// Gives back the connection's whole share. Setting held_bytes to 0 makes a second call harmless,
// as when Respond has released and Close follows.
void Server::Release(Connection* c) {
  pending_bytes_ -= c->held_bytes;
  c->held_bytes = 0;
}

// Advances the connection as far as it can go without blocking. It returns when a direction is
// blocked, when the request is at the pool, or when the connection has been closed. Since Close
// may have destroyed *c, callers do not use it after this call. Owed output comes first in each
// round, so a response is written out before the next request is parsed.
void Server::Drive(Connection* c) {
  if (c->ssl != nullptr && !c->handshaken && !c->lingering) {
    int r = SSL_accept(c->ssl);
    if (r != 1) {
      int error = SSL_get_error(c->ssl, r);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ) {
        c->can_read = false;
        return;
      }
      if (error == SSL_ERROR_WANT_WRITE) {
        c->can_write = false;
        return;
      }
      return Close(c);  // not TLS, or a failed handshake
    }
    c->handshaken = true;
  }
  for (;;) {
    if (!c->out_head.empty() || !c->out_body.empty()) {
      if (!FlushOut(c)) return;
    }
    if (c->lingering || c->close_after) {
      if (!c->lingering) {
        // Half-closed first: the client reads the response to its end.
        if (c->ssl != nullptr && c->handshaken) {
          SSL_shutdown(c->ssl);  // close_notify, not waited for
          ERR_clear_error();
        }
        shutdown(c->fd, SHUT_WR);
        c->lingering = true;
        c->linger_until = Clock::now() + kLinger;
        // The peer has already ended its side, so nothing can arrive that would cause a reset, and
        // there is no reason to linger.
        if (c->peer_eof) return Close(c);
      }
      // Reads the socket directly even under TLS: the bytes are only counted and dropped, so they
      // need no decrypting. Tick ends the wait when linger_until passes without the client
      // closing.
      while (c->can_read) {
        ssize_t n = read(c->fd, read_buffer_.data(), read_buffer_.size());
        if (n > 0) {
          c->lingered += static_cast<size_t>(n);
          if (c->lingered > kLingerBytes) return Close(c);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          c->can_read = false;
          return;
        }
        return Close(c);
      }
      return;
    }
    if (c->serving) return;
    const bool was_started = c->parser.started();
    size_t used = 0;
    HttpParser::Result result = c->parser.Parse(c->in, &used);
    // Only what the parser took is removed. The rest, perhaps the start of a following request, is
    // parsed in a later round without another read.
    c->in.erase(0, used);
    // (The head's share is counted by OnHead, after its checks.)
    if (result != HttpParser::Result::kHead && !Account(c, result)) continue;
    if (c->in.empty() && c->in.capacity() > kReadChunk) std::string().swap(c->in);
    // The request's clock starts with its first parsed bytes, not with the accept or the previous
    // response. The header timeout and the logged duration count from here, so idle time between
    // requests is not charged to the request.
    if (!was_started && c->parser.started()) c->start = Clock::now();
    switch (result) {
      case HttpParser::Result::kHead:
        c->head_at = Clock::now();
        OnHead(c);
        continue;
      case HttpParser::Result::kDone:
        OnRequest(c);
        continue;
      case HttpParser::Result::kError:
        // An error may come before the clock was started; Log would then report a duration of 0.
        if (c->start == Clock::time_point()) c->start = Clock::now();
        Error(c, c->parser.status(), c->parser.reason(), {}, true);
        continue;
      case HttpParser::Result::kNeedMore:
        break;
    }
    if (c->peer_eof) {
      // The client ended its side within a request: nothing to answer.
      if (c->parser.started()) {
        Error(c, 400, "the connection ended within the request", {}, true);
        continue;
      }
      return Close(c);
    }
    if (!c->can_read) return;
    if (!ReadSome(c)) return;
  }
}

// One read into the connection's buffer; false when the connection is gone
// (closed here) or the socket has nothing now.
bool Server::ReadSome(Connection* c) {
  size_t have = c->in.size();
  ssize_t n;
  if (c->ssl != nullptr) {
    c->in.resize(have + kReadChunk);
    n = SSL_read(c->ssl, c->in.data() + have, static_cast<int>(kReadChunk));
    c->in.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    // can_read stays true even after a short read, unlike on a plain socket: the session may hold
    // more bytes already taken from the socket, for which no new edge would come. Only SSL_read's
    // own wish to wait clears it.
    if (n > 0) return true;
    int error = SSL_get_error(c->ssl, static_cast<int>(n));
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      c->can_read = false;
      return false;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      c->peer_eof = true;
      return true;
    }
    Close(c);
    return false;
  }
  // Into the loop's buffer first: a connection keeps only the bytes it has
  // not yet parsed, not a read's worth of room.
  c->in.resize(have);
  n = read(c->fd, read_buffer_.data(), kReadChunk);
  if (n > 0) c->in.append(read_buffer_.data(), static_cast<size_t>(n));
  // A short read took all the socket had: bytes that come later raise a
  // new edge, so no read is spent on finding EAGAIN.
  // (Not once the peer has half-closed: its end is still to be read.)
  if (n > 0 && static_cast<size_t>(n) < kReadChunk && !c->rdhup) c->can_read = false;
  if (n > 0) return true;
  if (n == 0) {
    c->peer_eof = true;
    return true;
  }
  // Returns true without new bytes; Drive parses nothing new and comes back to read again.
  if (errno == EINTR) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    c->can_read = false;
    return false;
  }
  Close(c);
  return false;
}

// With no token list, every request passes. Otherwise exactly one Authorization header is
// required, since with two it would be unclear which one counts; this test also keeps `header`
// from being used while null. The scheme is compared without regard to case, and further spaces
// after it are skipped, so "bearer  abc" presents "abc".
bool Server::Authorized(const HttpRequest& request) const {
  if (!tokens_) return true;
  int count = 0;
  const std::string* header = nullptr;
  for (const auto& [name, value] : request.headers)
    if (name == "authorization") {
      header = &value;
      ++count;
    }
  if (count != 1 || header->size() < 7 || strncasecmp(header->c_str(), "Bearer ", 7) != 0) return false;
  std::string_view presented = std::string_view(*header).substr(7);
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  return TokenMatches(*tokens_, presented);
}

// The header section is complete: everything that can be refused without
// the body is refused here, before the body is read (or invited with 100
// Continue).
void Server::OnHead(Connection* c) {
  HttpRequest& request = c->parser.request();
  if (!Authorized(request))
    return Error(c, 401, "a valid \"Authorization: Bearer TOKEN\" header is required", {{"WWW-Authenticate", "Bearer"}},
                 true);
  std::string name;
  c->route = RouteOf(request.path, &name);
  const bool post = request.method == "POST";
  const bool get = request.method == "GET" || request.method == "HEAD";
  switch (c->route) {
    case Route::kNone:
      return Error(c, 404, "no such resource: " + request.method + " " + request.path);
    case Route::kOperator: {
      if (!post) return Error(c, 405, "use POST for " + request.path, {{"Allow", "POST"}});
      // A name that does not decode leaves this empty and is then looked up like any other name.
      std::string asked;
      if (auto decoded = PercentDecode(name)) asked = *decoded;
      // Compared without regard to case but stored in the module's spelling, so "getdata" and
      // "GetData" share one name in frame, log and metrics. An unknown name is never stored, so
      // clients cannot add metric entries of their own making.
      for (const std::string& known : pool_->Operators())
        if (strcasecmp(known.c_str(), asked.c_str()) == 0) c->operater = known;
      if (c->operater == "-") {
        // Before a first worker has reported the names, an unknown operator cannot be told from a
        // known one, so the client is asked to try again instead of getting a 404.
        if (pool_->Operators().empty()) return Error(c, 503, "no worker has loaded the module yet", {{"Retry-After", "1"}});
        return Error(c, 404, "the module has no operator named " + asked);
      }
      std::string factory;
      int found = QueryParameter(request.query, "factory", &factory);
      if (found < 0) return Error(c, 400, "give factory=CODE once, as one plain parameter", {}, true);
      if (found == 1) {
        if (!IsPlainCode(factory))
          return Error(c, 400,
                       "factory=" + factory + ": a company code is 1 to 32 letters, digits, '.', '-' or '_'", {}, true);
        c->factory = factory;
      }
      c->charset.clear();
      if (const std::string* type = request.Header("content-type")) {
        std::string media;
        std::vector<std::pair<std::string, std::string>> parameters;
        if (!ParseMediaType(*type, &media, &parameters))
          return Error(c, 400, "the Content-Type does not read as a media type", {}, true);
        int charsets = 0;
        for (const auto& [key, value] : parameters)
          if (key == "charset") {
            ++charsets;
            c->charset = value;
          }
        if (charsets > 1) return Error(c, 400, "the Content-Type names more than one charset", {}, true);
        if (charsets == 1 && !KnownCharset(c->charset))
          return Error(c, 415, "unknown charset " + c->charset, {}, true);
      }
      break;
    }
    default:
      if (!get) return Error(c, 405, "use GET or HEAD for " + request.path, {{"Allow", "GET, HEAD"}});
      break;
  }
  // Comes after the other checks, so a request refused for its route or headers gets that status
  // and takes no share of the pending bytes. On refusal, Account has already queued the 503.
  if (!Account(c, HttpParser::Result::kHead)) return;
  // Invited only now that nothing above refused it.
  if (request.expect_continue && !c->parser.done()) c->out_head += "HTTP/1.1 100 Continue\r\n\r\n";
}

// Runs when the request is complete. The routes other than an operator are answered here at once
// from what the pool and the metrics know; an operator request goes on to RunOperator and is
// answered later by OnReply.
void Server::OnRequest(Connection* c) {
  HttpRequest& request = c->parser.request();
  switch (c->route) {
    case Route::kOperators: {
      std::string text;
      for (const std::string& name : pool_->Operators()) text += name + "\n";
      if (text.empty()) return Error(c, 503, "no worker has loaded the module yet", {{"Retry-After", "1"}});
      return Respond(c, 200, "text/plain; charset=utf-8", std::move(text));
    }
    case Route::kHealth: {
      std::vector<pid_t> pids = pool_->ReadyPids();
      const int free = pool_->FreeCount();
      std::string text = std::to_string(pids.size()) + " of " + std::to_string(pool_->size()) +
                         " workers ready, " + std::to_string(free) + " free (pids";
      for (pid_t pid : pids) text.append(" ").append(std::to_string(pid));
      text += ")";
      // Healthy means every worker ready and at least one free. With a pool of 4, 3 ready gives
      // 503, and so does 4 ready with 0 free; the text carries the numbers either way.
      if (static_cast<int>(pids.size()) < pool_->size() || free == 0) return Error(c, 503, text, {{"Retry-After", "1"}});
      return Respond(c, 200, "text/plain; charset=utf-8", "ok: " + text + "\n");
    }
    case Route::kMetrics:
      return Respond(c, 200, "text/plain; version=0.0.4", metrics_->Text(pool_->ReadyCount()));
    case Route::kOperator:
      return RunOperator(c);
    case Route::kNone:
      break;
  }
  Error(c, 404, "no such resource: " + request.method + " " + request.path);
}

// Brings the body into the module's code page, names the company in it if need be, and submits the
// frame. The charset settled here is kept on the connection because OnReply answers in the same
// one.
void Server::RunOperator(Connection* c) {
  HttpRequest& request = c->parser.request();
  std::string& body = request.body;
  if (memchr(body.data(), '\0', body.size()) != nullptr)
    return Error(c, 400, "the body holds a NUL byte", {}, true);
  const std::string& codepage = code_page_;
  // The charset: the Content-Type's, else the XML declaration's, else the
  // module's code page.
  if (c->charset.empty()) {
    std::string declared = DeclaredEncoding(body);
    if (!declared.empty() && !KnownCharset(declared))
      return Error(c, 415, "unknown encoding " + declared + " in the XML declaration", {}, true);
    c->charset = declared.empty() ? codepage : declared;
  }
  // Compares canonical names, so two spellings of one charset cause no conversion.
  c->convert = CanonicalCharset(c->charset) != CanonicalCharset(codepage);
  std::string converted;
  if (c->convert) {
    std::string error;
    if (!ConvertStrict(body, c->charset, codepage, &converted, &error)) return Error(c, 400, error, {}, true);
    // The declaration still names the charset the client sent; it has to match the converted bytes
    // before the module parses them.
    SetDeclaredEncoding(converted, codepage);
    body.swap(converted);
  }
  // The company is the module's to read: the worker asks the operator which
  // one the request uses and refuses the request when it is not factory=.
  // A request that seems to name none gets factory= as its root's first
  // child, <Factory>CODE</Factory>; whatever this scan missed (an entity,
  // say), the module's own reading still decides.
  if (!c->factory.empty()) {
    // Stays npos when the scan finds no place for a child, and the body is then left as it is.
    // With factory=A1, <GetData><Id>7</Id></GetData> becomes
    // <GetData><Factory>A1</Factory><Id>7</Id></GetData>.
    size_t after_root = std::string::npos;
    if (!RootChildText(body, "Factory", &after_root) && after_root != std::string::npos)
      body.insert(after_root, "<Factory>" + XmlEscape(c->factory) + "</Factory>");
  }
  std::string frame;
  AppendFrame(&frame, {"run", c->operater, c->factory, body});
  // The frame carries the content from here on, so the body's memory is freed while the request
  // waits or runs. Its bytes stay counted in held_bytes until Respond, because the frame still
  // occupies them.
  std::string().swap(body);
  // Set before Submit, together with in_flight. OnReply or Close, whichever comes first, takes
  // both back.
  c->serving = true;
  metrics_->in_flight++;
  pool_->Submit(c->id, std::move(frame));
}

// Receives the pool's answer. 200 and 422 carry a response document, which is returned in the
// client's charset; other statuses carry a one-line reason and become plain text errors. Each path
// ends in Drive, because bytes that arrived during the wait have already raised their edge and
// would otherwise lie unread.
void Server::OnReply(uint64_t id, Reply reply) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection* c = it->second.get();
  if (!c->serving) return;
  c->serving = false;
  metrics_->in_flight--;
  // Stored before the response is made, as Log reads both the status and the company from the
  // connection.
  c->status = reply.status;
  if (!reply.company.empty()) c->factory = reply.company;
  if (reply.http_status != 200 && reply.http_status != 422) {
    Headers headers;
    if (reply.retry_after) headers.emplace_back("Retry-After", "1");
    Error(c, reply.http_status, reply.body, std::move(headers));
  } else {
    const std::string shown = CanonicalCharset(c->charset);
    std::string response = std::move(reply.body);
    // The declaration is rewritten first, while the text is still in the module's code page, and
    // then converted along with the rest. A character that the client's charset cannot hold makes
    // the conversion fail, and the client gets a 500 instead of altered data.
    SetDeclaredEncoding(response, shown);
    if (c->convert) {
      std::string converted;
      std::string error;
      if (!ConvertStrict(response, code_page_, c->charset, &converted, &error)) {
        Error(c, 500, "the response cannot be given in " + shown + ": " + error);
        return Drive(c);
      }
      response.swap(converted);
    }
    Respond(c, reply.http_status, "text/xml; charset=" + shown, std::move(response),
            {{"X-Shift-Status", reply.status}});
  }
  Drive(c);
}

// Queues a response and resets the connection for its next request; it writes nothing itself, so
// Drive must run afterwards. The connection is kept only if no reason to close applies: the 1000th
// response closes it, as does stopping, or a request whose end has not been parsed. The head is
// appended to out_head, so a 100 Continue not yet sent still goes out first.
void Server::Respond(Connection* c, int status, std::string content_type, std::string body, Headers headers,
                     bool close) {
  const HttpRequest& request = c->parser.request();
  ++c->served;
  // A request refused before its end: what follows on the connection
  // cannot be told from its body.
  close = close || c->close_after || stopping_ || c->peer_eof || !request.keep_alive ||
          c->served >= kMaxRequestsPerConnection || !c->parser.done();
  std::string& head = c->out_head;
  char line[64];
  snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", status, StatusText(status));
  head += line;
  head += "Date: " + HttpDate() + "\r\n";
  head += "Content-Type: " + content_type + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  // Has to come before the resets below: Log reads the parser's request and the start time,
  // operator, company and status from the connection.
  Log(c, status, body.size());
  // A HEAD answer keeps the Content-Length of the full body but sends none of it.
  if (request.method != "HEAD") c->out_body = std::move(body);
  c->write_since = Clock::now();
  c->close_after = close;
  Release(c);
  c->parser.Reset();
  c->idle_since = Clock::now();
  c->start = {};
  c->route = Route::kNone;
  c->operater = "-";
  c->factory.clear();
  c->status.clear();
  c->charset.clear();
  c->convert = false;
}

// The message may contain text from the request, such as a decoded operator name, so line breaks
// in it become spaces and the body stays a single line.
void Server::Error(Connection* c, int status, const std::string& message, Headers headers, bool close) {
  std::string line = message;
  for (char& ch : line)
    if (ch == '\r' || ch == '\n') ch = ' ';
  line += '\n';
  Respond(c, status, "text/plain; charset=utf-8", std::move(line), std::move(headers), close);
}

// Called when the response is queued, so the duration leaves out the time to write it, and the
// byte count is the body's size even for HEAD. The metrics are recorded whether or not the access
// log is enabled.
void Server::Log(Connection* c, int status, size_t bytes) {
  const auto now = Clock::now();
  const double seconds = c->start == Clock::time_point() ? 0 : Seconds(now - c->start);
  metrics_->Record(c->operater, status, seconds);
  if (!log_->enabled()) return;
  const HttpRequest& request = c->parser.request();
  char ms[32];
  snprintf(ms, sizeof ms, "%.1f", seconds * 1000);
  std::string line = TimeStamp() + " " + c->peer + " " + LogField(request.method) + " " + LogField(request.path) +
                     " " + LogField(c->operater == "-" ? "" : c->operater) + " " + LogField(c->factory) + " " +
                     std::to_string(status) + " " + LogField(c->status) + " " + std::to_string(bytes) + " " + ms +
                     "\n";
  log_->Write(line);
}

// Applies one limit to each connection according to its state: lingering, writing, idle, reading
// the head or reading the body. Requests at the pool are passed over, as the pool has its own
// deadlines for them. The ids are gathered first and acted on afterwards, because Close erases
// from the map being walked.
void Server::Tick() {
  const auto now = Clock::now();
  std::vector<uint64_t> idle;
  std::vector<std::pair<uint64_t, std::string>> late;
  for (auto& [id, c] : connections_) {
    if (c->lingering) {
      if (now >= c->linger_until) idle.push_back(id);
      continue;
    }
    if (!c->out_head.empty() || !c->out_body.empty()) {
      // write_since is set when the response is queued and does not move with progress, so the
      // limit covers the whole response and a client reading very slowly is cut off too.
      if (now - c->write_since > std::chrono::seconds(options_.body_timeout)) idle.push_back(id);
      continue;
    }
    if (c->serving) continue;
    if (!c->parser.started()) {
      if (stopping_ || now - c->idle_since > std::chrono::seconds(options_.idle_timeout)) idle.push_back(id);
    } else if (!c->parser.head_done()) {
      if (now - c->start > std::chrono::seconds(options_.header_timeout))
        late.emplace_back(id, "the header section did not arrive within " + std::to_string(options_.header_timeout) +
                                  " s");
    } else if (now - c->head_at > std::chrono::seconds(options_.body_timeout)) {
      late.emplace_back(id, "the body did not arrive within " + std::to_string(options_.body_timeout) + " s");
    }
  }
  for (uint64_t id : idle) {
    auto it = connections_.find(id);
    if (it != connections_.end()) Close(it->second.get());
  }
  for (auto& [id, reason] : late) {
    auto it = connections_.find(id);
    if (it == connections_.end()) continue;
    Connection* c = it->second.get();
    Error(c, 408, reason, {}, true);
    Drive(c);
  }
}

// Stops accepting and lets begun work finish. A request whose head is complete is still read,
// served and answered, and Respond then closes its connection because stopping_ is set.
// Connections that become idle later are closed by Tick, so the event loop has to keep running
// until they are gone.
void Server::Stop() {
  stopping_ = true;
  if (listener_ >= 0) {
    close(listener_);
    listener_ = -1;
  }
  // Idle connections go at once, and those whose header section has not
  // arrived whole (a request that has not begun to be served).
  std::vector<uint64_t> idle;
  for (auto& [id, c] : connections_)
    if (!c->serving && !c->parser.head_done() && !c->lingering && c->out_head.empty() && c->out_body.empty())
      idle.push_back(id);
  for (uint64_t id : idle) Close(connections_.at(id).get());
}

}  // namespace shift::serve
