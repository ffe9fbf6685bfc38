// The supervisor of `gateway serve`: options, the HTTP server, the pool of
// worker processes, signals, the access log and the metrics.
//
// Threads. The main thread owns the workers: it starts them, reads their
// "ready" frames, reaps them and replaces them, and handles the signals
// (through a signalfd; the signals are blocked in every thread). The HTTP
// server runs on its own thread with cpp-httplib's thread pool, whose
// threads take a free worker from the pool for each request and talk to it
// over the worker's socket; a worker serves one request at a time.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "host/serve/Frame.h"
#include "host/serve/Serve.h"
#include "host/serve/Text.h"

extern char** environ;

namespace shift::serve {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: gateway serve [--listen HOST:PORT] [--workers N] [--module FILE]\n"
    "                     [--token-file FILE] [--max-request-bytes N] [--timeout SECONDS]\n"
    "                     [--max-connections N] [--access-log FILE|-] [--insecure]\n"
    "\n"
    "Serves the module's operators over HTTP/1.1 with a pool of worker processes.\n"
    "\n"
    "  POST /operators/NAME?factory=CODE   runs operator NAME on the request document\n"
    "                                      in the body (charset from Content-Type,\n"
    "                                      default the module's code page)\n"
    "  GET  /operators                     the operators' names, one per line\n"
    "  GET  /healthz                       200 once every worker has loaded the module\n"
    "  GET  /metrics                       counters in Prometheus' text format\n"
    "\n"
    "  --listen HOST:PORT       address to listen on (default 127.0.0.1:8080; port 0\n"
    "                           picks a free port, printed at start)\n"
    "  --workers N              worker processes (default: the number of processors)\n"
    "  --module FILE            the module (default: ../Modi/Shift.so relative to this\n"
    "                           program)\n"
    "  --token-file FILE        every request needs \"Authorization: Bearer TOKEN\" with a\n"
    "                           token that is one line of FILE (re-read on SIGHUP)\n"
    "  --max-request-bytes N    largest request body (default 16777216)\n"
    "  --timeout SECONDS        longest wait for a free worker, and for the requests\n"
    "                           in progress at SIGTERM (default 30)\n"
    "  --max-connections N      connections served at once (default 128)\n"
    "  --access-log FILE|-      one line per request, appended to FILE (reopened on\n"
    "                           SIGHUP) or written to standard output\n"
    "  --insecure               allow a non-loopback address without a token file\n"
    "\n"
    "Signals: SIGHUP replaces the workers one by one and re-reads the token file;\n"
    "SIGTERM and SIGINT stop accepting connections, finish the requests in\n"
    "progress and exit with 0.\n";

class ServeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bad command line; reported together with the usage.
class UsageError : public ServeError {
 public:
  using ServeError::ServeError;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  int workers = 0;
  std::string module;
  std::string token_file;
  size_t max_request_bytes = 16u << 20;
  int timeout = 30;
  int max_connections = 128;
  std::string access_log;
  bool insecure = false;
  bool help = false;
  std::string worker_module;  // internal: run as a worker on descriptor 3
};

long ParseNumber(const std::string& name, const std::string& text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high)
    throw UsageError("option " + name + " needs a number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not \"" + text + "\"");
  return value;
}

Options ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (size_t eq = arg.find('='); arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
      return argv[++i];
    };
    if (name == "--listen") {
      std::string text = value();
      size_t colon = text.rfind(':');
      if (colon == std::string::npos || colon == 0)
        throw UsageError("--listen needs HOST:PORT, not \"" + text + "\"");
      std::string host = text.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      options.host = host;
      options.port = static_cast<int>(ParseNumber("--listen", text.substr(colon + 1), 0, 65535));
    } else if (name == "--workers") {
      options.workers = static_cast<int>(ParseNumber(name, value(), 1, 1024));
    } else if (name == "--module") {
      options.module = value();
      if (options.module.empty()) throw UsageError("--module needs a file name");
    } else if (name == "--token-file") {
      options.token_file = value();
      if (options.token_file.empty()) throw UsageError("--token-file needs a file name");
    } else if (name == "--max-request-bytes") {
      options.max_request_bytes = static_cast<size_t>(ParseNumber(name, value(), 1, INT_MAX));
    } else if (name == "--timeout") {
      options.timeout = static_cast<int>(ParseNumber(name, value(), 1, 86400));
    } else if (name == "--max-connections") {
      options.max_connections = static_cast<int>(ParseNumber(name, value(), 1, 100000));
    } else if (name == "--access-log") {
      options.access_log = value();
      if (options.access_log.empty()) throw UsageError("--access-log needs a file name or -");
    } else if (name == "--insecure") {
      if (inline_value) throw UsageError("option --insecure takes no value");
      options.insecure = true;
    } else if (name == "--worker") {
      options.worker_module = value();
    } else if (name == "--help" || name == "-h") {
      options.help = true;
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  if (options.workers == 0) {
    unsigned n = std::thread::hardware_concurrency();
    options.workers = n == 0 ? 1 : static_cast<int>(n);
  }
  return options;
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The folder of this program's executable, without a trailing "/".
std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) throw ServeError(std::string("cannot find this program: ") + strerror(errno));
  return std::string(buffer, static_cast<size_t>(n));
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// ---- The trace file --------------------------------------------------------

