// The SQL text helpers of the database drivers: parameter markers, the
// SQLite dialect rewrite, declared column types, date-time texts and
// connection strings.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/drivers/ConnectionString.h"
#include "platform/drivers/Sql.h"
#include "tests/common/TestEnv.h"

namespace shift::db {
namespace {

// The fixture sets GBK as the system code page before each test. The double-byte test depends on
// it: its literals pass through codepage::Local, and the scanner must see a lead byte and its
// trail byte as one character.
class DbSqlTest : public ::testing::Test {
 protected:
  void SetUp() override { codepage::SetSystemCodePage("GBK"); }
};

// Flattens a list to one string, so that a case table can hold the expected names as a plain
// literal: {"a", "A"} becomes "a|A" and an empty list becomes "". The bar is added only once the
// output has text, so an empty first item leaves no trace.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : "|") + s;
  return out;
}

TEST_F(DbSqlTest, DialectRewrite) {
  struct Case {
    const char* sql;
    const char* expected;
    const char* databases;
  };
  const Case kCases[] = {
      // Three-part names with an empty owner.
      {"select * from CO01..PALNO as PALNO", "select * from \"CO01\".PALNO as PALNO", "CO01"},
      {"select * from CO01..PALNO a join co01..PALNP b on a.x=b.x", "select * from \"CO01\".PALNO a join \"co01\".PALNP b on a.x=b.x", "CO01"},
      {"select * from (select 1 from A..T)", "select * from (select 1 from \"A\".T)", "A"},
      // Not a plain identifier: left alone, reported for refusal.
      {"select * from [CO 01]..T", "select * from [CO 01]..T", "[CO 01]"},
      {"select * from x-y..T", "select * from x-\"y\".T", "y"},
      {"select * from 1..T", "select * from 1..T", "1"},
      {"select ..5", "select ..5", ""},
      // Global temporary tables.
      {"select * from ##WS_20040301083005123", "select * from \"##WS_20040301083005123\"", ""},
      {"insert into ##T (A) values(:A)", "insert into \"##T\" (A) values(:A)", ""},
      {"select a##b from t", "select a##b from t", ""},
      // The comma before the end of a column list.
      {"create table ##T( A varchar(10), B integer,)", "create table \"##T\"( A varchar(10), B integer)", ""},
      {"CREATE TABLE t (a numeric(10,2), b int , )", "CREATE TABLE t (a numeric(10,2), b int  )", ""},
      {"create temp table t (a int, -- note\n)", "create temp table t (a int -- note\n)", ""},
      {"create table t (a int,); create table u (b int,)", "create table t (a int); create table u (b int)", ""},
      {"create table t as select f(a,) from x", "create table t as select f(a,) from x", ""},
      {"insert into t values (1,)", "insert into t values (1,)", ""},
      // Literals, quoted identifiers and comments stay as they are.
      {"select 'CO01..T', '##T', ',)' from t", "select 'CO01..T', '##T', ',)' from t", ""},
      {"select 'it''s ..' from \"A..B\" where [x..y] = `##z`", "select 'it''s ..' from \"A..B\" where [x..y] = `##z`", ""},
      {"select 1 -- CO01..T\nfrom t /* ##x ,) */", "select 1 -- CO01..T\nfrom t /* ##x ,) */", ""},
      {"create table t (a varchar(9) default ',)',)", "create table t (a varchar(9) default ',)')", ""},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> databases;
    EXPECT_EQ(RewriteForSqlite(c.sql, &databases), c.expected) << c.sql;
    EXPECT_EQ(Join(databases), c.databases) << c.sql;
  }
  // Again (a rewrite may be remembered), onto lists that hold names
  // already: the text is the same, and each name found is added once,
  // unless the list has it in any letter case.
  for (const Case& c : kCases) {
    std::vector<std::string> databases = {"X"};
    EXPECT_EQ(RewriteForSqlite(c.sql, &databases), c.expected) << c.sql;
    EXPECT_EQ(Join(databases), *c.databases ? "X|" + std::string(c.databases) : "X") << c.sql;
  }
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> databases = {"co02"};
    EXPECT_EQ(RewriteForSqlite("select * from CO01..A join CO02..B join Co01..C", &databases),
              "select * from \"CO01\".A join \"CO02\".B join \"Co01\".C");
    EXPECT_EQ(Join(databases), "co02|CO01");
  }
}

