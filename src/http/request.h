// One HTTP request as a handler sees it. A plain value; not shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/session.h"

namespace velto::http {

// A header or parameter: name and value.
using Field = std::pair<std::string, std::string>;

struct Request {
  // The method as sent, e.g. "GET", "POST", "DELETE".
  std::string method;
  // The raw request target as sent, e.g. "/My%20Page/view?version=3".
  std::string target;
  // The percent-decoded path of the target, e.g. "/My Page/view". (Routes match on the target's
  // path as sent, split at its slashes before decoding: see http/router.h.)
  std::string path;
  // The raw query after '?', without it (undecoded), e.g. "version=3"; empty when none.
  std::string rawQuery;
  // The request's header fields in the order sent (names as sent).
  std::vector<Field> headers;
  // The request body (whole; the server refuses bodies over its limit with 413 before any
  // handler runs).
  std::string body;
  // The peer's IP address as text ("127.0.0.1", "::1"); never taken from a header.
  std::string clientAddress;
  // Route parameters set by the router: for "/:page/*command", "page" holds one decoded
  // segment ("My Page") and "command" the rest of the path with its leading slash ("/view").
  std::vector<Field> params;
  // The cookie session of this request (see session.h). Loaded from the cookie on first use.
  Session session;
  // Errors a handler records for the access log (printed after the request's line).
  std::vector<std::string> errors;
  // True while the server runs the handler on a network thread. A handler that finds slow work
  // ahead (rendering, a directory listing) returns Response::ToWorkerPool() before it changes
  // anything; the server then calls it again for the same request on the worker pool, with
  // this false. Tests that call a handler directly leave it false and get the whole reply.
  bool onNetworkThread = false;

  // Builds a request from a method and a raw target: sets method, target, path (decoded) and
  // rawQuery. Fails with `invalid URL escape "%zz"` when the path holds a bad escape, and with
  // "request target must start with /" otherwise. Used by the server and by handler tests.
  static Result<Request> FromTarget(std::string method, std::string target);

  // The route parameter of this name (e.g. "page", "command"), or "" when there is none.
  std::string_view Param(std::string_view name) const;

  // The first value of the query parameter of this name, decoded ("a+b%21" -> "a b!"), or
  // nullopt when the query has no such name. "?version=" gives an empty text, not nullopt.
  std::optional<std::string> GetQuery(std::string_view name) const;
  // GetQuery(name), or "" when absent.
  std::string Query(std::string_view name) const;

  // The value of the first header of this name (compared case-insensitively), or "" when the
  // request has no such header.
  std::string_view Header(std::string_view name) const;

  // Records an error message for the access log line of this request.
  void AddError(std::string message) { errors.push_back(std::move(message)); }
};

}  // namespace velto::http