// The value of `key` in `section` of an initialisation file, read the way
// the module reads GatewayConfig.ini: names without regard to letter case,
// blanks around the value and one pair of enclosing quotes removed.
std::optional<std::string> IniValue(const std::string& file, const std::string& section,
                                    const std::string& key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
  };
  auto trim = [](const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  };
  std::string current;
  std::string line;
  while (std::getline(in, line)) {
    std::string text = trim(line);
    if (text.empty() || text[0] == ';') continue;
    if (text[0] == '[') {
      size_t close = text.find(']');
      current = lower(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    size_t eq = text.find('=');
    if (eq == std::string::npos || current != lower(section)) continue;
    if (lower(trim(text.substr(0, eq))) != lower(key)) continue;
    std::string value = trim(text.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

// The path with "." and ".." resolved (the module's path is absolute).
std::string Normalize(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = "/";
  for (const std::string& part : parts) out += part + "/";
  return out;
}

// Starts the module's trace afresh once for the whole service, as one load
// of the module would: the workers load it with SHIFT_KEEP_TRACE=1 and keep
// the file. The trace is on when the installation's GatewayConfig.ini
// exists and its [Options] KeepLog is absent, not a number or not 0; the
// installation is the folder above the module's, or two above when that
// folder's name ends in "Modi".
void StartTrace(const std::string& module) {
  const std::string folder = FolderOf(module) + "/";
  std::string root = Normalize(folder + "../");
  std::string parent_name = root.size() > 1 ? root.substr(root.rfind('/', root.size() - 2) + 1) : "";
  if (!parent_name.empty()) parent_name.pop_back();
  if (parent_name.size() >= 4 && strcasecmp(parent_name.c_str() + parent_name.size() - 4, "modi") == 0)
    root = Normalize(folder + "../../");
  const std::string config = root + "GatewayConfig.ini";
  if (access(config.c_str(), F_OK) != 0) return;
  bool keep_log = true;
  if (std::optional<std::string> value = IniValue(config, "Options", "KeepLog")) {
    char* end = nullptr;
    const char* text = value->c_str();
    long number = 0;
    bool numeric = false;
    if (value->compare(0, 2, "0x") == 0 || value->compare(0, 2, "0X") == 0) {
      number = std::strtol(text + 2, &end, 16);
      numeric = value->size() > 2 && *end == '\0';
    } else if (!value->empty() && (*value)[0] == '$') {
      number = std::strtol(text + 1, &end, 16);
      numeric = value->size() > 1 && *end == '\0';
    } else {
      number = std::strtol(text, &end, 10);
      numeric = !value->empty() && *end == '\0';
    }
    if (numeric) keep_log = number != 0;
  }
  if (!keep_log) return;
  std::string name = module.substr(module.rfind('/') + 1);
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  const std::string trace = folder + "Log/" + name + ".Log";
  if (unlink(trace.c_str()) != 0 && errno != ENOENT)
    fprintf(stderr, "gateway serve: cannot delete the trace file %s: %s\n", trace.c_str(), strerror(errno));
}

// ---- Metrics -----------------------------------------------------------------

class Metrics {
 public:
  static constexpr std::array<double, 14> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,    0.25,  0.5,    1,     2.5,  5,     10};

  void Record(const std::string& operater, int http_status, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[{operater, http_status}];
    if (operater == "-") return;
    for (size_t i = 0; i < kBuckets.size(); ++i)
      if (seconds <= kBuckets[i]) ++buckets_[i];
    ++count_;
    sum_ += seconds;
  }

  std::string Text(int workers_ready) const {
    std::string out;
    out += "# HELP shift_requests_total Requests answered, by operator and HTTP status.\n";
    out += "# TYPE shift_requests_total counter\n";
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, count] : requests_)
      out += "shift_requests_total{operator=\"" + key.first + "\",code=\"" + std::to_string(key.second) +
             "\"} " + std::to_string(count) + "\n";
    out += "# HELP shift_request_duration_seconds Time from a request's headers to its response, operator requests.\n";
    out += "# TYPE shift_request_duration_seconds histogram\n";
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      char le[32];
      snprintf(le, sizeof le, "%g", kBuckets[i]);
      out += "shift_request_duration_seconds_bucket{le=\"" + std::string(le) + "\"} " +
             std::to_string(buckets_[i]) + "\n";
    }
    out += "shift_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(count_) + "\n";
    char sum[64];
    snprintf(sum, sizeof sum, "%.6f", sum_);
    out += "shift_request_duration_seconds_sum " + std::string(sum) + "\n";
    out += "shift_request_duration_seconds_count " + std::to_string(count_) + "\n";
    out += "# HELP shift_worker_restarts_total Workers replaced after they ended unexpectedly.\n";
    out += "# TYPE shift_worker_restarts_total counter\n";
    out += "shift_worker_restarts_total " + std::to_string(restarts.load()) + "\n";
    out += "# HELP shift_requests_in_flight Operator requests being served.\n";
    out += "# TYPE shift_requests_in_flight gauge\n";
    out += "shift_requests_in_flight " + std::to_string(in_flight.load()) + "\n";
    out += "# HELP shift_workers_ready Workers that have loaded the module and take requests.\n";
    out += "# TYPE shift_workers_ready gauge\n";
    out += "shift_workers_ready " + std::to_string(workers_ready) + "\n";
    return out;
  }

  std::atomic<uint64_t> restarts{0};
  std::atomic<int64_t> in_flight{0};

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, uint64_t> requests_;
  std::array<uint64_t, kBuckets.size()> buckets_{};
  uint64_t count_ = 0;
  double sum_ = 0;
};

