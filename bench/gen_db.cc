// gen_db: writes a company database for benchmarks, with the schema of the
// demo installation (demo/sql/schema/company.sql): work shifts in PALNO and
// their periods in PALNP, so that the shift query's join of the two tables
// has exactly the requested number of rows.
//
//   gen_db [--rows N] [--variant V] [--master FILE [--code CODE]] COMPANY.db
//
//   --rows N       rows of the join PALNO LEFT JOIN PALNP (default 100000,
//                  at most 1679616)
//   --variant V    which of the pseudo-random contents to write (default 1);
//                  the same variant and row count give the same database
//   --master FILE  also write a master database with KVTMB naming the
//                  company database (the file name of COMPANY.db without
//                  its extension) under the code CODE (default "01")
//
// Existing files are replaced. Shifts have 0 to 4 periods (a shift without
// periods is one join row with empty period columns); names, remarks and
// period descriptions have realistic lengths, some in Chinese, and some
// columns are null. Texts are stored as UTF-8, the encoding of SQLite text;
// every Chinese character is one of GBK, the module's code page.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gen_db_schema.h"

namespace {

constexpr long kMaxRows = 36L * 36 * 36 * 36;  // one 4-character code per shift at worst

[[noreturn]] void Die(const std::string& message) {
  fprintf(stderr, "gen_db: %s\n", message.c_str());
  exit(2);
}

// A small deterministic generator (xorshift64*), so that a variant always
// gives the same database.
class Random {
 public:
  explicit Random(uint64_t variant) : state_(variant * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  // 0 .. n-1
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  bool Percent(int p) { return Below(100) < p; }

 private:
  uint64_t state_;
};

class Database {
 public:
  explicit Database(const std::string& file) : file_(file) {
    std::remove(file.c_str());
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK)
      Die("cannot open " + file + ": " + Error());
    Exec("PRAGMA journal_mode=OFF");
    Exec("PRAGMA synchronous=OFF");
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error != nullptr ? error : "";
      sqlite3_free(error);
      Die(file_ + ": " + message);
    }
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
      Die(file_ + ": " + Error());
    return statement;
  }
  // Runs a prepared insert once and makes it ready for the next row.
  void Step(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) Die(file_ + ": " + Error());
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
  std::string Error() const { return sqlite3_errmsg(db_); }

 private:
  std::string file_;
  sqlite3* db_ = nullptr;
};

void BindText(sqlite3_stmt* statement, int column, const std::string& text) {
  sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Names of shifts: Chinese ones (at most 5 characters, 10 bytes in GBK) and
// English ones, each followed by a number so that codes and names differ.
const char* const kShiftNames[] = {
    "早班", "中班", "夜班", "常日班", "行政班", "弹性班", "白班", "两班倒白班", "两班倒夜班",
    "Day shift", "Night shift", "Early line", "Late line", "Office day", "Weekend crew",
};
const char* const kRemarks[] = {
    "周一至周五", "三班制，含夜班津贴", "核心时间 10:00-16:00", "十二小时制",
    "Monday to Friday", "Peak season only", "Includes a paid meal break of 30 minutes",
    "仓储部门适用，节假日另行安排",
};
const char* const kPeriodNotes[] = {
    "上午", "下午", "晚间", "跨零点", "连续作业，就餐不停线", "Morning", "Afternoon",
    "Overtime allowed with approval", "Line maintenance in the first 15 minutes",
};
const char* const kUsers[] = {"admin", "hr01", "hr02", "zhangli", "wangfang", "ops"};

template <size_t N>
const char* Pick(Random& random, const char* const (&items)[N]) {
  return items[random.Below(static_cast<int>(N))];
}

std::string Code(long index) {
  const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string code(4, '0');
  for (int i = 3; i >= 0; --i) {
    code[i] = digits[index % 36];
    index /= 36;
  }
  return code;
}

// "hh:nn" of a number of minutes after midnight (of this day or a later one).
std::string Clock(int minutes) {
  int hour = (minutes / 60) % 24, minute = minutes % 60;
  return {static_cast<char>('0' + hour / 10), static_cast<char>('0' + hour % 10), ':',
          static_cast<char>('0' + minute / 10), static_cast<char>('0' + minute % 10)};
}

// A date-time text "yyyy-mm-dd hh:nn:ss", `days` days after 1 January 2003.
std::string Date(int days, int minutes) {
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = 2003;
  for (;;) {
    int length = (year % 4 == 0) ? 366 : 365;
    if (days < length) break;
    days -= length;
    ++year;
  }
  int month = 0;
  for (;; ++month) {
    int length = kMonthDays[month] + (month == 1 && year % 4 == 0 ? 1 : 0);
    if (days < length) break;
    days -= length;
  }
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:00", year, month + 1, days + 1, minutes / 60,
           minutes % 60);
  return text;
}

// The number of periods of the next shift: 0 to 4, mostly 2.
int PeriodCount(Random& random) {
  int roll = random.Below(100);
  if (roll < 5) return 0;
  if (roll < 25) return 1;
  if (roll < 75) return 2;
  if (roll < 95) return 3;
  return 4;
}

