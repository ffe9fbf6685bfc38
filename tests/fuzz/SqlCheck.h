// A check of statement texts as the database engine reads them: one
// statement, nothing hidden. Used by the fuzz targets (a violation aborts
// the run) and by the hostile-input tests.
#ifndef SHIFT_TESTS_FUZZ_SQLCHECK_H_
#define SHIFT_TESTS_FUZZ_SQLCHECK_H_

#include <string>
#include <string_view>

namespace shift::test {

// Empty when `utf8` (a statement in UTF-8, after the dialect rewrite) holds
// a single statement: outside string literals ('..', '' inside) and quoted
// identifiers ("..", [..], `..`) there is no ";" and no comment ("--",
// "/*"), and every literal and quoted identifier is closed. Otherwise the
// reason and the rest of the text from the offending position.
inline std::string SingleStatementViolation(std::string_view utf8) {
  auto fail = [&](const char* why, size_t pos) {
    return std::string(why) + " at: " + std::string(utf8.substr(pos, 80));
  };
  size_t i = 0;
  while (i < utf8.size()) {
    char c = utf8[i];
    char close = 0;
    switch (c) {
      case '\'': close = '\''; break;
      case '"': close = '"'; break;
      case '`': close = '`'; break;
      case '[': close = ']'; break;
      default: break;
    }
    if (close != 0) {
      size_t start = i++;
      for (;;) {
        if (i >= utf8.size()) return fail("unclosed quote", start);
        if (utf8[i] == close) {
          // A doubled quote stays inside (not for [..]).
          if (close != ']' && i + 1 < utf8.size() && utf8[i + 1] == close) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      continue;
    }
    if (c == ';') return fail("statement separator", i);
    if (c == '-' && i + 1 < utf8.size() && utf8[i + 1] == '-') return fail("line comment", i);
    if (c == '/' && i + 1 < utf8.size() && utf8[i + 1] == '*') return fail("block comment", i);
    ++i;
  }
  return {};
}

}  // namespace shift::test

#endif  // SHIFT_TESTS_FUZZ_SQLCHECK_H_
