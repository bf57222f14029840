#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "server/access_log.h"
#include "server/test_client.h"

namespace velto::server {
namespace {

using testing::Fetch;
using ::testing::HasSubstr;
using testing::RawConnection;

// A router shaped like the wiki's route table, with stub handlers that echo what they got.
Router StubRouter() {
  Router r;
  auto echo = [](std::string tag) {
    return [tag](http::Request& q) {
      std::string body = tag;
      for (const auto& [n, v] : q.params) body += " " + n + "=[" + v + "]";
      return http::Response::Text(200, body);
    };
  };
  EXPECT_TRUE(r.Get("/", echo("root")).ok());
  EXPECT_TRUE(r.Get("/:page", echo("page")).ok());
  EXPECT_TRUE(r.Get("/:page/*command", echo("dispatch")).ok());
  EXPECT_TRUE(r.Post("/update", echo("update")).ok());
  EXPECT_TRUE(r.Post("/lock", echo("lock"), {RunOn::kWorkerPool}).ok());
  EXPECT_TRUE(r.Delete("/listitem", echo("listitem")).ok());
  EXPECT_TRUE(r.Post("/echo", [](http::Request& q) {
                 return http::Response::Text(
                     200, std::to_string(q.body.size()) + ":" + q.body.substr(0, 16));
               }).ok());
  return r;
}

ServerConfig TestConfig() {
  ServerConfig c;
  c.host = "127.0.0.1";
  c.port = "0";
  c.networkThreads = 2;
  c.workerThreads = 2;
  c.accessLogFd = -1;
  return c;
}

std::unique_ptr<Server> StartOrDie(ServerConfig config, Router router) {
  auto s = Server::Start(std::move(config), std::move(router), nullptr);
  EXPECT_TRUE(s.ok()) << s.error().message;
  return s.ok() ? std::move(s).value() : nullptr;
}

TEST(Server, RoutesTable) {
  auto server = StartOrDie(TestConfig(), StubRouter());
  ASSERT_TRUE(server);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;      // exact body
    const char* location;  // expected Location, or ""
  } cases[] = {
      {"GET", "/", 200, "root", ""},
      {"GET", "/SomePage", 200, "page page=[SomePage]", ""},
      {"GET", "/SomePage?x=1", 200, "page page=[SomePage]", ""},  // the query is not the path
      // A trailing slash reaches the dispatcher with the command "/".
      {"GET", "/SomePage/", 200, "dispatch page=[SomePage] command=[/]", ""},
      {"GET", "/My%20Page/view", 200, "dispatch page=[My Page] command=[/view]", ""},
      {"GET", "/Help/view/deeper/", 200, "dispatch page=[Help] command=[/view/deeper/]", ""},
      // Paths are split at their slashes before decoding: an encoded slash stays in its
      // segment, so the page "a/b" (and "//host/x") is reachable, as wiki links write it.
      {"GET", "/a%2Fb/raw", 200, "dispatch page=[a/b] command=[/raw]", ""},
      {"GET", "/%2F%2Fevil.invalid%2Fx/view", 200,
       "dispatch page=[//evil.invalid/x] command=[/view]", ""},
      {"GET", "/50%25%20%28off%29/view", 200, "dispatch page=[50% (off)] command=[/view]", ""},
      {"GET", "/a%2Fb", 200, "page page=[a/b]", ""},
      // The command is the rest of the path, decoded.
      {"GET", "/a/b%2Fc", 200, "dispatch page=[a] command=[/b/c]", ""},
      {"POST", "/upd%61te", 200, "update", ""},  // fixed paths compare decoded
      // Methods have their own tables: GET /update is a page, POST /update the endpoint.
      {"GET", "/update", 200, "page page=[update]", ""},
      {"POST", "/update", 200, "update", ""},
      {"POST", "/lock", 200, "lock", ""},  // a worker-pool route answers like any other
      {"DELETE", "/listitem", 200, "listitem", ""},
      // One trailing slash on a table path: 307 without it, query kept; no body for POST.
      {"POST", "/update/", 307, "", "/update"},
      {"POST", "/update/?a=b%20c", 307, "", "/update?a=b%20c"},
      {"POST", "/upd%61te/", 307, "", "/upd%61te"},  // the path as sent, minus the slash
      {"DELETE", "/listitem/", 307, "", "/listitem"},
      {"POST", "/update//", 404, "404 page not found", ""},  // only one slash is forgiven
      // Anything else is 404, never 405.
      {"PUT", "/update", 404, "404 page not found", ""},
      {"POST", "/SomePage", 404, "404 page not found", ""},
      {"OPTIONS", "/", 404, "404 page not found", ""},
      {"DELETE", "/update", 404, "404 page not found", ""},
      {"GET", "//view", 404, "404 page not found", ""},  // an empty page segment
      {"GET", "/bad%zzescape", 400, "400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    auto reply = Fetch(server->port(), c.method, c.target);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.Header("Location"), c.location);
  }
  // HEAD has no routes: 404, and no body on the wire.
  auto head = Fetch(server->port(), "HEAD", "/SomePage");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
}

TEST(Server, RecoveryTurnsAnExceptionInto500AndGoesOn) {
  Router r;
  ASSERT_TRUE(r.Get("/boom", [](http::Request&) -> http::Response {
                 throw std::runtime_error("boom happened");
               }).ok());
  ASSERT_TRUE(
      r.Post("/boom", [](http::Request&) -> http::Response { throw 42; }, {RunOn::kWorkerPool})
          .ok());
  ASSERT_TRUE(r.Get("/ok", [](http::Request&) { return http::Response::Text(200, "fine"); }).ok());
  auto server = StartOrDie(TestConfig(), std::move(r));
  ASSERT_TRUE(server);

  ::testing::internal::CaptureStderr();
  auto bad = Fetch(server->port(), "GET", "/boom", {{"Cookie", "mysession=secret"}});
  auto badPool = Fetch(server->port(), "POST", "/boom");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "");
  EXPECT_EQ(badPool.status, 500);
  EXPECT_THAT(err, ::testing::StartsWith("[Recovery] panic recovered: "));
  EXPECT_THAT(err, HasSubstr("\nGET /boom HTTP/1.1\r\n"));
  EXPECT_THAT(err, HasSubstr("std::runtime_error: boom happened\n"));
  EXPECT_THAT(err, HasSubstr("Cookie: *\r\n"));  // the cookie value is not dumped
  EXPECT_THAT(err, ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(err, HasSubstr("POST /boom HTTP/1.1"));
  EXPECT_THAT(err, HasSubstr("\nint\n"));  // a thrown non-exception names its type

  auto next = Fetch(server->port(), "GET", "/ok");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "fine");
}

TEST(Server, UnsafeReplyHeaderBecomes500) {
  Router r;
  ASSERT_TRUE(r.Get("/split", [](http::Request&) {
                 auto resp = http::Response::Redirect("GET", 302, "/a\r\nSet-Cookie: evil=1");
                 return resp;
               }).ok());
  auto server = StartOrDie(TestConfig(), std::move(r));
  ASSERT_TRUE(server);
  auto reply = Fetch(server->port(), "GET", "/split");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.Header("Set-Cookie"), "");
}

