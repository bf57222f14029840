/*
 * Keeps the registered routes and picks one for a method and path. Add checks a pattern's shape
 * once, and the matching code relies on those checks. Find tries fixed patterns first, then
 * patterns with parameters, and last looks for a redirect by dropping a trailing slash. A match
 * points into the route list, so adding a route while a match is in use can leave that pointer
 * dangling.
 */
#include "http/router.h"

#include "http/escape.h"

namespace velto::http {
namespace {

// Splits a pattern "/a/:b/*c" into its segments "a", ":b", "*c". "/" has none.
std::vector<std::string_view> Segments(std::string_view pattern) {
  std::vector<std::string_view> out;
  if (pattern == "/") return out;
  // Skips the leading '/' without looking at it, so the pattern must be non-empty and start with
  // one; Add checks this before it calls here.
  size_t start = 1;
  while (true) {
    size_t slash = pattern.find('/', start);
    // For the last segment slash is npos, and the huge count is cut at the end of the text. "/a/"
    // gives "a" and an empty segment, which Add refuses.
    out.push_back(pattern.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Add accepts ':' and '*' only at the start of a segment, so finding either one means the pattern
// has a parameter.
bool IsFixed(std::string_view pattern) {
  return pattern.find_first_of(":*") == std::string_view::npos;
}

// Matches a path as sent against a pattern, splitting it at its slashes before decoding each
// part; fills `params` (decoded) on success.
bool MatchPattern(std::string_view pattern, std::string_view path, std::vector<Field>& params) {
  if (path.empty() || path[0] != '/') return false;
  params.clear();
  size_t pos = 0;  // index of the '/' that opens the next path segment
  for (std::string_view seg : Segments(pattern)) {
    if (pos >= path.size() || path[pos] != '/') return false;
    if (seg[0] == '*') {
      auto rest = PercentDecode(path.substr(pos));
      if (!rest.ok()) return false;
      params.emplace_back(std::string(seg.substr(1)), std::move(rest).value());
      // The catch-all took everything from pos on, so the check for leftover path below is not
      // needed.
      return true;
    }
    size_t end = path.find('/', pos + 1);
    if (end == std::string_view::npos) end = path.size();
    auto part = PercentDecode(path.substr(pos + 1, end - pos - 1));
    if (!part.ok()) return false;
    if (seg[0] == ':') {
      if (part->empty()) return false;
      params.emplace_back(std::string(seg.substr(1)), std::move(part).value());
    } else if (*part != seg) {
      return false;
    }
    pos = end;
  }
  if (pattern == "/") return path == "/";
  // Leftover path means no match: "/:page" against "/a/b" ends with pos at 2 of 4.
  return pos == path.size();
}

}  // namespace

Status Router::Add(std::string_view method, std::string_view pattern, Handler handler,
                   RouteOptions options) {
  auto bad = [&](std::string_view why) {
    return Error{"bad route " + std::string(method) + " " + std::string(pattern) + ": " +
                 std::string(why)};
  };
  if (pattern.empty() || pattern[0] != '/') return bad("the pattern must start with /");
  auto segments = Segments(pattern);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (seg.empty()) return bad("empty segment");
    if ((seg[0] == ':' || seg[0] == '*') && seg.size() == 1) return bad("unnamed parameter");
    if (seg[0] == '*' && i + 1 != segments.size()) return bad("a catch-all must come last");
    if (seg.find_first_of(":*", 1) != std::string_view::npos) return bad("misplaced : or *");
  }
  if (!handler) return bad("no handler");
  for (const Route& r : routes_) {
    // Only identical text counts as a repeat. "/:a" and "/:b" can both be registered, and the
    // earlier one then wins.
    if (r.method == method && r.pattern == pattern) return bad("registered twice");
  }
  routes_.push_back(Route{std::string(method), std::string(pattern), std::move(handler), options});
  return Status::Ok();
}

Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match m;
  auto decoded = PercentDecode(raw_path);
  if (!decoded.ok()) return m;
  const std::string_view path = *decoded;
  for (const Route& r : routes_) {
    if (r.method == method && IsFixed(r.pattern) && r.pattern == path) {
      m.route = &r;
      return m;
    }
  }
  for (const Route& r : routes_) {
    if (r.method == method && !IsFixed(r.pattern) && MatchPattern(r.pattern, raw_path, m.params)) {
      m.route = &r;
      return m;
    }
  }
  // A failed pattern can leave parameters it read before failing, so they are dropped before
  // returning without a route.
  m.params.clear();
  // The size test keeps "/" from being shortened to an empty path.
  if (raw_path.size() > 1 && raw_path.back() == '/') {
    std::string_view shorter = raw_path.substr(0, raw_path.size() - 1);
    // The final '/' as sent decodes to itself, so cutting one character here removes the same
    // slash as in shorter.
    std::string_view shorter_decoded = path.substr(0, path.size() - 1);
    std::vector<Field> ignored;
    for (const Route& r : routes_) {
      if (r.method != method) continue;
      bool hit = IsFixed(r.pattern) ? r.pattern == shorter_decoded
                                    : MatchPattern(r.pattern, shorter, ignored);
      if (hit) {
        // Any hit would give the same target, so the order of fixed and parameter routes does not
        // matter here.
        m.trailingSlashTarget = std::string(shorter);
        break;
      }
    }
  }
  return m;
}

}  // namespace velto::http
