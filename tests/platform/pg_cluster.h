// A private PostgreSQL cluster for the tests of one program, made and started
// on first use with demo/postgres/cluster.sh (the demo's own script) and
// stopped when the program ends. It holds the database "shift" with the demo
// companies: KVTMB in the public schema, CO01..CO03 as schemas, and the role
// shift_app that may read only those tables.
// Under CTest the cluster is made once for all test programs by the
// postgres.cluster fixture (tests/postgres/cluster_fixture.sh), which names
// its folder in SHIFT_PG_CLUSTER; the tests then use that running cluster
// and leave it running.
#ifndef SHIFT_TESTS_PLATFORM_PG_CLUSTER_H_
#define SHIFT_TESTS_PLATFORM_PG_CLUSTER_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace shift::test {

class PgCluster {
 public:
  static constexpr const char* kAdminPassword = "shift-admin";
  static constexpr const char* kAppPassword = "app-Pa55";

  // The cluster of this program; Available() is false (and Missing() says
  // why) only when the server binaries are not installed.
  static PgCluster& Shared() {
    static PgCluster cluster;
    return cluster;
  }

  bool Available() const { return available_; }
  const std::string& Missing() const { return missing_; }
  int Port() const { return port_; }

  // Connection strings for the administrator and the demo role: psqlODBC's,
  // or with `native` the library's PostgreSQL driver over libpq; `port`
  // (0: the cluster's) reaches the server through something in between.
  std::string AdminConnection(bool native = false) const { return Connection("shift_admin", kAdminPassword, native); }
  std::string AppConnection(bool native = false) const { return Connection("shift_app", kAppPassword, native); }
  std::string Connection(const std::string& user, const std::string& password, bool native = false,
                         int port = 0) const {
    const std::string server = "Server=127.0.0.1;Port=" + std::to_string(port != 0 ? port : port_);
    return (native ? "Provider=PostgreSQL;" : "Driver={PostgreSQL Unicode};") + server + ";Database=shift;UID=" +
           user + ";PWD=" + password;
  }

  // Runs SQL as the administrator on the database "shift" (or `database`);
  // its output.
  std::string Psql(const std::string& sql, const std::string& database = "shift") const {
    // One file per process: test programs of one build share the cluster.
    const std::string file = dir_ + "/input-" + std::to_string(getpid()) + ".sql";
    if (FILE* f = std::fopen(file.c_str(), "w")) {
      std::fputs(sql.c_str(), f);
      std::fclose(f);
    }
    std::string out = Shell(Script() + " psql " + dir_ + " -d " + database + " -At -f " + file + " 2>&1");
    std::remove(file.c_str());
    return out;
  }

  void Stop() const { Shell(Script() + " stop " + dir_ + " 2>&1"); }
  void Start() const { Shell(Script() + " start " + dir_ + " 2>&1"); }
  void Restart() const {
    Stop();
    Start();
  }

 private:
  PgCluster() {
    if (const char* shared = std::getenv("SHIFT_PG_CLUSTER"); shared != nullptr && *shared != '\0') {
      // The fixture's cluster; no port file means it found no server binaries.
      if (FILE* f = std::fopen((std::string(shared) + "/port").c_str(), "r")) {
        char line[32] = {};
        if (std::fgets(line, sizeof line, f) != nullptr) port_ = std::atoi(line);
        std::fclose(f);
      }
      if (port_ > 0) {
        dir_ = shared;
        shared_ = true;
        available_ = true;
        Start();  // a no-op unless a test before this program stopped it
        return;
      }
    }
    char pattern[] = "/tmp/shift-pg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      missing_ = "no temporary folder";
      return;
    }
    dir_ = pattern;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
    const std::string out = Shell(Script() + " start " + dir_ + " 2>&1");
    if (out.find("not installed") != std::string::npos) {
      missing_ = out;
      return;
    }
    port_ = std::atoi(out.c_str());
    if (port_ <= 0) {
      ADD_FAILURE() << "the PostgreSQL cluster did not start: " << out;
      missing_ = out;
      return;
    }
    const std::string sql = std::string(SHIFT_SOURCE_DIR) + "/demo/sql/";
    const std::string load = Shell("cd " + sql + " && " + Script() + " load " + dir_ + " shift_app " + kAppPassword +
                                   " schema/master.sql master.sql -- CO01=schema/company.sql,CO01.sql "
                                   "CO02=schema/company.sql,CO02.sql CO03=schema/company.sql,CO03.sql 2>&1");
    if (load.find("ERROR") != std::string::npos) ADD_FAILURE() << "loading the demo companies failed: " << load;
    available_ = true;
  }

  ~PgCluster() {
    if (dir_.empty() || shared_) return;
    Stop();
    if (std::getenv("SHIFT_PG_KEEP") != nullptr) return;  // the server log, for a look at a failure
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::string Script() { return std::string(SHIFT_SOURCE_DIR) + "/demo/postgres/cluster.sh"; }

  static std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
      pclose(p);
    }
    return out;
  }

  std::string dir_;
  int port_ = 0;
  bool available_ = false;
  bool shared_ = false;
  std::string missing_;
};

// Skips the test when the server binaries are missing.
#define SHIFT_REQUIRE_POSTGRES()                                                          \
  do {                                                                                  \
    if (!::shift::test::PgCluster::Shared().Available())                                \
      GTEST_SKIP() << "PostgreSQL server binaries missing: " << ::shift::test::PgCluster::Shared().Missing(); \
  } while (0)

}  // namespace shift::test

#endif  // SHIFT_TESTS_PLATFORM_PG_CLUSTER_H_
