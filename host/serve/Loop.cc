/*
 * Owns one epoll descriptor from construction to destruction and passes registrations and waits to
 * it, with the caller's tag carried in each event.
 */
#include "host/serve/Loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/serve/Options.h"

namespace shift::serve {

Loop::Loop() : fd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (fd_ < 0) throw ServeError(std::string("cannot make an epoll set: ") + strerror(errno));
}

Loop::~Loop() { close(fd_); }

bool Loop::Add(int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void Loop::Remove(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

int Loop::Wait(epoll_event* events, int capacity, int timeout_ms) {
  int n = epoll_wait(fd_, events, capacity, timeout_ms);
  // A failed wait, such as one a signal interrupts, looks like a timeout with no events.
  return n < 0 ? 0 : n;
}

}  // namespace shift::serve
