// The HTTP/1.1 (optionally HTTPS) server: listener, connections, limits, middleware.
//
// Network: `networkThreads` event loops, one thread each; the listener hands each new connection
// to the next loop, where it runs as one coroutine with keep-alive. A handler on the network
// thread therefore holds up the other connections of its loop while it runs: register
// handlers that may take long with RunOn::kWorkerPool, and let a network-thread handler whose
// requests are only sometimes slow hand those to the worker pool (http::Response::ToWorkerPool). Per request, in this order: the access log
// (its line is written after the handler, once the reply is sent), panic recovery (an exception
// escaping a handler becomes 500 with an empty body and a report on standard error), the cookie
// session (attached to http::Request::session), then the route's handler, on the network thread or
// on the bounded worker pool (RunOn).
//
// Limits, checked where the bytes arrive:
//   - a connection must deliver a complete request head within `headTimeout` of accepting it
//     (or of its first byte, on a kept-alive connection), else it is closed;
//   - a kept-alive connection waiting for its next request is closed after `idleTimeout`;
//   - a head larger than `headLimit` bytes gets 431 and the connection is closed;
//   - a body larger than `bodyLimit` bytes gets 413 (before it is read, when the length is
//     announced) and the connection is closed;
//   - a body must keep arriving: at least `bodyMinBytes` (or the rest of the body) within
//     `bodyTimeout` of the head, and again within `bodyTimeout` of each time that much had
//     arrived; a body slower than that is cut off (the connection closed without a reply),
//     while a slow but steady upload finishes;
//   - the bodies of all connections together hold at most `bodyBudget` bytes (a body counts its
//     announced length, a chunked one the room it has grown to) from the end of their head to
//     the end of their request's reply; a request whose body does not fit waits for room, its
//     body unread, up to `bodyBudgetWait`, then gets 503 with Retry-After and a close (so does
//     a chunked body that outgrows what is left);
//   - with `allowedHosts` set, a request whose Host names none of them gets 421 "421 unknown
//     host name" and a close (the guard against DNS rebinding);
//   - a POST or DELETE that a browser sends on behalf of another site (http::IsCrossSiteWrite:
//     Sec-Fetch-Site cross-site, or an Origin other than the Host) gets 403 "403 cross-site
//     request refused" and a close, before its body is read;
//   - a malformed request (head or chunked body), or one whose Transfer-Encoding does not end
//     with chunked (its length cannot be trusted), gets 400 and the connection is closed.
// The TLS handshake must also finish within `headTimeout`. Response writes have no time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/router.h"
#include "http/session.h"

namespace velto::metrics {
class TextWriter;
}

