/*
 * Parses HTTP requests piece by piece from the caller's buffer, and holds helpers for status
 * phrases, dates, query strings and media types. Parse dispatches on state_: ParseHead gathers
 * lines in head_ up to the empty one, Interpret turns them into request_ and picks the next state,
 * and ParseBody fills request_.body by count or chunk by chunk. The caller drops *used bytes after
 * each call and calls Parse again after kHead, even for a request without a body. A refusal stays
 * in force until Reset, which must also come before the next request of the connection.
 */
#include "host/serve/Http.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace shift::serve {
namespace {

// The bytes of a token (RFC 9110 section 5.6.2).
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower; the neighbours "@" and "[" become 0x60 and "{",
  // which stay outside a to z.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the string's closing NUL, so a zero byte has to be excluded first.
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!IsTokenChar(c)) return false;
  return true;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The leading empty lines a client may send before a request (after the
// body of the one before, as some do) that are skipped.
constexpr int kLeadingEmptyLines = 4;

}  // namespace

// Gives the first match when a name was sent more than once. Stored names are in lower case, so a
// `name` with capitals finds nothing. The pointer goes stale when `headers` changes.
const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

void HttpParser::Reset() {
  state_ = State::kHead;
  started_ = false;
  skipped_ = 0;
  head_.clear();
  line_start_ = 0;
  lines_ = 0;
  remaining_ = 0;
  chunked_ = false;
  content_length_ = 0;
  chunk_line_.clear();
  request_ = HttpRequest();
  status_ = 0;
  reason_.clear();
}

// Returns kError so that a caller can record the refusal and leave in one statement.
HttpParser::Result HttpParser::Fail(int status, std::string reason) {
  state_ = State::kError;
  status_ = status;
  reason_ = std::move(reason);
  return Result::kError;
}

HttpParser::Result HttpParser::Parse(std::string_view data, size_t* used) {
  *used = 0;
  switch (state_) {
    case State::kHead:
      return ParseHead(data, used);
    // A finished request takes no more bytes: what follows stays with the caller until Reset.
    case State::kDone:
      return Result::kDone;
    case State::kError:
      return Result::kError;
    default:
      return ParseBody(data, used);
  }
}

HttpParser::Result HttpParser::ParseHead(std::string_view data, size_t* used) {
  size_t pos = 0;
  while (pos < data.size()) {
    // Empty lines before the request line are skipped (a few).
    if (head_.empty() && !started_) {
      if (data.size() - pos >= 2 && data[pos] == '\r' && data[pos + 1] == '\n') {
        // skipped_ outlives the call, so empty lines that arrive one at a time add up too; the
        // fifth is refused.
        if (++skipped_ > kLeadingEmptyLines) return Fail(400, "empty lines where a request line was expected");
        pos += 2;
        continue;
      }
      // The loop ends before started_ is set and *used leaves the CR out, so the caller has to
      // present it again together with the bytes that follow.
      if (data.size() - pos == 1 && data[pos] == '\r') break;  // wait for its LF
    }
    started_ = true;
    // line_start_ is 0 only during the request line; once that is complete it points past its
    // CRLF.
    const bool request_line = line_start_ == 0;
    const size_t line_limit = request_line ? limits_.request_line : limits_.header_line;
    const void* found = memchr(data.data() + pos, '\n', data.size() - pos);
    const size_t end = found != nullptr ? static_cast<const char*>(found) - data.data() : data.size();
    // The line so far, CR included, is checked before it is kept.
    // (its CR may have come without its LF yet).
    const size_t line_bytes = head_.size() - line_start_ + (end - pos);
    // When this call brings nothing before the LF, the CR is the last byte kept from an earlier
    // call.
    const bool ends_in_cr = end > pos ? data[end - 1] == '\r' : head_.size() > line_start_ && head_.back() == '\r';
    // A final CR may be half of the CRLF, which the limit excludes: with a limit of 8192, a line
    // of 8193 bytes passes only if the last one is CR.
    if (line_bytes > line_limit + (ends_in_cr ? 1 : 0)) {
      if (request_line) return Fail(414, "the request line is longer than " + std::to_string(line_limit) + " bytes");
      return Fail(431, "a header line is longer than " + std::to_string(line_limit) + " bytes");
    }
    // The 1 stands for the LF added below. Testing before the append keeps head_ within
    // header_bytes at all times.
    if (head_.size() + (end - pos) + 1 > limits_.header_bytes)
      return Fail(431, "the header section is larger than " + std::to_string(limits_.header_bytes) + " bytes");
    head_.append(data.data() + pos, end - pos);
    // The partial line stays in head_, and the next call continues it from line_start_.
    if (found == nullptr) {
      pos = data.size();
      break;
    }
    pos = end + 1;
    // The size test comes first because back() must not be called on an empty head_.
    if (head_.size() == line_start_ || head_.back() != '\r')
      return Fail(400, "a line ends in LF without CR");
    head_ += '\n';
    // The CR has been checked and the LF just added, so at least two bytes are there to subtract.
    const size_t length = head_.size() - line_start_ - 2;
    if (memchr(head_.data() + line_start_, '\r', length) != nullptr) return Fail(400, "a CR inside a line");
    // The empty line ends the head. pos is already past it, so bytes of the body in the same
    // buffer are not counted in *used and remain for ParseBody.
    if (length == 0) {
      if (request_line) return Fail(400, "an empty request line");
      *used = pos;
      return Interpret();
    }
    // The empty last line has returned above and is not counted; with a limit of 64, the 65th
    // header line is refused.
    if (!request_line && ++lines_ > limits_.header_count)
      return Fail(431, "more than " + std::to_string(limits_.header_count) + " header lines");
    line_start_ = head_.size();
  }
  *used = pos;
  return Result::kNeedMore;
}

