// Test-only HTTP clients for talking to a server on a loopback port.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <string>
#include <vector>

#include "http/request.h"

namespace velto::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;
  std::vector<http::Field> headers;
  std::string body;
  std::string error;  // set when no reply could be read

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) return v;
    }
    return "";
  }
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) out.push_back(v);
    }
    return out;
  }
};

// Bounds every blocking read or write on the socket so that a broken server fails a test
// instead of hanging it.
inline void SetSocketTimeouts(int fd, int seconds = 10) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bhttp::request<bhttp::string_body> MakeRequest(std::string_view method,
                                                      std::string_view target,
                                                      const std::vector<http::Field>& headers,
                                                      std::string body) {
  bhttp::request<bhttp::string_body> req;
  req.version(11);
  bhttp::verb verb = bhttp::string_to_verb(method);
  if (verb == bhttp::verb::unknown) {
    req.method_string(method);
  } else {
    req.method(verb);
  }
  req.target(target);
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [n, v] : headers) req.insert(n, v);
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

template <class Stream>
Reply Exchange(Stream& stream, bhttp::request<bhttp::string_body>& req) {
  Reply reply;
  beast::error_code ec;
  bhttp::write(stream, req, ec);
  if (ec) {
    reply.error = "write: " + ec.message();
    return reply;
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  if (req.method() == bhttp::verb::head) parser.skip(true);
  bhttp::read(stream, buffer, parser, ec);
  if (ec) {
    reply.error = "read: " + ec.message();
    return reply;
  }
  auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res)
    reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = std::move(res.body());
  return reply;
}

// One request over a new plain connection to 127.0.0.1:port.
inline Reply Fetch(uint16_t port, std::string_view method, std::string_view target,
                   const std::vector<http::Field>& headers = {}, std::string body = {},
                   int timeoutSeconds = 10) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return Reply{0, {}, {}, "connect: " + ec.message()};
  SetSocketTimeouts(socket.native_handle(), timeoutSeconds);
  auto req = MakeRequest(method, target, headers, std::move(body));
  return Exchange(socket, req);
}

// One request over a new TLS connection (no certificate check: the tests' certificate is
// self-signed).
inline Reply FetchTls(uint16_t port, std::string_view method, std::string_view target) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(ioc, ctx);
  beast::error_code ec;
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return Reply{0, {}, {}, "connect: " + ec.message()};
  SetSocketTimeouts(stream.next_layer().native_handle());
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return Reply{0, {}, {}, "handshake: " + ec.message()};
  auto req = MakeRequest(method, target, {}, {});
  return Exchange(stream, req);
}

// A raw connection for sending bytes the client library would not send.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    SetSocketTimeouts(socket_.native_handle());
  }
  void Send(std::string_view bytes) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // Reads until the server closes the connection (or the socket time-out passes).
  // Returns what was read; `closed` tells whether the server closed.
  std::string ReadToClose(bool& closed) {
    std::string out;
    char buf[4096];
    closed = false;
    for (;;) {
      beast::error_code ec;
      size_t n = socket_.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        closed = true;
        return out;
      }
      if (ec) return out;  // time-out: still open
    }
  }
  // Reads one response (for keep-alive checks).
  Reply ReadReply() {
    Reply reply;
    beast::error_code ec;
    bhttp::response_parser<bhttp::string_body> parser;
    bhttp::read(socket_, buffer_, parser, ec);
    if (ec) {
      reply.error = ec.message();
      return reply;
    }
    reply.status = static_cast<int>(parser.get().result_int());
    reply.body = parser.get().body();
    for (const auto& f : parser.get())
      reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return reply;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

}  // namespace velto::server::testing
