#include "platform/CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Error.h"

namespace shift::codepage {
namespace {

std::string& CodePageName() {
  static std::string name = [] {
    const char* env = std::getenv("SHIFT_CODEPAGE");
    return std::string(env != nullptr && *env != '\0' ? env : "GBK");
  }();
  return name;
}

bool NameIsDoubleByte(const std::string& name) {
  std::string upper;
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  return upper == "GBK" || upper == "CP936" || upper == "GB2312" ||
         upper == "GB18030" || upper == "EUC-CN" || upper == "MS936" ||
         upper == "WINDOWS-936";
}

bool& DoubleByteFlag() {
  static bool flag = NameIsDoubleByte(CodePageName());
  return flag;
}

// Incremented whenever the code page changes, so cached converters and
// literals know they are stale.
unsigned& Generation() {
  static unsigned generation = 0;
  return generation;
}

bool IsAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// One iconv descriptor per direction, per thread, reopened when the code page
// changes.
class Converter {
 public:
  Converter(bool to_system, const char* other) : to_system_(to_system), other_(other) {}
  ~Converter() { Close(); }

  iconv_t Get() {
    if (cd_ == reinterpret_cast<iconv_t>(-1) || generation_ != Generation()) {
      Close();
      const std::string& system = CodePageName();
      cd_ = to_system_ ? iconv_open(system.c_str(), other_) : iconv_open(other_, system.c_str());
      if (cd_ == reinterpret_cast<iconv_t>(-1))
        throw EPlatformError("Cannot convert between " + system + " and " + other_);
      generation_ = Generation();
    }
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    return cd_;
  }

 private:
  void Close() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    cd_ = reinterpret_cast<iconv_t>(-1);
  }
  bool to_system_;
  const char* other_;
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  unsigned generation_ = 0;
};

// Length of the invalid or unconvertible input unit to skip when iconv stops
// with EILSEQ or EINVAL.
size_t SkipLength(const char* in, size_t left, bool input_is_utf8, bool input_is_utf16) {
  if (input_is_utf16) return left >= 2 ? 2 : left;
  unsigned char c = static_cast<unsigned char>(in[0]);
  if (input_is_utf8) {
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Skip only the bytes that really continue the sequence.
    size_t k = 1;
    while (k < n && k < left && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80) ++k;
    return k;
  }
  if (DoubleByteFlag() && c >= 0x81 && c <= 0xFE && left >= 2) return 2;
  return 1;
}

// Runs iconv over the whole input; every unit that cannot be converted is
// replaced by `replacement` (already in the output encoding).
std::string Convert(iconv_t cd, const char* in, size_t in_len, std::string_view replacement,
                    bool input_is_utf8, bool input_is_utf16) {
  std::string out;
  out.resize(in_len * 2 + 16);
  char* inp = const_cast<char*>(in);
  size_t in_left = in_len;
  size_t written = 0;
  while (in_left > 0) {
    char* outp = out.data() + written;
    size_t out_left = out.size() - written;
    size_t rc = iconv(cd, &inp, &in_left, &outp, &out_left);
    written = out.size() - out_left;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ or EINVAL (a truncated sequence at the end): replace and go on.
    size_t skip = SkipLength(inp, in_left, input_is_utf8, input_is_utf16);
    inp += skip;
    in_left -= skip;
    if (out.size() - written < replacement.size() + 16) out.resize(out.size() * 2 + replacement.size());
    std::memcpy(out.data() + written, replacement.data(), replacement.size());
    written += replacement.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a stateful encoder.
  for (;;) {
    char* outp = out.data() + written;
    size_t out_left = out.size() - written;
    size_t rc = iconv(cd, nullptr, nullptr, &outp, &out_left);
    written = out.size() - out_left;
    if (rc != static_cast<size_t>(-1) || errno != E2BIG) break;
    out.resize(out.size() * 2);
  }
  out.resize(written);
  return out;
}

bool SystemIsUtf8() {
  const std::string& n = CodePageName();
  return n == "UTF-8" || n == "utf-8" || n == "UTF8" || n == "utf8";
}

}  // namespace

const std::string& SystemCodePage() { return CodePageName(); }

void SetSystemCodePage(const std::string& name) {
  iconv_t probe = iconv_open("UTF-8", name.c_str());
  if (probe == reinterpret_cast<iconv_t>(-1)) throw EPlatformError("Unknown code page: " + name);
  iconv_close(probe);
  CodePageName() = name;
  DoubleByteFlag() = NameIsDoubleByte(name);
  ++Generation();
}

bool IsDoubleByte() { return DoubleByteFlag(); }

size_t CharLength(std::string_view text, size_t pos) {
  if (!DoubleByteFlag() || pos + 1 >= text.size()) return 1;
  unsigned char c = static_cast<unsigned char>(text[pos]);
  return (c >= 0x81 && c <= 0xFE) ? 2 : 1;
}

size_t Find(std::string_view text, std::string_view pattern, size_t from) {
  if (pattern.empty() || from > text.size()) return std::string_view::npos;
  if (!DoubleByteFlag()) return text.find(pattern, from);
  size_t boundary = from;  // a known character boundary at or before every candidate
  size_t pos = from;
  for (;;) {
    size_t hit = text.find(pattern, pos);
    if (hit == std::string_view::npos) return hit;
    while (boundary < hit) boundary += CharLength(text, boundary);
    if (boundary == hit) return hit;
    pos = hit + 1;  // the hit starts on a trail byte
  }
}

std::string ToUtf8(std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  thread_local Converter conv(false, "UTF-8");
  return Convert(conv.Get(), text.data(), text.size(), "?", SystemIsUtf8(), false);
}

std::string FromUtf8(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  thread_local Converter conv(true, "UTF-8");
  return Convert(conv.Get(), utf8.data(), utf8.size(), "?", true, false);
}

std::u16string ToUtf16(std::string_view text) {
  thread_local Converter conv(false, "UTF-16LE");
  std::string bytes = Convert(conv.Get(), text.data(), text.size(), std::string_view("?\0", 2),
                              SystemIsUtf8(), false);
  std::u16string out(bytes.size() / 2, u'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

std::string FromUtf16(std::u16string_view text) {
  thread_local Converter conv(true, "UTF-16LE");
  return Convert(conv.Get(), reinterpret_cast<const char*>(text.data()), text.size() * 2, "?", false,
                 true);
}

std::string Local(std::string_view utf8_literal) { return FromUtf8(utf8_literal); }

}  // namespace shift::codepage
