// The HTTP/1.1 (optionally HTTPS) server: listener, connections, limits, middleware.
//
// Network: `networkThreads` event loops, one thread each; the listener hands each new connection
// to the next loop, where it runs as one coroutine with keep-alive. A handler on the network
// thread therefore holds up the other connections of its loop while it runs: register
// handlers that may take long with RunOn::kWorkerPool. Per request, in this order: the access log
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
//   - a malformed request (head or chunked body), or one whose Transfer-Encoding does not end
//     with chunked (its length cannot be trusted), gets 400 and the connection is closed.
// The TLS handshake must also finish within `headTimeout`. Body reads and response writes have
// no time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/session.h"
#include "server/router.h"

namespace velto::metrics {
class TextWriter;
}

namespace velto::server {

// The raw body limit: a JSON body whose text field holds 100,000,000 bytes, plus room for the
// JSON around it and the escapes of quotes, backslashes and line breaks in it.
inline constexpr uint64_t kDefaultBodyLimit = 100'000'000 + (16u << 20);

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
  // Threads of the pool for RunOn::kSlowPool routes; 0: half the cores (at least one). Also at
  // nice 10.
  int slowThreads = 0;
  std::chrono::milliseconds headTimeout{30'000};
  std::chrono::milliseconds idleTimeout{60'000};
  uint32_t headLimit = 64 * 1024;
  uint64_t bodyLimit = kDefaultBodyLimit;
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
  // certificate or key cannot be loaded. `codec` may be null (sessions then stay detached);
  // it must be thread-safe.
  static Result<std::unique_ptr<Server>> Start(ServerConfig config, Router router,
                                               std::shared_ptr<const http::SessionCodec> codec);

  // Stops accepting, drops open connections and joins every thread.
  ~Server();

  // The bound port (useful with port "0").
  uint16_t port() const;

  // Blocks until the listener fails (returns the error) or Stop() is called (returns Ok).
  Status Wait();

  // Stops the server; Wait() then returns. Safe from any thread, idempotent.
  void Stop();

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
  // velto_worker_queue_length and velto_bcrypt_queue_length. The request figures are empty
  // unless ServerConfig::metrics is set. Thread-safe.
  void WriteMetrics(metrics::TextWriter& w) const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::server
