// postgres_bench: the module on PostgreSQL (through psqlODBC) next to the
// cost of the same statement read through libpq, in one process and one
// run.
//
//   postgres_bench --module FILE --work DIR --port N [--password TEXT]
//                  --company CODE --schema NAME --rows N
//                  [--user NAME] [--database NAME] [--repeat R] [--small K] [--rounds M]
//
// The company CODE of KVTMB names the schema NAME that holds PALNO and
// PALNP, whose join has N rows. The program lays out a gateway installation
// in DIR (configuration pointing at 127.0.0.1:N with the scrambled
// password, KeepLog off, the object definition file in the module's code
// page, a copy of the module) and serves through the binary interface:
//   module  the whole GetData of all six columns with the date picture
//           "yyyy-mm-dd hh:nn:ss" (input pool SetXML, Execute, output pool
//           GetXML);
//   libpq   the statement the module ran (its "ProgramList" alert log, each
//           "DB.." prefix written as the schema "DB".), PQexec'd on a
//           connection kept open, every cell read with PQgetvalue;
// R times each (default 9), alternating A B, B A, ... Then M rounds
// (default 5) of K small GetData requests (10 rows, a two-level condition)
// and of K Help requests. DIR is removed at the end. Without --password
// the password is taken from the environment variable SHIFT_PG_PASSWORD.
#include <libpq-fe.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/Server.h"
#include "bench_definition.h"
#include "support/GatewayConfigU.h"

namespace fs = std::filesystem;

namespace shift::bench {
namespace {

struct Options {
  std::string module, work, password, company, schema;
  std::string user = "shift_app";
  std::string database = "shift";
  int port = 0;
  long rows = 0;
  int repeat = 9;
  long small = 2000;
  int rounds = 5;
};

[[noreturn]] void Usage(const std::string& problem) {
  fprintf(stderr,
          "postgres_bench: %s\n"
          "usage: postgres_bench --module FILE --work DIR --port N [--password TEXT]\n"
          "                      --company CODE --schema NAME --rows N\n"
          "                      [--user NAME] [--database NAME] [--repeat R] [--small K] [--rounds M]\n",
          problem.c_str());
  exit(2);
}

long Number(const std::string& text, const std::string& option, long minimum) {
  char* end = nullptr;
  const long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < minimum) Usage("bad number for " + option + ": " + text);
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--module") o.module = value();
    else if (arg == "--work") o.work = value();
    else if (arg == "--password") o.password = value();
    else if (arg == "--company") o.company = value();
    else if (arg == "--schema") o.schema = value();
    else if (arg == "--user") o.user = value();
    else if (arg == "--database") o.database = value();
    else if (arg == "--port") o.port = static_cast<int>(Number(value(), arg, 1));
    else if (arg == "--rows") o.rows = Number(value(), arg, 1);
    else if (arg == "--repeat") o.repeat = static_cast<int>(Number(value(), arg, 1));
    else if (arg == "--small") o.small = Number(value(), arg, 1);
    else if (arg == "--rounds") o.rounds = static_cast<int>(Number(value(), arg, 1));
    else Usage("unknown argument " + arg);
  }
  if (o.password.empty()) {
    const char* env = getenv("SHIFT_PG_PASSWORD");
    o.password = env != nullptr ? env : "";
  }
  if (o.module.empty() || o.work.empty() || o.port == 0 || o.company.empty() || o.schema.empty() || o.rows == 0)
    Usage("--module, --work, --port, --company, --schema and --rows are required");
  return o;
}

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
  const size_t rc = iconv(cd, &in, &in_left, &to, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) throw std::runtime_error("cannot convert to " + codepage);
  out.resize(out.size() - out_left);
  return out;
}

// The installation in `root`, its configuration reaching the cluster with
// the scrambled password. Returns the module file's place in it.
fs::path MakeInstallation(const Options& o, const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root / "Modi" / "Obj");
  WriteFile(root / "GatewayConfig.ini",
            "[Connection]\r\nProvider=\"Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" +
                std::to_string(o.port) + ";Database=" + o.database + ";UID=" + o.user +
                ";Password=" + EncodePassword(o.password) + "\"\r\n[Options]\r\nKeepLog=0\r\nAutoTrunc=1\r\n");
  WriteFile(root / "settings.ini",
            "[Software\\KVT\\Tarvell]\nClientPath=" + root.string() + "\n\n[Locale]\nDateSeparator=-\n"
            "TimeSeparator=:\nShortDateFormat=yyyy-mm-dd\nLongTimeFormat=hh:nn:ss\nDecimalSeparator=.\n");
  WriteFile(root / "Modi" / "Obj" / "Shift.xml", ToModuleCodePage(kShiftDefinition));
  const fs::path module_file = root / "Modi" / "Shift.so";
  // A copy, not a link: the module finds its installation from its own
  // file name with links resolved.
  fs::copy_file(o.module, module_file);
  setenv("SHIFT_SETTINGS_FILE", (root / "settings.ini").c_str(), 1);
  return module_file;
}

