// The SQLite driver's own instr, replace, trim, ltrim, rtrim, like and glob:
// every result equals the engine's built-in function on the same arguments
// (a plain connection of the same library), errors included, and a call
// that would run for minutes stops at the statement's deadline.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/drivers/Driver.h"
#include "tests/common/TestEnv.h"

namespace shift::db {
namespace {

// Runs the same SQL expression on two connections to one database file and compares the outcomes
// as text. Plain uses the bare connection plain_, which keeps the library's built-in functions,
// while Driver goes through session_, where the driver's own functions apply. Both wrap the
// expression in the same query and turn any failure into "error", so a test sees that both sides
// fail but not whether their messages agree. The later tests use the driver side alone, for limits
// and for the deadline.
class SqliteFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codepage::SetSystemCodePage("UTF-8");
    const std::string path = env_.Root() + "f.db";
    ASSERT_EQ(sqlite3_open(path.c_str(), &plain_), SQLITE_OK);
    // SQLite creates the file lazily, so this first write makes it a real database before the
    // session connects to it.
    ASSERT_EQ(sqlite3_exec(plain_, "create table t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    session_ = Connect("Provider=SQLite;Data Source=" + path, env_.Root());
  }
  // Runs even when an assertion in SetUp failed; sqlite3_close accepts the null that plain_ may
  // still hold.
  void TearDown() override {
    session_.reset();
    sqlite3_close(plain_);
  }

  // "type:quote(value)" of the expression, or "error" when it fails.
  std::string Plain(const std::string& expression) {
    sqlite3_stmt* stmt = nullptr;
    // The type prefix separates values that print alike: instr('abc', 'b') gives "integer:2", a
    // text 2 would give "text:'2'". A null becomes "null:NULL", so the joined text is never null
    // itself.
    const std::string sql = "select typeof(" + expression + ") || ':' || quote(" + expression + ")";
    if (sqlite3_prepare_v2(plain_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return "error";
    std::string out = "error";
    // The text belongs to the statement and must be copied before sqlite3_finalize.
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }
  std::string Driver(const std::string& expression) {
    // Only EDatabaseError counts as an SQL failure; another exception escapes and fails the test.
    try {
      auto stmt = session_->Prepare("select typeof(" + expression + ") || ':' || quote(" + expression + ")", nullptr);
      if (!stmt->Execute()) return "error";
      std::string_view text;
      stmt->GetText(0, &text);
      return std::string(text);
    } catch (const EDatabaseError&) {
      return "error";
    }
  }

  test::TestEnv env_;
  sqlite3* plain_ = nullptr;
  std::unique_ptr<Session> session_;
};

TEST_F(SqliteFunctionsTest, ResultsEqualTheEnginesOwn) {
  // Texts with repeats, several-byte characters, a zero byte, numbers,
  // blobs and null.
  const std::vector<std::string> values = {
      "''",       "'a'",       "'abc'",     "'aaab'",     "'abcabcabc'", "'Day shift'", "'DAY'",
      "'日班'",   "'日班日'",  "'ä'",       "'Ä'",        "'a%b_c'",     "'x[y]z'",     "'-'",
      "'  pad  '", "'xxyxx'",  "12.5",      "0",          "x'616263'",   "x'00'",       "x''",
      "null",     "'a' || char(0) || 'b'",   "'\\'",       "'*?['",       "']'",         "'^a'",
  };
  // Besides plain wildcards these hold the awkward forms: an unclosed class, "]" as first member,
  // a reversed range, and a pattern ending in the backslash that is also tried as escape
  // character.
  const std::vector<std::string> patterns = {
      "'%'",      "'_'",       "'a%'",      "'%b'",       "'%a%b%'",     "'A%'",        "'day%'",
      "'%日%'",   "'_班'",     "'%\\%%'",   "'a\\%b\\_c'", "'x[y]z'",     "'*'",         "'?'",
      "'a*'",     "'*b'",      "'[a-c]*'",  "'[^a]*'",    "'[]]'",       "'[-]'",       "'[a-]'",
      "'[a'",     "'*[日]*'",  "'%%%a'",    "''",         "null",        "'Ä'",         "'ä%'",
      "'a\\'",    "'[^]]'",    "'[z-a]'",   "12.5",       "'1_.5'",      "x'61'",
  };
  // An escape must be exactly one character: '日' qualifies despite its three bytes, '' and 'ab'
  // are errors. '%' and '_' collide with the wildcards.
  const std::vector<std::string> escapes = {"'\\'", "'%'", "'_'", "'日'", "''", "'ab'", "null"};
  std::vector<std::string> expressions;
  for (const std::string& v : values) {
    expressions.push_back("trim(" + v + ")");
    expressions.push_back("ltrim(" + v + ")");
    expressions.push_back("rtrim(" + v + ")");
    for (const std::string& w : values) {
      expressions.push_back("instr(" + v + ", " + w + ")");
      expressions.push_back("trim(" + v + ", " + w + ")");
      expressions.push_back("ltrim(" + v + ", " + w + ")");
      expressions.push_back("rtrim(" + v + ", " + w + ")");
      expressions.push_back("replace(" + v + ", " + w + ", 'R')");
      // The replacement contains the search text whenever w occurs in v, so inserted text must not
      // be scanned again: replace('aaab', 'a', 'aaab') is 'aaabaaabaaabb'.
      expressions.push_back("replace(" + v + ", " + w + ", " + v + ")");
    }
    for (const std::string& p : patterns) {
      expressions.push_back(v + " like " + p);
      expressions.push_back(v + " not like " + p);
      expressions.push_back(v + " glob " + p);
      // The function form takes the pattern first, the reverse of the operator.
      expressions.push_back("like(" + p + ", " + v + ")");
      for (const std::string& e : escapes) expressions.push_back(v + " like " + p + " escape " + e);
    }
  }
  int differences = 0;
  for (const std::string& e : expressions) {
    const std::string expected = Plain(e);
    const std::string got = Driver(e);
    // The counter rises only on a mismatch. The first 20 are printed, and the rest of the 14,553
    // expressions still count in the total below.
    if (got != expected && ++differences <= 20) ADD_FAILURE() << e << ": engine " << expected << ", driver " << got;
  }
  EXPECT_EQ(differences, 0) << "of " << expressions.size();
}

TEST_F(SqliteFunctionsTest, LimitsOfTheEngineStay) {
  // A pattern over the connection's pattern limit (50,000 bytes) and a
  // replacement over the value limit fail as the engine's do.
  for (const std::string e : {"'a' like replace(hex(zeroblob(30000)), '0', 'a')",
                              "length(replace(hex(zeroblob(1000000)), '0', hex(zeroblob(40))))"}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(Driver(e), "error");
  }
}

TEST_F(SqliteFunctionsTest, OneCallStopsAtTheDeadline) {
  // Each of these is one call of minutes on the engine's own functions.
  const std::string a8 = "replace(hex(zeroblob(8388608)), '0', 'a')";
  const std::string a4 = "replace(hex(zeroblob(2097152)), '0', 'a')";
  const std::vector<std::string> calls = {
      "instr(" + a8 + ", " + a4 + " || 'b')",
      "replace(" + a8 + ", " + a4 + " || 'b', 'x')",
      a8 + " like '%' || replace(hex(zeroblob(20000)), '0', 'a') || 'b'",
      a8 + " glob '*' || replace(hex(zeroblob(20000)), '0', 'a') || 'b'",
      "trim(" + a8 + ", replace(hex(zeroblob(10000)), '0', '日') || 'a')",
  };
  for (const std::string& call : calls) {
    SCOPED_TRACE(call.substr(0, 60));
    auto stmt = session_->Prepare("select length(" + call + ")", nullptr);
    stmt->SetTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    try {
      stmt->Execute();
      ADD_FAILURE() << "no deadline";
    } catch (const EDatabaseError& error) {
      // Checking the kind keeps another error, such as a size limit, from passing as a timely
      // stop.
      EXPECT_EQ(error.FailureKind(), EDatabaseError::kDeadline) << error.Message();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 3.0);
  }
}

}  // namespace
}  // namespace shift::db
