// One suite for the database paths: every test runs over SQLite directly
// and over ODBC with the SQLite ODBC driver, on database files made in a
// temporary installation folder, and over ODBC with psqlODBC and over the
// library's own PostgreSQL driver on a database of its own made on the
// private PostgreSQL cluster of the tests (company databases there are
// schemas).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "platform/CodePage.h"
#include "platform/Database.h"
#include "platform/DateTime.h"
#include "platform/Error.h"
#include "tests/common/TestEnv.h"
#include "tests/platform/pg_cluster.h"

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
  // Whether the engine's own reading checks a statement under a read policy
  // (the SQLite authorizer, PostgreSQL's grammar); otherwise only the
  // parameter markers are refused and the driver gets the read-only hint.
  bool checks_read_policy;
  // Whether the driver stops a statement at its query timeout.
  bool keeps_deadline;
  // The kind of the failure of a statement on a file that is no database.
  EDatabaseError::Kind not_a_database;
  // The start of the DBMS name the driver reports.
  const char* dbms_name = "SQLite";
  // A database server: every test gets a database of its own, company
  // databases are its schemas, there are no database files, and the SQL
  // that looks at the engine's own catalogue is PostgreSQL's.
  bool server = false;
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
    fkLargeint, true, true, EDatabaseError::kConnection};

const DriverContext kOdbc{
    "ODBC",
    [](const std::string& path, const std::string&) {
      return "Driver={" + OdbcSqliteDriver() + "};Database=" + path + ";NoCreat=1";
    },
    fkInteger, false, false, EDatabaseError::kStatement};

// The database of the running test on the PostgreSQL cluster: the main
// database file "master.db" stands for it; any other file name names a
// database that does not exist.
std::string g_pg_database;

const DriverContext kPostgres{
    "PostgreSQL",
    [](const std::string& path, const std::string&) {
      const std::string stem = fs::path(path).stem().string();
      const std::string connection = test::PgCluster::Shared().AdminConnection();
      return connection.substr(0, connection.find(";Database=")) +
             ";Database=" + (stem == "master" ? g_pg_database : "no_" + stem) +
             connection.substr(connection.find(";UID="));
    },
    fkInteger, true, true, EDatabaseError::kConnection, "PostgreSQL", true};

// The same database through the library's PostgreSQL driver over libpq.
const DriverContext kPostgresNative{
    "PostgreSQLNative",
    [](const std::string& path, const std::string&) {
      const std::string stem = fs::path(path).stem().string();
      const std::string connection = test::PgCluster::Shared().AdminConnection(true);
      return connection.substr(0, connection.find(";Database=")) +
             ";Database=" + (stem == "master" ? g_pg_database : "no_" + stem) +
             connection.substr(connection.find(";UID="));
    },
    fkInteger, true, true, EDatabaseError::kConnection, "PostgreSQL", true};

class DbConformance : public ::testing::TestWithParam<const DriverContext*> {
 protected:
  void SetUp() override {
    if (GetParam()->server) {
      SHIFT_REQUIRE_POSTGRES();
      static int serial = 0;
      g_pg_database = "conformance_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
      const std::string out = test::PgCluster::Shared().Psql("CREATE DATABASE " + g_pg_database + ";", "postgres");
      ASSERT_EQ(out, "") << "the test database was not made";
      made_database_ = g_pg_database;
    }
    codepage::SetSystemCodePage("GBK");
    data_ = env_.Root() + "Data/";
    fs::create_directories(data_);
    std::ofstream(data_ + "master.db").close();  // an empty file is an empty database
    connection_.SetBaseFolder(env_.Root());
    connection_.SetConnectionString(GetParam()->connection_string(data_ + "master.db", env_.Root()));
    // The cluster's administrator makes the test's tables.
    connection_.SetAllowPrivilegedLogin(true);
  }

  void TearDown() override {
    if (made_database_.empty()) return;
    connection_.Close();
    test::PgCluster::Shared().Psql("DROP DATABASE IF EXISTS " + made_database_ + " WITH (FORCE);", "postgres");
  }

  bool Server() const { return GetParam()->server; }

