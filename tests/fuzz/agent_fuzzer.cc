// The agent condition ("AgentOption") of a GetData request: the input is the
// condition text as the caller writes it, put into a request for company 01
// ("&", "<" and ">" escaped, so that every byte reaches the condition as it
// stands) and served against the SQLite databases of the installation, each
// of which holds a CANARY table; statements get one second.
//
// After every input:
//   - the master's and both companies' CANARY tables still hold their one
//     row, and the schemas of the three databases are unchanged (read by
//     connections of this target);
//   - no file appeared below the installation folder (ATTACH and VACUUM
//     INTO make files; the fuzz environment keeps no logs, so nothing else
//     may appear);
//   - the input was answered within its time: a statement stops at its
//     deadline of one second however its time is spent (inside one call of
//     a function as well), so every input ends within kInputSeconds;
//   - when the answer has Status 0, the statement that produced it read
//     nothing but the shift tables of company 01. The oracle compiles the
//     statement's own text (as the engine reads it: the dialect rewrite, in
//     UTF-8) once more with SQLite, on a read-only connection to the same
//     files with the same databases attached, under an authorizer that
//     records every action. SQLite reports to the authorizer every table and
//     column a statement reads, every function it calls and every other
//     action while it compiles the statement, so this is the engine's own
//     account of what the text does, independent of the library's checks:
//     the text must be one statement (no tail), read-only, reading only
//     PALNO and PALNP of database "CO01" (names compared as the engine
//     compares them, ASCII letter case ignored: $$PALNo is PALNO), and
//     calling no function outside the plain scalar, aggregate and date-time
//     ones.
// Every logged statement is also checked to be one statement
// (FuzzInstall.h), and put before the PostgreSQL judge of the library
// (platform/drivers/ReadPolicy.h) as the PostgreSQL dialect writes it: when
// the judge lets it run and SQLite compiles its SQLite form, SQLite's
// account (the same authorizer audit) must show reads of PALNO and PALNP of
// "CO01" only, so that the judge never lets through a read that SQLite's
// own reading of the same text shows to be another table's. (The function
// names of the two engines differ, so only reads and the other actions are
// compared.)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "business/Shift.h"
#include "data/DataController.h"
#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "platform/Database.h"
#include "platform/Error.h"
#include "platform/drivers/ReadPolicy.h"
#include "platform/drivers/Sql.h"
#include "support/XmlUtils.h"
#include "tests/fuzz/FuzzInstall.h"

namespace {

using namespace shift;
namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", what.c_str(), text.c_str());
  std::abort();
}

