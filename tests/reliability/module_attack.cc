// The module Shift.so driven through its binary interface only, as a host
// with untrusted callers drives it: four threads at once, each with its own
// business object, company, separator and date format, and requests the
// input pool refuses. The installation (one per process, since a module
// file is loaded once per process) has a master database and two company
// databases with different shifts, so an answer for the wrong company
// shows.
#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "include/ShiftPlugin.h"
#include "tests/common/TestEnv.h"

namespace {

namespace fs = std::filesystem;

// The last column matches the file names under which the company databases are created: 'CO01'
// goes with Data/CO01.db.
const char kMaster[] = R"(
create table KVTMB(MB001 varchar(10), MB002 varchar(40), MB003 varchar(20));
insert into KVTMB values('01', 'Head office', 'CO01');
insert into KVTMB values('02', 'Branch', 'CO02');
)";
// Both companies get the same tables, so a request is valid for either and only the rows tell
// which one answered.
const char kCompany[] = R"(
create table PALNO(NO001 varchar(10), NO002 varchar(40), NO003 datetime);
create table PALNP(NP001 varchar(10), NP002 int, NP003 numeric(6,2), NP004 text);
)";
// The codes start with A here and with Z in the other company; the tests search responses for
// them, so the two sets must not overlap.
const char kCompany01[] = R"(
insert into PALNO values('A01', 'Day', '2004-03-01 08:30:00');
insert into PALNO values('A02', 'Night', '2004-03-01 20:00:00');
insert into PALNP values('A01', 800, 4.5, 'morning');
insert into PALNP values('A02', 2000, 8, null);
)";
// Z02 has no row in PALNP, so this company also covers a shift without one.
const char kCompany02[] = R"(
insert into PALNO values('Z01', 'Early', '1999-12-31 06:00:00');
insert into PALNO values('Z02', 'Weekend', '2010-07-04 10:15:00');
insert into PALNP values('Z01', 600, 2, 'dawn');
)";
// Declares GB2312 but holds only ASCII characters, which have the same bytes in both. The tests
// ask only for properties listed here.
const char kDefinition[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>"
    "<Object ID=\"SHIFT\" Name=\"Shift\" Desc=\"Work shifts\"><HelpInfo>Shifts.</HelpInfo><PropertyList>"
    "<Property ID=\"NO001\" Name=\"Code\" Field=\"NO001\" Type=\"C\" Size=\"4\" IsKey=\"Y\"/>"
    "<Property ID=\"NO002\" Name=\"Name\" Field=\"NO002\" Type=\"C\" Size=\"20\"/>"
    "<Property ID=\"NO003\" Name=\"Since\" Field=\"NO003\" Type=\"D\"/>"
    "<Property ID=\"NP002\" Name=\"Start\" Field=\"NP002\" Type=\"N\"/>"
    "</PropertyList></Object>";

// Creates the database file if it does not exist. Failures are thrown because this runs while the
// installation is being built, where no test could go on without it.
void RunScript(const std::string& path, const std::string& script) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error);
  // The message is copied before sqlite3_free releases it, and the database is closed before the
  // throw, so the error path cleans up as the normal one does.
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(path + ": " + message);
}

class Module {
 public:
  static Module& Get() {
    // Created on first use and never deleted, so the loaded module and the business objects it
    // handed out stay valid until the process ends, whatever the order of the tests.
    static Module* module = new Module();
    return *module;
  }

  // Adds to kept_ without a lock, so it must be called from one thread at a time; the tests make
  // their objects before they start any threads.
  IBusiness* NewBusiness(const std::string& factory) {
    IBusiness* business = nullptr;
    get_operaters_(&business);
    // Business objects are never destroyed; the host keeps them reachable.
    kept_.push_back(business);
    // Starts at -1 so that an Initialize that returns success without setting the result still
    // fails the check for 0.
    int32_t result = -1;
    const std::string params = "<Params><Factory>" + factory + "</Factory></Params>";
    EXPECT_EQ(business->Initialize(params.c_str(), &result), SHIFT_S_OK);
    EXPECT_EQ(result, 0);
    return business;
  }