// ---- The access log ------------------------------------------------------------

class AccessLog {
 public:
  explicit AccessLog(std::string target) : target_(std::move(target)) { Reopen(); }
  ~AccessLog() {
    if (fd_ > 1) close(fd_);
  }

  // Opens the file anew (after a rotation); keeps the old one when the new
  // one cannot be opened.
  void Reopen() {
    if (target_.empty()) return;
    int fd = target_ == "-" ? 1 : open(target_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      if (fd_ < 0) throw ServeError("cannot open the access log " + target_ + ": " + strerror(errno));
      fprintf(stderr, "gateway serve: cannot reopen the access log %s: %s\n", target_.c_str(), strerror(errno));
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ > 1) close(fd_);
    fd_ = fd;
  }

  // False when the service keeps no access log: no line is made then.
  bool enabled() const { return !target_.empty(); }

  // Writes one line in one append; a line that cannot be written is lost.
  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    ssize_t n = write(fd_, line.data(), line.size());
    (void)n;
  }

 private:
  std::string target_;
  std::mutex mutex_;
  int fd_ = -1;
};

// ---- The worker pool -------------------------------------------------------------

struct Reply {
  int http_status = 0;
  std::string status;  // the response's Status; empty when it has none
  std::string body;
};

struct Slot {
  pid_t pid = -1;
  int fd = -1;
  unsigned generation = 0;
  bool ready = false;
  bool busy = false;    // handed to a request
  bool retire = false;  // replaced: ends once it is free
  bool broken = false;  // its socket failed or it never became ready
  bool exited = false;
  Clock::time_point started;
  FrameReader reader;  // used by the thread that holds the worker
};

// The request of a server thread that waits for a worker. The thread that
// frees a worker hands it over, and for a request of at most kHandOffBytes
// writes the request to it first, so that the worker starts on it at once
// instead of after the waiting thread has woken.
struct Waiter {
  enum State { kQueued, kWriting, kAssigned };
  std::span<const std::string_view> frame;
  State state = kQueued;
  Slot* slot = nullptr;
  bool sent = false;  // the request is already written to slot
  std::condition_variable cv;
};

constexpr size_t kHandOffBytes = 256u << 10;

class Pool {
 public:
  Pool(std::string program, std::string module, int size)
      : program_(std::move(program)), module_(std::move(module)), size_(size) {}

  // Runs one request on a free worker. A free worker is taken from the idle
  // list, or handed over by the request before; no lock is held while the
  // request runs.
  Reply Run(const std::string& operater, const std::string& code, std::string_view body,
            Clock::time_point deadline) {
    const std::array<std::string_view, 4> frame = {"run", operater, code, body};
    for (;;) {
      bool sent = false;
      Slot* slot = Acquire(frame, deadline, &sent);
      if (slot == nullptr) return {503, "", "no worker took the request within the timeout"};
      // A worker that has ended shows it here, before it has read anything
      // of the request: the request goes to another worker.
      if (!sent && !WriteFrame(slot->fd, frame)) {
        Release(slot, false);
        continue;
      }
      std::vector<std::string_view> fields;
      bool ok = slot->reader.Next(slot->fd, &fields) && fields.size() == 4 && fields[0] == "done";
      Reply reply;
      if (ok) {
        reply.http_status = std::atoi(std::string(fields[1]).c_str());
        reply.status.assign(fields[2]);
        reply.body.assign(fields[3]);
      }
      Release(slot, ok);
      if (!ok) return {502, "", "the worker serving the request ended before it answered"};
      return reply;
    }
  }