// A slow handler on the worker pool must not hold up requests on the network threads: the
// pooled handler waits until a network-thread request has been served.
TEST(Server, WorkerPoolDoesNotStallNetworkThreads) {
  std::mutex mu;
  std::condition_variable cv;
  bool quickServed = false;
  std::atomic<bool> slowStarted{false};
  Router r;
  ASSERT_TRUE(r.Post("/slow",
                     [&](http::Request&) {
                       slowStarted = true;
                       std::unique_lock<std::mutex> lock(mu);
                       bool ok =
                           cv.wait_for(lock, std::chrono::seconds(10), [&] { return quickServed; });
                       return http::Response::Text(200, ok ? "slow done" : "stalled");
                     },
                     {RunOn::kWorkerPool})
                  .ok());
  ASSERT_TRUE(r.Get("/quick", [&](http::Request&) {
                 std::lock_guard<std::mutex> lock(mu);
                 quickServed = true;
                 cv.notify_all();
                 return http::Response::Text(200, "quick");
               }).ok());
  ServerConfig config = TestConfig();
  config.networkThreads = 1;  // one network thread: a stall would show at once
  config.workerThreads = 1;
  auto server = StartOrDie(config, std::move(r));
  ASSERT_TRUE(server);

  testing::Reply slow;
  std::thread t([&] { slow = Fetch(server->port(), "POST", "/slow"); });
  while (!slowStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto quick = Fetch(server->port(), "GET", "/quick");
  t.join();
  EXPECT_EQ(quick.body, "quick");
  EXPECT_EQ(slow.body, "slow done");
}

// The two pools run their handlers off the network threads at nice 10, and are separate: a
// slow-pool handler that waits for a worker-pool request does not hold that request up.
TEST(Server, SlowPoolAndWorkerPoolAreSeparateAndRunAtLowerPriority) {
  std::mutex mu;
  std::condition_variable cv;
  bool workerServed = false;
  std::atomic<bool> slowStarted{false};
  auto where = [](const char* what) {
    return http::Response::Text(
        200, std::string(what) + " tid=" + std::to_string(::gettid()) + " nice=" +
                 std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))));
  };
  Router r;
  ASSERT_TRUE(r.Get("/net", [&](http::Request&) { return where("net"); }).ok());
  ASSERT_TRUE(r.Post("/slow",
                     [&](http::Request&) {
                       slowStarted = true;
                       std::unique_lock<std::mutex> lock(mu);
                       bool ok = cv.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return workerServed; });
                       return ok ? where("slow") : http::Response::Text(200, "stalled");
                     },
                     {RunOn::kSlowPool})
                  .ok());
  ASSERT_TRUE(r.Post("/work",
                     [&](http::Request&) {
                       std::lock_guard<std::mutex> lock(mu);
                       workerServed = true;
                       cv.notify_all();
                       return where("work");
                     },
                     {RunOn::kWorkerPool})
                  .ok());
  ServerConfig config = TestConfig();
  config.networkThreads = 1;
  config.workerThreads = 1;
  config.slowThreads = 1;
  auto server = StartOrDie(config, std::move(r));
  ASSERT_TRUE(server);

  testing::Reply slow;
  std::thread t([&] { slow = Fetch(server->port(), "POST", "/slow"); });
  while (!slowStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto work = Fetch(server->port(), "POST", "/work");
  t.join();
  const auto net = Fetch(server->port(), "GET", "/net");
  auto tid = [](const std::string& body) { return body.substr(0, body.find(" nice")); };
  auto nice = [](const std::string& body) {
    return std::stoi(body.substr(body.find("nice=") + 5));
  };
  const int lowered = std::min(19, nice(net.body) + 10);
  EXPECT_EQ(nice(work.body), lowered) << work.body;
  EXPECT_EQ(nice(slow.body), lowered) << slow.body;
  EXPECT_NE(tid(work.body).substr(5), tid(net.body).substr(4));
  EXPECT_NE(tid(slow.body).substr(5), tid(work.body).substr(5));
}

