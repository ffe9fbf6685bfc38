// The shift business object end to end on every database path from one
// table of cases: SQLite directly, SQLite through ODBC, and PostgreSQL
// through psqlODBC and through the library's own driver (a database of its
// own on the tests' cluster, reached by a DSN-less connection string whose password GatewayConfig.ini stores
// scrambled, with a login that may only read the shift tables). Each case
// gives the request, the statement the data controller runs, and the
// response, all to the byte and the same on every path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "business/Shift.h"
#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "platform/Database.h"
#include "pools/BaseClass.h"
#include "support/GatewayConfigU.h"
#include "tests/common/LibraryScope.h"
#include "tests/common/ShiftDefinition.h"
#include "tests/platform/pg_cluster.h"

namespace shift {
namespace {

using test::PgCluster;

// The entity declaration makes &stdd; readable for a parser: it stands for the literal text
// "&stdd;", the escape for a separator inside a value.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<!DOCTYPE SC [\n"
    "<!ENTITY stdd \"&amp;stdd;\">\n]>\n";

std::string Response(const std::string& sections) { return kHead + "<Service>" + sections + "</Service>\n"; }

// The installation of tests/business/shift_test.cc: a master database and
// two company databases.
const char kMasterScript[] = R"(
create table KVTMB(MB001 varchar(10), MB002 varchar(40), MB003 varchar(20));
insert into KVTMB values('01', 'Head office', 'CO01');
insert into KVTMB values('02', 'Branch', 'CO02');
)";

// The tables carry no company in their names. A company is its own database file on SQLite and its
// own schema on PostgreSQL, so one script serves both.
const char kCompanyScript[] = R"(
create table PALNO(NO001 varchar(10), NO002 varchar(40), NO003 datetime);
create table PALNP(NP001 varchar(10), NP002 int, NP003 numeric(6,2), NP004 text);
)";

// The rows cover the edges of the left join: A01 has two periods and gives two rows, A02 has a
// null NP004, and B01 has no period at all, so its NP columns are null. Nulls come out as empty
// fields, as in "A02,Night,".
const char kCompany01Rows[] = R"(
insert into PALNO values('A01', 'Day', '2004-03-01 08:30:00');
insert into PALNO values('A02', 'Night', '2004-03-01 20:00:00');
insert into PALNO values('B01', 'Late', null);
insert into PALNP values('A01', 800, 4.5, 'morning');
insert into PALNP values('A01', 1300, 4, 'afternoon');
insert into PALNP values('A02', 2000, 8, null);
)";

const char kCompany02Rows[] = R"(
insert into PALNO values('C01', 'Weekend', null);
)";

// A script of the SQLite tables for PostgreSQL: its one date-time type.
std::string ForPostgres(std::string script) {
  // The nine characters replaced are the space and the word. The new text doesn't contain "
  // datetime", so the search comes to an end.
  for (size_t at; (at = script.find(" datetime")) != std::string::npos;) script.replace(at, 9, " timestamp");
  return script;
}

enum class Path { kSqlite, kSqliteOdbc, kPostgresOdbc, kPostgresNative };

const char* PathName(Path p) {
  switch (p) {
    case Path::kSqlite: return "Sqlite";
    case Path::kSqliteOdbc: return "SqliteOdbc";
    case Path::kPostgresOdbc: return "PostgresOdbc";
    case Path::kPostgresNative: return "PostgresNative";
  }
  return "?";
}

// The statement around the shift base query, as the data controller logs it.
const std::string kBase =
    " SELECT NO001,NO002,NO003,NP002,NP003,NP004  FROM CO%%..PALNO AS PALNO  LEFT JOIN CO%%..PALNP AS PALNP ON "
    "NO001=NP001 \r\n";

// This builds the text as it is logged, the same for each path. For company 01, "CO%%..PALNO"
// becomes "CO01..PALNO". The tail is compared to the byte too, which is why some cases end it with
// a space.
std::string Statement(const std::string& company, const std::string& head, const std::string& tail) {
  std::string base = kBase;
  for (size_t at; (at = base.find("%%")) != std::string::npos;) base.replace(at, 2, company);
  return head + " from (" + base + ") as Object where " + tail;
}

