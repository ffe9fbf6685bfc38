// One suite for both database drivers: every test runs over SQLite directly
// and over ODBC with the SQLite ODBC driver, on database files made in a
// temporary installation folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/CodePage.h"
#include "platform/Database.h"
#include "platform/DateTime.h"
#include "platform/Error.h"
#include "tests/common/TestEnv.h"

namespace shift {
namespace {

namespace fs = std::filesystem;

// What differs between the drivers.
struct DriverContext {
  const char* name;
  // The connection string for the main database file `path` (absolute);
  // `base_folder` is set on the connection.
  std::function<std::string(const std::string& path, const std::string& base_folder)> connection_string;
  // The kind of an expression column without declared type holding an
  // integer (SQLite reports none, the ODBC driver describes one).
  TFieldKind untyped_integer_kind;
};

// The SQLite ODBC driver: through its registered name when the driver
// manager knows it, else through the library's path (works without root).
std::string OdbcSqliteDriver() {
  std::ifstream ini("/etc/odbcinst.ini");
  std::string line;
  while (std::getline(ini, line))
    if (line.rfind("[SQLite3]", 0) == 0) return "SQLite3";
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc", "/usr/lib/odbc",
                          "/usr/lib64", "/usr/lib"}) {
    fs::path p = fs::path(dir) / "libsqlite3odbc.so";
    if (fs::exists(p)) return p.string();
  }
  return "SQLite3";
}

const DriverContext kSqlite{
    "SQLite",
    [](const std::string& path, const std::string& base_folder) {
      // A relative Data Source, resolved against the base folder, written
      // with the backslashes of a Windows configuration.
      std::string relative = fs::relative(path, base_folder).string();
      for (char& c : relative)
        if (c == '/') c = '\\';
      return "Provider=SQLite;Data Source=" + relative;
    },
    fkLargeint};

const DriverContext kOdbc{
    "ODBC",
    [](const std::string& path, const std::string&) {
      return "Driver={" + OdbcSqliteDriver() + "};Database=" + path + ";NoCreat=1";
    },
    fkInteger};

class DbConformance : public ::testing::TestWithParam<const DriverContext*> {
 protected:
  void SetUp() override {
    codepage::SetSystemCodePage("GBK");
    data_ = env_.Root() + "Data/";
    fs::create_directories(data_);
    std::ofstream(data_ + "master.db").close();  // an empty file is an empty database
    connection_.SetBaseFolder(env_.Root());
    connection_.SetConnectionString(GetParam()->connection_string(data_ + "master.db", env_.Root()));
  }

  int64_t Exec(const std::string& sql) {
    TADOQuery q(&connection_);
    q.SetSQLText(sql);
    return q.ExecSQL();
  }

  // The first column of the first row of `sql` as text.
  std::string Scalar(const std::string& sql) {
    TADOQuery q(&connection_);
    q.SetSQLText(sql);
    q.Open();
    return q.IsEmpty() ? "<none>" : q.Fields(0).AsString();
  }

  // A company database file beside the main one, with one table.
  void MakeCompany(const std::string& name) {
    std::ofstream(data_ + name + ".db").close();
    TADOConnection other;
    other.SetConnectionString("Provider=SQLite;Data Source=" + data_ + name + ".db");
    TADOQuery q(&other);
    q.SetSQLText("create table PALNO (NO001 varchar(10), NO002 varchar(20))");
    q.ExecSQL();
    q.SetSQLText("insert into PALNO values ('01', 'Day'), ('02', 'Night')");
    q.ExecSQL();
  }

  test::TestEnv env_;
  std::string data_;
  TADOConnection connection_;
};

TEST_P(DbConformance, ConnectsLazilyAndReportsTheDatabase) {
  EXPECT_FALSE(connection_.Connected());
  EXPECT_FALSE(connection_.LoginPrompt());
  EXPECT_EQ(Scalar("select 1 + 1"), "2");
  EXPECT_TRUE(connection_.Connected());
  EXPECT_EQ(connection_.DbmsName().substr(0, 6), "SQLite");
  connection_.SetConnected(false);
  EXPECT_FALSE(connection_.Connected());
}

TEST_P(DbConformance, MissingDatabaseFailsAndIsNotCreated) {
  TADOConnection c;
  c.SetBaseFolder(env_.Root());
  c.SetConnectionString(GetParam()->connection_string(data_ + "absent.db", env_.Root()));
  EXPECT_THROW(c.Open(), EDatabaseError);
  EXPECT_FALSE(c.Connected());
  EXPECT_FALSE(fs::exists(data_ + "absent.db"));
}