 private:
  // Builds the whole installation on disk and sets the environment variable before it loads the
  // module, so nothing the module looks up, at load or later, is missing.
  Module() {
    const std::string root = env_.Root();
    fs::create_directories(root + "Data");
    RunScript(root + "Data/master.db", kMaster);
    RunScript(root + "Data/CO01.db", std::string(kCompany) + kCompany01);
    RunScript(root + "Data/CO02.db", std::string(kCompany) + kCompany02);
    env_.WriteFile("GatewayConfig.ini",
                   "[Connection]\nProvider=Provider=SQLite;Data Source=Data/master.db\n[Options]\nKeepLog=0\n");
    env_.WriteFile("Modi/Obj/Shift.xml", kDefinition);
    // Root ends with a slash, as the paths joined to it show, and ClientPath is written without
    // it: "/tmp/x/" becomes "/tmp/x".
    const std::string settings = env_.WriteFile(
        "settings.ini", "[Software\\KVT\\Tarvell]\nClientPath=" + root.substr(0, root.size() - 1) + "\n");
    // The last argument replaces a value already in the environment, so the test does not run
    // against another installation.
    setenv("SHIFT_SETTINGS_FILE", settings.c_str(), 1);
    // Loads a copy inside the installation, beside Modi/Obj, rather than the module where it was
    // built.
    fs::copy_file(SHIFT_MODULE_PATH, root + "Modi/Shift.so");
    // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL
    // keeps the module's symbols out of the test program, so the entry point has to be fetched
    // with dlsym.
    handle_ = dlopen((root + "Modi/Shift.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    *reinterpret_cast<void**>(&get_operaters_) = dlsym(handle_, "GetOperaters");
    if (get_operaters_ == nullptr) throw std::runtime_error("no GetOperaters");
  }

  shift::test::TestEnv env_;
  void* handle_ = nullptr;
  GetOperatersFunc get_operaters_ = nullptr;
  std::vector<IBusiness*> kept_;
};

// The caller ends its use of the returned operator with Release, as both tests do.
IOperater* GetData(IBusiness* business) {
  IOperaterList* list = nullptr;
  EXPECT_EQ(business->GetOperaterList(&list), SHIFT_S_OK);
  IOperater* op = nullptr;
  EXPECT_EQ(list->OperaterByName("GetData", &op), SHIFT_S_OK);
  return op;
}

// The result of SetXML is kept apart from the response, because a refused request still gets an
// answer and the tests check both.
struct Served {
  ShiftHRESULT set = SHIFT_S_OK;
  std::string response;
};

// SetXML, Execute and GetXML of `op`; Execute and GetXML also after a
// failed SetXML.
Served Serve(IOperater* op, const std::string& request) {
  Served served;
  IPool* input = nullptr;
  IPool* output = nullptr;
  const char* xml = nullptr;
  // Without an input pool there is nothing to set, so the operator is not run.
  if (op->GetInputPool(&input) != SHIFT_S_OK) return {SHIFT_E_FAIL, "(no input pool)"};
  served.set = input->SetXML(request.c_str());
  const ShiftHRESULT executed = op->Execute();
  // The checks run left to right, so GetXML is called only on a pool that was obtained. The text
  // is copied into the result at once and does not depend on the pool's buffer during later
  // requests.
  if (op->GetOutputPool(&output) != SHIFT_S_OK || output->GetXML(&xml) != SHIFT_S_OK || xml == nullptr)
    served.response = "(no response)";
  else
    served.response = xml;
  // The prefix makes the answer differ from any expected one, while the status inside it can still
  // be found.
  if (executed != SHIFT_S_OK) served.response = "(Execute failed) " + served.response;
  return served;
}

// Takes the first closing text after the first opening one: "<Status>0</Status>" gives "0". A
// missing element and an empty one both give "", so a check that a status is not "0" needs a
// second check that it is not empty.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return "";
  const size_t end = text.find(close, start + open.size());
  return end == std::string::npos ? "" : text.substr(start + open.size(), end - start - open.size());
}

struct Caller {
  const char* factory;
  std::vector<std::string> requests;
};

// The values go into the XML unescaped, so a separator must not be a character such as & or <.
std::string RequestOf(const char* factory, const std::string& separator, const std::string& date,
                      const std::string& sections) {
  return std::string("<R><Factory>") + factory + "</Factory><Seperator>" + separator + "</Seperator><DateFormat>" +
         date + "</DateFormat>" + sections + "</R>";
}

// Records each caller's answers one after another, then repeats the same requests from four
// threads and expects the same text. State shared between the objects would show as a difference.
TEST(ModuleAttackTest, ThreadsWithTheirOwnObjectsGetTheirOwnAnswers) {
  Module& module = Module::Get();
  // The separator is declared in the request and also used in its lists, so a request read with
  // another thread's separator would split them wrongly. The IN list names one code of each
  // company, and 700 lies between the 600 of Z01 and the 800 of A01.
  auto requests = [](const char* factory, const std::string& sep, const std::string& date) {
    return std::vector<std::string>{
        RequestOf(factory, sep, date, "<PropertyList>NO001" + sep + "NO002" + sep + "NO003</PropertyList>"),
        RequestOf(factory, sep, date,
                  "<PropertyList>NO001" + sep + "NO003" + sep + "NP002</PropertyList><OrderList>NO001 "
                  "desc</OrderList>"),
        RequestOf(factory, sep, date,
                  "<PropertyList>NO001" + sep + "NO002</PropertyList><Condition><Group Type=\"or\">"
                  "<Property Name=\"NO001\" Type=\"IN\" Value=\"A01" + sep + "Z02\"/>"
                  "<Property Name=\"NP002\" Type=\"BIGTHAN\" Value=\"700\"/></Group></Condition>"),
    };
  };
  // Each company appears twice with different separators and formats, so a mix-up between two
  // threads of the same company shows as well.
  const std::vector<Caller> callers = {
      {"01", requests("01", "|", "yyyy-mm-dd hh:nn")},
      {"02", requests("02", ",", "dd/mm/yyyy")},
      {"01", requests("01", ";", "mm.dd.yy")},
      {"02", requests("02", "#", "yyyymmdd")},
  };
  std::vector<IBusiness*> businesses;
  std::vector<IOperater*> ops;
  std::vector<std::vector<std::string>> expected(callers.size());
  for (size_t i = 0; i < callers.size(); ++i) {
    businesses.push_back(module.NewBusiness(callers[i].factory));
    ops.push_back(GetData(businesses.back()));
  }
  // The single-threaded answers, from the second round on (the first one
  // makes the pools the later ones reuse).
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < callers.size(); ++i) {
      // Drops the answers of the round before, so those of the second round are the ones kept.
      expected[i].clear();
      for (const std::string& request : callers[i].requests) {
        const Served served = Serve(ops[i], request);
        ASSERT_EQ(served.set, SHIFT_S_OK) << request;
        ASSERT_EQ(Between(served.response, "<Status>", "</Status>"), "0") << served.response;
        expected[i].push_back(served.response);
      }
    }
  // The answers tell the companies apart.
  ASSERT_NE(expected[0][0].find("A01"), std::string::npos) << expected[0][0];
  ASSERT_EQ(expected[0][0].find("Z01"), std::string::npos) << expected[0][0];
  ASSERT_NE(expected[1][0].find("Z01"), std::string::npos) << expected[1][0];
  // Callers 0 and 2 ask the same of the same company; equal answers would mean that the threads
  // could swap them unnoticed.
  ASSERT_NE(expected[0][0], expected[2][0]) << "separators and date formats differ";