HttpParser::Result HttpParser::Interpret() {
  // head, line and the views cut from them point into head_, which must stay unchanged until what
  // is needed has been copied to request_.
  std::string_view head = head_;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol + 2);

  // METHOD SP request-target SP HTTP-version
  size_t sp1 = line.find(' ');
  // A missing first space is passed on as npos, so the one test below covers both spaces.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return Fail(400, "the request line is not METHOD TARGET VERSION");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return Fail(400, "the method is not a token");
  if (target.empty() || target[0] != '/') return Fail(400, "the request target is not a path");
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7F) return Fail(400, "the request target holds a byte outside visible ASCII");
  if (version.size() != 8 || version.compare(0, 7, "HTTP/1.") != 0) {
    // Tells a well-formed version that is not served from text that is no version: "HTTP/2.0"
    // gives 505, "HTTP/2" gives 400.
    if (version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 && version[6] == '.')
      return Fail(505, "only HTTP/1.0 and HTTP/1.1 are served");
    return Fail(400, "the request line has no HTTP version");
  }
  if (version[7] != '0' && version[7] != '1') return Fail(505, "only HTTP/1.0 and HTTP/1.1 are served");
  request_.method.assign(method);
  request_.target.assign(target);
  request_.minor = version[7] - '0';
  size_t question = target.find('?');
  // With "/a?b=1" the path is "/a" and the query "b=1". Without "?" the count is npos and the path
  // is the whole target.
  request_.path.assign(target.substr(0, question));
  if (question != std::string_view::npos) request_.query.assign(target.substr(question + 1));

  int content_lengths = 0;
  int transfer_encodings = 0;
  int hosts = 0;
  uint64_t length = 0;
  bool connection_close = false;
  bool connection_keep_alive = false;
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') return Fail(400, "a header line folded onto the next");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(400, "a header line without a colon");
    std::string_view name = line.substr(0, colon);
    // A blank before the colon is still part of `name` here and is no token character, so this
    // test refuses it too.
    if (!IsToken(name)) return Fail(400, "a header name that is not a token (or blanks before its colon)");
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F) return Fail(400, "a control byte in a header value");
    std::string key = Lower(name);
    if (key == "content-length") {
      if (++content_lengths > 1) return Fail(400, "more than one Content-Length");
      // Eighteen digits always fit in 64 bits, so stoull below cannot throw for range. Leading
      // zeros count towards the 18.
      if (value.empty() || value.size() > 18) return Fail(400, "a Content-Length that is not a plain number");
      for (char c : value)
        if (c < '0' || c > '9') return Fail(400, "a Content-Length that is not a plain number");
      length = std::stoull(std::string(value));
    } else if (key == "transfer-encoding") {
      if (++transfer_encodings > 1) return Fail(400, "more than one Transfer-Encoding");
      if (!EqualsNoCase(value, "chunked")) return Fail(400, "a transfer coding other than chunked");
    } else if (key == "host") {
      if (++hosts > 1) return Fail(400, "more than one Host");
    } else if (key == "content-encoding") {
      return Fail(415, "a Content-Encoding: request bodies are taken as they are, never decoded");
    } else if (key == "expect") {
      if (!EqualsNoCase(value, "100-continue")) return Fail(417, "the only expectation served is 100-continue");
      // An HTTP/1.0 request with this header is accepted, but the flag stays false.
      request_.expect_continue = request_.minor == 1;
    } else if (key == "connection") {
      std::string_view rest = value;
      // The value is a comma-separated list, and the flags gather over repeated Connection lines;
      // options other than these two are ignored.
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view option = TrimBlanks(rest.substr(0, comma));
        if (EqualsNoCase(option, "close")) connection_close = true;
        if (EqualsNoCase(option, "keep-alive")) connection_keep_alive = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    // `key` is moved from here, so this has to follow the comparisons above.
    request_.headers.emplace_back(std::move(key), std::string(value));
  }
  // Tests that combine headers wait until all are read, so the order in which they were sent does
  // not matter.
  if (transfer_encodings > 0 && content_lengths > 0)
    return Fail(400, "both Content-Length and Transfer-Encoding: the body's length is ambiguous");
  if (transfer_encodings > 0 && request_.minor == 0) return Fail(400, "Transfer-Encoding in an HTTP/1.0 request");
  if (hosts == 0 && request_.minor == 1) return Fail(400, "no Host header");
  // Covers Content-Length only: `length` is 0 for a chunked body, whose size is checked at each
  // chunk.
  if (length > limits_.body)
    return Fail(413, "the request body is larger than " + std::to_string(limits_.body) + " bytes");
  // HTTP/1.1 persists unless told to close; HTTP/1.0 closes unless asked to persist. "close" wins
  // when both options are sent.
  request_.keep_alive = request_.minor == 1 ? !connection_close : connection_keep_alive && !connection_close;
  chunked_ = transfer_encodings > 0;
  // The swap hands the buffer to a temporary that frees it, where clear() could keep the capacity
  // while the body is read.
  std::string().swap(head_);
  if (chunked_) {
    state_ = State::kChunkSize;
  } else if (length > 0) {
    remaining_ = length;
    content_length_ = length;
    state_ = State::kBody;
  } else {
    state_ = State::kDone;
  }
  // Returned even when the state is already kDone; the next Parse then reports the end.
  return Result::kHead;
}

