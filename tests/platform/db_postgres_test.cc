// PostgreSQL through psqlODBC and through the library's own driver over
// libpq (every test runs on both), against a private cluster of this program:
// the values of one table read alike on SQLite, SQLite through ODBC and
// PostgreSQL; the dialect of the library's statements; request statements in
// read-only transactions with their deadline; a server that stops, comes
// back or restarts under a live connection; and the SQL Server mapping as far
// as the FreeTDS driver.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Database.h"
#include "platform/DateTime.h"
#include "platform/Error.h"
#include "platform/drivers/Driver.h"
#include "tests/common/TestEnv.h"
#include "tests/platform/pg_cluster.h"
#include "tests/platform/tcp_proxy.h"

namespace shift {
namespace {

namespace fs = std::filesystem;
using test::PgCluster;

struct Outcome {
  bool failed = false;
  EDatabaseError::Kind kind = EDatabaseError::kStatement;
  std::string message;
  std::string rows;
};

Outcome Query(TADOConnection& connection, const std::string& sql, const TReadPolicy* policy = nullptr) {
  Outcome o;
  TADOQuery q(&connection);
  q.SetReadPolicy(policy);
  q.SetSQLText(sql);
  try {
    q.Open();
    for (q.First(); !q.Eof(); q.Next()) o.rows += q.Fields(0).AsString() + "|";
  } catch (const EDatabaseError& e) {
    o.failed = true;
    o.kind = e.FailureKind();
    o.message = e.Message();
  }
  return o;
}

void Exec(TADOConnection& connection, const std::string& sql) {
  TADOQuery q(&connection);
  q.SetSQLText(sql);
  q.ExecSQL();
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The parameter: the native driver (true) or psqlODBC.
class DbPostgres : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SHIFT_REQUIRE_POSTGRES();
    codepage::SetSystemCodePage("GBK");
    admin_.SetConnectionString(PgCluster::Shared().AdminConnection(GetParam()));
    admin_.SetAllowPrivilegedLogin(true);
  }

