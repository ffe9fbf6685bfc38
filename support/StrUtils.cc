#include "support/StrUtils.h"

#include <cstdint>

#include "platform/CodePage.h"
#include "platform/Env.h"
#include "platform/Error.h"
#include "platform/FastPath.h"

namespace shift {
namespace {

constexpr size_t npos = std::string_view::npos;

// True when `lead` and `next` form one double-byte character, by the rule of
// codepage::CharLength (a lead byte pairs only with a byte that can be its
// trail byte).
bool FormsCharacter(char lead, char next) {
  const char pair[2] = {lead, next};
  return codepage::CharLength(std::string_view(pair, 2), 0) == 2;
}

template <char (*Fold)(char)>
std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size();) {
    const size_t len = codepage::CharLength(out, i);
    if (len == 1) out[i] = Fold(out[i]);
    i += len;
  }
  return out;
}

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Splits at CR LF, CR or LF; a line break at the very end adds no line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

// The index of the first item whose name equals `name`, or -1.
long FindItem(const std::vector<std::string>& items, std::string_view name) {
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t eq = items[i].find('=');
    if (eq != std::string::npos && SameText(std::string_view(items[i]).substr(0, eq), name))
      return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

std::string GetPiece(std::string_view text, std::string_view separator, int n) {
  if (n < 1 || text.empty()) return {};
  if (separator.empty()) return n == 1 ? std::string(text) : std::string();
  size_t pos = 0;
  for (int i = 1;; ++i) {
    const size_t hit = codepage::Find(text, separator, pos);
    if (i == n) return std::string(hit == npos ? text.substr(pos) : text.substr(pos, hit - pos));
    if (hit == npos) return {};
    pos = hit + separator.size();
  }
}

int CountPieces(std::string_view text, std::string_view separator) {
  if (text.empty()) return 0;
  int count = 1;
  size_t pos = 0;
  for (;;) {
    const size_t hit = codepage::Find(text, separator, pos);
    if (hit == npos) return count;
    ++count;
    pos = hit + codepage::CharLength(text, hit);
  }
}

std::string CutFirstPiece(std::string& text, std::string_view separator) {
  const size_t hit = codepage::Find(text, separator);
  std::string piece;
  if (hit == npos) {
    piece.swap(text);
    return piece;
  }
  piece = text.substr(0, hit);
  text.erase(0, hit + separator.size());
  return piece;
}

void SplitTrimmed(std::string_view text, std::string_view separator,
                  std::vector<std::string>& list) {
  // Walks the text once instead of cutting copies off its front; the pieces
  // are those that repeated CutFirstPiece calls would give. Room for a
  // list's usual few pieces is made once.
  if (SHIFT_FAST(SplitReserved) && list.empty() && !text.empty()) list.reserve(8);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t hit = codepage::Find(text, separator, pos);
    if (hit == npos) {
      list.push_back(Trim(text.substr(pos)));
      return;
    }
    list.push_back(Trim(text.substr(pos, hit - pos)));
    pos = hit + separator.size();
  }
}