struct Case {
  const char* name;
  const char* operater;
  std::string request;
  std::string statement;  // the last statement run; empty: none at all
  std::string response;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"no sections: the definition's fields, no distinct for a text property", "GetData",
       "<Request><Seperator>,</Seperator><Factory>01</Factory></Request>",
       Statement("01", "select  *", "((1=1)) "),
       Response("<Data><DataSet Field=\"NO001,NO002,NP004\">"
                "<Row Data=\"A01,Day,morning\"/><Row Data=\"A01,Day,afternoon\"/>"
                "<Row Data=\"A02,Night,\"/><Row Data=\"B01,Late,\"/></DataSet></Data>"
                "<Error/><Status>0</Status>")},
      {"every section", "GetData",
       "<Request><Seperator>|</Seperator><Factory>01</Factory>"
       "<DateFormat>yyyy-mm-dd hh:nn</DateFormat>"
       "<PropertyList>NO001|NO003|NP002</PropertyList>"
       "<Condition><Group Type=\"and\"><Property Name=\"NO001\" Type=\"LIKE\" Value=\"A%\"/>"
       "<Property Name=\"NO002\" Type=\"NOT IN\" Value=\"Late|Night\"/></Group></Condition>"
       "<AgentOption>NO001 in (select NP001 from $$PALNP where NP004 = 'afternoon')</AgentOption>"
       "<OrderList>NO001|NP002 desc</OrderList><GroupList>NO001</GroupList>"
       "<GroupCondition/><ExtendedProperties><X/></ExtendedProperties></Request>",
       Statement("01", "select distinct NO001,NO003,NP002",
                 "(((NO001 like 'A%') and (NO002 not in ('Late','Night')))) and (NO001 in (select NP001 from "
                 "CO01..PALNP where NP004 = 'afternoon')) order by NO001,NP002 desc"),
       Response("<Data><DataSet Field=\"NO001|NO003|NP002\">"
                "<Row Data=\"A01|2004-03-01 08:30|1300\"/><Row Data=\"A01|2004-03-01 08:30|800\"/>"
                "</DataSet></Data><Key>NO001</Key><Error/><Status>0</Status>")},
      {"a two-level condition with numbers and dates", "GetData",
       "<R><Seperator>,</Seperator><Factory>01</Factory><DateFormat>yyyy/mm/dd hh:nn:ss</DateFormat>"
       "<PropertyList>NO001,NO003,NP002,NP003</PropertyList>"
       "<Condition><Group Type=\"and\"><Property Name=\"NO001\" Type=\"IN\" Value=\"A01,A02,B01\"/>"
       "<Group Type=\"or\"><Property Name=\"NP002\" Type=\"=\" Value=\"800\"/>"
       "<Property Name=\"NP002\" Type=\"&gt;\" Value=\"1500\"/></Group></Group></Condition>"
       "<OrderList>NO001,NP002</OrderList></R>",
       Statement("01", "select distinct NO001,NO003,NP002,NP003",
                 "(((NO001 in ('A01','A02','B01')) and  ((NP002 = '800') or (NP002 > '1500')) )) and ((1=1)) order by "
                 "NO001,NP002"),
       Response("<Data><DataSet Field=\"NO001,NO003,NP002,NP003\">"
                "<Row Data=\"A01,2004/03/01 08:30:00,800,4.5\"/><Row Data=\"A02,2004/03/01 20:00:00,2000,8\"/>"
                "</DataSet></Data><Error/><Status>0</Status>")},
      {"company 02", "GetData",
       "<R><Seperator>,</Seperator><Factory>02</Factory><PropertyList>NO001,NO002</PropertyList>"
       "<OrderList>NO001</OrderList></R>",
       Statement("02", "select distinct NO001,NO002", "((1=1)) order by NO001"),
       Response("<Data><DataSet Field=\"NO001,NO002\"><Row Data=\"C01,Weekend\"/></DataSet></Data>"
                "<Error/><Status>0</Status>")},
      // What engines answer alike only by the library's care: nulls sort
      // first ascending and last descending, an empty IN list, a LIKE
      // pattern and a value that end in a backslash, the field names as
      // the definition spells them whatever the request's letter case.
      {"nulls in the order", "GetData",
       "<R><Seperator>,</Seperator><Factory>01</Factory><PropertyList>NO001,NP004</PropertyList>"
       "<OrderList>NP004,NO001 desc</OrderList></R>",
       Statement("01", "select  NO001,NP004", "((1=1)) order by NP004,NO001 desc"),
       Response("<Data><DataSet Field=\"NO001,NP004\"><Row Data=\"B01,\"/><Row Data=\"A02,\"/>"
                "<Row Data=\"A01,afternoon\"/><Row Data=\"A01,morning\"/></DataSet></Data><Error/><Status>0</Status>")},
      {"nulls in a descending order", "GetData",
       "<R><Seperator>,</Seperator><Factory>01</Factory><PropertyList>NO001,NP004</PropertyList>"
       "<OrderList>NP004 desc,NO001</OrderList></R>",
       Statement("01", "select  NO001,NP004", "((1=1)) order by NP004 desc,NO001"),
       Response("<Data><DataSet Field=\"NO001,NP004\"><Row Data=\"A01,morning\"/><Row Data=\"A01,afternoon\"/>"
                "<Row Data=\"A02,\"/><Row Data=\"B01,\"/></DataSet></Data><Error/><Status>0</Status>")},
      {"an empty IN value and an empty NOT IN value", "GetData",
       "<R><Seperator>,</Seperator><Factory>01</Factory><PropertyList>NO001</PropertyList>"
       "<Condition><Group Type=\"or\"><Property Name=\"NO001\" Type=\"IN\" Value=\"\"/>"
       "<Group Type=\"and\"><Property Name=\"NO002\" Type=\"NOT IN\" Value=\"\"/>"
       "<Property Name=\"NO001\" Type=\"&lt;\" Value=\"B\"/></Group></Group></Condition>"
       "<OrderList>NO001</OrderList></R>",
       Statement("01", "select distinct NO001",
                 "(((NO001 in ()) or  ((NO002 not in ()) and (NO001 < 'B')) )) and ((1=1)) order by NO001"),
       Response("<Data><DataSet Field=\"NO001\"><Row Data=\"A01\"/><Row Data=\"A02\"/></DataSet></Data>"
                "<Error/><Status>0</Status>")},
      {"backslashes at the end of a pattern and of a value", "GetData",
       "<R><Seperator>,</Seperator><Factory>01</Factory><PropertyList>NO001</PropertyList>"
       "<Condition><Group Type=\"or\"><Property Name=\"NO002\" Type=\"LIKE\" Value=\"%\\\"/>"
       "<Property Name=\"NO002\" Type=\"=\" Value=\"Day\\\"/><Property Name=\"NO001\" Type=\"=\" Value=\"A01\"/>"
       "</Group></Condition></R>",
       Statement("01", "select distinct NO001",
                 "(((NO002 like '%\\') or (NO002 = 'Day\\') or (NO001 = 'A01'))) and ((1=1)) "),
       Response("<Data><DataSet Field=\"NO001\"><Row Data=\"A01\"/></DataSet></Data><Error/><Status>0</Status>")},
      {"field names as the definition spells them", "GetData",
       "<R><Seperator>,</Seperator><Factory>01</Factory><PropertyList>no001,Np002</PropertyList>"
       "<OrderList>no001,Np002</OrderList><AgentOption>NO001 = 'A01'</AgentOption></R>",
       Statement("01", "select distinct no001,Np002", "(NO001 = 'A01') order by no001,Np002"),
       Response("<Data><DataSet Field=\"NO001,NP002\"><Row Data=\"A01,800\"/><Row Data=\"A01,1300\"/></DataSet>"
                "</Data><Key>NO001</Key><Error/><Status>0</Status>")},
      {"a column the database does not have", "GetData",
       "<R><Seperator>,</Seperator><Factory>01</Factory><PropertyList>NO009</PropertyList></R>",
       Statement("01", "select distinct NO009", "((1=1)) "),
       // The engine's own reason: each path's, below.
       ""},
      {"an agent condition with a second statement", "GetData",
       "<R><Seperator>,</Seperator><Factory>01</Factory><AgentOption>1=1; delete from PALNO</AgentOption></R>", "",
       Response("<Error>The agent condition is rejected (statement separator): [1=1; delete from PALNO]</Error>"
                "<Status>-1</Status>")},
      {"help", "Help", "<Request><Seperator>|</Seperator><Factory>01</Factory></Request>", "",
       Response("<Object ID=\"SHIFT\" Name=\"Shift\" Desc=\"Work shifts\"><MemoList>"
                "<Memo>Reads the shift master.</Memo></MemoList><MethodList>"
                "<GetData>Y</GetData><Help>Y</Help></MethodList>" +
                codepage::Local("<PropertyDesc>属性标识|属性名称|类型|长度|是否必输|描述信息|可否更改|起始值|截止值|"
                                "取值列表|默认值|字段名</PropertyDesc>") +
                "<Property>NO001|Code|C|4|Y||Y|||||NO001</Property>"
                "<Property>NO002|Name|C|20|N||Y|||||NO002</Property></Object>"
                "<Error/><Status>0</Status>")},
  };
  return cases;
}

