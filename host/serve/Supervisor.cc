// The supervisor of `gateway serve`: wires the parts together and runs the
// event loop on one thread. The loop owns everything: the listening socket
// and the client connections (Server), the workers and their sockets
// (Pool), and the signals, taken through a signalfd (they are blocked).
// A request costs the loop no thread and no lock: it is read, checked and
// framed here, handed to a free worker over its socket pair, and its
// answer written back when the worker's socket says it has come.

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/serve/AccessLog.h"
#include "host/serve/Loop.h"
#include "host/serve/Metrics.h"
#include "host/serve/Module.h"
#include "host/serve/Options.h"
#include "host/serve/Pool.h"
#include "host/serve/Serve.h"
#include "host/serve/Server.h"

namespace shift::serve {
namespace {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) throw ServeError(std::string("cannot find this program: ") + strerror(errno));
  return std::string(buffer, static_cast<size_t>(n));
}

// The descriptors the process may hold, raised to the hard limit: each
// connection takes one.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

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
  if (!IsLoopback(options.host) && options.tls_cert.empty() && !options.insecure)
    throw ServeError("refusing to listen on " + options.host +
                     " without --tls-cert and --tls-key: tokens and requests would cross the network in clear "
                     "(give --insecure to allow it)");
  // The module's own load, here once for the whole service, starts its
  // trace; it names the code page and the statement deadline.
  ModuleRules rules;
  try {
    rules = LoadModule(module);
  } catch (const std::runtime_error& e) {
    throw ServeError(e.what());
  }
  const int deadline = options.request_deadline > 0    ? options.request_deadline
                       : rules.statement_deadline > 0 ? rules.statement_deadline + kGrace
                                                       : 300;
  RaiseDescriptorLimit();
  // Buffers of 1 MB and more (large bodies, frames, responses) are mapped
  // and unmapped: the memory of a burst of large requests goes back to the
  // system when they are done. (By default glibc raises the threshold to
  // the largest buffer freed, and the heap keeps such buffers after that.)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGCHLD, SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) throw ServeError(std::string("cannot receive signals: ") + strerror(errno));

  Loop loop;
  Metrics metrics;
  AccessLog access_log(options.access_log);
  Server server(options, &loop, &metrics, &access_log);
  Pool pool(&loop, program, module, options.workers, std::chrono::seconds(deadline),
            std::chrono::seconds(options.queue_timeout), &metrics,
            [&server](uint64_t connection, Reply reply) { server.OnReply(connection, std::move(reply)); });
  server.set_pool(&pool);
  server.set_code_page(rules.code_page);
  const int port = server.Listen();
  loop.Add(signal_fd, EPOLLIN, Tag(Source::kSignal, 0));
  pool.Tick(false);
  fprintf(stderr, "gateway serve: listening on %s:%d with %d workers, module %s\n", options.host.c_str(), port,
          options.workers, module.c_str());

  bool stopping = false;
  Clock::time_point stop_deadline;
  Clock::time_point next_tick = Clock::now();
  epoll_event events[256];
  int status = 0;
  for (;;) {
    int n = loop.Wait(events, 256, 50);
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      switch (SourceOf(tag)) {
        case Source::kListener:
          server.OnListener();
          break;
        case Source::kClient:
          server.OnClient(IdOf(tag), events[i].events);
          break;
        case Source::kWorker:
          pool.OnEvent(IdOf(tag), events[i].events);
          break;
        case Source::kSignal: {
          signalfd_siginfo info;
          while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGHUP && !stopping) {
              fprintf(stderr, "gateway serve: SIGHUP: replacing the workers, re-reading the token file\n");
              server.ReloadTokens();
              access_log.Reopen();
              pool.Renew();
            } else if ((info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) && !stopping) {
              fprintf(stderr, "gateway serve: stopping: answering the requests in progress\n");
              stopping = true;
              stop_deadline = Clock::now() + std::chrono::seconds(options.timeout);
              server.Stop();
            } else if (info.ssi_signo == SIGCHLD) {
              next_tick = Clock::now();
            }
          }
          break;
        }
      }
    }
    const auto now = Clock::now();
    if (now >= next_tick) {
      // While stopping the pool still replaces a worker that dies, so that
      // the requests in progress can finish.
      pool.Tick(false);
      server.Tick();
      next_tick = now + std::chrono::milliseconds(50);
    }
    if (stopping && server.Done()) break;
    if (stopping && now > stop_deadline) {
      fprintf(stderr, "gateway serve: requests still in progress after %d s are cut off\n", options.timeout);
      status = 1;
      break;
    }
  }
  pool.Stop(std::chrono::milliseconds(2000));
  close(signal_fd);
  fprintf(stderr, "gateway serve: stopped\n");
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
// program loads only for `gateway serve`: the one-shot host starts without
// the service's code.
extern "C" __attribute__((visibility("default"))) int ShiftGatewayServe(int argc, char** argv) {
  return shift::serve::ServeMain(argc, argv);
}
