// shift_bench: the cost of the Shift module next to the least work that
// gives the same bytes and next to the cost of the database itself,
// measured side by side in one process and one run.
//
//   shift_bench --gen-db FILE --data DIR [--module FILE | --in-process]
//               [--rows N,N,...] [--repeat R] [--small K] [--budget S]
//               [--gateway FILE] [--sqlite3 FILE]
//               [--parts table,small,help,gateway] [--work DIR] [--keep]
//
// For every row count N, one whole GetData request of all six columns with
// the date picture "yyyy-mm-dd hh:nn:ss" (KeepLog off) is served by three
// sides, each R times (default 9) in the order A B C, C B A, A B C, ...:
//   module  the module's operator (input pool SetXML, Execute, output
//           pool GetXML);
//   ideal   the request's final statement stepped with the SQLite C API,
//           typed columns read and the response written in one pass per
//           value (bench/Ideal.h), whose bytes must equal the module's;
//   floor   the same statement stepped, every column read as text.
// A separate run of each size measures the peak resident memory of the
// module's request above what the process held before it.
//
// Then small GetData requests (10 rows, a two-level condition) served by
// the module and by the small floor (one libxml2 parse, a kept prepared
// statement, the response written directly; its bytes must equal the
// module's), R rounds of K requests each, alternating A B B A; and R rounds
// of K Help requests. A round stops early after S seconds (default 20) and
// says so. Then up to 1000 more requests of each side count the heap
// allocations of a request (bench/Allocations.h: every malloc of the
// process, the module's, libxml2's and SQLite's included).
//
// Last, one small GetData served by a gateway process (--gateway, the
// project's host, loading the installation's module; its output must equal
// the module's response) next to the sqlite3 shell (--sqlite3, default
// "sqlite3" on the PATH) running the same statement on the same
// databases, R times each alternating A B B A.
//
// Every comparison of bytes that fails ends the run with status 1 and the
// first difference; a target not met does not. --parts picks the
// measurements.
//
// The company databases are made by gen_db in DIR and kept there for the
// next run (made anew when gen_db is newer); the installation the module
// runs in (configuration, object definition, master database, logs) is made
// afresh in the work folder (default DIR/install) and removed at the end
// unless --keep is given (for a profiler that needs the module file, or to
// read the logs).
#include <fcntl.h>
#include <iconv.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/Allocations.h"
#include "bench/Ideal.h"
#include "bench/Server.h"
#include "bench_definition.h"
#include "gen_db_schema.h"

namespace fs = std::filesystem;

namespace shift::bench {
namespace {

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::string gen_db;
  std::string data;
  std::string work;
  std::string module;
  bool in_process = false;
  std::vector<long> rows = {10000, 100000, 1000000};
  int repeat = 9;
  long small = 10000;
  bool keep = false;
  double budget = 20;
  std::string gateway;
  std::string sqlite3 = "sqlite3";
  // Which measurements run: "table", "small", "help", "gateway" (all by
  // default; "gateway" needs --gateway and the module file).
  std::vector<std::string> parts = {"table", "small", "help", "gateway"};

  bool Runs(const std::string& part) const {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  }
};

[[noreturn]] void Usage(const std::string& problem) {
  fprintf(stderr,
          "shift_bench: %s\n"
          "usage: shift_bench --gen-db FILE --data DIR [--module FILE | --in-process]\n"
          "                   [--rows N,N,...] [--repeat R] [--small K] [--budget S]\n"
          "                   [--gateway FILE] [--sqlite3 FILE]\n"
          "                   [--parts table,small,help,gateway] [--work DIR] [--keep]\n",
          problem.c_str());
  exit(2);
}

long Number(const std::string& text, const std::string& option, long minimum) {
  char* end = nullptr;
  errno = 0;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < minimum)
    Usage("bad number for " + option + ": " + text);
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--gen-db") {
      options.gen_db = value();
    } else if (arg == "--data") {
      options.data = value();
    } else if (arg == "--work") {
      options.work = value();
    } else if (arg == "--module") {
      options.module = value();
    } else if (arg == "--budget") {
      options.budget = static_cast<double>(Number(value(), "--budget", 1));
    } else if (arg == "--parts") {
      options.parts.clear();
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) {
        if (item != "table" && item != "small" && item != "help" && item != "gateway")
          Usage("unknown part " + item);
        options.parts.push_back(item);
      }
    } else if (arg == "--gateway") {
      options.gateway = value();
    } else if (arg == "--sqlite3") {
      options.sqlite3 = value();
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--in-process") {
      options.in_process = true;
    } else if (arg == "--rows") {
      options.rows.clear();
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');)
        options.rows.push_back(Number(item, "--rows", 10));
      std::sort(options.rows.begin(), options.rows.end());
      options.rows.erase(std::unique(options.rows.begin(), options.rows.end()), options.rows.end());
    } else if (arg == "--repeat") {
      options.repeat = static_cast<int>(Number(value(), "--repeat", 1));
    } else if (arg == "--small") {
      options.small = Number(value(), "--small", 1);
    } else {
      Usage("unknown argument " + arg);
    }
  }
  if (options.gen_db.empty()) Usage("--gen-db is required");
  if (options.data.empty()) Usage("--data is required");
  if (options.module.empty() == !options.in_process) Usage("give either --module or --in-process");
  if (options.rows.empty()) Usage("--rows names no size");
  if (options.work.empty()) options.work = options.data + "/install";
  return options;
}