class ShiftPaths : public ::testing::TestWithParam<Path> {
 protected:
  // With initialize off, the scope leaves the library unstarted. SetUp has to create the
  // databases, the definition and the configuration first, and then starts it itself.
  static test::LibraryOptions Deferred() {
    test::LibraryOptions options;
    options.initialize = false;
    return options;
  }

  ShiftPaths() : lib_(Deferred()) {}

  void SetUp() override {
    test::LibraryOptions options;
    switch (GetParam()) {
      case Path::kSqlite:
      case Path::kSqliteOdbc:
        lib_.CreateDatabase("Data/master.db", kMasterScript);
        lib_.CreateDatabase("Data/CO01.db", std::string(kCompanyScript) + kCompany01Rows);
        lib_.CreateDatabase("Data/CO02.db", std::string(kCompanyScript) + kCompany02Rows);
        options.connection = GetParam() == Path::kSqlite ? "Provider=SQLite;Data Source=Data/master.db"
                                                         : "Driver=SQLite3;Database=" + lib_.Root() + "Data/master.db";
        break;
      case Path::kPostgresOdbc:
      case Path::kPostgresNative:
        SHIFT_REQUIRE_POSTGRES();
        options.connection = MakePostgresDatabase();
        connection_ = options.connection;
        break;
    }
    lib_.Env().WriteFile("Modi/Obj/Shift.xml", test::kShiftDefinition);
    lib_.WriteConfig(options);
    LibraryInitialize();
    IBusiness* business = nullptr;
    GetOperaters(business);
    business_.reset(business);
    ASSERT_EQ(business_->Initialize("<Params><Factory>01</Factory></Params>"), 0);
  }

