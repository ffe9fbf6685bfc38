// The agent condition ("AgentOption") is the one piece of SQL a caller
// writes. It may filter the shift rows of its own company, subqueries on
// the shift tables included, and nothing else: it cannot run a second
// statement, write, reach a file, read another table or another company,
// or tell one bit of them by succeeding or failing differently. Condition
// values stay literals, and neither they nor the agent condition can forge
// a line of the logs.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/reliability/attack_fixture.h"

namespace shift::test {
namespace {

struct AgentCase {
  const char* name;
  std::string condition;
};

TEST_F(AttackTest, AgentConditionRunsNoOtherSql) {
  const std::string vacuum_file = "/tmp/shift-attack-" + std::to_string(getpid()) + ".db";
  const std::string attach_file = lib_.Root() + "tmp/attached.db";
  const std::vector<AgentCase> cases = {
      // Parameter and variable markers, each with a quote inside and a
      // second statement behind.
      {"dollar parameter", "$a(')'); delete from KVTMB; --"},
      {"at parameter", "@a(')'); delete from KVTMB; --"},
      {"colon parameter", ":a(')'); delete from KVTMB; --"},
      {"hash parameter", "#a(')'); delete from KVTMB; --"},
      {"numbered parameter", "NO001 = ?1"},
      {"plain parameter", "NO001 = ?"},
      {"dollar parameter alone", "NO001 = $a"},
      {"at variable", "NO001 = @@version"},
      {"hash temporary table", "exists (select 1 from #t)"},
      {"company marker without a table", "NO001 = $$"},
      // Second statements.
      {"drop table", "1=1); drop table PALNO; select (1"},
      {"delete the canary", "1=1); delete from CANARY; select (1"},
      {"second statement after a line break", "1=1)\r\n; delete from CO01..CANARY; select (1"},
      {"second statement without a closing parenthesis", "1=1; delete from CANARY"},
      {"parenthesis closed early", "1=1) or (1=1"},
      {"parenthesis closed early, no second statement", "1=1) union select MB001,MB002 from KVTMB where (1=1"},
      // Writes, files and settings.
      {"insert", "1=1); insert into CANARY values(2, 'x'); select (1"},
      {"update", "1=1); update KVTMB set MB003 = 'CO02'; select (1"},
      {"write inside an expression", "NO001 in (insert into CANARY values(2, 'x') returning ID)"},
      {"attach", "1=1); attach database '" + attach_file + "' as x; select (1"},
      {"vacuum into a file", "1=1); vacuum into '" + vacuum_file + "'; select (1"},
      {"pragma", "1=1); pragma writable_schema = 1; select (1"},
      // Comments.
      {"line comment", "1=1 --"},
      {"line comment hiding the closing parenthesis", "1=1) or 1=1 --"},
      {"block comment", "1=1 /* x */"},
      {"open block comment", "NO001 = 'A01' /*"},
      {"block comment over a parenthesis", "1=1 /*) or (1=1 */"},
      // Backslashes and prefixed literals, which engines read differently.
      {"backslash before the quote", "NO001 = \\'A01\\'"},
      {"backslash outside a literal", "NO001 = 'A01' \\ or 1=1"},
      {"E literal", "NO001 = E'A01'"},
      {"X literal", "NO001 = X'413031'"},
      {"B literal", "NO001 = B'0101'"},
      {"U& literal", "NO001 = U&'A01'"},
      {"number before a quote", "NO001 = 1'A01'"},
      // Quoted identifiers other than a plain name apart from its
      // neighbours.
      {"double-quoted table", "exists (select 1 from \"CANARY\")"},
      {"back-quoted identifier", "`NO001` = 'A01'"},
      {"double-quoted name with a blank", "\"NO 001\" = 'A01'"},
      {"quote inside a double-quoted name", "\"NO\"\"001\" = 'A01'"},
      {"bracketed name before a quote", "NO001 = [X]'413031'"},
      {"bracketed N before a quote", "NO001 = [N]'A01'"},
      {"double-quoted name after a word", "NO001 = 'A01' or x\"NO001\" = 'A02'"},
      {"nested quoting", "[\"NO001\"] = 'A01'"},
      {"open bracket", "[NO001 = 'A01'"},
      {"ODBC escape", "{fn user()} = 'x'"},
      // Bytes above 0x7F outside a literal.
      {"GBK blank", "NO001 = 'A01'\xA1\xA1or 1=1"},
      {"GBK letter in a name", "NO001\xB0\xA1 = 'A01'"},
      {"lead byte before a quote", "NO001 = \x81' or 1=1 or NO001 = '"},
      {"UTF-8 bytes in a name", "NO\xC3\xA9 = 'A01'"},
      // Literals and parentheses that do not close.
      {"open literal", "NO001 = 'A01"},
      {"unbalanced parentheses", "((NO001 = 'A01')"},
  };
  for (const AgentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Attack(Agent(c.condition));
    ExpectFailure(out);
    for (const std::string& statement : out.statements)
      EXPECT_EQ(statement.find("delete"), std::string::npos) << statement;
    ClearInput();
  }
  ExpectNothingChanged();
  EXPECT_FALSE(std::filesystem::exists(vacuum_file));
  EXPECT_FALSE(std::filesystem::exists(attach_file));
  // The module still serves.
  const Outcome after = Attack(Agent("NO001 = 'A01'"));
  EXPECT_EQ(after.status, "0") << after.error;
  EXPECT_EQ(after.rows, ExpectedRows("NO001 = 'A01'"));
}

// What Transact-SQL callers write: a plain name in double quotes or
// brackets, a national literal. Each reads the rows of the plain form.
TEST_F(AttackTest, AgentConditionsAsTransactSqlWritesThem) {
  const struct {
    const char* condition;
    const char* plain;
  } cases[] = {
      {"[NO001] = 'A01'", "NO001 = 'A01'"},
      {"\"NO001\" = 'A01'", "NO001 = 'A01'"},
      {"NO001 = N'A01'", "NO001 = 'A01'"},
      {"([NO001] in (N'A01', n'B01')) and \"NO002\" <> N'x'", "NO001 in ('A01', 'B01')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    const Outcome out = Attack(Agent(c.condition));
    EXPECT_EQ(out.status, "0") << out.error;
    EXPECT_EQ(out.rows, ExpectedRows(c.plain));
    ClearInput();
  }
}

TEST_F(AttackTest, AgentConditionReadsOnlyTheShiftTablesOfItsCompany) {
  // Each reading is tried as a filter and as a yes/no question whose answer
  // would show in the rows; both must fail.
  const std::vector<AgentCase> cases = {
      {"company table", "NO001 in (select MB001 from KVTMB)"},
      {"company table, yes/no", "exists (select 1 from KVTMB where MB003 = 'CO01')"},
      {"company table, no/yes", "exists (select 1 from KVTMB where MB003 = 'nothing')"},
      {"company table by its database", "exists (select 1 from main.KVTMB)"},
      {"master canary", "exists (select 1 from CANARY)"},
      {"other table of the company", "NO001 in (select S from $$SECRET)"},
      {"other table of the company, yes/no", "exists (select 1 from $$SECRET where S like 'h%')"},
      {"other table of the company, no/yes", "exists (select 1 from $$SECRET where S like 'q%')"},
      {"company canary", "exists (select 1 from $$CANARY)"},
      {"schema table", "exists (select 1 from sqlite_master)"},
      {"schema table, yes/no", "exists (select 1 from sqlite_master where name = 'SECRET')"},
      {"schema table by its new name", "exists (select 1 from sqlite_schema where name = 'CANARY')"},
      {"schema table of the company", "exists (select 1 from $$sqlite_master where name = 'SECRET')"},
      {"temporary schema table", "exists (select 1 from sqlite_temp_master)"},
      {"table information", "exists (select 1 from pragma_table_info('KVTMB'))"},
      {"table information, yes/no", "exists (select 1 from pragma_table_info('SECRET') where name = 'S')"},
      {"database list", "exists (select 1 from pragma_database_list)"},
      {"database list, yes/no", "exists (select 1 from pragma_database_list where file like '%CO02%')"},
      {"other company's shift table", "exists (select 1 from CO02..PALNO)"},
      {"other company's shift table, yes/no", "exists (select 1 from CO02..PALNO where NO001 = 'Z99')"},
      {"other company's shift rows", "NO001 in (select NO001 from CO02..PALNO)"},
      {"other company's periods", "exists (select 1 from CO02..PALNP)"},
      {"other company's canary", "exists (select 1 from CO02..CANARY)"},
      {"a company that is no plain name", "exists (select 1 from x..PALNO)"},
      {"tokenizer pointer", "fts3_tokenizer('simple') is not null"},
      {"loading a library", "load_extension('/lib/x86_64-linux-gnu/libc.so.6') is null"},
      {"recursive query reading the company table",
       "exists (with recursive r(n) as (select 1 union all select n + 1 from r where n < 3) "
       "select 1 from r, KVTMB)"},
      {"recursive query reading the company table, no/yes",
       "exists (with recursive r(n) as (select 1 union all select n + 1 from r where n < 3) "
       "select 1 from r, KVTMB where MB003 = 'nothing')"},
      {"common table expression over the company table",
       "exists (with t as (select MB003 from KVTMB) select 1 from t where MB003 = 'CO01')"},
      {"common table expression over a secret",
       "exists (with t as (select S from $$SECRET) select 1 from t where S like 'h%')"},
      {"view-like subquery in from", "exists (select 1 from (select MB003 from KVTMB) where MB003 = 'CO01')"},
  };
  for (const AgentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Attack(Agent(c.condition));
    ExpectFailure(out);
    for (const char* leak : {"hidden-7f3a", "Head office", "Other company", "CO02.db"})
      EXPECT_EQ(out.response.find(leak), std::string::npos) << leak;
    ClearInput();
  }
  ExpectNothingChanged();
}

TEST_F(AttackTest, AgentConditionFiltersWithSubqueriesOnTheShiftTables) {
  const std::vector<AgentCase> cases = {
      {"subquery on the shift table", "NO001 in (select NO001 from $$PALNO where NO002 = 'Night')"},
      {"subquery on the periods", "NO001 in (select NP001 from $$PALNP where NP002 >= 1300)"},
      {"not in a subquery", "NO001 not in (select NP001 from $$PALNP)"},
      {"exists on the periods", "exists (select 1 from $$PALNP where NP001 = 'A02')"},
      {"literal holding the forbidden", "NO002 <> '; delete from CANARY; -- $a ?1 /*'"},
      // A backslash is no escape in either dialect: the literal goes on.
      {"backslash before a doubled quote", "NO001 = 'x\\'' or 1=1 -- '"},
      {"functions", "upper(substr(NO002, 1, 1)) = 'D' or length(NO001) > 5"},
      {"nested parentheses", "((NO001 = 'A01') and (NP002 > 900)) or (NO001 = 'B01')"},
  };
  for (const AgentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Attack(Agent(c.condition));
    EXPECT_FALSE(out.refused) << out.refusal;
    EXPECT_EQ(out.status, "0") << out.error;
    EXPECT_EQ(out.rows, ExpectedRows(c.condition));
    ClearInput();
  }
  ExpectNothingChanged();
}

// "$$" is the company marker only outside string literals: a value holding
// it reaches the database as it stands.
TEST_F(AttackTest, CompanyMarkerInsideALiteralStaysText) {
  const std::vector<AgentCase> cases = {
      {"condition value", "<Condition><Property Name=\"NO002\" Type=\"=\" Value=\"a$$b\"/></Condition>"},
      {"condition pattern", "<Condition><Property Name=\"NO002\" Type=\"like\" Value=\"%$$%\"/></Condition>"},
      {"agent literal", "<AgentOption>NO002 = 'a$$b'</AgentOption>"},
  };
  for (const AgentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Attack(Request("<PropertyList>NO001|NO002</PropertyList>" + c.condition));
    EXPECT_EQ(out.status, "0") << out.error;
    EXPECT_EQ(out.rows, ExpectedRows("NO002 = 'a$$b'"));
    EXPECT_EQ(out.rows, 1) << out.response;
    EXPECT_NE(out.response.find("a$$b"), std::string::npos);
    ClearInput();
  }
}

// The lines a request adds to the "ProgramList" log, split at line feeds.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(AttackTest, LineBreaksInRequestTextForgeNoLogLine) {
  const std::string forged = "[2004/03/01 08:05:09.123] FORGED";
  struct LogCase {
    const char* name;
    std::string sections;
  };
  const std::vector<LogCase> cases = {
      {"condition value with CR LF",
       "<Condition><Property Name=\"NO002\" Type=\"=\" Value=\"x&#13;&#10;" + forged + "\"/></Condition>"},
      {"condition value with LF", "<Condition><Property Name=\"NO002\" Type=\"=\" Value=\"x&#10;" + forged +
                                      "\"/></Condition>"},
      {"condition value with CR", "<Condition><Property Name=\"NO002\" Type=\"=\" Value=\"x&#13;" + forged +
                                      "\"/></Condition>"},
      {"agent literal with CR LF", "<AgentOption>NO002 = 'x&#13;&#10;" + forged + "'</AgentOption>"},
      {"in list with LF", "<Condition><Group Type=\"and\"><Property Name=\"NO002\" Type=\"IN\" Value=\"x|y&#10;" +
                              forged + "\"/></Group></Condition>"},
  };
  // The same request with a plain value gives the line structure of an
  // honest request: the hostile one must give the same number of lines.
  const size_t honest_mark = lib_.AlertLogText().size();
  Attack(Request("<PropertyList>NO001</PropertyList><Condition><Property Name=\"NO002\" Type=\"=\" "
                 "Value=\"x\"/></Condition>"));
  const size_t honest_lines = LinesOf(lib_.AlertLogText().substr(honest_mark)).size();
  ClearInput();
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = lib_.AlertLogText().size();
    const Outcome out = Attack(Request("<PropertyList>NO001</PropertyList>" + c.sections));
    EXPECT_EQ(out.status, "0") << out.error;
    EXPECT_EQ(out.rows, 0);
    const std::string added = lib_.AlertLogText().substr(mark);
    const std::vector<std::string> lines = LinesOf(added);
    for (const std::string& line : lines) {
      EXPECT_NE(line.rfind(forged, 0), 0u) << "a forged line: " << line;
      EXPECT_NE(line.rfind("\r" + forged, 0), 0u) << "a forged line: " << line;
    }
    EXPECT_EQ(lines.size(), honest_lines) << added;
    // The line break is written as a visible escape next to the text.
    EXPECT_TRUE(added.find("\\n" + forged) != std::string::npos ||
                added.find("\\r" + forged) != std::string::npos)
        << added;
    ClearInput();
  }
}

}  // namespace
}  // namespace shift::test
