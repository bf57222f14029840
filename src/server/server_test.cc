#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "metrics/metrics.h"
#include "server/access_log.h"
#include "server/test_client.h"

namespace velto::server {
namespace {

using http::Router;
using http::RunOn;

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

// A reply saying where its handler ran: "<what> tid=<thread> nice=<nice value> batch=<0|1>".
http::Response WhereRun(const char* what) {
  return http::Response::Text(
      200, std::string(what) + " tid=" + std::to_string(::gettid()) + " nice=" +
               std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))) +
               " batch=" + std::to_string(::sched_getscheduler(0) == SCHED_BATCH));
}

// The two pools run their handlers off the network threads at nice 10, and are separate: a
// slow-pool handler that waits for a worker-pool request does not hold that request up.
TEST(Server, SlowPoolAndWorkerPoolAreSeparateAndRunAtLowerPriority) {
  std::mutex mu;
  std::condition_variable cv;
  bool workerServed = false;
  std::atomic<bool> slowStarted{false};
  const auto where = WhereRun;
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
  // bcrypt threads: the lowest priority, scheduled as batch work; the others are not.
  EXPECT_EQ(nice(slow.body), 19) << slow.body;
  EXPECT_THAT(slow.body, ::testing::EndsWith(" batch=1"));
  EXPECT_THAT(work.body, ::testing::EndsWith(" batch=0"));
  EXPECT_THAT(net.body, ::testing::EndsWith(" batch=0"));
  EXPECT_NE(tid(work.body).substr(5), tid(net.body).substr(4));
  EXPECT_NE(tid(slow.body).substr(5), tid(work.body).substr(5));
}

// Listings handed to their own pool (Response::ToListingPool) run there, at the worker pool's
// nice value, and hold no thread of the worker pool, even while more of them wait for the
// listing pool's one thread: a save still answers. (Listings once waited for their turn on
// worker threads, and saves queued behind them.)
TEST(Server, ListingsQueueOnTheirOwnPoolAndHoldNoWorkerThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> listings{0};
  const auto where = WhereRun;
  Router r;
  ASSERT_TRUE(r.Get("/net", [&](http::Request&) { return where("net"); }).ok());
  ASSERT_TRUE(r.Get("/list",
                    [&](http::Request& q) {
                      if (q.onNetworkThread) return http::Response::ToListingPool();
                      ++listings;
                      std::unique_lock<std::mutex> lock(mu);
                      const bool ok =
                          cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
                      return ok ? where("list") : http::Response::Text(200, "stalled");
                    })
                  .ok());
  ASSERT_TRUE(r.Post("/work",
                     [&](http::Request&) {
                       std::lock_guard<std::mutex> lock(mu);
                       return where(released ? "work after" : "work");
                     },
                     {RunOn::kWorkerPool})
                  .ok());
  ServerConfig config = TestConfig();
  config.networkThreads = 1;
  config.workerThreads = 1;
  config.listingThreads = 1;
  auto server = StartOrDie(config, std::move(r));
  ASSERT_TRUE(server);

  testing::Reply first, second;
  std::thread a([&] { first = Fetch(server->port(), "GET", "/list"); });
  for (int i = 0; listings == 0 && i < 10'000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread b([&] { second = Fetch(server->port(), "GET", "/list"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto work = Fetch(server->port(), "POST", "/work");
  EXPECT_EQ(listings, 1) << "the second listing waits for the listing pool's thread";
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  const auto net = Fetch(server->port(), "GET", "/net");
  auto tid = [](const std::string& body) {
    return body.substr(body.find("tid="), body.find(" nice") - body.find("tid="));
  };
  auto nice = [](const std::string& body) {
    return std::stoi(body.substr(body.find("nice=") + 5));
  };
  ASSERT_THAT(work.body, ::testing::StartsWith("work tid=")) << "the save waited for listings";
  ASSERT_THAT(first.body, ::testing::StartsWith("list tid=")) << first.body;
  ASSERT_THAT(second.body, ::testing::StartsWith("list tid=")) << second.body;
  EXPECT_EQ(tid(first.body), tid(second.body)) << "one listing thread";
  EXPECT_NE(tid(first.body), tid(work.body));
  EXPECT_NE(tid(first.body), tid(net.body));
  EXPECT_EQ(nice(first.body), std::min(19, nice(net.body) + 10));
}

// A crowd of listings is paced by the bytes of their replies (ServerConfig::
// listingBytesPerSecond): with three listings waiting while one runs, each that finds others
// beside it starts only once the replies before it would have gone out at the rate, so four
// replies of 100 KiB at 1 MiB a second take at least two shares of about 98 ms (the last,
// alone by then, goes at once). Without the pace they took a few milliseconds.
TEST(Server, ACrowdOfListingsIsPacedByTheBytesOfTheirReplies) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  Router r;
  ASSERT_TRUE(r.Get("/list",
                    [&](http::Request& q) {
                      if (q.onNetworkThread) return http::Response::ToListingPool();
                      std::unique_lock<std::mutex> lock(mu);
                      cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
                      return http::Response::Text(200, std::string(100 << 10, 'x'));
                    })
                  .ok());
  ServerConfig config = TestConfig();
  config.metrics = true;
  config.listingThreads = 1;
  config.listingBytesPerSecond = 1 << 20;
  auto server = StartOrDie(config, std::move(r));
  ASSERT_TRUE(server);

  std::vector<testing::Reply> replies(4);
  std::vector<std::thread> clients;
  for (auto& reply : replies) {
    clients.emplace_back([&] { reply = Fetch(server->port(), "GET", "/list"); });
  }
  // The first holds the pool's thread until the other three wait in its queue.
  const auto queued = [&] {
    metrics::TextWriter w;
    server->WriteMetrics(w);
    return w.text().find("velto_listing_queue_length 3\n") != std::string::npos;
  };
  for (int i = 0; !queued() && i < 10'000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(queued());
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& c : clients) c.join();
  const auto took = std::chrono::steady_clock::now() - start;
  for (const auto& reply : replies) EXPECT_EQ(reply.body.size(), std::size_t{100} << 10);
  EXPECT_GE(took, std::chrono::milliseconds(180));
}

