// The installation the reliability tests serve requests in, as a host does:
// a master database (company table KVTMB, "01" -> CO01, "02" -> CO02) and
// two company databases, each with a CANARY table that no request may
// touch; the object definition file; the shift business object initialised
// for company 01. Requests go through the input pool's SetXML, Execute and
// the output pool's GetXML; every statement the data controller ran is read
// back from the "ProgramList" alert log.
#ifndef SHIFT_TESTS_RELIABILITY_RELIABILITY_FIXTURE_H_
#define SHIFT_TESTS_RELIABILITY_RELIABILITY_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "business/BusinessBase.h"
#include "business/Shift.h"
#include "data/DataController.h"
#include "data/GlobleParams.h"
#include "support/XmlUtils.h"
#include "tests/common/LibraryScope.h"

namespace shift::test {

inline const char kMasterScript[] = R"(
create table KVTMB(MB001 varchar(10), MB002 varchar(40), MB003 varchar(20));
insert into KVTMB values('01', 'Head office', 'CO01');
insert into KVTMB values('02', 'Branch', 'CO02');
create table CANARY(ID integer, NOTE varchar(20));
insert into CANARY values(1, 'keep');
)";

inline const char kCompanyScript[] = R"(
create table PALNO(NO001 varchar(10), NO002 varchar(40), NO003 datetime);
create table PALNP(NP001 varchar(10), NP002 int, NP003 numeric(6,2), NP004 text);
create table CANARY(ID integer, NOTE varchar(20));
insert into CANARY values(1, 'keep');
insert into PALNO values('A01', 'Day', '2004-03-01 08:30:00');
insert into PALNO values('A02', 'Night', '2004-03-01 20:00:00');
insert into PALNO values('B01', 'Late', null);
insert into PALNP values('A01', 800, 4.5, 'morning');
insert into PALNP values('A01', 1300, 4, 'afternoon');
insert into PALNP values('A02', 2000, 8, null);
)";