HttpParser::Result HttpParser::ParseBody(std::string_view data, size_t* used) {
  size_t pos = 0;
  // A line of the chunked coding (size line or trailer) is complete in
  // chunk_line_, CRLF removed; false while it is not.
  auto take_line = [&](bool* complete) -> bool {
    *complete = false;
    const void* found = memchr(data.data() + pos, '\n', data.size() - pos);
    size_t end = found != nullptr ? static_cast<const char*>(found) - data.data() : data.size();
    // The 1 leaves room for the CR, which is still part of the line at this point.
    if (chunk_line_.size() + (end - pos) > limits_.header_line + 1) {
      Fail(400, "a line of the chunked body is longer than " + std::to_string(limits_.header_line) + " bytes");
      return false;
    }
    chunk_line_.append(data.data() + pos, end - pos);
    // An unfinished line is no error: the result is true with *complete false, and pos at the end
    // of the data stops the outer loop. A result of false means that Fail has been called.
    if (found == nullptr) {
      pos = data.size();
      return true;
    }
    pos = end + 1;
    if (chunk_line_.empty() || chunk_line_.back() != '\r') {
      Fail(400, "a line of the chunked body ends in LF without CR");
      return false;
    }
    chunk_line_.pop_back();
    if (chunk_line_.find('\r') != std::string::npos) {
      Fail(400, "a CR inside a line of the chunked body");
      return false;
    }
    *complete = true;
    return true;
  };
  // The second condition gives kDone its turn when the last byte of the body is also the last of
  // the data.
  while (pos < data.size() || state_ == State::kDone) {
    switch (state_) {
      case State::kBody: {
        // Takes no more than the body needs, so bytes of a following request are left to the
        // caller.
        size_t n = std::min(remaining_, data.size() - pos);
        request_.body.append(data.data() + pos, n);
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDone;
        break;
      }
      case State::kChunkSize: {
        bool complete = false;
        if (!take_line(&complete)) return Result::kError;
        if (!complete) break;
        std::string_view line = chunk_line_;
        size_t digits = 0;
        uint64_t size = 0;
        while (digits < line.size() && HexValue(line[digits]) >= 0) {
          // Fifteen hex digits are 60 bits, so the multiplication below cannot overflow. "1a"
          // gives 1, then 1 * 16 + 10 = 26.
          if (++digits > 15) return Fail(400, "a chunk size of more than 15 hex digits");
          size = size * 16 + static_cast<uint64_t>(HexValue(line[digits - 1]));
        }
        if (digits == 0) return Fail(400, "a chunk size that is not hex digits");
        std::string_view rest = line.substr(digits);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        // Extensions are checked for control bytes but otherwise ignored: "1a;x=1" is a chunk of
        // 26 bytes.
        if (!rest.empty() && rest.front() != ';') return Fail(400, "a chunk size followed by something else");
        for (unsigned char c : rest)
          if ((c < 0x20 && c != '\t') || c == 0x7F) return Fail(400, "a control byte in a chunk extension");
        // `line` and `rest` point into chunk_line_ and are not used after this. It must be empty
        // before kChunkEnd, which reads an empty string as "no CR yet".
        chunk_line_.clear();
        if (size == 0) {
          state_ = State::kTrailer;
          break;
        }
        // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 100
        // and 90 bytes held, a chunk of 11 is refused before any of it is read.
        if (size > limits_.body - request_.body.size())
          return Fail(413, "the request body is larger than " + std::to_string(limits_.body) + " bytes");
        remaining_ = size;
        state_ = State::kChunkData;
        break;
      }
      case State::kChunkData: {
        size_t n = std::min(remaining_, data.size() - pos);
        request_.body.append(data.data() + pos, n);
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kChunkEnd;
        break;
      }
      case State::kChunkEnd: {
        // The CRLF after a chunk's data, one byte at a time.
        char want = chunk_line_.empty() ? '\r' : '\n';
        // chunk_line_ serves as the memory between calls: empty until the CR has come, then
        // holding it, so CR and LF may arrive in separate reads.
        if (data[pos] != want) return Fail(400, "a chunk not followed by CRLF");
        ++pos;
        if (want == '\r') {
          chunk_line_.assign(1, '\r');
        } else {
          chunk_line_.clear();
          state_ = State::kChunkSize;
        }
        break;
      }
      case State::kTrailer: {
        bool complete = false;
        if (!take_line(&complete)) return Result::kError;
        if (!complete) break;
        // An empty line ends the trailer, and with it the request. Other trailer lines are only
        // counted and then dropped; they do not reach request_.headers.
        if (chunk_line_.empty()) {
          state_ = State::kDone;
          break;
        }
        // lines_ still holds the count from the head, so headers and trailer lines share one
        // limit.
        if (++lines_ > limits_.header_count)
          return Fail(431, "more than " + std::to_string(limits_.header_count) + " header lines");
        chunk_line_.clear();
        break;
      }
      case State::kDone:
        *used = pos;
        return Result::kDone;
      default:
        return Result::kError;
    }
  }
  *used = pos;
  return state_ == State::kDone ? Result::kDone : Result::kNeedMore;
}

