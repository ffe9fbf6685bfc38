// Two gateway processes at once against one PostgreSQL server: the one-shot
// host of an installation made by `cmake --install` (configured for the
// tests' cluster) serves a few hundred requests of companies 01 and 02 from
// two threads, one process per request, and every answer equals the answer
// of the same installation on its SQLite databases.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/GatewayConfigU.h"
#include "tests/platform/pg_cluster.h"

namespace shift {
namespace {

namespace fs = std::filesystem;
using test::PgCluster;

// A status of -1 means that the process couldn't be started or its shell didn't exit normally.
struct Answer {
  int status = -1;
  std::string out;
};

// One gateway process in the installation `root`.
Answer Gateway(const std::string& root, const std::string& args) {
  // The change of directory makes the relative request paths in args resolve inside root. Messages
  // on stderr are merged into the answer and so take part in the comparison. A process that hangs
  // is ended after 30 seconds, and timeout then exits with 124, which counts as a wrong answer.
  const std::string command = "cd '" + root + "' && SHIFT_SETTINGS_FILE='" + root +
                              "/settings.ini' timeout 30 bin/gateway " + args + " 2>&1";
  Answer a;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) a.out.append(buffer, n);
    // The pipe is read to its end first. Closing it earlier could cut off a gateway that is still
    // writing.
    const int status = pclose(p);
    a.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return a;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(GatewayPostgres, TwoProcessesAtOnceAnswerAsOnSqlite) {
  SHIFT_REQUIRE_POSTGRES();
  const std::string sqlite_root = SHIFT_INSTALL_SQLITE;
  const std::string pg_root = SHIFT_INSTALL_POSTGRES;
  ASSERT_TRUE(fs::exists(sqlite_root + "/bin/gateway")) << "the postgres.install fixture did not run";
  ASSERT_TRUE(fs::exists(pg_root + "/bin/gateway")) << "the postgres.install fixture did not run";
  {
    // The port is known only while the cluster runs, so the configuration is written anew each
    // time, replacing the old file. The password goes in encoded, the form in which the file keeps
    // it.
    std::ofstream config(pg_root + "/GatewayConfig.ini", std::ios::trunc);
    config << "[Connection]\r\nProvider=\"Driver=PostgreSQL Unicode;Server=127.0.0.1;Port="
           << PgCluster::Shared().Port() << ";Database=shift;Uid=shift_app;Password="
           << EncodePassword(PgCluster::kAppPassword) << "\"\r\n[Options]\r\nKeepLog=0\r\nAutoTrunc=1\r\n";
  }
  // The demo's requests, for company 01 and as copies for company 02.
  std::vector<std::string> requests;
  for (const char* name : {"all-shifts", "first-periods"}) {
    const std::string text = ReadText(fs::path(sqlite_root) / "requests" / (std::string(name) + ".xml"));
    ASSERT_NE(text.find("<Factory>01</Factory>"), std::string::npos) << name;
    std::string other = text;
    // The 21 characters replaced are the whole element: 9 for the opening tag, 2 for the number
    // and 10 for the closing tag. The check above makes sure it is there, since replace would
    // throw on a position of npos.
    other.replace(other.find("<Factory>01</Factory>"), 21, "<Factory>02</Factory>");
    // Both installations get the copy because the same arguments are later run in each of them.
    for (const std::string& root : {sqlite_root, pg_root}) {
      std::ofstream(root + "/requests/" + name + "-02.xml", std::ios::binary) << other;
    }
    requests.push_back("--factory 01 requests/" + std::string(name) + ".xml");
    requests.push_back("--factory 02 requests/" + std::string(name) + "-02.xml");
  }
  // The list now holds five requests in a fixed order: all-shifts for 01 and 02, first-periods for
  // 01 and 02, then help. The checks on entries 0 and 1 below depend on it.
  requests.push_back("--factory 01 --operator Help requests/help.xml");

  std::map<std::string, std::string> expected;
  for (const std::string& args : requests) {
    // Expected answers are collected one at a time before the threads start. Each must itself be a
    // success, or two equal errors would count as agreement.
    const Answer a = Gateway(sqlite_root, args);
    ASSERT_EQ(a.status, 0) << args << "\n" << a.out;
    ASSERT_NE(a.out.find("<Status>0</Status>"), std::string::npos) << args << "\n" << a.out;
    expected[args] = a.out;
  }
  EXPECT_NE(expected[requests[0]], expected[requests[1]]) << "companies 01 and 02 answer differently";
  EXPECT_NE(expected[requests[1]].find("<Row"), std::string::npos) << expected[requests[1]];

  // Two threads, 150 processes each, within two minutes in all.
  constexpr int kPerThread = 150;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::atomic<int> served{0}, wrong{0};
  std::vector<std::string> first_wrong(2);
  auto worker = [&](int id) {
    for (int i = 0; i < kPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
      // The second thread starts two places further on, so at the same i the two ask for different
      // requests. With five requests, 150 rounds send each one 30 times per thread.
      const std::string& args = requests[(i + id * 2) % requests.size()];
      const Answer a = Gateway(pg_root, args);
      ++served;
      // Both threads use operator[] on the map without a lock. That works because each key was put
      // in by the loop above, so no lookup inserts an entry.
      if (a.status != 0 || a.out != expected[args]) {
        // Each thread writes to its own slot of first_wrong, so no lock is needed, and a filled
        // slot keeps the thread's first wrong answer. The slots are read after both joins.
        if (wrong++ == 0 || first_wrong[id].empty())
          first_wrong[id] = args + " (status " + std::to_string(a.status) + ")\n" + a.out;
      }
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(served.load(), 2 * kPerThread) << "the two minutes ran out";
  EXPECT_EQ(wrong.load(), 0) << first_wrong[0] << first_wrong[1];
}

}  // namespace
}  // namespace shift
