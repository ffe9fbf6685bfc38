/*
 * Keeps one descriptor for the log, opened through Reopen by the constructor and swapped by later
 * Reopen calls, and formats UTC time stamps.
 */
#include "host/serve/AccessLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/serve/Options.h"

namespace shift::serve {

AccessLog::AccessLog(std::string target) : target_(std::move(target)) { Reopen(); }

AccessLog::~AccessLog() {
  // Descriptor 1 is the process's standard output and -1 means none is open, so neither is closed.
  if (fd_ > 1) close(fd_);
}

void AccessLog::Reopen() {
  if (target_.empty()) return;
  int fd = target_ == "-" ? 1 : open(target_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    // Without an earlier descriptor there is nothing to fall back on; later failures only warn and
    // leave fd_ in use.
    if (fd_ < 0) throw ServeError("cannot open the access log " + target_ + ": " + strerror(errno));
    fprintf(stderr, "gateway serve: cannot reopen the access log %s: %s\n", target_.c_str(), strerror(errno));
    return;
  }
  // Closed only once the new open has succeeded.
  if (fd_ > 1) close(fd_);
  fd_ = fd;
}

void AccessLog::Write(const std::string& line) {
  if (fd_ < 0) return;
  ssize_t n = write(fd_, line.data(), line.size());
  (void)n;
}

std::string TimeStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // 1700000000123 ms since the epoch leaves 123.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[96];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

}  // namespace shift::serve