// A network-thread handler that hands a request to the worker pool is called again for it on
// the pool (at the pool's nice value, with onNetworkThread false), and the network thread
// serves other requests meanwhile; its other requests stay on the network thread. A handler
// that asks for the pool from the pool is a fault: 500.
TEST(Server, NetworkHandlerHandsSlowRequestsToTheWorkerPool) {
  std::mutex mu;
  std::condition_variable cv;
  bool quickServed = false;
  std::atomic<bool> slowStarted{false};
  std::atomic<int> calls{0};
  auto where = [](const http::Request& q, const char* what) {
    return http::Response::Text(
        200, std::string(what) + (q.onNetworkThread ? " net" : " pool") + " nice=" +
                 std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))));
  };
  Router r;
  ASSERT_TRUE(r.Get("/:what",
                    [&](http::Request& q) {
                      ++calls;
                      const std::string_view what = q.Param("what");
                      if (what == "quick") {
                        std::lock_guard<std::mutex> lock(mu);
                        quickServed = true;
                        cv.notify_all();
                        return where(q, "quick");
                      }
                      if (what == "always") return http::Response::ToWorkerPool();
                      if (q.onNetworkThread) return http::Response::ToWorkerPool();
                      slowStarted = true;
                      std::unique_lock<std::mutex> lock(mu);
                      const bool ok = cv.wait_for(lock, std::chrono::seconds(10),
                                                  [&] { return quickServed; });
                      return ok ? where(q, "slow") : http::Response::Text(200, "stalled");
                    })
                  .ok());
  ServerConfig config = TestConfig();
  config.networkThreads = 1;  // one network thread: a stall would show at once
  config.workerThreads = 1;
  auto server = StartOrDie(config, std::move(r));
  ASSERT_TRUE(server);

  testing::Reply slow;
  std::thread t([&] { slow = Fetch(server->port(), "GET", "/slow"); });
  for (int i = 0; !slowStarted && i < 10'000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto quick = Fetch(server->port(), "GET", "/quick");
  t.join();
  auto nice = [](const std::string& body) {
    return std::stoi(body.substr(body.find("nice=") + 5));
  };
  ASSERT_THAT(quick.body, ::testing::StartsWith("quick net ")) << quick.body;
  ASSERT_THAT(slow.body, ::testing::StartsWith("slow pool ")) << slow.body;
  EXPECT_EQ(nice(slow.body), std::min(19, nice(quick.body) + 10));
  EXPECT_EQ(calls, 3);  // slow twice (network thread, pool), quick once

  const auto always = Fetch(server->port(), "GET", "/always");
  EXPECT_EQ(always.status, 500);
  EXPECT_EQ(always.body, "");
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

// True when the connection has something to read within `ms` (a reply, or the server's close).
bool Readable(RawConnection& c, int ms) {
  pollfd p{c.socket().native_handle(), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// The next reply on the connection, or one with `error` set when none begins within five
// seconds (the client's blocking reads would otherwise wait for ever).
testing::Reply NextReply(RawConnection& c) {
  if (!Readable(c, 5000)) return testing::Reply{0, {}, {}, "no reply within 5 s"};
  return c.ReadReply();
}

// What the server sends until it closes the connection, waiting `ms` at most in all; `closed`
// tells whether it closed (or reset) it.
std::string ReadUntilClosed(RawConnection& c, int ms, bool& closed) {
  std::string out;
  closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(c, static_cast<int>(left.count()))) return out;
    char buf[4096];
    const ssize_t n = ::recv(c.socket().native_handle(), buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Polls `done` for up to five seconds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(Server, DefaultBodyLimitAdmitsTheLargestText) {
  // Sent as ordinary JSON, a text of 100,000,000 bytes plus one must reach the handler, so it
  // can answer "Too much" itself, even when every byte is a line feed (two bytes as "\\n");
  // six times that (every byte a \\u escape) is refused.
  ServerConfig config = TestConfig();
  ASSERT_EQ(config.bodyLimit, kDefaultBodyLimit);
  auto server = StartOrDie(config, StubRouter());
  ASSERT_TRUE(server);
  std::string json = "{\"page\":\"p\",\"new_text\":\"";
  json.reserve(json.size() + 2 * 100'000'001 + 2);
  for (int i = 0; i < 100'000'001; ++i) json += "\\n";
  json += "\"}";
  const size_t size = json.size();
  auto reply = Fetch(server->port(), "POST", "/echo", {}, std::move(json));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::to_string(size) + ":{\"page\":\"p\",\"new");
  EXPECT_TRUE(Eventually([&] { return server->bodyBytesHeld() == 0; }))
      << "the body's share goes back with the request";

  RawConnection c(server->port());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 600000000\r\n\r\n");
  EXPECT_EQ(c.ReadReply().status, 413);
}

// A body that stops coming is cut off, however far it got, while one that keeps coming at the
// minimum rate finishes however long it takes.
TEST(Server, BodyMustKeepArrivingAtItsMinimumRate) {
  ServerConfig config = TestConfig();
  config.headTimeout = std::chrono::seconds(20);  // the body's deadline must be the one that acts
  config.bodyTimeout = std::chrono::milliseconds(400);
  config.bodyMinBytes = 100;  // 250 bytes a second
  auto server = StartOrDie(config, StubRouter());
  ASSERT_TRUE(server);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  const std::string chunkedHead =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* why;
    std::string start;  // sent at once
    size_t piece;       // then this many bytes of the body every 100 ms ...
    size_t pieces;      // ... this many times
    bool finishes;
  } cases[] = {
      {"a head and four bytes of the body, then nothing", head + "abcd", 0, 0, false},
      {"a chunked body that stops within a chunk", chunkedHead + "3e8\r\nabcd", 0, 0, false},
      {"bytes keep coming, but too few (30 in each 400 ms, where a time-out between two reads "
       "would wait for ever)",
       head, 10, 100, false},
      {"slow but steady: 60 bytes every 100 ms, 1000 bytes in 1.7 s, past four time-outs", head, 60,
       17, true},
  };
  for (const auto& c : cases) {
    RawConnection conn(server->port());
    const auto started = std::chrono::steady_clock::now();
    conn.Send(c.start);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (size_t i = 0; i < c.pieces && !stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t n = std::min(c.piece, 1000 - i * c.piece);
        conn.Send(std::string(n, 'b'));
      }
    });
    if (c.finishes) {
      auto reply = NextReply(conn);
      EXPECT_EQ(reply.status, 200) << c.why << " " << reply.error;
      EXPECT_EQ(reply.body, "1000:bbbbbbbbbbbbbbbb") << c.why;
      conn.Send("GET /A HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(NextReply(conn).body, "page page=[A]") << c.why << ": the connection goes on";
    } else {
      bool closed = false;
      EXPECT_EQ(ReadUntilClosed(conn, 3000, closed), "") << c.why << ": no reply";
      EXPECT_TRUE(closed) << c.why << ": still open after 3 s";
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_GE(took, std::chrono::milliseconds(400)) << c.why;
      EXPECT_LT(took, std::chrono::seconds(3)) << c.why;
    }
    stop = true;
    sender.join();
  }
  EXPECT_TRUE(Eventually([&] { return server->bodyBytesHeld() == 0; }))
      << "cut-off bodies gave their share back: " << server->bodyBytesHeld();
}

// The bodies of the budget tests, and a budget with room for three of them.
constexpr size_t kBody = 300'000;
ServerConfig ThreeBodyBudget(std::chrono::milliseconds wait) {
  ServerConfig config = TestConfig();
  config.bodyLimit = kBody;
  config.bodyBudget = 1'000'000;
  config.bodyBudgetWait = wait;
  return config;
}

// `n` connections that each send `bytes` at once.
std::vector<std::unique_ptr<RawConnection>> Clients(uint16_t port, int n,
                                                    const std::string& bytes) {
  std::vector<std::unique_ptr<RawConnection>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<RawConnection>(port));
    out.back()->Send(bytes);
  }
  return out;
}