  // Engine spellings of what the tests look at.
  std::string HexOf(const std::string& column) const {
    return Server() ? "upper(encode(convert_to(" + column + ", 'UTF8'), 'hex'))" : "hex(" + column + ")";
  }
  std::string ListOf(const std::string& column) const {
    return Server() ? "string_agg(cast(" + column + " as text), ',' order by " + column + ")"
                    : "group_concat(" + column + ")";
  }
  // How many tables (of the session too) have a name LIKE `pattern`.
  std::string TablesLike(const std::string& pattern) const {
    return Server() ? "select count(*) from pg_tables where tablename like '" + pattern + "'"
                    : "select count(*) from sqlite_master where name like '" + pattern + "'";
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

  // A company database file beside the main one (a schema on a server),
  // with one table.
  void MakeCompany(const std::string& name) {
    if (Server()) {
      Exec("create schema \"" + name + "\"");
      Exec("create table " + name + "..PALNO (NO001 varchar(10), NO002 varchar(20))");
      Exec("insert into " + name + "..PALNO values ('01', 'Day'), ('02', 'Night')");
      return;
    }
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
  std::string made_database_;
  TADOConnection connection_;
};

TEST_P(DbConformance, ConnectsLazilyAndReportsTheDatabase) {
  EXPECT_FALSE(connection_.Connected());
  EXPECT_FALSE(connection_.LoginPrompt());
  EXPECT_EQ(Scalar("select 1 + 1"), "2");
  EXPECT_TRUE(connection_.Connected());
  EXPECT_EQ(connection_.DbmsName().rfind(GetParam()->dbms_name, 0), 0u) << connection_.DbmsName();
  connection_.SetConnected(false);
  EXPECT_FALSE(connection_.Connected());
}

TEST_P(DbConformance, MissingDatabaseFailsAndIsNotCreated) {
  TADOConnection c;
  c.SetBaseFolder(env_.Root());
  c.SetConnectionString(GetParam()->connection_string(data_ + "absent.db", env_.Root()));
  c.SetAllowPrivilegedLogin(true);
  EXPECT_THROW(c.Open(), EDatabaseError);
  EXPECT_FALSE(c.Connected());
  EXPECT_FALSE(fs::exists(data_ + "absent.db"));
}

TEST_P(DbConformance, OpenIteratesRowsWithTypedFields) {
  // PostgreSQL has no "blob" and spells binary literals otherwise.
  Exec(
      "create table T (S varchar(10), W nvarchar(5), M text, I integer, SI smallint, TI tinyint, B bigint, "
      "F float, C money, N numeric(10,2), L bit, D date, TM time, DT datetime, BL " +
      std::string(Server() ? "varbinary(10)" : "blob") + ", IM image)");
  Exec(
      "insert into T values ('abc', 'wide', 'memo text', 42, -7, 200, 9000000000, 1.5, 12.25, 3.75, '1', "
      "'2004-03-01', '08:05:09', '2004-03-01 08:05:09.123', " +
      std::string(Server() ? "'\\x00ff10', '\\x4142'" : "x'00ff10', x'4142'") + ")");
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
  // PostgreSQL stores nvarchar as varchar, tinyint as smallint and money
  // as numeric(19,4) (the dialect's type mapping).
  const bool pg = Server();
  const Expect kFields[] = {
      {"S", fkString, 10, "abc"},          {"W", pg ? fkString : fkWideString, 5, "wide"},
      {"M", fkMemo, 0, "memo text"},       {"I", fkInteger, 0, "42"},
      {"SI", fkSmallint, 0, "-7"},         {"TI", pg ? fkSmallint : fkWord, 0, "200"},
      {"B", fkLargeint, 0, "9000000000"},  {"F", fkFloat, 0, "1.5"},
      {"C", pg ? fkBCD : fkCurrency, 0, "12.25"},       {"N", fkBCD, 0, "3.75"},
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
  // A text literal is of PostgreSQL's unbounded type text.
  EXPECT_TRUE(q.FieldByName("S").IsA(Server() ? fkMemo : fkString)) << q.FieldByName("S").ClassName();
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
  EXPECT_EQ(Scalar("select " + HexOf("S") + " from U"), "E78FADE6ACA1207368696674");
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
  EXPECT_EQ(Scalar("select " + ListOf("K") + " from R"), "1,2,3");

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
  // "select *" spells no column: PostgreSQL reports the names folded to
  // lower case.
  auto name = [&](std::string n) {
    if (Server())
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
  };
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
  EXPECT_EQ(run(connection_), name("K") + " 1 ");
  Exec("insert into T values (2)");
  EXPECT_EQ(run(connection_), name("K") + " 1 2 ");
  Exec("drop table T");
  Exec("create table T (A varchar(5), B integer)");
  Exec("insert into T values ('x', 7)");
  EXPECT_EQ(run(connection_), name("A") + " " + name("B") + " x 7 ");
  Exec("drop table T");
  TADOConnection fresh;
  fresh.SetBaseFolder(env_.Root());
  fresh.SetConnectionString(GetParam()->connection_string(data_ + "master.db", env_.Root()));
  fresh.SetAllowPrivilegedLogin(true);
  const std::string expected = failure(fresh);
  EXPECT_NE(expected, "no failure");
  EXPECT_EQ(failure(connection_), expected);
  EXPECT_EQ(failure(connection_), expected);
  Exec("create table T (K integer)");
  EXPECT_EQ(run(connection_), name("K") + " ");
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
    // PostgreSQL names the table folded to lower case.
    EXPECT_NE(e.Message().find(Server() ? "nosuchtable" : "NoSuchTable"), std::string::npos) << e.Message();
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
  EXPECT_EQ(Scalar(TablesLike("##WS%")), "0");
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
  // Attached once; later statements use it again, in any letter case (a
  // schema is named exactly).
  if (!Server()) {
    EXPECT_EQ(Scalar("select count(*) from co01..PALNO"), "2");
  }
  EXPECT_EQ(Scalar("select count(*) from CO01..PALNO"), "2");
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
  q.SetSQLText("select 'CO01..PALNO' as A, '##T' as B, 'x,)' as C, \"##T\" as D from (select '##T' as \"##T\") as Q");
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
  owner->SetAllowPrivilegedLogin(true);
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

// --------------------------------------------------------------- guarded runs

// The outcome of one run: whether it failed and how.
struct Outcome {
  bool failed = false;
  EDatabaseError::Kind kind = EDatabaseError::kStatement;
  std::string message;
  std::string rows;  // the first column of every row, "|" after each
};

const char* KindName(EDatabaseError::Kind kind) {
  switch (kind) {
    case EDatabaseError::kStatement: return "statement";
    case EDatabaseError::kConnection: return "connection";
    case EDatabaseError::kDeadline: return "deadline";
    case EDatabaseError::kRefused: return "refused";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (!o.failed) return out << "rows [" << o.rows << "]";
  return out << KindName(o.kind) << ": " << o.message;
}

// A master database with the company table and a canary, two company
// databases with shift tables, a secret and a canary of their own; request
// statements of company 01 may read its PALNO and PALNP.
class DbGuard : public DbConformance {
 protected:
  void SetUp() override {
    DbConformance::SetUp();
    Exec("create table KVTMB (MB001 varchar(10), MB003 varchar(20))");
    Exec("insert into KVTMB values ('01', 'CO01'), ('02', 'CO02')");
    Exec("create table CANARY (NOTE varchar(20))");
    Exec("insert into CANARY values ('master intact')");
    MakeCompany("CO01");
    MakeCompany("CO02");
    Exec("create table CO01..PALNP (NP001 varchar(10), NP002 integer)");
    Exec("insert into CO01..PALNP values ('01', 1), ('01', 2)");
    Exec("create table CO01..SECRET (S varchar(20))");
    Exec("insert into CO01..SECRET values ('hidden')");
    Exec("create table CO01..CANARY (NOTE varchar(20))");
    Exec("insert into CO01..CANARY values ('company intact')");
    Exec("update CO02..PALNO set NO002 = 'Other company'");
    policy_.database = "CO01";
    policy_.tables = {"PALNO", "palnp"};
    before_ = State();
  }

  // Runs `sql` through a query, under `policy` when given.
  Outcome Run(const std::string& sql, const TReadPolicy* policy, bool open = true) {
    Outcome o;
    TADOQuery q(&connection_);
    q.SetReadPolicy(policy);
    q.SetSQLText(sql);
    try {
      if (open) {
        q.Open();
        for (q.First(); !q.Eof(); q.Next()) o.rows += q.Fields(0).AsString() + "|";
      } else {
        q.ExecSQL();
      }
    } catch (const EDatabaseError& e) {
      o.failed = true;
      o.kind = e.FailureKind();
      o.message = e.Message();
    }
    return o;
  }

  // A request statement of company 01 around a condition.
  Outcome Request(const std::string& condition) {
    return Run("select NO001 from (select NO001, NO002 from CO01..PALNO as PALNO) as Object where (" + condition +
                   ") order by NO001",
               &policy_);
  }

  // Every row of every table and every file of the data folder, read past
  // the library.
  std::string State() {
    std::string out;
    for (const auto& entry : fs::directory_iterator(data_)) out += entry.path().filename().string() + " ";
    if (Server()) {
      return out + test::PgCluster::Shared().Psql(
                       "select string_agg(MB001 || MB003, ',' order by MB001) from KVTMB;"
                       "select string_agg(NOTE, ',') from CANARY;"
                       "select string_agg(NO001 || NO002, ',' order by NO001) from \"CO01\".PALNO;"
                       "select string_agg(NP001 || NP002, ',' order by NP002) from \"CO01\".PALNP;"
                       "select string_agg(S, ',') from \"CO01\".SECRET;"
                       "select string_agg(NOTE, ',') from \"CO01\".CANARY;"
                       "select string_agg(NO001 || NO002, ',' order by NO001) from \"CO02\".PALNO;"
                       "select string_agg(schemaname || '.' || tablename, ',' order by 1) from pg_tables "
                       "where schemaname not in ('pg_catalog', 'information_schema');"
                       "select string_agg(nspname, ',' order by 1) from pg_namespace;"
                       "select string_agg(proname, ',' order by 1) from pg_proc p join pg_namespace n on "
                       "n.oid = p.pronamespace where nspname not in ('pg_catalog', 'information_schema');",
                       g_pg_database);
    }
    TADOConnection plain;
    plain.SetConnectionString("Provider=SQLite;Data Source=" + data_ + "master.db");
    TADOQuery q(&plain);
    for (const char* sql :
         {"select group_concat(MB001 || MB003) from KVTMB", "select group_concat(NOTE) from CANARY",
          "select group_concat(NO001 || NO002) from CO01..PALNO", "select group_concat(NP001 || NP002) from CO01..PALNP",
          "select group_concat(S) from CO01..SECRET", "select group_concat(NOTE) from CO01..CANARY",
          "select group_concat(NO001 || NO002) from CO02..PALNO",
          "select group_concat(type || name) from sqlite_master",
          "select group_concat(type || name) from CO01..sqlite_master"}) {
      q.SetSQLText(sql);
      q.Open();
      out += q.Fields(0).AsString() + "\n";
      q.Close();
    }
    return out;
  }

  TReadPolicy policy_;
  std::string before_;
};

// One text is one statement, on every statement the library runs: what
// follows the first one is refused, and never runs.
TEST_P(DbGuard, StackedStatementsNeverRun) {
  const std::string kStacked[] = {
      "select 1; delete from CO01..CANARY",
      "select 1;delete from CANARY;",
      "select NO001 from CO01..PALNO ;\r\n update CO01..PALNO set NO002 = 'x'",
      "select 1; vacuum into '" + data_ + "copy.db'",
      "select 1; attach '" + data_ + "new.db' as N",
      "select 1;; drop table CANARY",
      "select 1; -- a comment is a second statement too",
      std::string("select 1\0; delete from CANARY", 30),
  };
  for (const std::string& sql : kStacked) {
    for (const TReadPolicy* policy : {static_cast<const TReadPolicy*>(nullptr), static_cast<const TReadPolicy*>(&policy_)}) {
      SCOPED_TRACE(sql + (policy != nullptr ? " (request)" : " (library)"));
      const Outcome open = Run(sql, policy);
      EXPECT_TRUE(open.failed) << open;
      EXPECT_TRUE(Run(sql, policy, false).failed);
    }
  }
  EXPECT_EQ(State(), before_);
  // A statement with its ";" and blanks after it is one statement.
  EXPECT_EQ(Run("select NO001 from CO01..PALNO order by 1;", &policy_).rows, "01|02|");
  EXPECT_EQ(Run("select 7 ; \t\r\n\f\v", nullptr).rows, "7|");
}

// Tokens that SQLite reads as one parameter with anything inside, so that a
// quote inside opens no literal: under a policy any marker is refused, by
// the library's reading and by the engine's.
TEST_P(DbGuard, ParameterMarkersAreRefusedUnderAPolicy) {
  struct Case {
    const char* condition;
    bool library_sees;  // the library's own reading finds the marker
  };
  const Case kCases[] = {
      {"NO001 = $a(') or 1 = 1 or NO001 = $b(')", false},
      {"NO001 = @a(') or 1 = 1 or NO001 = @b(')", false},
      {"NO001 = :a(') or 1 = 1 or NO001 = :b(')", true},
      {"NO001 = #a(') or 1 = 1 or NO001 = #b(')", false},
      {"NO001 = ?", true},
      {"NO001 = ?1", true},
      {"NO001 = :K", true},
      {"NO001 in (select NO001 from CO01..PALNO where NO002 = $x)", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.condition);
    const Outcome o = Request(c.condition);
    // Never run; refused wherever the engine's or the library's reading
    // sees the marker (the SQLite ODBC driver counts only "?" and fails
    // the others as statements).
    EXPECT_TRUE(o.failed) << o;
    if (c.library_sees || GetParam()->checks_read_policy) {
      EXPECT_EQ(o.kind, EDatabaseError::kRefused) << o;
      // PostgreSQL's grammar reads no marker in most of them: it refuses
      // them for what it reads there.
      if (c.library_sees || !Server()) {
        EXPECT_NE(o.message.find("parameter markers"), std::string::npos) << o;
      }
    }
  }
  EXPECT_EQ(State(), before_);
  // A "?" in a literal is text.
  EXPECT_EQ(Request("NO002 <> '?' and NO002 <> ':K'").rows, "01|02|");
  // The library's own statements keep their markers.
  TADOQuery q(&connection_);
  q.SetSQLText("select count(*) from CO01..PALNO where NO001 = :K");
  q.Parameters()[0].SetValue("02");
  q.Open();
  EXPECT_EQ(q.Fields(0).AsString(), "1");
}

// Under a policy a statement may only read the policy's tables of its
// database and call the plain functions; everything else is refused before
// it runs, and nothing changes.
TEST_P(DbGuard, PolicyRefusesWhatARequestMayNotDo) {
  if (!GetParam()->checks_read_policy) GTEST_SKIP() << "the driver checks no read policy";
  const std::string kStatements[] = {
      // Writes and everything else that is no select.
      "delete from CO01..CANARY",
      "update CO01..PALNO set NO002 = 'x'",
      "insert into CO01..CANARY values ('x')",
      "create table CO01..T (a)",
      "drop table CO01..CANARY",
      "attach '" + data_ + "new.db' as N",
      "detach CO01",
      "pragma writable_schema = 1",
      "begin",
      "vacuum into '" + data_ + "copy.db'",
      "vacuum",
      "reindex",
      "analyze",
  };
  for (const std::string& sql : kStatements) {
    SCOPED_TRACE(sql);
    const Outcome o = Run(sql, &policy_, false);
    EXPECT_TRUE(o.failed && o.kind == EDatabaseError::kRefused) << o;
  }
  const char* kConditions[] = {
      // Other tables, of this database, of the main one, of other companies.
      "exists (select 1 from KVTMB)",
      "NO001 in (select MB001 from KVTMB)",
      "exists (select 1 from main.KVTMB where MB003 = 'CO01')",
      "exists (select 1 from CANARY)",
      "NO001 in (select S from CO01..SECRET)",
      "exists (select 1 from CO01.SECRET where S like 'h%')",
      "exists (select 1 from CO02..PALNO)",
      "exists (select 1 from CO02.PALNO)",
      "NO001 in (select NO001 from CO02.PALNO)",
      // The schema tables and the table-valued functions.
      "exists (select 1 from sqlite_master)",
      "exists (select 1 from sqlite_schema where name = 'CANARY')",
      "exists (select 1 from CO01.sqlite_master)",
      "exists (select 1 from sqlite_temp_master)",
      "exists (select 1 from pragma_table_info('KVTMB'))",
      "exists (select 1 from pragma_database_list where file like '%CO02%')",
      "exists (select 1 from json_each('[1]'))",
      // Functions outside the plain ones.
      "load_extension('/lib/x86_64-linux-gnu/libc.so.6') is null",
      "fts3_tokenizer('simple') is not null",
      "length(printf('%.*c', 900000000, 'x')) > 0",
      "format('%d', 1) = '1'",
      "length(randomblob(1000000)) > 0",
      "length(zeroblob(1000000)) > 0",
      "sqlite_version() <> ''",
      "random() <> 0",
      // Recursive queries, even over allowed tables.
      "exists (with recursive r(n) as (select 1 union all select n + 1 from r) select 1 from r)",
      "exists (with recursive r(n) as (select NO001 from CO01..PALNO union all select n from r) select 1 from r)",
  };
  for (const char* condition : kConditions) {
    SCOPED_TRACE(condition);
    const Outcome o = Request(condition);
    EXPECT_TRUE(o.failed && o.kind == EDatabaseError::kRefused) << o;
  }
  EXPECT_EQ(State(), before_);
  EXPECT_FALSE(fs::exists(data_ + "copy.db"));
  EXPECT_FALSE(fs::exists(data_ + "new.db"));
}

// What a request may do keeps working: subqueries on the allowed tables, the
// plain functions, any letter case of the names.
TEST_P(DbGuard, PolicyLetsRequestsReadTheirTables) {
  enum Engines { kAll, kSqliteOnly, kServerOnly };
  struct Case {
    const char* condition;
    const char* rows;
    Engines engines = kAll;
  };
  const Case kCases[] = {
      {"1 = 1", "01|02|"},
      {"NO001 in (select NO001 from CO01..PALNO where NO002 = 'Night')", "02|"},
      {"NO001 in (select no001 from co01..palno where no002 = 'Night')", "02|", kSqliteOnly},
      {"NO001 in (select no001 from CO01..palno where no002 = 'Night')", "02|"},
      {"(select count(*) from CO01..PALNP where NP001 = NO001) = 2", "01|"},
      {"exists (select NP001 from CO01..PALNP where NP001 = NO001 and NP002 > 1)", "01|"},
      {"exists (with x as (select NO001 as k from CO01..PALNO) select k from x where k = NO001 and k > '01')", "02|"},
      {"upper(NO002) = 'DAY' and substr(NO001, 1, 1) = '0' and length(trim(NO001)) = 2", "01|"},
      {"coalesce(NO002, '') like 'N%' and ifnull(null, 1) = 1 and instr(NO002, 'ight') = 2", "02|", kSqliteOnly},
      {"coalesce(NO002, '') like 'N%' and nullif(NO001, '01') = '02' and position('ight' in NO002) = 2", "02|",
       kServerOnly},
      {"abs(-1) = 1 and round(1.4) = 1 and cast(NO001 as integer) = 2 and typeof(NO001) = 'text'", "02|",
       kSqliteOnly},
      {"abs(-1) = 1 and round(1.4) = 1 and cast(NO001 as integer) = 2", "02|", kServerOnly},
      {"date('2004-03-01') = '2004-03-01' and strftime('%Y', '2004-03-01') = '2004' and NO001 between '01' and '01'",
       "01|", kSqliteOnly},
      {"cast('2004-03-01' as date) = date '2004-03-01' and extract(year from date '2004-03-01') = 2004 and NO001 "
       "between '01' and '01'",
       "01|", kServerOnly},
      {"NO001 = (select max(NO001) from CO01..PALNO) or NO001 in ('x', 'y')", "02|"},
  };
  for (const Case& c : kCases) {
    if (c.engines == (Server() ? kSqliteOnly : kServerOnly)) continue;
    SCOPED_TRACE(c.condition);
    const Outcome o = Request(c.condition);
    EXPECT_FALSE(o.failed) << o;
    EXPECT_EQ(o.rows, c.rows);
  }
  // The main database as the policy's database.
  TReadPolicy master;
  master.tables = {"KVTMB"};
  EXPECT_EQ(Run("select MB003 from KVTMB where MB001 in (select MB001 from " + std::string(Server() ? "public" : "main") +
                    ".KVTMB) order by 1",
                &master)
                .rows,
            "CO01|CO02|");
  EXPECT_EQ(State(), before_);
}

// A statement compiled under a policy never serves a run without it or under
// another one, and the other way round, however often the text comes again.
TEST_P(DbGuard, StatementsOfOnePolicyServeNoOther) {
  if (!GetParam()->checks_read_policy) GTEST_SKIP() << "the driver checks no read policy";
  const std::string sql = "select MB003 from KVTMB order by 1";
  TReadPolicy master;
  master.tables = {"KVTMB"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Run(sql, nullptr).rows, "CO01|CO02|");
    EXPECT_EQ(Run(sql, &policy_).kind, EDatabaseError::kRefused);
    EXPECT_EQ(Run(sql, &master).rows, "CO01|CO02|");
    EXPECT_EQ(Run(sql, &policy_).kind, EDatabaseError::kRefused);
  }
  // A prepared query that changes its policy compiles again.
  TADOQuery q(&connection_);
  q.SetSQLText(sql);
  q.SetPrepared(true);
  q.SetReadPolicy(&master);
  q.Open();
  q.Close();
  q.SetReadPolicy(&policy_);
  try {
    q.Open();
    ADD_FAILURE() << "the statement ran under the other policy";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.FailureKind(), EDatabaseError::kRefused) << e.Message();
  }
}

// A statement over the command timeout stops within a moment of it, whether
// it computes, returns rows without end or builds a huge value, and the
// connection serves the next statement.
TEST_P(DbGuard, StatementsStopAtTheirDeadline) {
  if (!GetParam()->keeps_deadline) GTEST_SKIP() << "the driver keeps no query timeout";
  connection_.SetCommandTimeout(1);
  const char* kSqliteEndless[] = {
      "with recursive r(n) as (select 1 union all select n + 1 from r) select count(*) from r",
      "with recursive r(n) as (select 1 union all select n + 1 from r) select n from r",
      "select count(*) from (with recursive r(n) as (select 1 union all select n + 1 from r limit 80000000) "
      "select length(hex(n)) from r)",
  };
  // psqlODBC reads all rows before it returns the first one: the rows come
  // slowly, so that they fit in memory until the deadline. Each of these
  // ends by itself within a minute or two should the deadline fail.
  const char* kServerEndless[] = {
      "with recursive r(n) as (select 1 union all select n + 1 from r where n < 100000000) select count(*) from r",
      "select n from generate_series(1, 300000) as n where pg_sleep(0.0001) is not null",
      "select count(*) from (select md5(cast(n as text)) from generate_series(1, 60000000) as n) as x",
  };
  const char* const* kEndless = Server() ? kServerEndless : kSqliteEndless;
  for (int i = 0; i < 3; ++i) {
    const char* sql = kEndless[i];
    SCOPED_TRACE(sql);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = Run(sql, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(o.failed && o.kind == EDatabaseError::kDeadline) << o;
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(Run("select NO001 from CO01..PALNO order by 1", &policy_).rows, "01|02|");
  }
  // No timeout, no deadline: a statement of a few seconds runs to its end.
  connection_.SetCommandTimeout(0);
  EXPECT_FALSE(Run(Server() ? "select count(*) from (select md5(cast(n as text)) from generate_series(1, 10000000) as n) "
                             "as x"
                           : "select count(*) from (with recursive r(n) as (select 1 union all select n + 1 from r "
                             "limit 3000000) select length(hex(n)) from r)",
                  nullptr)
                   .failed);
}

// The read-only hint of a request statement ends with its run: the
// library's own writes that follow still work.
TEST_P(DbGuard, LibraryWritesFollowARequestStatement) {
  EXPECT_EQ(Request("1 = 1").rows, "01|02|");
  EXPECT_EQ(Exec("insert into CANARY values ('later')"), 1);
  EXPECT_EQ(Run("select count(*) from CANARY", nullptr).rows, "2|");
}

// Result columns of one name get "_1", "_2", ... as they always did, in
// time linear in their number (PostgreSQL returns at most 1664 columns).
TEST_P(DbGuard, EqualColumnNamesAreMadeUniqueFast) {
  const int columns = Server() ? 1600 : 2000;
  std::string sql = "select 1 as A_2, 2 as a";
  for (int i = 0; i < columns - 3; ++i) sql += ", 3 as A";
  sql += ", 4 as B";
  const auto start = std::chrono::steady_clock::now();
  TADOQuery q(&connection_);
  q.SetSQLText(sql);
  q.Open();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  ASSERT_EQ(q.FieldCount(), columns);
  EXPECT_EQ(q.Fields(0).FieldName(), "A_2");
  EXPECT_EQ(q.Fields(1).FieldName(), "a");
  // PostgreSQL reports "a" for every "A": the names take the statement's
  // first spelling, "a".
  const std::string a = Server() ? "a" : "A";
  EXPECT_EQ(q.Fields(2).FieldName(), a + "_1");
  EXPECT_EQ(q.Fields(3).FieldName(), a + "_3");  // A_2 is taken
  EXPECT_EQ(q.Fields(4).FieldName(), a + "_4");
  const std::string last = a + "_" + std::to_string(columns - 2);
  EXPECT_EQ(q.Fields(columns - 2).FieldName(), last);
  EXPECT_EQ(q.Fields(columns - 1).FieldName(), "B");
  EXPECT_EQ(q.FieldByName("a_" + std::to_string(columns - 2)).Index(), columns - 2);
}

TEST_P(DbGuard, FailuresTellTheirKind) {
  EXPECT_EQ(Run("select * from NOSUCHTABLE", nullptr).kind, EDatabaseError::kStatement);
  EXPECT_EQ(Run("select syntax error here", nullptr).kind, EDatabaseError::kStatement);
  // A database file replaced by something that is no database.
  if (!Server()) {
    connection_.Close();
    { std::ofstream(data_ + "master.db", std::ios::trunc) << std::string(8192, 'x'); }
    const Outcome o = Run("select count(*) from KVTMB", nullptr);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.kind, GetParam()->not_a_database) << o;
  }
  // A database that cannot be opened fails to connect.
  TADOConnection missing;
  missing.SetBaseFolder(env_.Root());
  missing.SetConnectionString(GetParam()->connection_string(data_ + "absent.db", env_.Root()));
  missing.SetAllowPrivilegedLogin(true);
  try {
    missing.Open();
    ADD_FAILURE() << "connected";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.FailureKind(), EDatabaseError::kConnection) << e.Message();
  }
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

INSTANTIATE_TEST_SUITE_P(Drivers, DbGuard, ::testing::Values(&kSqlite, &kOdbc, &kPostgres, &kPostgresNative),
                         [](const ::testing::TestParamInfo<const DriverContext*>& param_info) {
                           return std::string(param_info.param->name);
                         });

INSTANTIATE_TEST_SUITE_P(Drivers, DbConformance, ::testing::Values(&kSqlite, &kOdbc, &kPostgres, &kPostgresNative),
                         [](const ::testing::TestParamInfo<const DriverContext*>& param_info) {
                           return std::string(param_info.param->name);
                         });

}  // namespace
}  // namespace shift