TEST(Server, KeepAliveAndPipelining) {
  auto server = StartOrDie(TestConfig(), StubRouter());
  ASSERT_TRUE(server);
  RawConnection c(server->port());
  c.Send("GET /A HTTP/1.1\r\nHost: x\r\n\r\nGET /B/view HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadReply().body, "page page=[A]");
  EXPECT_EQ(c.ReadReply().body, "dispatch page=[B] command=[/view]");
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  auto last = c.ReadReply();
  EXPECT_EQ(last.body, "5:hello");
  EXPECT_EQ(last.Header("Connection"), "close");
  bool closed = false;
  c.ReadToClose(closed);
  EXPECT_TRUE(closed);
}

TEST(Server, Limits) {
  ServerConfig config = TestConfig();
  config.headTimeout = std::chrono::milliseconds(200);
  config.idleTimeout = std::chrono::milliseconds(200);
  config.headLimit = 2048;
  config.bodyLimit = 1000;
  auto server = StartOrDie(config, StubRouter());
  ASSERT_TRUE(server);
  const uint16_t port = server->port();

  {  // A head that never finishes is cut off (the socket's own time-out is 10 s).
    RawConnection c(port);
    c.Send("GET /SomePage HTTP/1.1\r\nHost: x\r\n");
    bool closed = false;
    EXPECT_EQ(c.ReadToClose(closed), "");
    EXPECT_TRUE(closed);
  }
  {  // A connection that sends nothing at all is cut off too.
    RawConnection c(port);
    bool closed = false;
    c.ReadToClose(closed);
    EXPECT_TRUE(closed);
  }
  {  // An idle kept-alive connection is closed after its request.
    RawConnection c(port);
    c.Send("GET /A HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.ReadReply().status, 200);
    bool closed = false;
    c.ReadToClose(closed);
    EXPECT_TRUE(closed);
  }
  struct Case {
    const char* name;
    std::vector<http::Field> headers;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"body at the limit", {}, std::string(1000, 'x'), 200, "1000:xxxxxxxxxxxxxxxx"},
      {"body one over the limit", {}, std::string(1001, 'x'), 413, "413 Request Entity Too Large"},
      {"head over the limit",
       {{"X-Big", std::string(4000, 'h')}},
       "",
       431,
       "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    auto reply = Fetch(port, "POST", "/echo", c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << " " << reply.error;
    EXPECT_EQ(reply.body, c.want) << c.name;
  }
  {  // curl asks before sending big bodies: "100 Continue" must come before the body.
    RawConnection c(port);
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.ReadReply().status, 100);
    c.Send("abc");
    EXPECT_EQ(c.ReadReply().body, "3:abc");
  }
  {  // A body too large by its announced length is refused before it is sent, unasked.
    RawConnection c(port);
    c.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.ReadReply().status, 413);
  }
  {  // Without Expect the refusal comes all the same.
    RawConnection c(port);
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n");
    auto reply = c.ReadReply();
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.Header("Connection"), "close");
  }
  {  // A chunked body is cut off once it passes the limit.
    RawConnection c(port);
    std::string chunk(600, 'y');
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk +
           "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n");
    EXPECT_EQ(c.ReadReply().status, 413);
  }
  {  // Garbage gets 400 and a close.
    RawConnection c(port);
    c.Send("NOT HTTP AT ALL\r\n\r\n");
    bool closed = false;
    std::string got = c.ReadToClose(closed);
    EXPECT_THAT(got, HasSubstr("400 Bad Request"));
    EXPECT_TRUE(closed);
  }
}

