// The shift business object end to end, as a host drives it: GetOperaters,
// Initialize, the input pool's SetXML, Execute, the output pool's GetXML,
// against a real installation with a master and two company databases, over
// SQLite directly and through ODBC. Also the statements the GetData operator
// builds, byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "business/Shift.h"
#include "business/ShiftBusiness.h"
#include "data/DataController.h"
#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "pools/BaseClass.h"
#include "support/GatewayConfigU.h"
#include "tests/common/LibraryScope.h"
#include "tests/common/ShiftDefinition.h"

namespace shift {
namespace {

// Responses are compared as whole strings, so the declared encoding, the line breaks and the
// escaped entity text in this head must match the output byte for byte.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<!DOCTYPE SC [\n"
    "<!ENTITY stdd \"&amp;stdd;\">\n]>\n";

// Builds a complete expected response. The caller passes the sections in output order, such as
// Data, Error, Status, and the closing newline is part of the comparison.
std::string Response(const std::string& sections) { return kHead + "<Service>" + sections + "</Service>\n"; }


// The master database maps a company code (MB001) to the name of its database (MB003). Code 02
// leads to CO02, which the fixture creates as Data/CO02.db, so the two must be changed together.
const char kMasterScript[] = R"(
create table KVTMB(MB001 varchar(10), MB002 varchar(40), MB003 varchar(20));
insert into KVTMB values('01', 'Head office', 'CO01');
insert into KVTMB values('02', 'Branch', 'CO02');
)";

// Both company databases share this schema, so one statement fits either of them and only the rows
// tell which one answered.
const char kCompanyScript[] = R"(
create table PALNO(NO001 varchar(10), NO002 varchar(40), NO003 datetime);
create table PALNP(NP001 varchar(10), NP002 int, NP003 numeric(6,2), NP004 text);
)";

// The operator left-joins PALNP to PALNO on the code, which makes four joined rows here: A01
// twice, A02 once with a null NP004, and B01 once with nothing from PALNP. Several expected
// responses depend on exactly these counts.
const char kCompany01Rows[] = R"(
insert into PALNO values('A01', 'Day', '2004-03-01 08:30:00');
insert into PALNO values('A02', 'Night', '2004-03-01 20:00:00');
insert into PALNO values('B01', 'Late', null);
insert into PALNP values('A01', 800, 4.5, 'morning');
insert into PALNP values('A01', 1300, 4, 'afternoon');
insert into PALNP values('A02', 2000, 8, null);
)";

// C01 exists only in company 02 and A01 only in company 01, so either code in a response
// identifies the database that was read.
const char kCompany02Rows[] = R"(
insert into PALNO values('C01', 'Weekend', null);
)";

// One way of reaching the master database. The name becomes the suffix of the test names and also
// selects the expected error text in StatementTheDatabaseRejects.
struct DriverCase {
  const char* name;
  // A plain function pointer, which the lambdas below convert to because they capture nothing. The
  // ODBC entry appends "Data/master.db" directly to root, so root has to end with a path
  // separator.
  std::string (*connection)(const std::string& root);
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of DriverCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

// The SQLite entry names the master file by a relative path and ignores root, while the ODBC entry
// builds its path from root. Each entry added here runs the whole ShiftTest suite once more.
const DriverCase kDrivers[] = {
    {"Sqlite", [](const std::string&) { return std::string("Provider=SQLite;Data Source=Data/master.db"); }},
    {"Odbc", [](const std::string& root) { return "Driver=SQLite3;Database=" + root + "Data/master.db"; }},
};

class ShiftTest : public ::testing::TestWithParam<DriverCase> {
 protected:
  // Static because the constructor calls it while initialising lib_. It holds back the library's
  // initialisation until the databases, the definition and the configuration have been written.
  static test::LibraryOptions Deferred() {
    test::LibraryOptions options;
    options.initialize = false;
    return options;
  }

