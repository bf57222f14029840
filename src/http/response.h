// One HTTP response as a handler returns it. A plain value; not shared between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::http {

struct Response {
  // Status code; 200 unless set.
  int status = 200;
  // Header fields in the order they are sent. The framing fields are the server's own:
  // Content-Length, Connection and Transfer-Encoding set here are dropped. Names and values
  // must not contain CR, LF or NUL (the server answers 500 for such a reply instead).
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, sent as it is.
  std::string body;
  // Set by ToWorkerPool() and ToListingPool() only.
  bool toWorkerPool = false;
  // Set by ToListingPool() only: the pool is the listings' (RunOn::kListingPool).
  bool toListingPool = false;

  // Sets a header, replacing every field of the same name (case-insensitive).
  void SetHeader(std::string_view name, std::string_view value);
  // Appends a header field, keeping others of the same name (e.g. Set-Cookie).
  void AddHeader(std::string_view name, std::string_view value);
  // The value of the first field of this name (case-insensitive), or "" when none.
  std::string_view Header(std::string_view name) const;

  // Plain text: Content-Type "text/plain; charset=utf-8".
  static Response Text(int status, std::string body);
  // JSON bytes as given: Content-Type "application/json; charset=utf-8".
  static Response Json(int status, std::string json);
  // HTML: Content-Type "text/html; charset=utf-8".
  static Response Html(int status, std::string html);
  // Bytes with the given Content-Type.
  static Response Data(int status, std::string_view contentType, std::string body);
  // Status only, no body and no Content-Type.
  static Response Empty(int status);
  // A redirect (301, 302, 303, 307 or 308) with the Location header set to `location`, which
  // must already be a valid URL (build path segments with EscapePathSegment). For a GET request
  // (method "GET") the reply also carries a short HTML note linking to the target,
  // `<a href="/x">Found</a>.` with two line feeds, and Content-Type
  // "text/html; charset=utf-8"; for other methods it has no body.
  static Response Redirect(std::string_view method, int status, std::string_view location);
  // Not a reply: a handler running on a network thread (Request::onNetworkThread) asks to be
  // run again on the worker pool. Its status 0 is never sent: returned anywhere else, it
  // becomes 500.
  static Response ToWorkerPool();
  // As ToWorkerPool, to the pool of the directory listings instead (http/router.h RunOn).
  static Response ToListingPool();
};

}  // namespace velto::http