  test::TestEnv env_;
  TADOConnection admin_;
};

// One table with the value kinds of the shift tables, written and read by
// the library on the three paths: every response text, field name and
// field kind is the same.
TEST_P(DbPostgres, ValuesReadAlikeOnEveryPath) {
  const std::string data = env_.Root() + "Data/";
  fs::create_directories(data);
  std::ofstream(data + "master.db").close();
  std::ofstream(data + "VALS.db").close();
  std::string sqlite_odbc = "SQLite3";
  struct Path {
    const char* name;
    std::string connection;
  };
  const Path kPaths[] = {
      {"SQLite", "Provider=SQLite;Data Source=" + data + "master.db"},
      {"SQLite ODBC", "Driver={SQLite3};Database=" + data + "master.db;NoCreat=1"},
      {"PostgreSQL", PgCluster::Shared().AdminConnection(GetParam())},
  };
  PgCluster::Shared().Psql("DROP SCHEMA IF EXISTS \"VALS\" CASCADE; CREATE SCHEMA \"VALS\";");
  const std::string text = codepage::Local("班次 shift");
  // Rows written through literals and through bound parameters.
  const char* kLiteralRows[] = {
      "insert into VALS..T values (1, 'A01', '', 42, 9000000000, 8.00, 1.5, '2003-01-01 00:00:00', "
      "'2004-03-01 08:05:09.123', 'memo')",
      "insert into VALS..T values (2, 'A02', null, -7, 0, 3.75, 0.1, '2004-02-29 23:59:59', null, '')",
      "insert into VALS..T values (3, null, ' ', null, -9000000000, 12345.67, 1e20, null, '1999-12-31 00:00:00.5', "
      "null)",
  };
  std::vector<std::string> results;
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    TADOConnection c;
    c.SetConnectionString(path.connection);
    c.SetAllowPrivilegedLogin(true);
    Exec(c,
         "create table VALS..T (K integer, Code varchar(10), Txt varchar(40), I int, B bigint, N numeric(10,2), "
         "F float, D datetime, DT datetime, M text,)");
    for (const char* sql : kLiteralRows) Exec(c, sql);
    TADOQuery insert(&c);
    insert.SetSQLText("insert into VALS..T (K, Code, Txt, I, F, D, M) values (:K, :Code, :Txt, :I, :F, :D, :M)");
    insert.Parameters()[0].SetValue(4);
    insert.Parameters()[1].SetValue(text);
    insert.Parameters()[2].SetValue(std::string("O'Brien"));
    insert.Parameters()[3].SetValue(2147483647);
    insert.Parameters()[4].SetValue(1.0 / 3.0);
    insert.Parameters()[5].SetValue(TVariant::FromDateTime(test::kMarch1st2004));
    insert.Parameters()[6].SetValue(text);
    insert.ExecSQL();
    // Mixed-case names and an alias keep their spelling.
    TADOQuery q(&c);
    q.SetSQLText("select distinct K, Code, Txt, I, B, N, F, D, DT, M, K as Twice from VALS..T as T order by K");
    q.Open();
    std::string out;
    for (int i = 0; i < q.FieldCount(); ++i)
      out += q.Fields(i).FieldName() + ":" + q.Fields(i).ClassName() + " ";
    out += "\n";
    for (q.First(); !q.Eof(); q.Next()) {
      for (int i = 0; i < q.FieldCount(); ++i)
        out += (q.Fields(i).IsNull() ? std::string("<null>") : "[" + q.Fields(i).AsString() + "]") + " ";
      out += "\n";
    }
    results.push_back(out);
    Exec(c, "drop table VALS..T");
  }
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
  // And they are the values written.
  EXPECT_NE(results[2].find("K:TIntegerField Code:TStringField Txt:TStringField"), std::string::npos) << results[2];
  EXPECT_NE(results[2].find(" DT:TDateTimeField M:TMemoField Twice:TIntegerField"), std::string::npos) << results[2];
  EXPECT_NE(results[2].find("[" + text + "] [O'Brien] [2147483647] <null> <null> [0.333333333333333]"),
            std::string::npos)
      << results[2];
  EXPECT_NE(results[2].find("[1] [A01] [] [42] [9000000000] [8] [1.5] [2003/1/1] [2004/3/1 8:05:09]"),
            std::string::npos)
      << results[2];
  EXPECT_NE(results[2].find("[3] <null> [ ] <null> [-9000000000] [12345.67] [1E20] <null> [1999/12/31 0:00:00]"),
            std::string::npos)
      << results[2];
}

