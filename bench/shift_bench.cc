// shift_bench: the cost of the Shift module next to the cost of the
// database itself, measured side by side in one process and one run.
//
//   shift_bench --gen-db FILE --data DIR [--module FILE | --in-process]
//               [--rows N,N,...] [--repeat R] [--small K] [--rounds M] [--budget S]
//               [--parts table,small,help] [--work DIR] [--keep]
//
// For every row count N it serves one whole GetData request of all six
// columns with a date picture (KeepLog off) and runs the request's final
// statement with the SQLite C API, reading every column of every row as
// text; each is run R times, alternately, and the medians are compared. A
// separate run of each size measures the peak resident memory of the
// request above what the process held before it. Then it serves K small
// GetData requests (10 rows, a two-level condition) and K Help requests in
// a row, M rounds each, and reports the median rate; a round stops early
// after S seconds (default 20) and says so. --parts picks the measurements.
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
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
  int repeat = 5;
  long small = 10000;
  int rounds = 3;
  bool keep = false;
  double budget = 20;
  // Which measurements run: "table", "small", "help" (all by default).
  std::vector<std::string> parts = {"table", "small", "help"};

  bool Runs(const std::string& part) const {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  }
};

[[noreturn]] void Usage(const std::string& problem) {
  fprintf(stderr,
          "shift_bench: %s\n"
          "usage: shift_bench --gen-db FILE --data DIR [--module FILE | --in-process]\n"
          "                   [--rows N,N,...] [--repeat R] [--small K] [--rounds M] [--budget S]\n"
          "                   [--parts table,small,help] [--work DIR] [--keep]\n",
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
        if (item != "table" && item != "small" && item != "help")
          Usage("unknown part " + item);
        options.parts.push_back(item);
      }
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
    } else if (arg == "--rounds") {
      options.rounds = static_cast<int>(Number(value(), "--rounds", 1));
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

void RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    // gen_db's own report is not part of the table.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed");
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

// Lays out a gateway installation in `root`: the configuration (KeepLog
// off), the settings file that records the installation folder, the object
// definition file in the module's code page, the master database naming one
// company per size, and the company databases linked from the data folder.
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
  }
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

std::string WholeTableRequest(long rows) {
  return std::string(kHead) + "<Request><Factory>" + CompanyCode(rows) +
         "</Factory><Seperator>|</Seperator><DateFormat>yyyy-mm-dd hh:nn:ss</DateFormat>"
         "<PropertyList>NO001|NO002|NO003|NP002|NP003|NP004</PropertyList></Request>";
}

