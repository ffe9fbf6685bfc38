// Failing parts: databases that are missing, unreadable, locked or fail
// between two requests; log folders that cannot be made, a full disk, a
// trace file that cannot be written; and a failure at every step of the
// temporary-table output. Each request is answered (or fails with a clear
// message), the next one after recovery succeeds, and nothing is left
// half-written.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/DataController.h"
#include "data/GlobleParams.h"
#include "data/Trace.h"
#include "platform/Env.h"
#include "tests/reliability/reliability_fixture.h"

namespace shift::test {
namespace {

namespace fs = std::filesystem;

// A VFS over SQLite's default one that makes file operations fail on
// demand: the n-th operation from now (FailAt), or every one (FailAll).
// Registered as the default VFS for its lifetime, so every connection
// opened meanwhile (the library's too) goes through it. Opening, reading,
// writing, truncating, syncing, sizing and deleting files count.
class FaultVfs {
 public:
  FaultVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "fault";
    vfs_.szOsFile = static_cast<int>(sizeof(File) + base_->szOsFile);
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    vfs_.xDelete = &Delete;
    instance_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FaultVfs() {
    sqlite3_vfs_unregister(&vfs_);
    instance_ = nullptr;
  }

  // The n-th counted operation from now fails (n >= 1); 0: none fails.
  void FailAt(long n) {
    countdown_ = n;
    fired_ = false;
  }
  void FailAll(bool on) { fail_all_ = on; }
  bool Fired() const { return fired_; }
  // Counted operations so far.
  long Operations() const { return operations_; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;  // follows this struct in the same allocation
  };

  static bool Fail() {
    FaultVfs* v = instance_;
    ++v->operations_;
    if (v->fail_all_) return true;
    if (v->countdown_ > 0 && --v->countdown_ == 0) {
      v->fired_ = true;
      return true;
    }
    return false;
  }
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<FaultVfs*>(vfs->pAppData);
    auto* wrapper = reinterpret_cast<File*>(file);
    wrapper->base.pMethods = nullptr;
    if (Fail()) return SQLITE_CANTOPEN;
    wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
    int rc = self->base_->xOpen(self->base_, name, wrapper->real, flags, out_flags);
    if (rc == SQLITE_OK) wrapper->base.pMethods = &kMethods;
    return rc;
  }
  static int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    if (Fail()) return SQLITE_IOERR_DELETE;
    auto* self = static_cast<FaultVfs*>(vfs->pAppData);
    return self->base_->xDelete(self->base_, name, sync_dir);
  }

  static int Close(sqlite3_file* f) {
    sqlite3_file* real = Real(f);
    return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  }
  static int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    if (Fail()) return SQLITE_IOERR_READ;
    return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
  }
  static int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    if (Fail()) return SQLITE_IOERR_WRITE;
    return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (Fail()) return SQLITE_IOERR_TRUNCATE;
    return Real(f)->pMethods->xTruncate(Real(f), size);
  }
  static int Sync(sqlite3_file* f, int flags) {
    if (Fail()) return SQLITE_IOERR_FSYNC;
    return Real(f)->pMethods->xSync(Real(f), flags);
  }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    if (Fail()) return SQLITE_IOERR_FSTAT;
    return Real(f)->pMethods->xFileSize(Real(f), size);
  }
  static int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
  static int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
  static int CheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
  }
  static int FileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
  }
  static int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
  static int DeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
  }

  // Version 1: no shared memory, so no WAL and no memory mapping.
  static constexpr sqlite3_io_methods kMethods = {
      1, &Close, &Read, &Write, &Truncate, &Sync, &FileSize, &Lock, &Unlock,
      &CheckReservedLock, &FileControl, &SectorSize, &DeviceCharacteristics,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

  static inline FaultVfs* instance_ = nullptr;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  long countdown_ = 0;
  bool fail_all_ = false;
  bool fired_ = false;
  long operations_ = 0;
};

// An environment whose n-th file append from now fails.
class FailingAppends : public EnvWrapper {
 public:
  FailingAppends() : EnvWrapper(Env::Default()) { previous_ = Env::Install(this); }
  ~FailingAppends() override { Env::Install(previous_); }
  void FailAt(long n) { countdown_ = n; }
  long Appends() const { return appends_; }
  // What the last failed append would have written.
  const std::string& Lost() const { return lost_; }
  bool AppendToFile(const std::string& path, std::string_view data) override {
    ++appends_;
    if (countdown_ > 0 && --countdown_ == 0) {
      lost_.assign(data);
      return false;
    }
    return EnvWrapper::AppendToFile(path, data);
  }

