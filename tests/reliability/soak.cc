// soak: a long run of mixed requests through the binary interface of the
// business module, in one process, as a gateway host serves them.
//
//   soak [--requests N] [--module FILE]
//
// The program lays out an installation in a temporary folder (the module
// copied to Modi/Shift.so, the demo's master and company 01 databases, the
// object definition file, the configuration with the trace off, a settings
// file that keeps the alert logs below the folder), loads the module with
// dlopen, initialises one business object for company 01 and serves N
// requests (1,000,000 by default), eight kinds in turn:
//   GetData with a property list and a sort order, GetData with a
//   condition (the value changes with every request), Help, a request whose
//   column name is rejected, GetData with an agent condition and a range,
//   a request whose condition is refused by the input pool, GetData without
//   sections, and a statement that the database rejects.
// Every answer is checked (its status, and its rows against the answer of
// its kind in the second round). After the warm-up (a tenth of the
// requests, at least 2,000) and at the end it measures the resident
// memory, the open file descriptors and SQLite's memory and allocations
// (the module's queries and their statements live there). The run fails
// when an answer is wrong, or when memory, descriptors or SQLite's
// allocations grew after the warm-up beyond a small margin (the memory
// check is skipped under AddressSanitizer, whose quarantine holds freed
// memory for a while).
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ShiftPlugin.h"

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_UNDER_ASAN 1
#endif
#endif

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
    "<Property ID=\"NP004\" Name=\"Note\" Field=\"NP004\" Type=\"T\"/>"
    "</PropertyList>"
    "</Object>";

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "soak: %s\n", message.c_str());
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

struct Usage {
  long rss_kb = 0;
  long descriptors = 0;
  long long sqlite_bytes = 0;
  long long sqlite_allocations = 0;
};

Usage Measure() {
  Usage u;
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  u.rss_kb = resident * (sysconf(_SC_PAGESIZE) / 1024);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++u.descriptors;
  }
  sqlite3_int64 current = 0, high = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &high, 0);
  u.sqlite_bytes = current;
  sqlite3_status64(SQLITE_STATUS_MALLOC_COUNT, &current, &high, 0);
  u.sqlite_allocations = current;
  return u;
}

// The business object; a global, so that it stays reachable (business
// objects are never destroyed).
IBusiness* g_business = nullptr;

struct Kind {
  const char* name;
  // The request for the n-th request of this kind.
  std::string (*request)(long n);
  const char* op;
  // The expected "Status" text, or null when SetXML must fail.
  const char* status;
};

std::string Head() { return "<Request><Seperator>|</Seperator><Factory>01</Factory><DateFormat>yyyy-mm-dd</DateFormat>"; }

const Kind kKinds[] = {
    {"GetData with a property list and a sort order",
     [](long) { return Head() + "<PropertyList>NO001|NO002|NP002</PropertyList><OrderList>NO001|NP002 desc</OrderList></Request>"; },
     "GetData", "0"},
    {"GetData with a condition",
     [](long n) {
       return Head() + "<PropertyList>NO001|NO002|NO003</PropertyList><Condition><Group Type=\"or\">"
              "<Property Name=\"NO001\" Type=\"IN\" Value=\"A01|A0" + std::to_string(n % 5) + "\"/>"
              "<Property Name=\"NO002\" Type=\"LIKE\" Value=\"%" + std::to_string(n % 7) + "%\"/>"
              "</Group></Condition><OrderList>NO001</OrderList></Request>";
     },
     "GetData", "0"},
    {"Help", [](long) { return Head() + "</Request>"; }, "Help", "0"},
    {"a rejected column name",
     [](long n) { return Head() + "<PropertyList>NO001;delete from PALNO " + std::to_string(n) + "</PropertyList></Request>"; },
     "GetData", "-1"},
    {"GetData with an agent condition and a range",
     [](long) {
       return Head() + "<PropertyList>NO001|NP002|NP003</PropertyList><Condition><Group Type=\"and\">"
              "<Property Name=\"NP002\" Type=\"BETWEEN\" Value=\"1|2\"/></Group></Condition>"
              "<AgentOption>NO001 in (select NP001 from $$PALNP where NP003 &gt; 3)</AgentOption></Request>";
     },
     "GetData", "0"},
    {"a condition the input pool refuses",
     [](long) { return Head() + "<Condition><Property Name=\"NO001\" Type=\"EQUAL\" Value=\"x\"/></Condition></Request>"; },
     "GetData", nullptr},
    {"GetData without sections", [](long) { return Head() + "</Request>"; }, "GetData", "0"},
    {"a statement the database rejects",
     [](long) { return Head() + "<PropertyList>NO001|NOSUCH</PropertyList></Request>"; }, "GetData", "-1"},
};
constexpr int kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

