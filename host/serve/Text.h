// Texts of the HTTP service: code page conversion, the few scans of a
// request document that the service needs, and token checks. What the
// module's rules decide (its code page, a response's Status, the company a
// request uses) the module answers itself (ShiftPlugin.h, revision 4).
// Every scan looks at ASCII bytes only, so it is safe on GBK and UTF-8 text,
// whose multi-byte characters never hold "<", ">", quotes, "?", "!", "-" or
// "/" as a second byte.
#ifndef SHIFT_HOST_SERVE_TEXT_H_
#define SHIFT_HOST_SERVE_TEXT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shift::serve {

// The name a charset is shown under: upper case, "UTF8" spelled "UTF-8".
std::string CanonicalCharset(std::string_view name);

// The charset parameter of a Content-Type value; empty when it has none.
std::string CharsetOf(std::string_view content_type);

// True for a charset name the service converts from and to: 1 to 40
// letters, digits, ".", "_", ":", "+" or "-" that iconv knows. (iconv's
// "//" suffixes, which change how it converts, are never names.)
bool KnownCharset(const std::string& name);

// The encoding that the XML declaration at the start of `xml` names; empty
// when there is no declaration or it names none.
std::string DeclaredEncoding(std::string_view xml);

// Converts `text` from `from` to `to`. Strict: a byte sequence that is not a
// character of `from`, or a character that `to` lacks, fails with a one-line
// reason in *error. Lenient: such bytes become "?", as the command-line host
// does. An unknown charset fails in both modes (the lenient one throws).
bool ConvertStrict(std::string_view text, const std::string& from, const std::string& to,
                   std::string* out, std::string* error);
std::string ConvertLenient(std::string_view text, const std::string& from, const std::string& to);

// "&", "<" and ">" escaped.
std::string XmlEscape(std::string_view text);

// Makes the XML declaration at the start of `xml`, if there is one, name
// `encoding`.
void SetDeclaredEncoding(std::string& xml, const std::string& encoding);

// The text of the first element named `name` among the children of the
// document's root element; none when there is none or the text does not
// scan as XML. `*after_root_tag`, when given, receives the offset just past
// the root's start tag (npos when the scan found no root element).
std::optional<std::string> RootChildText(std::string_view xml, std::string_view name,
                                         size_t* after_root_tag = nullptr);

// True for a company code the service passes on: 1 to 32 letters, digits,
// ".", "-" or "_".
bool IsPlainCode(std::string_view code);

// True when `presented` equals one of `tokens`; the time taken depends on
// the number and lengths of the tokens and on the presented text's length,
// never on where the texts differ.
bool TokenMatches(const std::vector<std::string>& tokens, std::string_view presented);

// The tokens of a token file: one per line, blanks around them dropped,
// empty lines and lines starting with "#" skipped. Throws when the file
// cannot be read.
std::vector<std::string> ReadTokenFile(const std::string& file);

// `text` made safe for one field of a log line: bytes outside printable
// ASCII, blanks, quotes and "%" written as %XX; "-" for empty text.
std::string LogField(std::string_view text);

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_TEXT_H_