// Unfinished bodies together never hold more than the budget: a body that does not fit waits
// unread (no 100 Continue) until others finish, or gets 503 when that takes too long.
TEST(Server, BodiesStayWithinTheirBudget) {
  const ServerConfig config = ThreeBodyBudget(std::chrono::seconds(20));
  auto server = StartOrDie(config, StubRouter());
  ASSERT_TRUE(server);
  // Eight clients announce a body at once.
  auto waiting =
      Clients(server->port(), 8,
              "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                  "\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return server->bodyBytesHeld() == 3 * kBody; }))
      << server->bodyBytesHeld();
  // Served in turns of three: each admitted client gets its 100 Continue, sends its body and
  // gets the reply; the held bytes never pass the budget meanwhile.
  size_t served = 0;
  for (int turn = 0; turn < 3 && !waiting.empty(); ++turn) {
    std::vector<std::unique_ptr<RawConnection>> admitted;
    const size_t expected = std::min<size_t>(3, waiting.size());
    EXPECT_TRUE(Eventually([&] { return server->bodyBytesHeld() == expected * kBody; }))
        << "turn " << turn << ": " << server->bodyBytesHeld();
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (Readable(**it, 300)) {
        EXPECT_EQ((*it)->ReadReply().status, 100);
        admitted.push_back(std::move(*it));
        it = waiting.erase(it);
      } else {
        ++it;
      }
      if (admitted.size() == 3) break;
    }
    EXPECT_EQ(admitted.size(), expected) << "turn " << turn;
    for (auto& c : waiting) EXPECT_FALSE(Readable(*c, 0)) << "turn " << turn << ": asked early";
    EXPECT_LE(server->bodyBytesHeld(), config.bodyBudget);
    for (auto& c : admitted) {
      c->Send(std::string(kBody, 'z'));
      EXPECT_EQ(NextReply(*c).body, std::to_string(kBody) + ":zzzzzzzzzzzzzzzz");
      ++served;
    }
  }
  EXPECT_EQ(served, 8u);
  EXPECT_TRUE(Eventually([&] { return server->bodyBytesHeld() == 0; }));
}