TEST_P(DbConformance, OpenIteratesRowsWithTypedFields) {
  Exec(
      "create table T (S varchar(10), W nvarchar(5), M text, I integer, SI smallint, TI tinyint, B bigint, "
      "F float, C money, N numeric(10,2), L bit, D date, TM time, DT datetime, BL blob, IM image)");
  Exec(
      "insert into T values ('abc', 'wide', 'memo text', 42, -7, 200, 9000000000, 1.5, 12.25, 3.75, 1, "
      "'2004-03-01', '08:05:09', '2004-03-01 08:05:09.123', x'00ff10', x'4142')");
  Exec("insert into T (S) values ('second')");
  TADOQuery q(&connection_);
  q.SetSQLText("select * from T");
  q.Open();
  ASSERT_TRUE(q.Active());
  ASSERT_EQ(q.FieldCount(), 16);
  struct Expect {
    const char* name;
    TFieldKind kind;
    int size;
    const char* text;
  };
  const Expect kFields[] = {
      {"S", fkString, 10, "abc"},          {"W", fkWideString, 5, "wide"},
      {"M", fkMemo, 0, "memo text"},       {"I", fkInteger, 0, "42"},
      {"SI", fkSmallint, 0, "-7"},         {"TI", fkWord, 0, "200"},
      {"B", fkLargeint, 0, "9000000000"},  {"F", fkFloat, 0, "1.5"},
      {"C", fkCurrency, 0, "12.25"},       {"N", fkBCD, 0, "3.75"},
      {"L", fkBoolean, 0, "True"},         {"D", fkDate, 0, nullptr},
      {"TM", fkTime, 0, nullptr},          {"DT", fkDateTime, 0, nullptr},
      {"BL", fkBlob, 0, nullptr},          {"IM", fkBlob, 0, "AB"},
  };
  for (const Expect& e : kFields) {
    SCOPED_TRACE(e.name);
    TField& f = q.FieldByName(e.name);
    EXPECT_EQ(f.Kind(), e.kind) << f.ClassName();
    EXPECT_EQ(f.Size(), e.size);
    EXPECT_FALSE(f.IsNull());
    if (e.text != nullptr) {
      EXPECT_EQ(f.AsString(), e.text);
    }
  }
  EXPECT_EQ(q.FieldByName("bl").TextView(), std::string_view("\x00\xff\x10", 3));
  EXPECT_NEAR(q.FieldByName("DT").AsDateTime(), test::kMarch1st2004, 1e-9);
  EXPECT_NEAR(q.FieldByName("D").AsDateTime(), std::trunc(test::kMarch1st2004), 1e-9);
  EXPECT_NEAR(q.FieldByName("TM").AsDateTime(), EncodeDateTime(1899, 12, 30, 8, 5, 9), 1e-9);

  EXPECT_FALSE(q.Eof());
  q.Next();
  EXPECT_FALSE(q.Eof());
  EXPECT_EQ(q.Fields(0).AsString(), "second");
  EXPECT_TRUE(q.FieldByName("I").IsNull());
  EXPECT_EQ(q.FieldByName("I").AsString(), "");
  q.Next();
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(q.RecordCount(), 2);
  q.Close();
  EXPECT_FALSE(q.Active());
  EXPECT_EQ(q.FieldCount(), 0);
}

TEST_P(DbConformance, ExpressionColumnsTakeTheirKindFromTheValue) {
  TADOQuery q(&connection_);
  q.SetSQLText("select 7 as N, 'x' as S, 2.5 as R");
  q.Open();
  EXPECT_EQ(int{q.FieldByName("N").Kind()}, int{GetParam()->untyped_integer_kind});
  EXPECT_EQ(q.FieldByName("N").AsString(), "7");
  EXPECT_TRUE(q.FieldByName("S").IsA(fkString));
  EXPECT_EQ(q.FieldByName("R").AsFloat(), 2.5);
}