// ---------------------------------------------------------------------------
// Files and processes

void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program to its end with standard output into `output`; throws
// unless it exits with status 0. Returns its wall time in nanoseconds.
int64_t RunProgram(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  const int64_t start = NowNanos();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed (status " + std::to_string(WEXITSTATUS(status)) + ")");
  return NowNanos() - start;
}

// The company database of `rows` rows in the data folder, made by gen_db
// when it is missing or older than gen_db.
fs::path CompanyDatabase(const Options& options, long rows) {
  const fs::path file = fs::path(options.data) / ("CO" + std::to_string(rows) + ".db");
  std::error_code ec;
  if (fs::exists(file, ec) && fs::last_write_time(file) >= fs::last_write_time(options.gen_db))
    return file;
  fprintf(stderr, "shift_bench: generating %s\n", file.c_str());
  fs::create_directories(options.data);
  const fs::path scratch = file.string() + ".new";
  RunProgram({options.gen_db, "--rows", std::to_string(rows), scratch.string()});
  fs::rename(scratch, file);
  return file;
}

// `text` converted from UTF-8 to the module's code page.
std::string ToModuleCodePage(const std::string& text) {
  const char* env = getenv("SHIFT_CODEPAGE");
  const std::string codepage = env != nullptr && *env != '\0' ? env : "GBK";
  iconv_t cd = iconv_open(codepage.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no iconv for " + codepage);
  std::string out(text.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* to = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in, &in_left, &to, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) throw std::runtime_error("cannot convert to " + codepage);
  out.resize(out.size() - out_left);
  return out;
}

// ---------------------------------------------------------------------------
// SQLite, directly

class Sqlite {
 public:
  Sqlite(const std::string& file, int flags) {
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + file + ": " + sqlite3_errmsg(db_));
  }
  ~Sqlite() { sqlite3_close_v2(db_); }
  sqlite3* Handle() const { return db_; }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(message + ": " + sql);
    }
  }

  // The floor: the statement compiled and stepped to its end, every column
  // of every row read as text. Returns the number of rows; `bytes` receives
  // the length of all the texts.
  long ReadAll(const std::string& sql, size_t* bytes) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql);
    const int columns = sqlite3_column_count(stmt);
    long rows = 0;
    size_t total = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        if (text != nullptr) total += static_cast<size_t>(sqlite3_column_bytes(stmt, c));
      }
      ++rows;
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql);
    *bytes = total;
    return rows;
  }

  // The first column of the statement's rows, as text.
  std::vector<std::string> Column(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql);
    std::vector<std::string> values;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    return values;
  }

 private:
  sqlite3* db_ = nullptr;
};

// ---------------------------------------------------------------------------
// The installation

constexpr const char kModuleName[] = "Shift.so";

// Built by appending (operator+ on a literal draws a false -Wrestrict from g++ 12).
std::string Named(const char* prefix, long rows) {
  std::string name = prefix;
  name += std::to_string(rows);
  return name;
}
std::string CompanyCode(long rows) { return Named("N", rows); }
std::string DatabaseName(long rows) { return Named("CO", rows); }

// The company whose values hold what the response's escapes and
// conversions are about, for the byte checks: a copy of the smallest
// company database with some of its first shifts changed.
constexpr const char kCheckCode[] = "NCHECK";
constexpr const char kCheckDatabase[] = "COCHECK";
// The shifts the changes fall on (in the small request of the check).
const std::vector<std::string> kCheckShifts = {"0000", "0001", "0002", "0003", "0004"};
constexpr const char kCheckValues[] =
    // XML's special characters and the separator, in a name.
    "UPDATE PALNO SET NO002 = 'A&B <c> \"q\" ''s'' x|y' WHERE NO001 = '0000';"
    // Control characters, tab and line breaks; a date without a time.
    "UPDATE PALNO SET NO002 = char(1) || 'ctl' || char(31) || ' t' || char(9) || 'n' || char(10) || 'r' || "
    "char(13), NO003 = '2004-03-01' WHERE NO001 = '0001';"
    // Characters outside the code page (Hangul, beyond the BMP), the euro
    // sign, a null date.
    "UPDATE PALNO SET NO002 = '\xED\x95\x9C\xEA\xB5\xAD \xF0\x9F\x98\x80 \xE2\x82\xAC \xE7\x8F\xAD', NO003 = NULL "
    "WHERE NO001 = '0002';"
    // Numbers at the edges of the general format.
    "UPDATE PALNP SET NP003 = 0.1, NP004 = '||' WHERE NP001 = '0000' AND NP002 = 1;"
    "UPDATE PALNP SET NP003 = 0.00001, NP004 = '' WHERE NP001 = '0000' AND NP002 = 2;"
    "UPDATE PALNP SET NP003 = 0.0000012345 WHERE NP001 = '0002' AND NP002 = 1;"
    "UPDATE PALNP SET NP003 = 123456789012345678.0 WHERE NP001 = '0002' AND NP002 = 2;"
    "UPDATE PALNP SET NP003 = -2.5, NP004 = '&amp; &lt; > |x| \xE4\xB8\xAD|, a,b' WHERE NP001 = '0003' AND NP002 = 1;"
    "UPDATE PALNP SET NP003 = 1.0 / 3, NP004 = NULL WHERE NP001 = '0003' AND NP002 = 2;"
    "UPDATE PALNP SET NP003 = 1e15, NP004 = 12 WHERE NP001 = '0004' AND NP002 = 1;"
    "UPDATE PALNP SET NP003 = -0.000000001 WHERE NP001 = '0004' AND NP002 = 2;";

