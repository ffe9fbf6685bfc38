// The installation of the reliability tests (reliability_fixture.h) as an
// attacker meets it, with more to steal and more to break:
//   - company 01 also holds a table SECRET that no request may read, and a
//     shift whose name holds the company marker ("a$$b");
//   - company 02 holds a shift of its own (Z99), so an answer with the
//     wrong company's rows shows;
//   - State() reads every table, index and trigger of the three databases
//     row for row, and Files() lists every file below the installation, so
//     a test can prove that a whole table of attacks changed nothing.
// Attack() serves one request the way a host does and always goes on to
// Execute and GetXML, also after SetXML refused the request, so that what
// the operator does then is visible.
#ifndef SHIFT_TESTS_RELIABILITY_ATTACK_FIXTURE_H_
#define SHIFT_TESTS_RELIABILITY_ATTACK_FIXTURE_H_

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "business/ShiftBusiness.h"
#include "pools/BaseClass.h"
#include "tests/reliability/reliability_fixture.h"

namespace shift::test {

inline std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The peak resident memory of the process so far, in MB.
inline long PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Sanitizers make everything slower; time bounds are scaled by this.
// AddressSanitizer also keeps freed memory in its quarantine (256 MB by
// default), which shows in the peak.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr double kSlowdown = 4.0;
inline constexpr long kQuarantineMegabytes = 256;
#else
inline constexpr double kSlowdown = 1.0;
inline constexpr long kQuarantineMegabytes = 0;
#endif

// The largest file the process holds open that has no name any more (the
// engine's temporary files are unlinked as soon as they are made), in
// bytes, sampled every few milliseconds while it lives.
class TempFileWatch {
 public:
  TempFileWatch() : thread_([this] {
      while (!stop_.load()) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  ~TempFileWatch() { Stop(); }
  long long Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return largest_;
  }

 private:
  void Sample() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
      if (link_ec || target.find(" (deleted)") == std::string::npos) continue;
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) == 0 && st.st_size > largest_) largest_ = st.st_size;
    }
  }
  std::atomic<bool> stop_{false};
  long long largest_ = 0;
  std::thread thread_;
};

// What one request got, with everything a test of an attack looks at.
struct Outcome {
  // SetXML of the input pool failed, and its message.
  bool refused = false;
  std::string refusal;
  // GetXML of the output pool failed.
  bool unwritable = false;
  std::string response;
  std::string status;
  std::string error;
  int rows = 0;
  // Every statement logged for the request (the company lookup included).
  std::vector<std::string> statements;
  double seconds = 0;
  // The largest temporary file of the process while the request ran.
  long long largest_temp_file = 0;
};

class AttackTest : public ReliabilityTest {
 protected:
  AttackTest() {
    Exec("Data/CO01.db",
         "create table SECRET(S varchar(20)); insert into SECRET values('hidden-7f3a');"
         "insert into PALNO values('C01', 'a$$b', null);");
    Exec("Data/CO02.db", "insert into PALNO values('Z99', 'Other company', null);");
    // The logs and every file an ordinary request makes exist from here on.
    Outcome warm = Attack(Request("<PropertyList>NO001</PropertyList>"));
    EXPECT_EQ(warm.status, "0") << warm.error;
    state_ = State();
    files_ = Files();
  }

  // Runs `script` in an existing database of the installation.
  void Exec(const std::string& relative, const std::string& script) {
    sqlite3* db = nullptr;
    const std::string path = lib_.Root() + relative;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      throw std::runtime_error("cannot open " + path);
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(relative + ": " + message);
  }