  // The order matters: the databases, the definition file and the configuration come first, then
  // LibraryInitialize, then the business object, whose Initialize selects company 01 and so needs
  // the master database to be reachable.
  ShiftTest() : lib_(Deferred()) {
    lib_.CreateDatabase("Data/master.db", kMasterScript);
    lib_.CreateDatabase("Data/CO01.db", std::string(kCompanyScript) + kCompany01Rows);
    lib_.CreateDatabase("Data/CO02.db", std::string(kCompanyScript) + kCompany02Rows);
    lib_.Env().WriteFile("Modi/Obj/Shift.xml", test::kShiftDefinition);
    test::LibraryOptions options;
    // The connection text can be built only now, because Root() needs the constructed lib_. That
    // is why a second options object is used instead of the one from Deferred().
    options.connection = GetParam().connection(lib_.Root());
    lib_.WriteConfig(options);
    LibraryInitialize();
    IBusiness* business = nullptr;
    GetOperaters(business);
    // GetOperaters returns a raw pointer through its reference parameter, and the fixture takes
    // ownership of it here.
    business_.reset(business);
    EXPECT_EQ(business_->Initialize("<Params><Factory>01</Factory></Params>"), 0);
  }

  ~ShiftTest() override {
    // The business object goes before the data controller that holds its
    // data sets.
    business_.reset();
  }

  // The tests ask only for "GetData" and "Help", the two operators of the shift object. The
  // reference is valid only while business_ lives.
  IOperater& Operater(const std::string& name) {
    IOperater* op = nullptr;
    EXPECT_TRUE(business_->GetOperaterList().FindOperater(name, op)) << name;
    return *op;
  }

  // One request served the way a host serves it.
  std::string Serve(const std::string& name, const std::string& request) {
    IOperater& op = Operater(name);
    // SetXML reads the request and translates its conditions, and it throws when it refuses the
    // text. In that case Execute below is not reached and the exception goes to the test.
    op.GetInputPool()->SetXML(request);
    // A failure during the run is not thrown to the caller: it shows up in the output pool as an
    // Error text with Status -1, which is why the tests compare response texts.
    op.Execute();
    return op.GetOutputPool()->GetXML();
  }

  // Reaches through the operator interface to the concrete input pool, so that a test can see
  // which section pools a run has left behind or clear them.
  TInputPool& InputOf(const std::string& name) {
    return *Operater(name).GetOperater()->GetInputPool();
  }

  // How many statements the data controller has run so far.
  size_t StatementCount() {
    // Counts a marker in the alert log, where each statement leaves one occurrence. The fixture's
    // own setup may already have logged some, so tests compare two readings and never use the
    // absolute number.
    const std::string log = lib_.AlertLogText();
    size_t n = 0;
    for (size_t pos = log.find("Query.SQL.Text"); pos != std::string::npos;
         pos = log.find("Query.SQL.Text", pos + 1))
      ++n;
    return n;
  }

