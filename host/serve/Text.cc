/*
 * Converts text between charsets through iconv, reads and rewrites XML declarations, finds one
 * child of an XML root by scanning, and checks or formats short strings such as charset names,
 * tokens and log fields. The conversion functions borrow a descriptor through a Converter from one
 * list shared by the whole process and guarded by a mutex; Convert does the work on it. The XML
 * functions are plain scans over the bytes, not a parser: markup they cannot follow gives an empty
 * result or leaves the text as it was. Apart from the list of descriptors, nothing is kept between
 * calls.
 */
#include "host/serve/Text.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/XmlEscape.h"

namespace shift::serve {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a copy, so the result outlives the view passed in; text of blanks only gives an empty
// string, because the second loop stops at first.
std::string Trim(std::string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return std::string(text.substr(first, last - first));
}

// iconv descriptors, opened once per pair of charsets and kept (opening one
// loads the charset's conversion module, which costs more than converting
// a small document): at most kKeptConverters pairs, the oldest closed
// first. The kept ones stay reachable until the process ends. A
// descriptor is lent to one converter at a time and reset before each use.
constexpr size_t kKeptConverters = 16;

// Borrows a descriptor for its own lifetime. An iconv descriptor carries conversion state, so two
// live converters for the same pair get two descriptors, and the list can hold a pair more than
// once.
class Converter {
 public:
  // The lock is held across the search, iconv_open and the insertion. Check ok() before get(): a
  // pair that iconv refuses leaves cd_ at kNone.
  Converter(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<Entry>& kept = Kept();
    for (Entry& entry : kept)
      if (!entry.lent && entry.from == from && entry.to == to) {
        entry.lent = true;
        cd_ = entry.cd;
        break;
      }
    if (cd_ == kNone) {
      cd_ = iconv_open(to.c_str(), from.c_str());
      if (cd_ == kNone) return;  // unknown charsets are not kept
      // New entries go to the end, so the lowest index that is not lent is the one opened longest
      // ago, however recently it was used. Lent entries are passed over because a live Converter
      // still holds their descriptor.
      for (size_t i = 0; kept.size() >= kKeptConverters && i < kept.size(); ++i)
        if (!kept[i].lent) {
          iconv_close(kept[i].cd);
          kept.erase(kept.begin() + static_cast<long>(i));
        }
      kept.push_back({from, to, cd_, true});
    }
    // Puts the descriptor back in its initial state, since an earlier conversion may have stopped
    // in the middle of a character or in a shifted state.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }
  // Hands the descriptor back without closing it. The entry is still in the list, because eviction
  // skips lent ones.
  ~Converter() {
    if (cd_ == kNone) return;
    std::lock_guard<std::mutex> lock(Mutex());
    for (Entry& entry : Kept())
      if (entry.cd == cd_) entry.lent = false;
  }
  // A copy would return the same descriptor twice, and the first return would let another
  // converter take it while it is in use.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != kNone; }
  iconv_t get() const { return cd_; }

 private:
  struct Entry {
    std::string from;
    std::string to;
    iconv_t cd;
    bool lent;
  };
  static std::mutex& Mutex() {
    // Allocated and never deleted, so no destructor runs on it at process exit while a conversion
    // may still need it; the list below is held the same way.
    static std::mutex* mutex = new std::mutex();
    return *mutex;
  }
  static std::vector<Entry>& Kept() {
    static std::vector<Entry>* kept = new std::vector<Entry>();
    return *kept;
  }
  // The value iconv_open returns on failure, (iconv_t)-1; a null pointer is not the failure mark.
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  iconv_t cd_ = kNone;
};

// Runs the conversion; on a sequence it cannot convert, either stops
// (strict, returning the offset of the sequence) or writes "?" and skips one
// byte. Returns npos when the whole text was converted.
size_t Convert(iconv_t cd, std::string_view text, bool strict, std::string* out) {
  out->assign(text.size() * 2 + 16, '\0');
  char* in_ptr = const_cast<char*>(text.data());
  size_t in_left = text.size();
  size_t done = 0;
  bool flushed = false;
  while (!flushed) {
    // Recomputed on each pass from the offset done, because a resize may move the buffer and leave
    // an old pointer dangling.
    char* out_ptr = out->data() + done;
    size_t out_left = out->size() - done;
    // After the input, one call with no input writes any closing shift
    // sequence of a stateful charset.
    size_t rc = in_left > 0 ? iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left)
                            : iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    done = out->size() - out_left;
    if (rc != static_cast<size_t>(-1)) {
      if (in_left == 0) flushed = true;
      continue;
    }
    if (errno == E2BIG) {
      // iconv has already advanced in_ptr past what it converted, so the next pass carries on from
      // there and repeats nothing.
      out->resize(out->size() * 2);
      continue;
    }
    // EILSEQ, or EINVAL for a character cut off at the end.
    if (strict) {
      out->resize(done);
      // iconv leaves in_ptr at the start of the bad sequence. For 3 bytes of UTF-8 input "ab" and
      // 0xFF, in_left is 1 and the offset returned is 2.
      return text.size() - in_left;
    }
    if (out->size() - done < 1) out->resize(out->size() * 2);
    (*out)[done++] = '?';
    // Only one byte is skipped, so a three-byte UTF-8 character that the target charset lacks
    // comes out as three question marks.
    ++in_ptr;
    --in_left;
  }
  out->resize(done);
  return std::string::npos;
}

}  // namespace

