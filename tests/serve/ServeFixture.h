// The fixture of the service's tests: `gateway serve` started on a free
// loopback port against an installation of this build (laid out by the
// serve.install fixture with cmake --install), the one-shot host's answers
// to the demo requests, and the helpers both test files use.
#ifndef SHIFT_TESTS_SERVE_SERVEFIXTURE_H_
#define SHIFT_TESTS_SERVE_SERVEFIXTURE_H_

#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HttpClient.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace serve_fixture {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The installation's root, from a macro the build defines; the default for Service and the place
// the demo requests are read from.
inline const std::string kInstall = SHIFT_SERVE_INSTALL;

// Binary mode keeps the bytes as they are, which matters for GBK text and for comparing output
// exactly.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The output buffer has 4 bytes per input byte plus 16, and is cut to what iconv wrote. A 2-byte
// GBK character gets 24 bytes; as 3 bytes of UTF-8 it leaves 21, and 24 - 21 = 3. A failed
// conversion fails the test without ending it, and the part converted so far is returned.
inline std::string Convert(const std::string& text, const char* from, const char* to) {
  iconv_t cd = iconv_open(to, from);
  std::string out(text.size() * 4 + 16, '\0');
  char* in_ptr = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  EXPECT_NE(rc, static_cast<size_t>(-1)) << "test text not convertible";
  out.resize(out.size() - out_left);
  return out;
}

// `xml` with its XML declaration naming `encoding`.
inline std::string Declared(std::string xml, const std::string& encoding) {
  return std::regex_replace(xml, std::regex("encoding=\"[^\"]*\""), "encoding=\"" + encoding + "\"",
                            std::regex_constants::format_first_only);
}

// The one-shot host's standard output for a request file of the
// installation.
inline std::string OneShot(const std::string& root, const std::string& args) {
  // The cd makes request paths in `args` relative to the installation. `args` reaches the shell
  // unquoted, so it is split into words there. popen captures standard output alone; standard
  // error stays the test's own.
  std::string command = "cd '" + root + "' && bin/gateway " + args;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// One `gateway serve` process; killed at the end of the test if still alive.
class Service {
 public:
  explicit Service(std::vector<std::string> args, std::string root = kInstall) : root_(std::move(root)) {
    // The process id separates test processes that run at the same time, and the counter separates
    // the services within one process.
    log_ = fs::temp_directory_path() / ("shift-serve-" + std::to_string(getpid()) + "-" +
                                        std::to_string(counter_++) + ".err");
    // Port 0 lets the kernel choose a free port, so parallel tests do not collide. Start learns
    // the number from the log.
    std::vector<std::string> all = {root_ + "/bin/gateway", "serve", "--listen", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so `all` must not change or go away before
    // posix_spawn returns.
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard error goes to a file rather than a pipe: the service cannot block on a full pipe,
    // and Stderr can be read repeatedly, even after the process has ended.
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The pid is unspecified after a failed spawn; -1 keeps the destructor from killing some other
    // process.
    if (rc != 0) pid_ = -1;
  }

  ~Service() {
    // Once reaped, the pid may belong to a different process, so it must not be signalled. The
    // waitpid after SIGKILL keeps a zombie from staying behind.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove(log_, ignored);
  }

  // Waits for the listening line and for every worker to be ready.
  ::testing::AssertionResult Start() {
    // Both phases share these 20 seconds. The port has to come first, because Client() connects to
    // port_. A token must be set before Start for its polling to carry it.
    const auto deadline = Clock::now() + 20s;
    std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    while (port_ == 0) {
      std::smatch m;
      std::string text = Stderr();
      if (std::regex_search(text, m, listening)) port_ = std::stoi(m[1]);
      // A service that has already ended is reported at once, with its log, rather than after the
      // full wait.
      if (Clock::now() > deadline || Exited())
        return ::testing::AssertionFailure() << "no listening line: " << text;
      std::this_thread::sleep_for(10ms);
    }
    // A failed connection and a status other than 200 both mean "not yet". Client() returns a new
    // object, so these polls leave no connection open.
    while (Client().Get("/healthz", Auth()) == nullptr || Client().Get("/healthz", Auth())->status != 200) {
      if (Clock::now() > deadline) return ::testing::AssertionFailure() << "workers not ready: " << Stderr();
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionSuccess();
  }

  // Each call gives a client with its own connection, opened at its first request. A test that
  // wants keep-alive has to hold on to one client.
  testhttp::Client Client() const {
    testhttp::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    return client;
  }

  void set_token(std::string token) { token_ = std::move(token); }
  // Empty without a token, so the same helpers work for a service started with or without one.
  testhttp::Headers Auth() const {
    if (token_.empty()) return {};
    return {{"Authorization", "Bearer " + token_}};
  }

  // The worker pids /healthz reports.
  std::vector<pid_t> WorkerPids() const {
    std::vector<pid_t> pids;
    auto res = Client().Get("/healthz", Auth());
    if (!res) return pids;
    // Reads the integers after the word "pids" until something is not a number: "pids 12 13" gives
    // 12 and 13.
    std::string text = res->body.substr(res->body.find("pids") + 4);
    std::istringstream in(text);
    int pid;
    while (in >> pid) pids.push_back(pid);
    return pids;
  }

  // A metric's value from /metrics; -1 when it is missing.
  double Metric(const std::string& name) const {
    auto res = Client().Get("/metrics", Auth());
    if (!res) return -1;
    std::istringstream in(res->body);
    std::string line;
    // The blank after the name is part of the match, so asking for "jobs" does not pick up a line
    // "jobs_total 3". A metric with labels needs them in `name`.
    while (std::getline(in, line))
      if (line.compare(0, name.size() + 1, name + " ") == 0) return std::stod(line.substr(name.size() + 1));
    return -1;
  }

  void Signal(int sig) const { kill(pid_, sig); }

  // Waits up to `limit` for the process to end; its exit status, or -1.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      // Follows the shell's convention for a process ended by a signal: SIGKILL, 9, gives 137.
      // That keeps it apart from -1, which means still running at the limit.
      if (Exited()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string Stderr() const { return ReadFile(log_); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& root() const { return root_; }

 private:
  // waitpid yields a child's status once, so the result is kept in status_ and reaped_ for later
  // calls. With WNOHANG it returns 0 while the process runs, which leaves reaped_ false.
  bool Exited() {
    if (reaped_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  static inline std::atomic<int> counter_{0};
  std::string root_;
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = 0;
  bool reaped_ = false;
  std::string token_;
};

// The demo requests and the one-shot host's answers to them, in GBK and in
// UTF-8.
struct Demo {
  std::string operater;
  std::string gbk_request;
  std::string gbk_expected;
  std::string utf8_expected;
};

// Built at the first call and kept for the rest of the process, since it runs the one-shot host
// six times: three requests, each with and without --utf8.
inline const std::vector<Demo>& Demos() {
  static const std::vector<Demo> demos = [] {
    std::vector<Demo> out;
    for (const char* name : {"all-shifts", "first-periods", "help"}) {
      std::string op = std::string(name) == "help" ? "Help" : "GetData";
      std::string file = "requests/" + std::string(name) + ".xml";
      out.push_back({op, ReadFile(kInstall + "/" + file),
                     OneShot(kInstall, "--factory 01 --operator " + op + " " + file),
                     OneShot(kInstall, "--factory 01 --utf8 --operator " + op + " " + file)});
    }
    return out;
  }();
  return demos;
}

}  // namespace serve_fixture

#endif  // SHIFT_TESTS_SERVE_SERVEFIXTURE_H_