TEST(Server, UntrustworthyFramingIsRefusedAndNothingBehindItRuns) {
  // Each request hides "GET /A" where a reader that guessed the body's length would find the
  // next request: the server must answer 400 once and close, never serve the hidden request.
  auto server = StartOrDie(TestConfig(), StubRouter());
  ASSERT_TRUE(server);
  const std::string hidden = "GET /A HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    std::string body;
  } cases[] = {
      // Taken as body-less, the chunked body would pass for the next request.
      {"a coding that only looks like chunked", "Transfer-Encoding: xchunked\r\n", "0\r\n\r\n"},
      {"chunked not the last coding", "Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"},
      // A front end that honours the coding over the length sees other request boundaries.
      {"a coding beside a length", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n",
       "0\r\n\r\n"},
      // A chunked body that breaks its framing: no reply at all left the client guessing.
      {"chunk size that is not hex", "Transfer-Encoding: chunked\r\n", "zz\r\n0\r\n\r\n"},
      {"chunk without its line end", "Transfer-Encoding: chunked\r\n", "4\r\nnullXX0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server->port());
    conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + c.body + hidden);
    boost::system::error_code ignored;
    conn.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    bool closed = false;
    const std::string got = conn.ReadToClose(closed);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n")) << c.name;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << got;
    EXPECT_TRUE(closed) << c.name;
  }
}

