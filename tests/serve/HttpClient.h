// A small HTTP/1.1 client over a raw socket for the service's tests: one
// keep-alive connection per client, requests written exactly as given,
// responses read by their Content-Length. It hides nothing of what the
// service sends, so the tests see its framing as it is.
#ifndef SHIFT_TESTS_SERVE_HTTPCLIENT_H_
#define SHIFT_TESTS_SERVE_HTTPCLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace testhttp {

// Orders header names without regard to case, so "content-length" and "Content-Length" are
// equivalent keys. strcasecmp works on C strings, so the comparison ends at a NUL byte.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using Headers = std::multimap<std::string, std::string, NoCase>;

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // Returns an empty string for an absent header, which looks the same as a header with an empty
  // value; has_header tells the two apart. With repeated headers it yields just one of the values,
  // so a test that cares about duplicates has to walk `headers`.
  std::string get_header_value(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// What a request came back with: a response, or the reason there is none.
class Result {
 public:
  // A default Result holds neither a response nor an error: it tests false and error() is empty.
  Result() = default;
  explicit Result(Response response) : response_(std::move(response)) {}
  explicit Result(std::string error) : error_(std::move(error)) {}
  explicit operator bool() const { return response_.has_value(); }
  bool operator==(std::nullptr_t) const { return !response_; }
  bool operator!=(std::nullptr_t) const { return response_.has_value(); }
  // Both dereferencing operators need a response to be there. On a failed request they are
  // undefined behaviour, so test the Result first.
  const Response* operator->() const { return &*response_; }
  const Response& operator*() const { return *response_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<Response> response_;
  std::string error_;
};

inline std::string to_string(const std::string& error) { return error; }

// A connected socket to 127.0.0.1:port; -1 when the connection fails.
inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  // Sends small writes at once instead of letting the kernel hold them back to be merged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take fewer bytes than offered, so the loop goes on from `sent` until all are written.
// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the test process.
inline bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one response from `fd`, `pending` holding bytes read before and
// keeping those after it. None on a timeout, a close before its end or a
// response that does not parse.
inline std::optional<Response> ReadResponse(int fd, std::string* pending, std::chrono::milliseconds timeout,
                                            bool head = false, std::string* error = nullptr) {
  // One deadline covers the whole response, an interim answer included, so a service that trickles
  // bytes cannot stretch the wait by restarting the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Appends whatever one recv yields to `pending`, or sets `error` and returns false. Send
  // compares the text "connection closed" to decide on its retry, so the two must stay the same.
  auto fill = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (error) *error = "timeout";
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      if (error) *error = "timeout";
      return false;
    }
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (error) *error = n == 0 ? "connection closed" : "read failed";
      return false;
    }
    pending->append(buffer, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    // The search restarts over all of `pending` after a fill, so a blank line split between two
    // reads is still found.
    while ((end = pending->find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Response response;
    std::string head_text = pending->substr(0, end);
    size_t eol = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, eol);
    // The prefix takes 9 characters and the status code 3, hence the minimum of 12: "HTTP/1.1 200
    // OK" gives substr(9, 3) = "200".
    if (status_line.compare(0, 9, "HTTP/1.1 ") != 0 || status_line.size() < 12) {
      if (error) *error = "bad status line: " + status_line;
      return std::nullopt;
    }
    response.status = std::stoi(status_line.substr(9, 3));
    size_t pos = eol == std::string::npos ? head_text.size() : eol + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      // head_text stops before the final CRLF, so the last header line has no line end of its own
      // and runs to the end of the text. `pos` then lands 2 past the end and the loop stops.
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.headers.emplace(line.substr(0, colon), value);
      }
      pos = next + 2;
    }
    pending->erase(0, end + 4);
    // A 100 has no body and the real response follows it on the same connection. Its head is
    // already erased from `pending`, so the loop parses the next one from there.
    if (response.status == 100) continue;  // the interim answer
    size_t length = response.headers.count("Content-Length") ? std::stoul(response.get_header_value("Content-Length")) : 0;
    // A response to HEAD may state the length of a body that is not sent; waiting for it would run
    // into the timeout.
    if (head) length = 0;
    while (pending->size() < length)
      if (!fill()) return std::nullopt;
    response.body = pending->substr(0, length);
    // Bytes after the body stay in `pending` for a caller that reads several responses from one
    // socket.
    pending->erase(0, length);
    return response;
  }
}

class Client {
 public:
  Client(const std::string& host, int port) : port_(port) { (void)host; }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The source gives up its descriptor, so its destructor does not close the connection that now
  // belongs to the new object. `pending_` need not move, since Send clears it before use.
  Client(Client&& other) noexcept : port_(other.port_), timeout_(other.timeout_), fd_(other.fd_) { other.fd_ = -1; }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }

  // The second parameter is ignored; the timeout has whole seconds. It bounds one ReadResponse
  // call, so a request that is retried may take up to twice as long.
  void set_read_timeout(int seconds, int) { timeout_ = std::chrono::seconds(seconds); }

  Result Get(const std::string& path, const Headers& headers = {}) { return Send("GET", path, headers, "", ""); }
  Result Post(const std::string& path, const std::string& body, const std::string& content_type) {
    return Send("POST", path, {}, body, content_type);
  }
  Result Post(const std::string& path, const Headers& headers, const std::string& body,
              const std::string& content_type) {
    return Send("POST", path, headers, body, content_type);
  }

  Result Send(const std::string& method, const std::string& path, const Headers& headers, const std::string& body,
              const std::string& content_type) {
    // Host is written unconditionally, so a Host among `headers` goes out as a second one. The
    // given headers follow in the multimap's order, sorted by name, with repeated names kept.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
    // A POST states its length even for an empty body. For other methods a body is appended
    // without any length header.
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::string error;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Taken before connecting, so it records whether this attempt runs on a connection left over
      // from an earlier request.
      const bool reused = fd_ >= 0;
      if (fd_ < 0) fd_ = Connect(port_);
      if (fd_ < 0) return Result(std::string("connection refused"));
      // Leftover bytes would otherwise be read as the start of this request's response.
      pending_.clear();
      if (SendAll(fd_, request)) {
        auto response = ReadResponse(fd_, &pending_, timeout_, method == "HEAD", &error);
        if (response) {
          // The service announced that it will close, so the next Send opens a new connection
          // rather than finding this one dead.
          if (strcasecmp(response->get_header_value("Connection").c_str(), "close") == 0) Drop();
          return Result(std::move(*response));
        }
      }
      // After a failure the stream's position is unknown: a late response could be taken for the
      // answer to the next request.
      Drop();
      // A kept-alive connection that the service closed meanwhile is
      // tried once more on a new one.
      if (!reused || error != "connection closed") break;
    }
    return Result(error.empty() ? std::string("write failed") : error);
  }

 private:
  void Drop() {
    if (fd_ >= 0) close(fd_);
    // -1 marks "no connection", which makes Drop repeatable and tells Send to connect again.
    fd_ = -1;
  }
  int port_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(20)};
  int fd_ = -1;
  std::string pending_;
};

}  // namespace testhttp

#endif  // SHIFT_TESTS_SERVE_HTTPCLIENT_H_