// Lays out a gateway installation in `root`: the configuration (KeepLog
// off), the settings file that records the installation folder, the object
// definition file in the module's code page, the master database naming one
// company per size and the check company, the company databases linked
// from the data folder and the check company's database.
// Returns the module file's place in it.
fs::path MakeInstallation(const Options& options, const fs::path& root,
                          const std::vector<fs::path>& companies) {
  fs::remove_all(root);
  fs::create_directories(root / "Modi" / "Obj");
  fs::create_directories(root / "Data");
  WriteFile(root / "GatewayConfig.ini",
            "[Connection]\r\nProvider=\"Provider=SQLite;Data Source=Data/master.db\"\r\n"
            "[Options]\r\nKeepLog=0\r\nAutoTrunc=1\r\n");
  WriteFile(root / "settings.ini",
            "[Software\\KVT\\Tarvell]\nClientPath=" + root.string() + "\n\n[Locale]\nDateSeparator=-\n"
            "TimeSeparator=:\nShortDateFormat=yyyy-mm-dd\nLongTimeFormat=hh:nn:ss\nDecimalSeparator=.\n");
  WriteFile(root / "Modi" / "Obj" / "Shift.xml", ToModuleCodePage(kShiftDefinition));
  {
    Sqlite master((root / "Data" / "master.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    master.Exec(kMasterSchema);
    for (size_t i = 0; i < companies.size(); ++i) {
      const long rows = options.rows[i];
      master.Exec("INSERT INTO KVTMB (MB001, MB002, MB003, MB008, MB009) VALUES ('" + CompanyCode(rows) +
                  "', 'Benchmark " + std::to_string(rows) + "', '" + DatabaseName(rows) +
                  "', '2003-01-01 00:00:00', 'Y')");
      fs::create_symlink(fs::absolute(companies[i]), root / "Data" / (DatabaseName(rows) + ".db"));
    }
    master.Exec(std::string("INSERT INTO KVTMB (MB001, MB002, MB003, MB008, MB009) VALUES ('") + kCheckCode +
                "', 'Byte checks', '" + kCheckDatabase + "', '2003-01-01 00:00:00', 'Y')");
  }
  const fs::path check = root / "Data" / (std::string(kCheckDatabase) + ".db");
  fs::copy_file(companies.front(), check);
  Sqlite(check.string(), SQLITE_OPEN_READWRITE).Exec(kCheckValues);
  const fs::path module_file = root / "Modi" / kModuleName;
  if (!options.module.empty()) {
    // A copy, not a link: the module finds its installation from its own
    // file name with links resolved.
    fs::copy_file(options.module, module_file);
  }
  setenv("SHIFT_SETTINGS_FILE", (root / "settings.ini").c_str(), 1);
  return module_file;
}

// The last statement the module wrote to its "ProgramList" alert log, in
// the SQLite dialect: each "NAME.." prefix as the attached database "NAME".
std::string LastStatement(const fs::path& root) {
  std::string last;
  for (const auto& entry : fs::directory_iterator(root / "Log")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Alert_ProgramList_", 0) != 0) continue;
    const std::string text = ReadFile(entry.path());
    const std::string mark = " Query.SQL.Text :";
    size_t at = text.rfind(mark);
    if (at == std::string::npos) continue;
    // The entry runs to the next stamped line: "[" and a year.
    size_t end = at;
    for (;;) {
      end = text.find("\r\n[", end + 1);
      if (end == std::string::npos || (end + 7 <= text.size() && isdigit(static_cast<unsigned char>(text[end + 3])) &&
                                       isdigit(static_cast<unsigned char>(text[end + 6]))))
        break;
    }
    last = text.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
    while (!last.empty() && (last.back() == '\r' || last.back() == '\n')) last.pop_back();
  }
  if (last.empty()) throw std::runtime_error("no statement in the ProgramList alert log");
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = last.find("..", pos)) != std::string::npos; pos = hit + 2) {
    size_t start = hit;
    while (start > pos && (isalnum(static_cast<unsigned char>(last[start - 1])) || last[start - 1] == '_'))
      --start;
    out.append(last, pos, start - pos);
    out += '"';
    out.append(last, start, hit - start);
    out += "\".";
  }
  out.append(last, pos, std::string::npos);
  return out;
}

// ---------------------------------------------------------------------------
// Requests and responses

