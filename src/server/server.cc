#include "server/server.h"

#include <openssl/ssl.h>

#include <strings.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "http/escape.h"
#include "http/site.h"
#include "metrics/metrics.h"
#include "server/access_log.h"
#include "server/body_budget.h"

namespace velto::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How much the worker threads raise their nice value above the process's (the network threads
// keep it): a share of about a tenth of a processor against a network thread that wants it.
constexpr int kWorkerNice = 10;
// The bcrypt threads go as low as nice goes (a share of about a seventieth of a processor against
// a network thread) and are scheduled as batch work, which does not preempt the threads that
// wake up to answer requests.
constexpr int kSlowNice = 19;

int ThreadCount(int wanted) {
  if (wanted > 0) return wanted;
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

// The default number of bcrypt threads: a quarter of the cores, at least one, so that however
// many lock requests come in, most cores stay with the network threads and the worker pool;
// further lock requests wait in the pool's queue.
int SlowThreadCount(int wanted) {
  if (wanted > 0) return wanted;
  return std::max(1, ThreadCount(0) / 4);
}

// The default number of listing threads: a sixth of the cores, from one to four. A listing
// spreads the reading of many changed files over threads of its own, so few listings at once
// keep most cores for the page views.
int ListingThreadCount(int wanted) {
  if (wanted > 0) return wanted;
  return std::clamp(ThreadCount(0) / 6, 1, 4);
}

std::string ClientAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address a = peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// The value of the named cookie in the request's Cookie headers (the first one sent).
std::optional<std::string> FindCookie(const std::vector<http::Field>& headers,
                                      std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (strcasecmp(field.c_str(), "Cookie") != 0) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// The most one read of a body adds to it beyond what the read buffer already holds (Beast's
// http::async_read_some reads at most 64 KiB).
constexpr size_t kMaxBodyRead = 65536;

// Makes room in a chunked body for what the next read may add, taking it from the body budget
// first; false, changing nothing, when the budget has no room for it. The body grows at least
// twofold, which std::string would do anyway, so that `share` holds exactly its capacity.
bool MakeChunkRoom(std::string& body, size_t buffered, BodyBudget::Share& share) {
  const size_t needed = body.size() + buffered + kMaxBodyRead;
  if (body.capacity() >= needed) return true;
  const size_t capacity = std::max(needed, body.capacity() * 2);
  if (!share.TryGrow(capacity - std::min<uint64_t>(capacity, share.held()))) return false;
  body.reserve(capacity);
  return true;
}

// (One pass over each byte: find_first_of looked each byte up in the set with a call of its own,
// a few percent of a small reply's time.)
bool HeaderIsSafe(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c == ':' || c == '\r' || c == '\n' || c == '\0' || c == ' ' || c == '\t') return false;
  }
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// During a graceful shutdown, how long a connection that is still sending its request head
// may take to finish it.
constexpr std::chrono::milliseconds kDrainHeadTimeout{2000};

// The request figures of one route (or of the unmatched or the refused requests) on one loop.
struct RouteStats {
  std::array<metrics::Counter, 500> byStatus;  // status 100 to 599
  metrics::Histogram latency;
};

// Where a connection is in its request cycle; a graceful shutdown closes the idle ones at once,
// gives those in the middle of a head a little time, and lets busy ones finish.
enum class Phase {
  kHead,  // waiting for or reading a request head (a new connection starts here)
  kIdle,  // kept alive, waiting for the first byte of its next request
  kBusy,  // reading the body, running the handler or writing the reply
};

// One event loop, run by one thread. A connection lives on one loop, so its coroutine needs
// no strand, and loops share no locks.
struct Loop {
  struct Watch {
    tcp::socket* socket;
    Clock::time_point deadline = Clock::time_point::max();
    bool expired = false;
    Phase phase = Phase::kHead;
  };
  // The connections of this loop with their deadlines, checked by one periodic sweep, so that
  // arming a deadline costs no timer operation or system call. Declared before `ioc`: the
  // connections still in the loop unregister while `ioc` is destroyed.
  std::list<Watch*> watches;
  // Connections open on this loop (read by other threads for the metrics and the shutdown).
  std::atomic<int64_t> open{0};
  // Request figures, one entry per route and two more (unmatched, refused); null when the
  // server keeps no metrics. Written by this loop's thread only, so no two threads count on the
  // same cache line.
  std::unique_ptr<RouteStats[]> stats;
  asio::io_context ioc{1};
};

// A connection's deadline: registered with its loop for the connection's life. When the
// deadline passes, the sweep closes the socket, which ends every pending operation on it.
// Used only on the loop's thread.
class Deadline {
 public:
  Deadline(Loop& loop, tcp::socket& socket) : loop_(loop), watch_{&socket} {
    loop_.watches.push_front(&watch_);
    it_ = loop_.watches.begin();
  }
  ~Deadline() { loop_.watches.erase(it_); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Arm(std::chrono::milliseconds after) { watch_.deadline = Clock::now() + after; }
  void Disarm() { watch_.deadline = Clock::time_point::max(); }
  bool expired() const { return watch_.expired; }
  void SetPhase(Phase phase) { watch_.phase = phase; }
  Loop& loop() { return loop_; }

 private:
  Loop& loop_;
  Loop::Watch watch_;
  std::list<Loop::Watch*>::iterator it_;
};

}  // namespace

class Server::Impl {
 public:
  Impl(ServerConfig config, http::Router router, std::shared_ptr<const http::SessionCodec> codec)
      : config_(std::move(config)),
        router_(std::move(router)),
        codec_(std::move(codec)),
        log_(config_.accessLogFd),
        budget_(config_.bodyBudget),
        networkThreads_(ThreadCount(config_.networkThreads)),
        loops_(MakeLoops(networkThreads_)),
        acceptor_(loops_[0]->ioc),
        pool_(ThreadCount(config_.workerThreads), kWorkerNice),
        slowPool_(SlowThreadCount(config_.slowThreads), kSlowNice, /*batch=*/true),
        listingPool_(ListingThreadCount(config_.listingThreads), kWorkerNice) {
    if (config_.metrics) {
      for (auto& loop : loops_) loop->stats = std::make_unique<RouteStats[]>(RefusedSlot() + 1);
    }
  }

  ~Impl() { Stop(); }

  Status Listen();
  void Run();
  void Stop();
  bool Shutdown(std::chrono::milliseconds grace);
  Status Wait();
  void FlushAccessLog() const { log_.Flush(); }
  uint16_t port() const { return port_; }
  void WriteMetrics(metrics::TextWriter& w) const;
  uint64_t bodyBytesHeld() const { return budget_.held(); }

 private:
  Status LoadTls();
  asio::awaitable<void> Accept();
  asio::awaitable<void> Sweep(Loop& loop);
  asio::awaitable<void> Connection(Loop& loop, tcp::socket socket);
  template <class Stream>
  asio::awaitable<bool> Serve(Stream& stream, Deadline& deadline, const std::string& client);
  template <class Stream>
  asio::awaitable<bool> Write(Stream& stream, http::Response response, unsigned version,
                              bool keepAlive, bool head);
  template <class Stream>
  asio::awaitable<void> Refuse(Stream& stream, Deadline& deadline, http::Request& req, int status,
                               std::string body, unsigned version, Clock::time_point start);
  template <class Stream>
  asio::awaitable<void> Refuse(Stream& stream, Deadline& deadline, http::Request& req,
                               http::Response response, unsigned version, Clock::time_point start);
  // Reads the rest of the body into `parser` (after "100 Continue" when the client asks for
  // it), within the body budget (`share`) and the body's minimum rate.
  struct BodyRead {
    enum Outcome {
      kWhole,    // the body is in the parser
      kRefused,  // send `refusal` and close
      kGone,     // close without a reply: the client went away, or its body stalled
    } outcome;
    http::Response refusal;
  };
  template <class Stream>
  asio::awaitable<BodyRead> ReadBody(Stream& stream, Deadline& deadline, beast::flat_buffer& buffer,
                                     bhttp::request_parser<bhttp::string_body>& parser,
                                     BodyBudget::Share& share, http::Request& early);
  // Matches the route and runs a network-thread handler at once; for a pool route, or a
  // network-thread handler that hands itself to the worker pool (Response::ToWorkerPool), sets
  // `pooled` and `pool` and returns an empty response (the caller runs it on that pool).
  // `slot` is the route's entry in the request figures.
  http::Response Dispatch(http::Request& req, const http::Route*& pooled, http::RunOn& pool,
                          std::size_t& slot);
  http::Response Invoke(const http::Route& route, http::Request& req);
  void Finish(Status result);
  // Counts one answered request in the loop's figures (when the server keeps them).
  static void Count(Loop& loop, std::size_t slot, int status, Clock::duration latency);
  std::size_t UnmatchedSlot() const { return router_.routes().size(); }
  std::size_t RefusedSlot() const { return router_.routes().size() + 1; }
  int64_t OpenConnections() const;

  ServerConfig config_;
  http::Router router_;
  std::shared_ptr<const http::SessionCodec> codec_;
  AccessLog log_;
  // Shared by the connections of every loop; declared before the loops, whose coroutines hold
  // shares of it until they are destroyed.
  BodyBudget budget_;
  static std::vector<std::unique_ptr<Loop>> MakeLoops(int n) {
    std::vector<std::unique_ptr<Loop>> loops;
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
    return loops;
  }

  int networkThreads_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::optional<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  // A pool of threads with its own event loop, run at a lower scheduling priority than the
  // network threads, so that slow work (bcrypt, long diffs) yields the processors to page views
  // when they compete.
  struct Pool {
    Pool(int n, int raise, bool batch_work = false)
        : threads(n), nice(raise), batch(batch_work), ioc(n) {}
    void Start();
    void Stop();
    int threads;
    int nice;    // how much the threads raise their nice value
    bool batch;  // the threads are scheduled as batch work (SCHED_BATCH)
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> running;
  };
  Pool pool_;      // RunOn::kWorkerPool
  Pool slowPool_;  // RunOn::kSlowPool
  Pool listingPool_;  // RunOn::kListingPool
  // The pace of the listing pool (ServerConfig::listingBytesPerSecond): a listing thread waits
  // until `listingDue_`, which each listing's reply moves on by its share of the rate.
  std::mutex listingPaceMu_;
  Clock::time_point listingDue_{};
  void AwaitListingTurn();
  void ListingSent(std::size_t bytes);
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
  // Requests waiting for a thread of the worker pool and of the bcrypt (slow) pool.
  metrics::Gauge poolQueue_;
  metrics::Gauge slowQueue_;
  metrics::Gauge listingQueue_;  // and for one of the listing pool
  // Set by Shutdown: finish the requests in flight, take no new ones.
  std::atomic<bool> draining_{false};

  std::mutex mu_;
  std::condition_variable done_;
  std::optional<Status> result_;
  bool stopped_ = false;
};

Status Server::Impl::LoadTls() {
  tls_.emplace(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
  tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  boost::system::error_code ec;
  tls_->use_certificate_chain_file(config_.certFile, ec);
  if (ec) {
    return Error{"cannot load the certificate file \"" + config_.certFile + "\": " + ec.message()};
  }
  tls_->use_private_key_file(config_.keyFile, asio::ssl::context::pem, ec);
  if (ec) {
    return Error{"cannot load the private key file \"" + config_.keyFile + "\": " + ec.message()};
  }
  if (SSL_CTX_check_private_key(tls_->native_handle()) != 1) {
    return Error{"the private key \"" + config_.keyFile + "\" does not match the certificate \"" +
                 config_.certFile + "\""};
  }
  return Status::Ok();
}

Status Server::Impl::Listen() {
  if (config_.tls) {
    Status s = LoadTls();
    if (!s.ok()) return s;
  }
  std::string host = config_.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string address = config_.host + ":" + config_.port;
  boost::system::error_code ec;
  tcp::resolver resolver(loops_[0]->ioc);
  auto results = resolver.resolve(host, config_.port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Error{"cannot listen on " + address + ": " + (ec ? ec.message() : "no address")};
  }
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // All interfaces: one dual-stack IPv6 socket where the system has IPv6, else IPv4.
    unsigned short port = results.begin()->endpoint().port();
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), port),
                  tcp::endpoint(asio::ip::address_v4::any(), port)};
  } else {
    candidates.push_back(results.begin()->endpoint());
  }
  for (const tcp::endpoint& ep : candidates) {
    acceptor_.close(ec);
    acceptor_.open(ep.protocol(), ec);
    if (ec) continue;
    if (ep.address().is_v6() && host.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) break;  // the address itself is the problem (in use, permission)
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) break;
    port_ = acceptor_.local_endpoint().port();
    return Status::Ok();
  }
  acceptor_.close();
  return Error{"cannot listen on " + address + ": " + ec.message()};
}