  // Declared before business_, so it is constructed first and destroyed last; the business object
  // must not outlive the library.
  test::LibraryScope lib_;
  std::unique_ptr<IBusiness> business_;
};

// The four rows are the whole left join. B01 has no PALNP row and A02 has a null NP004, and both
// come out as an empty last value with the separator kept.
TEST_P(ShiftTest, RequestWithoutSections) {
  // No "PropertyList": the fields of the definition (company 01); a ptText
  // property turns "distinct" off.
  EXPECT_EQ(Serve("GetData", "<Request><Seperator>,</Seperator><Factory>01</Factory></Request>"),
            Response("<Data><DataSet Field=\"NO001,NO002,NP004\">"
                     "<Row Data=\"A01,Day,morning\"/><Row Data=\"A01,Day,afternoon\"/>"
                     "<Row Data=\"A02,Night,\"/><Row Data=\"B01,Late,\"/></DataSet></Data>"
                     "<Error/><Status>0</Status>"));
}

TEST_P(ShiftTest, RequestWithEverySection) {
  // Each filter narrows the rows. LIKE keeps A01 and A02, and NOT IN, whose values are split at
  // the request's separator, drops A02. The agent condition tests the code and not the single row,
  // so both A01 rows stay although only one is "afternoon". The descending sort then puts 1300
  // before 800.
  const std::string request =
      "<Request><Seperator>|</Seperator><Factory>01</Factory>"
      "<DateFormat>yyyy-mm-dd hh:nn</DateFormat>"
      "<PropertyList>NO001|NO003|NP002</PropertyList>"
      "<Condition><Group Type=\"and\"><Property Name=\"NO001\" Type=\"LIKE\" Value=\"A%\"/>"
      "<Property Name=\"NO002\" Type=\"NOT IN\" Value=\"Late|Night\"/></Group></Condition>"
      "<AgentOption>NO001 in (select NP001 from $$PALNP where NP004 = 'afternoon')</AgentOption>"
      "<OrderList>NO001|NP002 desc</OrderList><GroupList>NO001</GroupList>"
      "<GroupCondition/><ExtendedProperties><X/></ExtendedProperties></Request>";
  const std::string response =
      Response("<Data><DataSet Field=\"NO001|NO003|NP002\">"
               "<Row Data=\"A01|2004-03-01 08:30|1300\"/><Row Data=\"A01|2004-03-01 08:30|800\"/>"
               "</DataSet></Data><Key>NO001</Key><Error/><Status>0</Status>");
  EXPECT_EQ(Serve("GetData", request), response);
  // The traced value holds one field name per line, each ended by CRLF. The blanks before the line
  // ends belong to the trace format and must stay in the expected text.
  EXPECT_NE(lib_.TraceText().find("[Class ] = TGetDataOperater \r\n"
                                  "[Code  ] = TDataSetGetDataOperaterBase \r\n"
                                  "[Action] = PrepareOutput \r\n"
                                  "[Prop  ] = TDataPool(mDataPool).FieldList \r\n"
                                  "[Value ] = NO001\r\nNO003\r\nNP002\r\n \r\n"),
            std::string::npos)
      << "the field list of the response is traced";

  TBasePool* pool = nullptr;
  EXPECT_FALSE(InputOf("GetData").Pools.GetPool("Condition", pool)) << "used up by the run";
  EXPECT_FALSE(InputOf("GetData").Pools.GetPool("OrderList", pool)) << "used up by the run";
  // Unlike the condition and the sort list, the agent option stays in the pool list after a
  // successful run.
  EXPECT_TRUE(InputOf("GetData").Pools.GetPool("AgentOption", pool));

  // The same request again: the previous data set is closed and its query
  // serves the new statement.
  const size_t queries = GlobleParams->DataController->Queries.size();
  // The number of queries was read after the first run, so that run's query is already counted and
  // any growth here would mean a repeated request opens a new one.
  for (int run = 0; run < 3; ++run) Serve("GetData", request);
  EXPECT_EQ(GlobleParams->DataController->Queries.size(), queries);
}

TEST_P(ShiftTest, CompanyCodeSelectsTheCompanyDatabase) {
  const std::string request =
      "<R><Seperator>,</Seperator><Factory>%</Factory><PropertyList>NO001,NO002</PropertyList>"
      "<OrderList>NO001</OrderList></R>";
  // Works on a copy, so the '%' placeholder in request survives for the next call. It must remain
  // the only '%' in the text, because the first one found is replaced.
  auto for_company = [&](const std::string& code) {
    std::string text = request;
    text.replace(text.find('%'), 1, code);
    return Serve("GetData", text);
  };
  const std::string co02 = Response(
      "<Data><DataSet Field=\"NO001,NO002\"><Row Data=\"C01,Weekend\"/></DataSet></Data>"
      "<Error/><Status>0</Status>");
  // The fixture starts in company 01, so the calls for 02, 01 and 02 switch the database each
  // time. The last one proves that returning to an earlier company works as well.
  EXPECT_EQ(for_company("02"), co02);
  EXPECT_EQ(GlobleParams->DataController->Database, "CO02");
  // The requested columns leave out the PALNP values, so the two joined A01 rows are equal and
  // "distinct" makes them one.
  EXPECT_EQ(for_company("01"),
            Response("<Data><DataSet Field=\"NO001,NO002\"><Row Data=\"A01,Day\"/>"
                     "<Row Data=\"A02,Night\"/><Row Data=\"B01,Late\"/></DataSet></Data>"
                     "<Error/><Status>0</Status>"));
  EXPECT_EQ(for_company("02"), co02);
}

TEST_P(ShiftTest, RejectedRequestTextRunsNoStatement) {
  struct Case {
    const char* name;
    std::string sections;
    std::string error;
  };
  // A column item must be a bare name, and a sort item may add "desc" but not "descending". The
  // builder puts the agent condition inside parentheses of its own. The union case has as many
  // opening as closing parentheses, so counting them would not reject it; what matters is that the
  // first one closes before any was opened.
  const std::vector<Case> cases = {
      {"a column name with a semicolon",
       "<PropertyList>NO001,NO002;delete from PALNO</PropertyList>",
       "The column name is invalid: [NO002;delete from PALNO]"},
      {"an empty column name", "<PropertyList>NO001,,NO002</PropertyList>",
       "The column name is invalid: []"},
      {"a sort item that is no column",
       "<OrderList>NO001 descending</OrderList>", "The sort item is invalid: [NO001 descending]"},
      {"an agent condition that leaves its parentheses",
       "<AgentOption>1=1) union select MB001,MB002,MB003,1,2,3 from KVTMB where (1=1</AgentOption>",
       "The agent condition is rejected (closes a parenthesis it did not open): [1=1) union select "
       "MB001,MB002,MB003,1,2,3 from KVTMB where (1=1]"},
      {"an agent condition with a second statement",
       "<AgentOption>1=1; delete from PALNO</AgentOption>",
       "The agent condition is rejected (statement separator): [1=1; delete from PALNO]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests name company 01, which is already selected, so not even a company lookup should
    // raise this number.
    const size_t statements = StatementCount();
    // The condition is valid in each case. It is there so that the check below can see whether the
    // failed run left its pool in place.
    const std::string request = "<R><Seperator>,</Seperator><Factory>01</Factory>"
                                "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"A01\"/>"
                                "</Condition>" + c.sections + "</R>";
    EXPECT_EQ(Serve("GetData", request),
              Response("<Error>" + c.error + "</Error><Status>-1</Status>"));
    EXPECT_EQ(StatementCount(), statements);
    TBasePool* pool = nullptr;
    EXPECT_TRUE(InputOf("GetData").Pools.GetPool("Condition", pool))
        << "a run that fails before its statement keeps the pools";
    // The next request must not inherit the rejected text.
    InputOf("GetData").Pools.Clear();
  }
  // Reads the database file through the test library and not through the business object, which
  // confirms that the three rows of PALNO are still there.
  EXPECT_EQ(lib_.QueryDatabase("Data/CO01.db", "select count(*) from PALNO"), "3");
}

TEST_P(ShiftTest, RejectedConditionFailsTheRequest) {
  struct Case {
    std::string property;
    std::string named;
  };
  // One case has a bad operator and the other a bad column name. The message has to quote the
  // offending text, which is what named is compared with.
  const std::vector<Case> cases = {
      {"<Property Name=\"NO001\" Type=\"= '' or 1=1 --\" Value=\"x\"/>", "= '' or 1=1 --"},
      {"<Property Name=\"NO001)or(1=1\" Type=\"=\" Value=\"x\"/>", "NO001)or(1=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    TInputPool& input = InputOf("GetData");
    try {
      // Conditions are translated while the request is read, so this failure is an exception from
      // SetXML. A bad column list, by contrast, is found only by Execute and becomes an error
      // response.
      input.SetXML("<R><Factory>01</Factory><Condition>" + c.property + "</Condition></R>");
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Code(), 0);
      EXPECT_NE(e.Message().find(c.named), std::string::npos) << e.Message();
    }
  }
}

// Business objects served by turns each run with the parameters of their
// own requests: company, separator and date format; restoring them runs no
// company lookup.
TEST_P(ShiftTest, InterleavedBusinessObjectsKeepTheirOwnParameters) {
  IBusiness* created = nullptr;
  GetOperaters(created);
  std::unique_ptr<IBusiness> other(created);
  // The second object starts in company 02 while the fixture's object was initialised for 01, so
  // the two disagree from the start.
  EXPECT_EQ(other->Initialize("<Params><Factory>02</Factory></Params>"), 0);
  IOperater& a = Operater("GetData");
  IOperater& b = *other->GetOperaterList().OperaterByName("GetData");

  // Before any request, B runs with the company of its Initialize.
  b.Execute();
  const std::string b_initial = b.GetOutputPool()->GetXML();
  EXPECT_NE(b_initial.find("C01"), std::string::npos) << b_initial;
  EXPECT_EQ(b_initial.find("A01"), std::string::npos) << b_initial;

  // B01 fails the LIKE filter, the date format cuts off the time, and "distinct" merges the two
  // joined A01 rows. The second object uses another separator, so any mix-up of parameters changes
  // the text.
  const std::string a_rows = Response(
      "<Data><DataSet Field=\"NO001,NO003\"><Row Data=\"A01,2004-03-01\"/><Row Data=\"A02,2004-03-01\"/>"
      "</DataSet></Data><Error/><Status>0</Status>");
  const std::string b_rows = Response(
      "<Data><DataSet Field=\"NO001|NO002\"><Row Data=\"C01|Weekend\"/></DataSet></Data>"
      "<Error/><Status>0</Status>");
  // The second round starts after the other object has run, so the first object must get its
  // parameters back from a state that the other one left.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    a.GetInputPool()->SetXML(
        "<R><Factory>01</Factory><Seperator>,</Seperator><DateFormat>yyyy-mm-dd</DateFormat>"
        "<PropertyList>NO001,NO003</PropertyList><OrderList>NO001</OrderList>"
        "<Condition><Property Name=\"NO001\" Type=\"LIKE\" Value=\"A%\"/></Condition></R>");
    // Both requests are set before either one runs. When a executes, the parameters read last are
    // those of b, and a has to restore its own company, separator and date format.
    b.GetInputPool()->SetXML(
        "<R><Factory>02</Factory><Seperator>|</Seperator><PropertyList>NO001|NO002</PropertyList></R>");
    // Read after both SetXML calls, so that a statement run while the requests are taken is not
    // counted against the two Execute calls.
    const size_t statements = StatementCount();
    a.Execute();
    EXPECT_EQ(StatementCount(), statements + 1) << "the query alone, no company lookup";
    b.Execute();
    // Both outputs are read only after both runs, which shows that the second run does not
    // overwrite the first object's response.
    EXPECT_EQ(a.GetOutputPool()->GetXML(), a_rows);
    EXPECT_EQ(b.GetOutputPool()->GetXML(), b_rows);
    EXPECT_EQ(StatementCount(), statements + 2);
  }
  other.reset();
}