IOperater* Operater(const char* name) {
  IOperaterList* list = nullptr;
  IOperater* op = nullptr;
  if (g_business->GetOperaterList(&list) != SHIFT_S_OK || list->OperaterByName(name, &op) != SHIFT_S_OK ||
      op == nullptr)
    Die(std::string("no operator ") + name);
  return op;
}

// Serves one request; the response, or "" when SetXML failed.
std::string Serve(IOperater* op, const std::string& request, bool* refused) {
  IPool* input = nullptr;
  IPool* output = nullptr;
  const char* xml = nullptr;
  // Each request as a served worker runs it: as the operator's first, so
  // that no section of an earlier run (Key, Object) accumulates.
  if (op->ResetPools() != SHIFT_S_OK) Die("ResetPools failed");
  if (op->GetInputPool(&input) != SHIFT_S_OK) Die("GetInputPool failed");
  *refused = input->SetXML(request.c_str()) != SHIFT_S_OK;
  if (*refused) return {};
  if (op->Execute() != SHIFT_S_OK) Die("Execute failed");
  if (op->GetOutputPool(&output) != SHIFT_S_OK || output->GetXML(&xml) != SHIFT_S_OK) Die("GetXML failed");
  return xml;
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return "?";
  a += open.size();
  size_t b = text.find(close, a);
  return b == std::string::npos ? "?" : text.substr(a, b - a);
}

}  // namespace