// The PostgreSQL rules: company databases are schemas, "##" tables session
// temporary tables, and the T-SQL column types of a column list PostgreSQL's.
TEST_F(DbSqlTest, PostgresDialectRewrite) {
  struct Case {
    const char* sql;
    const char* expected;
    const char* databases;
  };
  const Case kCases[] = {
      {"select MB003 from KVTMB where MB001 = '01'", "select MB003 from KVTMB where MB001 = '01'", ""},
      {"SELECT NO001 FROM CO01..PALNO AS PALNO LEFT JOIN CO01..PALNP AS PALNP ON NO001=NP001",
       "SELECT NO001 FROM \"CO01\".PALNO AS PALNO LEFT JOIN \"CO01\".PALNP AS PALNP ON NO001=NP001", "CO01"},
      // The temporary-table output: create, fill, read.
      {"create table ##WS_20040301083005123( NO001 varchar(4), NO004 numeric, NO006 integer, NO003 datetime, "
       "NP004 text, IM image,)",
       "create temp table \"##WS_20040301083005123\"( NO001 varchar(4), NO004 numeric, NO006 integer, NO003 "
       "timestamp, NP004 text, IM bytea)",
       ""},
      {"insert into ##WS_1 ( NO001, NO003) values(:NO001,:NO003)",
       "insert into \"##WS_1\" ( NO001, NO003) values(:NO001,:NO003)", ""},
      {"select distinct NO001 from ##WS_1 where (NO001 > 'A') Order by NO001",
       "select distinct NO001 from \"##WS_1\" where (NO001 > 'A') Order by NO001 nulls first", ""},
      {"drop table ##WS_1", "drop table \"##WS_1\"", ""},
      {"create temp table ##T (a int)", "create temp table \"##T\" (a int)", ""},
      // Every T-SQL type of a column list, sizes kept or dropped.
      {"CREATE TABLE ##T (A DATETIME, B float, C bit, D money, E tinyint, F ntext, G nvarchar(10), H nchar(2), "
       "I smallmoney, J varbinary(16), K binary (4), L smalldatetime, M datetime2, N uniqueidentifier, O real)",
       "CREATE temp TABLE \"##T\" (A timestamp, B double precision, C boolean, D numeric(19,4), E smallint, F text, "
       "G varchar(10), H char(2), I numeric(10,4), J bytea, K bytea , L timestamp, M timestamp, N char(38), O real)",
       ""},
      // Only types are renamed: column names, defaults, literals and other
      // statements keep their words.
      {"create table t (datetime datetime default 'datetime', bit int,)",
       "create table t (datetime timestamp default 'datetime', bit int)", ""},
      {"select bit, datetime, 'image' from t", "select bit, datetime, 'image' from t", ""},
      {"select cast(x as datetime) from t", "select cast(x as datetime) from t", ""},
      {"select '##T', 'CO01..T' -- ##U CO01..V\n", "select '##T', 'CO01..T' -- ##U CO01..V\n", ""},
      // LIKE takes no escape character where the comparison ends after its
      // pattern; a pattern followed by more, or with its own ESCAPE, stays.
      {"select a from t where (NO001 like 'A\\%')", "select a from t where (NO001 like 'A\\%' escape '')", ""},
      {"select a from t where NO001 LIKE 'A%' and b not like 'x' or c ilike'y'",
       "select a from t where NO001 LIKE 'A%' escape '' and b not like 'x' escape '' or c ilike'y' escape ''", ""},
      {"select a from t where a like 'x' escape '!' or a like 'x' || b or a like b",
       "select a from t where a like 'x' escape '!' or a like 'x' || b or a like b", ""},
      {"select a from t where a like 'x'", "select a from t where a like 'x' escape ''", ""},
      // Nulls sort as on SQLite in the statement's own ORDER BY; an item
      // with its own placement, and every ORDER BY inside parentheses, stay.
      {"select a from t order by a", "select a from t order by a nulls first", ""},
      {"select a from t Order by NO001 desc,NO002 , upper(b) DESC, c nulls last ",
       "select a from t Order by NO001 desc nulls last,NO002 nulls first , upper(b) DESC nulls last, c nulls last ", ""},
      {"select a from t where exists (select 1 from u order by 1) order by \"a b\" asc -- x\n",
       "select a from t where exists (select 1 from u order by 1) order by \"a b\" asc nulls first -- x\n", ""},
      {"select a from t order by a limit 1", "select a from t order by a limit 1", ""},
      // An empty IN list reads as on SQLite.
      {"select a from t where (a in ()) or (b not in ( )) or c in (1)",
       "select a from t where (a in (select null where false)) or (b not in (select null where false)) or c in (1)", ""},
      {"select 'in ()' from t where a in ('')", "select 'in ()' from t where a in ('')", ""},
      {"select 'like' from t where a = 'like' -- like 'x'\n", "select 'like' from t where a = 'like' -- like 'x'\n",
       ""},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> databases;
    EXPECT_EQ(RewriteSql(c.sql, PostgresDialect(), &databases), c.expected) << c.sql;
    EXPECT_EQ(Join(databases), c.databases) << c.sql;
  }
  // The rules are chosen by the DBMS name the driver reports.
  EXPECT_EQ(DialectFor("PostgreSQL"), &PostgresDialect());
  EXPECT_EQ(DialectFor("SQLite"), &SqliteDialect());
  EXPECT_EQ(DialectFor("sqlite 3.40"), &SqliteDialect());
  EXPECT_EQ(DialectFor("Microsoft SQL Server"), nullptr);
  EXPECT_EQ(DialectFor(""), nullptr);
}

