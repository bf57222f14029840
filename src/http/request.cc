/*
 * Builds a request from a method and raw target, and answers lookups on it. FromTarget decodes the
 * path but keeps the query raw, so a query lookup parses that text again. Lookups scan in stored
 * order and the first match wins.
 */
#include "http/request.h"

#include <strings.h>

#include "http/escape.h"

namespace velto::http {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<Request> Request::FromTarget(std::string method, std::string target) {
  if (target.empty() || target[0] != '/') return Error{"request target must start with /"};
  std::string_view t = target;
  size_t q = t.find('?');
  // Without a '?', q is npos and substr takes the whole target. "/a%20b?x=1" gives q = 6, path "/a
  // b" and rawQuery "x=1".
  auto path = PercentDecode(t.substr(0, q));
  if (!path.ok()) return path.error();
  Request r;
  r.method = std::move(method);
  r.path = std::move(path).value();
  if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
  // t views target's characters, so the move has to come after the last use of t.
  r.target = std::move(target);
  return r;
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return {};
}

std::optional<std::string> Request::GetQuery(std::string_view name) const {
  for (auto& [n, v] : ParseQuery(rawQuery)) {
    if (n == name) return std::move(v);
  }
  return std::nullopt;
}

std::string Request::Query(std::string_view name) const { return GetQuery(name).value_or(""); }

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

}  // namespace velto::http