 private:
  Env* previous_ = nullptr;
  long countdown_ = 0;
  long appends_ = 0;
  std::string lost_;
};

// The VFS of the test program: made on first use and kept to the end, so
// that it outlives every connection opened through it.
FaultVfs& Vfs() {
  static FaultVfs* vfs = new FaultVfs();
  return *vfs;
}

class FaultTest : public ReliabilityTest {
 protected:
  std::string CompanyRequest(const std::string& factory) {
    return "<R><Seperator>|</Seperator><Factory>" + factory +
           "</Factory><PropertyList>NO001|NO002</PropertyList><OrderList>NO001</OrderList></R>";
  }
  // The data controller starts again without a connection, as after a
  // new load of the library.
  void Reload() {
    business_.reset();
    LibraryFinalize();
    LibraryInitialize();
    NewBusinessOrFailure();
  }
  std::string NewBusinessOrFailure() {
    try {
      NewBusiness();
    } catch (const Exception& e) {
      return e.Message();
    }
    return {};
  }
  // No journal or temporary file of SQLite stays beside the databases.
  void ExpectNoLeftovers() {
    for (const auto& entry : fs::directory_iterator(lib_.Root() + "Data")) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.size() > 3 && name.substr(name.size() - 3) == ".db") << name;
    }
  }
};

struct DatabaseFault {
  const char* name;
  std::string factory;
  // Breaks the installation; the second request then meets the fault.
  std::function<void()> fail;
  std::function<void()> heal;
  // The data controller starts afresh after `fail` (the library is
  // loaded anew), so the fault meets a new connection.
  bool reload = false;
};

TEST_F(FaultTest, DatabaseFailuresAreReportedAndRecoveredFrom) {
  // The library connects again, through the VFS.
  FaultVfs& vfs = Vfs();
  Reload();
  const std::string data = lib_.Root() + "Data/";
  auto move = [&](const std::string& from, const std::string& to) {
    return [=] { fs::rename(data + from, data + to); };
  };
  sqlite3* writer = nullptr;
  std::string saved;
  const std::vector<DatabaseFault> faults = {
      {"master database missing at load", "01", move("master.db", "master.away"),
       move("master.away", "master.db"), true},
      {"master database that is no database", "01",
       [&] {
         fs::rename(data + "master.db", data + "master.away");
         lib_.Env().WriteFile("Data/master.db", std::string(8192, 'x'));
       },
       [&] {
         fs::remove(data + "master.db");
         fs::rename(data + "master.away", data + "master.db");
       },
       true},
      {"master database that is a folder", "01",
       [&] {
         fs::rename(data + "master.db", data + "master.away");
         fs::create_directory(data + "master.db");
       },
       [&] {
         fs::remove(data + "master.db");
         fs::rename(data + "master.away", data + "master.db");
       },
       true},
      {"master database that cannot be opened", "01", [&] { vfs.FailAll(true); },
       [&] { vfs.FailAll(false); }, true},
      {"company database missing", "02", move("CO02.db", "CO02.away"), move("CO02.away", "CO02.db"), true},
      {"company database that is no database", "02",
       [&] {
         fs::rename(data + "CO02.db", data + "CO02.away");
         lib_.Env().WriteFile("Data/CO02.db", std::string(8192, 'x'));
       },
       [&] {
         fs::remove(data + "CO02.db");
         fs::rename(data + "CO02.away", data + "CO02.db");
       },
       true},
      {"company database locked by another writer", "01",
       [&] {
         sqlite3_open((data + "CO01.db").c_str(), &writer);
         sqlite3_exec(writer, "begin exclusive; update CANARY set NOTE = 'locked'", nullptr, nullptr, nullptr);
       },
       [&] {
         sqlite3_exec(writer, "rollback", nullptr, nullptr, nullptr);
         sqlite3_close(writer);
       }},
      {"databases that go away between two requests", "01", [&] { vfs.FailAll(true); },
       [&] { vfs.FailAll(false); }},
  };
  const std::string before = DatabaseState();
  for (const DatabaseFault& f : faults) {
    SCOPED_TRACE(f.name);
    const Answer good = Ask("GetData", CompanyRequest(f.factory));
    ASSERT_EQ(good.status, "0") << good.error;
    ASSERT_GT(good.rows, 0);

    f.fail();
    const auto start = std::chrono::steady_clock::now();
    if (f.reload) Reload();
    const Answer bad = Ask("GetData", CompanyRequest(f.factory));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
    // A failure to connect fails the request's SetXML (the company lookup);
    // any other failure is reported in the response.
    if (bad.refused) {
      EXPECT_NE(bad.refusal, "");
    } else {
      EXPECT_NE(bad.status, "0") << bad.response;
      EXPECT_NE(bad.error, "");
      EXPECT_EQ(bad.rows, 0) << "no rows of the earlier request";
    }
    f.heal();

    // The next request after recovery gets its rows.
    const Answer again = Ask("GetData", CompanyRequest(f.factory));
    EXPECT_EQ(again.status, "0") << again.error;
    EXPECT_EQ(again.response, good.response);
    EXPECT_EQ(DatabaseState(), before);
    ExpectNoLeftovers();
  }
}