void Server::Impl::Pool::Start() {
  work.emplace(ioc.get_executor());
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([this] {
      // Linux sets the nice value of one thread when given its id. Raising it needs no
      // privilege; a failure leaves the thread at the normal priority.
      const auto self = static_cast<id_t>(::gettid());
      errno = 0;
      const int now = ::getpriority(PRIO_PROCESS, self);
      if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(19, now + nice));
      if (batch) {
        const sched_param normal{};
        (void)::sched_setscheduler(self, SCHED_BATCH, &normal);
      }
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "velto: worker thread: %s\n", e.what());
        }
      }
    });
  }
}

void Server::Impl::Pool::Stop() {
  work.reset();
  ioc.stop();
  for (auto& t : running) t.join();
  running.clear();
}

void Server::Impl::Run() {
  pool_.Start();
  slowPool_.Start();
  listingPool_.Start();
  asio::co_spawn(loops_[0]->ioc, Accept(), asio::detached);
  for (auto& loop : loops_) {
    asio::co_spawn(loop->ioc, Sweep(*loop), asio::detached);
    threads_.emplace_back([ioc = &loop->ioc] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "velto: network thread: %s\n", e.what());
        }
      }
    });
  }
}

asio::awaitable<void> Server::Impl::Sweep(Loop& loop) {
  // A tick well below the shortest time-out, so a deadline is kept to within about an eighth.
  auto tick = std::min({config_.headTimeout, config_.idleTimeout, config_.bodyTimeout}) / 8;
  tick = std::clamp(tick, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  asio::steady_timer timer(loop.ioc);
  for (;;) {
    timer.expires_after(tick);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    const Clock::time_point now = Clock::now();
    for (Loop::Watch* w : loop.watches) {
      if (!w->expired && w->deadline <= now) {
        w->expired = true;
        boost::system::error_code ignored;
        w->socket->close(ignored);
      }
    }
  }
}

void Server::Impl::Finish(Status result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!result_) result_ = std::move(result);
  done_.notify_all();
}

