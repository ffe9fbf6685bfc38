#include "platform/CodePage.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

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

bool NameHasFourByteForms(const std::string& name) {
  std::string upper;
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  return upper == "GB18030";
}

// GB18030 writes its four-byte characters as lead, digit, lead, digit.
bool& FourByteFlag() {
  static bool flag = NameHasFourByteForms(CodePageName());
  return flag;
}

bool IsLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// A byte that may follow a lead byte in the same character.
bool IsTrailByte(unsigned char c) {
  return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE) || (FourByteFlag() && c >= 0x30 && c <= 0x39);
}

// Incremented whenever the code page changes, so cached converters and
// literals know they are stale.
unsigned& Generation() {
  static unsigned generation = 0;
  return generation;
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
  // As CharLength: a lead byte without a trail byte after it is one unit,
  // and the byte after it is read again as the start of the next one.
  if (DoubleByteFlag() && IsLeadByte(c) && left >= 2 && IsTrailByte(static_cast<unsigned char>(in[1]))) return 2;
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

// True when `cp` may stand in an XML 1.0 document.
bool IsXmlCharacter(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The one code point of a UTF-8 text, or UINT32_MAX when it holds another
// number of characters.
uint32_t SingleCodePoint(const unsigned char* p, size_t n) {
  if (n == 0) return UINT32_MAX;
  size_t length = p[0] < 0x80 ? 1 : p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 0;
  if (length != n) return UINT32_MAX;
  if (length == 1) return p[0];
  uint32_t cp = p[0] & (0x7F >> length);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return cp;
}

// Which characters of a double-byte code page pass IsStableText: for each
// lead byte 0x81..0xFE, one bit per trail byte, and the bytes 0x80 and 0xFF
// on their own (they never lead). A character passes when iconv turns it,
// alone, into one Unicode character that XML allows and turns that
// character back into the same bytes, with no replacement and no state
// left over. The code page is stateless, so a text of such characters and
// ASCII bytes converts character by character exactly as each character
// alone: its round trip gives it back. A lead byte that ends the text and a
// pair that iconv refuses (Convert then puts "?" for both bytes) never
// pass.
class StableTable {
 public:
  bool Stable(unsigned char lead, unsigned char trail) {
    Refresh();
    // One lead byte's row at a time, when a text first holds it: a request
    // pays for the characters it holds, not for the whole code page.
    if (!row_built_[lead - 0x80]) BuildRow(lead);
    return (bits_[lead - 0x80][trail / 64] >> (trail % 64)) & 1;
  }
  bool StableAlone(unsigned char byte) {
    Refresh();
    if (!alone_built_) BuildAlone();
    return byte == 0x80 ? alone_80_ : byte == 0xFF ? alone_ff_ : false;
  }

 private:
  // Forgets every row when the code page has changed.
  void Refresh() {
    if (generation_ == Generation() && initialised_) return;
    for (auto& row : bits_) row[0] = row[1] = row[2] = row[3] = 0;
    for (bool& built : row_built_) built = false;
    alone_built_ = alone_80_ = alone_ff_ = false;
    generation_ = Generation();
    initialised_ = true;
  }

  // The two conversions, opened for one row and closed again (the table is
  // kept per thread, and a thread that ends must leave nothing open).
  struct Conversions {
    iconv_t to, back;
    Conversions()
        : to(iconv_open("UTF-8", CodePageName().c_str())), back(iconv_open(CodePageName().c_str(), "UTF-8")) {}
    ~Conversions() {
      if (to != reinterpret_cast<iconv_t>(-1)) iconv_close(to);
      if (back != reinterpret_cast<iconv_t>(-1)) iconv_close(back);
    }
    bool Ok() const { return to != reinterpret_cast<iconv_t>(-1) && back != reinterpret_cast<iconv_t>(-1); }
  };

  void BuildRow(unsigned char lead) {
    row_built_[lead - 0x80] = true;
    if (lead < 0x81 || lead > 0xFE) return;
    Conversions c;
    if (!c.Ok()) return;
    for (unsigned trail = 0; trail <= 0xFF; ++trail)
      if (PassesAlone(c.to, c.back, lead, static_cast<unsigned char>(trail)))
        bits_[lead - 0x80][trail / 64] |= uint64_t{1} << (trail % 64);
  }

  void BuildAlone() {
    alone_built_ = true;
    Conversions c;
    if (!c.Ok()) return;
    alone_80_ = Passes(c.to, c.back, "\x80", 1);
    alone_ff_ = Passes(c.to, c.back, "\xFF", 1);
  }

  static bool PassesAlone(iconv_t to, iconv_t back, unsigned char lead, unsigned char trail) {
    const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    return Passes(to, back, pair, 2);
  }

  static bool Passes(iconv_t to, iconv_t back, const char* bytes, size_t length) {
    char character[2] = {bytes[0], length > 1 ? bytes[1] : '\0'};
    char utf8[16];
    char* in = character;
    size_t in_left = length;
    char* out = utf8;
    size_t out_left = sizeof utf8;
    iconv(to, nullptr, nullptr, nullptr, nullptr);
    if (iconv(to, &in, &in_left, &out, &out_left) != 0 || in_left != 0) return false;
    if (iconv(to, nullptr, nullptr, &out, &out_left) != 0) return false;
    const size_t utf8_length = sizeof utf8 - out_left;
    const uint32_t cp = SingleCodePoint(reinterpret_cast<unsigned char*>(utf8), utf8_length);
    if (cp == UINT32_MAX || cp < 0x80 || !IsXmlCharacter(cp)) return false;
    char again[16];
    in = utf8;
    in_left = utf8_length;
    out = again;
    out_left = sizeof again;
    iconv(back, nullptr, nullptr, nullptr, nullptr);
    if (iconv(back, &in, &in_left, &out, &out_left) != 0 || in_left != 0) return false;
    if (iconv(back, nullptr, nullptr, &out, &out_left) != 0) return false;
    return sizeof again - out_left == length && std::memcmp(again, character, length) == 0;
  }

  uint64_t bits_[0x7F][4];
  bool row_built_[0x7F] = {};
  bool alone_built_ = false;
  bool alone_80_ = false;
  bool alone_ff_ = false;
  unsigned generation_ = 0;
  bool initialised_ = false;
};

// UTF-8 -> a double-byte system code page without iconv for the characters
// of the Basic Multilingual Plane: for each of them, what iconv makes of it
// alone (one to three bytes, or nothing when the code page cannot hold it),
// looked up once when the table is built. The code page is stateless, so a
// text converts character by character exactly as iconv converts it whole;
// at the first sequence the table does not answer for (invalid UTF-8, an
// overlong form, a surrogate, a character beyond the plane, one that the
// code page writes in four bytes) the rest of the text goes to iconv, from
// that character boundary on, which again gives iconv's result.
class FromUtf8Table {
 public:
  static constexpr uint32_t kNone = 0;              // "?"
  static constexpr uint32_t kIconv = 0xFFFFFFFFu;   // ask iconv
  // Else the bytes (low 24 bits), their number (bits 24 and 25) and
  // whether they pass IsStableText on their own (kStable).
  static constexpr uint32_t kStable = 1u << 30;

  // For the current code page; raises when iconv cannot convert. The
  // entries are looked up in blocks of 256 characters, each the first time
  // a text holds one of its characters, so a text pays for the blocks its
  // characters are in, not for the whole plane.
  FromUtf8Table() : generation_(Generation()), entries_(new std::atomic<uint32_t>[0x10000]) {
    for (uint32_t cp = 0; cp < 0x10000; ++cp) entries_[cp].store(kIconv, std::memory_order_relaxed);
    const std::string& system = CodePageName();
    iconv_t cd = iconv_open(system.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw EPlatformError("Cannot convert between " + system + " and UTF-8");
    iconv_close(cd);
    for (std::atomic<bool>& built : built_) built.store(false, std::memory_order_relaxed);
  }

  unsigned generation() const { return generation_; }

  // Appends the conversion of `utf8` to `out`; `rest` is called with the
  // part from which iconv must convert (nothing when none). `*stable`
  // stays true when what was appended passes IsStableText (each character
  // passes on its own, and IsStableText reads a text character by
  // character), and becomes false when that is not known.
  template <class Rest>
  void Convert(std::string& out, std::string_view utf8, Rest&& rest, bool* stable) const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    // A character of the table takes at most three bytes, and at least two
    // in UTF-8: the text takes at most half as much again. The room is
    // written through a pointer and cut to what was written.
    const size_t at = out.size();
    out.resize(at + n + n / 2 + 1);
    char* const begin = out.data() + at;
    char* o = begin;
    size_t i = 0;
    while (i < n) {
      const unsigned char c = p[i];
      if (c < 0x80) {
        // ASCII runs go eight bytes at a time.
        while (i + 8 <= n) {
          uint64_t word;
          std::memcpy(&word, p + i, sizeof word);
          if (word & 0x8080808080808080ULL) break;
          std::memcpy(o, &word, sizeof word);
          o += 8;
          i += 8;
        }
        while (i < n && p[i] < 0x80) *o++ = static_cast<char>(p[i++]);
        continue;
      }
      uint32_t cp;
      size_t length;
      if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
        cp = (static_cast<uint32_t>(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
        length = 2;
      } else if (c >= 0xE0 && c <= 0xEF && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
        cp = (static_cast<uint32_t>(c & 0x0F) << 12) | (static_cast<uint32_t>(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
        length = 3;
        if (cp < 0x800) cp = 0xD800;  // overlong: iconv decides
      } else {
        cp = 0xD800;
        length = 0;
      }
      const uint32_t entry = Entry(cp);
      if (entry == kIconv) {
        out.resize(at + static_cast<size_t>(o - begin));
        *stable = false;
        rest(utf8.substr(i));
        return;
      }
      if (entry == kNone) {
        *o++ = '?';
      } else {
        const size_t written = (entry >> 24) & 3;
        o[0] = static_cast<char>(entry & 0xFF);
        if (written > 1) o[1] = static_cast<char>((entry >> 8) & 0xFF);
        if (written > 2) o[2] = static_cast<char>((entry >> 16) & 0xFF);
        if ((entry & kStable) == 0) *stable = false;
        o += written;
      }
      i += length;
    }
    out.resize(at + static_cast<size_t>(o - begin));
  }

 private:
  uint32_t Entry(uint32_t cp) const {
    if (cp > 0xFFFF) return kIconv;
    const uint32_t block = cp >> 8;
    if (!built_[block].load(std::memory_order_acquire)) BuildBlock(block);
    return entries_[cp].load(std::memory_order_relaxed);
  }

  // What iconv makes of each character of the block alone. Tables are
  // shared by threads: a block is filled under the lock and published by
  // its flag.
  void BuildBlock(uint32_t block) const {
    std::lock_guard<std::mutex> lock(build_mutex_);
    if (built_[block].load(std::memory_order_relaxed)) return;
    const std::string& system = CodePageName();
    std::vector<uint32_t> candidates;
    std::string bytes;
    iconv_t cd = iconv_open(system.c_str(), "UTF-8");
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      for (uint32_t cp = std::max<uint32_t>(block << 8, 0x80); cp <= ((block << 8) | 0xFF); ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        char utf8[3];
        size_t length;
        if (cp < 0x800) {
          utf8[0] = static_cast<char>(0xC0 | (cp >> 6));
          utf8[1] = static_cast<char>(0x80 | (cp & 0x3F));
          length = 2;
        } else {
          utf8[0] = static_cast<char>(0xE0 | (cp >> 12));
          utf8[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8[2] = static_cast<char>(0x80 | (cp & 0x3F));
          length = 3;
        }
        char out[16];
        char* in = utf8;
        size_t in_left = length;
        char* outp = out;
        size_t out_left = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const size_t rc = iconv(cd, &in, &in_left, &outp, &out_left);
        if (rc == static_cast<size_t>(-1)) {
          // A character the code page cannot hold becomes "?" (Convert skips
          // its whole sequence); any other failure is left to iconv.
          if (errno == EILSEQ && in_left == length) entries_[cp].store(kNone, std::memory_order_relaxed);
          continue;
        }
        if (iconv(cd, nullptr, nullptr, &outp, &out_left) == static_cast<size_t>(-1)) continue;
        const size_t written = sizeof out - out_left;
        if (rc != 0 || written == 0 || written > 3) continue;  // inexact or long: iconv decides
        uint32_t entry = static_cast<uint32_t>(written) << 24;
        for (size_t k = 0; k < written; ++k)
          entry |= static_cast<uint32_t>(static_cast<unsigned char>(out[k])) << (8 * k);
        entries_[cp].store(entry, std::memory_order_relaxed);
        // As IsStableText reads bytes: a lead byte and its trail byte, or
        // 0x80 or 0xFF alone; the others are not known to be stable.
        const unsigned char first = static_cast<unsigned char>(out[0]);
        if ((written == 2 && first >= 0x81 && first <= 0xFE) || (written == 1 && (first == 0x80 || first == 0xFF))) {
          candidates.push_back(cp);
          bytes.append(out, written);
        }
      }
      iconv_close(cd);
    }
    JudgeBlock(candidates, bytes);
    built_[block].store(true, std::memory_order_release);
  }

  // Marks kStable the characters of `candidates` (their bytes one after
  // another in `bytes`) that pass IsStableText on their own: those whose
  // bytes read back as the same character, one that XML allows, are known
  // from the table itself (the character gave those bytes); the others are
  // asked as IsStableText's table asks. One conversion reads the block back.
  void JudgeBlock(const std::vector<uint32_t>& candidates, const std::string& bytes) const {
    if (candidates.empty()) return;
    const std::string& system = CodePageName();
    std::vector<uint32_t> read(candidates.size() + 1);
    bool whole = false;
    iconv_t back = iconv_open("UTF-32LE", system.c_str());
    if (back != reinterpret_cast<iconv_t>(-1)) {
      char* in = const_cast<char*>(bytes.data());
      size_t in_left = bytes.size();
      char* out = reinterpret_cast<char*>(read.data());
      size_t out_left = read.size() * sizeof(uint32_t);
      whole = iconv(back, &in, &in_left, &out, &out_left) == 0 && in_left == 0 &&
              iconv(back, nullptr, nullptr, &out, &out_left) == 0 &&
              read.size() * sizeof(uint32_t) - out_left == candidates.size() * sizeof(uint32_t);
      iconv_close(back);
    }
    size_t at = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const uint32_t cp = candidates[i];
      const uint32_t entry = entries_[cp].load(std::memory_order_relaxed);
      const size_t written = (entry >> 24) & 3;
      bool stable;
      if (whole && read[i] == cp) {
        stable = IsXmlCharacter(cp);
      } else {
        stable = IsStableText(std::string_view(bytes.data() + at, written));
      }
      if (stable) entries_[cp].store(entry | kStable, std::memory_order_relaxed);
      at += written;
    }
  }

  unsigned generation_;
  mutable std::mutex build_mutex_;
  mutable std::array<std::atomic<bool>, 256> built_;
  // Written under the build lock before the block's flag.
  mutable std::unique_ptr<std::atomic<uint32_t>[]> entries_;
};

// The table of the current code page, built on first use (never before a
// text above ASCII is converted) and shared by every thread; each thread
// holds on to it, so the reference stays good until the thread's next call
// after the code page changed.
const FromUtf8Table& CurrentFromUtf8Table() {
  thread_local std::shared_ptr<const FromUtf8Table> mine;
  if (mine != nullptr && mine->generation() == Generation()) return *mine;
  static std::mutex mutex;
  static std::shared_ptr<const FromUtf8Table> shared;
  std::lock_guard<std::mutex> lock(mutex);
  if (shared == nullptr || shared->generation() != Generation()) shared = std::make_shared<const FromUtf8Table>();
  mine = shared;
  return *mine;
}

}  // namespace

const std::string& SystemCodePage() { return CodePageName(); }

void SetSystemCodePage(const std::string& name) {
  iconv_t probe = iconv_open("UTF-8", name.c_str());
  if (probe == reinterpret_cast<iconv_t>(-1)) throw EPlatformError("Unknown code page: " + name);
  iconv_close(probe);
  CodePageName() = name;
  DoubleByteFlag() = NameIsDoubleByte(name);
  FourByteFlag() = NameHasFourByteForms(name);
  ++Generation();
}

bool IsDoubleByte() { return DoubleByteFlag(); }

size_t AsciiPrefix(std::string_view text) {
  size_t n = 0;
  for (; n + 8 <= text.size(); n += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + n, sizeof word);
    if (word & 0x8080808080808080ULL) break;
  }
  while (n < text.size() && static_cast<unsigned char>(text[n]) < 0x80) ++n;
  return n;
}

bool IsAscii(std::string_view text) { return AsciiPrefix(text) == text.size(); }

unsigned CodePageGeneration() { return Generation(); }

size_t CharLengthOfAny(std::string_view text, size_t pos) {
  if (!DoubleByteFlag() || pos + 1 >= text.size()) return 1;
  return IsLeadByte(static_cast<unsigned char>(text[pos])) && IsTrailByte(static_cast<unsigned char>(text[pos + 1]))
             ? 2
             : 1;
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

bool IsValidText(std::string_view text, size_t* bad_at) {
  if (IsAscii(text)) return true;
  thread_local Converter conv(false, "UTF-8");
  iconv_t cd = conv.Get();
  char* inp = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char buffer[4096];
  while (in_left > 0) {
    char* outp = buffer;
    size_t out_left = sizeof buffer;
    const size_t rc = iconv(cd, &inp, &in_left, &outp, &out_left);
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    if (bad_at != nullptr) *bad_at = static_cast<size_t>(inp - text.data());
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

std::string FromUtf8(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  std::string out;
  AppendFromUtf8(out, utf8);
  return out;
}

namespace {

// Appends `utf8` converted through the table of the current double-byte code
// page (iconv from the first character the table does not answer for);
// `*stable` as FromUtf8Table::Convert says.
void AppendThroughTable(std::string& out, std::string_view utf8, bool* stable) {
  thread_local Converter conv(true, "UTF-8");
  auto by_iconv = [&out](std::string_view rest) {
    out += Convert(conv.Get(), rest.data(), rest.size(), "?", true, false);
  };
  CurrentFromUtf8Table().Convert(out, utf8, by_iconv, stable);
}

}  // namespace

void AppendFromUtf8(std::string& out, std::string_view utf8) {
  if (DoubleByteFlag()) {
    bool stable = true;
    AppendThroughTable(out, utf8, &stable);
    return;
  }
  if (IsAscii(utf8)) {
    out.append(utf8);
    return;
  }
  thread_local Converter conv(true, "UTF-8");
  out += Convert(conv.Get(), utf8.data(), utf8.size(), "?", true, false);
}

std::string_view ViewFromUtf8(std::string_view utf8, std::string& scratch, bool* stable) {
  *stable = false;
  const size_t ascii = AsciiPrefix(utf8);
  if (ascii == utf8.size()) return utf8;
  scratch.clear();
  if (!DoubleByteFlag()) {
    AppendFromUtf8(scratch, utf8);
    return scratch;
  }
  // The ASCII part is the same in the code page.
  scratch.assign(utf8.data(), ascii);
  *stable = true;
  AppendThroughTable(scratch, utf8.substr(ascii), stable);
  return scratch;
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

bool IsStableText(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // ASCII runs first, eight bytes at a time.
  for (;;) {
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i == n) return true;
    if (!DoubleByteFlag()) return false;
    thread_local StableTable table;
    if (p[i] == 0x80 || p[i] == 0xFF) {
      if (!table.StableAlone(p[i])) return false;
      i += 1;
      continue;
    }
    if (i + 1 >= n || !table.Stable(p[i], p[i + 1])) return false;
    i += 2;
  }
}

std::string Local(std::string_view utf8_literal) { return FromUtf8(utf8_literal); }

}  // namespace shift::codepage
