// The framing between the service's supervisor and its worker processes on
// a stream socket: a frame is a 32-bit length (little-endian) followed by
// that many bytes, which hold a sequence of fields, each a 32-bit length and
// its bytes.
//
// Supervisor to worker: "run", operator name, company code, request text.
// Worker to supervisor: first "ready" and the operator names joined by "\n"
// (or "failed" and the reason), then for each run request "done", the HTTP
// status, the response's Status (empty when it has none) and the body.
#ifndef SHIFT_HOST_SERVE_FRAME_H_
#define SHIFT_HOST_SERVE_FRAME_H_

#include <string>
#include <string_view>
#include <vector>

namespace shift::serve {

// Writes one frame; false when the peer is gone or the write fails.
bool WriteFrame(int fd, const std::vector<std::string_view>& fields);

// Reads one frame; false at the end of the stream, on a read error or on a
// malformed frame.
bool ReadFrame(int fd, std::vector<std::string>* fields);

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_FRAME_H_