TEST(Server, BodyThatFindsNoRoomGets503) {
  const ServerConfig config = ThreeBodyBudget(std::chrono::milliseconds(300));
  auto server = StartOrDie(config, StubRouter());
  ASSERT_TRUE(server);
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  auto holders = Clients(server->port(), 3, head + "part");
  ASSERT_TRUE(Eventually([&] { return server->bodyBytesHeld() == 3 * kBody; }));
  struct Case {
    const char* why;
    std::string request;
  } cases[] = {
      {"an announced body that does not fit in time", head},
      {"a chunked body that outgrows what is left",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("10000\r\n") + std::string(0x10000, 'c') + "\r\n" + "10000\r\n" +
           std::string(0x10000, 'c') + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server->port());
    conn.Send(c.request);
    auto reply = NextReply(conn);
    EXPECT_EQ(reply.status, 503) << c.why << " " << reply.error;
    EXPECT_EQ(reply.body,
              "503 Service Unavailable: too many uploads at once, try again in a moment")
        << c.why;
    EXPECT_EQ(reply.Header("Retry-After"), "5") << c.why;
    EXPECT_EQ(reply.Header("Connection"), "close") << c.why;
    EXPECT_LE(server->bodyBytesHeld(), config.bodyBudget) << c.why;
  }
  holders.clear();  // clients that went away mid-body give their share back
  EXPECT_TRUE(Eventually([&] { return server->bodyBytesHeld() == 0; }));
  EXPECT_EQ(Fetch(server->port(), "POST", "/echo", {}, "now it fits").body, "11:now it fits");
}