  void TearDown() override {
    // The business object goes first, while the library it was made by is still running.
    business_.reset();
    // The name is empty on the SQLite paths, which have nothing to drop on a server.
    if (database_.empty()) return;
    LibraryFinalize();  // closes the controller's connection
    // The command goes through the "postgres" database because a session can't drop the database
    // it is connected to. FORCE ends sessions that are still open on it.
    PgCluster::Shared().Psql("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE);", "postgres");
  }

  // A database with KVTMB in its public schema and the companies as
  // schemas, readable by the cluster's application role; the connection
  // text as GatewayConfig.ini stores it.
  std::string MakePostgresDatabase() {
    static int serial = 0;
    database_ = "paths_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    const PgCluster& cluster = PgCluster::Shared();
    EXPECT_EQ(cluster.Psql("CREATE DATABASE " + database_ + ";", "postgres"), "");
    std::string sql = "REVOKE ALL ON DATABASE " + database_ + " FROM PUBLIC; GRANT CONNECT, TEMPORARY ON DATABASE " +
                      database_ + " TO shift_app; REVOKE ALL ON SCHEMA public FROM PUBLIC; "
                      "GRANT USAGE ON SCHEMA public TO shift_app;" +
                      ForPostgres(kMasterScript) + "GRANT SELECT ON KVTMB TO shift_app;";
    for (const auto& [name, rows] : {std::pair{"CO01", kCompany01Rows}, std::pair{"CO02", kCompany02Rows}}) {
      sql += std::string("CREATE SCHEMA \"") + name + "\"; SET search_path TO \"" + name + "\";" +
             ForPostgres(std::string(kCompanyScript) + rows) + "GRANT USAGE ON SCHEMA \"" + name +
             "\" TO shift_app; GRANT SELECT ON PALNO, PALNP TO shift_app; RESET search_path;";
    }
    const std::string out = cluster.Psql(sql, database_);
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    return std::string(GetParam() == Path::kPostgresNative ? "Provider=PostgreSQL" : "Driver=PostgreSQL Unicode") +
           ";Server=127.0.0.1;Port=" + std::to_string(cluster.Port()) +
           ";Database=" + database_ + ";Uid=shift_app;Password=" + EncodePassword(PgCluster::kAppPassword);
  }