// The trace entries and alert-log lines written so far.
size_t LogLines(LibraryScope& lib) {
  size_t n = 0;
  const std::string trace = lib.TraceText();
  for (size_t pos = trace.find("[Class ] = "); pos != std::string::npos; pos = trace.find("[Class ] = ", pos + 1))
    ++n;
  const std::string alert = lib.AlertLogText();
  for (size_t pos = alert.find("\r\n[2004/03/01 "); pos != std::string::npos; pos = alert.find("\r\n[2004/03/01 ", pos + 1))
    ++n;
  return n;
}

struct LogFault {
  const char* name;
  std::function<void()> fail;
  std::function<void()> heal;
  // Whether the request's trace entries and alert-log lines are lost.
  bool trace_lost;
  bool alert_lost;
};

TEST_F(FaultTest, RequestsAreAnsweredWhenLogsCannotBeWritten) {
  const std::string request = CompanyRequest("01");
  const Answer reference = Ask("GetData", request);
  ASSERT_EQ(reference.status, "0") << reference.error;
  ASSERT_NE(lib_.TraceText(), "") << "the trace is on";
  const std::string trace_file = TraceFileName();
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  const std::vector<LogFault> faults = {
      {"log folders that cannot be made",
       [&] {
         fs::rename(lib_.Root() + "bin/Log", lib_.Root() + "bin/Log.away");
         fs::rename(lib_.Root() + "Modi/Log", lib_.Root() + "Modi/Log.away");
         lib_.Env().WriteFile("bin/Log", "a file where the folder belongs");
         lib_.Env().WriteFile("Modi/Log", "a file where the folder belongs");
       },
       [&] {
         fs::remove(lib_.Root() + "bin/Log");
         fs::remove(lib_.Root() + "Modi/Log");
         fs::rename(lib_.Root() + "bin/Log.away", lib_.Root() + "bin/Log");
         fs::rename(lib_.Root() + "Modi/Log.away", lib_.Root() + "Modi/Log");
       },
       true, true},
      {"a full disk",
       [&] {
         signal(SIGXFSZ, SIG_IGN);
         rlimit full = saved;
         full.rlim_cur = 1;
         setrlimit(RLIMIT_FSIZE, &full);
       },
       [&] {
         setrlimit(RLIMIT_FSIZE, &saved);
         signal(SIGXFSZ, SIG_DFL);
       },
       true, true},
      {"a trace file that cannot be opened",
       [&] {
         fs::rename(trace_file, trace_file + ".away");
         fs::create_directory(trace_file);
       },
       [&] {
         fs::remove(trace_file);
         fs::rename(trace_file + ".away", trace_file);
       },
       true, false},
      // It is made writable again and appended to.
      {"a read-only trace file",
       [&] { fs::permissions(trace_file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read); },
       [] {}, false, false},
  };
  for (const LogFault& f : faults) {
    SCOPED_TRACE(f.name);
    const std::string trace_before = lib_.TraceText(), alert_before = lib_.AlertLogText();
    f.fail();
    const Answer answer = Ask("GetData", request);
    const Answer help = Ask("Help", request);
    f.heal();
    EXPECT_EQ(answer.response, reference.response);
    EXPECT_EQ(help.status, "0") << help.error;
    EXPECT_EQ(lib_.TraceText() == trace_before, f.trace_lost);
    EXPECT_EQ(lib_.AlertLogText() == alert_before, f.alert_lost);
    // Logging goes on once the fault is gone.
    const size_t lines = LogLines(lib_);
    EXPECT_EQ(Ask("GetData", request).response, reference.response);
    EXPECT_GT(LogLines(lib_), lines);
  }
}