Status Server::Impl::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

void Server::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  for (auto& loop : loops_) loop->ioc.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  pool_.Stop();
  slowPool_.Stop();
  listingPool_.Stop();
  budget_.Close();
  log_.Flush();
  Finish(Status::Ok());
}

asio::awaitable<void> Server::Impl::Accept() {
  auto backoff = std::chrono::milliseconds(5);
  for (size_t next = 0;; next = (next + 1) % loops_.size()) {
    Loop& loop = *loops_[next];
    auto [ec, socket] = co_await acceptor_.async_accept(loop.ioc.get_executor(), kTuple);
    if (ec == asio::error::operation_aborted || draining_.load(std::memory_order_relaxed)) {
      co_return;
    }
    if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
        ec == asio::error::not_socket) {
      Finish(Error{"the listener failed: " + ec.message()});
      co_return;
    }
    if (ec) {
      // Temporary failures (out of descriptors, a connection aborted before accept): wait
      // and go on, as a listener that stopped for good would end the program.
      std::fprintf(stderr, "velto: accept error: %s; retrying in %lldms\n", ec.message().c_str(),
                   static_cast<long long>(backoff.count()));
      asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
      co_await timer.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Connection(loop, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::Connection(Loop& loop, tcp::socket socket) {
  loop.open.fetch_add(1, std::memory_order_relaxed);
  struct Closed {
    Loop& loop;
    ~Closed() { loop.open.fetch_sub(1, std::memory_order_relaxed); }
  } closed{loop};
  const std::string client = ClientAddress(socket);
  if (tls_) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    Deadline deadline(loop, stream.next_layer());
    deadline.Arm(config_.headTimeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    bool orderly = co_await Serve(stream, deadline, client);
    if (orderly) {
      deadline.Arm(std::chrono::seconds(2));
      co_await stream.async_shutdown(kTuple);
    }
  } else {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    Deadline deadline(loop, socket);
    co_await Serve(socket, deadline, client);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

template <class Stream>
asio::awaitable<bool> Server::Impl::Write(Stream& stream, http::Response response, unsigned version,
                                          bool keepAlive, bool head) {
  // The head is built here in one buffer and sent with the body in one write; the framing
  // fields (Content-Length, Connection) are the server's own.
  const int status = response.status;
  std::string out;
  out.reserve(160 + response.headers.size() * 48);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
        beast::iequals(name, "Transfer-Encoding")) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed) {
    out += "Content-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
  }
  if (!keepAlive && version >= 11) out += "Connection: close\r\n";
  if (keepAlive && version < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  const bool sendBody = bodyAllowed && !head;
  if (sendBody && response.body.size() < 2048) out += response.body;  // one small buffer
  const std::string_view rest = sendBody && response.body.size() >= 2048
                                    ? std::string_view(response.body)
                                    : std::string_view();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::buffer(rest)};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> pending(buffers);
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // Most replies fit the socket buffer: send them now (the socket is non-blocking) and skip
    // a round through the event loop; whatever does not fit goes the asynchronous way.
    boost::system::error_code ec;
    size_t sent = stream.write_some(pending, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (sent == out.size() + rest.size()) co_return true;
    pending.consume(sent);
  }
  auto [ec, n] = co_await asio::async_write(stream, pending, kTuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<void> Server::Impl::Refuse(Stream& stream, Deadline& deadline, http::Request& req,
                                           int status, std::string body, unsigned version,
                                           Clock::time_point start) {
  co_await Refuse(stream, deadline, req, http::Response::Text(status, std::move(body)), version,
                  start);
}

template <class Stream>
asio::awaitable<void> Server::Impl::Refuse(Stream& stream, Deadline& deadline, http::Request& req,
                                           http::Response response, unsigned version,
                                           Clock::time_point start) {
  const auto latency = Clock::now() - start;
  Count(deadline.loop(), RefusedSlot(), response.status, latency);
  log_.Write(req, response.status, latency);
  if (!co_await Write(stream, std::move(response), version, false, req.method == "HEAD")) {
    co_return;
  }
  // Let the refusal reach the client before the close: stop sending, then read and drop what
  // it still sends for a moment, so the close does not reset the connection under the reply.
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  lowest.shutdown(tcp::socket::shutdown_send, ignored);
  deadline.Arm(std::chrono::seconds(1));
  char sink[16384];
  for (size_t drained = 0; drained < (64u << 20);) {
    auto [ec, n] = co_await lowest.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
}

template <class Stream>
asio::awaitable<Server::Impl::BodyRead> Server::Impl::ReadBody(
    Stream& stream, Deadline& deadline, beast::flat_buffer& buffer,
    bhttp::request_parser<bhttp::string_body>& parser, BodyBudget::Share& share,
    http::Request& early) {
  auto busy = [&early] {
    early.AddError("request bodies hold the whole body budget");
    http::Response r = http::Response::Text(503,
                                            "503 Service Unavailable: too many uploads at "
                                            "once, try again in a moment");
    r.SetHeader("Retry-After", "5");
    return BodyRead{BodyRead::kRefused, std::move(r)};
  };
  auto& msg = parser.get();
  // An announced body takes its whole length from the budget before a byte of it is read;
  // while that does not fit, the client waits (without its 100 Continue; nothing is read).
  if (const auto length = parser.content_length(); length && !share.TryGrow(*length)) {
    deadline.Disarm();
    if (!co_await share.Grow(*length, config_.bodyBudgetWait)) co_return busy();
  }
  auto expect = msg[bhttp::field::expect];
  if (expect.size() == 12 && strncasecmp(expect.data(), "100-continue", 12) == 0) {
    bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, msg.version()};
    auto [wec, wn] = co_await bhttp::async_write(stream, proceed, kTuple);
    if (wec) co_return BodyRead{BodyRead::kGone, {}};
  }
  // The minimum rate: every bodyMinBytes that arrive within bodyTimeout buy another
  // bodyTimeout; a body that brings less in that time is cut off by the deadline sweep.
  deadline.Arm(config_.bodyTimeout);
  uint64_t sinceArmed = 0;
  while (!parser.is_done()) {
    if (parser.chunked() && !MakeChunkRoom(msg.body(), buffer.size(), share)) co_return busy();
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    if (deadline.expired()) co_return BodyRead{BodyRead::kGone, {}};
    if (ec == bhttp::error::body_limit) {
      co_return BodyRead{BodyRead::kRefused,
                         http::Response::Text(413, "413 Request Entity Too Large")};
    }
    // A body that breaks its framing (a bad chunk size or chunk end) is answered like a bad
    // head; a client that went away mid-body (partial message, reset) just loses the line.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
        ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
      co_return BodyRead{BodyRead::kRefused, http::Response::Text(400, "400 Bad Request")};
    }
    if (ec) co_return BodyRead{BodyRead::kGone, {}};
    sinceArmed += n;
    if (sinceArmed >= config_.bodyMinBytes) {
      deadline.Arm(config_.bodyTimeout);
      sinceArmed = 0;
    }
  }
  co_return BodyRead{BodyRead::kWhole, {}};
}

template <class Stream>
asio::awaitable<bool> Server::Impl::Serve(Stream& stream, Deadline& deadline,
                                          const std::string& client) {
  beast::flat_buffer buffer;
  std::array<char, 512> firstBytes;  // the first bytes of each kept-alive request
  for (bool first = true;; first = false) {
    // A shutdown lets the request in flight finish, then closes the connection.
    if (!first && draining_.load(std::memory_order_relaxed)) co_return true;
    if (!first && buffer.size() == 0) {
      deadline.SetPhase(Phase::kIdle);
      deadline.Arm(config_.idleTimeout);
      // A connection waiting for its next request holds no read buffer: the last request's
      // memory goes back now (a big body's too), and on plain TCP the wait reads into a small
      // array of this frame, so thousands of idle keep-alive connections cost little.
      buffer.shrink_to_fit();
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(firstBytes), kTuple);
        if (ec) co_return false;
        buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(firstBytes, n)));
      } else {
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), kTuple);
        if (ec) co_return false;
        buffer.commit(n);
      }
    }
    deadline.SetPhase(Phase::kHead);
    deadline.Arm(draining_.load(std::memory_order_relaxed)
                     ? std::min(config_.headTimeout, kDrainHeadTimeout)
                     : config_.headTimeout);
    // Declared before the parser, which holds the body: the share goes back after the body.
    BodyBudget::Share share(budget_);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(config_.headLimit);
    parser.body_limit(config_.bodyLimit);
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // Parse what has arrived without a round through the event loop (the socket is
      // non-blocking); wait asynchronously only when the head is not all there yet.
      bhttp::read_header(stream, buffer, parser, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [aec, an] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
        ec = aec;
      }
    } else {
      auto [aec, an] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
      ec = aec;
    }
    const Clock::time_point start = Clock::now();
    if (deadline.expired() || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      co_return false;
    }
    deadline.SetPhase(Phase::kBusy);
    auto& msg = parser.get();
    http::Request early;
    early.clientAddress = client;
    early.method = std::string(msg.method_string());
    early.target = std::string(msg.target());
    const unsigned version = msg.version() ? msg.version() : 11;
    if (ec == bhttp::error::header_limit) {
      co_await Refuse(stream, deadline, early, 431, "431 Request Header Fields Too Large", version,
                      start);
      co_return false;
    }
    if (ec == bhttp::error::body_limit ||
        (!ec && parser.content_length() && *parser.content_length() > config_.bodyLimit)) {
      co_await Refuse(stream, deadline, early, 413, "413 Request Entity Too Large", version, start);
      co_return false;
    }
    if (ec) {
      if (early.method.empty()) early.method = "-";
      co_await Refuse(stream, deadline, early, 400, "400 Bad Request", version, start);
      co_return false;
    }
    // A request whose transfer codings do not end with chunked has no length a reader can
    // trust: taken as body-less, its body would be read as the next request (smuggling).
    if (msg.count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) {
      early.AddError("Transfer-Encoding without chunked as the last coding");
      co_await Refuse(stream, deadline, early, 400, "400 Bad Request", version, start);
      co_return false;
    }

    // What the head alone decides comes before any of the body is read.
    if (!http::HostAllowed(config_.allowedHosts, msg[bhttp::field::host])) {
      co_await Refuse(stream, deadline, early, http::UnknownHostRefusal(), version, start);
      co_return false;
    }
    if ((msg.method() == bhttp::verb::post || msg.method() == bhttp::verb::delete_) &&
        http::IsCrossSiteWrite(http::RequestSite{msg[bhttp::field::host], msg["X-Forwarded-Host"],
                                                 msg[bhttp::field::origin], msg["Sec-Fetch-Site"],
                                                 msg["Sec-Fetch-User"]})) {
      co_await Refuse(stream, deadline, early, http::CrossSiteRefusal(), version, start);
      co_return false;
    }

    if (!parser.is_done()) {
      BodyRead read = co_await ReadBody(stream, deadline, buffer, parser, share, early);
      if (read.outcome == BodyRead::kGone) co_return false;
      if (read.outcome == BodyRead::kRefused) {
        co_await Refuse(stream, deadline, early, std::move(read.refusal), version, start);
        co_return false;
      }
    }
    deadline.Disarm();

    const bool keepAlive = msg.keep_alive();
    auto built = http::Request::FromTarget(std::move(early.method), std::move(early.target));
    if (!built.ok()) {
      early.method = std::string(msg.method_string());
      early.target = std::string(msg.target());
      early.AddError(built.error().message);
      co_await Refuse(stream, deadline, early, 400, "400 Bad Request", version, start);
      co_return false;
    }
    http::Request req = std::move(built).value();
    req.clientAddress = client;
    req.headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    if (codec_)
      req.session = http::Session(codec_.get(), FindCookie(req.headers, codec_->CookieName()));

    const http::Route* pooled = nullptr;
    std::size_t slot = UnmatchedSlot();
    http::RunOn pool = http::RunOn::kNetwork;
    http::Response response = Dispatch(req, pooled, pool, slot);
    if (pooled) {
      // Run on the worker pool; this coroutine resumes on its own loop with the response.
      const bool slow = pool == http::RunOn::kSlowPool;
      const bool listing = pool == http::RunOn::kListingPool;
      metrics::Gauge& queue = slow ? slowQueue_ : listing ? listingQueue_ : poolQueue_;
      queue.Add(1);
      response = co_await asio::co_spawn(
          slow ? slowPool_.ioc : listing ? listingPool_.ioc : pool_.ioc,
          [this, pooled, &req, &queue, listing]() -> asio::awaitable<http::Response> {
            if (listing) AwaitListingTurn();
            queue.Add(-1);
            http::Response r = Invoke(*pooled, req);
            if (listing) ListingSent(r.body.size());
            co_return r;
          },
          asio::use_awaitable);
    }
    for (const auto& [name, value] : response.headers) {
      if (!HeaderIsSafe(name, value)) {
        req.AddError("reply header \"" + http::EscapePathSegment(name) +
                     "\" holds a character that may not appear in a header");
        response = http::Response::Empty(500);
        break;
      }
    }
    if (response.status < 100 || response.status > 999) {
      req.AddError("reply status " + std::to_string(response.status) + " is not valid");
      response = http::Response::Empty(500);
    }
    // The log line is written once the reply is on its way, so the client does not wait for
    // it; the latency it shows is the server's time up to the reply.
    const int status = response.status;
    const auto latency = Clock::now() - start;
    const bool keep = keepAlive && !draining_.load(std::memory_order_relaxed);
    // Counted before the reply goes out: a client that has its reply sees it in the figures.
    Count(deadline.loop(), slot, status, latency);
    const bool written =
        co_await Write(stream, std::move(response), version, keep, req.method == "HEAD");
    log_.Write(req, status, latency);
    if (!written) co_return false;
    if (!keep) co_return true;
  }
}

