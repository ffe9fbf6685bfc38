// A TCP proxy on a free loopback port in front of a server port, for tests
// of what the network can do to a connection in the middle of a request.
// It forwards every connection both ways until the client sends a chunk
// that holds the marker; then, by its mode, it cuts that connection (both
// sockets closed) or stalls it (nothing forwarded any more either way, the
// sockets left open, as a network that went silent). Every other connection
// goes on. Seen() counts the chunks that held the marker: how often a
// statement carrying it was sent.
#ifndef SHIFT_TESTS_PLATFORM_TCP_PROXY_H_
#define SHIFT_TESTS_PLATFORM_TCP_PROXY_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shift::test {

class TcpProxy {
 public:
  enum Mode { kCut, kStall };

  TcpProxy(int target_port, std::string marker, Mode mode)
      : target_port_(target_port), marker_(std::move(marker)), mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~TcpProxy() {
    stop_ = true;
    acceptor_.join();
    close(listener_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& t : pumps_) t.join();
  }

  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  int Seen() const { return seen_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(target_port_));
      if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        close(server);
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }

  void Pump(int client, int server) {
    bool stalled = false;
    char buffer[65536];
    while (!stop_) {
      if (stalled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int k = 0; k < 2 && !closed && !stalled; ++k) {
        if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(p[k].fd, buffer, sizeof buffer);
        if (n <= 0) {
          closed = true;
          break;
        }
        if (k == 0 && std::string_view(buffer, static_cast<size_t>(n)).find(marker_) != std::string_view::npos) {
          ++seen_;
          if (mode_ == kCut) {
            closed = true;
            break;
          }
          stalled = true;
          break;
        }
        const int to = k == 0 ? server : client;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t m = write(to, buffer + sent, static_cast<size_t>(n - sent));
          if (m <= 0) {
            closed = true;
            break;
          }
          sent += m;
        }
      }
      if (closed) break;
    }
    close(client);
    close(server);
  }

  int target_port_;
  std::string marker_;
  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> seen_{0};
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace shift::test

#endif  // SHIFT_TESTS_PLATFORM_TCP_PROXY_H_