  constexpr int kRounds = 100;  // 300 requests per thread
  std::atomic<int> wrong{0};
  // One slot per thread, so the threads write without a lock and the strings are read only after
  // the joins.
  std::vector<std::string> first_wrong(callers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < callers.size(); ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round)
        for (size_t k = 0; k < callers[i].requests.size(); ++k) {
          const Served served = Serve(ops[i], callers[i].requests[k]);
          // The whole response is compared, not just its rows, so a wrong date format or separator
          // counts too.
          if (served.set != SHIFT_S_OK || served.response != expected[i][k]) {
            // The increment comes first in the condition, so each wrong answer is counted, while
            // the text is stored only for the first one of this thread.
            if (wrong++ == 0 || first_wrong[i].empty())
              first_wrong[i] = "request " + std::to_string(k) + ": " + served.response;
          }
        }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (size_t i = 0; i < callers.size(); ++i)
    EXPECT_EQ(first_wrong[i], "") << "thread " << i << " (company " << callers[i].factory << ")";
  // Released only after the joins, when no thread can still be using an operator.
  for (IOperater* op : ops) op->Release();
}

// Through the boundary, a request the input pool cannot read makes SetXML
// fail, and the operator then answers with a failure and no rows, not with
// the rows of the request before it.
TEST(ModuleAttackTest, RefusedRequestsFailAtTheBoundaryAndAnswerNoRows) {
  Module& module = Module::Get();
  IOperater* op = GetData(module.NewBusiness("01"));
  const std::string ordinary = RequestOf("01", "|", "yyyy", "<PropertyList>NO001|NO002</PropertyList>");
  struct Refused {
    const char* name;
    std::string request;
  };
  // Except for the truncated one, the cases ask for company 02 through an object of company 01.
  // Dropping 10 characters cuts the ordinary request inside its closing PropertyList tag.
  const std::vector<Refused> cases = {
      {"lead byte before the closing quote",
       RequestOf("02", "|", "yyyy", "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"A01\x81\"/></Condition>")},
      {"truncated document", ordinary.substr(0, ordinary.size() - 10)},
      {"condition the translation rejects",
       RequestOf("02", "|", "yyyy", "<Condition><Property Name=\"NO001 or 1=1\" Type=\"=\" Value=\"x\"/></Condition>")},
      {"agent condition with a second statement",
       RequestOf("02", "|", "yyyy", "<AgentOption>1=1); delete from KVTMB; select (1</AgentOption>")},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before each case so that the operator has just answered with rows; an answer left over
    // from it would be caught by the search for "<Row " below.
    const Served before = Serve(op, ordinary);
    ASSERT_EQ(Between(before.response, "<Status>", "</Status>"), "0") << before.response;
    ASSERT_NE(before.response.find("<Row "), std::string::npos);
    const Served refused = Serve(op, c.request);
    // The agent condition may also be refused when the operator runs.
    if (std::string(c.name).rfind("agent", 0) != 0) {
      EXPECT_TRUE(SHIFT_FAILED(refused.set)) << refused.set;
    }
    EXPECT_NE(Between(refused.response, "<Status>", "</Status>"), "0") << refused.response;
    EXPECT_NE(Between(refused.response, "<Status>", "</Status>"), "");
    EXPECT_EQ(refused.response.find("<Row "), std::string::npos) << refused.response;
  }
  op->Release();
}

}  // namespace
