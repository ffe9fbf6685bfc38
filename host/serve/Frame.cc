#include "host/serve/Frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace shift::serve {
namespace {

void PutLength(std::string& out, size_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
}

uint32_t GetLength(const char* p) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return n;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteFrame(int fd, const std::vector<std::string_view>& fields) {
  size_t total = 0;
  for (std::string_view field : fields) total += 4 + field.size();
  if (total > UINT32_MAX) return false;
  std::string frame;
  frame.reserve(4 + total);
  PutLength(frame, total);
  for (std::string_view field : fields) {
    PutLength(frame, field.size());
    frame.append(field);
  }
  const char* data = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    // MSG_NOSIGNAL: a worker that has gone is a failed write, not SIGPIPE.
    ssize_t n = send(fd, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadFrame(int fd, std::vector<std::string>* fields) {
  fields->clear();
  char head[4];
  if (!ReadAll(fd, head, 4)) return false;
  std::string frame(GetLength(head), '\0');
  if (!ReadAll(fd, frame.data(), frame.size())) return false;
  size_t pos = 0;
  while (pos < frame.size()) {
    if (frame.size() - pos < 4) return false;
    uint32_t n = GetLength(frame.data() + pos);
    pos += 4;
    if (frame.size() - pos < n) return false;
    fields->emplace_back(frame, pos, n);
    pos += n;
  }
  return true;
}

}  // namespace shift::serve