// The temporary-table path: a "##" table with T-SQL types and a trailing
// comma, filled through parameters and read under a policy inside the
// transaction; it is a session table that no other connection sees.
TEST_P(DbPostgres, TemporaryTablesAreSessionTablesOfTheTransaction) {
  TADOConnection app;
  app.SetConnectionString(PgCluster::Shared().AppConnection(GetParam()));
  app.BeginTrans();
  Exec(app, "create table ##WS_20040301083005123( NO001 varchar(4), NO004 numeric, NO006 integer, NO003 datetime, "
            "NP004 text, NO010 image,)");
  TADOQuery insert(&app);
  insert.SetSQLText("insert into ##WS_20040301083005123 ( NO001, NO004, NO006, NO003, NP004) values(:NO001,:NO004,"
                    ":NO006,:NO003,:NP004)");
  insert.SetPrepared(true);
  for (int k = 1; k <= 3; ++k) {
    insert.Parameters()[0].SetValue("A0" + std::to_string(k));
    insert.Parameters()[1].SetValue(k * 2.5);
    insert.Parameters()[2].SetValue(k);
    insert.Parameters()[3].SetValue(TVariant::FromDateTime(test::kMarch1st2004 + k));
    insert.Parameters()[4].SetValue(codepage::Local("时段"));
    insert.ExecSQL();
  }
  insert.SetPrepared(false);
  TReadPolicy policy;
  policy.tables = {"##WS_20040301083005123"};
  TADOQuery rows(&app);
  rows.SetReadPolicy(&policy);
  rows.SetSQLText("select distinct NO001,NO004,NO003,NP004 from ##WS_20040301083005123 where (NO006 >= 2) Order by "
                  "NO001 desc");
  rows.Open();
  ASSERT_EQ(rows.FieldCount(), 4);
  EXPECT_EQ(rows.Fields(0).FieldName(), "NO001");
  EXPECT_EQ(rows.Fields(2).FieldName(), "NO003");
  std::string out;
  for (rows.First(); !rows.Eof(); rows.Next())
    out += rows.Fields(0).AsString() + " " + rows.Fields(1).AsString() + " " + rows.Fields(2).AsString() + " " +
           rows.Fields(3).AsString() + "|";
  EXPECT_EQ(out, "A03 7.5 2004/3/4 8:05:09 " + codepage::Local("时段") + "|A02 5 2004/3/3 8:05:09 " +
                     codepage::Local("时段") + "|");
  rows.Close();
  // The read-only savepoint of the select is gone: the transaction writes on.
  Exec(app, "drop table ##WS_20040301083005123");
  app.CommitTrans();
  EXPECT_EQ(PgCluster::Shared().Psql("select count(*) from pg_tables where tablename like '##WS%';"), "0\n");
}

// A request statement that would write (through a function that writes, or
// a sequence) is refused by the judge before it reaches the server (where
// it would run in a read-only transaction) and changes nothing, even for a
// login that may write, inside or outside a transaction; the same text as a
// statement of the library runs.
TEST_P(DbPostgres, RequestStatementsRunReadOnly) {
  PgCluster::Shared().Psql(
      "DROP TABLE IF EXISTS \"CO01\".canary; CREATE TABLE \"CO01\".canary (note varchar(20)); "
      "INSERT INTO \"CO01\".canary VALUES ('intact'); "
      "CREATE OR REPLACE FUNCTION \"CO01\".wipe() RETURNS int LANGUAGE sql AS "
      "'DELETE FROM \"CO01\".canary; SELECT 1'; "
      "DROP SEQUENCE IF EXISTS \"CO01\".canary_seq; CREATE SEQUENCE \"CO01\".canary_seq;");
  TReadPolicy policy;
  policy.database = "CO01";
  policy.tables = {"PALNO", "PALNP"};
  const std::string kWrites[] = {
      "select NO001 from (select NO001 from CO01..PALNO) as Object where (CO01..wipe() = 1) order by 1",
      "select NO001 from (select NO001 from CO01..PALNO) as Object where (nextval('\"CO01\".canary_seq') > 0)",
  };
  for (bool in_transaction : {false, true}) {
    for (const std::string& writes : kWrites) {
      SCOPED_TRACE(writes + (in_transaction ? " (in a transaction)" : ""));
      if (in_transaction) admin_.BeginTrans();
      const Outcome o = Query(admin_, writes, &policy);
      EXPECT_TRUE(o.failed && o.kind == EDatabaseError::kRefused) << o.rows << o.message;
      EXPECT_NE(o.message.find("it calls the function"), std::string::npos) << o.message;
      // The connection goes on, with writes of the library.
      EXPECT_EQ(Query(admin_, "select NO001 from CO01..PALNO where NO001 < 'A03' order by 1", &policy).rows,
                "A01|A02|");
      Exec(admin_, "insert into CO01..canary values ('library')");
      if (in_transaction) admin_.RollbackTrans();
      else Exec(admin_, "delete from CO01..canary where note = 'library'");
    }
  }
  EXPECT_EQ(PgCluster::Shared().Psql("select string_agg(note, ',') from \"CO01\".canary;"), "intact\n");
  EXPECT_EQ(PgCluster::Shared().Psql("select last_value, is_called from \"CO01\".canary_seq;"), "1|f\n");
  // The text is no request statement: it runs.
  EXPECT_FALSE(Query(admin_, kWrites[0], nullptr).failed);
  EXPECT_EQ(PgCluster::Shared().Psql("select count(*) from \"CO01\".canary;"), "0\n");
  // A request naming another company's database is refused before it runs.
  EXPECT_EQ(Query(admin_, "select NO001 from CO02..PALNO", &policy).kind, EDatabaseError::kRefused);
}