// The last statement the module wrote to its "ProgramList" alert log, each
// "NAME.." prefix written as the schema "NAME"., as the dialect does.
std::string LastStatement(const fs::path& root) {
  std::string last;
  for (const auto& entry : fs::directory_iterator(root / "Log")) {
    if (entry.path().filename().string().rfind("Alert_ProgramList_", 0) != 0) continue;
    const std::string text = ReadFile(entry.path());
    const std::string mark = " Query.SQL.Text :";
    const size_t at = text.rfind(mark);
    if (at == std::string::npos) continue;
    // The entry runs to the next stamped line: "[" and a year.
    size_t end = at;
    for (;;) {
      end = text.find("\r\n[", end + 1);
      if (end == std::string::npos ||
          (end + 7 <= text.size() && isdigit(static_cast<unsigned char>(text[end + 3])) &&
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

// A libpq connection held for the run.
class Pq {
 public:
  explicit Pq(const Options& o) {
    const std::string info = "host=127.0.0.1 port=" + std::to_string(o.port) + " dbname=" + o.database +
                             " user=" + o.user + " password=" + o.password;
    conn_ = PQconnectdb(info.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(std::string("libpq: ") + PQerrorMessage(conn_));
  }
  ~Pq() { PQfinish(conn_); }
  Pq(const Pq&) = delete;
  Pq& operator=(const Pq&) = delete;

  // The statement run to its end, every cell of every row read as text.
  // Returns the number of rows; `bytes` receives the length of all texts.
  long ReadAll(const std::string& sql, size_t* bytes) {
    PGresult* result = PQexec(conn_, sql.c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      const std::string message = PQresultErrorMessage(result);
      PQclear(result);
      throw std::runtime_error("libpq: " + message + sql);
    }
    const int rows = PQntuples(result), columns = PQnfields(result);
    size_t total = 0;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        if (PQgetvalue(result, r, c) != nullptr) total += static_cast<size_t>(PQgetlength(result, r, c));
      }
    PQclear(result);
    *bytes = total;
    return rows;
  }

  std::vector<std::string> Column(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    std::vector<std::string> values;
    if (PQresultStatus(result) == PGRES_TUPLES_OK)
      for (int r = 0; r < PQntuples(result); ++r) values.emplace_back(PQgetvalue(result, r, 0));
    PQclear(result);
    return values;
  }

 private:
  PGconn* conn_ = nullptr;
};

const char kHead[] = "<?xml version=\"1.0\" encoding=\"GB2312\"?>";

std::string WholeTableRequest(const std::string& company) {
  return std::string(kHead) + "<Request><Factory>" + company +
         "</Factory><Seperator>|</Seperator><DateFormat>yyyy-mm-dd hh:nn:ss</DateFormat>"
         "<PropertyList>NO001|NO002|NO003|NP002|NP003|NP004</PropertyList></Request>";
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

std::string HelpRequest(const std::string& company) {
  return std::string(kHead) + "<Request><Factory>" + company + "</Factory><Seperator>|</Seperator></Request>";
}

long CountOf(std::string_view text, std::string_view pattern) {
  long n = 0;
  for (size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1)) ++n;
  return n;
}

// Throws unless the response reports success (with `rows` rows when `rows`
// is not negative).
void CheckResponse(std::string_view response, long rows, const std::string& what) {
  if (response.find("<Status>0</Status>") == std::string_view::npos)
    throw std::runtime_error(what + ": the response reports a failure: " + std::string(response.substr(0, 600)));
  if (rows >= 0 && CountOf(response, "<Row ") != rows)
    throw std::runtime_error(what + ": " + std::to_string(CountOf(response, "<Row ")) + " rows instead of " +
                             std::to_string(rows));
}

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

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

double TimeMs(const std::function<void()>& work) {
  const int64_t t0 = NowNanos();
  work();
  return Ms(NowNanos() - t0);
}

// Requests per second of `rounds` rounds of `count` calls each.
Stats Rate(const std::function<void()>& serve, long count, int rounds) {
  std::vector<double> rates;
  for (int k = 0; k < rounds; ++k) {
    const int64_t t0 = NowNanos();
    for (long i = 0; i < count; ++i) serve();
    rates.push_back(static_cast<double>(count) * 1e9 / static_cast<double>(std::max<int64_t>(NowNanos() - t0, 1)));
  }
  return Summary(rates);
}

std::string Triple(const Stats& s, const char* format) {
  char a[32], b[32], c[32], text[128];
  snprintf(a, sizeof a, format, s.median);
  snprintf(b, sizeof b, format, s.min);
  snprintf(c, sizeof c, format, s.max);
  snprintf(text, sizeof text, "%s (%s-%s)", a, b, c);
  return text;
}

int Main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  const fs::path root = fs::absolute(o.work);
  const fs::path module_file = MakeInstallation(o, root);
  std::unique_ptr<Server> server =
      LoadModule(module_file.string(), "<Params><Factory>" + o.company + "</Factory></Params>");
  Pq pq(o);

  // A first run: checks the response and gives the statement it ran.
  const std::string request = WholeTableRequest(o.company);
  const std::string first(server->Serve("GetData", request));
  CheckResponse(first, o.rows, "the whole GetData");
  const std::string statement = LastStatement(root);
  size_t bytes = 0;
  if (const long got = pq.ReadAll(statement, &bytes); got != o.rows)
    throw std::runtime_error("libpq read " + std::to_string(got) + " rows of " + statement);

  std::vector<double> module_ms, libpq_ms, set_ms, execute_ms, get_ms;
  for (int k = 0; k < o.repeat; ++k) {
    auto module = [&] {
      size_t size = 0;
      StepTimes steps;
      module_ms.push_back(TimeMs([&] { size = server->Serve("GetData", request, &steps).size(); }));
      set_ms.push_back(Ms(steps.set_xml));
      execute_ms.push_back(Ms(steps.execute));
      get_ms.push_back(Ms(steps.get_xml));
      if (size != first.size()) throw std::runtime_error("the response changed size between runs");
    };
    auto libpq = [&] { libpq_ms.push_back(TimeMs([&] { pq.ReadAll(statement, &bytes); })); };
    if (k % 2 == 0) {
      module();
      libpq();
    } else {
      libpq();
      module();
    }
  }
  const Stats module = Summary(module_ms), libpq = Summary(libpq_ms);
  const double ratio = module.median / libpq.median;

  // The small requests: five shifts with two periods or more.
  const std::vector<std::string> codes =
      pq.Column("SELECT NP001 FROM \"" + o.schema + "\".PALNP WHERE NP002 = 2 ORDER BY NP001 LIMIT 5");
  if (codes.size() != 5) throw std::runtime_error("the company has too few shifts with two periods");
  const std::string small = SmallRequest(o.company, codes);
  CheckResponse(server->Serve("GetData", small), 10, "the small GetData");
  const Stats small_rate =
      Rate([&] { CheckResponse(server->Serve("GetData", small), -1, "the small GetData"); }, o.small, o.rounds);
  const std::string help = HelpRequest(o.company);
  CheckResponse(server->Serve("Help", help), -1, "Help");
  const Stats help_rate = Rate([&] { server->Serve("Help", help); }, o.small, o.rounds);

  printf("PostgreSQL through psqlODBC (module %s) next to libpq, one process, %d runs each alternating\n",
         o.module.c_str(), o.repeat);
  printf("  whole GetData, %ld rows, 6 columns, \"yyyy-mm-dd hh:nn:ss\" (response %zu bytes)\n", o.rows,
         first.size());
  printf("    module  %s ms\n", Triple(module, "%.1f").c_str());
  printf("            SetXML %.2f ms, Execute %.1f ms, GetXML %.1f ms (medians)\n", Summary(set_ms).median,
         Summary(execute_ms).median, Summary(get_ms).median);
  printf("    libpq   %s ms  (PQexec, PQgetvalue of every cell, %zu bytes of text)\n",
         Triple(libpq, "%.1f").c_str(), bytes);
  printf("    module / libpq  %.2f  (target at most 2: %s)\n", ratio, ratio <= 2.0 ? "met" : "not met");
  printf("  small GetData (10 rows, two-level condition)  %s requests/s  (%d rounds of %ld)\n",
         Triple(small_rate, "%.0f").c_str(), o.rounds, o.small);
  printf("  Help  %s requests/s  (%d rounds of %ld)\n", Triple(help_rate, "%.0f").c_str(), o.rounds, o.small);
  printf("  statement: %s\n", statement.c_str());
  fflush(stdout);

  server.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace
}  // namespace shift::bench

int main(int argc, char** argv) {
  try {
    return shift::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "postgres_bench: %s\n", e.what());
    return 1;
  }
}