// A request that the input pool cannot take runs nothing: SetXML fails
// with the reason, and every Execute until the next request that is taken
// reports it, without a statement and without rows of an earlier run.
TEST_P(ShiftTest, RefusedRequestRunsNoStatement) {
  const std::string good = "<R><Seperator>,</Seperator><Factory>01</Factory><PropertyList>NO001</PropertyList>"
                           "<OrderList>NO001</OrderList></R>";
  const std::string good_rows = Response(
      "<Data><DataSet Field=\"NO001\"><Row Data=\"A01\"/><Row Data=\"A02\"/><Row Data=\"B01\"/>"
      "</DataSet></Data><Error/><Status>0</Status>");
  const int64_t max_bytes = GatewayConfig->MaxRequestBytes;
  // A small limit lets the case with 5000 blanks exceed it. The setting is shared, so the old
  // value is saved above and put back after the loop.
  GatewayConfig->MaxRequestBytes = 4096;
  struct Case {
    const char* name;
    std::string request;
    std::string reason;  // the start of the error message
  };
  // Each refused request names company 02 while 01 is selected. If a part of the text were applied
  // before the refusal, the lookup of that company would show in the statement count.
  const std::vector<Case> cases = {
      {"not well-formed", "<R><Factory>02</Factory><PropertyList>NO001</R>", "The request cannot be read: "},
      {"a NUL byte", std::string("<R><Factory>02</Factory>\0<PropertyList>NO001</PropertyList></R>", 62),
       "The request cannot be read: "},
      {"over the size limit",
       "<R><Factory>02</Factory><PropertyList>" + std::string(5000, ' ') + "NO001</PropertyList></R>",
       "The request cannot be read: "},
      {"a condition the translation rejects",
       "<R><Factory>02</Factory><Condition><Property Name=\"NO001 or 1=1\" Type=\"=\" Value=\"x\"/>"
       "</Condition></R>",
       "The column name \"NO001 or 1=1\""},
  };
  IOperater& op = Operater("GetData");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good request ends the refusal left by the previous case and fills the output with rows,
    // so that rows wrongly kept from an earlier run would be noticed below.
    ASSERT_EQ(Serve("GetData", good), good_rows);
    const size_t statements = StatementCount();
    std::string reason;
    try {
      op.GetInputPool()->SetXML(c.request);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      reason = e.Message();
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message, such as the parser's own detail, is left open.
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    // Two runs, because the refusal must not be used up by the first Execute: the same reason is
    // reported until a request is accepted.
    for (int run = 0; run < 2; ++run) {
      op.Execute();
      EXPECT_EQ(op.GetOutputPool()->GetXML(), Response("<Error>" + reason + "</Error><Status>-1</Status>"))
          << "run " << run;
    }
    EXPECT_EQ(StatementCount(), statements) << "not even the company lookup of company 02";
  }
  GatewayConfig->MaxRequestBytes = max_bytes;
  EXPECT_EQ(Serve("GetData", good), good_rows) << "the next request is served";

  // An empty text is a request without sections and without parameters:
  // it ends the refusal, and every parameter of company 01's request holds
  // (the refused text changed none of them).
  EXPECT_THROW(op.GetInputPool()->SetXML("<R"), Exception);
  op.GetInputPool()->SetXML("");
  op.Execute();
  const std::string empty = op.GetOutputPool()->GetXML();
  EXPECT_NE(empty.find("<Status>0</Status>"), std::string::npos) << empty;
  EXPECT_NE(empty.find("<Row "), std::string::npos) << empty;
  // These global values are what the last Execute ran with, so they show that company 01 and its
  // separator are still in force after the refused and the empty request.
  EXPECT_EQ(GlobleParams->Factory, "01");
  EXPECT_EQ(GlobleParams->DataController->Database, "CO01");
  EXPECT_EQ(GlobleParams->Seperator, ",");
}