// One request as raw bytes on its own connection, and the reply to it.
testing::Reply Exchange(uint16_t port, const std::string& request) {
  RawConnection c(port);
  c.Send(request);
  return NextReply(c);
}

// A browser marks the writes it makes for another site's page; curl and scripts send no such
// marks and are served as before.
TEST(Server, WritesThatABrowserSendsForAnotherSiteAreRefused) {
  auto server = StartOrDie(TestConfig(), StubRouter());
  ASSERT_TRUE(server);
  const std::string self = "127.0.0.1:" + std::to_string(server->port());
  struct Case {
    const char* why;
    std::string method;
    std::string fields;  // header lines, each ending in CR LF
    bool refused;
  } cases[] = {
      {"no Origin and no fetch metadata: curl", "POST", "Host: " + self + "\r\n", false},
      {"the wiki's own page", "POST",
       "Host: " + self + "\r\nOrigin: http://" + self + "\r\nSec-Fetch-Site: same-origin\r\n",
       false},
      {"scheme and host in other letter case", "POST",
       "Host: " + self + "\r\nOrigin: HTTP://127.0.0.1:" + std::to_string(server->port()) + "\r\n",
       false},
      {"a default port written out on one side only", "POST",
       "Host: wiki.example:80\r\nOrigin: http://wiki.example\r\n", false},
      {"behind a reverse proxy that rewrites Host", "POST",
       "Host: " + self + "\r\nX-Forwarded-Host: wiki.example\r\nOrigin: https://wiki.example\r\n",
       false},
      {"a sibling on the same site is not cross-site", "POST",
       "Host: " + self + "\r\nSec-Fetch-Site: same-site\r\n", false},
      {"a text/plain form of another site", "POST",
       "Host: " + self + "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n", true},
      {"another port is another origin", "POST",
       "Host: " + self + "\r\nOrigin: http://127.0.0.1:1\r\n", true},
      {"an opaque origin (sandboxed frame, file://)", "POST",
       "Host: " + self + "\r\nOrigin: null\r\n", true},
      {"a no-cors fetch marked cross-site, no Origin", "POST",
       "Host: " + self + "\r\nSec-Fetch-Site: cross-site\r\n", true},
      {"a host that only ends like ours", "POST",
       "Host: wiki.example\r\nOrigin: http://evil-wiki.example\r\n", true},
      {"DELETE too", "DELETE", "Host: " + self + "\r\nOrigin: http://evil.example\r\n", true},
      {"reading is not writing", "GET", "Host: " + self + "\r\nOrigin: http://evil.example\r\n",
       false},
      {"a cross-site read stays open", "GET",
       "Host: " + self + "\r\nSec-Fetch-Site: cross-site\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string target = c.method == "POST"  ? "/update"
                               : c.method == "GET" ? "/A/raw"
                                                   : "/listitem";
    auto reply = Exchange(server->port(), c.method + " " + target + " HTTP/1.1\r\n" + c.fields +
                                              "Content-Length: 2\r\n\r\n{}");
    if (c.refused) {
      EXPECT_EQ(reply.status, 403) << c.why;
      EXPECT_EQ(reply.body, "403 cross-site request refused") << c.why;
      EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8") << c.why;
      EXPECT_EQ(reply.Header("Connection"), "close") << c.why;
    } else {
      EXPECT_EQ(reply.status, 200) << c.why << " " << reply.body;
    }
  }
}

TEST(Server, AllowedHostsRefuseOtherNames) {
  ServerConfig config = TestConfig();
  config.allowedHosts = {"wiki.example", "127.0.0.1", "[::1]"};
  auto server = StartOrDie(config, StubRouter());
  ASSERT_TRUE(server);
  struct Case {
    const char* why;
    std::string head;  // request line and fields, without the blank line
    int status;
  } cases[] = {
      {"a listed name", "GET /A HTTP/1.1\r\nHost: wiki.example", 200},
      {"names ignore letter case and the port", "GET /A HTTP/1.1\r\nHost: WIKI.Example:8050", 200},
      {"a fully qualified name with its dot", "GET /A HTTP/1.1\r\nHost: wiki.example.", 200},
      {"a listed address", "GET /A HTTP/1.1\r\nHost: 127.0.0.1:9", 200},
      {"a listed IPv6 address", "GET /A HTTP/1.1\r\nHost: [::1]:8050", 200},
      {"DNS rebinding: the attacker's name on our address", "GET /A HTTP/1.1\r\nHost: evil.example",
       421},
      {"a name that only starts like ours", "GET /A HTTP/1.1\r\nHost: wiki.example.evil", 421},
      {"no Host at all", "GET /A HTTP/1.0", 421},
      {"a Host that is no name", "GET /A HTTP/1.1\r\nHost: wiki example", 421},
      {"a write is refused before its body is read",
       "POST /update HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 100000", 421},
  };
  for (const auto& c : cases) {
    auto reply = Exchange(server->port(), c.head + "\r\n\r\n");
    EXPECT_EQ(reply.status, c.status) << c.why << " " << reply.error;
    if (c.status == 421) {
      EXPECT_EQ(reply.body, "421 unknown host name") << c.why;
      EXPECT_EQ(reply.Header("Connection"),
                c.head.find("HTTP/1.0") == std::string::npos ? "close" : "")
          << c.why;
    }
  }
  // Without the setting, any name is served, as before.
  auto open = StartOrDie(TestConfig(), StubRouter());
  ASSERT_TRUE(open);
  EXPECT_EQ(Exchange(open->port(), "GET /A HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 200);
}

// A reply header that could end the header or split it is refused with 500 (the reason goes to
// the access log); every other byte goes out.
TEST(Server, ReplyHeadersThatCouldSplitTheHeadAreRefused) {
  struct Case {
    const char* why;
    std::string name;
    std::string value;
    int status;
  } cases[] = {
      {"a plain header", "X-Plain", "a value; with=signs, commas", 200},
      {"non-ASCII bytes and a tab inside the value", "X-Bytes", "caf\xc3\xa9\tx", 200},
      {"CR in the value", "X-Bad", "a\rb", 500},
      {"LF in the value", "X-Bad", "a\nSet-Cookie: x=1", 500},
      {"NUL in the value", "X-Bad", std::string("a\0b", 3), 500},
      {"an empty name", "", "v", 500},
      {"a colon in the name", "X:Bad", "v", 500},
      {"a blank in the name", "X Bad", "v", 500},
      {"a tab in the name", "X\tBad", "v", 500},
      {"LF in the name", "X\nBad", "v", 500},
  };
  Router r;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(r.Get("/h" + std::to_string(i), [&c](http::Request&) {
                   http::Response res = http::Response::Text(200, "ok");
                   res.AddHeader(c.name, c.value);
                   return res;
                 }).ok());
  }
  auto server = StartOrDie(TestConfig(), std::move(r));
  ASSERT_TRUE(server);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto got = Fetch(server->port(), "GET", "/h" + std::to_string(i));
    EXPECT_EQ(got.status, c.status) << c.why;
    if (c.status == 200) {
      EXPECT_EQ(got.Header(c.name), c.value) << c.why;
    }
  }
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

// The lines a log holds in memory: each reaches the file whole and in order, within the delay
// when nothing else writes them, at once past the bound, at Flush, and at the log's end.
TEST(AccessLog, HeldLinesReachTheFile) {
  char path[] = "/tmp/velto-held-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const auto file = [&path] {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto request = [](int n) {
    http::Request r;
    r.method = "GET";
    r.target = "/p" + std::to_string(n) + "/view";
    r.clientAddress = "127.0.0.1";
    return r;
  };
  const auto lines = [](const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  const int level = log::GetLevel();
  {
    // A delay longer than the test: only the bound, Flush, debug lines and the end write.
    log::SetLevel(log::kWarn);  // as the program runs without --debug
    AccessLog log(fd, std::chrono::hours(1));
    log.Write(request(0), 200, std::chrono::microseconds(5));
    EXPECT_EQ(file(), "");  // held
    log.Flush();
    EXPECT_THAT(file(), HasSubstr("\"/p0/view\"\n"));
    // While debug lines are printed, each line is written at once (they share the output).
    log::SetLevel(log::kDebug);
    log.Write(request(1), 200, std::chrono::microseconds(5));
    EXPECT_THAT(file(), HasSubstr("\"/p1/view\"\n"));
    log::SetLevel(log::kWarn);
    // Past the bound the lines are written by the request that passes it, whole lines only.
    int n = 2;
    while (file().size() < AccessLog::kHeldBytes) {
      ASSERT_LT(n, 10'000) << "the bound never wrote the lines";
      log.Write(request(n++), 200, std::chrono::microseconds(5));
    }
    EXPECT_EQ(file().back(), '\n');
    // Several threads at once, written out when the log ends.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, &request, t] {
        for (int i = 0; i < 100; ++i) log.Write(request(100'000 + t), 200, {});
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LT(lines(file()), static_cast<std::size_t>(n) + 400);  // some still held
  }
  // The log has ended: every line once, those of one thread in order.
  std::istringstream in(file());
  std::string line;
  int expect = 0;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    ++count;
    const std::size_t at = line.find("\"/p");
    ASSERT_NE(at, std::string::npos) << line;
    const int got = std::stoi(line.substr(at + 3));
    if (got < 100'000) {
      EXPECT_EQ(got, expect++) << "lines out of order";
    }
  }
  EXPECT_EQ(count, static_cast<std::size_t>(expect) + 400);
  ::close(fd);
  ::unlink(path);

  // With a short delay a line reaches the file by itself.
  char path2[] = "/tmp/velto-held-XXXXXX";
  const int fd2 = mkstemp(path2);
  ASSERT_GE(fd2, 0);
  {
    AccessLog soon(fd2, std::chrono::milliseconds(20));
    soon.Write(request(7), 200, {});
    bool arrived = false;
    for (int i = 0; i < 500 && !arrived; ++i) {
      std::ifstream in2(path2);
      arrived =
          std::string((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>())
              .find("\"/p7/view\"") != std::string::npos;
      if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(arrived) << "the line stayed in memory";
  }
  log::SetLevel(level);
  ::close(fd2);
  ::unlink(path2);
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

  ServerConfig smallBudget = TestConfig();
  smallBudget.bodyLimit = 1000;
  smallBudget.bodyBudget = 999;
  auto small = Server::Start(smallBudget, StubRouter(), nullptr);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().message,
            "the body budget (999 bytes) is smaller than the body limit (1000 bytes): the "
            "largest bodies could never be read");

  ServerConfig badPort = TestConfig();
  badPort.port = "notaport";
  auto third = Server::Start(badPort, StubRouter(), nullptr);
  ASSERT_FALSE(third.ok());
  EXPECT_THAT(third.error().message, HasSubstr("cannot listen on 127.0.0.1:notaport: "));
}

}  // namespace
}  // namespace velto::server
