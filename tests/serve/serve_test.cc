// `gateway serve` as its callers and operators see it: driven over HTTP,
// signalled and killed the way an operator's tools would.

#include "ServeFixture.h"

namespace {

using namespace serve_fixture;

// A request that a client thread sends over and over, and what must come
// back.
struct Call {
  std::string path;
  std::string body;
  std::string content_type;
  std::string expected;
};

// Gives two calls per demo, six in all: the GBK bytes as stored, with the factory also in the
// query, and a UTF-8 conversion without it. Each has its own expected text, so an answer in the
// wrong encoding counts as bad.
std::vector<Call> DemoCalls() {
  std::vector<Call> calls;
  for (const Demo& demo : Demos()) {
    calls.push_back({"/operators/" + demo.operater + "?factory=01", demo.gbk_request, "text/xml", demo.gbk_expected});
    calls.push_back({"/operators/" + demo.operater, Convert(demo.gbk_request, "GBK", "UTF-8"),
                     "text/xml; charset=utf-8", demo.utf8_expected});
  }
  return calls;
}

// Clients that send the demo calls in a loop on keep-alive connections
// until told to stop (or `limit` requests each), recording every outcome.
class Load {
 public:
  Load(const Service& service, int clients, int limit = 100000) {
    const std::vector<Call> calls = DemoCalls();
    for (int c = 0; c < clients; ++c)
      threads_.emplace_back([this, &service, calls, c, limit] {
        testhttp::Client client = service.Client();
        for (int i = 0; i < limit && !stop_; ++i) {
          const Call& call = calls[(c + i) % calls.size()];
          const auto sent = Clock::now();
          auto res = client.Post(call.path.c_str(), service.Auth(), call.body, call.content_type.c_str());
          std::lock_guard<std::mutex> lock(mutex_);
          if (!res) {
            connection_errors_.push_back(sent);
            errors_.push_back(testhttp::to_string(res.error()));
          } else if (res->status == 200 && res->body == call.expected) {
            ++ok_;
          } else {
            bad_.push_back(std::to_string(res->status) + " " + res->body.substr(0, 200));
          }
        }
      });
  }
  ~Load() { Stop(); }

  // Each thread finishes the request it is in before it sees the flag. Once this returns, the
  // results no longer change and may be read without the lock. A second call, as from the
  // destructor, does nothing more.
  void Stop() {
    stop_ = true;
    Join();
  }
  // Waits without asking the threads to stop, so it suits loads with a small limit, where the
  // exact number of answers is checked.
  void Join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Waits until at least `n` requests have succeeded (at most 20 s).
  void AwaitOk(int n) {
    // Running out of time is not reported here; the checks that follow in the test have to notice
    // it.
    const auto deadline = Clock::now() + 20s;
    while (ok() < n && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  int ok() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ok_;
  }

  std::atomic<bool> stop_{false};
  // Guards the count and the three lists below while the threads run.
  std::mutex mutex_;
  int ok_ = 0;
  std::vector<std::string> bad_;
  // Send times of the requests that got no HTTP answer at all, in the same order as the texts in
  // errors_.
  std::vector<Clock::time_point> connection_errors_;
  std::vector<std::string> errors_;
  std::vector<std::thread> threads_;
};

// ---- Responses -----------------------------------------------------------

TEST(ServeResponses, DemoRequestsAsTheOneShotHostAnswersThem) {
  Service service({"--workers", "2"});
  ASSERT_TRUE(service.Start());
  testhttp::Client client = service.Client();
  for (const Demo& demo : Demos()) {
    ASSERT_NE(demo.gbk_expected.find("<Status>0</Status>"), std::string::npos) << demo.gbk_expected;
    // The request without its Factory element, which the query then gives.
    std::string without = std::regex_replace(demo.gbk_request, std::regex("<Factory>01</Factory>"), "");
    struct Variant {
      const char* name;
      std::string path;
      std::string body;
      std::string content_type;
      std::string expected;
      std::string charset;
    } variants[] = {
        // Without a charset parameter the XML declaration names the
        // charset (the demo requests declare GB2312), as the one-shot host
        // reads them.
        {"charset from the declaration", "/operators/" + demo.operater, demo.gbk_request, "text/xml",
         demo.gbk_expected, "GB2312"},
        {"charset=gbk, matching factory", "/operators/" + demo.operater + "?factory=01", demo.gbk_request,
         "text/xml; charset=gbk", Declared(demo.gbk_expected, "GBK"), "GBK"},
        {"factory from the query", "/operators/" + demo.operater + "?factory=01", without, "text/xml",
         demo.gbk_expected, "GB2312"},
        {"UTF-8", "/operators/" + demo.operater, Convert(demo.gbk_request, "GBK", "UTF-8"),
         "text/xml; charset=UTF-8", demo.utf8_expected, "UTF-8"},
        {"utf8, lower case name", "/operators/" + demo.operater + "?factory=01", Convert(without, "GBK", "UTF-8"),
         "application/xml;charset=\"utf8\"", demo.utf8_expected, "UTF-8"},
        {"UTF-8 by its declaration only", "/operators/" + demo.operater,
         Declared(Convert(demo.gbk_request, "GBK", "UTF-8"), "UTF-8"), "text/xml", demo.utf8_expected, "UTF-8"},
        {"curl's form type, charset parameters in quotes", "/operators/" + demo.operater,
         demo.gbk_request, "application/x-www-form-urlencoded; a=\"x;charset=utf-8\"; charset=gbk",
         Declared(demo.gbk_expected, "GBK"), "GBK"},
    };
    for (const Variant& v : variants) {
      SCOPED_TRACE(demo.operater + ": " + v.name);
      auto res = client.Post(v.path.c_str(), v.body, v.content_type.c_str());
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, v.expected);
      EXPECT_EQ(res->get_header_value("X-Shift-Status"), "0");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=" + v.charset);
    }
  }
  auto list = client.Get("/operators");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, OneShot(kInstall, "--list"));
}

