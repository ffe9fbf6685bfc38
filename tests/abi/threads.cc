// shift_threads: requests from many threads at once through the binary
// interface of the business module, every answer checked against the answer
// of the same request served alone.
//
//   shift_threads [--requests N] [--module FILE]
//
// The program lays out an installation in a temporary folder (the module
// copied to Modi/Shift.so, the demo's master database and the databases of
// companies 01 and 02, the object definition file, the trace off), loads
// the module and computes, on one thread, the answer of every request of
// the run. Then six threads serve N requests each (300 by default):
//   - four threads, each with a business object of its own, initialised for
//     company 01 or 02, each with its own separator and date format, and
//     among their requests one that the input pool refuses;
//   - two threads sharing one business object; each keeps the SetXML,
//     Execute and GetXML of a request together under a lock of the two, as
//     the interface asks of a host that shares an operator.
// A wrong answer, a SetXML that succeeds or fails against its answer, or
// an error record of another thread's failure fails the run (exit 1).
// Built under ThreadSanitizer (SHIFT_TSAN), the run also proves that the
// module's own state is not raced on.
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ShiftPlugin.h"

namespace {

namespace fs = std::filesystem;

const char kDefinition[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>"
    "<Object ID=\"SHIFT\" Name=\"Shift\" Desc=\"Work shifts\">"
    "<HelpInfo>Reads the shift master.</HelpInfo>"
    "<PropertyList>"
    "<Property ID=\"NO001\" Name=\"Code\" Field=\"NO001\" Type=\"C\" Size=\"4\" IsKey=\"Y\"/>"
    "<Property ID=\"NO002\" Name=\"Name\" Field=\"NO002\" Type=\"C\" Size=\"20\"/>"
    "<Property ID=\"NO003\" Name=\"Since\" Field=\"NO003\" Type=\"D\"/>"
    "<Property ID=\"NP002\" Name=\"Period\" Field=\"NP002\" Type=\"N\"/>"
    "</PropertyList>"
    "</Object>";

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "shift_threads: %s\n", message.c_str());
  std::exit(1);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void CreateDatabase(const std::string& file, const std::vector<std::string>& scripts) {
  fs::create_directories(fs::path(file).parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Die("cannot create " + file);
  for (const std::string& script : scripts) {
    char* error = nullptr;
    if (sqlite3_exec(db, ReadText(script).c_str(), nullptr, nullptr, &error) != SQLITE_OK)
      Die(script + ": " + (error != nullptr ? error : "?"));
  }
  sqlite3_close(db);
}

// Business objects are never destroyed; they stay reachable from here.
std::vector<IBusiness*>* g_businesses = new std::vector<IBusiness*>();

// One request and what it must get.
struct Request {
  explicit Request(std::string request, const char* name = "GetData")
      : text(std::move(request)), operater(name) {}

  std::string text;
  const char* operater;
  // Filled by the single-threaded round.
  bool refused = false;
  std::string response;
};

// A business object and the requests of the threads that use it.
struct Client {
  std::string factory;
  std::vector<Request> requests;
  IBusiness* business = nullptr;
};

std::string RequestFor(const std::string& factory, const std::string& separator,
                       const std::string& date_format, const std::string& sections) {
  return "<Request><Factory>" + factory + "</Factory><Seperator>" + separator +
         "</Seperator><DateFormat>" + date_format + "</DateFormat>" + sections + "</Request>";
}

// The requests of a client: rows of its company in its formats, a
// condition, Help, and a request that the input pool refuses.
std::vector<Request> RequestsOf(const std::string& factory, const std::string& separator,
                                const std::string& date_format) {
  const std::string& s = separator;
  std::vector<Request> requests;
  requests.emplace_back(RequestFor(factory, s, date_format,
                                 "<PropertyList>NO001" + s + "NO002" + s + "NO003</PropertyList>"
                                 "<OrderList>NO001</OrderList>"));
  requests.emplace_back(RequestFor(factory, s, date_format,
                                 "<PropertyList>NO001" + s + "NP002</PropertyList>"
                                 "<Condition><Property Name=\"NP002\" Type=\"&gt;\" Value=\"0\"/></Condition>"
                                 "<OrderList>NO001" + s + "NP002</OrderList><AgentOption/>"));
  requests.emplace_back(RequestFor(factory, s, date_format, ""), "Help");
  requests.emplace_back(RequestFor(factory, s, date_format, "<PropertyList>NO001</PropertyList><Broken>"));
  return requests;
}

IOperater* Find(IBusiness* business, const char* name) {
  IOperaterList* list = nullptr;
  IOperater* op = nullptr;
  if (business->GetOperaterList(&list) != SHIFT_S_OK || list->OperaterByName(name, &op) != SHIFT_S_OK ||
      op == nullptr)
    Die(std::string("no operator ") + name);
  return op;
}

struct Answer {
  bool refused = false;
  std::string refusal;
  std::string response;
};

// Serves one request the way a host does; SetXML may fail (a refused
// request), the rest may not. With `interleave`, the thread gives way
// between the calls, so that other threads' calls come in between.
Answer Serve(IBusiness* business, const Request& request, bool interleave = false) {
  auto give_way = [interleave] {
    if (interleave) std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  Answer answer;
  IOperater* op = Find(business, request.operater);
  IPool* input = nullptr;
  IPool* output = nullptr;
  const char* xml = nullptr;
  // Each request is answered as if it were the operator's first (sections
  // such as Key accumulate over runs otherwise), as a served worker does.
  if (op->ResetPools() != SHIFT_S_OK) Die("ResetPools failed");
  if (op->GetInputPool(&input) != SHIFT_S_OK) Die("GetInputPool failed");
  const ShiftHRESULT set = input->SetXML(request.text.c_str());
  give_way();
  if (set != SHIFT_S_OK) {
    answer.refused = true;
    int32_t code = 0;
    const char* message = nullptr;
    business->GetLastError(&code, &message);
    answer.refusal = message != nullptr ? message : "";
  }
  if (op->Execute() != SHIFT_S_OK) Die("Execute failed");
  give_way();
  if (op->GetOutputPool(&output) != SHIFT_S_OK || output->GetXML(&xml) != SHIFT_S_OK)
    Die("GetXML failed");
  answer.response = xml != nullptr ? xml : "";
  op->Release();
  return answer;
}

IBusiness* NewBusiness(GetOperatersFunc get_operaters, const std::string& factory) {
  IBusiness* business = nullptr;
  get_operaters(&business);
  if (business == nullptr) Die("GetOperaters gave no business object");
  g_businesses->push_back(business);
  int32_t result = -1;
  const std::string params = "<Params><Factory>" + factory + "</Factory></Params>";
  if (business->Initialize(params.c_str(), &result) != SHIFT_S_OK) Die("Initialize failed");
  return business;
}

}  // namespace

int main(int argc, char** argv) {
  long requests_per_thread = 300;
  std::string module = SHIFT_MODULE_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--requests" && i + 1 < argc) {
      requests_per_thread = std::atol(argv[++i]);
    } else if (arg == "--module" && i + 1 < argc) {
      module = argv[++i];
    } else {
      std::fprintf(stderr, "usage: shift_threads [--requests N] [--module FILE]\n");
      return 2;
    }
  }

