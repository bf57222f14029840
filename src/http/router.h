// Route registration and matching.
//
// Routes are registered per method with a path pattern made of '/'-separated segments:
//   - a fixed segment ("update") matches itself exactly;
//   - ":name" matches exactly one non-empty path segment (no '/'), stored under `name`;
//   - "*name", allowed only as the last segment, matches the whole rest of the path
//     including its leading slash ("/Help/view" against "/:page/*command" gives page "Help",
//     command "/view"; "/Help/" gives command "/").
// Patterns are matched against the path as sent: it is split at its slashes first and each
// segment is percent-decoded after, so an encoded slash (%2F) stays inside its segment
// ("/a%2Fb/view" gives page "a/b", command "/view"); a catch-all gets the rest decoded. A
// route of fixed segments (compared with the decoded path) wins over a pattern route; among
// pattern routes the first registered that matches wins.
//
// Requests that match no route get 404 "404 page not found" (other methods too, never 405);
// a POST/DELETE/... (any method but GET) to a registered path plus one trailing slash gets 307
// to the path without it (301 for GET).
//
// Register every route before the server starts; afterwards the router is only read, so
// Find is safe from many threads. Add is not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/handler.h"

namespace velto::http {

// Where a route's handler runs.
enum class RunOn {
  // On the network thread that read the request: for quick handlers (redirects, views). Such a
  // handler may hand a slow request to the worker pool (Response::ToWorkerPool).
  kNetwork,
  // On the bounded worker pool: for handlers that may take long (bcrypt, diffs, fsync), so
  // they never stall the network threads. The connection resumes with the response.
  kWorkerPool,
  // On the smaller pool for work that keeps a processor busy for long (bcrypt at cost 14:
  // about a second), a quarter of the cores' threads at the lowest priority, so that a burst
  // of it leaves processors to the page views and to the worker pool (server/server.h).
  kSlowPool,
  // On the small pool of the directory listings (server/server.h): a listing queued there
  // holds no thread of the worker pool, and however many come in, they take only that pool's
  // few threads (and the threads each listing spreads its reads over) from the page views.
  kListingPool,
};

struct RouteOptions {
  RunOn runOn = RunOn::kNetwork;
};

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  RouteOptions options;
};

class Router {
 public:
  // Registers a route. Fails (registering nothing) on a pattern that does not start with '/',
  // has an empty or unnamed parameter, a catch-all before the last segment, or repeats a
  // method+pattern already registered.
  [[nodiscard]] Status Add(std::string_view method, std::string_view pattern, Handler handler,
                           RouteOptions options = {});
  [[nodiscard]] Status Get(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    return Add("GET", pattern, std::move(handler), options);
  }
  [[nodiscard]] Status Post(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    return Add("POST", pattern, std::move(handler), options);
  }
  [[nodiscard]] Status Delete(std::string_view pattern, Handler handler,
                              RouteOptions options = {}) {
    return Add("DELETE", pattern, std::move(handler), options);
  }

  struct Match {
    // The matched route, or nullptr.
    const Route* route = nullptr;
    // The route parameters when route is set.
    std::vector<Field> params;
    // When route is null and the path minus one trailing slash would match: the path to
    // redirect to (as sent, still percent-encoded, minus the slash).
    std::string trailingSlashTarget;
  };

  // Finds the route for a method and a path as sent (percent-encoded, without the query). A
  // path with a bad escape matches nothing. Thread-safe once registration is over.
  Match Find(std::string_view method, std::string_view raw_path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace velto::http