TEST_P(DbConformance, ParametersBindNullsQuotesAndDateTimes) {
  Exec("create table P (K integer, S varchar(40), F float, D datetime)");
  TADOQuery q(&connection_);
  q.SetSQLText("insert into P values (:K, :S, :F, :D)");
  ASSERT_EQ(q.Parameters().Count(), 4);
  EXPECT_EQ(q.Parameters()[1].Name(), "S");
  const std::string kHostile = "O'Brien'); drop table P; --";
  q.Parameters()[0].SetValue(1);
  q.Parameters()[1].SetValue(kHostile);
  q.Parameters()[2].SetValue(2.25);
  q.Parameters()[3].SetValue(TVariant::FromDateTime(test::kMarch1st2004));
  EXPECT_EQ(q.ExecSQL(), 1);
  q.Parameters().ParamByName("k").SetValue(2);
  for (int i = 1; i < 4; ++i) q.Parameters()[i].Clear();
  EXPECT_EQ(q.ExecSQL(), 1);

  EXPECT_EQ(Scalar("select S from P where K = 1"), kHostile);
  EXPECT_EQ(Scalar("select D from P where K = 1"), FormatDateTime("c", test::kMarch1st2004));
  // Date-times are written in the engine's text form.
  EXPECT_EQ(Scalar("select cast(D as text) from P where K = 1"), "2004-03-01 08:05:09.123");
  // Nulls stay nulls, not empty texts or zeros.
  EXPECT_EQ(Scalar("select count(*) from P where K = 2 and S is null and F is null and D is null"), "1");

  // A name used twice is one parameter bound at both places.
  TADOQuery twice(&connection_);
  twice.SetSQLText("select count(*) from P where K = :k or K = :K + 1");
  ASSERT_EQ(twice.Parameters().Count(), 1);
  twice.Parameters()[0].SetValue(1);
  twice.Open();
  EXPECT_EQ(twice.Fields(0).AsString(), "2");
}

TEST_P(DbConformance, TextsAreConvertedBetweenTheCodePageAndTheDatabase) {
  Exec("create table U (S varchar(20))");
  const std::string kText = codepage::Local("班次 shift");
  TADOQuery q(&connection_);
  q.SetSQLText("insert into U values (:S)");
  q.Parameters()[0].SetValue(kText);
  q.ExecSQL();
  EXPECT_EQ(Scalar("select S from U"), kText);
  // Stored as UTF-8.
  EXPECT_EQ(Scalar("select hex(S) from U"), "E78FADE6ACA1207368696674");
  EXPECT_EQ(Scalar("select S from U where S = '" + kText + "'"), kText);
}

TEST_P(DbConformance, PreparedStatementIsReusedWithNewValues) {
  Exec("create table R (K integer)");
  TADOQuery insert(&connection_);
  insert.SetSQLText("insert into R values (:K)");
  insert.SetPrepared(true);
  for (int k = 1; k <= 3; ++k) {
    insert.Parameters()[0].SetValue(k);
    EXPECT_EQ(insert.ExecSQL(), 1);
  }
  insert.SetPrepared(false);
  EXPECT_EQ(Scalar("select group_concat(K) from R"), "1,2,3");

  TADOQuery select(&connection_);
  select.SetSQLText("select K from R where K > :K order by K");
  select.SetPrepared(true);
  select.Parameters()[0].SetValue(1);
  select.Open();
  EXPECT_EQ(select.RecordCount(), 2);
  select.Close();
  select.Parameters()[0].SetValue(2);
  select.Open();
  EXPECT_EQ(select.RecordCount(), 1);
  EXPECT_EQ(select.Fields(0).AsString(), "3");
}

// The same text run again, on a connection that may keep it compiled,
// follows what happened to the database in between, and fails exactly as a
// connection that never ran it.
TEST_P(DbConformance, StatementRunAgainFollowsTheChangedDatabase) {
  const std::string sql = "select * from T order by 1";
  auto run = [&](TADOConnection& connection) {
    TADOQuery q(&connection);
    q.SetSQLText(sql);
    q.Open();
    std::string out;
    for (int i = 0; i < q.FieldCount(); ++i) out += q.Fields(i).FieldName() + " ";
    for (q.First(); !q.Eof(); q.Next())
      for (int i = 0; i < q.FieldCount(); ++i) out += q.Fields(i).AsString() + " ";
    return out;
  };
  auto failure = [&](TADOConnection& connection) {
    try {
      run(connection);
    } catch (const EDatabaseError& e) {
      return e.Message();
    }
    return std::string("no failure");
  };
  Exec("create table T (K integer)");
  Exec("insert into T values (1)");
  EXPECT_EQ(run(connection_), "K 1 ");
  Exec("insert into T values (2)");
  EXPECT_EQ(run(connection_), "K 1 2 ");
  Exec("drop table T");
  Exec("create table T (A varchar(5), B integer)");
  Exec("insert into T values ('x', 7)");
  EXPECT_EQ(run(connection_), "A B x 7 ");
  Exec("drop table T");
  TADOConnection fresh;
  fresh.SetBaseFolder(env_.Root());
  fresh.SetConnectionString(GetParam()->connection_string(data_ + "master.db", env_.Root()));
  const std::string expected = failure(fresh);
  EXPECT_NE(expected, "no failure");
  EXPECT_EQ(failure(connection_), expected);
  EXPECT_EQ(failure(connection_), expected);
  Exec("create table T (K integer)");
  EXPECT_EQ(run(connection_), "K ");
}