// Makes names comparable: " utf8 " and "Utf-8" both give "UTF-8". No other alias is resolved.
std::string CanonicalCharset(std::string_view name) {
  std::string out;
  for (char c : Trim(name)) out += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (out == "UTF8") out = "UTF-8";
  return out;
}

// Skips the media type before the first ";" and returns the first charset parameter in its own
// letter case, without quotes: text/xml; Charset="utf-8" gives utf-8. Without such a parameter the
// result is empty.
std::string CharsetOf(std::string_view content_type) {
  size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    size_t end = content_type.find(';', pos);
    std::string param = Trim(content_type.substr(pos, end == std::string_view::npos ? end : end - pos));
    size_t eq = param.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(std::string_view(param).substr(0, eq));
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (key != "charset") continue;
    std::string value = Trim(std::string_view(param).substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

// On a bad sequence out keeps the part converted before it, so use out only when the result is
// true. The byte in the message counts from 0 in the input, and error is written only on failure.
bool ConvertStrict(std::string_view text, const std::string& from, const std::string& to,
                   std::string* out, std::string* error) {
  Converter cd(from, to);
  if (!cd.ok()) {
    *error = "cannot convert from charset " + from + " to " + to;
    return false;
  }
  size_t bad = Convert(cd.get(), text, true, out);
  if (bad == std::string::npos) return true;
  *error = "the body is not " + CanonicalCharset(from) + " text that " + to + " can hold (byte " +
           std::to_string(bad) + ")";
  return false;
}

// Throws only when iconv does not know the pair; text that cannot be converted never fails here.
std::string ConvertLenient(std::string_view text, const std::string& from, const std::string& to) {
  Converter cd(from, to);
  if (!cd.ok()) throw std::runtime_error("cannot convert from charset " + from + " to " + to);
  std::string out;
  Convert(cd.get(), text, false, &out);
  return out;
}

std::string XmlEscape(std::string_view text) { return xml::Escaped(text, xml::Escape::kText); }

// Tests the form of the name before iconv sees it. A slash is refused, so glibc suffixes such as
// //IGNORE, which change how a conversion treats bad input, cannot be passed in the name. A name
// that passes leaves its descriptor to UTF-8 in the kept list.
bool KnownCharset(const std::string& name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && strchr("._:+-", c) == nullptr) return false;
  Converter cd(name, "UTF-8");
  return cd.ok();
}

std::string DeclaredEncoding(std::string_view xml) {
  // The blank required after "<?xml" keeps out other processing instructions such as
  // <?xml-stylesheet.
  if (xml.compare(0, 5, "<?xml") != 0 || xml.size() < 6 || !isspace(static_cast<unsigned char>(xml[5]))) return {};
  size_t end = xml.find("?>");
  if (end == std::string_view::npos) return {};
  std::string_view decl = xml.substr(0, end);
  size_t at = decl.find("encoding", 5);
  if (at == std::string_view::npos || !isspace(static_cast<unsigned char>(decl[at - 1]))) return {};
  size_t p = at + 8;
  while (p < decl.size() && isspace(static_cast<unsigned char>(decl[p]))) ++p;
  if (p >= decl.size() || decl[p] != '=') return {};
  ++p;
  while (p < decl.size() && isspace(static_cast<unsigned char>(decl[p]))) ++p;
  if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return {};
  size_t close = decl.find(decl[p], p + 1);
  if (close == std::string_view::npos) return {};
  return std::string(decl.substr(p + 1, close - p - 1));
}

// Makes at most one edit, so the offsets found beforehand stay valid for it. Text without a
// complete declaration is left unchanged.
void SetDeclaredEncoding(std::string& xml, const std::string& encoding) {
  if (xml.compare(0, 5, "<?xml") != 0 || xml.size() < 6 || !isspace(static_cast<unsigned char>(xml[5])))
    return;
  size_t end = xml.find("?>");
  if (end == std::string::npos) return;
  auto attribute_value = [&](const char* name, size_t* begin, size_t* stop) {
    size_t at = xml.find(name, 5);
    if (at == std::string::npos || at >= end) return false;
    size_t p = at + strlen(name);
    while (p < end && isspace(static_cast<unsigned char>(xml[p]))) ++p;
    if (p >= end || xml[p] != '=') return false;
    ++p;
    while (p < end && isspace(static_cast<unsigned char>(xml[p]))) ++p;
    if (p >= end || (xml[p] != '"' && xml[p] != '\'')) return false;
    size_t close = xml.find(xml[p], p + 1);
    if (close == std::string::npos || close >= end) return false;
    *begin = p + 1;
    *stop = close;
    return true;
  };
  size_t begin, stop;
  if (attribute_value("encoding", &begin, &stop)) {
    xml.replace(begin, stop - begin, encoding);
  } else if (attribute_value("version", &begin, &stop)) {
    // In <?xml version="1.0"?> the value's closing quote is at offset 18, so the new attribute
    // goes in at 19, right after it.
    xml.insert(stop + 1, " encoding=\"" + encoding + "\"");
  } else {
    xml.insert(5, " encoding=\"" + encoding + "\"");
  }
}

// Returns the raw text of the first direct child of the root named wanted, with entities left as
// written; a prefix counts as part of the name. In <r><a>x</a></r> with wanted "a", the root tag
// ends at 3, which goes to after_root_tag, the child's tag ends at 6, the next "<" is at 7, and
// the result is "x". An empty element gives an empty string, which differs from nullopt for not
// found.
std::optional<std::string> RootChildText(std::string_view xml, std::string_view wanted,
                                         size_t* after_root_tag) {
  if (after_root_tag != nullptr) *after_root_tag = std::string::npos;
  size_t pos = 0;
  int depth = 0;
  auto skip_past = [&](std::string_view end) {
    size_t at = xml.find(end, pos);
    if (at == std::string_view::npos) return false;
    pos = at + end.size();
    return true;
  };
  // Moves past the ">" that closes the markup at pos, minding quoted values
  // and, in a document type declaration, the internal subset.
  auto skip_tag = [&](bool declaration) {
    int brackets = 0;
    for (size_t p = pos; p < xml.size(); ++p) {
      char c = xml[p];
      if (c == '"' || c == '\'') {
        p = xml.find(c, p + 1);
        if (p == std::string_view::npos) return false;
      } else if (declaration && c == '[') {
        ++brackets;
      } else if (declaration && c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        // A ">" inside quotes or brackets does not get here: in <!DOCTYPE r [<!ENTITY e "x">]>
        // only the last one ends the markup.
        pos = p + 1;
        return true;
      }
    }
    return false;
  };
  while ((pos = xml.find('<', pos)) != std::string_view::npos) {
    std::string_view rest = xml.substr(pos);
    // Comments and CDATA sections are tested before the general "<!" case, which would match them
    // too and stop at their first ">".
    if (rest.substr(0, 4) == "<!--") {
      if (!skip_past("-->")) return std::nullopt;
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      if (!skip_past("]]>")) return std::nullopt;
    } else if (rest.substr(0, 2) == "<?") {
      if (!skip_past("?>")) return std::nullopt;
    } else if (rest.substr(0, 2) == "<!") {
      if (!skip_tag(true)) return std::nullopt;
    } else if (rest.substr(0, 2) == "</") {
      if (!skip_tag(false)) return std::nullopt;
      if (--depth <= 0) return std::nullopt;  // the root element ended
    } else {
      size_t name_end = 1;
      while (name_end < rest.size() && !isspace(static_cast<unsigned char>(rest[name_end])) &&
             rest[name_end] != '>' && rest[name_end] != '/')
        ++name_end;
      std::string_view name = rest.substr(1, name_end - 1);
      if (!skip_tag(false)) return std::nullopt;
      bool empty_element = xml[pos - 2] == '/';
      if (depth == 0 && after_root_tag != nullptr) *after_root_tag = empty_element ? std::string::npos : pos;
      if (depth == 1 && name == wanted) {
        if (empty_element) return std::string();
        size_t close = xml.find('<', pos);
        std::string end_tag = "</" + std::string(wanted) + ">";
        // The child must hold text only and close with exactly this end tag; a nested element,
        // comment or CDATA section gives nullopt.
        if (close == std::string_view::npos || xml.substr(close, end_tag.size()) != end_tag)
          return std::nullopt;
        return std::string(xml.substr(pos, close - pos));
      }
      if (empty_element && depth == 0) return std::nullopt;  // an empty root
      if (!empty_element) ++depth;
    }
  }
  return std::nullopt;
}

bool IsPlainCode(std::string_view code) {
  if (code.empty() || code.size() > 32) return false;
  for (char c : code)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// There is no early exit, neither at a differing byte nor at a matching token.
bool TokenMatches(const std::vector<std::string>& tokens, std::string_view presented) {
  unsigned found = 0;
  for (const std::string& token : tokens) {
    // Every byte of the presented text is compared, against the token's
    // byte or, past the token's end, against its first byte; a length
    // difference alone makes the texts differ.
    unsigned diff = token.size() != presented.size() ? 1u : 0u;
    for (size_t i = 0; i < presented.size(); ++i) {
      unsigned char mine = token.empty() ? 0 : static_cast<unsigned char>(token[i < token.size() ? i : 0]);
      diff |= mine ^ static_cast<unsigned char>(presented[i]);
    }
    // An empty token has diff 0 against an empty presented text, so it is excluded here and never
    // matches.
    found |= diff == 0 && !token.empty() ? 1u : 0u;
  }
  return found != 0;
}

// Takes one token per line; trimming also removes the CR of CRLF line ends. A "#" starts a comment
// only as the first character after blanks. A file without tokens gives an empty list, not an
// error.
std::vector<std::string> ReadTokenFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read token file " + file + ": " + strerror(errno));
  std::vector<std::string> tokens;
  std::string line;
  while (std::getline(in, line)) {
    std::string token = Trim(line);
    if (token.empty() || token[0] == '#') continue;
    tokens.push_back(std::move(token));
  }
  // getline ends the loop both at the end of the file and on a read error; bad() tells them apart,
  // so a partly read list is not returned.
  if (in.bad()) throw std::runtime_error("cannot read token file " + file);
  return tokens;
}

// The result is printable ASCII without blanks or quotes, so it stays one field on one line: a b"
// becomes a%20b%22. "%" is encoded too, so that a literal %20 in the text (written %2520) differs
// from an encoded blank.
std::string LogField(std::string_view text) {
  if (text.empty()) return "-";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace shift::serve