// ---- Statuses ----------------------------------------------------------------

TEST(ServeStatuses, EveryRefusalHasItsStatusAndOneLine) {
  Service service({"--workers", "1", "--max-request-bytes", "4000"});
  ASSERT_TRUE(service.Start());
  testhttp::Client client = service.Client();
  const std::string help = Demos()[2].gbk_request;
  const std::string refused = "<?xml version=\"1.0\"?><Request><Factory>01</Factory><Condition>";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string content_type;
    int status;
    std::string says;  // part of the one-line body
  } cases[] = {
      {"unknown operator", "/operators/Delete?factory=01", help, "text/xml", 404, "no operator named Delete"},
      {"unknown path", "/nothing", help, "text/xml", 404, "no such resource"},
      {"over the size limit", "/operators/Help?factory=01", help + std::string(4000, ' '), "text/xml", 413, "larger"},
      {"factories differ", "/operators/Help?factory=02", help, "text/xml", 400, "differs from factory=02"},
      {"no factory at all", "/operators/Help", "<Request><Seperator>|</Seperator></Request>", "text/xml", 400,
       "no company"},
      {"a code with SQL in it", "/operators/Help?factory=01%27--", help, "text/xml", 400, "company code"},
      {"not UTF-8", "/operators/Help?factory=01", "<Request>\xff\xfe</Request>", "text/xml; charset=utf-8", 400,
       "not UTF-8 text"},
      {"unknown charset", "/operators/Help?factory=01", help, "text/xml; charset=klingon", 415, "klingon"},
      {"an iconv suffix is no charset", "/operators/Help?factory=01", help, "text/xml; charset=\"utf-8//IGNORE\"", 415,
       "unknown charset"},
      {"two charsets", "/operators/Help?factory=01", help, "text/xml; charset=gbk; charset=utf-8", 400, "more than one"},
      {"unknown declared encoding", "/operators/Help?factory=01", Declared(help, "klingon"), "text/xml", 415, "klingon"},
      {"a NUL byte", "/operators/Help?factory=01", help + std::string(1, '\0'), "text/xml", 400, "NUL"},
      {"response not in Latin-1", "/operators/Help?factory=01", Declared(help, "ISO-8859-1"), "text/xml", 500,
       "cannot be given in ISO-8859-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Post(c.path.c_str(), c.body, c.content_type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(c.says), std::string::npos) << res->body;
    EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 1) << res->body;
  }

  // A request that the input pool refuses still runs: the module's answer
  // carries the failure (a text without a root element too: the module
  // reads it, as the one-shot host's module does).
  auto text = client.Post("/operators/Help?factory=01", "just text", "text/xml");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 422) << text->body;
  auto res = client.Post("/operators/GetData", refused, "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(res->body, m, std::regex("<Status>(-?[0-9]+)</Status>"))) << res->body;
  EXPECT_NE(m[1], "0");
  EXPECT_EQ(res->get_header_value("X-Shift-Status"), m[1].str());
  EXPECT_EQ(res->body.find("<Error/>"), std::string::npos) << res->body;
}

