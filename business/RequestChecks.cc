// Checks of request text that the GetData operator places into its
// statement (declared in business/BusinessBase.h).
#include <string>
#include <string_view>

#include "business/BusinessBase.h"
#include "data/ConditionSQL.h"
#include "platform/CodePage.h"
#include "support/StrUtils.h"

namespace shift {
namespace {

bool IsBlankChar(char c) { return static_cast<unsigned char>(c) <= 32; }

[[noreturn]] void RejectAgent(const std::string& condition, const char* reason) {
  throw Exception(std::string("The agent condition is rejected (") + reason + "): [" + condition +
                  "]");
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks of request text

void CheckColumnName(const std::string& name) {
  if (!IsColumnName(name)) throw Exception("The column name is invalid: [" + name + "]");
}

void CheckOrderText(const std::string& order) {
  size_t start = 0;
  while (true) {
    size_t comma = order.find(',', start);
    std::string item =
        Trim(order.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // The name runs up to the first blank; what follows must be blanks and
    // one sort direction.
    size_t name_end = 0;
    while (name_end < item.size() && !IsBlankChar(item[name_end])) ++name_end;
    std::string_view name(item.data(), name_end);
    std::string direction = Trim(item.substr(name_end));
    bool ok = IsColumnName(name);
    if (ok && !direction.empty()) {
      std::string lower = direction;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      ok = lower == "asc" || lower == "desc";
    }
    if (!ok) throw Exception("The sort item is invalid: [" + item + "]");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

std::string AgentConditionText(const std::string& condition) {
  // A name in double quotes or brackets whose content is a plain
  // identifier is that identifier, written as the base query writes its
  // names (unquoted), so that every engine reads it alike. Anything else in
  // quotes or brackets stays and is refused by the check below.
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::string_view text(condition);
  const size_t n = text.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\'') {
      // A literal, copied whole (an unterminated one up to the end).
      size_t j = i + 1;
      while (j < n) {
        if (text[j] == '\'') {
          if (j + 1 < n && text[j + 1] == '\'') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        j += codepage::CharLength(text, j);
      }
      if (j > n) j = n;
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '"' || c == '[') {
      const char close = c == '"' ? '"' : ']';
      size_t j = i + 1;
      while (j < n && (is_letter(text[j]) || is_digit(text[j]))) ++j;
      const bool plain = j > i + 1 && is_letter(text[i + 1]) && j < n && text[j] == close &&
                         !(j + 1 < n && text[j + 1] == close);
      const char before = out.empty() ? ' ' : out.back();
      const char after = j + 1 < n ? text[j + 1] : ' ';
      const bool apart = !is_letter(before) && !is_digit(before) && before != '$' && before != '\'' &&
                         !is_letter(after) && !is_digit(after) && after != '\'' && after != '"' && after != '[';
      if (plain && apart) {
        out.append(text.substr(i + 1, j - i - 1));
        i = j + 1;
        continue;
      }
      RejectAgent(condition, "quoted identifier");
    }
    out.push_back(c);
    ++i;
  }
  CheckAgentCondition(out);
  return out;
}

void CheckAgentCondition(const std::string& condition) {
  // The text is read as a closed set of tokens that every supported
  // database reads alike, so that no engine can see a literal, a comment,
  // a parameter or a statement end where this reading sees none:
  //   blanks (space, tab, CR, LF);
  //   plain identifiers (ASCII letters, digits, "_"; a letter or "_"
  //   first), joined by "." ("a.b", "DB..T");
  //   the company marker "$$" directly before an identifier ("$$PALNO");
  //   numbers (digits, one ".", an exponent);
  //   string literals '...' (a quote written twice inside), with an
  //   optional N prefix; double-byte characters only inside them;
  //   the operators = < > ! + - * / % & | ^ ~ , . and parentheses, which
  //   must balance and never close one the text did not open.
  // Everything else outside a literal is refused: "$", "@", ":", "#", "?"
  // (parameters and variables), ";", comments ("--", "/*"), backslashes,
  // quoted identifiers ("..", [..], `..`), ODBC escapes ({..}), control
  // bytes, bytes above 0x7F, and a word or number directly before a quote
  // (such as E'..' or X'..', which some engines read otherwise).
  const std::string_view text(condition);
  const size_t n = text.size();
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  int depth = 0;
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (is_letter(c) || is_digit(c)) {
      const size_t start = i;
      if (is_letter(c)) {
        while (i < n && (is_letter(text[i]) || is_digit(text[i]))) ++i;
      } else {
        while (i < n && is_digit(text[i])) ++i;
        if (i < n && text[i] == '.') {
          ++i;
          while (i < n && is_digit(text[i])) ++i;
        }
        if (i < n && (text[i] == 'e' || text[i] == 'E')) {
          size_t j = i + 1;
          if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
          if (j < n && is_digit(text[j])) {
            i = j;
            while (i < n && is_digit(text[i])) ++i;
          }
        }
        if (i < n && is_letter(text[i])) RejectAgent(condition, "a number runs into a word");
      }
      if (i < n && text[i] == '\'') {
        const bool national = i - start == 1 && (text[start] == 'N' || text[start] == 'n');
        if (!national) RejectAgent(condition, "a word or number directly before a quote");
      }
      continue;
    }
    if (c == '\'') {
      // A literal; a quote written twice stands for itself. Double-byte
      // characters are stepped over whole, by the same rule as the decoder.
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (text[j] == '\'') {
          if (j + 1 < n && text[j + 1] == '\'') {
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        j += codepage::CharLength(text, j);
      }
      if (!closed) RejectAgent(condition, "unterminated string literal");
      i = j + 1;
      continue;
    }
    if (c == '$') {
      if (i + 2 < n && text[i + 1] == '$' && is_letter(text[i + 2])) {
        i += 2;
        continue;
      }
      RejectAgent(condition, "a \"$\" that is not the company marker before a table name");
    }
    switch (c) {
      case '(':
        ++depth;
        ++i;
        continue;
      case ')':
        if (depth == 0) RejectAgent(condition, "closes a parenthesis it did not open");
        --depth;
        ++i;
        continue;
      case '-':
        if (i + 1 < n && text[i + 1] == '-') RejectAgent(condition, "comment");
        ++i;
        continue;
      case '/':
        if (i + 1 < n && text[i + 1] == '*') RejectAgent(condition, "comment");
        ++i;
        continue;
      case '=': case '<': case '>': case '!': case '+': case '*': case '%': case '&': case '|':
      case '^': case '~': case ',': case '.':
        ++i;
        continue;
      case ';':
        RejectAgent(condition, "statement separator");
      case '?': case ':': case '@': case '#':
        RejectAgent(condition, "parameter or variable marker");
      case '"': case '[': case ']': case '`':
        RejectAgent(condition, "quoted identifier");
      default:
        break;
    }
    RejectAgent(condition, "a character outside the tokens a condition may hold");
  }
  if (depth != 0) RejectAgent(condition, "unbalanced parentheses");
}

}  // namespace shift
