// Two gateway processes at once against one PostgreSQL server: the one-shot
// host of an installation made by `cmake --install` (configured for the
// tests' cluster) serves a few hundred requests of companies 01 and 02 from
// two threads, one process per request, and every answer equals the answer
// of the same installation on its SQLite databases; through psqlODBC and
// through the library's own driver.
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
#include "tests/platform/tcp_proxy.h"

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

// The parameter: the gateway's installation reaches the server through the
// library's own driver (true) or psqlODBC.
class GatewayPostgres : public ::testing::TestWithParam<bool> {
 protected:
  std::string Driver() const { return GetParam() ? "Provider=PostgreSQL" : "Driver=PostgreSQL Unicode"; }
};

TEST_P(GatewayPostgres, TwoProcessesAtOnceAnswerAsOnSqlite) {
  SHIFT_REQUIRE_POSTGRES();
  const std::string sqlite_root = SHIFT_INSTALL_SQLITE;
  const std::string pg_root = SHIFT_INSTALL_POSTGRES;
  ASSERT_TRUE(fs::exists(sqlite_root + "/bin/gateway")) << "the postgres.install fixture did not run";
  ASSERT_TRUE(fs::exists(pg_root + "/bin/gateway")) << "the postgres.install fixture did not run";
  {
    std::ofstream config(pg_root + "/GatewayConfig.ini", std::ios::trunc);
    config << "[Connection]\r\nProvider=\"" << Driver() << ";Server=127.0.0.1;Port=" << PgCluster::Shared().Port()
           << ";Database=shift;Uid=shift_app;Password="
           << EncodePassword(PgCluster::kAppPassword) << "\"\r\n[Options]\r\nKeepLog=0\r\nAutoTrunc=1\r\n";
  }
  // The demo's requests, for company 01 and as copies for company 02.
  std::vector<std::string> requests;
  for (const char* name : {"all-shifts", "first-periods"}) {
    const std::string text = ReadText(fs::path(sqlite_root) / "requests" / (std::string(name) + ".xml"));
    ASSERT_NE(text.find("<Factory>01</Factory>"), std::string::npos) << name;
    std::string other = text;
    other.replace(other.find("<Factory>01</Factory>"), 21, "<Factory>02</Factory>");
    for (const std::string& root : {sqlite_root, pg_root}) {
      std::ofstream(root + "/requests/" + name + "-02.xml", std::ios::binary) << other;
    }
    requests.push_back("--factory 01 requests/" + std::string(name) + ".xml");
    requests.push_back("--factory 02 requests/" + std::string(name) + "-02.xml");
  }
  requests.push_back("--factory 01 --operator Help requests/help.xml");

  std::map<std::string, std::string> expected;
  for (const std::string& args : requests) {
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
      const std::string& args = requests[(i + id * 2) % requests.size()];
      const Answer a = Gateway(pg_root, args);
      ++served;
      if (a.status != 0 || a.out != expected[args]) {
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

// What the network does to the one-shot host in the middle of a request,
// through a proxy that acts when the request's statement passes: a stalled
// connection (nothing comes back, the sockets stay open) is answered with a
// failure document at the host's deadline; a cut connection with the
// connection's failure, its state and the driver's text; a server that is
// not there with a failure document. The host always exits 1.
TEST_P(GatewayPostgres, NetworkFaultsMidRequestAreAnsweredWithTheirCause) {
  SHIFT_REQUIRE_POSTGRES();
  const std::string root = SHIFT_INSTALL_POSTGRES;
  ASSERT_TRUE(fs::exists(root + "/bin/gateway")) << "the postgres.install fixture did not run";
  std::ofstream(root + "/requests/marked.xml", std::ios::binary)
      << "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Request><Factory>01</Factory><Seperator>|</Seperator>"
         "<AgentOption>NO001 &lt;&gt; 'NET-FAULT'</AgentOption></Request>";
  auto configure = [&](int port) {
    std::ofstream config(root + "/GatewayConfig.ini", std::ios::trunc);
    config << "[Connection]\r\nProvider=\"" << Driver() << ";Server=127.0.0.1;Port=" << port
           << ";Database=shift;Uid=shift_app;Password=" << EncodePassword(PgCluster::kAppPassword)
           << "\"\r\n[Options]\r\nKeepLog=0\r\nCommandTimeout=2\r\n";
  };
  struct Case {
    test::TcpProxy::Mode mode;
    const char* error;  // a part of the response's Error
    double at_most;     // seconds
  };
  const Case kCases[] = {
      {test::TcpProxy::kStall, "<Error>The request did not end within the host's deadline of 4 seconds", 8.0},
      {test::TcpProxy::kCut, "<Error>The connection to the database failed: [", 8.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    test::TcpProxy proxy(PgCluster::Shared().Port(), "NET-FAULT", c.mode);
    configure(proxy.Port());
    // Through the proxy, a request without the marker is served.
    ASSERT_EQ(Gateway(root, "--factory 01 requests/all-shifts.xml").status, 0);
    const auto start = std::chrono::steady_clock::now();
    const Answer a = Gateway(root, "--deadline 4 --factory 01 requests/marked.xml");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(a.status, 1) << a.out;
    EXPECT_NE(a.out.find(c.error), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("<Status>-1</Status>"), std::string::npos) << a.out;
    EXPECT_EQ(a.out.find("closed dataset"), std::string::npos) << a.out;
    EXPECT_LT(seconds, c.at_most);
    EXPECT_EQ(proxy.Seen(), 1);
  }
  // No server at all.
  {
    test::TcpProxy placeholder(PgCluster::Shared().Port(), "NET-FAULT", test::TcpProxy::kCut);
    configure(placeholder.Port());
  }
  const Answer down = Gateway(root, "--factory 01 requests/all-shifts.xml");
  EXPECT_EQ(down.status, 1) << down.out;
  EXPECT_NE(down.out.find("<Status>-1</Status>"), std::string::npos) << down.out;
  EXPECT_NE(down.out.find("[08001]"), std::string::npos) << down.out;
  configure(PgCluster::Shared().Port());
}

INSTANTIATE_TEST_SUITE_P(Paths, GatewayPostgres, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "Native" : "Odbc");
                         });

}  // namespace
}  // namespace shift