const char kHead[] = "<?xml version=\"1.0\" encoding=\"GB2312\"?>";
const std::vector<std::string> kProperties = {"NO001", "NO002", "NO003", "NP002", "NP003", "NP004"};

std::string WholeTableRequest(const std::string& company, const std::string& separator = "|",
                              const std::string& picture = "yyyy-mm-dd hh:nn:ss") {
  std::string list;
  for (const std::string& property : kProperties) list += (list.empty() ? "" : separator) + property;
  return std::string(kHead) + "<Request><Factory>" + company + "</Factory><Seperator>" + separator +
         "</Seperator><DateFormat>" + picture + "</DateFormat><PropertyList>" + list + "</PropertyList></Request>";
}

// Ten rows: the first two periods of five shifts that have two or more.
std::string SmallRequest(const std::string& company, const std::vector<std::string>& codes) {
  std::string list;
  for (const std::string& code : codes) list += (list.empty() ? "" : "|") + code;
  return std::string(kHead) + "<Request><Factory>" + company +
         "</Factory><Seperator>|</Seperator><DateFormat>yyyy-mm-dd</DateFormat>"
         "<PropertyList>NO001|NO002|NO003|NP002|NP003|NP004</PropertyList>"
         "<Condition><Group Type=\"and\">"
         "<Property Name=\"NO001\" Type=\"IN\" Value=\"" + list + "\"/>"
         "<Group Type=\"or\"><Property Name=\"NP002\" Type=\"EQUAL\" Value=\"1\"/>"
         "<Property Name=\"NP002\" Type=\"EQUAL\" Value=\"2\"/></Group>"
         "</Group></Condition><OrderList>NO001|NP002</OrderList></Request>";
}

std::string HelpRequest(long rows) {
  return std::string(kHead) + "<Request><Factory>" + CompanyCode(rows) +
         "</Factory><Seperator>|</Seperator></Request>";
}

long CountOf(std::string_view text, std::string_view pattern) {
  long n = 0;
  for (size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1)) ++n;
  return n;
}

// Throws unless the response reports success (and has `rows` rows when
// `rows` is not negative).
void CheckResponse(std::string_view response, long rows, const std::string& what) {
  if (response.find("<Status>0</Status>") == std::string_view::npos) {
    std::string shown(response.substr(0, 600));
    if (response.size() > 1200) shown += " ... " + std::string(response.substr(response.size() - 600));
    throw std::runtime_error(what + ": the response reports a failure: " + shown);
  }
  if (rows >= 0) {
    long got = CountOf(response, "<Row ");
    if (got != rows)
      throw std::runtime_error(what + ": " + std::to_string(got) + " rows instead of " + std::to_string(rows));
  }
}

// ---------------------------------------------------------------------------
// Measurements

struct Stats {
  double median = 0, min = 0, max = 0;
};

Stats Summary(std::vector<double> values) {
  Stats s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  return s;
}

// A field of /proc/self/status in bytes; -1 when missing.
long StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t length = strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
      return std::atol(line.c_str() + length + 1) * 1024;
  return -1;
}

