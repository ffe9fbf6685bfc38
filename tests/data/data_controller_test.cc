// The data controller over both drivers: the query pool, statements that
// fail, the company prefix, and what the logs show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/DataController.h"
#include "data/GlobleParams.h"
#include "support/GatewayConfigU.h"
#include "tests/data/driver_fixture.h"

namespace shift {
namespace {

using test::DriverTest;

// Counts occurrences of `what` in `text`. The search moves on by one character, so overlapping
// matches count too: "aa" is found twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// "$$" becomes the database name followed by "..", or disappears when the name is blank. The text
// is consumed from left to right in pairs, so "$$$" with "D" gives "D..$". A name that is not
// blank is inserted as it is, blanks included, as " D " shows.
TEST(ReplacePrefixTest, Cases) {
  struct Case {
    std::string statement, database, expected;
  };
  const std::vector<Case> cases = {
      {"$$PALNO AS PALNO", "CO01", "CO01..PALNO AS PALNO"},
      {"$$PALNO AS PALNO", "", "PALNO AS PALNO"},
      {"$$PALNO AS PALNO", " \t", "PALNO AS PALNO"},
      // Only outside literals, quoted identifiers and comments.
      {"select '$$' from $$A join $$B", "D", "select '$$' from D..A join D..B"},
      {"select 'a''$$b', \"$$c\", [$$d] from $$A -- $$B\n where x = $$C.y /* $$ */", "D",
       "select 'a''$$b', \"$$c\", [$$d] from D..A -- $$B\n where x = D..C.y /* $$ */"},
      {"$$$", "D", "D..$"},
      {"$$$$", "D", "D..D.."},
      {"no marker", "D", "no marker"},
      {"$$X", " D ", " D ..X"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReplacePrefix(c.statement, c.database), c.expected) << c.statement << " / " << c.database;
}

// Line breaks inside quoted text are written as escapes; those of the
// statement stay, also after a double-byte character whose second byte
// looks like an opening bracket or backquote.
TEST(EscapeQuotedLineBreaksTest, Cases) {
  struct Case {
    std::string statement, expected;
  };
  // A doubled quote does not end a literal, so the break after 'it''s is still escaped. In the
  // last two rows 0x5B and 0x60 are second bytes of a character; taken for an opening bracket or
  // backquote, they would wrongly cause the break before "from" to be escaped.
  const std::vector<Case> cases = {
      {"select 1\r\nfrom T\r\n", "select 1\r\nfrom T\r\n"},
      {"where a = 'x\r\n[2004/03/01] forged'", "where a = 'x\\r\\n[2004/03/01] forged'"},
      {"where \"a\nb\" = [c\nd] and `e\nf` = 1", "where \"a\\nb\" = [c\\nd] and `e\\nf` = 1"},
      {"-- note\nselect 'it''s\n'", "-- note\nselect 'it''s\\n'"},
      {"select '\x81\x5B' as \x81\x5B\r\nfrom T", "select '\x81\x5B' as \x81\x5B\r\nfrom T"},
      {"select \x81\x60\nfrom T where a = 'x\ny'", "select \x81\x60\nfrom T where a = 'x\\ny'"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeQuotedLineBreaks(c.statement), c.expected) << c.statement;
}

// The key is matched in any case and with blanks around it, and only the value is removed. Quoted
// and braced values may contain ";": in PWD={a;b}}c} the doubled brace is part of the value, so
// everything up to the last brace goes. "Passwords" and a "Password" without "=" are left alone.
TEST(ConnectionTextForTraceTest, PasswordValuesAreEmptied) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"Provider=SQLOLEDB.1;Password=B0986C;User ID=sa;Data Source=srv",
       "Provider=SQLOLEDB.1;Password=;User ID=sa;Data Source=srv"},
      {"password=x;PWD=y; Password =z;", "password=;PWD=; Password =;"},
      {"Driver=FreeTDS;PWD={a;b}}c};UID=sa", "Driver=FreeTDS;PWD=;UID=sa"},
      {"A=1;Password=\"p;q\"\"r\";B=2", "A=1;Password=;B=2"},
      {"A=1;Password='p;q';B=2", "A=1;Password=;B=2"},
      {"Provider=SQLite;Data Source=Data/master.db", "Provider=SQLite;Data Source=Data/master.db"},
      {"Passwords=kept;NoValue;;Password", "Passwords=kept;NoValue;;Password"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectionTextForTrace(c.text), c.expected) << c.text;
}

// QueryData reports a rejected statement through a closed query, not an exception, so callers have
// to look at Active. A closed query counts as free, which is why the next call returns the same
// pointer.
TEST_P(DriverTest, RejectedStatementGivesClosedQueryThatIsReused) {
  TMyAdoQuery* rejected = nullptr;
  ASSERT_NO_THROW(rejected = Controller().QueryData("select * from NOSUCHTABLE"));
  EXPECT_FALSE(rejected->Active());
  TMyAdoQuery* next = Controller().QueryData("select MB001, MB003 from KVTMB order by MB001");
  EXPECT_EQ(next, rejected);
  ASSERT_TRUE(next->Active());
  EXPECT_EQ(next->FieldByName("mb001").AsString(), "01");
  EXPECT_EQ(next->RecordCount(), 3);
  EXPECT_TRUE(next->ControlsDisabled());
}

// An open query belongs to its caller until it is closed. Closing the first one makes it available
// again, so the third statement gets it and the pool stays at two.
TEST_P(DriverTest, OpenDataSetsAreNotHandedOutTwice) {
  TMyAdoQuery* first = Controller().QueryData("select * from KVTMB");
  TMyAdoQuery* second = Controller().QueryData("select * from KVTMB where MB001 = '01'");
  ASSERT_TRUE(first->Active());
  ASSERT_TRUE(second->Active());
  EXPECT_NE(first, second);
  EXPECT_EQ(first->RecordCount(), 3) << "the second statement must not touch the first data set";
  first->Close();
  EXPECT_EQ(Controller().QueryData("select 1"), first);
  EXPECT_EQ(Controller().Queries.size(), 2u);
}

// ExecuteSQL returns the number of rows changed and, unlike QueryData, raises when the statement
// is rejected. Its query comes from the same pool and is closed and unprepared afterwards, also
// after a failure.
TEST_P(DriverTest, ExecuteSQL) {
  EXPECT_EQ(Controller().ExecuteSQL("update KVTMB set MB002 = 'x' where MB001 in ('01', '02')"), 2);
  EXPECT_EQ(Controller().ExecuteSQL("update KVTMB set MB002 = 'y' where MB001 = 'none'"), 0);
  ASSERT_EQ(Controller().Queries.size(), 1u);
  TMyAdoQuery* query = Controller().Queries[0].get();
  EXPECT_FALSE(query->Active());
  EXPECT_FALSE(query->Prepared());

  EXPECT_THROW(Controller().ExecuteSQL("update NOSUCHTABLE set A = 1"), EDatabaseError);
  EXPECT_FALSE(query->Prepared());
  // Starts with two options set to show that ExecuteSQL clears eoExecuteNoRecords when it is done
  // and leaves the other flag as it was.
  query->SetExecuteOptions(eoExecuteNoRecords | eoAsyncFetch);
  EXPECT_EQ(Controller().ExecuteSQL("delete from KVTMB where MB001 = '02'"), 1);
  EXPECT_EQ(query->ExecuteOptions(), static_cast<TExecuteOptions>(eoAsyncFetch));
  EXPECT_EQ(Controller().Queries.size(), 1u) << "a failed statement leaves its query free";
  // Reads the file through a separate SQLite handle, so the changes must have reached the
  // database. Rows 01 and 02 were set to 'x' and 02 was then deleted, which leaves one.
  EXPECT_EQ(lib_.QueryDatabase("Data/master.db", "select count(*) from KVTMB where MB002 = 'x'"), "1");
}

// The same table name reaches different data: "CO01" turns $$PALNO into CO01..PALNO with three
// rows, while a blank name leaves plain PALNO, whose row is M1. The alert log shows the statement
// after the prefix is replaced, the trace the one passed in.
TEST_P(DriverTest, CompanyPrefixSelectsTheCompanyDatabase) {
  Controller().Database = "CO01";
  TMyAdoQuery* shifts = Controller().QueryData("select NO001 from $$PALNO order by NO001");
  ASSERT_TRUE(shifts->Active());
  EXPECT_EQ(shifts->RecordCount(), 3);
  EXPECT_EQ(shifts->FieldByName("NO001").AsString(), "01");
  shifts->Close();

  Controller().Database = " ";
  TMyAdoQuery* master = Controller().QueryData("select NO001 from $$PALNO");
  ASSERT_TRUE(master->Active());
  EXPECT_EQ(master->FieldByName("NO001").AsString(), "M1");

  const std::string alert = lib_.AlertLogText();
  EXPECT_NE(alert.find("]  Database :CO01\r\n"), std::string::npos) << alert;
  EXPECT_NE(alert.find("]  Query.SQL.Text :select NO001 from CO01..PALNO order by NO001\r\n\r\n"),
            std::string::npos)
      << alert;
  EXPECT_NE(alert.find("]  Query.SQL.Text :select NO001 from PALNO\r\n\r\n"), std::string::npos);
  const std::string trace = lib_.TraceText();
  EXPECT_NE(trace.find("[Action] = QueryData \r\n[Prop  ] = SQL \r\n"
                       "[Value ] = select NO001 from $$PALNO order by NO001 \r\n"),
            std::string::npos)
      << trace;
}

// Two queries and two updates run, one of each rejected. All four must appear in the alert log
// with their database line, so a statement has to be logged whether or not it succeeds. The
// connection parameters are traced once for all four.
TEST_P(DriverTest, EveryStatementIsLoggedAndNoPasswordIs) {
  Controller().QueryData("select * from KVTMB");
  Controller().QueryData("select * from NOSUCHTABLE");
  Controller().ExecuteSQL("update KVTMB set MB002 = MB002");
  EXPECT_THROW(Controller().ExecuteSQL("update NOSUCHTABLE set A = 1"), EDatabaseError);

  const std::string alert = lib_.AlertLogText();
  EXPECT_EQ(CountOf(alert, "]  Database :\r\n"), 4u) << alert;
  EXPECT_EQ(CountOf(alert, "]  Query.SQL.Text :"), 4u);
  EXPECT_NE(alert.find("[2004/03/01 08:05:09:123]  Query.SQL.Text :select * from NOSUCHTABLE\r\n"),
            std::string::npos)
      << alert;

  const std::string trace = lib_.TraceText();
  EXPECT_EQ(CountOf(trace, "[Action] = SetConnectionParam "), 1u) << trace;
  EXPECT_EQ(CountOf(trace, "[Action] = QueryData \r\n[Prop  ] = SQL "), 2u);
  // The rejected statement's own message reaches the trace.
  EXPECT_EQ(CountOf(trace, "[Action] = QueryData \r\n[Prop  ] = Error \r\n[Value ] = "), 1u) << trace;
  EXPECT_NE(trace.find("no such table: NOSUCHTABLE"), std::string::npos) << trace;
  EXPECT_EQ(CountOf(trace, "[Action] = ExecuteSQL "), 2u);
  std::string shown = connection_text_;
  // Cuts everything after the last "Password=", which is nine characters long. This gives the
  // traced form only while the password is the final entry of connection_text_.
  shown.replace(shown.rfind("Password=") + 9, std::string::npos, "");
  EXPECT_NE(trace.find("[Prop  ] = Connection.ConnectionString \r\n[Value ] = " + shown + " \r\n"),
            std::string::npos)
      << trace;
  // Neither the plain password nor its encoded form may appear in a log.
  for (const std::string& secret : {std::string(test::kPlainPassword), EncodePassword(test::kPlainPassword)}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    EXPECT_EQ(alert.find(secret), std::string::npos) << secret;
  }
  // The connection itself got the plain password.
  EXPECT_NE(Controller().Connection->ConnectionString().find(std::string("Password=") + test::kPlainPassword),
            std::string::npos);
}

// A connection that cannot be opened raises from QueryData as well, in contrast to a rejected
// statement, which only yields a closed query. Both failing calls leave their query free, so the
// pool holds a single entry.
TEST_P(DriverTest, ConnectionFailureRaises) {
  const std::string broken = std::string(GetParam().name) == "Sqlite"
                                 ? "Provider=SQLite;Data Source=Data/missing.db"
                                 : "Driver=NoSuchOdbcDriver;Database=x";
  // The broken text must be in the configuration file before the first statement, since the file
  // is how this test passes it to the controller.
  lib_.WriteConfig(test::LibraryOptions().Connection(broken));
  EXPECT_THROW(Controller().QueryData("select * from KVTMB"), EDatabaseError);
  EXPECT_FALSE(lib_.Env().Exists("Data/missing.db")) << "the connection never creates a database";
  EXPECT_THROW(Controller().ExecuteSQL("delete from KVTMB"), EDatabaseError);
  EXPECT_EQ(Controller().Queries.size(), 1u);
}

// The connection is declared outside the inner block so that the controller is destroyed first.
// The controller's queries must then be gone from DataSets, while the connection stays open and
// can serve a new query.
TEST_P(DriverTest, GivenConnectionOutlivesTheController) {
  TADOConnection connection;
  connection.SetBaseFolder(lib_.Root());
  // connection_text_ carries the encoded password, so it is decoded before the connection gets it
  // directly.
  connection.SetConnectionString(DecodeConnectionPassword(connection_text_));
  {
    TDataController controller(&connection);
    EXPECT_FALSE(controller.OwnsConnection);
    TMyAdoQuery* a = controller.QueryData("select * from KVTMB");
    TMyAdoQuery* b = controller.QueryData("select * from PALNO");
    ASSERT_TRUE(a->Active() && b->Active());
    EXPECT_EQ(connection.DataSets().size(), 2u);
  }
  EXPECT_TRUE(connection.Connected());
  EXPECT_TRUE(connection.DataSets().empty());
  TADOQuery still(&connection);
  still.SetSQLText("select count(*) from KVTMB");
  still.Open();
  EXPECT_EQ(still.Fields(0).AsString(), "3");
}

// Repeats each DriverTest case for each entry of kDrivers, with DriverName supplying the suffix of
// the test name. The plain TEST cases above run once.
INSTANTIATE_TEST_SUITE_P(Drivers, DriverTest, ::testing::ValuesIn(test::kDrivers), test::DriverName);

}  // namespace
}  // namespace shift