// The demo role reads the company table and the shift tables, nothing else.
TEST_P(DbPostgres, TheApplicationRoleReadsOnlyTheShiftTables) {
  TADOConnection app;
  app.SetConnectionString(PgCluster::Shared().AppConnection(GetParam()));
  EXPECT_EQ(Query(app, "select MB003 from KVTMB where MB001 = '01'").rows, "CO01|");
  EXPECT_EQ(Query(app, "select count(*) from CO01..PALNP").rows, "15|");
  for (const char* sql : {"select count(*) from pg_authid", "select pg_read_file('/etc/passwd')",
                          "select count(*) from CO01..canary"}) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(Query(app, sql).failed);
  }
  for (const char* sql : {"delete from CO01..PALNO", "update KVTMB set MB003 = 'x'", "create table CO01..T (a int)",
                          "create table T (a int)"}) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(Exec(app, sql), EDatabaseError);
  }
  EXPECT_EQ(PgCluster::Shared().Psql("select count(*) from \"CO01\".palno;"), "9\n");
}

// A statement over the command timeout stops at it with kDeadline, request
// statement or not, and the connection serves the next one.
TEST_P(DbPostgres, StatementsStopAtTheirDeadline) {
  admin_.SetCommandTimeout(1);
  TReadPolicy policy;
  policy.database = "CO01";
  policy.tables = {"PALNO"};
  for (const TReadPolicy* p : {static_cast<const TReadPolicy*>(nullptr), static_cast<const TReadPolicy*>(&policy)}) {
    SCOPED_TRACE(p != nullptr ? "request" : "library");
    const auto start = std::chrono::steady_clock::now();
    // 9^10 rows to count: far longer than the deadline.
    const Outcome o = Query(admin_,
                            "select NO001 from CO01..PALNO where (select count(*) from CO01..PALNO a, CO01..PALNO b, "
                            "CO01..PALNO c, CO01..PALNO d, CO01..PALNO e, CO01..PALNO f, CO01..PALNO g, "
                            "CO01..PALNO h, CO01..PALNO i, CO01..PALNO j) > 0",
                            p);
    const double seconds = SecondsSince(start);
    EXPECT_TRUE(o.failed && o.kind == EDatabaseError::kDeadline) << o.message;
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(Query(admin_, "select count(*) from CO01..PALNO", p).rows, "9|");
  }
}