TEST(ServeStatuses, BusyAndDeadWorkers) {
  Service service({"--workers", "1", "--queue-timeout", "1"});
  ASSERT_TRUE(service.Start());
  const Demo& demo = Demos()[0];
  pid_t worker = service.WorkerPids().at(0);

  // The only worker is stopped while it holds a request: the next request
  // finds no free worker within the timeout.
  kill(worker, SIGSTOP);
  std::thread held([&] {
    auto res = service.Client().Post("/operators/GetData", demo.gbk_request, "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, demo.gbk_expected);
  });
  const auto deadline = Clock::now() + 5s;
  while (service.Metric("shift_requests_in_flight") < 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto asked = Clock::now();
  auto busy = service.Client().Post("/operators/GetData", demo.gbk_request, "text/xml");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_GE(Clock::now() - asked, 900ms);
  kill(worker, SIGCONT);
  held.join();

  // The worker dies while it holds a request: that request gets 502, and a
  // new worker serves the next one.
  kill(worker, SIGSTOP);
  std::thread dying([&] {
    auto res = service.Client().Post("/operators/GetData", demo.gbk_request, "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_NE(res->body.find("worker"), std::string::npos);
  });
  while (service.Metric("shift_requests_in_flight") < 1 && Clock::now() < deadline + 5s)
    std::this_thread::sleep_for(5ms);
  kill(worker, SIGKILL);
  dying.join();
  const auto killed = Clock::now();
  int next = 0;
  while (Clock::now() - killed < 3s) {
    auto res = service.Client().Post("/operators/GetData", demo.gbk_request, "text/xml");
    next = res ? res->status : -1;
    if (next == 200) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(next, 200);
  EXPECT_LT(Clock::now() - killed, 1s);
  EXPECT_EQ(service.Metric("shift_worker_restarts_total"), 1);
}

// A worker keeps a business object per company code it serves; callers
// cannot make it keep more than its cap, and codes that fail never count.
TEST(ServeStatuses, CompanyCodesPerWorkerAreBounded) {
  Service service({"--workers", "1"});
  ASSERT_TRUE(service.Start());
  testhttp::Client client = service.Client();
  const std::string getdata = "<Request><Seperator>|</Seperator></Request>";
  for (int i = 0; i < 80; ++i) {
    auto res = client.Post(("/operators/GetData?factory=X" + std::to_string(i)).c_str(), getdata, "text/xml");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 422) << res->body;  // no such company: no company database
  }
  int taken = 0;
  int refused = 0;
  for (int i = 0; i < 70; ++i) {
    auto res = client.Post(("/operators/Help?factory=H" + std::to_string(i)).c_str(), getdata, "text/xml");
    ASSERT_TRUE(res);
    if (res->status == 200) ++taken;
    if (res->status == 503) {
      ++refused;
      EXPECT_NE(res->body.find("company codes"), std::string::npos) << res->body;
    }
  }
  EXPECT_EQ(taken, 64);
  EXPECT_EQ(refused, 6);
  auto again = client.Post("/operators/Help?factory=H0", getdata, "text/xml");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// ---- Isolation ----------------------------------------------------------------

// Each request's answer is the one-shot host's for the same document and
// company, whatever the worker served before: pairs of requests on one
// worker, the second compared byte for byte with bin/gateway.
TEST(ServeIsolation, EachRequestIsAnsweredAsIfItWereTheFirst) {
  const fs::path dir = fs::temp_directory_path() / ("shift-isolation-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string head = "<?xml version=\"1.0\" encoding=\"GBK\"?><Request>";
  auto request = [&](const std::string& factory, const std::string& sections) {
    return head + "<Factory>" + factory + "</Factory><Seperator>|</Seperator>" + sections + "</Request>";
  };
  const std::string plain = request("01", "");
  struct Pair {
    const char* name;
    std::string first_factory;
    std::string first;
    std::string second_factory;
    std::string second;
  } pairs[] = {
      {"an AgentOption before a plain GetData", "01", request("01", "<AgentOption>Y</AgentOption>"), "01", plain},
      {"a PropertyList before none", "01", request("01", "<PropertyList>NO001</PropertyList>"), "01", plain},
      {"a Condition before none", "01",
       request("01", "<Condition><Property Name=\"NO001\" Type=\"EQUAL\" Value=\"A01\"/></Condition>"), "01", plain},
      {"an OrderList before none", "01", request("01", "<OrderList>NO001 desc</OrderList>"), "01", plain},
      {"an unknown section before none", "01", request("01", "<Extra>x</Extra>"), "01", plain},
      {"a refused request before a good one", "01", head + "<Request><Condition>", "01", plain},
      {"company 01 before 02", "01", plain, "02", request("02", "")},
      {"an unknown company before 01", "X8", request("X8", ""), "01", plain},
  };
  Service service({"--workers", "1"});
  ASSERT_TRUE(service.Start());
  testhttp::Client client = service.Client();
  int n = 0;
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    const std::string file = (dir / ("second-" + std::to_string(n++) + ".xml")).string();
    WriteFile(file, pair.second);
    const std::string expected = OneShot(kInstall, "--factory " + pair.second_factory + " --operator GetData " + file);
    ASSERT_FALSE(expected.empty());
    ASSERT_TRUE(client.Post("/operators/GetData?factory=" + pair.first_factory, pair.first, "text/xml"));
    auto res = client.Post("/operators/GetData?factory=" + pair.second_factory, pair.second, "text/xml");
    ASSERT_TRUE(res);
    // The response's declaration names the charset of its Content-Type
    // (the request's, GBK); the one-shot host leaves the module's.
    EXPECT_EQ(res->body, Declared(expected, "GBK"));
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=GBK");
  }
  fs::remove_all(dir);
}

// An unknown company after a known one answers as the one-shot host does,
// naming no database of the earlier company.
TEST(ServeIsolation, AnUnknownCompanyAfterAKnownOne) {
  const fs::path dir = fs::temp_directory_path() / ("shift-unknown-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string known = "<?xml version=\"1.0\" encoding=\"GBK\"?><Request><Factory>01</Factory><Seperator>|</Seperator></Request>";
  const std::string unknown = "<?xml version=\"1.0\" encoding=\"GBK\"?><Request><Factory>X9</Factory><Seperator>|</Seperator></Request>";
  const std::string file = (dir / "unknown.xml").string();
  WriteFile(file, unknown);
  const std::string expected = OneShot(kInstall, "--factory X9 --operator GetData " + file);
  Service service({"--workers", "1"});
  ASSERT_TRUE(service.Start());
  testhttp::Client client = service.Client();
  ASSERT_TRUE(client.Post("/operators/GetData?factory=01", known, "text/xml"));
  auto res = client.Post("/operators/GetData?factory=X9", unknown, "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, Declared(expected, "GBK"));
  EXPECT_EQ(res->body.find("CO01"), std::string::npos) << res->body;
  fs::remove_all(dir);
}

// The company is the one the module reads from the request: an entity that
// holds a Factory element is no way around factory=, and the log names the
// company that was served.
TEST(ServeIsolation, TheCompanyIsTheOneTheModuleReads) {
  const std::string log = (fs::temp_directory_path() / ("shift-company-log-" + std::to_string(getpid()))).string();
  Service service({"--workers", "1", "--access-log", log});
  ASSERT_TRUE(service.Start());
  testhttp::Client client = service.Client();
  const std::string hidden =
      "<?xml version=\"1.0\" encoding=\"GBK\"?><!DOCTYPE Request [<!ENTITY f \"<Factory>02</Factory>\">]>"
      "<Request>&f;<Seperator>|</Seperator></Request>";
  auto with_param = client.Post("/operators/GetData?factory=01", hidden, "text/xml");
  ASSERT_TRUE(with_param);
  auto without = client.Post("/operators/GetData", hidden, "text/xml");
  ASSERT_TRUE(without);
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(10s), 0);
  std::vector<std::string> served;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);)
    if (line.find(" POST ") != std::string::npos) served.push_back(line);
  ASSERT_EQ(served.size(), 2u);
  // With factory=01 the request is either refused or served for 01, and
  // logged as it was served.
  if (with_param->status == 400) {
    EXPECT_NE(with_param->body.find("differs"), std::string::npos) << with_param->body;
  } else {
    EXPECT_NE(served[0].find(" GetData 01 "), std::string::npos) << served[0];
  }
  // Without it the module's reading is the company, and the log says so.
  if (without->status == 200) {
    EXPECT_NE(served[1].find(" GetData 02 "), std::string::npos) << served[1];
  }
  fs::remove(log);
}

// ---- Who may call ------------------------------------------------------------

TEST(ServeTokens, BearerTokensFromTheFileReReadOnSighup) {
  const std::string tokens = (fs::temp_directory_path() / ("shift-tokens-" + std::to_string(getpid()))).string();
  WriteFile(tokens, "# callers\n  first-token-abc  \n\nsecond-token-xyz\r\n");
  Service service({"--workers", "1", "--token-file", tokens});
  service.set_token("second-token-xyz");
  ASSERT_TRUE(service.Start());
  const std::string help = Demos()[2].gbk_request;
  auto call = [&](const std::string& header) {
    testhttp::Headers headers;
    if (!header.empty()) headers.emplace("Authorization", header);
    auto res = service.Client().Post("/operators/Help", headers, help, "text/xml");
    return res ? res->status : -1;
  };
  struct Case {
    const char* header;
    int status;
  } cases[] = {
      {"", 401},
      {"Bearer", 401},
      {"Bearer ", 401},
      {"Bearer first-token-ab", 401},
      {"Bearer first-token-abcd", 401},
      {"Bearer # callers", 401},
      {"Basic first-token-abc", 401},
      {"Bearer first-token-abc", 200},
      {"bearer second-token-xyz", 200},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.header), c.status) << c.header;
  auto health = service.Client().Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 401);

  WriteFile(tokens, "third-token\n");
  service.Signal(SIGHUP);
  const auto deadline = Clock::now() + 5s;
  while (call("Bearer first-token-abc") != 401 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(call("Bearer first-token-abc"), 401);
  EXPECT_EQ(call("Bearer third-token"), 200);
  fs::remove(tokens);
}

TEST(ServeTokens, NoOtherAddressThanLoopbackWithoutATokenFile) {
  // Start is not called, because the process is expected to end by itself. A service that kept
  // running would make Wait return -1 instead of 2.
  Service refused({"--listen", "0.0.0.0:0", "--workers", "1"});
  EXPECT_EQ(refused.Wait(10s), 2);
  EXPECT_NE(refused.Stderr().find("without --token-file"), std::string::npos) << refused.Stderr();
  EXPECT_EQ(refused.Stderr().find("listening"), std::string::npos);
}

// ---- Load, failures and signals ----------------------------------------------

TEST(ServeLoad, FiftyConcurrentClients) {
  Service service({"--workers", "4"});
  ASSERT_TRUE(service.Start());
  Load load(service, 50, 12);
  load.Join();
  EXPECT_EQ(load.ok_, 50 * 12);
  EXPECT_TRUE(load.bad_.empty()) << load.bad_.front();
  EXPECT_TRUE(load.errors_.empty()) << load.errors_.front();
  // The histogram holds exactly the 600 operator requests, so the health checks made by Start must
  // not be counted in it.
  EXPECT_EQ(service.Metric("shift_request_duration_seconds_count"), 50 * 12);
  EXPECT_EQ(service.Metric("shift_requests_in_flight"), 0);
}

// One worker and many connections: each freed worker goes to a waiting
// request, written to it by the thread that freed it. Every client still
// gets the answer to its own request, none waits past the timeout, and the
// worker is never replaced.
TEST(ServeLoad, OneWorkerHandedFromRequestToRequest) {
  Service service({"--workers", "1", "--timeout", "20"});
  ASSERT_TRUE(service.Start());
  const std::vector<pid_t> before = service.WorkerPids();
  Load load(service, 12, 25);
  load.Join();
  EXPECT_EQ(load.ok(), 12 * 25);
  EXPECT_TRUE(load.bad_.empty()) << load.bad_.front();
  EXPECT_TRUE(load.connection_errors_.empty());
  // Equal lists mean the same process in the same place, so the worker was not quietly replaced
  // during the 300 requests.
  EXPECT_EQ(service.WorkerPids(), before);
  EXPECT_EQ(service.Metric("shift_worker_restarts_total"), 0);
  EXPECT_EQ(service.Metric("shift_requests_in_flight"), 0);
}

TEST(ServeLoad, AWorkerKilledUnderLoadCostsOnlyItsRequest) {
  Service service({"--workers", "3"});
  ASSERT_TRUE(service.Start());
  std::vector<pid_t> before = service.WorkerPids();
  ASSERT_EQ(before.size(), 3u);
  Load load(service, 8);
  load.AwaitOk(100);
  kill(before[1], SIGKILL);
  const auto killed = Clock::now();
  std::vector<pid_t> after;
  while (Clock::now() - killed < 3s) {
    after = service.WorkerPids();
    // Both conditions are needed: the dead pid must be gone and the number of workers back to
    // three.
    if (after.size() == 3 && std::find(after.begin(), after.end(), before[1]) == after.end()) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(Clock::now() - killed, 1s);
  const int at_restart = load.ok();
  load.AwaitOk(at_restart + 100);
  load.Stop();
  EXPECT_EQ(after.size(), 3u);
  // A worker holds one request at a time, so its death costs one at most, and none if it was idle
  // just then. The client must see that loss as a 502 answer, not as a broken connection.
  EXPECT_LE(load.bad_.size(), 1u);
  for (const std::string& bad : load.bad_) EXPECT_EQ(bad.substr(0, 4), "502 ") << bad;
  EXPECT_TRUE(load.connection_errors_.empty());
  EXPECT_EQ(service.Metric("shift_worker_restarts_total"), 1);
}

TEST(ServeLoad, SighupReplacesEveryWorkerWithoutARefusal) {
  Service service({"--workers", "3"});
  ASSERT_TRUE(service.Start());
  std::vector<pid_t> before = service.WorkerPids();
  Load load(service, 8);
  load.AwaitOk(50);
  for (int round = 0; round < 2; ++round) {
    service.Signal(SIGHUP);
    load.AwaitOk(load.ok() + 150);
  }
  std::vector<pid_t> after = service.WorkerPids();
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    after = service.WorkerPids();
    bool fresh = after.size() == 3;
    // Compares with the pids from before the first signal, so a worker that survived both rounds
    // keeps the loop going until the deadline.
    for (pid_t pid : before) fresh = fresh && std::find(after.begin(), after.end(), pid) == after.end();
    if (fresh) break;
    std::this_thread::sleep_for(10ms);
  }
  load.Stop();
  EXPECT_GT(load.ok_, 300);
  EXPECT_TRUE(load.bad_.empty()) << load.bad_.front();
  EXPECT_TRUE(load.connection_errors_.empty());
  ASSERT_EQ(after.size(), 3u);
  for (pid_t pid : before) EXPECT_EQ(std::find(after.begin(), after.end(), pid), after.end()) << pid;
  // Planned replacements after SIGHUP are not counted as restarts; the counter stands for workers
  // that were lost.
  EXPECT_EQ(service.Metric("shift_worker_restarts_total"), 0);
}

TEST(ServeLoad, SigtermFinishesAcceptedRequestsAndExitsZero) {
  Service service({"--workers", "2", "--timeout", "10"});
  ASSERT_TRUE(service.Start());
  const Demo& demo = Demos()[1];
  std::vector<pid_t> workers = service.WorkerPids();
  Load load(service, 6);
  load.AwaitOk(100);
  // Every worker stops: the requests accepted now are held across the
  // signal, one of them by this thread.
  for (pid_t pid : workers) kill(pid, SIGSTOP);
  // -1 means no answer yet and 0 a failed connection. held_body is not atomic, so it is read only
  // after the thread has been joined.
  std::atomic<int> held_status{-1};
  std::string held_body;
  std::thread held([&] {
    auto res = service.Client().Post("/operators/GetData", demo.gbk_request, "text/xml");
    if (res) held_body = res->body;
    held_status = res ? res->status : 0;
  });
  const auto deadline = Clock::now() + 5s;
  while (service.Metric("shift_requests_in_flight") < 7 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Six load clients and the held request make seven. With both workers stopped, two requests can
  // be with a worker while the other five wait for one.
  EXPECT_EQ(service.Metric("shift_requests_in_flight"), 7);
  const int done_before = load.ok();
  const auto signalled = Clock::now();
  service.Signal(SIGTERM);
  // Gives the service time to act on the signal while no worker can answer; a service that dropped
  // its requests would show it in the next two checks.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(held_status, -1);  // still waiting for its answer
  EXPECT_EQ(load.ok(), done_before);
  for (pid_t pid : workers) kill(pid, SIGCONT);
  EXPECT_EQ(service.Wait(15s), 0) << service.Stderr();
  held.join();
  load.Stop();
  EXPECT_EQ(held_status, 200);
  EXPECT_EQ(held_body, demo.gbk_expected);
  EXPECT_TRUE(load.bad_.empty()) << load.bad_.front();
  // Only connections made after the signal may fail: they were not accepted.
  for (auto when : load.connection_errors_) EXPECT_GE(when, signalled);
  // Each client was blocked in one request at the signal, so each adds exactly one success;
  // whatever it sent later found no service.
  EXPECT_EQ(load.ok_, done_before + 6);  // the six held requests of the clients
}

// ---- Operations ---------------------------------------------------------------

TEST(ServeOperations, AccessLogAndMetricsCountEveryRequest) {
  const std::string log = (fs::temp_directory_path() / ("shift-access-" + std::to_string(getpid()))).string();
  Service service({"--workers", "1", "--access-log", log});
  ASSERT_TRUE(service.Start());
  testhttp::Client client = service.Client();
  const Demo& demo = Demos()[0];
  client.Post("/operators/GetData", demo.gbk_request, "text/xml");
  client.Post("/operators/GetData?factory=01", "<Request><Factory>01</Factory><Condition>", "text/xml");
  client.Post("/operators/Nope", demo.gbk_request, "text/xml");
  {
    // On one connection: a request served, then one the HTTP layer refuses,
    // which must not be logged with the first one's operator and company.
    int fd = testhttp::Connect(service.port());
    ASSERT_GE(fd, 0);
    const std::string good = "POST /operators/GetData HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                             std::to_string(demo.gbk_request.size()) + "\r\n\r\n" + demo.gbk_request;
    ASSERT_TRUE(testhttp::SendAll(fd, good + "POST /operators/GetData HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
                                             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
    std::string pending;
    auto first = testhttp::ReadResponse(fd, &pending, 5000ms);
    auto second = testhttp::ReadResponse(fd, &pending, 5000ms);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 400);
    close(fd);
    fd = testhttp::Connect(service.port());
    ASSERT_TRUE(testhttp::SendAll(fd, "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n"));
    auto long_line = testhttp::ReadResponse(fd, &pending, 5000ms);
    ASSERT_TRUE(long_line);
    EXPECT_EQ(long_line->status, 414);
    close(fd);
  }
  std::string metrics = client.Get("/metrics")->body;
  EXPECT_NE(metrics.find("shift_requests_total{operator=\"GetData\",code=\"422\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("shift_requests_total{operator=\"-\",code=\"404\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("shift_requests_total{operator=\"GetData\",code=\"200\"} 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("shift_requests_total{operator=\"-\",code=\"400\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("shift_requests_total{operator=\"-\",code=\"414\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("shift_request_duration_seconds_bucket{le=\"+Inf\"} 3\n"), std::string::npos);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10s), 0);
  std::string text = ReadFile(log);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 5u) << text;  // the health checks of Start come first
  std::regex fields(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1:\d+ (\S+) (\S+) (\S+) (\S+) (\d{3}) (\S+) (\d+) \d+\.\d$)");
  std::vector<std::string> operator_lines;
  int long_lines = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, fields)) << line;
    if (m[1] == "POST") operator_lines.push_back(m[3].str() + " " + m[4].str() + " " + m[5].str() + " " + m[6].str());
    if (m[1] == "-" && m[2] == "-" && m[5] == "414") ++long_lines;
  }
  EXPECT_EQ(operator_lines, (std::vector<std::string>{"GetData 01 200 0", "GetData 01 422 -1", "- - 404 -",
                                                      "GetData 01 200 0", "- - 400 -"}));
  EXPECT_EQ(long_lines, 1);
  fs::remove(log);
}

// A copy of the demo installation whose GatewayConfig.ini says `keep_log`
// instead of KeepLog=0, with a trace file of an earlier run.
fs::path InstallationWithTrace(const std::string& tag, const std::string& keep_log) {
  const fs::path root = fs::temp_directory_path() / ("shift-serve-" + tag + "-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::copy(kInstall, root, fs::copy_options::recursive);
  std::string config = ReadFile((root / "GatewayConfig.ini").string());
  config = std::regex_replace(config, std::regex("KeepLog=0"), keep_log);
  WriteFile((root / "GatewayConfig.ini").string(), config);
  fs::create_directories(root / "Modi/Log");
  WriteFile((root / "Modi/Log/Shift.Log").string(), "an entry of an earlier run\r\n");
  return root;
}

// The trace is one file for all workers: started afresh once when the
// service starts, never by a worker's load of the module.
TEST(ServeOperations, TraceStartedOnceForAllWorkers) {
  const fs::path root = InstallationWithTrace("trace", "KeepLog=1");
  const std::string trace = (root / "Modi/Log/Shift.Log").string();
  {
    Service service({"--workers", "2"}, root.string());
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(ReadFile(trace).find("an entry of an earlier run"), std::string::npos);
    testhttp::Client client = service.Client();
    for (int i = 0; i < 4; ++i) client.Post("/operators/GetData", Demos()[0].gbk_request, "text/xml");
    const std::string written = ReadFile(trace);
    ASSERT_FALSE(written.empty());
    std::vector<pid_t> before = service.WorkerPids();
    service.Signal(SIGHUP);  // new workers load the module again
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      std::vector<pid_t> now = service.WorkerPids();
      if (now.size() == 2 && std::find(now.begin(), now.end(), before[0]) == now.end() &&
          std::find(now.begin(), now.end(), before[1]) == now.end())
        break;
      std::this_thread::sleep_for(10ms);
    }
    client.Post("/operators/GetData", Demos()[0].gbk_request, "text/xml");
    const std::string later = ReadFile(trace);
    EXPECT_GT(later.size(), written.size());
    EXPECT_EQ(later.compare(0, written.size(), written), 0);
  }
  fs::remove_all(root);
}

// The trace is the module's to start: its own load in the service reads
// KeepLog as the module does, so a quoted '0' keeps the trace off and the
// file of an earlier run stays.
TEST(ServeOperations, TraceFollowsTheModulesKeepLog) {
  const fs::path root = InstallationWithTrace("keeplog", "KeepLog='0'");
  const std::string trace = (root / "Modi/Log/Shift.Log").string();
  {
    Service service({"--workers", "1"}, root.string());
    ASSERT_TRUE(service.Start());
    testhttp::Client client = service.Client();
    auto res = client.Post("/operators/GetData", Demos()[0].gbk_request, "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(ReadFile(trace), "an entry of an earlier run\r\n") << "the trace is off: nothing written, nothing deleted";
  fs::remove_all(root);
}

#ifdef SHIFT_TEST_MODULE_PATH
// The service takes the module's answers, not readings of its own: the test
// module names ISO-8859-1 as its code page (whatever SHIFT_CODEPAGE says),
// gives the Status of its "StatusOfModule" element and the company of its
// "Company" element. A body with a character that Latin-1 holds and GBK
// does not goes through; the HTTP status, X-Shift-Status and the access
// log follow the module's Status and company.
TEST(ServeOperations, AnswersAreTheModules) {
  setenv("SHIFT_CODEPAGE", "GBK", 1);
  setenv("SHIFT_TEST_CODEPAGE", "ISO-8859-1", 1);
  const std::string log = (fs::temp_directory_path() / ("shift-serve-module-" + std::to_string(getpid()) + ".log"))
                              .string();
  Service service({"--workers", "1", "--module", SHIFT_TEST_MODULE_PATH, "--access-log", log});
  unsetenv("SHIFT_TEST_CODEPAGE");
  ASSERT_TRUE(service.Start());
  testhttp::Client client = service.Client();
  const std::string body =
      "<Service><Factory>01</Factory><Company>ZZ</Company><Data>\xC2\xBE</Data><Status>0</Status>"
      "<StatusOfModule>4</StatusOfModule></Service>";
  auto res = client.Post("/operators/GetData", body, "text/xml; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422) << res->body;
  EXPECT_EQ(res->body, body + "\n");
  EXPECT_EQ(res->get_header_value("X-Shift-Status"), "4");
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10s), 0);
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find(" POST /operators/GetData GetData ZZ 422 4 "), std::string::npos) << text;
  fs::remove(log);
}
#endif

}  // namespace
