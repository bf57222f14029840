// Test-only: runs a request through a route table on the calling thread, without a socket, so
// handler tests call the handlers directly with the request a client would send. What is about
// HTTP itself (parsing, limits, the worker pools, keep-alive, cookies on the wire) stays with
// the loopback tests of test_client.h.
#pragma once

#include <strings.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/session.h"

namespace velto::server::testing {

// A handler's answer, in the shape of a loopback reply (test_client.h).
struct Answer {
  int status = 0;
  std::vector<http::Field> headers;
  std::string body;

  // The value of the first header of this name (compared without case), or "".
  std::string Header(std::string_view name) const {
    return std::string(http::Response{status, headers, {}}.Header(name));
  }
};

// Builds the request from `method`, the raw `target`, `headers` and `body`, finds its route by
// the path as sent (as the server does: an encoded slash stays inside its segment) and calls
// the handler with the route's parameters.
// With a `codec`, the request's session is read from the cookie of the codec's name in the
// Cookie headers, as the server attaches it. A target that does not parse gives 400 and one
// that no route matches 404, with the error or "404 page not found" as the body.
inline Answer Dispatch(const http::Router& router, std::string_view method, std::string_view target,
                       std::vector<http::Field> headers = {}, std::string body = {},
                       const http::SessionCodec* codec = nullptr) {
  auto built = http::Request::FromTarget(std::string(method), std::string(target));
  if (!built.ok()) return Answer{400, {}, built.error().message};
  http::Request req = std::move(built).value();
  req.clientAddress = "127.0.0.1";
  req.headers = std::move(headers);
  req.body = std::move(body);
  if (codec != nullptr) {
    std::optional<std::string> cookie;
    const std::string prefix = std::string(codec->CookieName()) + "=";
    for (const auto& [name, value] : req.headers) {
      if (strcasecmp(name.c_str(), "Cookie") != 0) continue;
      std::string_view rest = value;
      while (!cookie && !rest.empty()) {
        const std::size_t semi = rest.find(';');
        std::string_view part = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        while (part.starts_with(' ')) part.remove_prefix(1);
        if (part.starts_with(prefix)) cookie = std::string(part.substr(prefix.size()));
      }
    }
    req.session = http::Session(codec, std::move(cookie));
  }
  const std::string_view raw = req.target;
  http::Router::Match match = router.Find(req.method, raw.substr(0, raw.find('?')));
  if (match.route == nullptr) return Answer{404, {}, "404 page not found"};
  req.params = std::move(match.params);
  http::Response res = match.route->handler(req);
  return Answer{res.status, std::move(res.headers), std::move(res.body)};
}

}  // namespace velto::server::testing