  // The installation.
  char folder[] = "/tmp/shift_threads.XXXXXX";
  if (mkdtemp(folder) == nullptr) Die("cannot create a temporary folder");
  const std::string root = std::string(folder) + "/";
  const std::string sql = std::string(SHIFT_SOURCE_DIR) + "/demo/sql/";
  CreateDatabase(root + "Data/master.db", {sql + "schema/master.sql", sql + "master.sql"});
  CreateDatabase(root + "Data/CO01.db", {sql + "schema/company.sql", sql + "CO01.sql"});
  CreateDatabase(root + "Data/CO02.db", {sql + "schema/company.sql", sql + "CO02.sql"});
  WriteText(root + "GatewayConfig.ini",
            "[Connection]\nProvider=Provider=SQLite;Data Source=Data/master.db\n[Options]\nKeepLog=0\n");
  WriteText(root + "Modi/Obj/Shift.xml", kDefinition);
  WriteText(root + "settings.ini", "[Software\\KVT\\Tarvell]\nClientPath=" + std::string(folder) + "\n");
  setenv("SHIFT_SETTINGS_FILE", (root + "settings.ini").c_str(), 1);
  fs::copy_file(module, root + "Modi/Shift.so");
  void* handle = dlopen((root + "Modi/Shift.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Die(std::string("dlopen: ") + dlerror());
  GetOperatersFunc get_operaters = nullptr;
  *reinterpret_cast<void**>(&get_operaters) = dlsym(handle, "GetOperaters");
  if (get_operaters == nullptr) Die("no GetOperaters");

  // Four business objects of their own and one shared by two threads.
  std::vector<Client> clients = {
      {"01", RequestsOf("01", "|", "yyyy-mm-dd")},
      {"02", RequestsOf("02", ",", "yyyy/mm/dd hh:nn")},
      {"01", RequestsOf("01", ";", "dd.mm.yyyy")},
      {"02", RequestsOf("02", "#", "")},
      {"02", RequestsOf("01", "~", "yyyy")},
  };
  // The answers served alone, one business object at a time. An operator
  // keeps the sections it reads by name (the agent option, and with it the
  // "Key" section of the response), so every business object serves each
  // of its requests once before the answers count.
  for (Client& client : clients) {
    IBusiness* alone = NewBusiness(get_operaters, client.factory);
    for (const Request& request : client.requests) Serve(alone, request);
    for (Request& request : client.requests) {
      Answer answer = Serve(alone, request);
      request.refused = answer.refused;
      request.response = answer.response;
      if (answer.response.find("<Status>") == std::string::npos) Die("no status: " + answer.response);
    }
    if (!client.requests.back().refused) Die("the broken request was not refused");
    if (client.requests[0].response.find("<Status>0</Status>") == std::string::npos)
      Die("the first request failed: " + client.requests[0].response);
    client.business = NewBusiness(get_operaters, client.factory);
    for (const Request& request : client.requests) Serve(client.business, request);
  }

  std::atomic<long> failures{0};
  std::mutex report;
  std::mutex shared_operator;  // the two threads of the shared business object
  // The threads start together.
  std::atomic<int> waiting{6};
  auto serve_all = [&](Client& client, int thread, std::mutex* together) {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
    for (long n = 0; n < requests_per_thread && failures.load() == 0; ++n) {
      const Request& request = client.requests[static_cast<size_t>(n + thread) % client.requests.size()];
      Answer answer;
      if (together != nullptr) {
        std::lock_guard<std::mutex> lock(*together);
        answer = Serve(client.business, request, true);
      } else {
        answer = Serve(client.business, request, true);
      }
      std::string wrong;
      if (answer.refused != request.refused)
        wrong = answer.refused ? "refused: " + answer.refusal : "accepted";
      else if (answer.refused && answer.refusal.rfind("The request cannot be read", 0) != 0)
        wrong = "the error record holds " + answer.refusal;
      else if (answer.response != request.response)
        wrong = "answered\n" + answer.response + "\ninstead of\n" + request.response;
      if (!wrong.empty() && failures.fetch_add(1) == 0) {
        std::lock_guard<std::mutex> lock(report);
        std::fprintf(stderr, "shift_threads: thread %d, request %ld (%s): %s\n", thread, n,
                     request.text.c_str(), wrong.c_str());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(serve_all, std::ref(clients[static_cast<size_t>(t)]), t, nullptr);
  for (int t = 4; t < 6; ++t) threads.emplace_back(serve_all, std::ref(clients[4]), t, &shared_operator);
  for (std::thread& thread : threads) thread.join();

  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (failures.load() != 0) return 1;
  std::printf("shift_threads: 6 threads, %ld requests each, every answer right\n", requests_per_thread);
  return 0;
}