int main(int argc, char** argv) {
  long requests = 1000000;
  std::string module = SHIFT_MODULE_PATH;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--requests" && i + 1 < argc) {
      requests = std::atol(argv[++i]);
    } else if (arg == "--module" && i + 1 < argc) {
      module = argv[++i];
    } else {
      std::fprintf(stderr, "usage: soak [--requests N] [--module FILE]\n");
      return 2;
    }
  }
  // SQLite counts its memory only when asked before its first use.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
  // Both measurements follow a request of the first kind, so that they see
  // the module in the same state (a statement that the database rejects
  // closes the idle connection until the next statement).
  const long warmup = std::max(2000L, requests / 10) / kKindCount * kKindCount;
  const long last = (requests - 1) / kKindCount * kKindCount;
  if (last <= warmup) Die("at least " + std::to_string(warmup + kKindCount + 1) + " requests");

  std::string pattern = (fs::temp_directory_path() / "shift-soak-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp failed");
  const std::string root = pattern + "/";
  const std::string sql = std::string(SHIFT_SOURCE_DIR) + "/demo/sql/";
  CreateDatabase(root + "Data/master.db", {sql + "schema/master.sql", sql + "master.sql"});
  CreateDatabase(root + "Data/CO01.db", {sql + "schema/company.sql", sql + "CO01.sql"});
  WriteText(root + "GatewayConfig.ini",
            "[Connection]\nProvider=Provider=SQLite;Data Source=Data/master.db\n[Options]\nKeepLog=0\n");
  WriteText(root + "Modi/Obj/Shift.xml", kDefinition);
  WriteText(root + "settings.ini", "[Software\\KVT\\Tarvell]\nClientPath=" + pattern + "\n");
  setenv("SHIFT_SETTINGS_FILE", (root + "settings.ini").c_str(), 1);
  // A copy, not a link: the module resolves links to find its own folder.
  fs::copy_file(module, root + "Modi/Shift.so");

  void* handle = dlopen((root + "Modi/Shift.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Die(std::string("dlopen: ") + dlerror());
  auto get_operaters = reinterpret_cast<GetOperatersFunc>(dlsym(handle, "GetOperaters"));
  if (get_operaters == nullptr) Die("the module exports no GetOperaters");
  get_operaters(&g_business);
  int32_t result = -1;
  if (g_business == nullptr || g_business->Initialize("<Params><Factory>01</Factory></Params>", &result) != SHIFT_S_OK)
    Die("Initialize failed");
  IOperater* get_data = Operater("GetData");
  IOperater* help = Operater("Help");

  std::vector<std::string> first(kKindCount);
  Usage after_warmup, end;
  long served = 0, rows_checked = 0;
  const auto start = std::chrono::steady_clock::now();
  auto warm_time = start;
  for (long i = 0; i < requests; ++i) {
    const int k = static_cast<int>(i % kKindCount);
    const Kind& kind = kKinds[k];
    bool refused = false;
    const std::string response =
        Serve(std::strcmp(kind.op, "Help") == 0 ? help : get_data, kind.request(i / kKindCount), &refused);
    if (kind.status == nullptr) {
      if (!refused) Die(std::string(kind.name) + ": SetXML did not fail");
    } else {
      if (refused) Die(std::string(kind.name) + ": SetXML failed");
      const std::string status = Between(response, "<Status>", "</Status>");
      if (status != kind.status) Die(std::string(kind.name) + ": status " + status + "\n" + response);
      // Answers that do not depend on the changing values stay those of the
      // second round (from then on the agent option's pool, which a request
      // leaves in the input pool, adds the "Key" section to every answer).
      if (k != 1 && k != 3 && i >= kKindCount) {
        if (first[k].empty()) first[k] = response;
        if (response != first[k]) Die(std::string(kind.name) + ": the answer changed\n" + response);
        ++rows_checked;
      }
    }
    ++served;
    if (i == warmup) {
      after_warmup = Measure();
      warm_time = std::chrono::steady_clock::now();
    }
    if (i == last) end = Measure();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double steady = std::chrono::duration<double>(std::chrono::steady_clock::now() - warm_time).count();

  std::printf("requests served:            %ld (%d kinds in turn), %.1f s, %.0f requests/s after warm-up\n",
              served, kKindCount, seconds, static_cast<double>(served - warmup) / steady);
  std::printf("answers equal to the second round's: %ld\n", rows_checked);
  std::printf("resident memory:            %ld kB after %ld requests, %ld kB after %ld\n",
              after_warmup.rss_kb, warmup + 1, end.rss_kb, last + 1);
  std::printf("open file descriptors:      %ld after warm-up, %ld at the end\n", after_warmup.descriptors,
              end.descriptors);
  std::printf("SQLite memory:              %lld bytes in %lld allocations after warm-up, %lld bytes in %lld at the end\n",
              after_warmup.sqlite_bytes, after_warmup.sqlite_allocations, end.sqlite_bytes, end.sqlite_allocations);

  bool ok = true;
#ifndef SOAK_UNDER_ASAN
  const long margin_kb = 4096 + after_warmup.rss_kb / 50;
  if (end.rss_kb > after_warmup.rss_kb + margin_kb) {
    std::printf("FAILED: resident memory grew by %ld kB (margin %ld kB)\n", end.rss_kb - after_warmup.rss_kb, margin_kb);
    ok = false;
  }
#endif
  if (end.descriptors > after_warmup.descriptors) {
    std::printf("FAILED: file descriptors grew\n");
    ok = false;
  }
  if (end.sqlite_allocations > after_warmup.sqlite_allocations + 64) {
    std::printf("FAILED: SQLite allocations grew (queries or statements kept)\n");
    ok = false;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
  return ok ? 0 : 1;
}
