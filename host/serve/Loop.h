// The supervisor's event loop: one epoll set for the listening socket, the
// signals, the workers' sockets and the client connections. Each
// descriptor is registered once, edge-triggered for reading and writing,
// with a tag that names its kind and its owner's number, so that an event
// for an owner that has gone meanwhile finds nothing.
#ifndef SHIFT_HOST_SERVE_LOOP_H_
#define SHIFT_HOST_SERVE_LOOP_H_

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>

namespace shift::serve {

using Clock = std::chrono::steady_clock;

enum class Source : uint64_t { kListener = 1, kSignal = 2, kWorker = 3, kClient = 4 };

inline uint64_t Tag(Source source, uint64_t id) { return (static_cast<uint64_t>(source) << 56) | id; }
inline Source SourceOf(uint64_t tag) { return static_cast<Source>(tag >> 56); }
inline uint64_t IdOf(uint64_t tag) { return tag & ((uint64_t{1} << 56) - 1); }

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Registers `fd` for `events` (EPOLLET is added for sockets that the
  // owner reads and writes until EAGAIN). False when epoll refuses.
  bool Add(int fd, uint32_t events, uint64_t tag);
  void Remove(int fd);
  // Waits at most `timeout_ms`; the number of events in `events`.
  int Wait(epoll_event* events, int capacity, int timeout_ms);

 private:
  int fd_;
};

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_LOOP_H_