// A listing pool thread holds the next listing until its turn: the pool's whole work is
// listings, so its threads may wait (the queued listings hold no other thread meanwhile).
void Server::Impl::AwaitListingTurn() {
  // Only a crowd is paced: a listing that no other one waits beside (this one is counted in
  // the queue until it runs) goes at once.
  if (config_.listingBytesPerSecond == 0 || listingQueue_.Value() <= 1) return;
  Clock::time_point due;
  {
    std::lock_guard lock(listingPaceMu_);
    due = listingDue_;
  }
  if (due > Clock::now()) std::this_thread::sleep_until(due);
}

void Server::Impl::ListingSent(std::size_t bytes) {
  if (config_.listingBytesPerSecond == 0) return;
  const auto share = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) /
                                    static_cast<double>(config_.listingBytesPerSecond)));
  std::lock_guard lock(listingPaceMu_);
  // Time not used (no listing asked) is not saved up beyond one reply's share.
  listingDue_ = std::max(listingDue_, Clock::now()) + share;
}

http::Response Server::Impl::Invoke(const http::Route& route, http::Request& req) {
  try {
    return route.handler(req);
  } catch (...) {
    ReportPanic(req, std::current_exception());
    return http::Response::Empty(500);
  }
}

http::Response Server::Impl::Dispatch(http::Request& req, const http::Route*& pooled,
                                      http::RunOn& pool, std::size_t& slot) {
  pooled = nullptr;
  const std::string_view target = req.target;
  http::Router::Match match = router_.Find(req.method, target.substr(0, target.find('?')));
  if (match.route) {
    slot = static_cast<std::size_t>(match.route - router_.routes().data());
    req.params = std::move(match.params);
    if (match.route->options.runOn != http::RunOn::kNetwork) {
      pooled = match.route;
      pool = match.route->options.runOn;
      return {};
    }
    req.onNetworkThread = true;
    http::Response response = Invoke(*match.route, req);
    req.onNetworkThread = false;
    if (response.toWorkerPool) {
      pooled = match.route;
      pool = response.toListingPool ? http::RunOn::kListingPool : http::RunOn::kWorkerPool;
      return {};
    }
    return response;
  }
  if (!match.trailingSlashTarget.empty()) {
    std::string location = std::move(match.trailingSlashTarget);
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    return http::Response::Redirect(req.method, req.method == "GET" ? 301 : 307, location);
  }
  return http::Response::Text(404, "404 page not found");
}

