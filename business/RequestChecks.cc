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

void CheckAgentCondition(const std::string& condition) {
  const std::string_view text(condition);
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    size_t len = codepage::CharLength(text, i);
    if (len > 1) {
      i += len;
      continue;
    }
    char close = 0;
    switch (c) {
      case '\'': close = '\''; break;
      case '"': close = '"'; break;
      case '[': close = ']'; break;
      case '`': close = '`'; break;
      default: break;
    }
    if (close != 0) {
      // A quoted literal or identifier; its closing character is written
      // twice inside it.
      size_t j = i + 1;
      bool closed = false;
      while (j < text.size()) {
        size_t clen = codepage::CharLength(text, j);
        if (clen == 1 && text[j] == close) {
          if (j + 1 < text.size() && text[j + 1] == close) {
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        j += clen;
      }
      if (!closed) RejectAgent(condition, "unterminated quoted text");
      i = j + 1;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) RejectAgent(condition, "closes a parenthesis it did not open");
      --depth;
    } else if (c == ';') {
      RejectAgent(condition, "statement separator");
    } else if ((c == '-' && i + 1 < text.size() && text[i + 1] == '-') ||
               (c == '/' && i + 1 < text.size() && text[i + 1] == '*')) {
      RejectAgent(condition, "comment");
    }
    ++i;
  }
  if (depth != 0) RejectAgent(condition, "unbalanced parentheses");
}

}  // namespace shift