TEST_P(ShiftTest, StatementTheDatabaseRejects) {
  // NO009 has the form of a valid column name, so it passes the check of the column list and
  // reaches the database, where no table has it.
  const std::string bad =
      "<R><Seperator>,</Seperator><Factory>01</Factory><PropertyList>NO009</PropertyList></R>";
  // SQLite says why it rejected the text; the SQLite ODBC driver gives no
  // state that says so, and the failure is the closed data set's.
  const std::string failed = Response(
      std::string("<Error>") +
      (std::string(GetParam().name) == "Sqlite"
           ? "The database rejected the statement: [SQLite] no such column: NO009 (prepare)"
           : "Cannot perform this operation on a closed dataset") +
      "</Error><Status>-1</Status>");
  EXPECT_EQ(Serve("GetData", bad), failed) << "the failure can be read as a response";

  // A good request afterwards gets its rows and reports success.
  EXPECT_EQ(Serve("GetData",
                  "<R><Seperator>,</Seperator><Factory>01</Factory>"
                  "<PropertyList>NO001</PropertyList><OrderList>NO001 desc</OrderList></R>"),
            Response("<Data><DataSet Field=\"NO001\"><Row Data=\"B01\"/><Row Data=\"A02\"/>"
                     "<Row Data=\"A01\"/></DataSet></Data><Error/><Status>0</Status>"));
  EXPECT_EQ(Serve("GetData", bad), failed) << "no rows of the earlier run";
}