// The lines of a trace entry or alert log text, as LogLines counts them.
size_t LinesIn(std::string_view data) {
  size_t n = 0;
  for (std::string_view mark : {std::string_view("[Class ] = "), std::string_view("[2004/03/01 ")})
    for (size_t pos = data.find(mark); pos != std::string::npos; pos = data.find(mark, pos + 1)) ++n;
  return n;
}

// Every append that cannot be written loses its own lines alone: the
// response is the same, and every other line of the request is written.
TEST_F(FaultTest, EachLostLogLineIsLostAlone) {
  const std::string request = CompanyRequest("01");
  const std::string reference = Ask("GetData", request).response;
  FailingAppends env;
  const long start = env.Appends();
  const size_t lines = LogLines(lib_);
  Ask("GetData", request);
  const long appends = env.Appends() - start;
  const size_t written = LogLines(lib_) - lines;
  ASSERT_GT(appends, 3);
  for (long n = 1; n <= appends; ++n) {
    SCOPED_TRACE("append " + std::to_string(n) + " fails");
    const size_t before = LogLines(lib_);
    env.FailAt(n);
    EXPECT_EQ(Ask("GetData", request).response, reference);
    const size_t lost = LinesIn(env.Lost());
    EXPECT_GE(lost, 1u);
    EXPECT_EQ(LogLines(lib_) - before, written - lost);
  }
  std::printf("[ log lines ] %ld appends a request, each of them failed once\n", appends);
}

// A failure of the n-th file operation, for every n up to the first run
// that meets none: the call raises or gives the right rows, and leaves no
// table, no transaction and no damage behind; the next call succeeds.
TEST_F(FaultTest, TemporaryTablesSurviveAFailureAtEveryStep) {
  FaultVfs& vfs = Vfs();
  Reload();
  TDataController& controller = *GlobleParams->DataController;
  GlobleParams->Seperator = "|";
  // More rows than SQLite keeps in memory under a small heap limit, so that
  // the inserts write to the files before the rollback.
  struct HeapLimit {
    sqlite3_int64 saved = sqlite3_soft_heap_limit64(128 * 1024);
    ~HeapLimit() { sqlite3_soft_heap_limit64(saved); }
  } heap_limit;
  TDataSet rows;
  rows.AddField("NO001", fkString, 10);
  rows.AddField("NOTE", fkString, 1000);
  rows.AddField("N", fkInteger);
  rows.CreateDataSet();
  for (int i = 0; i < 400; ++i) {
    rows.Append();
    rows.FieldByName("NO001").SetAsString("K" + std::to_string(i % 3));
    rows.FieldByName("NOTE").SetAsString(std::string(1000, static_cast<char>('a' + i % 26)));
    rows.FieldByName("N").SetAsInteger(i % 3);
    rows.Post();
  }
  auto Query = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    std::string result = "?";
    if (sqlite3_open_v2((lib_.Root() + "Data/master.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return result;
  };
  auto run = [&] { return controller.TempTableToXML(rows, {"NO001", "N"}, "N < 2", "NO001", "Data", test::Params()); };
  const std::string reference = run();
  ASSERT_EQ(reference,
            "<Data><DataSet Field=\"NO001|N\"><Row Data=\"K0|0\"/><Row Data=\"K1|1\"/></DataSet></Data>");
  const long operations = vfs.Operations();
  run();
  const long per_call = vfs.Operations() - operations;
  ASSERT_GT(per_call, 10);

  const std::string before = DatabaseState();
  long failures = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n) + " fails");
    vfs.FailAt(n);
    std::string result;
    bool raised = false;
    try {
      result = run();
    } catch (const Exception& e) {
      raised = true;
    }
    const bool fired = vfs.Fired();
    vfs.FailAt(0);
    if (!fired) break;
    ++failures;
    if (!raised && !result.empty()) {
      EXPECT_EQ(result, reference);
    }
    EXPECT_FALSE(controller.Connection->InTransaction());
    // A new connection (which rolls back a journal the failure left) finds
    // no table and an intact database.
    EXPECT_EQ(Query("select count(*) from sqlite_master where name like '##WS%'"), "0");
    EXPECT_EQ(Query("pragma integrity_check"), "ok");
    EXPECT_EQ(run(), reference) << "the next call succeeds";
    ASSERT_LT(n, 10 * per_call) << "the failures do not end";
  }
  EXPECT_GT(failures, per_call / 2);
  EXPECT_EQ(run(), reference);
  EXPECT_EQ(DatabaseState(), before);
  ExpectNoLeftovers();
  std::printf("[ temporary tables ] %ld file operations a call, %ld failures survived\n", per_call, failures);
}

}  // namespace
}  // namespace shift::test