void WriteCompany(const std::string& file, long rows, uint64_t variant) {
  Database db(file);
  db.Exec(kCompanySchema);
  db.Exec("BEGIN");
  sqlite3_stmt* shift = db.Prepare(
      "INSERT INTO PALNO (NO001, NO002, NO003, NO004, NO005, NO006, NO007, NO008, NO009) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  sqlite3_stmt* period = db.Prepare(
      "INSERT INTO PALNP (NP001, NP002, NP003, NP004, NP005, NP006, NP007) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  Random random(variant);
  long written = 0;
  long shifts = 0;
  while (written < rows) {
    std::string code = Code(shifts);
    int periods = PeriodCount(random);
    long left = rows - written;
    if (periods > left) periods = static_cast<int>(left);
    written += periods == 0 ? 1 : periods;

    int start = 6 * 60 + 30 * random.Below(28);  // 06:00 .. 19:30
    double total = 0;
    for (int p = 1; p <= periods; ++p) {
      int half_hours = 4 + random.Below(9);  // 2.0 .. 6.0 hours
      int pause = p == periods ? 0 : 30 * random.Below(3);
      sqlite3_bind_text(period, 1, code.data(), 4, SQLITE_TRANSIENT);
      sqlite3_bind_int(period, 2, p);
      sqlite3_bind_double(period, 3, half_hours / 2.0);
      if (!random.Percent(10)) {
        BindText(period, 4,
                 Clock(start) + "-" + Clock(start + 30 * half_hours) + " " + Pick(random, kPeriodNotes));
      }
      BindText(period, 5, Clock(start));
      BindText(period, 6, Clock(start + 30 * half_hours));
      sqlite3_bind_int(period, 7, pause);
      db.Step(period);
      total += half_hours / 2.0;
      start += 30 * half_hours + pause;
    }

    BindText(shift, 1, code);
    BindText(shift, 2, std::string(Pick(random, kShiftNames)) + " " + std::to_string(shifts + 1));
    if (!random.Percent(3)) BindText(shift, 3, Date(random.Below(730), 0));
    if (periods > 0) sqlite3_bind_double(shift, 4, total);
    BindText(shift, 5, start >= 24 * 60 ? "Y" : "N");
    sqlite3_bind_int(shift, 6, 5 * random.Below(7));
    if (!random.Percent(40)) BindText(shift, 7, Pick(random, kRemarks));
    BindText(shift, 8, Pick(random, kUsers));
    BindText(shift, 9, Date(random.Below(730), 8 * 60 + random.Below(600)));
    db.Step(shift);
    ++shifts;
  }
  sqlite3_finalize(shift);
  sqlite3_finalize(period);
  db.Exec("COMMIT");
  printf("%s: %ld shifts, %ld rows of the shift query\n", file.c_str(), shifts, written);
}

void WriteMaster(const std::string& file, const std::string& code, const std::string& database) {
  Database db(file);
  db.Exec(kMasterSchema);
  sqlite3_stmt* insert = db.Prepare(
      "INSERT INTO KVTMB (MB001, MB002, MB003, MB004, MB008, MB009) "
      "VALUES (?, ?, ?, ?, '2003-01-01 00:00:00', 'Y')");
  BindText(insert, 1, code);
  BindText(insert, 2, "基准测试公司 " + database);
  BindText(insert, 3, database);
  BindText(insert, 4, "基准测试");
  db.Step(insert);
  sqlite3_finalize(insert);
  printf("%s: company %s in database %s\n", file.c_str(), code.c_str(), database.c_str());
}

[[noreturn]] void Usage(const std::string& problem) {
  fprintf(stderr,
          "gen_db: %s\n"
          "usage: gen_db [--rows N] [--variant V] [--master FILE [--code CODE]] COMPANY.db\n",
          problem.c_str());
  exit(2);
}

long Number(const char* text, const char* option) {
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0) Usage(std::string("bad number for ") + option);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 100000;
  uint64_t variant = 1;
  std::string master, code = "01", company;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--rows") {
      rows = Number(value(), "--rows");
    } else if (arg == "--variant") {
      variant = static_cast<uint64_t>(Number(value(), "--variant"));
    } else if (arg == "--master") {
      master = value();
    } else if (arg == "--code") {
      code = value();
    } else if (!arg.empty() && arg[0] == '-') {
      Usage("unknown option " + arg);
    } else if (company.empty()) {
      company = arg;
    } else {
      Usage("more than one company database given");
    }
  }
  if (company.empty()) Usage("no company database given");
  if (rows < 1 || rows > kMaxRows) Usage("--rows must be between 1 and " + std::to_string(kMaxRows));

  WriteCompany(company, rows, variant);
  if (!master.empty()) {
    std::string name = company.substr(company.find_last_of('/') + 1);
    name = name.substr(0, name.find_last_of('.'));
    WriteMaster(master, code, name);
  }
  return 0;
}