// A server whose default is standard_conforming_strings = off: every session
// of the library still reads its literals by the standard (a backslash is a
// plain character), so a quote doubled by the library ends no literal, a
// value ending in a backslash ends where the library ends it, the driver's
// own reading of a text agrees (a marker after such a literal is found), and
// a request cannot turn the setting off.
TEST_P(DbPostgres, LiteralsStayLiteralsWhateverTheServerSays) {
  const PgCluster& cluster = PgCluster::Shared();
  for (const char* server : {"off", "on"}) {
    SCOPED_TRACE(std::string("server default ") + server);
    cluster.Psql(std::string("ALTER DATABASE shift SET standard_conforming_strings = ") + server + ";");
    ASSERT_EQ(cluster.Psql("show standard_conforming_strings;"), std::string(server) + "\n");
    TADOConnection app;
    app.SetConnectionString(PgCluster::Shared().AppConnection(GetParam()));
    EXPECT_EQ(Query(app, "show standard_conforming_strings").rows, "on|");
    TReadPolicy policy;
    policy.database = "CO01";
    policy.tables = {"PALNO"};
    // The condition texts the library writes from hostile values.
    const char* kRequests[] = {
        "select NO001 from (select NO001, NO002 from CO01..PALNO) as Object where ((NO002 in ('\\',' OR 1=0))) "
        "union all select NO001 from \"CO02\".palno --'))) order by 1",
        "select NO001 from (select NO001, NO002 from CO01..PALNO) as Object where (NO001 = '\\''); commit; "
        "alter role current_user set search_path = x; --')",
        "select NO001 from (select NO001, NO002 from CO01..PALNO) as Object where (NO002 like '\\%')",
    };
    for (const char* sql : kRequests) {
      SCOPED_TRACE(sql);
      const Outcome o = Query(app, sql, &policy);
      EXPECT_FALSE(o.failed) << o.message;
      EXPECT_EQ(o.rows, "");
    }
    // The driver finds the marker after a literal that ends in a backslash.
    TADOQuery q(&app);
    q.SetSQLText("select '\\' || :p");
    q.Parameters()[0].SetValue("x");
    q.Open();
    EXPECT_EQ(q.Fields(0).AsString(), "\\x");
    q.Close();
    // The company lookup's literal: a code ending in a backslash is a code.
    EXPECT_EQ(Query(app, "select count(*) from KVTMB where MB001 = '01\\'").rows, "0|");
    // A request cannot turn it off.
    EXPECT_EQ(Query(app, "select NO001 from CO01..PALNO where set_config('standard_conforming_strings', 'off', "
                         "false) = 'off'",
                    &policy)
                  .kind,
              EDatabaseError::kRefused);
    EXPECT_EQ(Query(app, "show standard_conforming_strings").rows, "on|");
    EXPECT_EQ(cluster.Psql("select rolconfig from pg_roles where rolname = 'shift_app';"), "\n");
  }
  cluster.Psql("ALTER DATABASE shift RESET standard_conforming_strings;");
}

// What a session holds after a statement (here left by statements of the
// library, which may do anything) is gone once a request statement has run
// on it: its advisory locks, its settings; the driver's own settings and the
// temporary table of the request's transaction stay.
TEST_P(DbPostgres, NothingOutlivesARequest) {
  const PgCluster& cluster = PgCluster::Shared();
  TADOConnection app;
  app.SetConnectionString(PgCluster::Shared().AppConnection(GetParam()));
  TReadPolicy policy;
  policy.database = "CO01";
  policy.tables = {"PALNO"};
  const std::string request = "select NO001 from CO01..PALNO where NO001 = 'A01'";
  const std::string datestyle = Query(app, "show DateStyle").rows;
  const std::string floats = Query(app, "show extra_float_digits").rows;
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "alone");
    if (in_transaction) {
      app.BeginTrans();
      Exec(app, "create table ##WS_1 (NO001 varchar(4))");
    }
    EXPECT_EQ(Query(app, "select 1 from (select pg_advisory_lock(777)) l").rows, "1|");
    Exec(app, "set search_path = \"CO02\"");
    Exec(app, "set DateStyle = 'SQL, DMY'");
    Exec(app, "set extra_float_digits = 0");
    EXPECT_EQ(cluster.Psql("select count(*) from pg_locks where locktype = 'advisory';"), "1\n");
    EXPECT_EQ(Query(app, request, &policy).rows, "A01|");
    EXPECT_EQ(cluster.Psql("select count(*) from pg_locks where locktype = 'advisory';"), "0\n");
    EXPECT_EQ(Query(app, "show search_path").rows, "\"$user\", public|");
    EXPECT_EQ(Query(app, "show DateStyle").rows, datestyle);
    EXPECT_EQ(Query(app, "show extra_float_digits").rows, floats);
    EXPECT_EQ(Query(app, "show standard_conforming_strings").rows, "on|");
    if (in_transaction) {
      TReadPolicy temp;
      temp.tables = {"##WS_1"};
      EXPECT_FALSE(Query(app, "select NO001 from ##WS_1", &temp).failed);
      app.RollbackTrans();
    }
  }
  // The deadline of the next statement is set again after the reset.
  app.SetCommandTimeout(1);
  const Outcome slow = Query(app,
                             "select NO001 from CO01..PALNO where (select count(*) from CO01..PALNO a, CO01..PALNO b, "
                             "CO01..PALNO c, CO01..PALNO d, CO01..PALNO e, CO01..PALNO f, CO01..PALNO g, "
                             "CO01..PALNO h, CO01..PALNO i, CO01..PALNO j) > 0",
                             &policy);
  EXPECT_EQ(slow.kind, EDatabaseError::kDeadline) << slow.message;
}

