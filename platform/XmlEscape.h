// Escaping text for an XML document, the one set of rules of every writer
// of the system: the library's writers (data sets, the DOM's namespace
// values, the text elements of support/XmlUtils) and the hosts. Header only,
// so that the hosts, which link nothing of the library, use it as well.
//
// Every rule looks at single bytes below 0x80 only, so it is safe on GBK and
// UTF-8 text: the trail byte of a double-byte character is never below 0x40,
// and none of the bytes escaped here is 0x40 or above.
#ifndef SHIFT_PLATFORM_XMLESCAPE_H_
#define SHIFT_PLATFORM_XMLESCAPE_H_

#include <array>
#include <string>
#include <string_view>

namespace shift::xml {

// What a text is escaped for.
enum class Escape {
  // Character data as it stands: "&", "<" and ">" become "&amp;", "&lt;"
  // and "&gt;"; every other byte stays.
  kText,
  // Character data that parses back to the same text: as kText, and "\r"
  // becomes "&#13;" (a parser would read a bare one as "\n"); the control
  // bytes that XML 1.0 forbids (below 0x20 except "\t" and "\n") become "?".
  kCleanText,
  // A value between double quotes: as kText, and '"' becomes "&quot;",
  // "\t", "\n" and "\r" become "&#9;", "&#10;" and "&#13;" (a parser would
  // read them as blanks). Other control bytes and "'" stay.
  kAttribute,
};

namespace detail {

using EscapeTable = std::array<const char*, 256>;

constexpr EscapeTable MakeEscapeTable(Escape mode) {
  EscapeTable table{};
  table['&'] = "&amp;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  if (mode == Escape::kCleanText) {
    for (int b = 0; b < 0x20; ++b)
      if (b != '\t' && b != '\n') table[b] = "?";
    table['\r'] = "&#13;";
  } else if (mode == Escape::kAttribute) {
    table['"'] = "&quot;";
    table['\t'] = "&#9;";
    table['\n'] = "&#10;";
    table['\r'] = "&#13;";
  }
  return table;
}

inline constexpr EscapeTable kTextEscapes = MakeEscapeTable(Escape::kText);
inline constexpr EscapeTable kCleanTextEscapes = MakeEscapeTable(Escape::kCleanText);
inline constexpr EscapeTable kAttributeEscapes = MakeEscapeTable(Escape::kAttribute);

}  // namespace detail

// The replacement of byte `b` under `mode`; null when the byte stays.
constexpr const char* EscapeOf(unsigned char b, Escape mode) {
  switch (mode) {
    case Escape::kCleanText: return detail::kCleanTextEscapes[b];
    case Escape::kAttribute: return detail::kAttributeEscapes[b];
    case Escape::kText: break;
  }
  return detail::kTextEscapes[b];
}

// Appends `text` escaped under `mode` to `out`; runs of bytes that stay are
// appended as they are.
inline void AppendEscaped(std::string& out, std::string_view text, Escape mode) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* escape = EscapeOf(static_cast<unsigned char>(text[i]), mode);
    if (escape == nullptr) continue;
    out.append(text.data() + run, i - run);
    out.append(escape);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// `text` escaped under `mode`.
inline std::string Escaped(std::string_view text, Escape mode) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, mode);
  return out;
}

}  // namespace shift::xml

#endif  // SHIFT_PLATFORM_XMLESCAPE_H_
