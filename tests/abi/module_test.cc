// The business module Shift.so as a host sees it: loaded with dlopen from a
// gateway installation that the test lays out, and driven only through
// include/ShiftPlugin.h.
//
// The installation (one per test process, since a module file is loaded
// once per process):
//   <root>/Modi/Shift.so          a copy of the built module
//   <root>/Modi/Obj/Shift.xml     the object definition below
//   <root>/GatewayConfig.ini      the embedded master database, trace on
//   <root>/Data/master.db         KVTMB, from demo/sql
//   <root>/Data/CO01.db           PALNO and PALNP of company 01, from demo/sql
//   <root>/settings.ini           ClientPath=<root>, so alert logs go to <root>/Log
// The module derives every path from its own file, so all of it, logs
// included, stays below <root>.

#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "include/ShiftPlugin.h"
#include "tests/common/TestEnv.h"

namespace {

namespace fs = std::filesystem;

// The columns and keys in the expected answers follow from this text. A request without a property
// list gets these properties in this order, so its field list is "NO001|NO003|NP002|NP003". NO001
// is the one property marked IsKey, which gives "<Key>NO001</Key>" when a request has an
// AgentOption. Help repeats the names, sizes and help text, so a change here has to be carried
// into those expected strings too.
const char kDefinition[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n"
    "<Object ID=\"Shift\" Name=\"Shifts\" Desc=\"Work shifts\">\n"
    "  <HelpInfo>Reads the work shifts.</HelpInfo>\n"
    "  <PropertyList>\n"
    "    <Property ID=\"NO001\" Name=\"Code\" Field=\"NO001\" Type=\"C\" Size=\"4\" Required=\"Y\" "
    "IsKey=\"Y\"/>\n"
    "    <Property ID=\"NO003\" Name=\"Effective\" Field=\"NO003\" Type=\"D\" Size=\"8\"/>\n"
    "    <Property ID=\"NP002\" Name=\"Period\" Field=\"NP002\" Type=\"N\" Size=\"4\"/>\n"
    "    <Property ID=\"NP003\" Name=\"Hours\" Field=\"NP003\" Type=\"N\" Size=\"5\"/>\n"
    "  </PropertyList>\n"
    "</Object>\n";

// What the module writes before the root element, even for an empty answer. Whole responses are
// compared byte for byte, so the line breaks here count, the one after "]>" included.
const char kXmlHead[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n"
    "<!DOCTYPE SC [\n"
    "<!ENTITY stdd \"&amp;stdd;\">\n"
    "]>\n";

// Each request names its company: a request without one clears it.
const char kPlainRequest[] = "<Request><Factory>01</Factory><Seperator>|</Seperator></Request>";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no exception, so a missing log shows up as a failed search in the test that reads it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The loaded module and its installation.
class Installation {
 public:
  // Built on the first call and then shared by the tests of the process, so the module file is
  // copied and loaded once. If the constructor throws, the static stays unbuilt and the next call
  // tries again.
  static Installation& Get() {
    static Installation installation;
    return installation;
  }

  // Ends with a slash: callers append names such as "Modi/Shift.so" directly.
  const std::string& Root() const { return env_.Root(); }

  // A new business object, initialised for company 01 unless `params` says
  // otherwise.
  IBusiness* NewBusiness(const char* params = "<Params><Factory>01</Factory></Params>") {
    IBusiness* business = nullptr;
    get_operaters_(&business);
    EXPECT_NE(business, nullptr);
    // Business objects are never destroyed; the host keeps them reachable.
    kept_->push_back(business);
    // Starts at -1 so that an Initialize that succeeds without writing its result still fails the
    // check for 0 below.
    int32_t result = -1;
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // pointer, so the failure is recorded with ADD_FAILURE and the business object is returned all
    // the same.
    if (business->Initialize(params, &result) != SHIFT_S_OK) {
      int32_t code = 0;
      const char* message = nullptr;
      business->GetLastError(&code, &message);
      ADD_FAILURE() << "Initialize failed: " << message << " [code " << code << "]";
    }
    EXPECT_EQ(result, 0);
    return business;
  }

 private:
  // Lays out the files first and loads the module last, so whatever the module reads at load time
  // is already in place. Errors are thrown because a constructor cannot use the ASSERT macros.
  Installation() {
    const std::string root = env_.Root();
    // The SQL scripts are read from the source tree; the databases made from them go below the
    // root.
    const std::string sql = std::string(SHIFT_SOURCE_DIR) + "/demo/sql/";
    CreateDatabase(root + "Data/master.db", {sql + "schema/master.sql", sql + "master.sql"});
    CreateDatabase(root + "Data/CO01.db", {sql + "schema/company.sql", sql + "CO01.sql"});
    // Company 02 serves the tests that switch company. The same condition on A02 and D01 finds A02
    // in company 01 and D01 here, so an answer shows which database was read.
    CreateDatabase(root + "Data/CO02.db", {sql + "schema/company.sql", sql + "CO02.sql"});
    // [Options] has to stay the last section and the text has to end with a line break:
    // AnswersItsOwnRules appends CommandTimeout lines to the end of this file and counts on their
    // falling into [Options].
    env_.WriteFile("GatewayConfig.ini",
                   "[Connection]\nProvider=Provider=SQLite;Data Source=Data/master.db\n"
                   "[Options]\nKeepLog=1\n");
    env_.WriteFile("Modi/Obj/Shift.xml", kDefinition);
    // ClientPath is written without the root's closing slash, which the substr cuts off.
    std::string settings = env_.WriteFile(
        "settings.ini", "[Software\\KVT\\Tarvell]\nClientPath=" + root.substr(0, root.size() - 1) + "\n");
    // The last argument replaces a value inherited from the shell that started the tests, so the
    // module uses the settings file of this installation.
    setenv("SHIFT_SETTINGS_FILE", settings.c_str(), 1);
    // A copy, not a link: the module resolves links to find its own folder.
    fs::copy_file(SHIFT_MODULE_PATH, root + "Modi/Shift.so");

    // RTLD_NOW resolves every function the module needs here, so an unresolved one fails the load
    // and not some later test. RTLD_LOCAL keeps the module's symbols from satisfying lookups of
    // libraries loaded later.
    handle_ = dlopen((root + "Modi/Shift.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    *reinterpret_cast<void**>(&get_operaters_) = dlsym(handle_, "GetOperaters");
    if (get_operaters_ == nullptr) throw std::runtime_error("no GetOperaters");
  }

  // Runs the scripts in the order given, so the one that creates the tables has to come before the
  // one that fills them. The parent folder is made first because sqlite3_open creates a missing
  // file but not a missing folder.
  static void CreateDatabase(const std::string& file, const std::vector<std::string>& scripts) {
    fs::create_directories(fs::path(file).parent_path());
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open " + file);
    for (const std::string& script : scripts) {
      char* error = nullptr;
      if (sqlite3_exec(db, ReadText(script).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The text belongs to SQLite, so it is copied into the message before sqlite3_free
        // releases it; the connection is closed before the throw.
        std::string message = script + ": " + (error != nullptr ? error : "?");
        sqlite3_free(error);
        sqlite3_close(db);
        throw std::runtime_error(message);
      }
    }
    // The connection ends here, before the module opens the same file, so the test holds no lock
    // on it.
    sqlite3_close(db);
  }

  shift::test::TestEnv env_;
  // Not closed with dlclose: the business objects are never destroyed and their functions lie in
  // the module, so it has to stay mapped until the process ends.
  void* handle_ = nullptr;
  GetOperatersFunc get_operaters_ = nullptr;
  // Heap-allocated and never freed, so that the business objects stay
  // reachable until the leak checker has run.
  std::vector<IBusiness*>* kept_ = new std::vector<IBusiness*>();
};

// A copy of the calling thread's error record, which stays as it is when a later failure replaces
// that record.
struct LastError {
  int32_t code = -1;
  std::string message;
};

// A null message becomes "(null)", which differs from the empty text. The check for an empty
// message on a new thread therefore also shows that the module gave a real, empty string.
LastError ReadLastError(IBusiness* business) {
  int32_t code = -1;
  const char* message = nullptr;
  EXPECT_EQ(business->GetLastError(&code, &message), SHIFT_S_OK);
  return {code, message != nullptr ? message : "(null)"};
}

// The tests use the list as a borrowed pointer: none of them releases it.
IOperaterList* ListOf(IBusiness* business) {
  IOperaterList* list = nullptr;
  EXPECT_EQ(business->GetOperaterList(&list), SHIFT_S_OK);
  return list;
}

// The operator of that name, with a reference the caller releases.
IOperater* Find(IBusiness* business, const char* name) {
  IOperater* op = nullptr;
  // An unknown name is no failure of the call: OperaterByName then gives SHIFT_S_OK and a null
  // pointer. The pointer needs a check of its own, which also prints the name that was looked for.
  EXPECT_EQ(ListOf(business)->OperaterByName(name, &op), SHIFT_S_OK);
  EXPECT_NE(op, nullptr) << name;
  return op;
}

// Returns a copy, so the result can be used after the operator has been released.
std::string NameOf(IOperater* op) {
  const char* name = nullptr;
  EXPECT_EQ(op->GetName(&name), SHIFT_S_OK);
  return name != nullptr ? name : "(null)";
}

// Runs `op` on `request` and returns the response.
std::string Serve(IOperater* op, const char* request) {
  // The order is fixed: the request goes into the input pool before Execute, and the output pool
  // is read after it. The pools are not counted, so nothing is released here. The operator keeps
  // its pools between calls, so a second Serve on it can show sections of an earlier request;
  // ResetPools clears them.
  IPool* input = nullptr;
  IPool* output = nullptr;
  const char* xml = nullptr;
  EXPECT_EQ(op->GetInputPool(&input), SHIFT_S_OK);
  EXPECT_EQ(input->SetXML(request), SHIFT_S_OK);
  EXPECT_EQ(op->Execute(), SHIFT_S_OK);
  EXPECT_EQ(op->GetOutputPool(&output), SHIFT_S_OK);
  EXPECT_EQ(output->GetXML(&xml), SHIFT_S_OK);
  // The text is copied because the pool keeps it only until its next GetXML or SetXML.
  return xml != nullptr ? xml : "(null)";
}

class ModuleTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture but the same installation. Tests keep apart by making their own
  // business objects, and a test that changes a file of the installation has to put it back.
  Installation& module_ = Installation::Get();
};

// --------------------------------------------------------------- operators

TEST_F(ModuleTest, OperaterListFindsTheTwoOperatorsByNameIgnoringCase) {
  IBusiness* business = module_.NewBusiness();
  IOperaterList* list = ListOf(business);
  int32_t count = 0;
  ASSERT_EQ(list->Count(&count), SHIFT_S_OK);
  // Fatal on purpose: the array below has room for two operators, and later checks use both of its
  // entries.
  ASSERT_EQ(count, 2);

  IOperater* items[2] = {nullptr, nullptr};
  for (int32_t i = 0; i < 2; ++i) ASSERT_EQ(list->Items(i, &items[i]), SHIFT_S_OK);
  EXPECT_EQ(NameOf(items[0]), "GetData");
  EXPECT_EQ(NameOf(items[1]), "Help");

  // Case is ignored but blanks count, so "Get Data" finds nothing. An empty or null name is
  // answered as not found, with SHIFT_S_OK, and is no error.
  const struct {
    const char* name;
    IOperater* expected;
  } cases[] = {
      {"GetData", items[0]}, {"getdata", items[0]}, {"GETDATA", items[0]}, {"help", items[1]},
      {"Get Data", nullptr}, {"", nullptr},         {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string label = c.name != nullptr ? c.name : "(null)";
    IOperater* op = reinterpret_cast<IOperater*>(&count);  // must be overwritten
    EXPECT_EQ(list->OperaterByName(c.name, &op), SHIFT_S_OK) << label;
    EXPECT_EQ(op, c.expected) << label;
    if (op != nullptr) op->Release();
    // Starts at -1, which is neither answer, so a call that leaves it alone fails the check. The
    // pointer is likewise set again to something other than null, because the call before may have
    // cleared it.
    int32_t found = -1;
    op = reinterpret_cast<IOperater*>(&count);
    EXPECT_EQ(list->FindOperater(c.name, &op, &found), SHIFT_S_OK) << label;
    EXPECT_EQ(op, c.expected) << label;
    EXPECT_EQ(found, c.expected != nullptr ? 1 : 0) << label;
    if (op != nullptr) op->Release();
  }

  // Every call of GetOperaters makes a business object with operators of
  // its own.
  IBusiness* other = module_.NewBusiness();
  EXPECT_NE(other, business);
  IOperater* other_get_data = Find(other, "GetData");
  EXPECT_NE(other_get_data, items[0]);
  other_get_data->Release();
  // Gives back the references that Items added at the start of the test; the list still holds its
  // own.
  for (IOperater* op : items) op->Release();
}

TEST_F(ModuleTest, GetDataAnswersTheRequestWithItsWholeResponse) {
  IBusiness* business = module_.NewBusiness();
  IOperater* get_data = Find(business, "GetData");
  // No property list: the definition's properties are the columns; an
  // "AgentOption" section adds the key properties.
  const char* request =
      "<Request><Factory>01</Factory><Seperator>|</Seperator><DateFormat>yyyy-mm-dd</DateFormat>"
      "<Condition><Group Type=\"and\"><Property Name=\"NO001\" Type=\"IN\" Value=\"A01|B02|X01\"/>"
      "</Group></Condition><OrderList>NO001|NP002</OrderList><AgentOption/></Request>";
  // The condition names three shifts. A01 has two periods and gives two rows, B02 has one, and X01
  // has none but still gives a row, with both period fields empty: "X01|2004-02-15||". The dates
  // follow the request's yyyy-mm-dd, and the Key section comes from the empty AgentOption.
  EXPECT_EQ(Serve(get_data, request),
            std::string(kXmlHead) +
                "<Service><Data><DataSet Field=\"NO001|NO003|NP002|NP003\">"
                "<Row Data=\"A01|2003-01-01|1|4\"/><Row Data=\"A01|2003-01-01|2|4\"/>"
                "<Row Data=\"B02|2003-06-01|1|7.5\"/><Row Data=\"X01|2004-02-15||\"/></DataSet></Data>"
                "<Key>NO001</Key><Error/><Status>0</Status></Service>\n");

  // A rejected request is no failure of Execute: the response reports it.
  std::string rejected = Serve(get_data,
                             "<Request><Factory>01</Factory><Seperator>|</Seperator>"
                             "<PropertyList>NO001|NO002;delete from PALNO</PropertyList></Request>");
  // Serve has already checked that Execute gave SHIFT_S_OK, so the rejection shows only in the
  // text: status -1, the offending name quoted, and no row. The same operator returned four rows
  // just before, so the last check also shows that none of them is left over.
  EXPECT_NE(rejected.find("<Status>-1</Status>"), std::string::npos) << rejected;
  EXPECT_NE(rejected.find("NO002;delete from PALNO"), std::string::npos) << rejected;
  EXPECT_EQ(rejected.find("<Row "), std::string::npos) << rejected;
  get_data->Release();
  // Serving a SQLite company loads no PostgreSQL client library (and none of
  // what it brings): a one-request process starts without them.
  EXPECT_EQ(dlopen("libpq.so.5", RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

// ResetPools gives an operator that has served anything the answers of a
// new operator; GetFactory names the company its next run uses.
TEST_F(ModuleTest, ResetPoolsAndGetFactory) {
  // The probe request. It names company 01 itself, so its answer can be compared even after an
  // earlier request for company 02.
  const char* plain = "<Request><Factory>01</Factory><Seperator>|</Seperator></Request>";
  // Whether the request leaves something a later plain one shows (the
  // "Key" section of an AgentOption stays in the response pool).
  const struct {
    const char* request;
    bool leaves;
  } earlier[] = {
      {"<Request><Factory>01</Factory><Seperator>|</Seperator><AgentOption/></Request>", true},
      {"<Request><Factory>01</Factory><Seperator>|</Seperator><PropertyList>NO001</PropertyList></Request>", false},
      {"<Request><Factory>02</Factory><Seperator>|</Seperator><Extra>x</Extra></Request>", false},
  };
  IBusiness* fresh_business = module_.NewBusiness();
  IOperater* fresh = Find(fresh_business, "GetData");
  // The yardstick: the answer of an operator that has served nothing before.
  const std::string expected = Serve(fresh, plain);
  fresh->Release();
  for (const auto& c : earlier) {
    SCOPED_TRACE(c.request);
    IBusiness* business = module_.NewBusiness();
    IOperater* op = Find(business, "GetData");
    Serve(op, c.request);
    // Compares two truth values. The AgentOption row must give an answer that differs from the new
    // operator's; the other two rows must give the same one. Without this, the checks after
    // ResetPools could pass although there was nothing to clear.
    EXPECT_EQ(Serve(op, plain) != expected, c.leaves);
    ASSERT_EQ(op->ResetPools(), SHIFT_S_OK);
    // The earlier request is run once more because the plain one was served in between; the reset
    // that follows then has that request's sections to clear.
    Serve(op, c.request);
    ASSERT_EQ(op->ResetPools(), SHIFT_S_OK);
    EXPECT_EQ(Serve(op, plain), expected);
    op->Release();
  }

  IBusiness* business = module_.NewBusiness();
  int32_t result = 0;
  ASSERT_EQ(business->Initialize("<Params><Factory>02</Factory></Params>", &result), SHIFT_S_OK);
  IOperater* op = Find(business, "GetData");
  auto factory = [&] {
    const char* code = nullptr;
    EXPECT_EQ(op->GetFactory(&code), SHIFT_S_OK);
    return std::string(code != nullptr ? code : "(null)");
  };
  // Before any request, the company is the one given to Initialize.
  EXPECT_EQ(factory(), "02");
  IPool* input = nullptr;
  ASSERT_EQ(op->GetInputPool(&input), SHIFT_S_OK);
  ASSERT_EQ(input->SetXML(plain), SHIFT_S_OK);
  // SetXML alone switches the company to the request's 01; no Execute is needed.
  EXPECT_EQ(factory(), "01");
  ASSERT_EQ(op->ResetPools(), SHIFT_S_OK);
  // ResetPools drops the request's company along with its sections, so the one from Initialize
  // holds again.
  EXPECT_EQ(factory(), "02");
  EXPECT_EQ(op->GetFactory(nullptr), SHIFT_E_POINTER);
  op->Release();
}

// Sequences of calls on one business object, each from a new business
// object initialised for company 01, with the response the last GetXML
// gives. The parameters of the last Initialize or SetXML of the business
// object hold for its next call; the sections of a request stay in its
// operator's pools until the next request; a response is written with the
// parameters of the run that made it.
TEST_F(ModuleTest, SequencesOfCalls) {
  // The operator's name is unused for kInit, and the text is used only by kInit, kSet and
  // kSetOutput. kGet has no action of its own, because the loop reads the output pool after each
  // step on an operator anyway.
  struct Step {
    enum Kind { kInit, kSet, kExecute, kGet, kSetOutput, kReset } kind;
    const char* operater;
    std::string text;
  };
  // Its separator, date picture and columns differ from those of the other request below, so a
  // response shows whose parameters wrote it. The AgentOption is a condition that matches A02 in
  // company 01 and D01 in company 02.
  const std::string a02 =
      "<Request><Factory>01</Factory><Seperator>|</Seperator><DateFormat>yyyy</DateFormat>"
      "<PropertyList>NO001|NO003|NP002</PropertyList><AgentOption>NO001 in ('A02', 'D01')</AgentOption></Request>";
  // The picture yyyy cuts the date down to 2003. Shift A02 has two periods, hence two rows with
  // the same code and year.
  const std::string a02_rows =
      "<Data><DataSet Field=\"NO001|NO003|NP002\"><Row Data=\"A02|2003|1\"/><Row Data=\"A02|2003|2\"/>"
      "</DataSet></Data><Key>NO001</Key>";
  // This request has no AgentOption, yet its answer holds a Key section when it is set after the
  // request above on the same operator. After ResetPools the same request answers without one; the
  // two cases below pin down that difference.
  const std::string comma =
      "<Request><Factory>01</Factory><Seperator>,</Seperator><DateFormat>mm</DateFormat>"
      "<PropertyList>NO001,NP002</PropertyList>"
      "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"A01\"/></Condition></Request>";
  const std::string ok = "<Error/><Status>0</Status>";
  // Where this section stands tells which run wrote it. The first run gives Data, Key, Error and
  // Status; a second run on kept pools adds its Key after Status, so the order becomes Data, Key,
  // Error, Status, Key.
  const std::string key = "<Key>NO001</Key>";
  // Wraps sections in the head and the root. An answer without sections is written as
  // "<Service/>", so the cases that expect one spell it out instead of calling this with an empty
  // text.
  auto response = [](const std::string& sections) {
    return std::string(kXmlHead) + "<Service>" + sections + "</Service>\n";
  };
  // An empty last_response means that the answer is checked in parts at the end of the loop, in a
  // branch chosen by how the case's name begins. Renaming such a case sends it to the wrong
  // branch, so the name and the branch have to change together.
  const struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string last_response;
  } cases[] = {
      {"SetXML twice: the second request is run",
       {{Step::kSet, "GetData", a02}, {Step::kSet, "GetData", comma}, {Step::kExecute, "GetData", ""}},
       response("<Data><DataSet Field=\"NO001,NP002\"><Row Data=\"A01,1\"/><Row Data=\"A01,2\"/></DataSet></Data>" +
                key + ok)},
      {"Execute twice: the AgentOption stays, a Key section per run",
       {{Step::kSet, "GetData", a02}, {Step::kExecute, "GetData", ""}, {Step::kExecute, "GetData", ""}},
       response(a02_rows + ok + key)},
      {"Execute twice: the first run uses the condition up",
       {{Step::kSet, "GetData", comma}, {Step::kExecute, "GetData", ""}, {Step::kExecute, "GetData", ""}},
       ""},
      {"GetXML twice: the same text",
       {{Step::kSet, "GetData", a02}, {Step::kExecute, "GetData", ""}, {Step::kGet, "GetData", ""}},
       response(a02_rows + ok)},
      {"SetXML of another request between Execute and GetXML: the run's answer, twice",
       {{Step::kSet, "GetData", a02}, {Step::kExecute, "GetData", ""}, {Step::kSet, "GetData", comma},
        {Step::kGet, "GetData", ""}},
       response(a02_rows + ok)},
      {"ResetPools after a run whose answer was read: an empty answer",
       {{Step::kSet, "GetData", a02}, {Step::kExecute, "GetData", ""}, {Step::kReset, "GetData", ""}},
       std::string(kXmlHead) + "<Service/>\n"},
      {"ResetPools between requests: the answer a new operator gives",
       {{Step::kSet, "GetData", a02},
        {Step::kExecute, "GetData", ""},
        {Step::kReset, "GetData", ""},
        {Step::kSet, "GetData", comma},
        {Step::kExecute, "GetData", ""},
        {Step::kGet, "GetData", ""}},
       response("<Data><DataSet Field=\"NO001,NP002\"><Row Data=\"A01,1\"/><Row Data=\"A01,2\"/></DataSet></Data>" +
                ok)},
      {"GetXML before any Execute: an empty answer",
       {{Step::kSet, "GetData", a02}},
       std::string(kXmlHead) + "<Service/>\n"},
      {"each successful Help run appends an Object section",
       {{Step::kSet, "Help", ""}, {Step::kExecute, "Help", ""}, {Step::kExecute, "Help", ""}},
       ""},
      {"Help's request between GetData runs sets the parameters of the next run",
       {{Step::kSet, "GetData", a02},
        {Step::kExecute, "GetData", ""},
        {Step::kSet, "Help", "<Request><Factory>01</Factory><Seperator>,</Seperator></Request>"},
        {Step::kExecute, "GetData", ""}},
       response("<Data><DataSet Field=\"NO001,NO003,NP002\"><Row Data=\"A02,2003/1/1,1\"/>"
                "<Row Data=\"A02,2003/1/1,2\"/></DataSet></Data>" + key + ok + key)},
      {"Initialize between SetXML and Execute: its company, the request's formats",
       {{Step::kSet, "GetData", a02},
        {Step::kInit, "", "<Params><Factory>02</Factory></Params>"},
        {Step::kExecute, "GetData", ""}},
       response("<Data><DataSet Field=\"NO001|NO003|NP002\"><Row Data=\"D01|2003|1\"/><Row Data=\"D01|2003|2\"/>"
                "</DataSet></Data>" + key + ok)},
      {"an empty text changes no parameter; the pools of kept sections stay",
       {{Step::kSet, "GetData", a02}, {Step::kExecute, "GetData", ""}, {Step::kSet, "GetData", ""},
        {Step::kExecute, "GetData", ""}},
       ""},
      {"the output pool's SetXML puts the Data rows of its document into the data set",
       {{Step::kSet, "GetData", a02},
        {Step::kExecute, "GetData", ""},
        {Step::kSetOutput, "GetData",
         "<Service><Data><DataSet Field=\"NO001|NO003|NP002\"><Row Data=\"Z9|2001/5/6|7\"/></DataSet></Data></Service>"}},
       ""},
      {"a filter left on the data set: the rows keep the run's separator and picture",
       {{Step::kSet, "GetData",
         "<Request><Factory>01</Factory><Seperator>|</Seperator><DateFormat>yyyy</DateFormat>"
         "<PropertyList>NO001|NO003</PropertyList>"
         "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"A01\"/></Condition>"
         "<Condition><Property Name=\"NP002\" Type=\"=\" Value=\"1\"/></Condition></Request>"},
        {Step::kExecute, "GetData", ""},
        {Step::kSet, "GetData", comma}},
       response("<Data><DataSet Field=\"NO001|NO003\"><Row Data=\"A01|2003\"/></DataSet></Data>" + ok)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IBusiness* business = module_.NewBusiness();
    std::string last;
    for (const Step& step : c.steps) {
      if (step.kind == Step::kInit) {
        int32_t result = -1;
        ASSERT_EQ(business->Initialize(step.text.c_str(), &result), SHIFT_S_OK);
        // Initialize works on the business object and names no operator, so the lookup and the
        // GetXML below are skipped and the last response stays that of the step before.
        continue;
      }
      // Looked up anew for each step and released at its end. The list keeps the operator alive,
      // so it is the same one each time and its pools carry over from step to step.
      IOperater* op = Find(business, step.operater);
      IPool* pool = nullptr;
      const char* xml = nullptr;
      switch (step.kind) {
        case Step::kSet:
          ASSERT_EQ(op->GetInputPool(&pool), SHIFT_S_OK);
          EXPECT_EQ(pool->SetXML(step.text.c_str()), SHIFT_S_OK);
          break;
        case Step::kSetOutput:
          ASSERT_EQ(op->GetOutputPool(&pool), SHIFT_S_OK);
          EXPECT_EQ(pool->SetXML(step.text.c_str()), SHIFT_S_OK) << ReadLastError(business).message;
          break;
        case Step::kExecute:
          EXPECT_EQ(op->Execute(), SHIFT_S_OK);
          break;
        case Step::kReset:
          EXPECT_EQ(op->ResetPools(), SHIFT_S_OK);
          break;
        default:
          break;
      }
      // The output is read after each step on an operator, also between SetXML and Execute. The
      // case "SetXML of another request" therefore reads the first run's answer three times: after
      // Execute, after the second SetXML and in the kGet step.
      ASSERT_EQ(op->GetOutputPool(&pool), SHIFT_S_OK);
      ASSERT_EQ(pool->GetXML(&xml), SHIFT_S_OK);
      // Copied, because the next step's GetXML ends the life of this text.
      const std::string now = xml != nullptr ? xml : "(null)";
      if (step.kind == Step::kGet) {
        EXPECT_EQ(now, last) << "a second GetXML";
      }
      last = now;
      op->Release();
    }
    if (!c.last_response.empty()) {
      EXPECT_EQ(last, c.last_response);
      continue;
    }
    // The cases whose answer is long are checked by what they hold.
    const std::string name = c.name;
    // rfind with position 0 looks only at the start of the name, so this asks whether the name
    // begins with the given words.
    if (name.rfind("Execute twice: the first run", 0) == 0) {
      // Every shift of company 01 with its periods.
      EXPECT_NE(last.find("<Data><DataSet Field=\"NO001,NP002\"><Row Data=\"A01,1\"/><Row Data=\"A01,2\"/>"
                          "<Row Data=\"A02,1\"/>"),
                std::string::npos)
          << last;
      // X01 has no period, so its second field is empty. Error and Status follow Data at once: no
      // AgentOption was set in this case, so there is no Key section.
      EXPECT_NE(last.find("<Row Data=\"X01,\"/></DataSet></Data>" + ok), std::string::npos) << last;
    } else if (name.rfind("each successful Help", 0) == 0) {
      // The first run's Object stands before Status and the second run's after it, because the
      // second is appended to the sections that are there. The search for the second starts at
      // Status for that reason. A missing first Object gives npos, the largest size_t, and fails
      // the comparison.
      const size_t first = last.find("<Object ");
      const size_t status = last.find("<Status>0</Status>");
      const size_t second = last.find("<Object ", status);
      EXPECT_LT(first, status) << last;
      EXPECT_NE(second, std::string::npos) << last;
      EXPECT_EQ(last.substr(first, last.find("</Object>", first) - first),
                last.substr(second, last.find("</Object>", second) - second));
    } else if (name.rfind("an empty text", 0) == 0) {
      // Every property of the definition, the separator and picture of the
      // earlier request, every shift of company 01.
      EXPECT_NE(last.find("<DataSet Field=\"NO001|NO003|NP002|NP003\"><Row Data=\"A01|2003|1|4\"/>"),
                std::string::npos)
          << last;
      // The picture yyyy of the earlier request still holds, so the date is 2004; both period
      // fields are empty. The Key after Status is the second run's.
      EXPECT_NE(last.find("<Row Data=\"X01|2004||\"/></DataSet></Data>" + key + ok + key), std::string::npos) << last;
    } else {
      // The row given to the output pool has the date 2001/5/6 and comes back as 2001, written
      // with the picture of the run. The new document replaces the run's rows, and the Key, Error
      // and Status sections remain but are empty.
      EXPECT_EQ(last, response("<Data><DataSet Field=\"NO001|NO003|NP002\"><Row Data=\"Z9|2001|7\"/></DataSet></Data>"
                               "<Key/><Error/><Status/>"));
    }
  }
}

// The answers of revision 4: the module's own code page, its statement
// deadline as it reads [Options] CommandTimeout, and the Status that the
// response gives, for a run, a rejected request and a refused one.
TEST_F(ModuleTest, AnswersItsOwnRules) {
  IBusiness* business = module_.NewBusiness();
  const char* name = nullptr;
  ASSERT_EQ(business->GetCodePage(&name), SHIFT_S_OK);
  // The same rule as the module's: SHIFT_CODEPAGE when it is set and not empty, GBK otherwise. The
  // test therefore holds in an environment that names another code page.
  const char* configured = std::getenv("SHIFT_CODEPAGE");
  EXPECT_STREQ(name, configured != nullptr && *configured != '\0' ? configured : "GBK");
  EXPECT_EQ(business->GetCodePage(nullptr), SHIFT_E_POINTER);

  const std::string config = module_.Root() + "GatewayConfig.ini";
  // Kept so that each row can start from the same text and the file can be put back afterwards;
  // other tests share this installation.
  const std::string saved = ReadText(config);
  const struct {
    const char* line;
    int32_t seconds;
  } deadlines[] = {
      {"", 30},                        // not given: the default
      {"CommandTimeout=7\n", 7},
      {"CommandTimeout=0\n", 0},       // no limit
      {"CommandTimeout='12'\n", 12},   // quotes of either kind removed
      {"CommandTimeout=$10\n", 16},
      {"CommandTimeout=-1\n", 30},     // out of range: the default
      {"CommandTimeout=100000\n", 30},
      {"CommandTimeout=soon\n", 30},
  };
  for (const auto& d : deadlines) {
    SCOPED_TRACE(d.line);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // module reads the complete file below. Each row writes the saved text plus one line, so the
    // lines do not add up. The business object stays the same, which shows that the deadline is
    // read from the file at the time of the call.
    std::ofstream(config, std::ios::binary | std::ios::trunc) << saved << d.line;
    // No row expects -2, so a value that was not written is noticed. -1 would look like the
    // rejected CommandTimeout=-1.
    int32_t seconds = -2;
    ASSERT_EQ(business->GetStatementDeadline(&seconds), SHIFT_S_OK);
    EXPECT_EQ(seconds, d.seconds);
  }
  std::ofstream(config, std::ios::binary | std::ios::trunc) << saved;
  EXPECT_EQ(business->GetStatementDeadline(nullptr), SHIFT_E_POINTER);

  IOperater* op = Find(business, "GetData");
  auto status = [&](int32_t* value) { return op->GetStatus(value); };
  // Takes the text of the last Status element; 8 is the length of "<Status>". For
  // "<Status>-1</Status>" the text starts at at + 8, the next '<' is at at + 10, and the length is
  // 2, which gives "-1".
  auto text_status = [](const std::string& response) {
    const size_t at = response.rfind("<Status>");
    return at == std::string::npos ? std::string("(none)")
                                   : response.substr(at + 8, response.find('<', at + 8) - at - 8);
  };
  // 99 is no status used here, so the check for 0 below shows that GetStatus sets its out value
  // even when it fails.
  int32_t value = 99;
  EXPECT_EQ(status(&value), SHIFT_E_FAIL) << "a new operator has not run";
  EXPECT_EQ(value, 0);
  EXPECT_EQ(ReadLastError(business).message, "the response has no Status section");

  // The order matters: the rejected request comes last, and the check after the loop expects its
  // -1 in value.
  const char* requests[] = {
      kPlainRequest,
      "<Request><Factory>01</Factory><Seperator>|</Seperator>"
      "<PropertyList>NO001|NO002;delete from PALNO</PropertyList></Request>",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    const std::string response = Serve(op, request);
    ASSERT_EQ(status(&value), SHIFT_S_OK);
    EXPECT_EQ(std::to_string(value), text_status(response)) << response;
  }
  EXPECT_EQ(value, -1) << "the rejected request's Status";

  // A refused request: the refusal's Status, before any run and after one.
  IPool* input = nullptr;
  IPool* output = nullptr;
  // Puts the operator back to the state of one that has not run, so that the Status read after the
  // refusal cannot be left over from the requests above.
  ASSERT_EQ(op->ResetPools(), SHIFT_S_OK);
  EXPECT_EQ(status(&value), SHIFT_E_FAIL) << "a reset operator has not run";
  ASSERT_EQ(op->GetInputPool(&input), SHIFT_S_OK);
  ASSERT_EQ(op->GetOutputPool(&output), SHIFT_S_OK);
  // The request breaks off inside its root element. SetXML itself fails, unlike for the rejected
  // request above, which was read and then turned down during the run.
  EXPECT_EQ(input->SetXML("<Request><Factory>01"), SHIFT_E_FAIL);
  ASSERT_EQ(status(&value), SHIFT_S_OK);
  // Only required to differ from 0, since the exact number is the module's choice. What counts is
  // that the later run reports the same one.
  EXPECT_NE(value, 0);
  const int32_t refusal = value;
  // Execute still succeeds after a refused request; its response carries the refusal's Status.
  ASSERT_EQ(op->Execute(), SHIFT_S_OK);
  const char* xml = nullptr;
  ASSERT_EQ(output->GetXML(&xml), SHIFT_S_OK);
  ASSERT_EQ(status(&value), SHIFT_S_OK);
  EXPECT_EQ(value, refusal);
  EXPECT_EQ(std::to_string(value), text_status(xml)) << xml;
  EXPECT_EQ(op->GetStatus(nullptr), SHIFT_E_POINTER);
  op->Release();
}

TEST_F(ModuleTest, HelpDescribesTheObjectOfTheDefinitionFile) {
  IBusiness* business = module_.NewBusiness();
  IOperater* help = Find(business, "Help");
  std::string response = Serve(help, kPlainRequest);
  // The start of the answer in full: the attributes come from the definition's Object element, and
  // its HelpInfo becomes the Memo. The text stops at PropertyDesc because the content of that
  // section is not checked.
  const std::string head = std::string(kXmlHead) +
                           "<Service><Object ID=\"Shift\" Name=\"Shifts\" Desc=\"Work shifts\">"
                           "<MemoList><Memo>Reads the work shifts.</Memo></MemoList>"
                           "<MethodList><GetData>Y</GetData><Help>Y</Help></MethodList><PropertyDesc>";
  EXPECT_EQ(response.substr(0, head.size()), head) << response;
  // The fields follow the definition: ID, name, type and size. The fifth is Y for NO001, which is
  // marked as required and as key, and N for NP003 in the tail below, which has neither mark.
  EXPECT_NE(response.find("</PropertyDesc><Property>NO001|Code|C|4|Y||Y|||||NO001</Property>"),
            std::string::npos)
      << response;
  const std::string tail = "<Property>NP003|Hours|N|5|N||Y|||||NP003</Property></Object>"
                           "<Error/><Status>0</Status></Service>\n";
  // Has to be fatal: with a shorter response the unsigned subtraction below would wrap around and
  // substr would throw.
  ASSERT_GE(response.size(), tail.size());
  EXPECT_EQ(response.substr(response.size() - tail.size()), tail) << response;
  help->Release();
}

TEST_F(ModuleTest, LogsGoBelowTheInstallationOfTheModule) {
  IBusiness* business = module_.NewBusiness();
  IOperater* get_data = Find(business, "GetData");
  // One run is enough to write both logs: the module's own below Modi/Log, and the statement log
  // in the Log folder below ClientPath.
  Serve(get_data, kPlainRequest);
  get_data->Release();

  EXPECT_NE(ReadText(module_.Root() + "Modi/Log/Shift.Log").find("GetXML"), std::string::npos);
  std::string statements;
  // Only the start of the alert log's name is fixed, so the texts of all files that begin with it
  // are joined before the search.
  for (const auto& entry : fs::directory_iterator(module_.Root() + "Log"))
    if (entry.path().filename().string().rfind("Alert_ProgramList_", 0) == 0)
      statements += ReadText(entry.path().string());
  EXPECT_NE(statements.find("PALNO"), std::string::npos) << statements;
}

// ---------------------------------------------------------------- failures

TEST_F(ModuleTest, FailuresClearTheOutPointersAndAreRecordedForTheThread) {
  IBusiness* business = module_.NewBusiness();
  IOperaterList* list = ListOf(business);
  IOperater* op = Find(business, "GetData");
  IPool* pool = nullptr;
  ASSERT_EQ(op->GetOutputPool(&pool), SHIFT_S_OK);

  // Every out pointer that is given receives null or 0 when the call fails.
  void* sentinel = &pool;
  void* out = sentinel;
  IOperater* out_op = reinterpret_cast<IOperater*>(sentinel);
  int32_t found = -1;
  const char* text = "unchanged";
  // For the calls that are given no out pointer that could be cleared.
  const std::function<bool()> kNothing = [] { return true; };
  // The functions hold the variables above by reference. The loop can therefore reset those
  // variables before each row and look at them again after the call.
  const struct {
    const char* call;
    std::function<ShiftHRESULT()> run;
    ShiftHRESULT status;
    std::function<bool()> cleared;
  } cases[] = {
      {"GetOperaterList(null)", [&] { return business->GetOperaterList(nullptr); }, SHIFT_E_POINTER, kNothing},
      {"IBusiness.Initialize(result null)", [&] { return business->Initialize("", nullptr); },
       SHIFT_E_POINTER, kNothing},
      {"QueryInterface(out null)", [&] { return business->QueryInterface(&IID_IBusiness, nullptr); },
       SHIFT_E_POINTER, kNothing},
      {"QueryInterface(identity null)", [&] { return business->QueryInterface(nullptr, &out); },
       SHIFT_E_POINTER, [&] { return out == nullptr; }},
      {"IBusiness as IPool", [&] { return business->QueryInterface(&IID_IPool, &out); },
       SHIFT_E_NOINTERFACE, [&] { return out == nullptr; }},
      {"IOperater as IBusiness", [&] { return op->QueryInterface(&IID_IBusiness, &out); },
       SHIFT_E_NOINTERFACE, [&] { return out == nullptr; }},
      {"GetLastError(code null)", [&] { return business->GetLastError(nullptr, &text); },
       SHIFT_E_POINTER, [&] { return text == nullptr; }},
      {"Count(null)", [&] { return list->Count(nullptr); }, SHIFT_E_POINTER, kNothing},
      {"Items(0, null)", [&] { return list->Items(0, nullptr); }, SHIFT_E_POINTER, kNothing},
      {"OperaterByName(null out)", [&] { return list->OperaterByName("Help", nullptr); },
       SHIFT_E_POINTER, kNothing},
      {"FindOperater(op null)", [&] { return list->FindOperater("Help", nullptr, &found); },
       SHIFT_E_POINTER, [&] { return found == 0; }},
      {"FindOperater(found null)", [&] { return list->FindOperater("Help", &out_op, nullptr); },
       SHIFT_E_POINTER, [&] { return out_op == nullptr; }},
      {"Add(null)", [&] { return list->Add(nullptr); }, SHIFT_E_POINTER, kNothing},
      {"GetName(null)", [&] { return op->GetName(nullptr); }, SHIFT_E_POINTER, kNothing},
      {"GetInputPool(null)", [&] { return op->GetInputPool(nullptr); }, SHIFT_E_POINTER, kNothing},
      {"GetOutputPool(null)", [&] { return op->GetOutputPool(nullptr); }, SHIFT_E_POINTER, kNothing},
      {"IOperater.Initialize(result null)", [&] { return op->Initialize("", nullptr); },
       SHIFT_E_POINTER, kNothing},
      {"GetOperater(null)", [&] { return op->GetOperater(nullptr); }, SHIFT_E_POINTER, kNothing},
      {"GetXML(null)", [&] { return pool->GetXML(nullptr); }, SHIFT_E_POINTER, kNothing},
      {"IPool as IOperater", [&] { return pool->QueryInterface(&IID_IOperater, &out); },
       SHIFT_E_NOINTERFACE, [&] { return out == nullptr; }},
      {"Items(-1)", [&] { return list->Items(-1, &out_op); }, SHIFT_E_FAIL,
       [&] { return out_op == nullptr; }},
  };
  for (const auto& c : cases) {
    // Each variable gets a value other than its cleared one, so the row's check passes only if the
    // call itself wrote null or 0.
    out = sentinel;
    out_op = reinterpret_cast<IOperater*>(sentinel);
    found = -1;
    text = "unchanged";
    // A known failure first, which the row's own failure must replace.
    ASSERT_EQ(list->Items(5, &out_op), SHIFT_E_FAIL);
    // The failing Items call above has just set out_op to null, so it needs its marker again
    // before the row's own call.
    out_op = reinterpret_cast<IOperater*>(sentinel);
    EXPECT_EQ(c.run(), c.status) << c.call;
    EXPECT_TRUE(c.cleared()) << c.call;
    // The code is 0 for these failures, so only the message tells them apart. It must not be
    // empty, nor the one with index 5 recorded just before, which would mean that the row's
    // failure was not recorded.
    LastError error = ReadLastError(business);
    EXPECT_EQ(error.code, 0) << c.call;
    EXPECT_NE(error.message, "") << c.call;
    EXPECT_NE(error.message, "List index out of bounds (5)") << c.call;
  }

  // An index past the end fails with the list's message; a success leaves
  // the record, and its text, as they were.
  IOperater* past = reinterpret_cast<IOperater*>(sentinel);
  // The list holds two operators, at 0 and 1, so 2 is the first index past the end.
  EXPECT_EQ(list->Items(2, &past), SHIFT_E_FAIL);
  EXPECT_EQ(past, nullptr);
  int32_t code = -1;
  const char* message = nullptr;
  ASSERT_EQ(business->GetLastError(&code, &message), SHIFT_S_OK);
  EXPECT_EQ(std::string(message), "List index out of bounds (2)");
  EXPECT_EQ(code, 0);
  int32_t count = 0;
  ASSERT_EQ(list->Count(&count), SHIFT_S_OK);
  Serve(op, kPlainRequest);
  const char* again = nullptr;
  ASSERT_EQ(business->GetLastError(&code, &again), SHIFT_S_OK);
  // Compares the addresses, not the characters: successful calls in between must leave the very
  // buffer in place. The next line then checks that its content is unchanged as well.
  EXPECT_EQ(again, message);
  EXPECT_STREQ(message, "List index out of bounds (2)");

  // The record belongs to the thread: another thread starts without one,
  // and its failure leaves this thread's record, and its text, alone.
  LastError fresh, own;
  // Joined at once, so the threads do not run side by side and the captured locals outlive their
  // use. Reading the record before the failure shows that the new thread does not inherit this
  // thread's message about index 2.
  std::thread([&] {
    fresh = ReadLastError(business);
    IOperater* none = nullptr;
    list->Items(7, &none);
    own = ReadLastError(business);
  }).join();
  EXPECT_EQ(fresh.code, 0);
  EXPECT_EQ(fresh.message, "");
  EXPECT_EQ(own.message, "List index out of bounds (7)");
  EXPECT_STREQ(message, "List index out of bounds (2)");
  EXPECT_EQ(ReadLastError(business).message, "List index out of bounds (2)");
  op->Release();
}

// --------------------------------------------------- references and texts

TEST_F(ModuleTest, OnlyOperatorsAreCounted) {
  IBusiness* business = module_.NewBusiness();
  IOperaterList* list = ListOf(business);
  IOperater* op = nullptr;
  ASSERT_EQ(list->Items(0, &op), SHIFT_S_OK);
  IPool* pool = nullptr;
  ASSERT_EQ(op->GetInputPool(&pool), SHIFT_S_OK);

  // Releases twice for each AddRef, three references too many for each object in the end. A
  // counted object would have reached 0; these two must still answer the calls below.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(business->AddRef(), SHIFT_NOT_COUNTED);
    EXPECT_EQ(business->Release(), SHIFT_NOT_COUNTED);
    EXPECT_EQ(business->Release(), SHIFT_NOT_COUNTED);
    EXPECT_EQ(pool->AddRef(), SHIFT_NOT_COUNTED);
    EXPECT_EQ(pool->Release(), SHIFT_NOT_COUNTED);
    EXPECT_EQ(pool->Release(), SHIFT_NOT_COUNTED);
  }
  void* same = nullptr;
  EXPECT_EQ(business->QueryInterface(&IID_IInterface, &same), SHIFT_S_OK);
  EXPECT_EQ(same, business);
  EXPECT_EQ(pool->QueryInterface(&IID_IPool, &same), SHIFT_S_OK);
  EXPECT_EQ(same, pool);

  // The list holds one reference and Items gave one more; a successful
  // QueryInterface adds one as AddRef does.
  EXPECT_EQ(op->AddRef(), 3u);
  // The count goes from 3 to 4 here, and each Release returns what is left: 3, 2 and then 1. That
  // last one is the list's.
  EXPECT_EQ(op->QueryInterface(&IID_IOperater, &same), SHIFT_S_OK);
  EXPECT_EQ(same, op);
  EXPECT_EQ(op->Release(), 3u);
  EXPECT_EQ(op->Release(), 2u);
  EXPECT_EQ(op->Release(), 1u);

  // The operator lives on in the list, behind the same pointer, with the
  // same pools, after the host's references are gone.
  IOperater* again = nullptr;
  ASSERT_EQ(list->Items(0, &again), SHIFT_S_OK);
  EXPECT_EQ(again, op);
  IPool* same_pool = nullptr;
  ASSERT_EQ(again->GetInputPool(&same_pool), SHIFT_S_OK);
  EXPECT_EQ(same_pool, pool);
  EXPECT_EQ(NameOf(again), "GetData");
  void* object = nullptr;
  ASSERT_EQ(again->GetOperater(&object), SHIFT_S_OK);
  EXPECT_NE(object, nullptr);
  EXPECT_NE(object, static_cast<void*>(again));
  // Gives back the reference from the second Items call, which leaves the list's own. GetInputPool
  // and GetOperater have added none.
  EXPECT_EQ(again->Release(), 1u);

  EXPECT_EQ(business->GetOperaterList(&list), SHIFT_S_OK);
  EXPECT_EQ(NameOf(Find(business, "Help")), "Help");
}

// An operator of the host, counted by the host.
class HostOperater final : public IOperater {
 public:
  ShiftHRESULT QueryInterface(const ShiftGUID*, void** out) noexcept override {
    *out = nullptr;
    return SHIFT_E_NOINTERFACE;
  }
  uint32_t AddRef() noexcept override { return ++count; }
  // Nothing is deleted at 0, so the test can read the count at any time. The plain integer is
  // enough because the test uses the object from one thread.
  uint32_t Release() noexcept override { return --count; }
  ShiftHRESULT GetName(const char** name) noexcept override {
    *name = "Probe";
    return SHIFT_S_OK;
  }
  ShiftHRESULT GetInputPool(IPool** pool) noexcept override {
    *pool = nullptr;
    return SHIFT_E_FAIL;
  }
  ShiftHRESULT GetOutputPool(IPool** pool) noexcept override { return GetInputPool(pool); }
  ShiftHRESULT Initialize(const char*, int32_t* result) noexcept override {
    // Counted so that the test can see whether, and how often, the business object's Initialize
    // reaches an added operator.
    ++initialized;
    *result = 0;
    return SHIFT_S_OK;
  }
  ShiftHRESULT Execute() noexcept override { return SHIFT_S_OK; }
  ShiftHRESULT GetOperater(void** object) noexcept override {
    *object = this;
    return SHIFT_S_OK;
  }
  ShiftHRESULT ResetPools() noexcept override { return SHIFT_E_FAIL; }
  ShiftHRESULT GetFactory(const char** code) noexcept override {
    *code = nullptr;
    return SHIFT_E_FAIL;
  }
  ShiftHRESULT GetStatus(int32_t* status) noexcept override {
    *status = 0;
    return SHIFT_E_FAIL;
  }

  // Starts at 1 for the reference of whoever creates the object; the list's Add then makes it 2.
  uint32_t count = 1;
  int initialized = 0;
};

TEST_F(ModuleTest, AddedOperatorsAreHandedOutAsThemselves) {
  IBusiness* first = module_.NewBusiness();
  IBusiness* second = module_.NewBusiness();
  IOperaterList* list = ListOf(second);

  // One of the module's own operators, taken from another business object.
  IOperater* get_data = Find(first, "GetData");
  // The list takes a reference of its own, so the operator now belongs to the lists of two
  // business objects.
  ASSERT_EQ(list->Add(get_data), SHIFT_S_OK);
  EXPECT_EQ(get_data->AddRef(), 4u);  // two lists, Find's reference, this one
  EXPECT_EQ(get_data->Release(), 3u);
  // And one of the host's.
  static HostOperater* probe = new HostOperater();  // outlives the list
  ASSERT_EQ(list->Add(probe), SHIFT_S_OK);
  EXPECT_EQ(probe->count, 2u);

  int32_t count = 0;
  ASSERT_EQ(list->Count(&count), SHIFT_S_OK);
  // Two operators of the module and two added ones. Added operators go to the end in the order of
  // the calls, so they are found at 2 and 3 below.
  EXPECT_EQ(count, 4);
  IOperater* items[2] = {nullptr, nullptr};
  ASSERT_EQ(list->Items(2, &items[0]), SHIFT_S_OK);
  ASSERT_EQ(list->Items(3, &items[1]), SHIFT_S_OK);
  EXPECT_EQ(items[0], get_data);
  EXPECT_EQ(items[1], probe);
  EXPECT_EQ(probe->count, 3u);
  IOperater* by_name = nullptr;
  // The list asks the host's object for its name, "Probe", and ignores case here too. The lookup
  // adds a reference, which brings the count to 4.
  ASSERT_EQ(list->OperaterByName("PROBE", &by_name), SHIFT_S_OK);
  EXPECT_EQ(by_name, probe);

  // The business object drives the host's operator like its own.
  int32_t result = -1;
  ASSERT_EQ(second->Initialize("<Params/>", &result), SHIFT_S_OK);
  EXPECT_EQ(probe->initialized, 1);
  // The probe is released twice, as items[1] and by_name, and goes from 4 to 2: the creator's
  // reference and the list's. get_data also loses two, the one from Items and the one from Find,
  // and stays in both lists.
  for (IOperater* op : {items[0], items[1], by_name, get_data}) op->Release();
  EXPECT_EQ(probe->count, 2u);
}

TEST_F(ModuleTest, HandedOutTextsLiveAsLongAsTheirOwner) {
  IBusiness* business = module_.NewBusiness();
  IOperater* help = Find(business, "Help");
  IOperater* get_data = Find(business, "GetData");

  const char* name = nullptr;
  ASSERT_EQ(help->GetName(&name), SHIFT_S_OK);
  help->Release();  // the list keeps the operator alive
  const char* name_again = nullptr;
  IOperater* again = Find(business, "Help");
  ASSERT_EQ(again->GetName(&name_again), SHIFT_S_OK);
  // Compares addresses: the operator hands out the same buffer again, so the pointer taken before
  // the Release is still good.
  EXPECT_EQ(name_again, name);
  EXPECT_STREQ(name, "Help");

  // A pool's text lasts until that pool's next GetXML or SetXML, whatever
  // else the host does meanwhile.
  std::string help_response = Serve(again, kPlainRequest);
  IPool* help_output = nullptr;
  const char* held = nullptr;
  ASSERT_EQ(again->GetOutputPool(&help_output), SHIFT_S_OK);
  ASSERT_EQ(help_output->GetXML(&held), SHIFT_S_OK);
  // Runs the other operator of the same business object while the text is held. Its response
  // differs, so a buffer shared by the two operators would show up in the comparison with
  // help_response.
  std::string data_response = Serve(get_data, kPlainRequest);
  EXPECT_NE(data_response, help_response);
  EXPECT_EQ(std::string(held), help_response);
  const char* renewed = nullptr;
  ASSERT_EQ(help_output->GetXML(&renewed), SHIFT_S_OK);
  // Only the new pointer is used from here on, since this GetXML has ended the life of the held
  // text.
  EXPECT_EQ(std::string(renewed), help_response);

  again->Release();
  get_data->Release();
}

}  // namespace