// A login that passes the server's access rules (a superuser, a role with
// BYPASSRLS) is refused with a message naming the problem, for every
// statement, unless the connection allows it explicitly; a plain login
// serves.
TEST_P(DbPostgres, PrivilegedLoginsAreRefused) {
  const PgCluster& cluster = PgCluster::Shared();
  cluster.Psql("DROP ROLE IF EXISTS shift_bypass; CREATE ROLE shift_bypass LOGIN BYPASSRLS PASSWORD 'by-Pa55'; "
               "GRANT CONNECT ON DATABASE shift TO shift_bypass; GRANT USAGE ON SCHEMA \"CO01\" TO shift_bypass; GRANT SELECT ON \"CO01\".palno TO shift_bypass;");
  struct Case {
    std::string connection;
    const char* refused;  // a part of the message; null: it serves
  };
  const Case kCases[] = {
      {cluster.AdminConnection(GetParam()), "shift_admin is a superuser"},
      {cluster.Connection("shift_bypass", "by-Pa55", GetParam()), "shift_bypass is allowed to bypass row-level security"},
      {cluster.AppConnection(GetParam()), nullptr},
  };
  TReadPolicy policy;
  policy.database = "CO01";
  policy.tables = {"PALNO"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.connection);
    TADOConnection connection;
    connection.SetConnectionString(c.connection);
    for (const TReadPolicy* p : {static_cast<const TReadPolicy*>(nullptr), static_cast<const TReadPolicy*>(&policy)}) {
      const Outcome o = Query(connection, "select count(*) from CO01..PALNO", p);
      if (c.refused == nullptr) {
        EXPECT_EQ(o.rows, "9|") << o.message;
        continue;
      }
      EXPECT_TRUE(o.failed && o.kind == EDatabaseError::kConnection) << o.rows;
      EXPECT_NE(o.message.find(c.refused), std::string::npos) << o.message;
      EXPECT_NE(o.message.find("AllowPrivilegedLogin"), std::string::npos) << o.message;
    }
    connection.SetAllowPrivilegedLogin(true);
    EXPECT_EQ(Query(connection, "select count(*) from CO01..PALNO", &policy).rows, "9|");
  }
  cluster.Psql("REVOKE CONNECT ON DATABASE shift FROM shift_bypass; DROP OWNED BY shift_bypass; DROP ROLE shift_bypass;");
}

