#include "server/server.h"

#include <openssl/ssl.h>

#include <strings.h>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/escape.h"
#include "server/access_log.h"

namespace velto::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

int ThreadCount(int wanted) {
  if (wanted > 0) return wanted;
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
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

bool HeaderIsSafe(const std::string& name, const std::string& value) {
  if (name.empty() || name.find_first_of(":\r\n\0 \t", 0, 6) != std::string::npos) return false;
  return value.find_first_of("\r\n\0", 0, 3) == std::string::npos;
}

}  // namespace

class Server::Impl {
 public:
  Impl(ServerConfig config, Router router, std::shared_ptr<const http::SessionCodec> codec)
      : config_(std::move(config)),
        router_(std::move(router)),
        codec_(std::move(codec)),
        log_(config_.accessLogFd),
        networkThreads_(ThreadCount(config_.networkThreads)),
        ioc_(networkThreads_),
        acceptor_(ioc_),
        pool_(static_cast<size_t>(ThreadCount(config_.workerThreads))) {}

  ~Impl() { Stop(); }

  Status Listen();
  void Run();
  void Stop();
  Status Wait();
  uint16_t port() const { return port_; }

 private:
  Status LoadTls();
  asio::awaitable<void> Accept();
  asio::awaitable<void> Connection(tcp::socket socket);
  template <class Stream>
  asio::awaitable<bool> Serve(Stream& stream, const std::string& client);
  template <class Stream>
  asio::awaitable<bool> Write(Stream& stream, http::Response response, unsigned version,
                              bool keepAlive, bool head);
  template <class Stream>
  asio::awaitable<void> Refuse(Stream& stream, http::Request& req, int status, std::string body,
                               unsigned version, Clock::time_point start);
  asio::awaitable<http::Response> Dispatch(http::Request& req);
  http::Response Invoke(const Route& route, http::Request& req);
  void Finish(Status result);

  ServerConfig config_;
  Router router_;
  std::shared_ptr<const http::SessionCodec> codec_;
  AccessLog log_;
  int networkThreads_;
  asio::io_context ioc_;
  std::optional<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;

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
  tcp::resolver resolver(ioc_);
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

void Server::Impl::Run() {
  asio::co_spawn(ioc_, Accept(), asio::detached);
  for (int i = 0; i < networkThreads_; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "velto: network thread: %s\n", e.what());
        }
      }
    });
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
  ioc_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  pool_.stop();
  pool_.join();
  Finish(Status::Ok());
}