TEST_P(ShiftTest, HelpOfTheDefinitionFile) {
  // The column headings are not ASCII, so they must be converted to the local code page before a
  // byte comparison with the response can succeed.
  const std::string property_desc = codepage::Local(
      "<PropertyDesc>属性标识|属性名称|类型|长度|是否必输|描述信息|可否更改|起始值|截止值|"
      "取值列表|默认值|字段名</PropertyDesc>");
  // Each Property line has twelve values in the order of the headings, with empty ones kept, so it
  // always contains eleven separators. The definition's NP004 property does not appear in the
  // expected help.
  EXPECT_EQ(Serve("Help", "<Request><Seperator>|</Seperator><Factory>01</Factory></Request>"),
            Response("<Object ID=\"SHIFT\" Name=\"Shift\" Desc=\"Work shifts\"><MemoList>"
                     "<Memo>Reads the shift master.</Memo></MemoList><MethodList>"
                     "<GetData>Y</GetData><Help>Y</Help></MethodList>" +
                     property_desc +
                     "<Property>NO001|Code|C|4|Y||Y|||||NO001</Property>"
                     "<Property>NO002|Name|C|20|N||Y|||||NO002</Property></Object>"
                     "<Error/><Status>0</Status>"));
  // KeyList is not reached through the IBusiness interface here, hence the cast to the base class.
  // It lists the properties marked as keys, in this definition only NO001.
  EXPECT_EQ(dynamic_cast<TBusinessBase&>(*business_).KeyList(), "NO001");
}