// A column name that PostgreSQL reports in lower case takes the statement's
// spelling; words inside literals, quoted names and comments do not count.
TEST_F(DbSqlTest, ResultNamesTakeTheSpellingOfTheStatement) {
  const std::string sql =
      "select distinct 'no002', \"no003\" /* No004 */ NO001,NP002 as Period from (SELECT NO001,No002 from T) "
      "as Object";
  EXPECT_EQ(SpellingInStatement(sql, "no001"), "NO001");
  EXPECT_EQ(SpellingInStatement(sql, "no002"), "No002");
  EXPECT_EQ(SpellingInStatement(sql, "period"), "Period");
  EXPECT_EQ(SpellingInStatement(sql, "no003"), "no003");
  EXPECT_EQ(SpellingInStatement(sql, "no004"), "no004");
  EXPECT_EQ(SpellingInStatement(sql, "object"), "Object");
  EXPECT_EQ(SpellingInStatement(sql, "absent"), "absent");
  // The query in parentheses spells the column as its table does.
  EXPECT_EQ(SpellingInStatement("select distinct no001 from (SELECT NO001 from T) as Object order by no001", "no001"),
            "NO001");
  EXPECT_EQ(SpellingInStatement("select no001 from T where (x = 1)", "no001"), "no001");
}