namespace velto::server {

// The raw body limit: a JSON body whose text field holds 100,000,000 bytes sent as ordinary
// JSON (each byte as itself or as a two-byte escape such as \n), plus 16 MiB for the JSON
// around it (page name, meta), so that every allowed text gets through and a longer one
// reaches the handler, which answers "Too much".
inline constexpr uint64_t kDefaultBodyLimit = 2 * 100'000'000ull + (16u << 20);

// What all unfinished bodies may hold together by default: two of the largest bodies at once,
// or thousands of ordinary ones.
inline constexpr uint64_t kDefaultBodyBudget = 512ull << 20;

struct ServerConfig {
  // Host name or address to bind; empty binds all interfaces (IPv6 and IPv4 where possible).
  std::string host;
  // Port as text; "0" picks a free one (see Server::port()).
  std::string port = "8050";
  // HTTPS with these PEM files when tls is set.
  bool tls = false;
  std::string certFile;
  std::string keyFile;
  // 0: one per core.
  int networkThreads = 0;
  // Threads of the worker pool for RunOn::kWorkerPool routes; 0: one per core. They run at a
  // lower scheduling priority (nice 10 above the process's) than the network threads, so that slow
  // work queued there (bcrypt, long diffs) does not hold up page views when the processors are
  // busy.
  int workerThreads = 0;
  // Threads of the pool for RunOn::kSlowPool routes (bcrypt); 0: a quarter of the cores (at
  // least one). They run at nice 19 as batch work (SCHED_BATCH), so that bcrypt takes the
  // processors only when the network threads and the worker pool leave them idle; requests
  // beyond the threads wait in the pool's queue (velto_bcrypt_queue_length) until one is free,
  // and each is answered when it has run, never before.
  int slowThreads = 0;
  // Threads of the pool for RunOn::kListingPool (the directory listings); 0: a sixth of the
  // cores, at least one and at most four. They run at the worker pool's nice value; listings
  // beyond the threads wait in the pool's queue (velto_listing_queue_length), holding no
  // thread, until one is free.
  int listingThreads = 0;
  // The listing pool's pace while listings wait for it: a listing that finds others waiting
  // beside it starts only once the replies of the listings before it would have gone out at
  // this many bytes a second, so that a crowd of listings leaves the cores to the other
  // requests (the bytes of a big listing cost more to send than to make: 64 connections asked
  // for 1.4 GB a second of listings of 10,000 pages and the views' p99 grew fivefold). A
  // listing that no other one waits beside goes at once. 0: no pace.
  std::size_t listingBytesPerSecond = std::size_t{256} << 20;
  std::chrono::milliseconds headTimeout{30'000};
  std::chrono::milliseconds idleTimeout{60'000};
  // A body must bring bodyMinBytes within each bodyTimeout (about 270 bytes a second at
  // least, measured over windows of 30 s; nginx's client_body_timeout, between two reads, is
  // 60 s by default).
  std::chrono::milliseconds bodyTimeout{30'000};
  uint32_t bodyMinBytes = 8 * 1024;
  uint32_t headLimit = 64 * 1024;
  uint64_t bodyLimit = kDefaultBodyLimit;
  // At least bodyLimit, or the largest bodies could never be read.
  uint64_t bodyBudget = kDefaultBodyBudget;
  std::chrono::milliseconds bodyBudgetWait{30'000};
  // Host names the server answers to (as http::ParseAllowedHosts gives them); empty: any.
  std::vector<std::string> allowedHosts;
  // Descriptor of the access log (1 = standard output); negative turns it off.
  int accessLogFd = 1;
  // Keep request figures (per route and status, latency histograms) for WriteMetrics. Costs a
  // few relaxed atomic additions per request, on counters of the network thread's own.
  bool metrics = false;
};

class Server {
 public:
  // Binds, listens and starts serving on background threads. Fails, with a message that
  // names the address or file, when the address cannot be resolved or bound, or the
  // certificate or key cannot be loaded, or when `bodyBudget` is below `bodyLimit` (naming
  // both). `codec` may be null (sessions then stay detached);
  // it must be thread-safe.
  static Result<std::unique_ptr<Server>> Start(ServerConfig config, http::Router router,
                                               std::shared_ptr<const http::SessionCodec> codec);

  // Stops accepting, drops open connections and joins every thread.
  ~Server();

  // The bound port (useful with port "0").
  uint16_t port() const;

  // The bytes that request bodies hold now (see bodyBudget). Safe from any thread.
  uint64_t bodyBytesHeld() const;

  // Blocks until the listener fails (returns the error) or Stop() is called (returns Ok).
  Status Wait();

  // Stops the server; Wait() then returns. Safe from any thread, idempotent. The access log's
  // lines are all written once it returns.
  void Stop();

  // Writes the access-log lines held in memory (access_log.h) before it returns: before the
  // log's file is reopened. Safe from any thread.
  void FlushAccessLog();

  // Graceful stop: closes the listener at once (new connections are refused), closes kept-alive
  // connections that wait for their next request, gives a connection in the middle of a request
  // head 2 s to finish it, and lets every request in flight run to its reply, sent with
  // "Connection: close". Then stops as Stop() does. Returns true when every connection had
  // ended within `grace`, false when the rest were cut off (a handler still running finishes
  // first; only its reply is lost). Blocks; safe from any thread but the server's own.
  bool Shutdown(std::chrono::milliseconds grace);

  // Appends the server's figures to `w`: velto_http_requests_total{method,route,code} (route
  // "none" for requests no route matched, "refused" for those refused before routing),
  // velto_http_request_duration_seconds{method,route}, velto_open_connections,
  // velto_worker_queue_length, velto_bcrypt_queue_length and velto_listing_queue_length. The
  // request figures are empty unless ServerConfig::metrics is set. Thread-safe.
  void WriteMetrics(metrics::TextWriter& w) const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::server
