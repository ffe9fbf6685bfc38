// The request parameters, the company lookup and the library's load and
// unload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/DataController.h"
#include "data/GlobleParams.h"
#include "data/Trace.h"
#include "support/GatewayConfigU.h"
#include "tests/common/LibraryScope.h"
#include "tests/data/driver_fixture.h"

namespace shift {
namespace {

// Counts the places where the text occurs, moving on by one character each time, so overlapping
// finds count separately: "aa" is found twice in "aaa". The company tests apply it to the alert
// log to learn how many lookup statements have run.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(GlobleParamsTest, RequestParameters) {
  test::LibraryScope lib(test::LibraryOptions().NoConfig());
  TGlobleParams& p = *GlobleParams;
  EXPECT_TRUE(p.IgnoreError) << "true until a request says otherwise";

  struct Case {
    const char* name;
    std::string xml;
    std::string seperator, date_format, user, object_id, origin;
    bool ignore_error;
  };
  // All cases go through the same object, so each one also shows that SetXML resets what its text
  // leaves out: the second expects empty texts where the first had set values. Only a capital Y
  // turns IgnoreError on; "y" or no element gives false. Of two direct Seperator children the
  // first wins, and element names are case-sensitive.
  const std::vector<Case> cases = {
      {"the parameters",
       "<Request><Seperator>|</Seperator><DateFormat>yyyy-mm-dd</DateFormat>"
       "<IgnoreError>y</IgnoreError><User>li</User><ObjectID>Shift</ObjectID>"
       "<Origin>host</Origin></Request>",
       "|", "yyyy-mm-dd", "li", "Shift", "host", false},
      {"IgnoreError Y, the others left out", "<Service><IgnoreError>Y</IgnoreError></Service>", "", "",
       "", "", "", true},
      {"IgnoreError left out", "<R/>", "", "", "", "", "", false},
      {"only direct children of the root count",
       "<R><Condition><Seperator>,</Seperator></Condition><seperator>;</seperator>"
       "<Seperator>||</Seperator><Seperator>#</Seperator></R>",
       "||", "", "", "", "", false},
      {"the separator keeps its blanks and entities",
       "<R><Seperator> &amp; </Seperator><User><![CDATA[a<b]]></User></R>", " & ", "", "a<b", "", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.SetXML(c.xml);
    EXPECT_EQ(p.Seperator, c.seperator);
    EXPECT_EQ(p.DateFormat, c.date_format);
    EXPECT_EQ(p.User, c.user);
    EXPECT_EQ(p.ObjectID, c.object_id);
    EXPECT_EQ(p.Origin, c.origin);
    EXPECT_EQ(p.IgnoreError, c.ignore_error);
  }

  // Text without a root element changes nothing.
  p.SetXML("<R><Seperator>,</Seperator></R>");
  // Neither text yields a root element, so the comma set just before must survive both calls.
  p.SetXML("not xml <");
  p.SetXML("");
  EXPECT_EQ(p.Seperator, ",");
}

TEST(GlobleParamsTest, AutoTruncFromTheRootAttribute) {
  test::LibraryScope lib(test::LibraryOptions().Options("AutoTrunc=0\r\n"));
  TGlobleParams& p = *GlobleParams;
  EXPECT_FALSE(p.AutoTrunc) << "construction takes the configuration's value";
  struct Case {
    std::string xml;
    bool expected;
  };
  // Accepted are Y or y, 1, and true with blanks around it; "yes" is not. The case without the
  // attribute follows one that gave true, so it shows that the value is not carried over from the
  // previous request.
  const std::vector<Case> cases = {
      {"<R AutoTrunc=\"Y\"/>", true},   {"<R AutoTrunc=\" true \"/>", true},
      {"<R AutoTrunc=\"1\"/>", true},   {"<R AutoTrunc=\"N\"/>", false},
      {"<R AutoTrunc=\"\"/>", false},   {"<R AutoTrunc=\"yes\"/>", false},
      {"<R AutoTrunc=\"y\"/>", true},   {"<R/>", false},
      {"<R><AutoTrunc>Y</AutoTrunc></R>", false},
  };
  for (const Case& c : cases) {
    p.SetXML(c.xml);
    EXPECT_EQ(p.AutoTrunc, c.expected) << c.xml;
  }
}

TEST(GlobleParamsTest, WritesNothingButATrace) {
  test::LibraryScope lib;
  EXPECT_EQ(GlobleParams->GetXML(), "");
  const std::string trace = lib.TraceText();
  EXPECT_NE(trace.find("[Class ] = TGlobleParams \r\n[Code  ] = TBasePool \r\n[Action] = GetXML \r\n"),
            std::string::npos)
      << trace;
}

// Equal names are taken one per call in document order, and an empty text means that none is left.
// The name is case-sensitive, so "b" leaves B in place, and a null node gives an empty text as
// well.
TEST(GlobleParamsTest, TakeParamRemovesTheElementFromItsParent) {
  xml::Document doc = xml::Document::Parse("<R><A>1</A><B>2</B><A>3</A></R>");
  xml::Node root = doc.DocumentElement();
  EXPECT_EQ(TakeParam(root, "A"), "1");
  EXPECT_EQ(TakeParam(root, "A"), "3");
  EXPECT_EQ(TakeParam(root, "A"), "");
  EXPECT_EQ(TakeParam(root, "b"), "");
  EXPECT_EQ(root.Xml(), "<R><B>2</B></R>");
  EXPECT_EQ(TakeParam(xml::Node(), "A"), "");
}

// The library is not initialised by the scope here, so the old trace can be put in place first and
// its removal observed.
TEST(LibraryLoadTest, LoadAndUnload) {
  test::LibraryScope lib(test::LibraryOptions().NoInitialize());
  lib.Env().WriteFile("Modi/Log/Shift.Log", "old entries");
  ASSERT_EQ(GlobleParams, nullptr);
  LibraryInitialize();
  ASSERT_NE(GlobleParams, nullptr);
  ASSERT_NE(GlobleParams->DataController, nullptr);
  EXPECT_EQ(GlobleParams->DataController->Connection, nullptr) << "no connection before a statement";
  EXPECT_TRUE(GlobleParams->KeepLog);
  EXPECT_FALSE(lib.Env().Exists("Modi/Log/Shift.Log")) << "the trace starts afresh at each load";
  TGlobleParams* first = GlobleParams;
  // A second load while the library is loaded keeps the existing object, so pointers taken earlier
  // stay valid.
  LibraryInitialize();
  EXPECT_EQ(GlobleParams, first);

  // The trace switch stays what it was at construction.
  lib.WriteConfig(test::LibraryOptions().KeepLog(false));
  // The file now says off, but while the library is loaded the value read at construction counts.
  EXPECT_TRUE(TraceEnabled());
  LibraryFinalize();
  EXPECT_EQ(GlobleParams, nullptr);
  EXPECT_FALSE(TraceEnabled()) << "after unload the switch comes from the file again";

  // With the switch off an old trace stays.
  lib.Env().WriteFile("Modi/Log/Shift.Log", "old entries");
  LibraryInitialize();
  EXPECT_FALSE(GlobleParams->KeepLog);
  EXPECT_TRUE(lib.Env().Exists("Modi/Log/Shift.Log"));
  LibraryFinalize();
  // The second call finds nothing loaded and must return normally.
  LibraryFinalize();
}

// Takes the databases and the configuration from DriverTest, so every test below runs once with
// each driver.
class FactoryTest : public test::DriverTest {};

TEST_P(FactoryTest, CompanyLookup) {
  TGlobleParams& p = *GlobleParams;
  TDataController& c = Controller();
  // Counts from the start of the log, so the figures below are running totals for the whole test.
  auto lookups = [&] { return CountOf(lib_.AlertLogText(), "from KVTMB"); };

  p.SetXML("<R><Factory>01</Factory></R>");
  EXPECT_EQ(p.Factory, "01");
  EXPECT_EQ(c.Database, "CO01");
  p.SetXML("<R><Factory>01</Factory><Seperator>,</Seperator></R>");
  EXPECT_EQ(lookups(), 1u) << "the same code is looked up once";
  EXPECT_EQ(c.Database, "CO01");

  // The quote cannot end the literal: the code is looked up as it is.
  p.SetFactory("O'B");
  EXPECT_EQ(c.Database, "CO02");
  EXPECT_NE(lib_.AlertLogText().find("where MB001 = 'O''B'"), std::string::npos);
  // The inner quotes are doubled, so the whole text stays one literal, which matches no MB001, and
  // the database name becomes empty.
  p.SetFactory("x' or MB001 = '01");
  EXPECT_EQ(c.Database, "");

  p.SetFactory("02");
  EXPECT_EQ(c.Database, "") << "a row with an empty name";
  p.SetFactory("01");
  EXPECT_EQ(c.Database, "CO01");
  p.SetFactory("99");
  EXPECT_EQ(c.Database, "") << "no such company";
  // Only the latest code is remembered. After the single lookup for the two requests come O'B, the
  // quoted text, 02, 01 again and 99, which makes six.
  EXPECT_EQ(lookups(), 6u);

  p.SetFactory("01");
  // A request without a Factory element clears both the code and the database name, and needs no
  // statement for it.
  p.SetXML("<R><Seperator>,</Seperator></R>");
  EXPECT_EQ(p.Factory, "");
  EXPECT_EQ(c.Database, "");
  p.SetFactory("  ");
  EXPECT_EQ(p.Factory, "  ");
  EXPECT_EQ(lookups(), 7u) << "a blank code runs no statement";

  // The lookups leave no data set open behind them.
  for (const auto& q : c.Queries) EXPECT_FALSE(q->Active());
  // One query object serves all seven lookups instead of a new one being added each time.
  EXPECT_EQ(c.Queries.size(), 1u);
}

TEST_P(FactoryTest, FailedLookupStatementGivesNoDatabase) {
  // With the table gone the statement itself fails. This does not raise: the code is kept and the
  // database name is empty, unlike the failed connection in the next test.
  Controller().ExecuteSQL("drop table KVTMB");
  GlobleParams->SetFactory("01");
  EXPECT_EQ(Controller().Database, "");
  EXPECT_EQ(GlobleParams->Factory, "01");
}

TEST_P(FactoryTest, UnreachableDatabaseRaisesFromSetXML) {
  // The connection is opened only at the first statement, so a configuration written after the
  // library was loaded still decides where the lookup goes.
  lib_.WriteConfig(test::LibraryOptions().Connection("Provider=SQLite;Data Source=Data/missing.db"));
  EXPECT_THROW(GlobleParams->SetXML("<R><Factory>01</Factory></R>"), EDatabaseError);
  // The code is stored before the lookup runs and stays after the exception.
  EXPECT_EQ(GlobleParams->Factory, "01");
}

// A saved set of parameters comes back whole, company included, without a
// lookup; the company that was put back needs none for the same code, and a
// code whose lookup had failed is looked up again.
TEST_P(FactoryTest, SavedParametersComeBackWithoutALookup) {
  TGlobleParams& p = *GlobleParams;
  TDataController& c = Controller();
  auto lookups = [&] { return CountOf(lib_.AlertLogText(), "from KVTMB"); };
  p.SetXML("<R AutoTrunc=\"N\"><Factory>01</Factory><Seperator>,</Seperator><DateFormat>yyyy</DateFormat>"
           "<IgnoreError>Y</IgnoreError><User>u1</User><Origin>o1</Origin><ObjectID>i1</ObjectID></R>");
  const TRequestParams first = TRequestParams::Save(p);
  EXPECT_EQ(first.Database, "CO01");
  p.SetXML("<R><Factory>99</Factory><Seperator>|</Seperator></R>");
  const TRequestParams second = TRequestParams::Save(p);
  // Two lookups so far, 01 and 99. From here the test looks only at the difference.
  const size_t before = lookups();

  first.Restore(p);
  EXPECT_EQ(p.Factory, "01");
  EXPECT_EQ(c.Database, "CO01");
  EXPECT_EQ(p.Seperator, ",");
  EXPECT_EQ(p.DateFormat, "yyyy");
  EXPECT_TRUE(p.IgnoreError);
  EXPECT_FALSE(p.AutoTrunc);
  EXPECT_EQ(p.User + p.Origin + p.ObjectID, "u1o1i1");
  // Restore also brings back the mark that the code was looked up, so setting the same code does
  // nothing.
  p.SetFactory("01");
  EXPECT_EQ(lookups(), before) << "neither Restore nor the same code looks up";
  second.Restore(p);
  EXPECT_EQ(c.Database, "");
  EXPECT_EQ(p.Seperator, "|");
  EXPECT_EQ(p.User, "");
  EXPECT_EQ(lookups(), before);

  // A lookup that could not answer is saved as such.
  Controller().ExecuteSQL("alter table KVTMB rename to KVTMB_");
  // With the table renamed the statement fails, but it still appears in the log and is counted.
  p.SetFactory("02");
  const TRequestParams failed = TRequestParams::Save(p);
  EXPECT_FALSE(failed.FactoryLookedUp);
  Controller().ExecuteSQL("alter table KVTMB_ rename to KVTMB");
  // Putting company 01 back first makes sure that the mark of the failed lookup comes from the
  // saved set and not from what the object still holds.
  first.Restore(p);
  failed.Restore(p);
  p.SetFactory("02");
  EXPECT_EQ(c.Database, "") << "looked up again: company 02 has an empty name";
  // The two are the failed lookup of 02 and its repetition; none of the Restore calls adds to
  // them.
  EXPECT_EQ(lookups(), before + 2);
}

TEST_P(FactoryTest, LookupCanWaitForTheRestOfTheRequest) {
  TGlobleParams& p = *GlobleParams;
  auto lookups = [&] { return CountOf(lib_.AlertLogText(), "from KVTMB"); };
  // The other parameters take effect at once, while the company code is only set aside: Factory
  // stays empty until ApplyRequestFactory passes it on.
  p.SetXMLWithoutLookup("<R><Factory>01</Factory><Seperator>,</Seperator></R>");
  EXPECT_EQ(p.Seperator, ",");
  EXPECT_EQ(p.Factory, "");
  EXPECT_EQ(lookups(), 0u);
  p.ApplyRequestFactory();
  EXPECT_EQ(Controller().Database, "CO01");
  p.ApplyRequestFactory();
  EXPECT_EQ(lookups(), 1u) << "the kept code is applied once";
  // Nothing is set aside from a text without a root, so the following call has nothing to apply
  // and leaves company 01 in place.
  p.SetXMLWithoutLookup("");
  p.ApplyRequestFactory();
  EXPECT_EQ(p.Factory, "01") << "a text without root keeps no code";
  p.SetXML("<R><Factory>99</Factory></R>");
  EXPECT_EQ(lookups(), 2u) << "SetXML itself still looks up";
}

// Gives the tests of FactoryTest their drivers; without it none of them would run. DriverName puts
// the driver's name into the test name, so a failure shows which one it belongs to.
INSTANTIATE_TEST_SUITE_P(Drivers, FactoryTest, ::testing::ValuesIn(test::kDrivers), test::DriverName);

}  // namespace
}  // namespace shift
