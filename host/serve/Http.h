// The service's HTTP/1.1 layer: a strict request parser that bounds every
// part of a request before it holds it, and the writing of responses.
//
// The parser is fed the bytes of one connection as they arrive and keeps no
// copy of them: it looks at the caller's buffer, says how much of it a
// request took, and refuses, with the status to answer and a one-line
// reason, whatever is not one plain reading of HTTP/1.1 (RFC 9112):
//   - the request line over its limit (414), a header line over its limit,
//     more header lines than allowed or a header section over its total
//     (431), each known as soon as the bytes that break it have arrived;
//   - a line that ends in LF without CR, a header folded onto the next line,
//     blanks before a header's colon, control bytes in a header, a request
//     line that is not METHOD SP /TARGET SP HTTP/1.x (400);
//   - Content-Length and Transfer-Encoding together, two Content-Length or
//     Transfer-Encoding fields, a length that is not plain digits, a
//     transfer coding other than "chunked", chunk sizes with signs, blanks,
//     "0x" or more than 15 hex digits, a chunk not followed by CRLF (400);
//   - a body over its limit, by Content-Length before a byte of it is read,
//     by the chunk sizes before the chunk is read (413);
//   - any Content-Encoding (415): request bodies are never inflated;
//   - an Expect other than 100-continue (417); no Host, or two (400).
// After a refusal the connection is closed: what follows on it cannot be
// told apart from the refused request.
#ifndef SHIFT_HOST_SERVE_HTTP_H_
#define SHIFT_HOST_SERVE_HTTP_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shift::serve {

struct HttpLimits {
  size_t request_line = 8192;    // bytes of the request line, CRLF excluded
  size_t header_line = 8192;     // bytes of one header line, CRLF excluded
  size_t header_count = 64;      // header lines (trailer lines count too)
  size_t header_bytes = 32768;   // the whole header section, request line included
  size_t body = 16u << 20;       // body bytes after chunked decoding
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?"
  std::string query;   // after "?", without it; empty when none
  int minor = 1;       // HTTP/1.minor
  // Header names in lower case, values without surrounding blanks, in the
  // order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = true;
  bool expect_continue = false;

  // The value of the only header `name` (lower case); none when absent.
  const std::string* Header(std::string_view name) const;
};

class HttpParser {
 public:
  enum class Result {
    kNeedMore,  // all of `data` is taken; more is needed
    kHead,      // the header section is complete (request() has it); call
                // Parse again for the body
    kDone,      // the request is complete
    kError,     // refused: status() and reason()
  };

  explicit HttpParser(const HttpLimits& limits) : limits_(limits) {}

  // Reads from `data`, which holds the unread bytes of the connection;
  // *used receives how many of them the parser took (they are the caller's
  // to drop). kHead is returned once per request, before its body is read,
  // so that the caller may refuse it (or send 100 Continue) first.
  Result Parse(std::string_view data, size_t* used);

  // Starts the next request of the connection.
  void Reset();

  // True once some byte of the current request has been taken.
  bool started() const { return started_; }
  bool head_done() const { return state_ > State::kHead && state_ != State::kError; }
  // The whole request has been read.
  bool done() const { return state_ == State::kDone; }
  // The body's Content-Length once the head is read (0 for chunked bodies).
  size_t content_length() const { return content_length_; }
  HttpRequest& request() { return request_; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone, kError };

  Result Fail(int status, std::string reason);
  Result ParseHead(std::string_view data, size_t* used);
  Result Interpret();  // the complete head in head_
  Result ParseBody(std::string_view data, size_t* used);

  const HttpLimits& limits_;
  State state_ = State::kHead;
  bool started_ = false;
  int skipped_ = 0;         // empty lines skipped before the request line
  std::string head_;        // the head's lines so far, CRLFs included
  size_t line_start_ = 0;   // offset in head_ of the line being read
  size_t lines_ = 0;        // header lines complete so far (request line excluded)
  size_t remaining_ = 0;    // body bytes still to read (Content-Length or chunk)
  bool chunked_ = false;
  size_t content_length_ = 0;
  std::string chunk_line_;  // a chunk-size or trailer line so far
  HttpRequest request_;
  int status_ = 0;
  std::string reason_;
};

// The reason phrase of an HTTP status.
const char* StatusText(int status);

// The current time in the form of the Date header (IMF-fixdate), computed
// at most once a second.
const std::string& HttpDate();

// The percent-decoded text of `text`; none when a "%" is not followed by
// two hex digits or when the result holds a NUL byte.
std::optional<std::string> PercentDecode(std::string_view text);

// The value of the one `name` parameter of a query, "+" meaning a blank.
// Returns 0 when absent, 1 when present once with a value that decodes
// (*value set), and -1 when it appears more than once, without "=", with
// a second "=", or with a value that does not decode.
int QueryParameter(std::string_view query, std::string_view name, std::string* value);

// The parameters of a media type (RFC 9110 section 8.3.1): type/subtype
// followed by ";" name=value pairs, values as tokens or quoted strings.
// False when the text does not parse. Names come back in lower case,
// quoted values without quotes and escapes.
bool ParseMediaType(std::string_view text, std::string* type,
                    std::vector<std::pair<std::string, std::string>>* parameters);

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_HTTP_H_
