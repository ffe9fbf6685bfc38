// postgres_bench: the module on PostgreSQL through psqlODBC and through its
// own driver over libpq, next to the cost of the same statement read
// through libpq and through ODBC alone, in one process and one run.
//
//   postgres_bench --module FILE --work DIR --port N [--password TEXT]
//                  --company CODE --schema NAME --rows N
//                  [--user NAME] [--database NAME] [--repeat R] [--small K] [--rounds M]
//                  [--native-only]
//
// The company CODE of KVTMB names the schema NAME that holds PALNO and
// PALNP, whose join has N rows. The program lays out two gateway
// installations in DIR (configuration pointing at 127.0.0.1:N with the
// scrambled password, one through psqlODBC, one with Provider=PostgreSQL;
// KeepLog off, the object definition file in the module's code page, a
// copy of the module each) and serves through the binary interface:
//   odbc, native  the whole GetData of all six columns with the date
//                 picture "yyyy-mm-dd hh:nn:ss" (input pool SetXML,
//                 Execute, output pool GetXML) on each installation;
//   libpq         the statement the module ran (its "ProgramList" alert
//                 log, each "DB.." prefix written as the schema "DB".),
//                 PQexec'd on a connection kept open, every cell read with
//                 PQgetvalue: the floor;
// R times each (default 9), the order turning each round. Then, R times
// each, what the drivers themselves cost for the statement: libpq in
// single-row mode; ODBC with SQLGetData of every cell (as the ODBC driver
// reads), with bound columns and row arrays of 1000, and with those and
// psqlODBC's cursor (UseDeclareFetch=1, Fetch=1000); the native driver's
// statement (platform/drivers/Driver.h) with GetText of every cell. Then
// M rounds (default 5) of K small GetData requests (10 rows, a two-level
// condition) on each installation, and of K Help requests. DIR is removed
// at the end. Without --password the password is taken from the
// environment variable SHIFT_PG_PASSWORD.
#include <iconv.h>
#include <libpq-fe.h>
#include <sql.h>
#include <sqlext.h>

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
#include "platform/drivers/Driver.h"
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
  bool odbc = true;  // --native-only: the ODBC installation and floors left out (for profiles)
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
    else if (arg == "--native-only") o.odbc = false;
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
// the scrambled password through psqlODBC or, with `native`, through the
// module's own driver. Returns the module file's place in it. The settings
// file (the last one made is the one in force) names `log_root` as the
// installation whose logs the modules write.
fs::path MakeInstallation(const Options& o, const fs::path& root, bool native, const fs::path& log_root) {
  fs::remove_all(root);
  fs::create_directories(root / "Modi" / "Obj");
  const std::string server = std::string(native ? "Provider=PostgreSQL" : "Driver={PostgreSQL Unicode}") +
                             ";Server=127.0.0.1;Port=" + std::to_string(o.port) + ";Database=" + o.database +
                             ";UID=" + o.user;
  WriteFile(root / "GatewayConfig.ini", "[Connection]\r\nProvider=\"" + server + ";Password=" +
                                            EncodePassword(o.password) +
                                            "\"\r\n[Options]\r\nKeepLog=0\r\nAutoTrunc=1\r\n");
  WriteFile(root / "settings.ini",
            "[Software\\KVT\\Tarvell]\nClientPath=" + log_root.string() + "\n\n[Locale]\nDateSeparator=-\n"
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

  // The same in single-row mode: one result per row, as the native driver
  // reads.
  long ReadSingleRows(const std::string& sql, size_t* bytes) {
    if (PQsendQuery(conn_, sql.c_str()) != 1 || PQsetSingleRowMode(conn_) != 1)
      throw std::runtime_error(std::string("libpq: ") + PQerrorMessage(conn_));
    long rows = 0;
    size_t total = 0;
    while (PGresult* result = PQgetResult(conn_)) {
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_SINGLE_TUPLE) {
        ++rows;
        for (int c = 0; c < PQnfields(result); ++c) total += static_cast<size_t>(PQgetlength(result, 0, c));
      } else if (status != PGRES_TUPLES_OK) {
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        throw std::runtime_error("libpq: " + message);
      }
      PQclear(result);
    }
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

// An ODBC connection through psqlODBC held for the run (the options the
// ODBC driver gives it, and `extra`).
class Odbc {
 public:
  Odbc(const Options& o, const std::string& extra) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    std::string text = "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(o.port) +
                       ";Database=" + o.database + ";UID=" + o.user + ";PWD=" + o.password + ";Protocol=7.4-0" + extra;
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT)))
      throw std::runtime_error("ODBC: cannot connect");
  }
  ~Odbc() {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  Odbc(const Odbc&) = delete;
  Odbc& operator=(const Odbc&) = delete;

  // The statement run to its end; with `array` 0 every cell read with
  // SQLGetData, otherwise into bound columns `array` rows at a time.
  long Read(const std::string& sql, int array, size_t* bytes) {
    SQLHSTMT stmt = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    std::string text = sql;
    if (!SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS))) {
      SQLFreeHandle(SQL_HANDLE_STMT, stmt);
      throw std::runtime_error("ODBC: the statement failed");
    }
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    long rows = 0;
    size_t total = 0;
    if (array == 0) {
      char cell[4096];
      while (SQL_SUCCEEDED(SQLFetch(stmt))) {
        ++rows;
        for (SQLUSMALLINT c = 1; c <= columns; ++c) {
          SQLLEN indicator = 0;
          if (SQL_SUCCEEDED(SQLGetData(stmt, c, SQL_C_CHAR, cell, sizeof cell, &indicator)) && indicator > 0)
            total += static_cast<size_t>(indicator);
        }
      }
    } else {
      constexpr SQLLEN kWidth = 256;
      std::vector<std::vector<char>> data(static_cast<size_t>(columns), std::vector<char>(kWidth * array));
      std::vector<std::vector<SQLLEN>> lengths(static_cast<size_t>(columns), std::vector<SQLLEN>(array));
      SQLULEN fetched = 0;
      SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0);
      SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(array)), 0);
      SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
      for (SQLUSMALLINT c = 1; c <= columns; ++c)
        SQLBindCol(stmt, c, SQL_C_CHAR, data[c - 1].data(), kWidth, lengths[c - 1].data());
      while (SQL_SUCCEEDED(SQLFetch(stmt))) {
        rows += static_cast<long>(fetched);
        for (SQLUSMALLINT c = 0; c < columns; ++c)
          for (SQLULEN r = 0; r < fetched; ++r)
            if (lengths[c][r] > 0) total += static_cast<size_t>(lengths[c][r]);
      }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    *bytes = total;
    return rows;
  }

 private:
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
};