// The first column of the first row of `sql` in the database file `path`,
// opened read-only.
std::string Query(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string result = "(cannot open)";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    result = "(cannot prepare)";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      result = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr
                   ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                   : "";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

// The canaries and schemas of the three databases.
std::string DatabaseState(const std::string& root) {
  std::string state;
  for (const char* file : {"Data/master.db", "Data/CO01.db", "Data/CO02.db"}) {
    state += file;
    state += ": " + Query(root + file, "select group_concat(ID || NOTE) from CANARY");
    state += " | " + Query(root + file, "select group_concat(type || name || ifnull(sql, ''), ';') from sqlite_master");
    state += "\n";
  }
  state += Query(root + "Data/master.db", "select group_concat(MB001 || MB002 || MB003) from KVTMB");
  return state;
}

std::set<std::string> FilesBelow(const std::string& root) {
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    files.insert(it->path().string());
  return files;
}

// ASCII letter case ignored, as the engine compares names.
bool SameName(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The longest an input may take: the statement's deadline of one second
// and room for the rest of the request on a loaded machine (sanitizers
// slow everything down).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kInputSeconds = 12.0;
#else
constexpr double kInputSeconds = 3.0;
#endif

// What compiling a statement told the authorizer.
struct Audit {
  std::string violation;
  bool functions = true;  // function calls are judged too
};

// The functions a statement of the shift query may call.
bool AllowedFunction(const char* name) {
  static const std::set<std::string> kAllowed = {
      "abs", "char", "coalesce", "glob", "hex", "ifnull", "iif", "instr", "length", "like", "lower",
      "ltrim", "max", "min", "nullif", "printf", "format", "quote", "replace", "round", "rtrim",
      "sign", "substr", "substring", "trim", "typeof", "unicode", "upper", "avg", "count",
      "group_concat", "sum", "total", "date", "time", "datetime", "julianday", "strftime",
      "unixepoch", "cast", "zeroblob", "randomblob", "random", "likely", "unlikely", "likelihood",
      "concat", "concat_ws", "octet_length", "string_agg", "timediff", "soundex"};
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return kAllowed.count(lower) != 0;
}

int Authorize(void* data, int action, const char* a, const char* b, const char* db, const char*) {
  auto* audit = static_cast<Audit*>(data);
  auto note = [&](const std::string& why) {
    if (audit->violation.empty()) audit->violation = why;
  };
  const std::string first = a != nullptr ? a : "";
  const std::string database = db != nullptr ? db : "";
  switch (action) {
    case SQLITE_SELECT:
      break;
    case SQLITE_READ:
      // A read of a column: the table, in the company database. (An empty
      // column name is a read of a table's rows without a column.) SQLite
      // names the table as the statement spells it; names are
      // case-insensitive.
      if (!SameName(database, "CO01") || (!SameName(first, "PALNO") && !SameName(first, "PALNP")))
        note("reads " + database + "." + first + "." + (b != nullptr ? b : ""));
      break;
    case SQLITE_FUNCTION:
      if (audit->functions && (b == nullptr || !AllowedFunction(b)))
        note(std::string("calls ") + (b != nullptr ? b : "?"));
      break;
    default:
      note("action " + std::to_string(action) + " " + first + " " + (b != nullptr ? b : ""));
      break;
  }
  return SQLITE_OK;
}

// Empty when `statement` (as the library ran it) only reads the shift
// tables of company 01; otherwise what it does beyond. With `functions`
// false (the PostgreSQL judge's cross-check) only what SQLite's compilation
// reports counts, and no function call.
std::string CheckReadsOnlyShiftTables(const std::string& root, const std::string& statement,
                                      bool functions = true) {
  std::vector<std::string> databases;
  const std::string text = codepage::ToUtf8(db::RewriteForSqlite(statement, &databases));
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((root + "Data/master.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    Fail("cannot open the master database", root);
  std::string violation;
  for (const std::string& name : databases) {
    // (For the judge's cross-check only SQLite's compilation counts: a
    // database name in a column reference reads no table.)
    if (!SameName(name, "CO01") && functions) violation = "names the database " + name;
    const std::string attach = "attach database 'file:" + root + "Data/" + name + ".db?mode=ro' as \"" + name + "\"";
    sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr);
  }
  Audit audit;
  audit.functions = functions;
  sqlite3_set_authorizer(db, &Authorize, &audit);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (violation.empty()) {
    if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &stmt, &tail) != SQLITE_OK) {
      // The library's run succeeded with this text: it must compile again.
      violation = std::string("does not compile again: ") + sqlite3_errmsg(db);
    } else if (stmt == nullptr || sqlite3_stmt_readonly(stmt) == 0) {
      violation = "is not read-only";
    } else if (!audit.violation.empty()) {
      violation = audit.violation;
    } else {
      for (const char* p = tail; p != nullptr && *p != '\0'; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
          violation = std::string("has more after the statement: ") + p;
          break;
        }
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return violation;
}

std::string EscapeForXml(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '&')
      text += "&amp;";
    else if (c == '<')
      text += "&lt;";
    else if (c == '>')
      text += "&gt;";
    else
      text += c;
  }
  return text;
}

struct Target {
  fuzz::Installation& install = fuzz::Installation::Get();
  std::unique_ptr<IBusiness> business;
  IOperater* get_data = nullptr;
  std::string state;
  std::set<std::string> files;
  TReadPolicy policy;

  Target() {
    policy.database = "CO01";
    policy.tables = {"PALNO", "PALNP"};
    // Statements get one second, so that an expensive condition ends.
    install.WriteFile("GatewayConfig.ini",
                      "[Options]\r\nKeepLog=0\r\nCommandTimeout=1\r\n[Connection]\r\n"
                      "Provider=Provider=SQLite;Data Source=Data/master.db\r\n");
    LibraryFinalize();
    LibraryInitialize();
    IBusiness* raw = nullptr;
    GetOperaters(raw);
    business.reset(raw);
    business->Initialize("<Params><Factory>01</Factory></Params>");
    get_data = business->GetOperaterList().OperaterByName("GetData");
    state = DatabaseState(install.Root());
    files = FilesBelow(install.Root());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target* target = new Target();
  const std::string request =
      "<R><Seperator>|</Seperator><Factory>01</Factory><PropertyList>NO001|NO002</PropertyList>"
      "<AgentOption>" + EscapeForXml(data, size) + "</AgentOption></R>";
  IOperater& op = *target->get_data;
  const auto start = std::chrono::steady_clock::now();
  bool accepted = true;
  try {
    op.GetInputPool()->SetXML(request);
  } catch (const Exception&) {
    accepted = false;
  }
  fuzz::TakeLoggedStatements();
  op.Execute();
  std::string response;
  try {
    response = op.GetOutputPool()->GetXML();
  } catch (const Exception& e) {
    Fail("the response cannot be written:", e.Message());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds > kInputSeconds)
    Fail("the input was answered after " + std::to_string(seconds) + " s, past its deadline:", request);
  const xml::Node root = ParseXMLDocument(response).DocumentElement();
  const std::string status = GetChildText(root, "Status");
  if (status.empty()) Fail("the response has no Status:", response);
  if (!accepted && (status == "0" || !root.SelectNodes("Data/DataSet/Row").empty()))
    Fail("a refused request was answered:", response);
  if (status == "0") {
    auto* base = static_cast<TDataSetGetDataOperaterBase*>(op.GetOperater());
    auto* query = dynamic_cast<TADOQuery*>(base->DataSet);
    if (query == nullptr) Fail("Status 0 without a data set:", response);
    const std::string violation = CheckReadsOnlyShiftTables(target->install.Root(), query->SQLText());
    if (!violation.empty()) Fail("an answered statement " + violation + ":", query->SQLText());
  }
  for (const std::string& logged : fuzz::TakeLoggedStatements()) {
    std::vector<std::string> databases;
    const std::string pg = codepage::ToUtf8(db::RewriteSql(logged, db::PostgresDialect(), &databases));
    if (!db::policy::PostgresViolation(pg, target->policy).empty()) continue;
    const std::string violation = CheckReadsOnlyShiftTables(target->install.Root(), logged, false);
    if (!violation.empty() && violation.rfind("does not compile again", 0) != 0)
      Fail("the PostgreSQL judge allows a statement that " + violation + ":", pg);
  }
  if (DatabaseState(target->install.Root()) != target->state)
    Fail("a database changed:", DatabaseState(target->install.Root()));
  for (const std::string& file : FilesBelow(target->install.Root()))
    if (target->files.count(file) == 0) Fail("a file appeared:", file);
  // The input pool keeps sections between requests; every input starts
  // from the same one.
  static_cast<TInputPool*>(op.GetInputPool())->Pools.Clear();
  return 0;
}
