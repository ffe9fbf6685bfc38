/*
 * Turns profile text into an ordered list of sections with their entries and answers lookups by
 * scanning that list. Parsing happens once, during construction or in FromText; afterwards the
 * public reads all go through the stored list and change nothing. Duplicates are kept as they
 * come, so the order of the list decides which one is found.
 */
#include "platform/Profile.h"

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Env.h"

namespace shift {
namespace {

constexpr size_t kMaxValueLength = 2047;

std::string_view TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Equal without regard to ASCII letter case; the bytes of a double-byte
// character are compared as they are.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size();) {
    size_t len = codepage::CharLength(a, i);
    // The second byte of a double-byte character can have the value of an ASCII letter, so folding
    // it could make two different characters equal.
    if (len > 1) {
      if (a.compare(i, len, b.substr(i, len)) != 0) return false;
    } else if (FoldAscii(a[i]) != FoldAscii(b[i])) {
      return false;
    }
    i += len;
  }
  return true;
}

// At most kMaxValueLength bytes, ending on a character boundary.
std::string_view CutValue(std::string_view value) {
  if (value.size() <= kMaxValueLength) return value;
  size_t end = 0;
  // Walks from the start because a byte in the middle does not tell whether it begins a character.
  // If bytes 2047 and 2048 form one character, the walk stops at 2046.
  while (end < value.size()) {
    size_t len = codepage::CharLength(value, end);
    if (end + len > kMaxValueLength) break;
    end += len;
  }
  return value.substr(0, end);
}

}  // namespace

TIniFile::TIniFile(const std::string& file_name) : file_name_(file_name) {
  std::string text;
  if (Env::Default()->ReadFile(file_name, &text)) {
    loaded_ = true;
    Parse(text);
  }
}

TIniFile TIniFile::FromText(std::string_view text) {
  TIniFile ini;
  ini.loaded_ = true;
  ini.Parse(text);
  return ini;
}

void TIniFile::Parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = TrimBlanks(text.substr(pos, eol - pos));
    pos = eol + 1;
    // The line is already trimmed, so an indented ";" starts a comment too; a ";" further along
    // stays part of the value.
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      std::string_view name = line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1);
      sections_.push_back(Section{std::string(TrimBlanks(name)), {}});
      // push_back may move the sections, so the pointer is taken afresh after each one.
      current = &sections_.back();
      continue;
    }
    if (current == nullptr) continue;
    // The first "=" divides the line: "a=b=c" gives key "a" and value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimBlanks(line.substr(0, eq));
    std::string_view value = TrimBlanks(line.substr(eq + 1));
    // The length test keeps a lone quotation mark from serving as both ends. Blanks inside the
    // quotes survive, since trimming came first.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    current->entries.push_back(Entry{std::string(key), std::string(CutValue(value))});
  }
}

const std::string* TIniFile::Find(std::string_view section, std::string_view key) const {
  for (const Section& s : sections_) {
    // The search goes on into later sections of the same name when the key is not in the first.
    if (!SameName(s.name, section)) continue;
    for (const Entry& e : s.entries)
      if (SameName(e.key, key)) return &e.value;
  }
  return nullptr;
}

bool TIniFile::SectionExists(std::string_view section) const {
  for (const Section& s : sections_)
    if (SameName(s.name, section)) return true;
  return false;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  // True for an empty value as well, which ReadString with an empty fallback cannot tell from an
  // absent one.
  return Find(section, key) != nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& fallback) const {
  const std::string* value = Find(section, key);
  return value != nullptr ? *value : fallback;
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                              int32_t fallback) const {
  const std::string* value = Find(section, key);
  return value != nullptr ? StrToIntDef(*value, fallback) : fallback;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  // The fallback travels as 1 or 0 so that it passes the same test as a stored number.
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

}  // namespace shift