asio::awaitable<void> Server::Impl::Accept() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(ioc_);
    auto [ec, socket] = co_await acceptor_.async_accept(strand, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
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
    asio::co_spawn(executor, Connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::Connection(tcp::socket socket) {
  const std::string client = ClientAddress(socket);
  if (tls_) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls_);
    beast::get_lowest_layer(stream).expires_after(config_.headTimeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    bool orderly = co_await Serve(stream, client);
    if (orderly) {
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
      co_await stream.async_shutdown(kTuple);
    }
  } else {
    beast::tcp_stream stream(std::move(socket));
    co_await Serve(stream, client);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

template <class Stream>
asio::awaitable<bool> Server::Impl::Write(Stream& stream, http::Response response, unsigned version,
                                          bool keepAlive, bool head) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.body() = std::move(response.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  if (head) res.body().clear();  // Content-Length stays that of the full reply
  auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<void> Server::Impl::Refuse(Stream& stream, http::Request& req, int status,
                                           std::string body, unsigned version,
                                           Clock::time_point start) {
  log_.Write(req, status, Clock::now() - start);
  if (!co_await Write(stream, http::Response::Text(status, std::move(body)), version, false,
                      req.method == "HEAD")) {
    co_return;
  }
  // Let the refusal reach the client before the close: stop sending, then read and drop what
  // it still sends for a moment, so the close does not reset the connection under the reply.
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  lowest.expires_after(std::chrono::seconds(1));
  char sink[16384];
  for (size_t drained = 0; drained < (64u << 20);) {
    auto [ec, n] = co_await lowest.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
}

template <class Stream>
asio::awaitable<bool> Server::Impl::Serve(Stream& stream, const std::string& client) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      lowest.expires_after(config_.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), kTuple);
      if (ec) co_return false;
      buffer.commit(n);
    }
    lowest.expires_after(config_.headTimeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(config_.headLimit);
    parser.body_limit(config_.bodyLimit);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    const Clock::time_point start = Clock::now();
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset) {
      co_return false;
    }
    auto& msg = parser.get();
    http::Request early;
    early.clientAddress = client;
    early.method = std::string(msg.method_string());
    early.target = std::string(msg.target());
    const unsigned version = msg.version() ? msg.version() : 11;
    if (ec == bhttp::error::header_limit) {
      co_await Refuse(stream, early, 431, "431 Request Header Fields Too Large", version, start);
      co_return false;
    }
    if (ec == bhttp::error::body_limit ||
        (!ec && parser.content_length() && *parser.content_length() > config_.bodyLimit)) {
      co_await Refuse(stream, early, 413, "413 Request Entity Too Large", version, start);
      co_return false;
    }
    if (ec) {
      if (early.method.empty()) early.method = "-";
      co_await Refuse(stream, early, 400, "400 Bad Request", version, start);
      co_return false;
    }

    if (!parser.is_done()) {
      auto expect = msg[bhttp::field::expect];
      if (expect.size() == 12 && strncasecmp(expect.data(), "100-continue", 12) == 0) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, msg.version()};
        auto [wec, wn] = co_await bhttp::async_write(stream, proceed, kTuple);
        if (wec) co_return false;
      }
      lowest.expires_never();
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      if (bec == bhttp::error::body_limit) {
        co_await Refuse(stream, early, 413, "413 Request Entity Too Large", version, start);
        co_return false;
      }
      if (bec) co_return false;
    }
    lowest.expires_never();

    const bool keepAlive = msg.keep_alive();
    auto built = http::Request::FromTarget(std::move(early.method), std::move(early.target));
    if (!built.ok()) {
      early.method = std::string(msg.method_string());
      early.target = std::string(msg.target());
      early.AddError(built.error().message);
      co_await Refuse(stream, early, 400, "400 Bad Request", version, start);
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

    http::Response response = co_await Dispatch(req);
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
    log_.Write(req, response.status, Clock::now() - start);
    if (!co_await Write(stream, std::move(response), version, keepAlive, req.method == "HEAD")) {
      co_return false;
    }
    if (!keepAlive) co_return true;
  }
}

http::Response Server::Impl::Invoke(const Route& route, http::Request& req) {
  try {
    return route.handler(req);
  } catch (...) {
    ReportPanic(req, std::current_exception());
    return http::Response::Empty(500);
  }
}

asio::awaitable<http::Response> Server::Impl::Dispatch(http::Request& req) {
  Router::Match match = router_.Find(req.method, req.path);
  if (match.route) {
    req.params = std::move(match.params);
    const Route* route = match.route;
    if (route->options.runOn == RunOn::kWorkerPool) {
      co_return co_await asio::co_spawn(
          pool_,
          [this, route, &req]() -> asio::awaitable<http::Response> {
            co_return Invoke(*route, req);
          },
          asio::use_awaitable);
    }
    co_return Invoke(*route, req);
  }
  if (!match.trailingSlashTarget.empty()) {
    std::string location = http::EscapePath(match.trailingSlashTarget);
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    co_return http::Response::Redirect(req.method, req.method == "GET" ? 301 : 307, location);
  }
  co_return http::Response::Text(404, "404 page not found");
}

Result<std::unique_ptr<Server>> Server::Start(ServerConfig config, Router router,
                                              std::shared_ptr<const http::SessionCodec> codec) {
  auto impl = std::make_unique<Impl>(std::move(config), std::move(router), std::move(codec));
  Status listening = impl->Listen();
  if (!listening.ok()) return listening.error();
  impl->Run();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
uint16_t Server::port() const { return impl_->port(); }
Status Server::Wait() { return impl_->Wait(); }
void Server::Stop() { impl_->Stop(); }

}  // namespace velto::server