// Lets the allocator give back what it can and starts the peak anew from
// the current resident size. False when the kernel cannot reset the peak.
bool ResetPeak() {
  malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Runs the sides `repeat` times each, in the order A B C, C B A, A B C,
// ..., so that a drift of the machine's speed falls on every side alike.
// Returns each side's values (what each call returned).
std::vector<std::vector<double>> Alternate(int repeat, const std::vector<std::function<double()>>& sides) {
  std::vector<std::vector<double>> values(sides.size());
  for (int k = 0; k < repeat; ++k)
    for (size_t j = 0; j < sides.size(); ++j) {
      const size_t side = k % 2 == 0 ? j : sides.size() - 1 - j;
      values[side].push_back(sides[side]());
    }
  return values;
}

// Milliseconds of one call of `work`.
double TimeMs(const std::function<void()>& work) {
  const int64_t t0 = NowNanos();
  work();
  return Ms(NowNanos() - t0);
}

struct SizeResult {
  long rows = 0;
  Stats module, ideal, floor;
  double set_ms = 0, execute_ms = 0, get_ms = 0;
  size_t response = 0;
  long peak = -1;
};

SizeResult MeasureSize(Server& server, Sqlite& floor, const ResponseWriter& writer, long rows, int repeat,
                       const fs::path& root, const std::string& tiny) {
  SizeResult r;
  r.rows = rows;
  const std::string request = WholeTableRequest(CompanyCode(rows));

  // A first run: checks the response, gives the statement it ran and the
  // bytes the ideal must write.
  const std::string want(server.Serve("GetData", request));
  CheckResponse(want, rows, "GetData of " + std::to_string(rows) + " rows");
  r.response = want.size();
  const std::string statement = LastStatement(root);
  size_t bytes = 0;
  if (long got = floor.ReadAll(statement, &bytes); got != rows)
    throw std::runtime_error("the statement gave " + std::to_string(got) + " rows: " + statement);
  Output ideal;
  WriteIdeal(floor.Handle(), statement, writer, ideal);
  CompareBytes(want, ideal.View(), "the ideal GetData of " + std::to_string(rows) + " rows");

  std::vector<double> set, execute, get;
  const auto times = Alternate(
      repeat, {[&] {
                 StepTimes steps;
                 size_t size = 0;
                 const double ms = TimeMs([&] { size = server.Serve("GetData", request, &steps).size(); });
                 if (size != r.response) throw std::runtime_error("the response changed size between runs");
                 set.push_back(Ms(steps.set_xml));
                 execute.push_back(Ms(steps.execute));
                 get.push_back(Ms(steps.get_xml));
                 return ms;
               },
               [&] { return TimeMs([&] { WriteIdeal(floor.Handle(), statement, writer, ideal); }); },
               [&] { return TimeMs([&] { floor.ReadAll(statement, &bytes); }); }});
  r.module = Summary(times[0]);
  r.ideal = Summary(times[1]);
  r.floor = Summary(times[2]);
  r.set_ms = Summary(set).median;
  r.execute_ms = Summary(execute).median;
  r.get_ms = Summary(get).median;
  CompareBytes(server.Serve("GetData", request), ideal.View(),
               "the ideal GetData of " + std::to_string(rows) + " rows, after the timed runs");

  // Memory: a small request first lets go of the last large data set and
  // response, then one large request from a fresh peak.
  ideal = Output();
  CheckResponse(server.Serve("GetData", tiny), 10, "the small GetData");
  if (ResetPeak()) {
    const long start = StatusBytes("VmRSS");
    server.Serve("GetData", request);
    const long peak = StatusBytes("VmHWM");
    if (start >= 0 && peak >= 0) r.peak = peak - start;
  }
  CheckResponse(server.Serve("GetData", tiny), 10, "the small GetData");
  return r;
}

struct RateResult {
  std::string name;
  Stats per_second;
  long requests = 0;  // of the shortest round
  std::string note;
  double allocations = -1;  // per request, after the timed rounds; -1: not counted
};

// One round: `serve` called up to `count` times, stopped by the budget;
// the rate counts the time of the calls alone.
double Round(const std::function<size_t()>& serve, long count, int64_t budget_ns, RateResult& r) {
  const int64_t start = NowNanos();
  int64_t timed = 0;
  long done = 0;
  size_t last_size = 0;
  while (done < count && NowNanos() - start < budget_ns) {
    const int64_t t0 = NowNanos();
    last_size = serve();
    timed += NowNanos() - t0;
    ++done;
  }
  if (done < r.requests) {
    r.requests = done;
    r.note = "stopped after " + std::to_string(done) + " of " + std::to_string(count) +
             " requests by the time budget; the last response had " + std::to_string(last_size) + " bytes";
  }
  return static_cast<double>(done) * 1e9 / static_cast<double>(std::max<int64_t>(timed, 1));
}

// Requests per second of each side, `repeat` rounds of `count` requests
// each, alternating.
std::vector<RateResult> MeasureRates(const std::vector<std::string>& names,
                                     const std::vector<std::function<size_t()>>& sides, long count, int repeat,
                                     int64_t budget_ns) {
  std::vector<RateResult> results(sides.size());
  std::vector<std::function<double()>> rounds;
  for (size_t i = 0; i < sides.size(); ++i) {
    results[i].name = names[i];
    results[i].requests = count;
    rounds.push_back([&, i] { return Round(sides[i], count, budget_ns, results[i]); });
  }
  const auto rates = Alternate(repeat, rounds);
  for (size_t i = 0; i < sides.size(); ++i) results[i].per_second = Summary(rates[i]);
  // The heap allocations of one request, counted over a run of requests
  // of their own after the timed ones (a steady state, like theirs).
  if (CountsAllocations()) {
    const long counted = std::min<long>(count, 1000);
    for (size_t i = 0; i < sides.size(); ++i) {
      const uint64_t before = Allocations();
      for (long k = 0; k < counted; ++k) sides[i]();
      results[i].allocations = static_cast<double>(Allocations() - before) / static_cast<double>(counted);
    }
  }
  return results;
}

// The byte checks on the check company: whole GetData requests with two
// separators and date pictures against the ideal, the small request
// against the small floor. Returns what was checked, for the report.
std::string CheckBytes(Server& server, Sqlite& floor, const CodePageTable& codepage, SmallFloor& small_floor,
                       const fs::path& root) {
  std::string done;
  const std::vector<std::pair<std::string, std::string>> kinds = {{"|", "yyyy-mm-dd hh:nn:ss"},
                                                                  {",", "yy/mm/dd hh:nn"}};
  for (const auto& [separator, picture] : kinds) {
    const std::string request = WholeTableRequest(kCheckCode, separator, picture);
    const std::string want(server.Serve("GetData", request));
    CheckResponse(want, -1, "GetData of the check company");
    const ResponseWriter writer(codepage, separator, kProperties, small_floor.Dates(kProperties), picture);
    Output ideal;
    WriteIdeal(floor.Handle(), LastStatement(root), writer, ideal);
    CompareBytes(want, ideal.View(),
                 "the ideal GetData of the check company (separator \"" + separator + "\", \"" + picture + "\")");
    done += "ideal whole GetData (\"" + separator + "\", \"" + picture + "\", " + std::to_string(CountOf(want, "<Row ")) +
            " rows), ";
  }
  const std::string small = SmallRequest(kCheckCode, kCheckShifts);
  const std::string want(server.Serve("GetData", small));
  CheckResponse(want, -1, "the small GetData of the check company");
  CompareBytes(want, small_floor.Serve(small), "the small floor's GetData of the check company");
  return done + "small floor (" + std::to_string(CountOf(want, "<Row ")) + " rows)";
}

struct ProcessResult {
  Stats gateway, shell;
  std::string skipped;  // why it did not run
};

// One small GetData in a gateway process next to the sqlite3 shell running
// the module's statement on the same databases.
ProcessResult MeasureProcesses(const Options& options, const fs::path& root, const fs::path& module_file,
                               long rows, const std::string& request, const std::string& response,
                               const std::string& statement, int repeat) {
  ProcessResult r;
  if (options.gateway.empty()) {
    r.skipped = "no gateway program (--gateway)";
    return r;
  }
  if (options.module.empty()) {
    r.skipped = "no module file (--module)";
    return r;
  }
  const fs::path request_file = root / "small-request.xml";
  WriteFile(request_file, request);
  const std::vector<std::string> gateway = {options.gateway, "--module", module_file.string(), "--factory",
                                            CompanyCode(rows), request_file.string()};
  const std::string script = "ATTACH DATABASE '" + (root / "Data" / (DatabaseName(rows) + ".db")).string() +
                             "' AS \"" + DatabaseName(rows) + "\";\n" + statement + ";\n";
  const std::vector<std::string> shell = {options.sqlite3, "-batch", (root / "Data" / "master.db").string(),
                                          script};
  try {
    RunProgram({options.sqlite3, "-version"});
  } catch (const std::exception&) {
    r.skipped = "no sqlite3 shell (" + options.sqlite3 + ")";
    return r;
  }
  // The process's output must be the module's response; the shell's rows
  // must be the request's.
  const fs::path out = root / "small-response.out";
  RunProgram(gateway, out.string());
  CompareBytes(response, ReadFile(out), "the gateway's response to the small GetData");
  RunProgram(shell, out.string());
  if (long lines = CountOf(ReadFile(out), "\n"); lines != 10)
    throw std::runtime_error("the sqlite3 shell gave " + std::to_string(lines) + " lines instead of 10");
  const auto times = Alternate(repeat, {[&] { return Ms(RunProgram(gateway)); },
                                        [&] { return Ms(RunProgram(shell)); }});
  r.gateway = Summary(times[0]);
  r.shell = Summary(times[1]);
  return r;
}

// The connection settings of the benchmark's own connection, as PRAGMAs
// read on it, for the main database and `schema`.
std::string ConnectionSettings(Sqlite& db, const std::string& schema) {
  std::string out;
  auto add = [&](const std::string& name, const std::string& pragma) {
    const std::vector<std::string> value = db.Column("PRAGMA " + pragma);
    out += (out.empty() ? "" : ", ") + name + "=" + (value.empty() ? "?" : value.front());
  };
  for (const char* pragma : {"page_size", "cache_size", "mmap_size", "journal_mode", "locking_mode"}) {
    add(pragma, pragma);
    add(std::string(pragma) + "(" + schema + ")", "\"" + schema + "\"." + pragma);
  }
  add("temp_store", "temp_store");
  return out;
}

// ---------------------------------------------------------------------------
// The table

std::string Mb(double bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", bytes / (1024.0 * 1024.0));
  return text;
}

std::string Fixed(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string Triple(const Stats& s, const char* format) {
  char text[128];
  char a[32], b[32], c[32];
  snprintf(a, sizeof a, format, s.median);
  snprintf(b, sizeof b, format, s.min);
  snprintf(c, sizeof c, format, s.max);
  snprintf(text, sizeof text, "%s (%s-%s)", a, b, c);
  return text;
}

const char* Verdict(bool met) { return met ? "met" : "not met"; }

void Target(const std::string& what, double value, double bound) {
  printf("  %-66s %6.2f x  (<= %.2f)  %s\n", what.c_str(), value, bound, Verdict(value <= bound));
}

struct Report {
  std::string server;
  std::string bench_settings, module_settings;
  std::vector<SizeResult> sizes;
  std::vector<RateResult> small;  // module, floor
  std::vector<RateResult> help;
  ProcessResult processes;
  bool processes_ran = false;
  long small_rows = 0;
  std::string checks;
};

void PrintTable(const Options& options, const Report& report) {
  printf("Shift benchmark: %s\n", report.server.c_str());
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("%ld cores online, load average %.2f %.2f %.2f, SQLite %s; %d runs per side, alternating A-B-B-A;\n"
         "times are median (min-max)\n",
         sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2], sqlite3_libversion(), options.repeat);
  printf("SQLite connection, benchmark side (PRAGMAs read): %s\n", report.bench_settings.c_str());
  printf("SQLite connection, module side: %s\n", report.module_settings.c_str());
  printf("Same bytes as the module on the check company (escapes, control characters, characters outside\n"
         "the code page, null dates, number formats): %s\n\n", report.checks.c_str());

  const auto& sizes = report.sizes;
  if (!sizes.empty()) {
    printf("Whole GetData (six columns, date picture): module, ideal (same bytes, checked) and floor (step + text)\n");
    printf("%9s %24s %24s %24s %7s %7s %8s %8s %8s %7s | %7s %7s %7s\n", "rows", "module ms", "ideal ms",
           "floor ms", "mod/id", "mod/fl", "mod ns/r", "resp MB", "peak MB", "peak/r", "SetXML", "Execute",
           "GetXML");
    for (const SizeResult& r : sizes) {
      const double n = static_cast<double>(r.rows);
      printf("%9ld %24s %24s %24s %7.2f %7.2f %8.0f %8s %8s %7s | %7.1f %7.1f %7.1f\n", r.rows,
             Triple(r.module, "%.1f").c_str(), Triple(r.ideal, "%.1f").c_str(), Triple(r.floor, "%.1f").c_str(),
             r.module.median / r.ideal.median, r.module.median / r.floor.median, r.module.median * 1e6 / n,
             Mb(static_cast<double>(r.response)).c_str(),
             r.peak >= 0 ? Mb(static_cast<double>(r.peak)).c_str() : "n/a",
             r.peak >= 0 ? Fixed(static_cast<double>(r.peak) / static_cast<double>(r.response)).c_str() : "n/a",
             r.set_ms, r.execute_ms, r.get_ms);
    }
    printf("(ms: one request; ratios of the medians; ns/r: nanoseconds per row; peak: resident memory of the\n"
           " module's request above what the process held before it; the last three columns split the module's\n"
           " median time)\n\n");
  }

  if (report.small.size() == 2) {
    const RateResult& module = report.small[0];
    const RateResult& floor = report.small[1];
    printf("Small GetData (10 rows, two-level condition, company of %ld rows), requests/s, median (min-max)\n",
           report.small_rows);
    printf("  module %s, floor %s (same bytes, checked): floor/module %.2f\n",
           Triple(module.per_second, "%.0f").c_str(), Triple(floor.per_second, "%.0f").c_str(),
           floor.per_second.median / module.per_second.median);
    if (module.allocations >= 0 && floor.allocations >= 0)
      printf("  heap allocations per request: module %.1f, floor %.1f; time per request: module %.1f us, "
             "floor %.1f us\n",
             module.allocations, floor.allocations, 1e6 / module.per_second.median, 1e6 / floor.per_second.median);
    for (const RateResult& r : report.small)
      if (!r.note.empty()) printf("    %s: %s\n", r.name.c_str(), r.note.c_str());
  }
  for (const RateResult& r : report.help) {
    printf("  Help %s requests/s", Triple(r.per_second, "%.0f").c_str());
    if (r.allocations >= 0) printf(", %.1f heap allocations and %.1f us per request", r.allocations,
                                   1e6 / r.per_second.median);
    printf("\n");
    if (!r.note.empty()) printf("    %s\n", r.note.c_str());
  }
  if (!report.small.empty() || !report.help.empty())
    printf("  (%ld requests a round, %d rounds a side; the time of the requests alone, on one thread)\n\n",
           options.small, options.repeat);

  if (report.processes_ran) {
    const ProcessResult& p = report.processes;
    if (!p.skipped.empty()) {
      printf("One-request processes: not measured: %s\n\n", p.skipped.c_str());
    } else {
      printf("One-request processes (the small GetData), wall ms, median (min-max)\n");
      printf("  gateway %s, sqlite3 shell %s: gateway/shell %.2f\n\n", Triple(p.gateway, "%.2f").c_str(),
             Triple(p.shell, "%.2f").c_str(), p.gateway.median / p.shell.median);
    }
  }

  printf("Targets\n");
  for (const SizeResult& r : sizes) {
    if (r.rows < 100000) continue;
    Target("whole GetData at " + std::to_string(r.rows) + " rows / step+text floor", r.module.median / r.floor.median,
           1.6);
    Target("whole GetData at " + std::to_string(r.rows) + " rows / ideal", r.module.median / r.ideal.median, 1.2);
  }
  if (report.small.size() == 2)
    Target("small GetData / its floor (time per request)",
           report.small[1].per_second.median / report.small[0].per_second.median, 1.8);
  for (const SizeResult& r : sizes)
    if (r.rows == 1000000 && r.peak >= 0)
      Target("peak memory of a whole GetData at 1000000 rows / the response",
             static_cast<double>(r.peak) / static_cast<double>(r.response), 1.3);
  if (report.processes_ran && report.processes.skipped.empty())
    Target("one-request gateway process / sqlite3 shell", report.processes.gateway.median / report.processes.shell.median,
           2);
  if (sizes.size() >= 2 && sizes.back().rows >= 100 * sizes.front().rows) {
    const SizeResult& low = sizes.front();
    const SizeResult& high = sizes.back();
    const double growth = (high.module.median / static_cast<double>(high.rows)) /
                          (low.module.median / static_cast<double>(low.rows));
    Target("ns/row at " + std::to_string(high.rows) + " rows / ns/row at " + std::to_string(low.rows) + " rows",
           growth, 1.3);
  }
}

// What the module's SQLite driver sets on its connection
// (platform/drivers/sqlite/Session.cc, platform/Database.h): a page cache
// of its own on every database, else SQLite's defaults for the same files.
constexpr const char kModuleConnection[] =
    "cache_size -16384 (16 MB) on the main and every attached database, mmap_size 0, otherwise SQLite "
    "defaults; opened read-write with URI names and no mutex, busy timeout 5000 ms, 64 MB length limits, "
    "defensive mode, an authorizer and a progress handler every 1000 steps";

int Main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  std::vector<fs::path> companies;
  for (long rows : options.rows) companies.push_back(CompanyDatabase(options, rows));

  const fs::path root = fs::absolute(options.work);
  const fs::path module_file = MakeInstallation(options, root, companies);
  // The business object is initialised for the company of the small
  // requests (the largest), as a served worker is for its company: each
  // request starts from the initialised context, so a request for another
  // company looks that company up again every time.
  const std::string init = "<Params><Factory>" + CompanyCode(options.rows.back()) + "</Factory></Params>";
  std::unique_ptr<Server> server =
      options.in_process ? StartInProcess(module_file.string(), init) : LoadModule(module_file.string(), init);

  // The floor opens its connection as the module does (no per-call locking).
  Sqlite floor((root / "Data" / "master.db").string(),
               SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  std::vector<std::string> databases = {kCheckDatabase};
  for (long rows : options.rows) databases.push_back(DatabaseName(rows));
  for (const std::string& database : databases)
    floor.Exec("ATTACH DATABASE '" + (root / "Data" / (database + ".db")).string() + "' AS \"" + database + "\"");

  const char* env = getenv("SHIFT_CODEPAGE");
  const CodePageTable codepage(env != nullptr && *env != '\0' ? env : "GBK");
  SmallFloor small_floor(floor.Handle(), codepage, ToModuleCodePage(kShiftDefinition));
  const ResponseWriter whole_writer(codepage, "|", kProperties, small_floor.Dates(kProperties),
                                    "yyyy-mm-dd hh:nn:ss");

  // The small requests use the largest company database: five shifts with
  // at least two periods each.
  Report report;
  report.server = server->Describe();
  report.small_rows = options.rows.back();
  report.bench_settings = ConnectionSettings(floor, DatabaseName(report.small_rows));
  report.module_settings = kModuleConnection;
  std::vector<std::string> codes;
  {
    Sqlite company(companies.back().string(), SQLITE_OPEN_READONLY);
    codes = company.Column("SELECT NP001 FROM PALNP WHERE NP002 = 2 ORDER BY NP001 LIMIT 5");
  }
  if (codes.size() != 5) throw std::runtime_error("the company database has too few shifts with two periods");
  const std::string tiny = SmallRequest(CompanyCode(report.small_rows), codes);

  report.checks = CheckBytes(*server, floor, codepage, small_floor, root);

  for (long rows : options.rows) {
    if (!options.Runs("table")) break;
    fprintf(stderr, "shift_bench: %ld rows\n", rows);
    report.sizes.push_back(MeasureSize(*server, floor, whole_writer, rows, options.repeat, root, tiny));
  }

  // The small request: the module's bytes, which the small floor must give.
  const std::string small_response(server->Serve("GetData", tiny));
  CheckResponse(small_response, 10, "the small GetData");
  const std::string small_statement = LastStatement(root);
  CompareBytes(small_response, small_floor.Serve(tiny), "the small floor's GetData");

  const int64_t budget = static_cast<int64_t>(options.budget * 1e9);
  if (options.Runs("small")) {
    fprintf(stderr, "shift_bench: small requests\n");
    report.small = MeasureRates({"module", "floor"},
                                {[&] { return server->Serve("GetData", tiny).size(); },
                                 [&] { return small_floor.Serve(tiny).size(); }},
                                options.small, options.repeat, budget);
    CompareBytes(server->Serve("GetData", tiny), small_floor.Serve(tiny),
                 "the small floor's GetData, after the timed rounds");
  }
  if (options.Runs("help")) {
    const std::string help = HelpRequest(report.small_rows);
    CheckResponse(server->Serve("Help", help), -1, "Help");
    report.help = MeasureRates({"Help"}, {[&] { return server->Serve("Help", help).size(); }}, options.small,
                               options.repeat, budget);
  }
  if (options.Runs("gateway")) {
    fprintf(stderr, "shift_bench: one-request processes\n");
    report.processes_ran = true;
    report.processes = MeasureProcesses(options, root, module_file, report.small_rows, tiny, small_response,
                                        small_statement, options.repeat);
  }

  PrintTable(options, report);
  fflush(stdout);
  server.reset();
  if (!options.keep) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return 0;
}

}  // namespace
}  // namespace shift::bench

int main(int argc, char** argv) {
  try {
    return shift::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "shift_bench: %s\n", e.what());
    return 1;
  }
}
