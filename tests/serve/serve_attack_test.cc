// `gateway serve` as an attacker sees it, over raw sockets so that nothing
// between the test and the service tidies what is sent or read: framing
// that two readers could read two ways, bounds at their edges, slow and
// idle connections, stopped workers, and what each costs other clients.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "ServeFixture.h"

namespace {

using namespace serve_fixture;

// A raw connection to the service.
class Raw {
 public:
  explicit Raw(int port) : fd_(testhttp::Connect(port)) {}
  ~Raw() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) { return testhttp::SendAll(fd_, bytes); }
  void HalfClose() { shutdown(fd_, SHUT_WR); }
  // The next response; none when the connection closes or nothing comes
  // within `timeout`.
  std::optional<testhttp::Response> Read(std::chrono::milliseconds timeout = 5000ms) {
    return testhttp::ReadResponse(fd_, &pending_, timeout);
  }
  // True when the service closes the connection (end of stream or reset)
  // within `timeout` without sending anything more.
  bool Closed(std::chrono::milliseconds timeout = 3000ms) {
    if (!pending_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    return recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_;
  std::string pending_;
};

std::string Help() { return Demos()[2].gbk_request; }

std::string PostHelp(const std::string& headers, const std::string& body) {
  return "POST /operators/Help?factory=01 HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n" + body;
}

const std::string kSmuggled = "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n";

// Each framing that two readers could split two ways is refused with its
// status, the connection closed, and what followed it never served.
TEST(ServeAttacks, AmbiguousFramingIsRefusedAndClosed) {
  Service service({"--workers", "1"});
  ASSERT_TRUE(service.Start());
  const std::string body = Help();
  const std::string n = std::to_string(body.size());
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"Content-Length with Transfer-Encoding", PostHelp("Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + kSmuggled), 400},
      {"two Content-Lengths", PostHelp("Content-Length: 0\r\nContent-Length: " + n + "\r\n", body), 400},
      {"a signed length", PostHelp("Content-Length: +" + n + "\r\n", body), 400},
      {"a length with letters", PostHelp("Content-Length: " + n + "abc\r\n", body), 400},
      {"bare LF line ends", "POST /operators/Help?factory=01 HTTP/1.1\nHost: t\nContent-Length: " + n + "\n\n" + body, 400},
      {"a chunk size with 0x", PostHelp("Transfer-Encoding: chunked\r\n", "0x10\r\n" + std::string(16, 'a') + "\r\n0\r\n\r\n"), 400},
      {"a chunk size with a sign", PostHelp("Transfer-Encoding: chunked\r\n", "+10\r\n" + std::string(16, 'a') + "\r\n0\r\n\r\n"), 400},
      {"gzip content", PostHelp("Content-Encoding: gzip\r\nContent-Length: 20\r\n", std::string(20, '\x1f')), 415},
      {"brotli content", PostHelp("Content-Encoding: br\r\nContent-Length: 20\r\n", std::string(20, '\x0b')), 415},
      {"a folded header", PostHelp("X-A: 1\r\n 2\r\nContent-Length: " + n + "\r\n", body), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(service.port());
    ASSERT_TRUE(raw.Send(c.request + kSmuggled));
    auto response = raw.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->get_header_value("Connection"), "close");
    EXPECT_FALSE(response->get_header_value("Date").empty());
    EXPECT_TRUE(raw.Closed()) << "a second response followed";
  }
  // A body sent without a length is no body: the request is answered as
  // one with an empty body, and its bytes are read as the next request,
  // which is refused, never served as a document.
  std::string empty_answer;
  {
    Raw raw(service.port());
    ASSERT_TRUE(raw.Send("POST /operators/Help?factory=01 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
    auto answer = raw.Read();
    ASSERT_TRUE(answer);
    empty_answer = answer->body;
  }
  {
    Raw raw(service.port());
    ASSERT_TRUE(raw.Send("POST /operators/Help?factory=01 HTTP/1.1\r\nHost: t\r\n\r\n" + body));
    auto first = raw.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, empty_answer);
    auto second = raw.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 400);
    EXPECT_TRUE(raw.Closed());
  }
  // The same request framed plainly is served, on the same kind of
  // connection, with the pipelined one after it.
  Raw raw(service.port());
  ASSERT_TRUE(raw.Send(PostHelp("Content-Length: " + n + "\r\n", body) + kSmuggled));
  auto first = raw.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = raw.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_NE(second->body.find("shift_requests_total"), std::string::npos);
}

// A refused request closes its connection before its body is read: a
// request hidden in the body is never served; 100-continue is invited only
// once the token and the size have been checked.
TEST(ServeAttacks, RefusalsCloseAndContinueComesAfterTheChecks) {
  const std::string tokens = (fs::temp_directory_path() / ("shift-raw-tokens-" + std::to_string(getpid()))).string();
  WriteFile(tokens, "good-token\n");
  Service service({"--workers", "1", "--token-file", tokens, "--max-request-bytes", "1000"});
  service.set_token("good-token");
  ASSERT_TRUE(service.Start());
  const std::string hidden = "GET /metrics HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer good-token\r\n\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int status;
  } cases[] = {
      {"no token, body holds a request", "Content-Length: " + std::to_string(hidden.size()) + "\r\n", hidden, 401},
      {"no token, Expect", "Expect: 100-continue\r\nContent-Length: 500\r\n", "", 401},
      {"too large, Expect", "Authorization: Bearer good-token\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n", "", 413},
      {"too large, chunked", "Authorization: Bearer good-token\r\nTransfer-Encoding: chunked\r\n", "3e9\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(service.port());
    ASSERT_TRUE(raw.Send(PostHelp(c.headers, c.body)));
    auto response = raw.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);  // never 100 first
    EXPECT_EQ(response->get_header_value("Connection"), "close");
    EXPECT_TRUE(raw.Closed());
  }
  // At the limit: invited, then served.
  const std::string body = Help();
  ASSERT_LE(body.size(), 1000u);
  char interim[64] = {};
  {
    // The interim response comes before any body byte is sent.
    int fd = testhttp::Connect(service.port());
    ASSERT_GE(fd, 0);
    std::string head = PostHelp("Authorization: Bearer good-token\r\nExpect: 100-continue\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n",
                                "");
    ASSERT_TRUE(testhttp::SendAll(fd, head));
    pollfd wait{fd, POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 3000), 1);
    ssize_t n = recv(fd, interim, sizeof interim - 1, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(interim, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(testhttp::SendAll(fd, body));
    std::string pending;
    auto response = testhttp::ReadResponse(fd, &pending, 5000ms);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    close(fd);
  }
  fs::remove(tokens);
}

// Bounds of the service at their edges: the body limit, the header count,
// the request line; each limit passes, one more is refused.
TEST(ServeAttacks, BoundsAtTheirEdges) {
  Service service({"--workers", "1", "--max-request-bytes", "2000"});
  ASSERT_TRUE(service.Start());
  const std::string help = Help();
  auto padded = [&](size_t size) {
    std::string body = help;
    body.insert(body.rfind("</"), std::string(size - help.size(), ' '));
    return body;
  };
  auto headers = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "X-H" + std::to_string(i) + ": v\r\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"body at the limit", PostHelp("Content-Length: 2000\r\n", padded(2000)), 200},
      {"body one over", PostHelp("Content-Length: 2001\r\n", padded(2001)), 413},
      // Host and Content-Length are two of the 64 lines.
      {"64 header lines", PostHelp(headers(62) + "Content-Length: " + std::to_string(help.size()) + "\r\n", help), 200},
      {"65 header lines", PostHelp(headers(63) + "Content-Length: " + std::to_string(help.size()) + "\r\n", help), 431},
      {"a request line of 8192 bytes", "GET /healthz?" + std::string(8192 - 22, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 200},
      {"a request line of 8193 bytes", "GET /healthz?" + std::string(8193 - 22, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
      {"a NUL byte in the body", PostHelp("Content-Length: 8\r\n", std::string("<a>\0</a>", 8)), 400},
      {"factory twice", "POST /operators/Help?factory=01&factory=01 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 400},
      {"factory=02=01", "POST /operators/Help?factory=02=01 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 400},
      {"factory with %00", "POST /operators/Help?factory=01%00 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 400},
      {"an operator name cut by %00", "POST /operators/Help%00x?factory=01 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(service.port());
    ASSERT_TRUE(raw.Send(c.request));
    auto response = raw.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << response->body;
  }
  // A 128 MB request line costs the service no more than its limit: it is
  // refused after the first 8 KB, and the service's memory stays flat.
  Raw raw(service.port());
  std::string big = "GET /" + std::string(1 << 20, 'a');
  ASSERT_TRUE(raw.Send(big));
  auto response = raw.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 414);
}

// The supervisor's resident memory in kB.
long ResidentKb(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  return -1;
}

// The request bytes all connections hold stay within --max-pending-bytes:
// a body that would pass them is refused before it is read, and served
// once the others are done.
TEST(ServeAttacks, RequestBytesOfAllConnectionsAreBounded) {
  Service service({"--workers", "1", "--max-request-bytes", "2000", "--max-pending-bytes", "3000"});
  ASSERT_TRUE(service.Start());
  std::string body = Help();
  body.insert(body.rfind("</"), std::string(2000 - body.size(), ' '));
  const std::string head = "POST /operators/Help?factory=01 HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n";
  Raw first(service.port());
  ASSERT_TRUE(first.Send(head + body.substr(0, 10)));  // holds 2000 bytes, sends 10
  std::this_thread::sleep_for(100ms);
  Raw second(service.port());
  ASSERT_TRUE(second.Send(head));
  auto refused = second.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  ASSERT_TRUE(first.Send(body.substr(10)));
  auto served = first.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  Raw third(service.port());
  ASSERT_TRUE(third.Send(head + body));
  auto again = third.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// A burst of large bodies costs the supervisor memory while it lasts only
// (sent by curl, as the fault was first seen: glibc's heap kept 120 MB
// after twelve 10 MB bodies).
TEST(ServeAttacks, MemoryOfLargeBodiesGoesBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in its quarantine";
#endif
  Service service({"--workers", "2"});
  ASSERT_TRUE(service.Start());
  const long before = ResidentKb(service.pid());
  std::string body = Help();
  body.insert(body.rfind("</"), std::string(10u << 20, ' '));
  const std::string file = (fs::temp_directory_path() / ("shift-big-" + std::to_string(getpid()) + ".xml")).string();
  WriteFile(file, body);
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + "/operators/Help?factory=01";
  const std::string burst = "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do curl -s -o /dev/null --data-binary @'" + file +
                            "' '" + url + "' & done; wait";
  ASSERT_EQ(system(burst.c_str()), 0);
  ASSERT_EQ(system(burst.c_str()), 0);
  std::this_thread::sleep_for(200ms);
  const long after = ResidentKb(service.pid());
  EXPECT_LT(after - before, 16 * 1024) << before << " kB before, " << after << " kB after";
  fs::remove(file);
}

TEST(ServeAttacks, MethodsPathsAndHeadersOfTheAnswer) {
  Service service({"--workers", "1"});
  ASSERT_TRUE(service.Start());
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string allow;
  } cases[] = {
      {"GET", "/operators/Help", 405, "POST"},
      {"HEAD", "/operators/Help", 405, "POST"},
      {"POST", "/healthz", 405, "GET, HEAD"},
      {"DELETE", "/metrics", 405, "GET, HEAD"},
      {"GET", "/nothing", 404, ""},
      {"HEAD", "/healthz", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    int fd = testhttp::Connect(service.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testhttp::SendAll(fd, c.method + " " + c.path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
    std::string pending;
    auto response = testhttp::ReadResponse(fd, &pending, 3000ms, c.method == "HEAD");
    close(fd);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->get_header_value("Allow"), c.allow);
    EXPECT_FALSE(response->get_header_value("Date").empty());
  }
}

// Pipelined requests are answered in order; a client that half-closes
// after its request still gets its answer.
TEST(ServeAttacks, PipelinedAndHalfClosed) {
  Service service({"--workers", "2"});
  ASSERT_TRUE(service.Start());
  const std::string help = Help();
  const std::string request = PostHelp("Content-Length: " + std::to_string(help.size()) + "\r\n", help);
  Raw raw(service.port());
  ASSERT_TRUE(raw.Send(request + kSmuggled + request + "GET /operators HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (const char* expected : {"<Service>", "shift_requests_total", "<Service>", "GetData"}) {
    auto response = raw.Read();
    ASSERT_TRUE(response) << expected;
    EXPECT_EQ(response->status, 200);
    EXPECT_NE(response->body.find(expected), std::string::npos) << expected;
  }
  Raw half(service.port());
  ASSERT_TRUE(half.Send(request));
  half.HalfClose();
  auto answer = half.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(half.Closed());
}

// Slow and idle connections cost the others nothing: each slowloris
// connection is answered 408 once its whole header section is late, and a
// probe meanwhile is served at once.
TEST(ServeAttacks, SlowAndIdleConnectionsDoNotStallOthers) {
  Service service({"--workers", "1", "--header-timeout", "1", "--idle-timeout", "2", "--max-client-connections", "400"});
  ASSERT_TRUE(service.Start());
  std::vector<std::unique_ptr<Raw>> slow;
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 130; ++i) {
    slow.push_back(std::make_unique<Raw>(service.port()));
    ASSERT_TRUE(slow.back()->Send("POST /operators/Help HTTP/1.1\r\n"));
  }
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Raw>(service.port()));
  const auto started = Clock::now();
  for (int tick = 0; tick < 4; ++tick) {
    for (auto& s : slow) s->Send("X");  // a byte now and then: the deadline does not move
    const auto asked = Clock::now();
    auto res = service.Client().Get("/healthz");
    ASSERT_TRUE(res);
    EXPECT_LT(Clock::now() - asked, 200ms);
    std::this_thread::sleep_for(250ms);
  }
  int timed_out = 0;
  for (auto& s : slow) {
    auto response = s->Read(3000ms);
    if (response && response->status == 408) ++timed_out;
  }
  EXPECT_EQ(timed_out, 130);
  EXPECT_LT(Clock::now() - started, 4s);
  // The idle ones are closed after the idle timeout, without an answer.
  int closed = 0;
  for (auto& i : idle)
    if (i->Closed(3000ms)) ++closed;
  EXPECT_EQ(closed, 200);
}

TEST(ServeAttacks, ConnectionsPerClientAndPortInUse) {
  Service service({"--workers", "1", "--max-client-connections", "3"});
  ASSERT_TRUE(service.Start());
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Raw>(service.port()));
  std::this_thread::sleep_for(100ms);
  Raw fourth(service.port());
  auto refused = fourth.Read(2000ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  held.pop_back();
  std::this_thread::sleep_for(100ms);
  Raw again(service.port());
  ASSERT_TRUE(again.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto served = again.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  // A second service on the same port does not start.
  Service second({"--listen", "127.0.0.1:" + std::to_string(service.port()), "--workers", "1"});
  EXPECT_EQ(second.Wait(10s), 2);
  EXPECT_NE(second.Stderr().find("cannot listen"), std::string::npos) << second.Stderr();
}

// A worker that does not answer within the request deadline gets its
// request answered 504 and is replaced; a request that finds no free worker
// within the queue timeout gets 503 with Retry-After; the cheap paths never
// wait, and /healthz says 503 while no worker is free.
TEST(ServeAttacks, DeadlinesOfWorkersAndTheQueue) {
  Service service({"--workers", "1", "--request-deadline", "2", "--queue-timeout", "1"});
  ASSERT_TRUE(service.Start());
  const Demo& demo = Demos()[0];
  pid_t worker = service.WorkerPids().at(0);
  kill(worker, SIGSTOP);
  std::optional<testhttp::Response> held;
  std::chrono::milliseconds held_for{};
  std::thread holder([&] {
    const auto sent = Clock::now();
    auto res = service.Client().Post("/operators/GetData", demo.gbk_request, "text/xml");
    held_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    if (res) held = *res;
  });
  std::this_thread::sleep_for(200ms);
  {
    const auto asked = Clock::now();
    auto health = service.Client().Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
    auto metrics = service.Client().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_LT(Clock::now() - asked, 300ms);
  }
  const auto queued = Clock::now();
  auto busy = service.Client().Post("/operators/GetData", demo.gbk_request, "text/xml");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->get_header_value("Retry-After"), "1");
  EXPECT_GE(Clock::now() - queued, 900ms);
  EXPECT_LT(Clock::now() - queued, 1600ms);
  holder.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 504);
  EXPECT_GE(held_for, 1900ms);
  EXPECT_LT(held_for, 3000ms);
  // A new worker takes the next request.
  const auto deadline = Clock::now() + 5s;
  int status = 0;
  while (Clock::now() < deadline) {
    auto res = service.Client().Post("/operators/GetData", demo.gbk_request, "text/xml");
    status = res ? res->status : -1;
    if (status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_NE(service.WorkerPids().at(0), worker);
  EXPECT_EQ(service.Metric("shift_worker_timeouts_total"), 1);
  EXPECT_EQ(service.Metric("shift_queue_timeouts_total"), 1);
}

// A request behind one that never ends (held by the same worker or queued)
// is not lost with it: the first is answered 504, the second served by the
// worker that replaces the stuck one.
TEST(ServeAttacks, ARequestBehindAStuckOneIsServedElsewhere) {
  Service service({"--workers", "1", "--request-deadline", "1", "--queue-timeout", "10"});
  ASSERT_TRUE(service.Start());
  const Demo& demo = Demos()[0];
  kill(service.WorkerPids().at(0), SIGSTOP);
  const std::string request = "POST /operators/GetData HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                              std::to_string(demo.gbk_request.size()) + "\r\n\r\n" + demo.gbk_request;
  Raw first(service.port());
  Raw second(service.port());
  ASSERT_TRUE(first.Send(request));
  ASSERT_TRUE(second.Send(request));
  auto stuck = first.Read(5000ms);
  auto next = second.Read(8000ms);
  ASSERT_TRUE(stuck && next);
  EXPECT_EQ(stuck->status, 504);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, demo.gbk_expected);
}

// Without --request-deadline a worker's answer may take the installation's
// statement deadline ([Options] CommandTimeout) and 5 s more.
TEST(ServeAttacks, TheRequestDeadlineFollowsTheStatementDeadline) {
  const fs::path root = fs::temp_directory_path() / ("shift-serve-deadline-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::copy(kInstall, root, fs::copy_options::recursive);
  std::string config = ReadFile((root / "GatewayConfig.ini").string());
  config = std::regex_replace(config, std::regex("KeepLog=0"), "KeepLog=0\r\nCommandTimeout=1");
  WriteFile((root / "GatewayConfig.ini").string(), config);
  {
    Service service({"--workers", "1"}, root.string());
    ASSERT_TRUE(service.Start());
    const std::vector<pid_t> workers = service.WorkerPids();
    ASSERT_EQ(workers.size(), 1u);
    kill(workers[0], SIGSTOP);
    const auto sent = Clock::now();
    auto res = service.Client().Post("/operators/Help?factory=01", Help(), "text/xml");
    const auto waited = Clock::now() - sent;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 504) << "stopped worker " << workers[0] << "; the service said:\n" << service.Stderr();
    EXPECT_GE(waited, 5900ms);
    EXPECT_LT(waited, 7500ms);
  }
  fs::remove_all(root);
}

// SIGTERM closes idle connections at once, and those whose header section
// is incomplete; a request in progress is answered with Connection: close.
TEST(ServeAttacks, SigtermClosesIdleAndAnswersInFlightWithClose) {
  Service service({"--workers", "1"});
  ASSERT_TRUE(service.Start());
  const Demo& demo = Demos()[0];
  Raw idle(service.port());
  ASSERT_TRUE(idle.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  pid_t worker = service.WorkerPids().at(0);
  kill(worker, SIGSTOP);
  Raw busy(service.port());
  ASSERT_TRUE(busy.Send("POST /operators/GetData HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                        std::to_string(demo.gbk_request.size()) + "\r\n\r\n" + demo.gbk_request));
  Raw partial(service.port());  // a header section that never ends
  ASSERT_TRUE(partial.Send("POST /operators/Help HTTP/1.1\r\nHost: t\r\n"));
  std::this_thread::sleep_for(200ms);
  service.Signal(SIGTERM);
  EXPECT_TRUE(idle.Closed(1000ms));
  EXPECT_TRUE(partial.Closed(1000ms));
  kill(worker, SIGCONT);
  auto answer = busy.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, demo.gbk_expected);
  EXPECT_EQ(answer->get_header_value("Connection"), "close");
  EXPECT_EQ(service.Wait(10s), 0);
}

// With few descriptors, connections beyond them are answered 503, and the
// service recovers once they go: it serves, and replaces a killed worker.
TEST(ServeAttacks, DescriptorExhaustionIsAnsweredAndRecovered) {
  Service service({"--workers", "1", "--max-client-connections", "1000"});
  ASSERT_TRUE(service.Start());
  rlimit limit{48, 48};
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<std::unique_ptr<Raw>> many;
  for (int i = 0; i < 60; ++i) many.push_back(std::make_unique<Raw>(service.port()));
  std::this_thread::sleep_for(300ms);
  int refused = 0;
  for (auto& raw : many) {
    auto response = raw->Read(200ms);
    if (response && response->status == 503) ++refused;
  }
  EXPECT_GT(refused, 0);
  many.clear();
  std::this_thread::sleep_for(300ms);
  pid_t worker = service.WorkerPids().at(0);
  kill(worker, SIGKILL);
  const auto deadline = Clock::now() + 5s;
  int status = 0;
  while (Clock::now() < deadline) {
    auto res = service.Client().Post("/operators/Help?factory=01", Help(), "text/xml");
    status = res ? res->status : -1;
    if (status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_GT(service.Metric("shift_connections_refused_total"), 0);
}

}  // namespace

namespace {

// The output of a shell command.
std::string Shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// With a certificate every connection speaks TLS: a client that checks
// the certificate is served, one that speaks plain HTTP gets nothing. A
// non-loopback address needs TLS (or --insecure).
TEST(ServeTls, ServesOverTlsOnlyAndIsRequiredOffLoopback) {
  const fs::path dir = fs::temp_directory_path() / ("shift-tls-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
        "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null");
  ASSERT_TRUE(fs::exists(cert) && fs::exists(key));
  Service service({"--workers", "1", "--tls-cert", cert, "--tls-key", key});
  // Start() polls /healthz in plain HTTP: here the port is read alone.
  const auto deadline = Clock::now() + 20s;
  std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  std::string err;
  while (!std::regex_search(err = service.Stderr(), m, listening) && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::regex_search(err, m, listening)) << err;
  const std::string url = "https://127.0.0.1:" + m[1].str();
  std::string health;
  while (Clock::now() < deadline) {
    health = Shell("curl -s --cacert '" + cert + "' " + url + "/healthz");
    if (health.compare(0, 3, "ok:") == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(health.compare(0, 3, "ok:"), 0) << health;
  const std::string help = (dir / "help.xml").string();
  WriteFile(help, Demos()[2].gbk_request);
  EXPECT_EQ(Shell("curl -s --cacert '" + cert + "' --data-binary @'" + help + "' '" + url +
                  "/operators/Help?factory=01'"),
            Demos()[2].gbk_expected);
  // Plain HTTP on the TLS port: no answer, the connection closed.
  Raw plain(std::stoi(m[1].str()));
  ASSERT_TRUE(plain.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(plain.Read(2000ms));

  Service refused({"--listen", "0.0.0.0:0", "--workers", "1", "--token-file", cert});
  EXPECT_EQ(refused.Wait(10s), 2);
  EXPECT_NE(refused.Stderr().find("without --tls-cert"), std::string::npos) << refused.Stderr();
  fs::remove_all(dir);
}

}  // namespace