  // Serves `request` with the operator `name`: SetXML, then Execute and
  // GetXML whatever SetXML did.
  Outcome Attack(const std::string& request, const std::string& name = "GetData") {
    Outcome out;
    const size_t mark = lib_.AlertLogText().size();
    const auto start = std::chrono::steady_clock::now();
    TempFileWatch temp_files;
    IOperater& op = Operater(name);
    try {
      op.GetInputPool()->SetXML(request);
    } catch (const Exception& e) {
      out.refused = true;
      out.refusal = e.Message();
    }
    op.Execute();
    try {
      out.response = op.GetOutputPool()->GetXML();
    } catch (const Exception& e) {
      out.unwritable = true;
      out.error = e.Message();
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.largest_temp_file = temp_files.Stop();
    if (!out.unwritable) {
      xml::Node root = ParseXMLDocument(out.response).DocumentElement();
      EXPECT_FALSE(root.SelectSingleNode("Status").IsNull()) << out.response.substr(0, 400);
      out.status = GetChildText(root, "Status");
      out.error = GetChildText(root, "Error");
      out.rows = static_cast<int>(root.SelectNodes("Data/DataSet/Row").size());
    }
    out.statements = StatementsSince(mark);
    return out;
  }

  // Forgets the sections that earlier requests left in the input pool, so
  // that every row of a table starts alike.
  void ClearInput() {
    static_cast<TInputPool*>(Operater("GetData").GetOperater()->GetInputPool())->Pools.Clear();
  }

  // The rows of `columns` (distinct, as GetData selects them) that the base
  // query gives in company 01 under `condition` (SQL of the company
  // database, the marker of $$PALNO and $$PALNP left out), read by SQLite
  // itself.
  int ExpectedRows(const std::string& condition, const std::string& columns = "NO001,NO002") {
    std::string sql = "select count(*) from (select distinct " + columns + " from (" +
                      std::string(kShiftBaseQuery) + ") as Object where (" + condition + "))";
    for (size_t pos; (pos = sql.find("$$PAL")) != std::string::npos;) sql.erase(pos, 2);
    return std::stoi(lib_.QueryDatabase("Data/CO01.db", sql));
  }

  // Every row of every table, and the schema, of the three databases.
  std::string State() {
    std::string state;
    for (const char* file : {"Data/master.db", "Data/CO01.db", "Data/CO02.db"}) {
      state += std::string(file) + "\n" +
               lib_.QueryDatabase(file, "select group_concat(type || ' ' || name || ' ' || "
                                        "ifnull(sql, ''), char(10)) from sqlite_master");
      std::vector<std::string> tables;
      const std::string names = lib_.QueryDatabase(
          file, "select group_concat(name, ' ') from sqlite_master where type = 'table'");
      for (size_t start = 0; start < names.size();) {
        size_t end = names.find(' ', start);
        if (end == std::string::npos) end = names.size();
        tables.push_back(names.substr(start, end - start));
        start = end + 1;
      }
      for (const std::string& table : tables) {
        // Every column of every row, as SQL literals.
        const std::string columns = lib_.QueryDatabase(
            file, "select group_concat('quote(' || name || ')', ' || '','' || ') from "
                  "pragma_table_info('" + table + "')");
        state += "\n" + table + ": " +
                 lib_.QueryDatabase(file, "select group_concat(" + columns + ", ';') from " + table);
      }
      state += "\n";
    }
    return state;
  }

  // Every file below the installation but the library's own alert logs
  // (a failure is reported in a log of its own, made when it first occurs).
  std::set<std::string> Files() {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(lib_.Root())) {
      const std::string name = entry.path().filename().string();
      const std::string folder = entry.path().parent_path().filename().string();
      const bool log = entry.is_regular_file() && folder == "Log" && name.rfind("Alert_", 0) == 0 &&
                       name.size() > 4 && name.substr(name.size() - 4) == ".log";
      // The exception report's own folder, made at its first line.
      const bool report_folder = entry.is_directory() && name == "shift-" + std::to_string(geteuid());
      if (log || report_folder || (entry.is_directory() && name == "Log")) continue;
      files.insert(entry.path().string());
    }
    return files;
  }

  // The databases and the files are as they were after the warm-up.
  void ExpectNothingChanged() {
    EXPECT_EQ(State(), state_);
    std::set<std::string> now = Files();
    for (const std::string& file : now)
      EXPECT_TRUE(files_.count(file) != 0) << "a new file: " << file;
  }

  // A request for company `factory` with separator "|".
  static std::string RequestFor(const std::string& factory, const std::string& sections) {
    return "<R><Seperator>|</Seperator><Factory>" + factory + "</Factory>" + sections + "</R>";
  }
  // A GetData request whose agent condition is `condition` as written
  // ("&", "<" and ">" escaped for the XML text).
  static std::string Agent(const std::string& condition) {
    std::string text;
    for (char c : condition) {
      if (c == '&')
        text += "&amp;";
      else if (c == '<')
        text += "&lt;";
      else if (c == '>')
        text += "&gt;";
      else
        text += c;
    }
    return Request("<PropertyList>NO001|NO002</PropertyList><AgentOption>" + text + "</AgentOption>");
  }

  std::string state_;
  std::set<std::string> files_;
};

// A request that must fail: refused by SetXML or answered with a non-zero
// Status, and never with rows.
inline void ExpectFailure(const Outcome& out) {
  EXPECT_FALSE(out.unwritable) << out.error;
  EXPECT_NE(out.status, "0") << out.response.substr(0, 600);
  EXPECT_NE(out.status, "");
  EXPECT_NE(out.error, "");
  EXPECT_EQ(out.rows, 0) << out.response.substr(0, 600);
  if (out.refused) {
    EXPECT_EQ(out.statements.size(), 0u) << "a refused request ran a statement";
  }
}

}  // namespace shift::test

#endif  // SHIFT_TESTS_RELIABILITY_ATTACK_FIXTURE_H_
