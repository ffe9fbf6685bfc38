/*
 * Builds a throwaway installation on disk and starts the library inside it. The constructor makes
 * the folders, databases and settings first, then installs the environment that supplies paths and
 * clock, and initializes the library last, because the library has to find all of these in place.
 * From then on log lines pass through the environment, which picks out the logged statements,
 * checks them and collects them in a list that the fuzz targets empty between inputs. An exit
 * handler undoes the setup in reverse.
 */
#include "tests/fuzz/FuzzInstall.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "platform/Env.h"
#include "platform/drivers/Sql.h"
#include "tests/fuzz/SqlCheck.h"

namespace shift::fuzz {
namespace {

namespace fs = std::filesystem;

// Company 03 names CO09, for which no database file is made, so requests can also meet a company
// whose database is missing. The CANARY row is there to be compared after an input.
const char kMasterScript[] = R"(
create table KVTMB(MB001 varchar(10), MB002 varchar(40), MB003 varchar(20));
insert into KVTMB values('01', 'Head office', 'CO01');
insert into KVTMB values('02', 'Branch', 'CO02');
insert into KVTMB values('03', 'No database', 'CO09');
create table CANARY(ID integer, NOTE varchar(20));
insert into CANARY values(1, 'keep');
)";

// Used for both companies. The shifts have two, one and no period rows (A01, A02, B01), and there
// is a null in a date and in a text column, so joins and empty values are covered.
const char kCompanyScript[] = R"(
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

const char kDefinition[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>"
    "<Object ID=\"SHIFT\" Name=\"Shift\" Desc=\"Work shifts\">"
    "<HelpInfo>Reads the shift master.\r\nOne row per period.</HelpInfo>"
    "<PropertyList>"
    "<Property ID=\"NO001\" Name=\"Code\" Field=\"NO001\" Type=\"C\" Size=\"4\" Required=\"Y\" "
    "IsKey=\"Y\"/>"
    "<Property ID=\"NO002\" Name=\"Name\" Field=\"NO002\" Type=\"C\" Size=\"20\"/>"
    "<Property ID=\"NO003\" Name=\"Since\" Field=\"NO003\" Type=\"D\"/>"
    "<Property ID=\"NP002\" Name=\"Start\" Field=\"NP002\" Type=\"N\" ValueList=\"800;1300\"/>"
    "<Property ID=\"NP004\" Name=\"Note\" Field=\"NP004\" Type=\"T\" Publish=\"N\"/>"
    "<Property ID=\"NP003\" Name=\"Hours\" Field=\"NP003\" Type=\"N\" Company=\"02\"/>"
    "</PropertyList>"
    "</Object>";

// 1 March 2004 08:05:09.123.
constexpr TDateTime kFixedNow = 38047.0 + (29109123.0 / 86400000.0);

// Shared by the environment, which appends, and TakeLoggedStatements, which empties it. As a local
// static it is built on first use, whatever the order of other statics.
std::vector<std::string>& LoggedStatements() {
  static std::vector<std::string> statements;
  return statements;
}

class FuzzEnv : public EnvWrapper {
 public:
  explicit FuzzEnv(std::string root) : EnvWrapper(Env::Default()), root_(std::move(root)) {}

  TDateTime Now() override { return kFixedNow; }
  // Only the name matters: no module file is made there. The root ends with "/", which these
  // joined paths rely on.
  std::string ModuleFileName() override { return root_ + "Modi/Shift.so"; }
  std::string HostProgramFolder() override { return root_ + "bin"; }
  std::string TempFolder() override { return root_ + "tmp/"; }

  // Log lines are checked, not kept: the statements of the ProgramList log
  // (other logs, such as the exception report, may quote a statement whose
  // literals hold anything).
  bool AppendToFile(const std::string& path, std::string_view data) override {
    // Everything after the marker is taken as the statement. Lines of other logs and lines without
    // the marker are dropped, yet success is reported so that the caller carries on as if they
    // were written.
    static constexpr std::string_view kMarker = " Query.SQL.Text :";
    if (path.find("Alert_ProgramList_") == std::string::npos) return true;
    size_t pos = data.find(kMarker);
    if (pos != std::string_view::npos) CheckStatement(data.substr(pos + kMarker.size()));
    return true;
  }
  // Reports success without making a folder, so a new file or folder below the root can be taken
  // as the work of a statement.
  bool CreateDirectories(const std::string&) override { return true; }

 private:
  static void CheckStatement(std::string_view logged) {
    // The logged text ends with the line break of the log line.
    while (!logged.empty() && (logged.back() == '\n' || logged.back() == '\r')) logged.remove_suffix(1);
    // Stored before the rewrite, so callers get the text in the system code page and can apply a
    // dialect of their own.
    LoggedStatements().emplace_back(logged);
    // As the engine reads it: after the dialect rewrite, in UTF-8.
    std::vector<std::string> databases;
    std::string violation = test::SingleStatementViolation(
        codepage::ToUtf8(db::RewriteForSqlite(logged, &databases)));
    if (!violation.empty()) {
      // The view need not end with a NUL, so its length is passed to bound the output.
      std::fprintf(stderr, "statement built from request text is not one statement: %s\n%.*s\n",
                   violation.c_str(), static_cast<int>(logged.size()), logged.data());
      std::abort();
    }
  }

  std::string root_;
};

void RunScript(const std::string& path, const char* script) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path);
  char* error = nullptr;
  int rc = sqlite3_exec(db, script, nullptr, nullptr, &error);
  // The message is copied before SQLite's buffer is freed, and the connection is closed before the
  // throw below.
  std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(path + ": " + message);
}