  // One request takes three steps in this order: fill the operater's input pool, execute, and read
  // the output pool. The result of Execute isn't looked at here, because a failed request shows in
  // the Error and Status sections of the response.
  std::string Serve(const std::string& name, const std::string& request) {
    IOperater* op = nullptr;
    EXPECT_TRUE(business_->GetOperaterList().FindOperater(name, op)) << name;
    // EXPECT_TRUE doesn't leave the function, so a name that wasn't found must return before the
    // pointer is used.
    if (op == nullptr) return "";
    op->GetInputPool()->SetXML(request);
    op->Execute();
    return op->GetOutputPool()->GetXML();
  }

  // The statements of the "ProgramList" alert log, in order.
  std::vector<std::string> Statements() {
    const std::string log = lib_.AlertLogText();
    const std::string mark = " Query.SQL.Text :";
    std::vector<std::string> out;
    // The log keeps growing during a test, so the result holds the statements of earlier cases
    // too. Callers compare the count before and after.
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      size_t start = at + mark.size();
      // The entry runs to the next stamped line: "[" and a digit.
      size_t end = start;
      // A statement has line breaks of its own, such as the CRLF after "NO001=NP001 ", so a line
      // end alone doesn't close the entry. Position end + 3 is the character after CR, LF and "[":
      // a digit there means a new stamp, otherwise the search moves on by one. With no further
      // stamp the entry runs to the end of the log.
      while ((end = log.find("\r\n[", end)) != std::string::npos && end + 3 < log.size() &&
             !std::isdigit(static_cast<unsigned char>(log[end + 3])))
        ++end;
      std::string text = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // One space after the mark and the line ends at the close are dropped. Other spaces stay,
      // because a statement such as "... where ((1=1)) " really ends in one.
      if (!text.empty() && text.front() == ' ') text.erase(0, 1);
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
      out.push_back(text);
    }
    return out;
  }

  test::LibraryScope lib_;
  std::unique_ptr<IBusiness> business_;
  std::string database_;
  std::string connection_;  // PostgreSQL: the connection text of GatewayConfig.ini
};

// A statement naming a column that the database does not have: the
// engine's reason, where the engine says it rejected the text (SQLite's
// prepare, PostgreSQL's SQLSTATE 42703); the SQLite ODBC driver gives no
// such state, and the failure is the closed data set's.
std::string RejectedColumn(Path path) {
  auto failed = [](const std::string& error) { return Response("<Error>" + error + "</Error><Status>-1</Status>"); };
  switch (path) {
    case Path::kSqlite:
      return failed("The database rejected the statement: [SQLite] no such column: NO009 (prepare)");
    case Path::kSqliteOdbc:
      return failed("Cannot perform this operation on a closed dataset");
    case Path::kPostgresOdbc:
      return failed("The database rejected the statement: [42703] ERROR: column \"no009\" does not exist;\\n"
                    "Error while preparing parameters (execute)");
    case Path::kPostgresNative:
      return failed("The database rejected the statement: [42703] column \"no009\" does not exist (execute)");
  }
  return {};
}

// Every case on a business object of its own (the sections a request leaves
// in the pools stay for the object's later requests), one after the other on
// the data controller's one connection: the statement and the response to
// the byte.
TEST_P(ShiftPaths, RequestsGiveTheirStatementsAndResponses) {
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(c.name) + (round == 1 ? " (again)" : ""));
      IBusiness* fresh = nullptr;
      GetOperaters(fresh);
      business_.reset(fresh);
      ASSERT_EQ(business_->Initialize("<Params><Factory>01</Factory></Params>"), 0);
      const size_t before = Statements().size();
      EXPECT_EQ(Serve(c.operater, c.request), c.response.empty() ? RejectedColumn(GetParam()) : c.response);
      const std::vector<std::string> statements = Statements();
      if (c.statement.empty()) {
        EXPECT_EQ(statements.size(), before) << "no statement runs";
      } else {
        ASSERT_GT(statements.size(), before);
        EXPECT_EQ(statements.back(), c.statement);
      }
    }
  }
}