// The connection is lost while a request statement runs (a proxy cuts it
// when the statement passes): the failure is the connection's, with the
// driver's state and text, and the statement was sent once, not run again
// on a new connection; the next statement connects afresh.
TEST_P(DbPostgres, AStatementLostWithItsConnectionIsNeverRunAgain) {
  test::TcpProxy proxy(PgCluster::Shared().Port(), "CUT-HERE", test::TcpProxy::kCut);
  TADOConnection app;
  app.SetConnectionString(PgCluster::Shared().Connection("shift_app", PgCluster::kAppPassword, GetParam(), proxy.Port()));
  TReadPolicy policy;
  policy.database = "CO01";
  policy.tables = {"PALNO"};
  EXPECT_EQ(Query(app, "select count(*) from CO01..PALNO", &policy).rows, "9|");
  for (const TReadPolicy* p : {static_cast<const TReadPolicy*>(&policy), static_cast<const TReadPolicy*>(nullptr)}) {
    SCOPED_TRACE(p != nullptr ? "request" : "library");
    const int before = proxy.Seen();
    const Outcome o = Query(app, "select count(*) from CO01..PALNO where NO001 <> 'CUT-HERE'", p);
    EXPECT_TRUE(o.failed && o.kind == EDatabaseError::kConnection) << o.rows << o.message;
    EXPECT_EQ(o.message.rfind("[", 0), 0u) << o.message;
    EXPECT_EQ(o.message.find("closed dataset"), std::string::npos) << o.message;
    EXPECT_EQ(proxy.Seen(), before + 1);
    app.Close();
    EXPECT_EQ(Query(app, "select count(*) from CO01..PALNO", p).rows, "9|");
  }
}

// A statement that another session cancels before its deadline fails as a
// statement, not as "stopped at its deadline".
TEST_P(DbPostgres, ACancelIsNoDeadline) {
  TADOConnection app;
  app.SetConnectionString(PgCluster::Shared().AppConnection(GetParam()));
  app.SetCommandTimeout(10);
  const std::string pid = Query(app, "select pg_backend_pid()").rows;
  ASSERT_FALSE(pid.empty());
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    PgCluster::Shared().Psql("select pg_cancel_backend(" + pid.substr(0, pid.size() - 1) + ");");
  });
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = Query(app, "select NO001 from CO01..PALNO where pg_sleep(5) is not null");
  cancel.join();
  EXPECT_LT(SecondsSince(start), 4.0);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.kind, EDatabaseError::kStatement) << o.message;
  EXPECT_NE(o.message.find("cancelled before the deadline"), std::string::npos) << o.message;
  EXPECT_EQ(Query(app, "select count(*) from CO01..PALNO").rows, "9|");
}

// The server stops: a clear connection failure within seconds. It comes
// back: the same connection object serves again. It restarts between two
// statements of one open connection: the second statement succeeds.
TEST_P(DbPostgres, ServerStopsComesBackAndRestarts) {
  const PgCluster& cluster = PgCluster::Shared();
  TReadPolicy policy;
  policy.database = "CO01";
  policy.tables = {"PALNO"};
  const std::string request = "select NO001 from (select NO001 from CO01..PALNO) as Object where (1=1) order by 1";
  ASSERT_EQ(Query(admin_, request, &policy).rows.substr(0, 4), "A01|");

  cluster.Restart();
  Outcome o = Query(admin_, request, &policy);
  EXPECT_FALSE(o.failed) << o.message;
  o = Query(admin_, "select MB003 from KVTMB where MB001 = '02'");
  EXPECT_FALSE(o.failed) << o.message;
  EXPECT_EQ(o.rows, "CO02|");

  // The backend is ended by the administrator (57P01 on the next use).
  cluster.Psql("select pg_terminate_backend(pid) from pg_stat_activity where usename = 'shift_admin' and pid <> "
               "pg_backend_pid();");
  o = Query(admin_, request, &policy);
  EXPECT_FALSE(o.failed) << o.message;

  // A write is never run twice: it fails with the connection's kind.
  cluster.Restart();
  try {
    Exec(admin_, "update CO01..PALNO set NO002 = NO002 where 1 = 0");
    SUCCEED() << "the driver found the connection alive";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.FailureKind(), EDatabaseError::kConnection) << e.Message();
    admin_.Close();
  }

  cluster.Stop();
  TADOConnection down;
  down.SetConnectionString(cluster.AdminConnection(GetParam()));
  down.SetAllowPrivilegedLogin(true);
  auto start = std::chrono::steady_clock::now();
  o = Query(down, request, &policy);
  EXPECT_LT(SecondsSince(start), 7.0);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.kind, EDatabaseError::kConnection) << o.message;
  EXPECT_FALSE(o.message.empty());
  // The open connection fails as clearly.
  o = Query(admin_, request, &policy);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.kind, EDatabaseError::kConnection) << o.message;

  cluster.Start();
  admin_.Close();
  EXPECT_FALSE(Query(down, request, &policy).failed);
  EXPECT_FALSE(Query(admin_, request, &policy).failed);
}