// The native driver's statement alone, every cell read with GetText.
long ReadNative(db::Session& session, const std::string& sql, size_t* bytes) {
  std::unique_ptr<db::Statement> statement = session.Prepare(sql, nullptr);
  long rows = 0;
  size_t total = 0;
  for (bool row = statement->Execute(); row; row = statement->Fetch()) {
    ++rows;
    const int columns = static_cast<int>(statement->Columns().size());
    for (int c = 0; c < columns; ++c) {
      std::string_view text;
      if (statement->GetText(c, &text)) total += text.size();
    }
  }
  statement->Reset();
  *bytes = total;
  return rows;
}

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
  fs::remove_all(root);
  const fs::path odbc_root = root / "odbc", native_root = root / "native";
  const fs::path odbc_module = MakeInstallation(o, odbc_root, false, odbc_root);
  const fs::path native_module = MakeInstallation(o, native_root, true, odbc_root);
  const std::string init = "<Params><Factory>" + o.company + "</Factory></Params>";
  std::unique_ptr<Server> native = LoadModule(native_module.string(), init);
  std::unique_ptr<Server> odbc = o.odbc ? LoadModule(odbc_module.string(), init) : nullptr;
  Pq pq(o);

  // A first run of each: checks the responses, which are the same, and
  // gives the statement they ran.
  const std::string request = WholeTableRequest(o.company);
  const std::string first(native->Serve("GetData", request));
  CheckResponse(first, o.rows, "the whole GetData through the native driver");
  const std::string statement = LastStatement(odbc_root);
  if (odbc != nullptr && odbc->Serve("GetData", request) != first)
    throw std::runtime_error("the whole GetData through the native driver differs from the one through ODBC");
  size_t bytes = 0;
  if (const long got = pq.ReadAll(statement, &bytes); got != o.rows)
    throw std::runtime_error("libpq read " + std::to_string(got) + " rows of " + statement);

  struct Side {
    const char* name;
    Server* server;
    std::vector<double> ms, set, execute, get;
  };
  Side sides[2] = {{"odbc", odbc.get(), {}, {}, {}, {}}, {"native", native.get(), {}, {}, {}, {}}};
  std::vector<double> libpq_ms;
  for (int k = 0; k < o.repeat; ++k) {
    // The order turns each round: odbc native libpq, native libpq odbc, ...
    for (int step = 0; step < 3; ++step) {
      const int which = (k + step) % 3;
      if (which == 2) {
        libpq_ms.push_back(TimeMs([&] { pq.ReadAll(statement, &bytes); }));
        continue;
      }
      Side& side = sides[which];
      if (side.server == nullptr) continue;
      size_t size = 0;
      StepTimes steps;
      side.ms.push_back(TimeMs([&] { size = side.server->Serve("GetData", request, &steps).size(); }));
      side.set.push_back(Ms(steps.set_xml));
      side.execute.push_back(Ms(steps.execute));
      side.get.push_back(Ms(steps.get_xml));
      if (size != first.size()) throw std::runtime_error("the response changed size between runs");
    }
  }
  const Stats libpq = Summary(libpq_ms);

  // What the drivers cost for the statement alone.
  struct Floor {
    std::string name;
    std::function<long(size_t*)> read;
    Stats ms;
  };
  Odbc plain(o, ""), cursor(o, ";UseDeclareFetch=1;Fetch=1000");
  db::ConnectOptions connect_options;
  std::unique_ptr<db::Session> session =
      db::Connect("Provider=PostgreSQL;Server=127.0.0.1;Port=" + std::to_string(o.port) + ";Database=" + o.database +
                      ";UID=" + o.user + ";PWD=" + o.password,
                  "", connect_options);
  std::vector<Floor> floors = {
      {"libpq single-row mode", [&](size_t* b) { return pq.ReadSingleRows(statement, b); }, {}},
      {"ODBC SQLGetData of every cell", [&](size_t* b) { return plain.Read(statement, 0, b); }, {}},
      {"ODBC bound columns, row arrays of 1000", [&](size_t* b) { return plain.Read(statement, 1000, b); }, {}},
      {"ODBC the same, UseDeclareFetch=1;Fetch=1000", [&](size_t* b) { return cursor.Read(statement, 1000, b); }, {}},
      {"native driver, GetText of every cell", [&](size_t* b) { return ReadNative(*session, statement, b); }, {}},
  };
  for (Floor& floor : floors) {
    if (!o.odbc && floor.name.rfind("ODBC", 0) == 0) continue;
    std::vector<double> times;
    for (int k = 0; k < o.repeat; ++k) {
      size_t read_bytes = 0;
      long rows = 0;
      times.push_back(TimeMs([&] { rows = floor.read(&read_bytes); }));
      if (rows != o.rows) throw std::runtime_error(floor.name + " read " + std::to_string(rows) + " rows");
    }
    floor.ms = Summary(times);
  }

  // The small requests: five shifts with two periods or more.
  const std::vector<std::string> codes =
      pq.Column("SELECT NP001 FROM \"" + o.schema + "\".PALNP WHERE NP002 = 2 ORDER BY NP001 LIMIT 5");
  if (codes.size() != 5) throw std::runtime_error("the company has too few shifts with two periods");
  const std::string small = SmallRequest(o.company, codes);
  Stats small_rate[2];
  for (int i = 0; i < 2; ++i) {
    Server* server = sides[i].server;
    if (server == nullptr) continue;
    CheckResponse(server->Serve("GetData", small), 10, "the small GetData");
    small_rate[i] =
        Rate([&] { CheckResponse(server->Serve("GetData", small), -1, "the small GetData"); }, o.small, o.rounds);
  }
  // The floor of a small request: its statement alone through libpq (the
  // statement the last small request ran).
  const std::string small_statement = LastStatement(odbc_root);
  size_t small_bytes = 0;
  if (const long got = pq.ReadAll(small_statement, &small_bytes); got != 10)
    throw std::runtime_error("libpq read " + std::to_string(got) + " rows of " + small_statement);
  const Stats small_floor = Rate([&] { pq.ReadAll(small_statement, &small_bytes); }, o.small, o.rounds);
  const std::string help = HelpRequest(o.company);
  CheckResponse(native->Serve("Help", help), -1, "Help");
  const Stats help_rate = Rate([&] { native->Serve("Help", help); }, o.small, o.rounds);

  printf("PostgreSQL through psqlODBC and through the native driver (module %s) next to libpq,\n"
         "one process, %d runs each, the order turning\n",
         o.module.c_str(), o.repeat);
  printf("  whole GetData, %ld rows, 6 columns, \"yyyy-mm-dd hh:nn:ss\" (response %zu bytes, the same on both)\n",
         o.rows, first.size());
  for (const Side& side : sides) {
    if (side.server == nullptr) continue;
    const Stats total = Summary(side.ms);
    const double ratio = total.median / libpq.median;
    printf("    %-7s %s ms  SetXML %.2f, Execute %.1f, GetXML %.1f ms (medians); / libpq %.2f (target at most "
           "1.5: %s)\n",
           side.name, Triple(total, "%.1f").c_str(), Summary(side.set).median, Summary(side.execute).median,
           Summary(side.get).median, ratio, ratio <= 1.5 ? "met" : "not met");
  }
  printf("    libpq   %s ms  (PQexec, PQgetvalue of every cell, %zu bytes of text)\n", Triple(libpq, "%.1f").c_str(),
         bytes);
  printf("  the statement alone through each driver\n");
  for (const Floor& floor : floors)
    if (floor.ms.median > 0)
      printf("    %-45s %s ms  (/ libpq %.2f)\n", floor.name.c_str(), Triple(floor.ms, "%.1f").c_str(),
           floor.ms.median / libpq.median);
  for (int i = 0; i < 2; ++i)
    if (sides[i].server != nullptr)
      printf("  small GetData (10 rows, two-level condition), %-7s %s requests/s  (%d rounds of %ld; target at least "
           "3000: %s)\n",
           sides[i].name, Triple(small_rate[i], "%.0f").c_str(), o.rounds, o.small,
           small_rate[i].median >= 3000 ? "met" : "not met");
  printf("  small statement alone through libpq (PQexec, every cell read) %s statements/s\n",
         Triple(small_floor, "%.0f").c_str());
  printf("  Help  %s requests/s  (%d rounds of %ld)\n", Triple(help_rate, "%.0f").c_str(), o.rounds, o.small);
  printf("  statement: %s\n", statement.c_str());
  fflush(stdout);

  session.reset();
  odbc.reset();
  native.reset();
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
