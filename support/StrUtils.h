// Operations on separated text and small text helpers.
//
// Texts are byte strings in the system code page; positions count bytes.
// Every search is aware of the code page: an occurrence never begins on the
// trail byte of a double-byte character, so the "|" inside GBK 0x81 0x7C is
// no separator. Searches respect letter case; the comparisons that ignore it
// fold ASCII letters only (the bytes of a double-byte character are never
// folded). Trimming removes every character with a code up to 32 at both
// ends.
#ifndef SHIFT_SUPPORT_STRUTILS_H_
#define SHIFT_SUPPORT_STRUTILS_H_

#include <string>
#include <string_view>
#include <vector>

namespace shift {

// Piece `n` (counted from 1) of `text` cut at `separator`, untrimmed; empty
// text when there are fewer pieces, when n < 1 or when text is empty. With
// an empty separator the whole text is piece 1.
//   GetPiece("a|b|c", "|", 2) == "b"; GetPiece("a|b|", "|", 3) == ""
std::string GetPiece(std::string_view text, std::string_view separator, int n);

// 1 + the number of occurrences of `separator` (each search resumes one
// character after the start of the previous occurrence); 0 for empty text,
// 1 for an empty separator. CountPieces("a|", "|") == 2.
int CountPieces(std::string_view text, std::string_view separator);

// Returns the text before the first separator and leaves in `text` what
// follows it; without a separator (an empty one never occurs) returns the
// whole text and leaves `text` empty.
std::string CutFirstPiece(std::string& text, std::string_view separator);

// Appends the trimmed pieces of `text` to `list` (which is not cleared):
// "a; b;;c" with ";" gives "a", "b", "", "c". A separator at the very end
// adds no empty piece, one at the very start adds an empty first piece, and
// an empty text adds nothing.
void SplitTrimmed(std::string_view text, std::string_view separator,
                  std::vector<std::string>& list);

// `text` with every occurrence of `old_text` replaced by `new_text`, the way
// a loop that always replaces the first occurrence found from the start
// would leave it: a replacement that forms a new occurrence with the text
// around it is replaced too, so two blanks by one blank collapses every run
// of blanks. Runs in time linear in the text and the replacements made.
// Nothing is replaced when old_text is empty or equals new_text without
// regard to letter case. The result is trimmed when `trim_result` is set.
// Raises shift::Exception when new_text contains old_text and text holds an
// occurrence, since the replacing would never end.
std::string ReplaceAll(std::string_view text, std::string_view old_text,
                       std::string_view new_text, bool trim_result);

// `a` when `flag` is set, else `b`.
inline std::string ChooseText(bool flag, const std::string& a, const std::string& b) {
  return flag ? a : b;
}

// The items of a ";"-separated list "name=value;name=value": the text with
// every ";" made a line break, trimmed, and split into lines at CR LF, CR or
// LF. Empty items stay as empty lines.
std::vector<std::string> SplitItems(std::string_view text);

// The value of the first item whose name (the text before its first "=")
// equals `name` without regard to letter case; empty text when there is
// none. GetItemValue("A=1;b=2", "B") == "2".
std::string GetItemValue(std::string_view text, std::string_view name);

// The items of `text` with the first item named `name` replaced by
// name=value, or name=value appended when there is none; an empty value
// deletes that item instead. The result joins the items with ";" after
// each, trimmed: SetItemValue("x", "A=1;B=2", "b") == "A=1;b=x;".
std::string SetItemValue(std::string_view value, std::string_view text, std::string_view name);

// The full path of the library's own module file, as the environment
// reports it (the whole path; paths use "/").
std::string ModuleFileName();
// The folder of that file, ending with "/".
std::string ModuleFolder();

// Without the characters of codes up to 32 at both ends (or one end).
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

// Equal without regard to ASCII letter case.
bool SameText(std::string_view a, std::string_view b);
// ASCII letters folded; other bytes, and double-byte characters, unchanged.
std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);

}  // namespace shift

#endif  // SHIFT_SUPPORT_STRUTILS_H_
