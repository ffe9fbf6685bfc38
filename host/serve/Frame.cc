/*
 * Encodes and decodes length-prefixed frames. WriteFrame sends the fields from the caller's memory
 * and AppendFrame builds the same bytes in a string; TakeFrame, ReadFrame and FrameReader reverse
 * this, and all three leave the check of the payload to SplitFields. The frame's length counts the
 * fields with their prefixes but not its own four bytes: "run" and an empty field make a payload
 * of 4 + 3 + 4 = 11, so 15 bytes in all.
 */
#include "host/serve/Frame.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace shift::serve {
namespace {

// A buffer grown past this for one large frame is given back afterwards.
constexpr size_t kKeptBuffer = 1u << 20;
constexpr size_t kFirstRead = 64u << 10;

// Shifts make the byte order independent of the host: 300 becomes 2C 01 00 00. Bits above the low
// 32 are dropped.
void PutLength(char* out, size_t n) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

uint32_t GetLength(const char* p) {
  uint32_t n = 0;
  // Without the unsigned char cast, a byte of 0x80 or more could sign-extend and set the higher
  // bytes too.
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return n;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A stream that ends partway through is a failure as well; a size of 0 succeeds without a
    // read.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The fields of a frame's payload; false when they do not fill it exactly.
template <typename Field>
bool SplitFields(const char* data, size_t size, std::vector<Field>* fields) {
  size_t pos = 0;
  while (pos < size) {
    if (size - pos < 4) return false;
    uint32_t n = GetLength(data + pos);
    pos += 4;
    // pos never passes size, so the subtraction cannot wrap, as adding an untested n to pos might.
    if (size - pos < n) return false;
    // Field may be a string, which copies the bytes, or a string_view, which is valid only as long
    // as `data`.
    fields->emplace_back(data + pos, n);
    pos += n;
  }
  return true;
}

}  // namespace

bool WriteFrame(int fd, std::span<const std::string_view> fields) {
  if (fields.size() > kMaxFields) return false;
  size_t total = 0;
  for (std::string_view field : fields) total += 4 + field.size();
  if (total > UINT32_MAX) return false;
  // The lengths go into one small block; each length is followed by its
  // field straight from the caller's memory.
  std::array<char, 4 * (kMaxFields + 1)> lengths;
  // One entry for the frame's length and at most two per field.
  std::array<iovec, 2 * kMaxFields + 1> parts;
  size_t count = 0;
  PutLength(lengths.data(), total);
  parts[count++] = {lengths.data(), 4};
  for (size_t i = 0; i < fields.size(); ++i) {
    char* length = lengths.data() + 4 * (i + 1);
    PutLength(length, fields[i].size());
    parts[count++] = {length, 4};
    if (!fields[i].empty()) parts[count++] = {const_cast<char*>(fields[i].data()), fields[i].size()};
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = count;
  while (message.msg_iovlen > 0) {
    // MSG_NOSIGNAL: a worker that has gone is a failed write, not SIGPIPE.
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t sent = static_cast<size_t>(n);
    // Drops the entries sent whole, then trims the one cut short. With entries of 4, 4 and 3 bytes
    // and 6 sent, the first goes and the second keeps its last 2 bytes.
    while (message.msg_iovlen > 0 && sent >= message.msg_iov->iov_len) {
      sent -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + sent;
      message.msg_iov->iov_len -= sent;
    }
  }
  return true;
}

void AppendFrame(std::string* out, std::span<const std::string_view> fields) {
  size_t total = 0;
  for (std::string_view field : fields) total += 4 + field.size();
  char length[4];
  PutLength(length, total);
  out->reserve(out->size() + 4 + total);
  out->append(length, 4);
  for (std::string_view field : fields) {
    PutLength(length, field.size());
    out->append(length, 4);
    out->append(field);
  }
}

bool TakeFrame(std::string_view data, size_t limit, size_t* used, std::vector<std::string_view>* fields,
               bool* bad) {
  fields->clear();
  *bad = false;
  *used = 0;
  if (data.size() < 4) return false;
  const size_t size = GetLength(data.data());
  // Tested before the payload is awaited, so four bytes are enough to refuse an oversized frame.
  if (size > limit) {
    *bad = true;
    return false;
  }
  if (data.size() - 4 < size) return false;
  if (!SplitFields(data.data() + 4, size, fields)) {
    *bad = true;
    return false;
  }
  *used = 4 + size;
  return true;
}

bool ReadFrame(int fd, std::vector<std::string>* fields) {
  fields->clear();
  char head[4];
  if (!ReadAll(fd, head, 4)) return false;
  std::string frame(GetLength(head), '\0');
  if (!ReadAll(fd, frame.data(), frame.size())) return false;
  return SplitFields(frame.data(), frame.size(), fields);
}

bool FrameReader::Next(int fd, std::vector<std::string_view>* fields) {
  fields->clear();
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (buffer_.size() > kKeptBuffer) {
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
  }
  // Reads at least `want` unread bytes, more when the socket has them.
  auto fill = [&](size_t want) {
    if (end_ - begin_ >= want) return true;
    // Moving the unread bytes to the front makes room for the rest of the frame. This and the
    // resize can move the data, so `payload` is taken only after the last fill.
    if (begin_ > 0) {
      memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() < want || buffer_.size() < kFirstRead) buffer_.resize(std::max(want, kFirstRead));
    while (end_ < want) {
      ssize_t n = read(fd, buffer_.data() + end_, buffer_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<size_t>(n);
    }
    return true;
  };
  if (!fill(4)) return false;
  const size_t size = GetLength(buffer_.data() + begin_);
  if (!fill(4 + size)) return false;
  const char* payload = buffer_.data() + begin_ + 4;
  // The frame counts as read even when SplitFields then refuses it.
  begin_ += 4 + size;
  return SplitFields(payload, size, fields);
}

}  // namespace shift::serve
