// The system code page. Every text of the library is a byte string in this
// code page (GBK by default). Conversions to UTF-8 and UTF-16 happen only at
// the platform boundaries (XML DOM, database drivers), through iconv.
//
// The code page is chosen once per process: the environment variable
// SHIFT_CODEPAGE names it (any iconv name, for example "GBK", "CP936",
// "GB18030" or "UTF-8"); without it the code page is GBK. SetSystemCodePage
// changes it at run time (tests, hosts with their own setting).
#ifndef SHIFT_PLATFORM_CODEPAGE_H_
#define SHIFT_PLATFORM_CODEPAGE_H_

#include <string>
#include <string_view>

#include "platform/FastPath.h"

namespace shift::codepage {

// The iconv name of the system code page ("GBK" unless configured).
const std::string& SystemCodePage();

// Switches the system code page. Raises EPlatformError when iconv does not
// know the name; the previous code page then stays.
void SetSystemCodePage(const std::string& name);

// True when the system code page is a double-byte code page whose lead bytes
// are 0x81..0xFE (GBK, CP936, GB2312, GB18030); false for UTF-8 and
// single-byte code pages.
bool IsDoubleByte();
// Changes whenever the system code page is set: what was worked out for
// the texts of one code page may be kept while it stays the same.
unsigned CodePageGeneration();

// The text of `utf8` in the system code page, as AppendFromUtf8 writes it:
// `utf8` itself when it is ASCII, else the conversion, in `scratch`.
// `*stable` is true when the text is known to pass IsStableText (false: not
// known; an ASCII text needs no such check).
std::string_view ViewFromUtf8(std::string_view utf8, std::string& scratch, bool* stable);

// The number of bytes below 0x80 at the start of `text`; IsAscii: all of them.
size_t AsciiPrefix(std::string_view text);
bool IsAscii(std::string_view text);

// The length in bytes of the character that starts at `text[pos]`: in a
// double-byte code page 2 for a lead byte (0x81..0xFE) followed by a byte
// that can be its trail byte (0x40..0x7E or 0x80..0xFE; in GB18030 also the
// digits 0x30..0x39 that start its four-byte forms, which are then read as
// two such units), else 1. A lead byte before anything else (a quote, a
// blank, a control byte, the end of the text) is one byte on its own, and
// the converters (ToUtf8, ToUtf16) agree: they write "?" for it and read the
// next byte as the start of the next character. Every scanner that steps
// through a text with CharLength therefore sees the same characters as the
// converters. Trail bytes in 0x40..0x7E include ASCII punctuation ("@",
// "[", "\", "]", "`", "{", "|", "}", "~"): after a lead byte they are part
// of the character, not punctuation.
size_t CharLengthOfAny(std::string_view text, size_t pos);
inline size_t CharLength(std::string_view text, size_t pos) {
  // A byte below 0x81 is no lead byte in any code page: one byte, found
  // without a call.
  if (SHIFT_FAST(InlineCharLength) && pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x81)
    return 1;
  return CharLengthOfAny(text, pos);
}

// Finds `pattern` in `text` at or after `from`, never at a position that is
// the trail byte of a double-byte character. `from` must be a character
// boundary. Returns std::string_view::npos when there is none; an empty
// pattern is never found.
size_t Find(std::string_view text, std::string_view pattern, size_t from = 0);

// System code page -> UTF-8. Bytes that do not form a character become "?"
// (a pair of lead and trail byte that the code page does not map becomes one
// "?"; a lone lead byte, as CharLength reads it, one "?" too).
std::string ToUtf8(std::string_view text);
// True when every byte of `text` belongs to a character of the system code
// page (ToUtf8 would replace nothing); else false, with `bad_at` (when not
// null) set to the offset of the first byte that does not.
bool IsValidText(std::string_view text, size_t* bad_at = nullptr);
// UTF-8 -> system code page. Characters the code page cannot hold, and
// invalid UTF-8 bytes, become "?".
std::string FromUtf8(std::string_view utf8);
// Appends FromUtf8(utf8) to `out`. In a double-byte code page the
// characters of the Basic Multilingual Plane go through a table of iconv's
// own results, built once per code page the first time a text above ASCII
// is converted (not before: a process that converts none never pays for
// it); the result is always iconv's.
void AppendFromUtf8(std::string& out, std::string_view utf8);
// System code page <-> UTF-16 (host byte order), same rules.
std::u16string ToUtf16(std::string_view text);
std::string FromUtf16(std::u16string_view text);

// True when `text` is known, without converting it, to come back unchanged
// from FromUtf8(ToUtf8(text)) and to hold no character outside ASCII that
// XML 1.0 forbids. ASCII bytes always pass (what XML makes of control
// characters is the caller's business); every other character is looked up
// in a table of the code page's characters, kept per thread and filled one
// lead byte at a time, when a text first holds a character of it.
// Only double-byte code pages (IsDoubleByte) have such a table: in any
// other code page a byte above 0x7F gives false. False says nothing about
// the text: convert it to learn more.
bool IsStableText(std::string_view text);

// A text written in the source as UTF-8 (the Chinese texts of the system),
// converted to the system code page.
std::string Local(std::string_view utf8_literal);

}  // namespace shift::codepage

#endif  // SHIFT_PLATFORM_CODEPAGE_H_