// Globals because an exit handler takes no arguments. Neither object is deleted, so both are still
// valid when the handler runs.
FuzzEnv* g_env = nullptr;
std::string* g_root = nullptr;

void RemoveInstallation() {
  // The library is shut down while its environment and files still exist; the folder goes last.
  // The error code form of remove_all keeps a failed removal from throwing during exit.
  LibraryFinalize();
  Env::Install(nullptr);
  std::error_code ec;
  if (g_root != nullptr) fs::remove_all(*g_root, ec);
}

}  // namespace

Installation& Installation::Get() {
  // Deliberately a pointer that is not deleted: the reference stays valid until the process ends,
  // even in exit handlers.
  static Installation* installation = new Installation();
  return *installation;
}

Installation::Installation() {
  std::string pattern = (fs::temp_directory_path() / "shift-fuzz-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // root_ can be formed only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern + "/";
  for (const char* folder : {"Modi/Obj", "bin", "tmp", "Data"}) fs::create_directories(root_ + folder);
  // SQLite creates a missing database file but not its folder, hence the loop above comes first.
  RunScript(root_ + "Data/master.db", kMasterScript);
  RunScript(root_ + "Data/CO01.db", kCompanyScript);
  RunScript(root_ + "Data/CO02.db", kCompanyScript);
  WriteFile("Modi/Obj/Shift.xml", kDefinition);
  WriteFile("GatewayConfig.ini",
            "[Options]\r\nKeepLog=0\r\nCommandTimeout=1\r\nMaxResponseBytes=67108864\r\n"
            "MaxTempBytes=67108864\r\n[Connection]\r\nProvider=Provider=SQLite;Data "
            "Source=Data/master.db\r\n");
  // No machine-wide settings file steers the run.
  setenv("SHIFT_SETTINGS_FILE", (root_ + "no-settings.ini").c_str(), 1);
  g_root = new std::string(root_);
  g_env = new FuzzEnv(root_);
  Env::Install(g_env);
  LibraryInitialize();
  // Registered after the library has started, so at exit it runs before the destructors of statics
  // built up to this point.
  std::atexit(RemoveInstallation);
}

// Binary mode keeps "\r\n" as given, and an existing file is replaced. The path must be relative:
// joining an absolute one would discard the root.
std::string Installation::WriteFile(const std::string& relative, std::string_view contents) const {
  fs::path path = fs::path(root_) / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return path.string();
}

std::string Installation::DatabaseStamp() const {
  std::string stamp;
  for (const char* name : {"Data/master.db", "Data/CO01.db", "Data/CO02.db"}) {
    // Zeroed first, so a file that stat cannot find yields "0:0.0 " and the stamp still compares
    // reliably.
    struct stat st {};
    stat((root_ + name).c_str(), &st);
    stamp += std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + " ";
  }
  return stamp;
}

std::vector<std::string> TakeLoggedStatements() {
  std::vector<std::string> out;
  out.swap(LoggedStatements());
  return out;
}

std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size, size_t limit) {
  std::vector<std::string> pieces;
  const char* text = reinterpret_cast<const char*>(data);
  size_t start = 0;
  // One place is held back for the remainder, so a limit of 0 or 1 returns the whole input as one
  // piece. With limit 3, "a", NUL, "b", NUL, "c", NUL, "d" gives "a", "b" and the last five bytes
  // less two: "c", NUL, "d".
  while (pieces.size() + 1 < limit) {
    size_t end = start;
    while (end < size && text[end] != '\0') ++end;
    if (end >= size) break;
    pieces.emplace_back(text + start, end - start);
    start = end + 1;
  }
  // Reached in every case, so the result has at least one piece: empty input gives one empty
  // string, and "a" followed by NUL gives "a" and an empty one.
  pieces.emplace_back(text + start, size - start);
  return pieces;
}

}  // namespace shift::fuzz