inline const char kDefinition[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>"
    "<Object ID=\"SHIFT\" Name=\"Shift\" Desc=\"Work shifts\">"
    "<HelpInfo>Reads the shift master.</HelpInfo>"
    "<PropertyList>"
    "<Property ID=\"NO001\" Name=\"Code\" Field=\"NO001\" Type=\"C\" Size=\"4\" IsKey=\"Y\"/>"
    "<Property ID=\"NO002\" Name=\"Name\" Field=\"NO002\" Type=\"C\" Size=\"20\"/>"
    "</PropertyList>"
    "</Object>";

inline const char kConnection[] = "Provider=SQLite;Data Source=Data/master.db";

// What one request got.
struct Answer {
  // SetXML of the input pool refused the request, or GetXML of the output
  // pool could not write the response (and the message).
  bool refused = false;
  bool unwritable = false;
  std::string refusal;
  std::string response;
  // The response's "Status" and "Error" sections.
  std::string status;
  std::string error;
  // The number of "Row" elements of the response.
  int rows = 0;
  // The statements the data controller ran for it, as logged.
  std::vector<std::string> statements;
};

class ReliabilityTest : public ::testing::Test {
 protected:
  ReliabilityTest() : lib_(LibraryOptions().NoInitialize().Connection(kConnection)) {
    lib_.CreateDatabase("Data/master.db", kMasterScript);
    lib_.CreateDatabase("Data/CO01.db", kCompanyScript);
    lib_.CreateDatabase("Data/CO02.db", kCompanyScript);
    lib_.Env().WriteFile("Modi/Obj/Shift.xml", kDefinition);
    LibraryInitialize();
    NewBusiness();
  }
  // The business object goes before the data controller that holds its
  // data sets.
  ~ReliabilityTest() override { business_.reset(); }

  // Serves one request with the operator `name` ("GetData" or "Help").
  Answer Ask(const std::string& name, const std::string& request);
  // A request with the separator "|", the factory code 01 and `sections`.
  static std::string Request(const std::string& sections);

  // The rows of the CANARY tables and of PALNO and every table, index and
  // trigger of the three databases, read through connections of their own.
  std::string DatabaseState();
  // The statements logged since the log had `from` bytes.
  std::vector<std::string> StatementsSince(size_t from);

  IBusiness& Business() { return *business_; }
  IOperater& Operater(const std::string& name);
  // A new business object initialised for company 01 (the old one goes).
  void NewBusiness();

  LibraryScope lib_;
  std::unique_ptr<IBusiness> business_;
};

inline Answer ReliabilityTest::Ask(const std::string& name, const std::string& request) {
  Answer answer;
  const size_t mark = lib_.AlertLogText().size();
  IOperater& op = Operater(name);
  try {
    op.GetInputPool()->SetXML(request);
  } catch (const Exception& e) {
    answer.refused = true;
    answer.refusal = e.Message();
    answer.statements = StatementsSince(mark);
    return answer;
  }
  op.Execute();
  try {
    answer.response = op.GetOutputPool()->GetXML();
  } catch (const Exception& e) {
    answer.unwritable = true;
    answer.refusal = e.Message();
    answer.statements = StatementsSince(mark);
    return answer;
  }
  xml::Node root = ParseXMLDocument(answer.response).DocumentElement();
  EXPECT_EQ(root.Name(), "Service") << answer.response;
  EXPECT_FALSE(root.SelectSingleNode("Status").IsNull()) << answer.response;
  answer.status = GetChildText(root, "Status");
  answer.error = GetChildText(root, "Error");
  answer.rows = static_cast<int>(root.SelectNodes("Data/DataSet/Row").size());
  answer.statements = StatementsSince(mark);
  return answer;
}

inline std::string ReliabilityTest::Request(const std::string& sections) {
  return "<R><Seperator>|</Seperator><Factory>01</Factory>" + sections + "</R>";
}

inline std::string ReliabilityTest::DatabaseState() {
  std::string state;
  for (const char* file : {"Data/master.db", "Data/CO01.db", "Data/CO02.db"}) {
    state += file;
    state += ": " + lib_.QueryDatabase(file, "select group_concat(ID || NOTE) from CANARY");
    state += " | " + lib_.QueryDatabase(file, "select group_concat(type || name || sql, ';') from "
                                              "sqlite_master");
    if (std::string(file) != "Data/master.db")
      state += " | " + lib_.QueryDatabase(file, "select group_concat(NO001 || NO002) from PALNO");
    state += "\n";
  }
  return state;
}

inline std::vector<std::string> ReliabilityTest::StatementsSince(size_t from) {
  static constexpr std::string_view kMarker = " Query.SQL.Text :";
  // Each log line starts with the time stamp of the fixed test clock.
  static constexpr std::string_view kNextLine = "\r\n[2004/03/01 ";
  const std::string log = lib_.AlertLogText();
  std::vector<std::string> statements;
  for (size_t pos = log.find(kMarker, from); pos != std::string::npos;
       pos = log.find(kMarker, pos + 1)) {
    size_t start = pos + kMarker.size();
    size_t end = log.find(kNextLine, start);
    if (end == std::string::npos) end = log.size();
    std::string text = log.substr(start, end - start);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    statements.push_back(std::move(text));
  }
  return statements;
}

inline IOperater& ReliabilityTest::Operater(const std::string& name) {
  IOperater* op = business_->GetOperaterList().OperaterByName(name);
  if (op == nullptr) throw std::runtime_error("no operator " + name);
  return *op;
}

inline void ReliabilityTest::NewBusiness() {
  if (business_ != nullptr) {
    // Nothing else would close the last data set of the old object.
    auto* op = static_cast<TDataSetGetDataOperaterBase*>(Operater("GetData").GetOperater());
    if (op->DataSet != nullptr) op->DataSet->Close();
  }
  business_.reset();
  IBusiness* business = nullptr;
  GetOperaters(business);
  business_.reset(business);
  business_->Initialize("<Params><Factory>01</Factory></Params>");
}

}  // namespace shift::test

#endif  // SHIFT_TESTS_RELIABILITY_RELIABILITY_FIXTURE_H_