const char* StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unlisted status still gets a phrase, so the result is never null.
    default: return "Unknown";
  }
}

// The reference is to one static string that a later call may rewrite: a caller that keeps the
// date must copy it, and calls must not overlap.
const std::string& HttpDate() {
  static std::string text;
  static time_t last = 0;
  time_t now = time(nullptr);
  if (now != last || text.empty()) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[64];
    strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buffer;
  }
  return text;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits have to lie inside the text: "%41" passes with i + 2 = 2 and size 3, while
      // "%4" is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      char decoded = static_cast<char>(high * 16 + low);
      if (decoded == '\0') return std::nullopt;
      out += decoded;
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// *value means something only when the result is 1: for "a=1&a=2" it has been set to "1" by the
// time the second "a" gives -1.
int QueryParameter(std::string_view query, std::string_view name, std::string* value) {
  int found = 0;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    size_t eq = pair.find('=');
    std::optional<std::string> key = PercentDecode(pair.substr(0, eq));
    if (!key) {
      // A key that does not decode is skipped as another parameter, unless its raw text contains
      // `name`; then the query is ambiguous and refused.
      if (pair.substr(0, eq).find(name) != std::string_view::npos) return -1;
      continue;
    }
    if (*key != name) continue;
    if (++found > 1 || eq == std::string_view::npos) return -1;
    std::string_view raw = pair.substr(eq + 1);
    // Tested before decoding, so a value may still contain "=" when it is sent as "%3D".
    if (raw.find('=') != std::string_view::npos) return -1;
    std::optional<std::string> decoded = PercentDecode(raw);
    if (!decoded) return -1;
    *value = std::move(*decoded);
  }
  return found;
}