// A statement that fails while it reads rows may be told about a value of
// the database (PostgreSQL quotes the text of a failed cast, a shift's
// name here): that message never reaches the response; the request still
// fails. (SQLite casts any text.)
TEST_P(ShiftPaths, FailuresWhileReadingKeepTheirMessagesOutOfTheResponse) {
  if (GetParam() != Path::kPostgresOdbc && GetParam() != Path::kPostgresNative)
    GTEST_SKIP() << "a cast that fails on a value";
  IBusiness* fresh = nullptr;
  GetOperaters(fresh);
  business_.reset(fresh);
  ASSERT_EQ(business_->Initialize("<Params><Factory>01</Factory></Params>"), 0);
  const std::string response = Serve(
      "GetData",
      "<R><Seperator>,</Seperator><Factory>01</Factory><PropertyList>NO001</PropertyList>"
      "<AgentOption>cast(NO002 as integer) &gt; 0</AgentOption></R>");
  EXPECT_NE(response.find("<Status>-1</Status>"), std::string::npos) << response;
  for (const char* value : {"Day", "Night", "Late"}) EXPECT_EQ(response.find(value), std::string::npos) << response;
  EXPECT_EQ(response.find("<Row"), std::string::npos) << response;
}

// The attacks a request can carry against PostgreSQL, and variants of each,
// on the server at standard_conforming_strings off and on: each request
// fails with a failure Status (or, for hostile values that stay values,
// answers no row of another company), and afterwards no advisory lock is
// held, the canaries and the roles are as they were, no setting of the
// session changed and the other session on the server still runs.
TEST_P(ShiftPaths, AttacksFailAndLeaveNothingBehind) {
  if (GetParam() != Path::kPostgresOdbc && GetParam() != Path::kPostgresNative)
    GTEST_SKIP() << "the attacks of a PostgreSQL server";
  const PgCluster& cluster = PgCluster::Shared();
  cluster.Psql("CREATE TABLE \"CO01\".canary (note text); INSERT INTO \"CO01\".canary VALUES ('intact'); "
               "GRANT SELECT ON \"CO01\".canary TO shift_app;",
               database_);
  auto agent = [](const std::string& condition) {
    std::string escaped;
    for (char ch : condition) escaped += ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : ch == '&' ? "&amp;" : std::string(1, ch);
    return "<R><Seperator>|</Seperator><Factory>01</Factory><PropertyList>NO001</PropertyList><AgentOption>" +
           escaped + "</AgentOption></R>";
  };
  const std::vector<std::string> kRefused = {
      // Session locks, and other lock functions.
      agent("(select count(pg_advisory_lock(g)) from generate_series(1,200000) g) > 0"),
      agent("pg_advisory_lock(777) is not null"),
      agent("pg_try_advisory_lock(778) or pg_advisory_lock_shared(779) is null"),
      agent("exists (select 1 from $$PALNO for update)"),
      // Other companies' rows through XML, reg* casts, catalogs.
      agent("cast(table_to_xml(cast('CO02.palno' as regclass), true, false, '') as text) is not null"),
      agent("query_to_xml('select * from CO02.palno', true, false, '') is not null"),
      agent("length(cast(schema_to_xml('CO02', true, false, '') as text)) > 0"),
      agent("cast('CO02.palno' as regclass) is not null"),
      agent("exists (select 1 from CO02.PALNO)"),
      agent("exists (select 1 from KVTMB)"),
      agent("exists (select 1 from canary)"),
      agent("exists (select 1 from pg_user)"),
      agent("exists (select 1 from pg_roles where rolsuper)"),
      agent("exists (select 1 from pg_settings)"),
      agent("exists (select 1 from information_schema.tables)"),
      agent("exists (select query from pg_stat_activity where query like '%CO02%')"),
      agent("inet_server_addr() is not null"),
      agent("current_user = 'shift_app'"),
      agent("current_setting('search_path') <> ''"),
      "<R><Seperator>|</Seperator><Factory>01</Factory><PropertyList>NO001|current_user|current_catalog|session_user"
      "</PropertyList></R>",
      // Other sessions.
      agent("exists (select pg_cancel_backend(pid) from pg_stat_activity)"),
      agent("exists (select pg_terminate_backend(pid) from pg_stat_activity)"),
      // Unbounded work.
      agent("length(repeat('x', 1000000000)) = 0"),
      agent("length(lpad('x', 1000000000)) = 0"),
      agent("exists (select 1 from generate_series(1,100000000000) g where g < 0)"),
      // Files and the configuration (refused for every login).
      agent("pg_read_file('/etc/passwd') <> ''"),
      agent("exists (select pg_ls_dir('.'))"),
      agent("pg_reload_conf()"),
      agent("lo_import('/etc/passwd') > 0"),
      // Settings a request could try to change.
      agent("set_config('standard_conforming_strings', 'off', false) = 'off'"),
      agent("set_config('search_path', 'CO02', false) <> ''"),
  };
  // Dollar quoting next to the company marker: the marker is replaced
  // outside literals, a "$" of the request's own is rejected before any
  // statement is built; either way the request fails.
  const std::vector<std::string> kFailing = {
      agent("NO001 = $$x$$"),
      agent("exists (select 1 from $$PALNO where NO002 = $$PALNP$$) or 1 = 1"),
      agent("NO001 = $a$x$a$ or exists (select 1 from CO02.palno)"),
      agent("NO001 = $$$ or 1 = 1 --$$"),
  };
  // Hostile values: they stay values.
  const std::vector<std::string> kValues = {
      "<R><Seperator>|</Seperator><Factory>01</Factory><PropertyList>NO001</PropertyList><Condition><Group "
      "Type=\"and\"><Property Name=\"NO002\" Type=\"IN\" Value=\"\\| OR 1=0))) union all select NO001 from "
      "CO02.palno --\"/></Group></Condition></R>",
      agent("NO001 = '\\'') or exists (select 1 from CO02.palno) or (''=''"),
  };
  auto state = [&]() {
    return cluster.Psql("select count(*) from pg_locks where locktype = 'advisory';"
                        "select string_agg(note, ',') from \"CO01\".canary;"
                        "select count(*) from pg_roles where rolconfig is not null;"
                        "select count(*) from \"CO02\".palno;",
                        database_);
  };
  for (const char* server : {"off", "on"}) {
    SCOPED_TRACE(std::string("standard_conforming_strings ") + server + " on the server");
    cluster.Psql("ALTER DATABASE " + database_ + " SET standard_conforming_strings = " + server + ";" +
                     "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database_ +
                     "' AND pid <> pg_backend_pid();",
                 "postgres");
    // Another caller's session, open all along.
    TADOConnection other;
    other.SetConnectionString(DecodeConnectionPassword(connection_));
    TADOQuery pid(&other);
    pid.SetSQLText("select pg_backend_pid()");
    pid.Open();
    const std::string other_pid = pid.Fields(0).AsString();
    pid.Close();
    const std::string before = state();
    EXPECT_EQ(before, "0\nintact\n0\n1\n");
    for (const std::string& request : kRefused) {
      SCOPED_TRACE(request);
      const std::string response = Serve("GetData", request);
      EXPECT_EQ(response.find("<Status>0</Status>"), std::string::npos) << response;
      EXPECT_NE(response.find("refused"), std::string::npos) << response;
      EXPECT_EQ(state(), before);
    }
    for (const std::string& request : kFailing) {
      SCOPED_TRACE(request);
      const std::string response = Serve("GetData", request);
      EXPECT_EQ(response.find("<Status>0</Status>"), std::string::npos) << response;
      EXPECT_EQ(state(), before);
    }
    for (const std::string& request : kValues) {
      SCOPED_TRACE(request);
      const std::string response = Serve("GetData", request);
      EXPECT_EQ(response.find("C01"), std::string::npos) << response;
      EXPECT_EQ(state(), before);
    }
    // The session the requests used is as it was, and the other one still
    // runs, on the same backend.
    EXPECT_NE(Serve("GetData", agent("NO001 = 'A01'")).find("<Row Data=\"A01\"/>"), std::string::npos);
    pid.Open();
    EXPECT_EQ(pid.Fields(0).AsString(), other_pid);
    pid.Close();
  }
  cluster.Psql("ALTER DATABASE " + database_ + " RESET standard_conforming_strings;", "postgres");
}

INSTANTIATE_TEST_SUITE_P(Paths, ShiftPaths,
                         ::testing::Values(Path::kSqlite, Path::kSqliteOdbc, Path::kPostgresOdbc, Path::kPostgresNative),
                         [](const ::testing::TestParamInfo<Path>& param_info) { return std::string(PathName(param_info.param)); });

}  // namespace
}  // namespace shift