TEST(Server, DefaultBodyLimitAdmitsTheLargestText) {
  // A JSON body carrying a text of 100,000,000 bytes plus one must reach the handler, so it
  // can answer "Too much" itself; six times that (every byte escaped) is refused.
  ServerConfig config = TestConfig();
  ASSERT_EQ(config.bodyLimit, kDefaultBodyLimit);
  auto server = StartOrDie(config, StubRouter());
  ASSERT_TRUE(server);
  std::string json = "{\"page\":\"p\",\"new_text\":\"" + std::string(100'000'001, 'a') + "\"}";
  const size_t size = json.size();
  auto reply = Fetch(server->port(), "POST", "/echo", {}, std::move(json));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::to_string(size) + ":{\"page\":\"p\",\"new");

  RawConnection c(server->port());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 600000000\r\n\r\n");
  EXPECT_EQ(c.ReadReply().status, 413);
}

TEST(Server, AccessLogLine) {
  char path[] = "/tmp/velto-access-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ServerConfig config = TestConfig();
  config.accessLogFd = fd;
  Router r = StubRouter();
  ASSERT_TRUE(r.Get("/oops/now", [](http::Request& q) {
                 q.AddError("first problem");
                 q.AddError("second problem");
                 return http::Response::Text(500, "x");
               }).ok());
  auto server = StartOrDie(config, std::move(r));
  ASSERT_TRUE(server);
  // A line is written just after its reply, on whichever thread sent it: wait for each line
  // before the next request so that the file holds them in request order.
  const auto wait_for_lines = [&path](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  EXPECT_EQ(Fetch(server->port(), "GET", "/My%20Page?x=1").status, 200);
  wait_for_lines(1);
  EXPECT_EQ(Fetch(server->port(), "GET", "/oops/now").status, 500);
  wait_for_lines(4);
  EXPECT_EQ(Fetch(server->port(), "PUT", "/nothing").status, 404);
  server.reset();
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  ::close(fd);
  ::unlink(path);
  std::string log = all.str();
  const std::string stamp =
      R"(\[velto\] [0-9]{4}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}:[0-9]{2} \| )";
  const std::string latency = R"( \| +[0-9]+\.[0-9]{3}(µs|ms|s) \| +127\.0\.0\.1 \| )";
  EXPECT_THAT(log, ::testing::MatchesRegex(
                       stamp + "200" + latency + R"(GET +"/My%20Page\?x=1")" + "\n" +  //
                       stamp + "500" + latency + R"(GET +"/oops/now")" + "\n" +
                       "Error #01: first problem\nError #02: second problem\n" +  //
                       stamp + "404" + latency + R"(PUT +"/nothing")" + "\n"));
  EXPECT_EQ(log.find('\033'), std::string::npos);  // no colour into a file
}

TEST(AccessLog, LatencyText) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0.000µs"},
      {999, "0.999µs"},
      {12'345, "12.345µs"},
      {999'999, "999.999µs"},  // still microseconds below one millisecond
      {1'000'000, "1.000ms"},  // the unit changes exactly at the boundary
      {1'234'567, "1.234ms"},  // rounded down, never up into the next unit
      {2'500'000'000, "2.500s"},
      {-5, "0.000µs"},  // a clock that stepped back prints nothing negative
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLatency(std::chrono::nanoseconds(c.ns)), c.want) << c.ns;
  }
}

TEST(Server, StartFailures) {
  auto first = StartOrDie(TestConfig(), StubRouter());
  ASSERT_TRUE(first);
  ServerConfig taken = TestConfig();
  taken.port = std::to_string(first->port());
  auto second = Server::Start(taken, StubRouter(), nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message,
            "cannot listen on 127.0.0.1:" + taken.port + ": Address already in use");

  ServerConfig badPort = TestConfig();
  badPort.port = "notaport";
  auto third = Server::Start(badPort, StubRouter(), nullptr);
  ASSERT_FALSE(third.ok());
  EXPECT_THAT(third.error().message, HasSubstr("cannot listen on 127.0.0.1:notaport: "));
}

}  // namespace
}  // namespace velto::server