// On false, *type and *parameters may hold what was read before the error, so they are to be used
// only on true.
bool ParseMediaType(std::string_view text, std::string* type,
                    std::vector<std::pair<std::string, std::string>>* parameters) {
  parameters->clear();
  text = TrimBlanks(text);
  size_t end = 0;
  while (end < text.size() && text[end] != ';' && text[end] != ' ' && text[end] != '\t') ++end;
  std::string_view full = text.substr(0, end);
  size_t slash = full.find('/');
  // IsToken refuses an empty part, and also a second "/", since that is no token character.
  if (slash == std::string_view::npos || !IsToken(full.substr(0, slash)) || !IsToken(full.substr(slash + 1)))
    return false;
  *type = Lower(full);
  size_t pos = end;
  // Each round takes one ";" and one parameter, then expects another ";" or the end, so text left
  // over after a value is refused.
  for (;;) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos == text.size()) return true;
    if (text[pos] != ';') return false;
    ++pos;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos == text.size()) return true;  // a trailing ";"
    size_t name_start = pos;
    while (pos < text.size() && IsTokenChar(static_cast<unsigned char>(text[pos]))) ++pos;
    // No blanks are accepted around "=": "charset =utf-8" stops at the blank and fails.
    if (pos == name_start || pos == text.size() || text[pos] != '=') return false;
    std::string name = Lower(text.substr(name_start, pos - name_start));
    ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < text.size()) {
        char c = text[pos++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote joins the value
        // instead of closing it. A backslash at the very end has nothing to escape and fails.
        if (c == '\\') {
          if (pos == text.size()) return false;
          c = text[pos++];
        }
        value += c;
      }
      if (!closed) return false;
    } else {
      size_t value_start = pos;
      while (pos < text.size() && IsTokenChar(static_cast<unsigned char>(text[pos]))) ++pos;
      // An unquoted value needs at least one character, while a quoted one may be empty.
      if (pos == value_start) return false;
      value.assign(text.substr(value_start, pos - value_start));
    }
    parameters->emplace_back(std::move(name), std::move(value));
  }
}

}  // namespace shift::serve