  int ReadyCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadyCountLocked();
  }

  std::vector<pid_t> ReadyPids() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<pid_t> pids;
    for (const auto& slot : slots_)
      if (Active(*slot) && slot->ready) pids.push_back(slot->pid);
    return pids;
  }

  int size() const { return size_; }

  // The operators' names, as the first worker reported them (none before).
  std::shared_ptr<const std::vector<std::string>> Operators() {
    std::lock_guard<std::mutex> lock(mutex_);
    return operators_;
  }

  // ---- Called on the main thread only. ----

  // Replaces every worker, one at a time, by one of the current program.
  void Renew() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
  }

  // The descriptors of the workers that are still starting.
  std::vector<int> StartingFds() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> fds;
    for (const auto& slot : slots_)
      if (!slot->ready && !slot->broken && !slot->exited && slot->fd >= 0) fds.push_back(slot->fd);
    return fds;
  }

  // Reads the first frame of the starting worker on `fd`.
  void OnStartingReadable(int fd) {
    std::vector<std::string> fields;
    bool ok = ReadFrame(fd, &fields);
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto& slot : slots_) {
      if (slot->fd != fd) continue;
      if (ok && fields.size() == 2 && fields[0] == "ready") {
        slot->ready = true;
        if (operators_->empty()) {
          auto names = std::make_shared<std::vector<std::string>>();
          size_t pos = 0;
          while (pos <= fields[1].size()) {
            size_t end = fields[1].find('\n', pos);
            if (end == std::string::npos) end = fields[1].size();
            if (end > pos) names->push_back(fields[1].substr(pos, end - pos));
            pos = end + 1;
          }
          operators_ = std::move(names);
        }
        HandOver(slot.get(), lock, false);
      } else {
        std::string reason = ok && fields.size() == 2 ? fields[1] : "it ended while loading the module";
        fprintf(stderr, "gateway serve: worker %d failed: %s\n", static_cast<int>(slot->pid), reason.c_str());
        slot->broken = true;
        next_spawn_ = Clock::now() + std::chrono::seconds(1);
      }
    }
  }

  // Collects the workers that have ended.
  void Reap(bool stopping, Metrics* metrics) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& slot : slots_) {
        if (slot->pid != pid) continue;
        slot->exited = true;
        if (slot->retire || stopping) continue;
        if (WIFSIGNALED(status))
          fprintf(stderr, "gateway serve: worker %d ended by signal %d\n", static_cast<int>(pid), WTERMSIG(status));
        else
          fprintf(stderr, "gateway serve: worker %d exited with status %d\n", static_cast<int>(pid),
                  WEXITSTATUS(status));
        if (slot->ready) metrics->restarts++;
        if (!slot->ready) next_spawn_ = Clock::now() + std::chrono::seconds(1);
      }
    }
  }

  // Closes the workers that are done with, retires replaced ones and starts
  // new ones until the pool has its size again.
  void Maintain(bool stopping) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    for (auto it = slots_.begin(); it != slots_.end();) {
      Slot& slot = **it;
      if (!slot.ready && !slot.broken && !slot.exited && now - slot.started > std::chrono::seconds(60)) {
        fprintf(stderr, "gateway serve: worker %d did not load the module within 60 s\n", static_cast<int>(slot.pid));
        slot.broken = true;
      }
      if (!slot.busy && slot.fd >= 0 && (slot.retire || slot.broken || slot.exited)) {
        std::erase(idle_, &slot);
        close(slot.fd);  // a worker ends when its socket closes
        slot.fd = -1;
        if (slot.broken && !slot.exited) kill(slot.pid, SIGKILL);
      }
      if (slot.exited && !slot.busy) {
        std::erase(idle_, &slot);
        it = slots_.erase(it);
        continue;
      }
      ++it;
    }
    if (stopping) return;
    // A replaced worker retires once a worker of the current program is
    // ready in its place, so that the pool never has fewer ready workers.
    for (;;) {
      if (ReadyCountLocked() <= size_) break;
      Slot* stale = nullptr;
      for (auto& slot : slots_)
        if (Active(*slot) && slot->ready && slot->generation != generation_ && (stale == nullptr || !slot->busy))
          stale = slot.get();
      if (stale == nullptr) break;
      stale->retire = true;
      if (!stale->busy && stale->fd >= 0) {
        std::erase(idle_, stale);
        close(stale->fd);
        stale->fd = -1;
      }
    }
    int active = 0;
    int stale = 0;
    int fresh_starting = 0;
    for (const auto& slot : slots_) {
      if (!Active(*slot)) continue;
      ++active;
      if (slot->generation != generation_) ++stale;
      else if (!slot->ready) ++fresh_starting;
    }
    if (now < next_spawn_) return;
    while (active < size_ || (stale > 0 && fresh_starting == 0)) {
      if (!Spawn()) {
        next_spawn_ = now + std::chrono::seconds(1);
        return;
      }
      ++active;
      ++fresh_starting;
    }
  }

  // Closes every worker's socket and waits for them to end, at most
  // `grace`; the rest are killed.
  void Stop(std::chrono::milliseconds grace) {
    std::vector<pid_t> pids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& slot : slots_) {
        if (slot->fd >= 0) close(slot->fd);
        slot->fd = -1;
        if (!slot->exited) pids.push_back(slot->pid);
      }
    }
    const auto deadline = Clock::now() + grace;
    while (!pids.empty()) {
      pids.erase(std::remove_if(pids.begin(), pids.end(), [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
                 pids.end());
      if (pids.empty()) break;
      if (Clock::now() > deadline) {
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static bool Active(const Slot& slot) { return !slot.retire && !slot.broken && !slot.exited; }

  int ReadyCountLocked() const {
    int n = 0;
    for (const auto& slot : slots_)
      if (Active(*slot) && slot->ready) ++n;
    return n;
  }

  static bool Usable(const Slot& slot) { return Active(slot) && slot.ready && !slot.busy && slot.fd >= 0; }

  // A free worker, marked busy: the last one freed (its memory is the
  // warmest), or the one handed over while the caller waited, with *sent
  // set when the request is already written to it. Null when none is free
  // before `deadline`.
  Slot* Acquire(std::span<const std::string_view> frame, Clock::time_point deadline, bool* sent) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!idle_.empty()) {
      Slot* slot = idle_.back();
      idle_.pop_back();
      if (!Usable(*slot)) continue;
      slot->busy = true;
      *sent = false;
      return slot;
    }
    Waiter waiter;
    waiter.frame = frame;
    waiters_.push_back(&waiter);
    for (;;) {
      if (waiter.state == Waiter::kAssigned) {
        *sent = waiter.sent;
        return waiter.slot;
      }
      if (waiter.state == Waiter::kQueued) {
        if (Clock::now() >= deadline) {
          std::erase(waiters_, &waiter);
          return nullptr;
        }
        waiter.cv.wait_until(lock, deadline);
      } else {
        waiter.cv.wait(lock);  // a write to the worker in progress
      }
    }
  }

  void Release(Slot* slot, bool ok) {
    std::unique_lock<std::mutex> lock(mutex_);
    slot->busy = false;
    if (!ok) slot->broken = true;
    if (Usable(*slot)) HandOver(slot, lock, true);
  }

  // Gives the free `slot` to the longest waiting request, writing the
  // request to it when `may_write` and the request is small, or puts it on
  // the idle list. The lock is held on return.
  void HandOver(Slot* slot, std::unique_lock<std::mutex>& lock, bool may_write) {
    while (!waiters_.empty()) {
      Waiter* waiter = waiters_.front();
      waiters_.pop_front();
      slot->busy = true;
      waiter->slot = slot;
      waiter->sent = false;
      size_t bytes = 0;
      for (std::string_view field : waiter->frame) bytes += field.size();
      if (may_write && bytes <= kHandOffBytes) {
        // The waiter's request stays put while it is kWriting: it waits
        // for the outcome whatever its deadline.
        waiter->state = Waiter::kWriting;
        lock.unlock();
        const bool written = WriteFrame(slot->fd, waiter->frame);
        lock.lock();
        if (!written) {
          slot->busy = false;
          slot->broken = true;
          waiter->slot = nullptr;
          waiter->state = Waiter::kQueued;
          waiters_.push_front(waiter);
          waiter->cv.notify_one();
          return;
        }
        waiter->sent = true;
      }
      waiter->state = Waiter::kAssigned;
      waiter->cv.notify_one();
      return;
    }
    idle_.push_back(slot);
  }

  // Starts one worker process (the caller holds the lock).
  bool Spawn() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      fprintf(stderr, "gateway serve: cannot make a socket pair: %s\n", strerror(errno));
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
    // The worker inherits nothing else: no client connection, no listening
    // socket, no other worker's socket.
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGCHLD, SIGHUP, SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> args = {program_, "serve", "--worker", module_};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program_.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(sv[1]);
    if (rc != 0) {
      close(sv[0]);
      fprintf(stderr, "gateway serve: cannot start a worker: %s\n", strerror(rc));
      return false;
    }
    auto slot = std::make_unique<Slot>();
    slot->pid = pid;
    slot->fd = sv[0];
    slot->generation = generation_;
    slot->started = Clock::now();
    slots_.push_back(std::move(slot));
    return true;
  }

  const std::string program_;
  const std::string module_;
  const int size_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> idle_;         // ready, free workers; the last freed at the back
  std::deque<Waiter*> waiters_;     // requests waiting for a worker, oldest first
  std::shared_ptr<const std::vector<std::string>> operators_ = std::make_shared<std::vector<std::string>>();
  unsigned generation_ = 0;
  Clock::time_point next_spawn_{};
};