TEST_P(DbConformance, ExecSqlReportsRowsAffectedAndErrors) {
  Exec("create table A (K integer, V varchar(5))");
  EXPECT_EQ(Exec("insert into A values (1, 'a'), (2, 'b'), (3, 'c')"), 3);
  EXPECT_EQ(Exec("update A set V = 'x' where K >= 2"), 2);
  EXPECT_EQ(Exec("delete from A where K = 9"), 0);
  EXPECT_EQ(Exec("delete from A"), 3);
  try {
    Exec("insert into NoSuchTable values (1)");
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(e.Message().find("NoSuchTable"), std::string::npos) << e.Message();
    ASSERT_FALSE(e.Errors().empty());
    EXPECT_FALSE(e.Errors()[0].message.empty());
  }
  // The query that failed serves the next statement.
  TADOQuery q(&connection_);
  q.SetSQLText("select * from NoSuchTable");
  EXPECT_THROW(q.Open(), EDatabaseError);
  EXPECT_FALSE(q.Active());
  q.SetSQLText("select count(*) from A");
  q.Open();
  EXPECT_EQ(q.Fields(0).AsString(), "0");
}

TEST_P(DbConformance, RollbackLeavesNoTableAndCommitKeepsRows) {
  EXPECT_EQ(connection_.BeginTrans(), 1);
  EXPECT_TRUE(connection_.InTransaction());
  EXPECT_THROW(connection_.BeginTrans(), EDatabaseError);
  Exec("create table ##WS_20040301083005123( NO001 varchar(10), NP002 integer,)");
  Exec("insert into ##WS_20040301083005123 values ('01', 1)");
  EXPECT_EQ(Scalar("select count(*) from ##WS_20040301083005123"), "1");
  connection_.RollbackTrans();
  EXPECT_FALSE(connection_.InTransaction());
  EXPECT_EQ(Scalar("select count(*) from sqlite_master where name like '##WS%'"), "0");
  EXPECT_THROW(connection_.RollbackTrans(), EDatabaseError);

  connection_.BeginTrans();
  Exec("create table K (V integer)");
  Exec("insert into K values (5)");
  connection_.CommitTrans();
  EXPECT_EQ(Scalar("select V from K"), "5");
}

TEST_P(DbConformance, CompanyDatabaseIsAttachedOnFirstUse) {
  MakeCompany("CO01");
  TADOQuery q(&connection_);
  q.SetSQLText("select NO002 from CO01..PALNO as PALNO where NO001 = '02'");
  q.Open();
  EXPECT_EQ(q.Fields(0).AsString(), "Night");
  q.Close();
  // Attached once; later statements use it again, in any letter case.
  EXPECT_EQ(Scalar("select count(*) from co01..PALNO"), "2");
}