void Server::Impl::Count(Loop& loop, std::size_t slot, int status, Clock::duration latency) {
  if (!loop.stats) return;
  RouteStats& r = loop.stats[slot];
  r.byStatus[static_cast<std::size_t>(std::clamp(status, 100, 599) - 100)].Add();
  r.latency.Observe(latency);
}

int64_t Server::Impl::OpenConnections() const {
  int64_t open = 0;
  for (const auto& loop : loops_) open += loop->open.load(std::memory_order_relaxed);
  return open;
}

bool Server::Impl::Shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return true;
  }
  draining_.store(true);
  asio::post(loops_[0]->ioc, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  for (auto& loop : loops_) {
    asio::post(loop->ioc, [l = loop.get()] {
      const Clock::time_point soon = Clock::now() + kDrainHeadTimeout;
      for (Loop::Watch* w : l->watches) {
        if (w->phase == Phase::kIdle && !w->expired) {
          w->expired = true;
          boost::system::error_code ignored;
          w->socket->close(ignored);
        } else if (w->phase == Phase::kHead) {
          w->deadline = std::min(w->deadline, soon);
        }
      }
    });
  }
  const Clock::time_point until = Clock::now() + grace;
  while (OpenConnections() > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool drained = OpenConnections() == 0;
  Stop();
  return drained;
}

void Server::Impl::WriteMetrics(metrics::TextWriter& w) const {
  const auto& routes = router_.routes();
  auto labels = [&](std::size_t slot) -> metrics::Labels {
    if (slot < routes.size()) return {{"method", routes[slot].method}, {"route", routes[slot].pattern}};
    return {{"route", slot == UnmatchedSlot() ? "none" : "refused"}};
  };
  w.Family("velto_http_requests_total", "counter",
           "Requests answered, by route (none: no route matched; refused: refused before "
           "routing) and status.");
  for (std::size_t slot = 0; slot <= RefusedSlot(); ++slot) {
    for (std::size_t code = 0; code < 500; ++code) {
      uint64_t n = 0;
      for (const auto& loop : loops_) n += loop->stats ? loop->stats[slot].byStatus[code].Value() : 0;
      if (n == 0) continue;
      const std::string status = std::to_string(code + 100);
      metrics::Labels l = labels(slot);
      l.emplace_back("code", status);
      w.Sample("velto_http_requests_total", l, n);
    }
  }
  w.Family("velto_http_request_duration_seconds", "histogram",
           "Time from a complete request head to the reply, by route.");
  for (std::size_t slot = 0; slot <= RefusedSlot(); ++slot) {
    metrics::Histogram::Snapshot h;
    for (const auto& loop : loops_) {
      if (loop->stats) loop->stats[slot].latency.AddTo(h);
    }
    w.WriteHistogram("velto_http_request_duration_seconds", labels(slot), h);
  }
  w.Family("velto_open_connections", "gauge", "Client connections open now.");
  w.Sample("velto_open_connections", {}, OpenConnections());
  w.Family("velto_worker_queue_length", "gauge",
           "Requests waiting for a thread of the worker pool (saves and other page changes).");
  w.Sample("velto_worker_queue_length", {}, poolQueue_.Value());
  w.Family("velto_bcrypt_queue_length", "gauge",
           "Requests waiting for a thread of the bcrypt pool (locking a page).");
  w.Sample("velto_bcrypt_queue_length", {}, slowQueue_.Value());
  w.Family("velto_listing_queue_length", "gauge",
           "Directory listings waiting for a thread of the listing pool.");
  w.Sample("velto_listing_queue_length", {}, listingQueue_.Value());
}

Result<std::unique_ptr<Server>> Server::Start(ServerConfig config, http::Router router,
                                              std::shared_ptr<const http::SessionCodec> codec) {
  if (config.bodyBudget < config.bodyLimit) {
    return Error{"the body budget (" + std::to_string(config.bodyBudget) +
                 " bytes) is smaller than the body limit (" + std::to_string(config.bodyLimit) +
                 " bytes): the largest bodies could never be read"};
  }
  auto impl = std::make_unique<Impl>(std::move(config), std::move(router), std::move(codec));
  Status listening = impl->Listen();
  if (!listening.ok()) return listening.error();
  impl->Run();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
uint16_t Server::port() const { return impl_->port(); }
uint64_t Server::bodyBytesHeld() const { return impl_->bodyBytesHeld(); }
Status Server::Wait() { return impl_->Wait(); }
void Server::Stop() { impl_->Stop(); }
void Server::FlushAccessLog() { impl_->FlushAccessLog(); }
bool Server::Shutdown(std::chrono::milliseconds grace) { return impl_->Shutdown(grace); }
void Server::WriteMetrics(metrics::TextWriter& w) const { impl_->WriteMetrics(w); }

}  // namespace velto::server