TEST_F(DbSqlTest, DialectRewriteNeverSplitsDoubleByteCharacters) {
  // 0x5B ("[") and 0x23 ("#") never start anything inside a GBK character.
  std::string name = codepage::Local("表");  // a two-byte character
  std::string sql = "select * from CO01.." + name + " where x = '" + codepage::Local("班") + "'";
  std::vector<std::string> databases;
  EXPECT_EQ(RewriteForSqlite(sql, &databases),
            "select * from \"CO01\"." + name + " where x = '" + codepage::Local("班") + "'");
  // A trail byte equal to "]" does not end a bracketed name early; in a
  // single-byte code page the same text is another statement.
  std::string bracket = "select [\x81]..x] from t";
  EXPECT_EQ(RewriteForSqlite(bracket, &databases), bracket);
  codepage::SetSystemCodePage("ISO-8859-1");
  EXPECT_EQ(RewriteForSqlite(bracket, &databases), "select [\x81]..x] from t");
  databases.clear();
  EXPECT_EQ(RewriteForSqlite("select [\x81]..x from t", &databases), "select [\x81]..x from t");
  EXPECT_EQ(Join(databases), "[\x81]");
  codepage::SetSystemCodePage("GBK");
  databases.clear();
  EXPECT_EQ(RewriteForSqlite("select [\x81]..x from t", &databases), "select [\x81]..x from t");
  EXPECT_EQ(Join(databases), "");
}

TEST_F(DbSqlTest, ParameterMarkers) {
  struct Case {
    const char* sql;
    const char* expected;
    const char* names;
  };
  // Names are listed once per marker, in order and with their own spelling: ":a" and ":A" give two
  // entries, so the nth name belongs to the nth "?". A colon without a name after it stays, and so
  // does the "::" of a cast. A line comment ends at the newline, which is why :w is ignored and
  // :c_1 on the next line counts.
  const Case kCases[] = {
      {"insert into t (A, B) values(:A,:B)", "insert into t (A, B) values(?,?)", "A|B"},
      {"select * from t where a = :a or b = :A", "select * from t where a = ? or b = ?", "a|A"},
      {"select ':x', \":y\", [:z] from t -- :w\n where c = :c_1", "select ':x', \":y\", [:z] from t -- :w\n where c = ?", "c_1"},
      {"select a::int, ':' from t", "select a::int, ':' from t", ""},
      {"select : from t", "select : from t", ""},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> names;
    EXPECT_EQ(ReplaceParameterMarkers(c.sql, &names), c.expected) << c.sql;
    EXPECT_EQ(Join(names), c.names) << c.sql;
  }
}

TEST_F(DbSqlTest, DeclaredTypes) {
  struct Case {
    const char* type;
    bool known;
    TFieldKind kind;
    int size;
  };
  const Case kCases[] = {
      {"varchar(10)", true, fkString, 10},       {"VARCHAR ( 20 )", true, fkString, 20},
      {"char", true, fkString, 0},               {"nvarchar(5)", true, fkWideString, 5},
      {"nvarchar(max)", true, fkMemo, 0},        {"text", true, fkMemo, 0},
      {"int", true, fkInteger, 0},               {"INTEGER", true, fkInteger, 0},
      {"smallint", true, fkSmallint, 0},         {"tinyint", true, fkWord, 0},
      {"bigint", true, fkLargeint, 0},           {"int identity", true, fkAutoInc, 0},
      {"numeric(10,2)", true, fkBCD, 0},         {"decimal", true, fkBCD, 0},
      {"float", true, fkFloat, 0},               {"double precision", true, fkFloat, 0},
      {"real", true, fkFloat, 0},                {"money", true, fkCurrency, 0},
      {"bit", true, fkBoolean, 0},               {"boolean", true, fkBoolean, 0},
      {"date", true, fkDate, 0},                 {"time", true, fkTime, 0},
      {"datetime", true, fkDateTime, 0},         {"timestamp", true, fkDateTime, 0},
      {"blob", true, fkBlob, 0},                 {"image", true, fkBlob, 0},
      {"varbinary(16)", true, fkBytes, 16},      {"varbinary(max)", true, fkBlob, 0},
      {"uniqueidentifier", true, fkString, 38},  {"", false, fkString, 0},
      {"geometry", false, fkString, 0},          {"varchars(3)", false, fkString, 0},
  };
  // Twice over, each type asked twice in a row: an answer found again
  // (answers may be remembered) is the same, and an unknown type leaves
  // what the caller had, whatever that is.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : kCases) {
      for (const auto& [start_kind, start_size] : {std::pair{fkString, 0}, std::pair{fkBlob, 7}}) {
        TFieldKind kind = start_kind;
        int size = start_size;
        EXPECT_EQ(KindOfDeclaredType(c.type, &kind, &size), c.known) << c.type;
        EXPECT_EQ(kind, c.known ? c.kind : start_kind) << c.type;
        EXPECT_EQ(size, c.known ? c.size : start_size) << c.type;
      }
    }
  }
}