std::string ReplaceAll(std::string_view text, std::string_view old_text,
                       std::string_view new_text, bool trim_result) {
  if (old_text.empty() || SameText(old_text, new_text) ||
      codepage::Find(text, old_text) == npos)
    return trim_result ? Trim(text) : std::string(text);
  if (codepage::Find(new_text, old_text) != npos)
    throw Exception("ReplaceAll: the new text \"" + std::string(new_text) +
                    "\" contains the text it replaces");

  // The result grows at its end, from the text and from a stack of
  // replacement bytes still to be read. The part already written never holds
  // an occurrence,
  // so the first occurrence of the whole text is the first one to be
  // completed at the end; it is taken off again and the new text is pushed
  // back to be read next, where it may form a further occurrence with what
  // precedes or follows it. A KMP matcher state is kept for every written
  // byte so that removing an occurrence restores the matcher in O(1).
  const size_t m = old_text.size();
  std::vector<uint32_t> border(m + 1, 0);  // border[k]: longest proper border of old[0, k)
  for (size_t k = 1, b = 0; k < m; ++k) {
    while (b > 0 && old_text[k] != old_text[b]) b = border[b];
    if (old_text[k] == old_text[b]) ++b;
    border[k + 1] = static_cast<uint32_t>(b);
  }

  // Per written byte: the matcher state in the low bits, and kStart when
  // the byte begins a character.
  constexpr uint32_t kStart = 0x80000000u;
  const bool double_byte = codepage::IsDoubleByte();
  std::string out;
  out.reserve(text.size());
  std::vector<uint32_t> info;
  info.reserve(text.size());
  std::string pending;  // bytes of replacements still to be read, last one first
  size_t src = 0;       // what of `text` has been read
  // Whether `c`, written next, begins a character.
  auto next_is_start = [&](char c) {
    const size_t n = out.size();
    return !(double_byte && n > 0 && (info[n - 1] & kStart) != 0 && FormsCharacter(out[n - 1], c));
  };

  for (;;) {
    char c;
    if (!pending.empty()) {
      c = pending.back();
      pending.pop_back();
    } else if (src < text.size()) {
      if (out.empty() || (info.back() & ~kStart) == 0) {
        // With the matcher at rest, bytes other than the first byte of the
        // old text leave it at rest: copy them in one go.
        size_t stop = text.find(old_text[0], src);
        if (stop == npos) stop = text.size();
        if (stop > src) {
          const size_t n0 = out.size();
          bool start = next_is_start(text[src]);
          out.append(text.data() + src, stop - src);
          info.resize(out.size());
          for (size_t i = n0; i < out.size(); ++i) {
            info[i] = start ? kStart : 0;
            start = !(double_byte && start && i + 1 < out.size() && FormsCharacter(out[i], out[i + 1]));
          }
          src = stop;
        }
        if (src == text.size()) break;
      }
      c = text[src++];
    } else {
      break;
    }
    const size_t n = out.size();
    const bool is_start = next_is_start(c);
    size_t k = n > 0 ? (info[n - 1] & ~kStart) : 0;
    if (k == m) k = border[m];
    while (k > 0 && old_text[k] != c) k = border[k];
    if (old_text[k] == c) ++k;
    out.push_back(c);
    info.push_back(static_cast<uint32_t>(k) | (is_start ? kStart : 0));
    if (k == m && (info[n + 1 - m] & kStart) != 0) {
      out.resize(n + 1 - m);
      info.resize(n + 1 - m);
      pending.append(new_text.rbegin(), new_text.rend());
    }
  }
  return trim_result ? Trim(out) : out;
}

std::vector<std::string> SplitItems(std::string_view text) {
  return SplitLines(ReplaceAll(text, ";", "\r\n", true));
}

std::string GetItemValue(std::string_view text, std::string_view name) {
  const std::vector<std::string> items = SplitItems(text);
  const long i = FindItem(items, name);
  if (i < 0) return {};
  const std::string& item = items[static_cast<size_t>(i)];
  return item.substr(item.find('=') + 1);
}

std::string SetItemValue(std::string_view value, std::string_view text, std::string_view name) {
  std::vector<std::string> items = SplitItems(text);
  const long i = FindItem(items, name);
  if (value.empty()) {
    if (i >= 0) items.erase(items.begin() + i);
  } else {
    std::string item = std::string(name) + "=" + std::string(value);
    if (i >= 0)
      items[static_cast<size_t>(i)] = std::move(item);
    else
      items.push_back(std::move(item));
  }
  std::string joined;
  for (const std::string& item : items) {
    joined += item;
    joined += "\r\n";
  }
  return ReplaceAll(joined, "\r\n", ";", true);
}

std::string ModuleFileName() { return Env::Default()->ModuleFileName(); }

std::string ModuleFolder() {
  const std::string file = ModuleFileName();
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  return std::string(text.substr(b, e - b));
}

std::string TrimLeft(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && static_cast<unsigned char>(text[b]) <= 32) ++b;
  return std::string(text.substr(b));
}

std::string TrimRight(std::string_view text) {
  size_t e = text.size();
  while (e > 0 && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  return std::string(text.substr(0, e));
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size();) {
    const size_t len = codepage::CharLength(a, i);
    if (len > 1) {
      if (a.substr(i, len) != b.substr(i, len)) return false;
    } else if (ToLower(a[i]) != ToLower(b[i])) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string LowerCase(std::string_view text) { return FoldCase<ToLower>(text); }
std::string UpperCase(std::string_view text) { return FoldCase<ToUpper>(text); }

}  // namespace shift
