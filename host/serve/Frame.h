// The framing between the service's supervisor and its worker processes on
// a stream socket: a frame is a 32-bit length (little-endian) followed by
// that many bytes, which hold a sequence of fields, each a 32-bit length and
// its bytes.
//
// Supervisor to worker: "run", operator name, company code, request text.
// Worker to supervisor: first "ready" and the operator names joined by "\n"
// (or "failed" and the reason), then for each run request "done", the HTTP
// status, the response's Status (empty when it has none), the body and the
// company code the request was served with.
#ifndef SHIFT_HOST_SERVE_FRAME_H_
#define SHIFT_HOST_SERVE_FRAME_H_

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shift::serve {

// Writes one frame with one gathering write (more only when the socket
// takes part of it), without copying the fields; false when the peer is
// gone or the write fails. At most kMaxFields fields.
constexpr size_t kMaxFields = 8;
bool WriteFrame(int fd, std::span<const std::string_view> fields);
inline bool WriteFrame(int fd, std::initializer_list<std::string_view> fields) {
  return WriteFrame(fd, std::span<const std::string_view>(fields.begin(), fields.size()));
}

// Appends one frame to `out` (for a writer that sends when the socket
// takes it). At most kMaxFields fields.
void AppendFrame(std::string* out, std::span<const std::string_view> fields);
inline void AppendFrame(std::string* out, std::initializer_list<std::string_view> fields) {
  AppendFrame(out, std::span<const std::string_view>(fields.begin(), fields.size()));
}

// Takes one frame from the start of `data` when it is there whole: true,
// its fields (pointing into `data`) and *used its bytes. False when more
// bytes are needed, or with *bad set when the frame is malformed or larger
// than `limit` bytes.
bool TakeFrame(std::string_view data, size_t limit, size_t* used, std::vector<std::string_view>* fields,
               bool* bad);

// Reads one frame; false at the end of the stream, on a read error or on a
// malformed frame.
bool ReadFrame(int fd, std::vector<std::string>* fields);

// Reads the frames of one descriptor into a buffer that it keeps from one
// frame to the next, so that a frame costs no allocation once the buffer has
// grown to the frame's size, and a small frame one read.
class FrameReader {
 public:
  // Reads the next frame; the fields point into the buffer and stay valid
  // until the next call. False as ReadFrame.
  bool Next(int fd, std::vector<std::string_view>* fields);

 private:
  std::string buffer_;
  size_t begin_ = 0;  // the unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
};

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_FRAME_H_