TEST_F(DbSqlTest, IsoDateTimeTexts) {
  struct Case {
    const char* text;
    bool ok;
    TDateTime value;
  };
  // A value counts days from 1899-12-30, with the time as a fraction: 2004-03-01 is day 38047, and
  // a time alone falls on day 0. Before day 0 the fraction still counts forward from midnight, so
  // 1899-12-29 06:00 is -1.25, day -1 and a quarter of a day, and not -0.75.
  const Case kCases[] = {
      {"2004-03-01 08:05:09.123", true, test::kMarch1st2004},
      {"2004-03-01T08:05:09.123", true, test::kMarch1st2004},
      {" 2004-03-01 ", true, 38047.0},
      {"1899-12-30 00:00:00", true, 0.0},
      {"1899-12-29 06:00", true, -1.25},
      {"2000-02-29", true, EncodeDateTime(2000, 2, 29)},
      {"08:05:09.123", true, test::kMarch1st2004 - 38047.0},
      {"2001-02-29", false, 0},
      {"2004-13-01", false, 0},
      {"2004-03-01 24:00:00", false, 0},
      {"2004/03/01", false, 0},
      {"2004-03-01x", false, 0},
      {"", false, 0},
  };
  for (const Case& c : kCases) {
    TDateTime value = -99;
    EXPECT_EQ(ParseIsoDateTime(c.text, &value), c.ok) << c.text;
    // The value is compared only after a successful parse. The tolerance of 1e-9 days is about
    // 0.09 milliseconds, so an error of a single millisecond would still be noticed.
    if (c.ok) {
      EXPECT_NEAR(value, c.value, 1e-9) << c.text;
    }
  }
  // Milliseconds are written only when there are some, but the time always is, even at midnight.
  EXPECT_EQ(FormatIsoDateTime(test::kMarch1st2004), "2004-03-01 08:05:09.123");
  EXPECT_EQ(FormatIsoDateTime(38047.0), "2004-03-01 00:00:00");
  EXPECT_EQ(FormatIsoDateTime(-1.25), "1899-12-29 06:00:00");
  // 23:59:59.9996 rounds into the next day, not to "24:00:00".
  EXPECT_EQ(FormatIsoDateTime(38047.0 + 86399999.6 / 86400000.0), "2004-03-02 00:00:00");
}