// ---- The HTTP side -----------------------------------------------------------------

// What the access log and the metrics need to know of the request that the
// calling server thread is serving.
struct RequestInfo {
  Clock::time_point start;
  std::string operater = "-";
  std::string factory;
  std::string status;
};
thread_local RequestInfo t_request;

std::string Line(std::string text) { return text + "\n"; }

void PlainError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  std::string line = message;
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  res.set_content(Line(line), "text/plain; charset=utf-8");
}

std::string TimeStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[96];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

class Service {
 public:
  Service(const Options& options, Pool* pool, Metrics* metrics, AccessLog* log)
      : options_(options), pool_(pool), metrics_(metrics), log_(log) {
    if (!options.token_file.empty()) tokens_ = std::make_shared<std::vector<std::string>>(ReadTokenFile(options.token_file));
  }

  void ReloadTokens() {
    if (options_.token_file.empty()) return;
    try {
      auto tokens = std::make_shared<std::vector<std::string>>(ReadTokenFile(options_.token_file));
      std::lock_guard<std::mutex> lock(tokens_mutex_);
      tokens_ = std::move(tokens);
    } catch (const std::exception& e) {
      fprintf(stderr, "gateway serve: %s; the previous tokens stay\n", e.what());
    }
  }

  void Install(httplib::Server& server) {
    const int threads = options_.max_connections;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    server.set_payload_max_length(options_.max_request_bytes);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(options_.timeout, 0);
    server.set_keep_alive_timeout(5);
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(true);

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      t_request = RequestInfo();
      t_request.start = Clock::now();
      if (!Authorized(req)) {
        res.set_header("WWW-Authenticate", "Bearer");
        PlainError(res, 401, "a valid \"Authorization: Bearer TOKEN\" header is required");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post(R"(/operators/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      metrics_->in_flight++;
      try {
        RunOperator(req, res);
      } catch (const std::exception& e) {
        PlainError(res, 500, e.what());
      }
      metrics_->in_flight--;
    });
    server.Get("/operators", [this](const httplib::Request&, httplib::Response& res) {
      std::string text;
      for (const std::string& name : *pool_->Operators()) text += name + "\n";
      if (text.empty()) return PlainError(res, 503, "no worker has loaded the module yet");
      res.set_content(text, "text/plain; charset=utf-8");
    });
    server.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
      std::vector<pid_t> pids = pool_->ReadyPids();
      std::string text = std::to_string(pids.size()) + " of " + std::to_string(pool_->size()) +
                         " workers ready (pids";
      for (pid_t pid : pids) text.append(" ").append(std::to_string(pid));
      text += ")";
      if (static_cast<int>(pids.size()) < pool_->size()) return PlainError(res, 503, text);
      std::string body = "ok: ";
      body += text;
      body += '\n';
      res.set_content(body, "text/plain; charset=utf-8");
    });
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(metrics_->Text(pool_->ReadyCount()), "text/plain; version=0.0.4");
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                     httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      switch (res.status) {
        case 404: PlainError(res, 404, "no such resource: " + req.method + " " + req.path); break;
        case 413: PlainError(res, 413, "the request body is larger than the service takes"); break;
        default: PlainError(res, res.status, "the request could not be read (HTTP " + std::to_string(res.status) + ")");
      }
      return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unknown failure";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      PlainError(res, 500, "the service failed: " + what);
    });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) { Log(req, res); });
  }

 private:
  bool Authorized(const httplib::Request& req) {
    std::shared_ptr<std::vector<std::string>> tokens;
    {
      std::lock_guard<std::mutex> lock(tokens_mutex_);
      tokens = tokens_;
    }
    if (!tokens) return true;
    std::string header = req.get_header_value("Authorization");
    if (header.size() < 7 || strncasecmp(header.c_str(), "Bearer ", 7) != 0) return false;
    std::string_view presented = std::string_view(header).substr(7);
    while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
    while (!presented.empty() && presented.back() == ' ') presented.remove_suffix(1);
    return TokenMatches(*tokens, presented);
  }

  void RunOperator(const httplib::Request& req, httplib::Response& res) {
    const std::string asked = req.matches[1];
    std::string operater;
    const auto operators = pool_->Operators();
    for (const std::string& name : *operators)
      if (strcasecmp(name.c_str(), asked.c_str()) == 0) {
        operater = name;
        break;
      }
    if (operater.empty()) {
      if (operators->empty()) return PlainError(res, 503, "no worker has loaded the module yet");
      return PlainError(res, 404, "the module has no operator named " + asked);
    }
    t_request.operater = operater;
    if (req.body.size() > options_.max_request_bytes)
      return PlainError(res, 413, "the request body is larger than " + std::to_string(options_.max_request_bytes) +
                                      " bytes");

    const std::string codepage = ModuleCodePage();
    std::string charset = CharsetOf(req.get_header_value("Content-Type"));
    if (charset.empty()) charset = codepage;
    const bool convert = CanonicalCharset(charset) != CanonicalCharset(codepage);
    // A body in the module's code page goes to the worker as it came; only
    // a converted one, or one that needs its Factory, is copied.
    std::string changed;
    std::string_view body = req.body;
    if (convert) {
      std::string error;
      if (!ConvertStrict(req.body, charset, codepage, &changed, &error)) return PlainError(res, 400, error);
      SetDeclaredEncoding(changed, codepage);
      body = changed;
    }

    const bool has_param = req.has_param("factory");
    const std::string param = req.get_param_value("factory");
    if (has_param && !IsPlainCode(param))
      return PlainError(res, 400, "factory=" + param + ": a company code is 1 to 32 letters, digits, '.', '-' or '_'");
    size_t after_root = std::string::npos;
    std::optional<std::string> own = RootChildText(body, "Factory", &after_root);
    std::string code;
    if (own) {
      if (!IsPlainCode(*own))
        return PlainError(res, 400, "the request's Factory element does not hold a company code of 1 to 32 letters, "
                                    "digits, '.', '-' or '_'");
      if (has_param && *own != param)
        return PlainError(res, 400, "the request's Factory " + *own + " differs from factory=" + param);
      code = *own;
    } else {
      if (!has_param) return PlainError(res, 400, "no company: give factory=CODE or a Factory element in the request");
      if (after_root == std::string::npos)
        return PlainError(res, 400, "the body is not an XML document with a root element");
      if (!convert) changed.assign(body);
      changed.insert(after_root, "<Factory>" + XmlEscape(param) + "</Factory>");
      body = changed;
      code = param;
    }
    t_request.factory = code;

    Reply reply = pool_->Run(operater, code, body, Clock::now() + std::chrono::seconds(options_.timeout));
    t_request.status = reply.status;
    if (reply.http_status != 200 && reply.http_status != 422) return PlainError(res, reply.http_status, reply.body);
    std::string response = std::move(reply.body);
    std::string shown_charset = CanonicalCharset(charset);
    if (convert) {
      SetDeclaredEncoding(response, shown_charset);
      response = ConvertLenient(response, codepage, charset);
    }
    res.status = reply.http_status;
    res.set_header("X-Shift-Status", reply.status);
    res.set_content(std::move(response), "text/xml; charset=" + shown_charset);
  }

  void Log(const httplib::Request& req, const httplib::Response& res) {
    double seconds = std::chrono::duration<double>(Clock::now() - t_request.start).count();
    metrics_->Record(t_request.operater, res.status, seconds);
    if (!log_->enabled()) return;
    char ms[32];
    snprintf(ms, sizeof ms, "%.1f", seconds * 1000);
    std::string line = TimeStamp() + " " + req.remote_addr + ":" + std::to_string(req.remote_port) + " " +
                       LogField(req.method) + " " + LogField(req.path) + " " + LogField(t_request.operater == "-" ? "" : t_request.operater) +
                       " " + LogField(t_request.factory) + " " + std::to_string(res.status) + " " +
                       LogField(t_request.status) + " " + std::to_string(res.body.size()) + " " + ms + "\n";
    log_->Write(line);
  }

  const Options& options_;
  Pool* pool_;
  Metrics* metrics_;
  AccessLog* log_;
  std::mutex tokens_mutex_;
  std::shared_ptr<std::vector<std::string>> tokens_;
};