// Ten rows: the first two periods of five shifts that have two or more.
std::string SmallRequest(long rows, const std::vector<std::string>& codes) {
  std::string list;
  for (const std::string& code : codes) list += (list.empty() ? "" : "|") + code;
  return std::string(kHead) + "<Request><Factory>" + CompanyCode(rows) +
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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

struct SizeResult {
  long rows = 0;
  double shift_ms = 0, floor_ms = 0;
  double set_ms = 0, execute_ms = 0, get_ms = 0;
  size_t response = 0;
  long peak = -1;
};

struct RateResult {
  std::string name;
  double target = 0;  // requests per second to reach
  long requests = 0;  // of the shortest round
  int rounds = 0;
  double per_second = 0;
  double per_cpu_second = 0;  // per second of this thread's processor time
  std::string note;
};



double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The processor time of this thread, in nanoseconds.
int64_t ThreadCpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

SizeResult MeasureSize(Server& server, Sqlite& floor, long rows, int repeat, const fs::path& root,
                       const std::string& tiny) {
  SizeResult r;
  r.rows = rows;
  const std::string request = WholeTableRequest(rows);

  // A first run: checks the response and gives the statement it ran.
  std::string_view response = server.Serve("GetData", request);
  CheckResponse(response, rows, "GetData of " + std::to_string(rows) + " rows");
  r.response = response.size();
  const std::string statement = LastStatement(root);
  size_t bytes = 0;
  if (long got = floor.ReadAll(statement, &bytes); got != rows)
    throw std::runtime_error("the statement gave " + std::to_string(got) + " rows: " + statement);

  std::vector<double> shift, floor_times, set, execute, get;
  for (int k = 0; k < repeat; ++k) {
    StepTimes steps;
    int64_t t0 = NowNanos();
    response = server.Serve("GetData", request, &steps);
    int64_t t1 = NowNanos();
    floor.ReadAll(statement, &bytes);
    int64_t t2 = NowNanos();
    if (response.size() != r.response) throw std::runtime_error("the response changed size between runs");
    shift.push_back(Ms(t1 - t0));
    floor_times.push_back(Ms(t2 - t1));
    set.push_back(Ms(steps.set_xml));
    execute.push_back(Ms(steps.execute));
    get.push_back(Ms(steps.get_xml));
  }
  r.shift_ms = Median(shift);
  r.floor_ms = Median(floor_times);
  r.set_ms = Median(set);
  r.execute_ms = Median(execute);
  r.get_ms = Median(get);

  // Memory: a small request first lets go of the last large data set and
  // response, then one large request from a fresh peak.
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

// Requests per second over `count` requests, the median of `rounds` rounds;
// a round that runs longer than `budget_ns` stops early and says so.
RateResult MeasureRate(Server& server, const std::string& name, double target, const std::string& operater,
                       const std::string& request, long rows, long count, int rounds, int64_t budget_ns) {
  RateResult r;
  r.name = name;
  r.target = target;
  r.rounds = rounds;
  r.requests = count;
  CheckResponse(server.Serve(operater, request), rows, name);
  std::vector<double> rates, cpu_rates;
  size_t last_size = 0;
  for (int round = 0; round < rounds; ++round) {
    const int64_t start = NowNanos();
    const int64_t cpu_start = ThreadCpuNanos();
    int64_t timed = 0;
    long done = 0;
    while (done < count && NowNanos() - start < budget_ns) {
      const int64_t t0 = NowNanos();
      last_size = server.Serve(operater, request).size();
      timed += NowNanos() - t0;
      ++done;
    }
    const int64_t cpu = ThreadCpuNanos() - cpu_start;
    rates.push_back(static_cast<double>(done) * 1e9 / static_cast<double>(timed));
    cpu_rates.push_back(static_cast<double>(done) * 1e9 / static_cast<double>(std::max<int64_t>(cpu, 1)));
    r.requests = std::min(r.requests, done);
  }
  r.per_second = Median(rates);
  r.per_cpu_second = Median(cpu_rates);
  if (r.requests < count)
    r.note = "stopped after " + std::to_string(r.requests) + " of " + std::to_string(count) +
             " requests by the time budget; the last response had " + std::to_string(last_size) + " bytes";
  CheckResponse(server.Serve(operater, request), rows, name);
  return r;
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

const char* Verdict(bool met) { return met ? "met" : "NOT MET"; }

void PrintTable(const Options& options, const std::string& server, const std::vector<SizeResult>& sizes,
                const std::vector<RateResult>& rates, long small_rows) {
  printf("Shift benchmark: %s\n", server.c_str());
  printf("%ld cores online, SQLite %s, %d timed runs per size (medians), Shift and floor alternating\n\n",
         sysconf(_SC_NPROCESSORS_ONLN), sqlite3_libversion(), options.repeat);
  if (!sizes.empty())
    printf("%9s %10s %10s %7s %10s %10s %9s %9s %7s | %8s %8s %8s\n", "rows", "shift ms", "floor ms",
         "ratio", "shift ns/r", "floor ns/r", "resp MB", "peak MB", "peak/r", "SetXML", "Execute",
         "GetXML");
  for (const SizeResult& r : sizes) {
    const double n = static_cast<double>(r.rows);
    printf("%9ld %10.1f %10.1f %7.2f %10.0f %10.0f %9s %9s %7s | %8.1f %8.1f %8.1f\n", r.rows,
           r.shift_ms, r.floor_ms, r.shift_ms / r.floor_ms, r.shift_ms * 1e6 / n, r.floor_ms * 1e6 / n,
           Mb(static_cast<double>(r.response)).c_str(), r.peak >= 0 ? Mb(static_cast<double>(r.peak)).c_str() : "n/a",
           r.peak >= 0 ? Fixed(static_cast<double>(r.peak) / static_cast<double>(r.response)).c_str() : "n/a",
           r.set_ms, r.execute_ms, r.get_ms);
  }
  if (!sizes.empty())
    printf("(ms: milliseconds of one request; ns/r: nanoseconds per row; peak: resident memory of the\n"
           " request above what the process held before it; the last three columns split the shift time)\n\n");

  for (const RateResult& r : rates) {
    printf("%-46s %8.0f requests/s, %8.0f per processor second (median of %d rounds of %ld)\n",
           r.name.c_str(), r.per_second, r.per_cpu_second, r.rounds, r.requests);
    if (!r.note.empty()) printf("    %s\n", r.note.c_str());
  }
  if (!rates.empty())
    printf("(small GetData on the company database of %ld rows; requests/s count the wall-clock time of\n"
           " the requests alone, on one thread; the processor seconds are that thread's own, without the\n"
           " time the machine gave to other processes)\n\n", small_rows);

  printf("Targets\n");
  for (const SizeResult& r : sizes) {
    if (r.rows < 100000) continue;
    const double ratio = r.shift_ms / r.floor_ms;
    printf("  shift/floor at %ld rows <= 3 (aim 2): %.2f  %s\n", r.rows, ratio, Verdict(ratio <= 3));
  }
  if (sizes.size() >= 2 && sizes.back().rows >= 100 * sizes.front().rows) {
    const SizeResult& low = sizes.front();
    const SizeResult& high = sizes.back();
    const double growth = (high.shift_ms / static_cast<double>(high.rows)) /
                          (low.shift_ms / static_cast<double>(low.rows));
    printf("  ns/row at %ld rows within 1.3 x those at %ld rows: %.2f  %s\n", high.rows, low.rows, growth,
           Verdict(growth <= 1.3));
  }
  if (!sizes.empty() && sizes.back().peak >= 0 && sizes.back().rows >= 1000000) {
    const SizeResult& largest = sizes.back();
    const double times = static_cast<double>(largest.peak) / static_cast<double>(largest.response);
    printf("  peak memory at %ld rows <= 3 x the response: %.2f x  %s\n", largest.rows, times,
           Verdict(times <= 3));
  }
  for (const RateResult& r : rates)
    printf("  %s >= %.0f/s: %.0f/s  %s\n", r.name.c_str(), r.target, r.per_second,
           Verdict(r.per_second >= r.target));
}

int Main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  std::vector<fs::path> companies;
  for (long rows : options.rows) companies.push_back(CompanyDatabase(options, rows));

  const fs::path root = fs::absolute(options.work);
  const fs::path module_file = MakeInstallation(options, root, companies);
  const std::string init = "<Params><Factory>" + CompanyCode(options.rows.front()) + "</Factory></Params>";
  std::unique_ptr<Server> server =
      options.in_process ? StartInProcess(module_file.string(), init) : LoadModule(module_file.string(), init);

  // The floor opens its connection as the module does (no per-call locking).
  Sqlite floor((root / "Data" / "master.db").string(),
               SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  for (long rows : options.rows)
    floor.Exec("ATTACH DATABASE '" + (root / "Data" / (DatabaseName(rows) + ".db")).string() + "' AS \"" +
               DatabaseName(rows) + "\"");

  // The small requests use the largest company database: five shifts with
  // at least two periods each.
  const long small_rows = options.rows.back();
  std::vector<std::string> codes;
  {
    Sqlite company(companies.back().string(), SQLITE_OPEN_READONLY);
    codes = company.Column("SELECT NP001 FROM PALNP WHERE NP002 = 2 ORDER BY NP001 LIMIT 5");
  }
  if (codes.size() != 5) throw std::runtime_error("the company database has too few shifts with two periods");
  const std::string tiny = SmallRequest(small_rows, codes);

  std::vector<SizeResult> sizes;
  for (long rows : options.rows) {
    if (!options.Runs("table")) break;
    fprintf(stderr, "shift_bench: %ld rows\n", rows);
    sizes.push_back(MeasureSize(*server, floor, rows, options.repeat, root, tiny));
  }
  fprintf(stderr, "shift_bench: small requests\n");
  std::vector<RateResult> rates;
  const int64_t budget = static_cast<int64_t>(options.budget * 1e9);
  if (options.Runs("small"))
    rates.push_back(MeasureRate(*server, "small GetData (10 rows, two-level condition)", 5000, "GetData", tiny,
                                10, options.small, options.rounds, budget));
  if (options.Runs("help"))
    rates.push_back(MeasureRate(*server, "Help", 20000, "Help", HelpRequest(small_rows), -1, options.small,
                                options.rounds, budget));

  PrintTable(options, server->Describe(), sizes, rates, small_rows);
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