TEST_F(DbSqlTest, ConnectionStringsChooseTheDriver) {
  struct Case {
    const char* text;
    DriverKind kind;
  };
  const Case kCases[] = {
      {"Provider=SQLite;Data Source=Data/master.db", DriverKind::kSqlite},
      {"Provider=PostgreSQL;Server=h;Database=shift", DriverKind::kPostgres},
      {"provider = postgresql", DriverKind::kPostgres},
      {"provider = sqlite ; data source = x.db", DriverKind::kSqlite},
      {"DSN=Company;UID=sa", DriverKind::kOdbc},
      {"Driver={FreeTDS};Server=h", DriverKind::kOdbc},
      {"Provider=SQLOLEDB.1;Data Source=h", DriverKind::kOdbc},
      {"Provider=SQLNCLI11;Data Source=h", DriverKind::kOdbc},
      {"Provider=MSOLEDBSQL;Data Source=h", DriverKind::kOdbc},
      {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=x.mdb", DriverKind::kUnknownProvider},
      {"Data Source=x", DriverKind::kUnknownProvider},
      {"", DriverKind::kNone},
      {" ; ;", DriverKind::kNone},
  };
  for (const Case& c : kCases) EXPECT_EQ(KindOfConnectionString(ParseConnectionString(c.text)), c.kind) << c.text;

  std::vector<ConnectionItem> items = ParseConnectionString("Password=\"a;b\"\"c\";User ID = sa ;Name='x'");
  EXPECT_EQ(FindConnectionItem(items, "password"), "a;b\"c");
  EXPECT_EQ(FindConnectionItem(items, "USER ID"), "sa");
  EXPECT_EQ(FindConnectionItem(items, "name"), "x");
  EXPECT_EQ(FindConnectionItem(items, "missing"), "");
}

// A PostgreSQL string's items become libpq keywords, each value one value
// whatever it holds (a libpq connection string would read "host=x" inside
// a password as a keyword of its own); aliases and unknown items as the
// ADO names have them.
TEST_F(DbSqlTest, PostgresStringsMapToLibpqKeywords) {
  const std::vector<ConnectionItem> items = LibpqItems(
      "Provider=PostgreSQL;Data Source=db1;Port=5433;Initial Catalog=shift;User ID=app;"
      "Password=\"p w;host=evil dbname=x\";SSLMode=require;Persist Security Info=True;Server=ignored");
  std::string out;
  for (const ConnectionItem& item : items) out += item.name + "=[" + item.value + "] ";
  EXPECT_EQ(out, "host=[db1] port=[5433] dbname=[shift] user=[app] password=[p w;host=evil dbname=x] sslmode=[require] ");
  EXPECT_EQ(LibpqItems("Provider=PostgreSQL;Server=h;Database=d;UID=u;PWD=p").size(), 4u);
}

TEST_F(DbSqlTest, OleDbStringsMapToOdbcWithoutInjection) {
  struct Case {
    const char* ado;
    const char* driver;
    const char* odbc;
  };
  // The output has a fixed order (driver, server, database, user, password) whatever the order of
  // the input, and leaves out items that were not given. ClientCharset is added for FreeTDS only.
  // A value with a semicolon, a brace or a leading blank is wrapped in braces and each "}" in it
  // doubled: a}b;c becomes {a}}b;c}, and {x} becomes {{x}}}. The comma in "h,1433" needs no
  // braces.
  const Case kCases[] = {
      {"Provider=SQLOLEDB.1;Persist Security Info=False;User ID=sa;Password=secret;Initial Catalog=KVT;"
       "Data Source=dbhost",
       "FreeTDS", "Driver={FreeTDS};Server=dbhost;Database=KVT;UID=sa;PWD=secret;ClientCharset=UTF-8"},
      {"Provider=SQLNCLI11;Data Source=h,1433;User ID=u;Password=p", "ODBC Driver 18 for SQL Server",
       "Driver={ODBC Driver 18 for SQL Server};Server=h,1433;UID=u;PWD=p"},
      // A value cannot add an item of its own.
      {"Provider=SQLOLEDB;Data Source=h;Password=\"x;Driver=evil\"", "FreeTDS",
       "Driver={FreeTDS};Server=h;PWD={x;Driver=evil};ClientCharset=UTF-8"},
      {"Provider=SQLOLEDB;Password='a}b;c'", "FreeTDS", "Driver={FreeTDS};PWD={a}}b;c};ClientCharset=UTF-8"},
      {"Provider=SQLOLEDB;Password=\"{x}\"", "FreeTDS", "Driver={FreeTDS};PWD={{x}}};ClientCharset=UTF-8"},
      {"Provider=SQLOLEDB;Password=\" x\"", "FreeTDS", "Driver={FreeTDS};PWD={ x};ClientCharset=UTF-8"},
      // ODBC strings pass through unchanged.
      {"DSN=Company;UID=sa;PWD={a;b}", "FreeTDS", "DSN=Company;UID=sa;PWD={a;b}"},
      {"Driver={SQLite3};Database=/x/master.db", "FreeTDS", "Driver={SQLite3};Database=/x/master.db"},
  };
  for (const Case& c : kCases) EXPECT_EQ(OdbcConnectionString(c.ado, c.driver), c.odbc) << c.ado;
}

}  // namespace
}  // namespace shift::db