// cpp-httplib's server with access to its listening socket: the library
// listens with a backlog of 5, which drops connections when many clients
// connect at once; the service raises it after binding.
class HttpServer : public httplib::Server {
 public:
  void RaiseBacklog() {
    if (::listen(svr_sock_, SOMAXCONN) != 0)
      fprintf(stderr, "gateway serve: cannot raise the listen backlog: %s\n", strerror(errno));
  }
};

int Serve(const Options& options) {
  const std::string program = ExecutablePath();
  const std::string folder = FolderOf(program);
  if (std::getenv("SHIFT_SETTINGS_FILE") == nullptr) {
    std::string settings = folder + "/../settings.ini";
    if (access(settings.c_str(), R_OK) == 0) setenv("SHIFT_SETTINGS_FILE", settings.c_str(), 1);
  }
  std::string module = options.module.empty() ? folder + "/../Modi/Shift.so" : options.module;
  char resolved[PATH_MAX];
  if (realpath(module.c_str(), resolved) == nullptr)
    throw ServeError("cannot find module " + module + ": " + strerror(errno));
  module = resolved;
  if (!IsLoopback(options.host) && options.token_file.empty() && !options.insecure)
    throw ServeError("refusing to listen on " + options.host +
                     " without --token-file: anyone who reaches it could call the module (give --insecure to "
                     "allow it)");

  StartTrace(module);
  setenv("SHIFT_KEEP_TRACE", "1", 1);

  // Every thread started from here on inherits the blocked signals; the
  // main thread takes them from the signalfd.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGCHLD, SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) throw ServeError(std::string("cannot receive signals: ") + strerror(errno));

  Metrics metrics;
  AccessLog access_log(options.access_log);
  Pool pool(program, module, options.workers);
  Service service(options, &pool, &metrics, &access_log);
  HttpServer server;
  service.Install(server);
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
    if (port < 0) throw ServeError("cannot listen on " + options.host + ": " + strerror(errno));
  } else if (!server.bind_to_port(options.host, port)) {
    throw ServeError("cannot listen on " + options.host + ":" + std::to_string(port) + ": " + strerror(errno));
  }
  server.RaiseBacklog();
  pool.Maintain(false);
  fprintf(stderr, "gateway serve: listening on %s:%d with %d workers, module %s\n", options.host.c_str(), port,
          options.workers, module.c_str());

  std::atomic<bool> server_done{false};
  std::thread server_thread([&] {
    server.listen_after_bind();
    server_done = true;
  });

  bool stopping = false;
  Clock::time_point stop_deadline;
  for (;;) {
    std::vector<int> starting = pool.StartingFds();
    std::vector<pollfd> fds{{signal_fd, POLLIN, 0}};
    for (int fd : starting) fds.push_back({fd, POLLIN, 0});
    poll(fds.data(), fds.size(), 50);
    signalfd_siginfo info;
    while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP && !stopping) {
        fprintf(stderr, "gateway serve: SIGHUP: replacing the workers, re-reading the token file\n");
        service.ReloadTokens();
        access_log.Reopen();
        pool.Renew();
      } else if ((info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) && !stopping) {
        fprintf(stderr, "gateway serve: stopping: finishing the requests in progress\n");
        stopping = true;
        stop_deadline = Clock::now() + std::chrono::seconds(options.timeout);
        server.stop();
      }
    }
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0) pool.OnStartingReadable(fds[i].fd);
    pool.Reap(false, &metrics);
    // While stopping the pool still replaces a worker that dies, so that the
    // requests in progress can finish.
    pool.Maintain(false);
    if (stopping && (server_done || Clock::now() > stop_deadline)) break;
  }
  int status = 0;
  if (server_done) {
    server_thread.join();
  } else {
    fprintf(stderr, "gateway serve: requests still in progress after %d s are cut off\n", options.timeout);
    server_thread.detach();
    status = 1;
  }
  pool.Stop(std::chrono::milliseconds(2000));
  fprintf(stderr, "gateway serve: stopped\n");
  if (status != 0) std::_Exit(status);
  return status;
}

}  // namespace

int ServeMain(int argc, char** argv) {
  try {
    Options options = ParseArguments(argc, argv);
    // The gateway program runs its workers itself (gateway.cc), without
    // loading this module.
    if (!options.worker_module.empty()) throw UsageError("--worker is for the workers the service starts");
    if (options.help) {
      fputs(kUsage, stdout);
      return 0;
    }
    return Serve(options);
  } catch (const UsageError& e) {
    fprintf(stderr, "gateway serve: %s\n\n%s", e.what(), kUsage);
  } catch (const std::exception& e) {
    fprintf(stderr, "gateway serve: %s\n", e.what());
  }
  return 2;
}

}  // namespace shift::serve

// The entry of the service module (gateway-serve.so), which the gateway
// program loads only for `gateway serve`: the one-shot host then starts
// without the HTTP library and what it links (OpenSSL, zlib, brotli).
extern "C" __attribute__((visibility("default"))) int ShiftGatewayServe(int argc, char** argv) {
  return shift::serve::ServeMain(argc, argv);
}