// Statements of one session interleave at the driver's interface: a second
// statement runs (and a transaction ends) while the rows of the first are
// still being read, and the first reads on to its last row; on the native
// driver a statement left after its first row of very many ends at once,
// and the session serves on.
TEST_P(DbPostgres, StatementsInterleaveAndStopEarly) {
  db::ConnectOptions options;
  options.allow_privileged_login = true;
  std::unique_ptr<db::Session> session = db::Connect(PgCluster::Shared().AdminConnection(GetParam()), "", options);
  std::unique_ptr<db::Statement> many = session->Prepare("select n from generate_series(1, 50000) as n", nullptr);
  ASSERT_TRUE(many->Execute());
  int64_t n = 0;
  ASSERT_TRUE(many->GetInt(0, &n));
  EXPECT_EQ(n, 1);
  int64_t sum = n;
  {
    std::unique_ptr<db::Statement> other = session->Prepare("select count(*) from \"CO01\".PALNO where NO001 > ?", nullptr);
    other->Bind(0, TVariant(std::string("A01")));
    ASSERT_TRUE(other->Execute());
    std::string_view count;
    ASSERT_TRUE(other->GetText(0, &count));
    EXPECT_EQ(count, "8");
    EXPECT_FALSE(other->Fetch());
  }
  session->Begin();
  session->Run("select 1", {});
  session->Commit();
  while (many->Fetch()) {
    ASSERT_TRUE(many->GetInt(0, &n));
    sum += n;
  }
  EXPECT_EQ(sum, int64_t{50000} * 50001 / 2);
  // Left after its first row: the rest is not read (psqlODBC reads every
  // row before it returns the first).
  if (!GetParam()) return;
  std::unique_ptr<db::Statement> endless = session->Prepare(
      "select a * 100000 + b from generate_series(1, 100000) as a, generate_series(1, 100000) as b", nullptr);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(endless->Execute());
  endless->Reset();
  endless.reset();
  std::unique_ptr<db::Statement> next = session->Prepare("select 'next'", nullptr);
  ASSERT_TRUE(next->Execute());
  std::string_view text;
  ASSERT_TRUE(next->GetText(0, &text));
  EXPECT_EQ(text, "next");
  EXPECT_LT(SecondsSince(start), 2.0);
}

// The SQL Server strings reach FreeTDS; a server that is not there fails
// with the driver's message within the login timeout.
TEST(DbSqlServer, ClosedPortFailsWithinTheLoginTimeout) {
  if (!fs::exists("/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so") && !fs::exists("/usr/lib/odbc/libtdsodbc.so"))
    GTEST_SKIP() << "the FreeTDS ODBC driver (tdsodbc) is not installed";
  unsetenv("SHIFT_ODBC_DRIVER");
  TADOConnection c;
  c.SetConnectionString(
      "Provider=SQLOLEDB.1;Persist Security Info=True;User ID=sa;Password=x;Initial Catalog=master;Data "
      "Source=127.0.0.1,1");
  const auto start = std::chrono::steady_clock::now();
  try {
    c.Open();
    ADD_FAILURE() << "connected";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.FailureKind(), EDatabaseError::kConnection);
    EXPECT_NE(e.Message().find("[08"), std::string::npos) << e.Message();
  }
  EXPECT_LT(SecondsSince(start), 7.0);
}

INSTANTIATE_TEST_SUITE_P(Paths, DbPostgres, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "Native" : "ODBC");
                         });

}  // namespace
}  // namespace shift