TEST_P(DbConformance, CompanyDatabaseThatIsMissingOrNotAnIdentifierFails) {
  MakeCompany("CO01");
  struct Case {
    const char* sql;
    const char* file_not_created;
  };
  const Case kCases[] = {
      {"select * from NOPE..PALNO", "NOPE.db"},
      {"select * from [CO01]..PALNO", nullptr},
      {"select * from \"CO01\"..PALNO", nullptr},
      {"select * from CO-01..PALNO", "01.db"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    TADOQuery q(&connection_);
    q.SetSQLText(c.sql);
    EXPECT_THROW(q.Open(), EDatabaseError);
    if (c.file_not_created != nullptr) {
      EXPECT_FALSE(fs::exists(data_ + c.file_not_created));
    }
  }
  // The connection still works, and so does the real company.
  EXPECT_EQ(Scalar("select count(*) from CO01..PALNO"), "2");
}

TEST_P(DbConformance, RewritesLeaveLiteralsAndQuotedNamesAlone) {
  TADOQuery q(&connection_);
  q.SetSQLText("select 'CO01..PALNO' as A, '##T' as B, 'x,)' as C, \"##T\" as D from (select '##T' as \"##T\")");
  q.Open();
  EXPECT_EQ(q.FieldByName("A").AsString(), "CO01..PALNO");
  EXPECT_EQ(q.FieldByName("B").AsString(), "##T");
  EXPECT_EQ(q.FieldByName("C").AsString(), "x,)");
  EXPECT_EQ(q.FieldByName("D").AsString(), "##T");
  // A ":name" inside a literal is no parameter.
  TADOQuery p(&connection_);
  p.SetSQLText("select ':K' as A, :K as B");
  ASSERT_EQ(p.Parameters().Count(), 1);
  p.Parameters()[0].SetValue("v");
  p.Open();
  EXPECT_EQ(p.FieldByName("A").AsString(), ":K");
  EXPECT_EQ(p.FieldByName("B").AsString(), "v");
}

TEST_P(DbConformance, ConnectionClosesItsDataSets) {
  TADOQuery a(&connection_), b(&connection_);
  a.SetSQLText("select 1");
  b.SetSQLText("select 2");
  a.Open();
  b.Open();
  connection_.CloseDataSets();
  EXPECT_FALSE(a.Active());
  EXPECT_FALSE(b.Active());
  a.Open();
  connection_.Close();
  EXPECT_FALSE(a.Active());
  EXPECT_FALSE(connection_.Connected());
  // A query outliving its connection is detached, not dangling.
  auto owner = std::make_unique<TADOConnection>();
  owner->SetConnectionString(connection_.ConnectionString());
  owner->SetBaseFolder(env_.Root());
  TADOQuery c(owner.get());
  c.SetSQLText("select 3");
  c.Open();
  owner.reset();
  EXPECT_FALSE(c.Active());
  EXPECT_EQ(c.Connection(), nullptr);
  EXPECT_THROW(c.Open(), EDatabaseError);
}

TEST_P(DbConformance, SqlTextReadsBackAsCrLfLines) {
  TADOQuery q(&connection_);
  q.SetSQLText("select 1\nunion all select 2\r\n");
  EXPECT_EQ(q.SQLText(), "select 1\r\nunion all select 2\r\n");
  q.Open();
  EXPECT_EQ(q.RecordCount(), 2);
  // The execute-no-records option refuses to open but executes.
  q.Close();
  q.SetExecuteOptions(eoExecuteNoRecords);
  EXPECT_THROW(q.Open(), EDatabaseError);
  EXPECT_EQ(q.ExecSQL(), 0);
}

// The ADO string of the SQL Server providers reaches the ODBC driver named by
// SHIFT_ODBC_DRIVER with its items mapped (the SQLite ODBC driver reads its
// file from the Database item, which Initial Catalog becomes).
TEST(DbOdbcMapping, OleDbStringConnectsThroughTheConfiguredDriver) {
  test::TestEnv env;
  std::string path = env.Root() + "master.db";
  std::ofstream(path).close();
  const char* previous = std::getenv("SHIFT_ODBC_DRIVER");
  std::string saved = previous != nullptr ? previous : "";
  setenv("SHIFT_ODBC_DRIVER", OdbcSqliteDriver().c_str(), 1);
  TADOConnection c;
  c.SetConnectionString("Provider=SQLOLEDB.1;Persist Security Info=True;User ID=sa;Password=x;Initial Catalog=" +
                        path + ";Data Source=ignored");
  TADOQuery q(&c);
  q.SetSQLText("select 40 + 2");
  EXPECT_NO_THROW(q.Open());
  if (previous != nullptr) setenv("SHIFT_ODBC_DRIVER", saved.c_str(), 1);
  else unsetenv("SHIFT_ODBC_DRIVER");
  ASSERT_TRUE(q.Active());
  EXPECT_EQ(q.Fields(0).AsString(), "42");
  EXPECT_EQ(c.DbmsName().substr(0, 6), "SQLite");
}

INSTANTIATE_TEST_SUITE_P(Drivers, DbConformance, ::testing::Values(&kSqlite, &kOdbc),
                         [](const ::testing::TestParamInfo<const DriverContext*>& info) {
                           return std::string(info.param->name);
                         });

}  // namespace
}  // namespace shift