// GoogleTest appends the returned name to each test's name. It has to be unique and may contain
// only ASCII letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drivers, ShiftTest, ::testing::ValuesIn(kDrivers),
                         [](const ::testing::TestParamInfo<DriverCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// --- Without a database: the entry, the initialisation and the statement.

TEST(ShiftBusinessTest, EntryAndInitialisation) {
  test::LibraryScope lib(test::LibraryOptions().NoConfig());
  IBusiness* first = nullptr;
  IBusiness* second = nullptr;
  GetOperaters(first);
  GetOperaters(second);
  // Both raw pointers are owned from here on, before the first assertion that can leave the test
  // early.
  std::unique_ptr<IBusiness> a(first), b(second);
  ASSERT_NE(first, second);
  TBusinessOperaterList& list = a->GetOperaterList();
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items(0)->GetName(), "GetData");
  EXPECT_EQ(list.Items(1)->GetName(), "Help");
  EXPECT_STREQ(list.Items(0)->GetOperater()->ClassName(), "TGetDataOperater");
  EXPECT_NE(list.Items(0), b->GetOperaterList().Items(0)) << "each object has its own operators";
  // Operators are found without regard to case, so "getdata" gives the same object as "GetData".
  EXPECT_EQ(list.OperaterByName("getdata"), list.Items(0));
  // The tables still carry their $$ prefix at this point; the operator's base statement names no
  // company database. The spacing counts, since this text is embedded unchanged in each statement.
  EXPECT_EQ(static_cast<TGetDataOperater*>(list.Items(0)->GetOperater())->SQL,
            (std::vector<std::string>{" SELECT NO001,NO002,NO003,NP002,NP003,NP004  FROM $$PALNO "
                                      "AS PALNO  LEFT JOIN $$PALNP AS PALNP ON NO001=NP001 "}));

  auto& business = static_cast<TBusinessBase&>(*a);
  EXPECT_EQ(business.GetObjectName(), "Shift");
  // The factory code is applied only from an element below the root; the
  // empty code needs no database.
  struct Case {
    std::string params;
    std::string factory;
  };
  // The "x" is a marker set before each call. Where it survives, Initialize has applied no factory
  // code: in the second case Factory is the root itself, and the third is not XML, yet both calls
  // return 0.
  const std::vector<Case> cases = {
      {"<Params><Factory/></Params>", ""},
      {"<Factory>01</Factory>", "x"},
      {"not xml", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    business.Context().Factory = "x";
    EXPECT_EQ(business.Initialize(c.params), 0);
    // The parameter text is kept as it was passed, even when it could not be parsed.
    EXPECT_EQ(business.Params, c.params);
    EXPECT_EQ(business.Context().Factory, c.factory);
  }
  business.Context().Factory = "";
  EXPECT_EQ(business.Initialize(""), 0) << "no definition file";
  EXPECT_EQ(business.Properties.Count(), 0);
  EXPECT_EQ(business.KeyList(), "");

  lib.Env().WriteFile("Obj/Shift.xml", test::kShiftDefinition);
  // KeyList joins its names with the context's separator, so it has to be set for the expected
  // "NO001,NO002" further down.
  business.Context().Seperator = ",";
  business.Initialize("");
  EXPECT_EQ(business.Properties.Count(), 3) << "the definition below the root is found too";
  EXPECT_EQ(business.ObjectHelp.ID, "SHIFT");
  // The index starts at 0, so this marks NO002 as a second key and shows that KeyList follows the
  // current flags.
  business.Properties.Items(1).IsKey = true;
  EXPECT_EQ(business.KeyList(), "NO001,NO002");
}

// The statement of one request on a fresh shift business, with or without
// the definition file (whose NP004 is a ptText property).
std::string StatementFor(const std::string& sections, bool with_definition) {
  TShiftBusiness business;
  // Without the definition no property is known, so no column counts as ptText and the statement
  // keeps its "distinct".
  if (with_definition) {
    business.Properties.LoadFromXML(
        "<L><Property ID=\"NO001\" Field=\"NO001\" Type=\"C\"/><Property ID=\"NP004\" "
        "Field=\"NP004\" Type=\"T\"/><Property ID=\"NP002\" Field=\"NP002\" Type=\"N\"/></L>");
  }
  auto* op = static_cast<TGetDataOperater*>(business.Operaters.Items(0)->GetOperater());
  // The request names no factory, so no company lookup is needed and the statement can be built
  // without a database. The separator is "|", which the lists in the cases below use.
  op->GetInputPool()->SetXML("<Request><Seperator>|</Seperator>" + sections + "</Request>");
  std::vector<TBasePool*> consumed;
  return op->BuildStatement(consumed);
}

TEST(ShiftBusinessTest, StatementIsBuiltToTheByte) {
  test::LibraryScope lib(test::LibraryOptions().NoConfig());
  // The operator's SQL followed by one CRLF, which the builder adds before the closing
  // parenthesis. The $$ prefixes are still unresolved in the built text.
  const std::string base =
      std::string(" SELECT NO001,NO002,NO003,NP002,NP003,NP004  FROM $$PALNO AS PALNO  LEFT JOIN "
                  "$$PALNP AS PALNP ON NO001=NP001 ") +
      "\r\n";
  const std::string condition =
      "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"A01\"/></Condition>";
  // The translated form of the condition above. The builder encloses it in a further pair of
  // parentheses, so the expected statement shows three.
  const std::string where = "((NO001 = 'A01'))";
  struct Case {
    const char* name;
    std::string sections;
    bool with_definition;
    std::string statement;
  };
  // A missing or blank agent option becomes (1=1), and without a condition the "and" disappears
  // too. The name np004 matches its property regardless of case but keeps the request's spelling.
  // Dropping "distinct" leaves two blanks after "select". An empty list checks all properties,
  // finds the ptText one and selects "*", while the unknown XX has no type and leaves "distinct"
  // on.
  const std::vector<Case> cases = {
      {"no sections", "", false, "select distinct * from (" + base + ") as Object where ((1=1)) "},
      {"every section",
       "<PropertyList>NO001|NP002</PropertyList>" + condition +
           "<AgentOption>A = 1</AgentOption><OrderList>NO001</OrderList>",
       false,
       "select distinct NO001,NP002 from (" + base + ") as Object where (" + where +
           ") and (A = 1) order by NO001"},
      {"no agent option", "<PropertyList>NO001|NP002</PropertyList>" + condition, false,
       "select distinct NO001,NP002 from (" + base + ") as Object where (" + where + ") and ((1=1)) "},
      {"a ptText column", "<PropertyList>NO001|np004</PropertyList>", true,
       "select  NO001,np004 from (" + base + ") as Object where ((1=1)) "},
      {"an empty list scans the properties", "<PropertyList/>", true,
       "select  * from (" + base + ") as Object where ((1=1)) "},
      {"a column that no property has", "<PropertyList>NO001|XX</PropertyList>", true,
       "select distinct NO001,XX from (" + base + ") as Object where ((1=1)) "},
      {"a blank agent option, groups ignored, order items joined",
       "<AgentOption>   </AgentOption><GroupList>NO001</GroupList><GroupCondition>" + condition +
           "</GroupCondition><OrderList>NO001|NP002 desc</OrderList>",
       false, "select distinct * from (" + base + ") as Object where ((1=1)) order by NO001,NP002 desc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatementFor(c.sections, c.with_definition), c.statement);
  }
}

}  // namespace
}  // namespace shift
