// The condition translation alone: the first byte chooses the request
// separator, the rest is a "Condition" section read by a TConditionPool.
// Whatever the section says, the SQL text it yields holds, outside its
// string literals, only column names, the comparison operators, "and",
// "or", parentheses, commas and blanks; and a "GroupCondition" pool yields
// the same text.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "platform/Error.h"
#include "pools/ConditionPools.h"
#include "tests/fuzz/FuzzInstall.h"

namespace {

using namespace shift;

void Fail(const char* what, const std::string& sql) {
  std::fprintf(stderr, "%s\n%s\n", what, sql.c_str());
  std::abort();
}

// The text outside the literals of `sql` (in UTF-8, as the engine reads it).
void CheckOutsideLiterals(const std::string& sql) {
  const std::string utf8 = codepage::ToUtf8(sql);
  bool in_literal = false;
  for (size_t i = 0; i < utf8.size(); ++i) {
    char c = utf8[i];
    if (in_literal) {
      if (c == '\'') {
        if (i + 1 < utf8.size() && utf8[i + 1] == '\'')
          ++i;
        else
          in_literal = false;
      }
      continue;
    }
    if (c == '\'') {
      in_literal = true;
      continue;
    }
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == ' ' || c == '(' || c == ')' || c == ',' || c == '=' ||
              c == '<' || c == '>';
    if (!ok) Fail("the condition holds text that is no part of a comparison:", sql);
  }
  if (in_literal) Fail("the condition leaves a literal open:", sql);
}

std::string Translate(TConditionPool& pool, const std::string& xml, bool& raised) {
  raised = false;
  try {
    pool.SetXML(xml);
  } catch (const Exception&) {
    raised = true;
  }
  return pool.Value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Installation::Get();
  if (size == 0) return 0;
  static const char* const kSeparators[] = {"|", ",", "||", ""};
  TRequestParams params;
  params.Seperator = kSeparators[data[0] % 4];
  const std::string xml(reinterpret_cast<const char*>(data) + 1, size - 1);

  TConditionPool condition;
  TGroupConditionPool group;
  condition.Params = &params;
  group.Params = &params;
  bool raised = false, group_raised = false;
  const std::string sql = Translate(condition, xml, raised);
  const std::string group_sql = Translate(group, xml, group_raised);
  if (raised) {
    if (!sql.empty()) Fail("a rejected condition left text behind:", sql);
  } else {
    CheckOutsideLiterals(sql);
  }
  if (raised != group_raised || sql != group_sql)
    Fail("Condition and GroupCondition differ:", sql + "\n" + group_sql);
  return 0;
}
