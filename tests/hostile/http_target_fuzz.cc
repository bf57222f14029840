// Fuzz target for what the server makes of a request target before any handler runs: the
// percent-decoding of the path, the query parser, the escapers that build redirect targets,
// and route matching on the wiki's route shapes.
//
// Checked on every input: escaping a decoded path or segment and decoding it again gives it
// back; the query lookup agrees with the parsed pairs; a matched route's parameters put
// together give the decoded path back, the page being the first segment as sent, decoded; a
// trailing-slash redirect points at the path as sent minus its slash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/escape.h"
#include "http/request.h"
#include "http/router.h"

namespace {

using namespace velto;

void Check(bool ok) {
  if (!ok) std::abort();
}

http::Response Stub(http::Request&) { return http::Response::Text(200, ""); }

const http::Router& WikiShapedRouter() {
  static const http::Router router = [] {
    http::Router r;
    Check(r.Get("/", Stub).ok());
    Check(r.Get("/:page", Stub).ok());
    Check(r.Get("/:page/*command", Stub).ok());
    for (const char* p : {"/update", "/relinquish", "/exists", "/prime", "/lock", "/encrypt"}) {
      Check(r.Post(p, Stub).ok());
    }
    Check(r.Delete("/oldlist", Stub).ok());
    Check(r.Delete("/listitem", Stub).ok());
    return r;
  }();
  return router;
}

// `raw` is the path as sent, `path` its decoded form.
void CheckRoutes(std::string_view raw, std::string_view path) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    http::Router::Match m = WikiShapedRouter().Find(method, raw);
    if (!m.route) {
      if (!m.trailingSlashTarget.empty()) {
        Check(std::string(raw) == m.trailingSlashTarget + "/");
      }
      continue;
    }
    std::string page, command;
    for (const auto& [name, value] : m.params) {
      if (name == "page") page = value;
      if (name == "command") command = value;
    }
    const std::string& pattern = m.route->pattern;
    // The page is the first segment as sent, decoded (an encoded slash stays in it).
    const std::string_view first = raw.substr(1, raw.find('/', 1) - 1);
    if (pattern == "/:page") {
      Check(!page.empty() && page == http::PercentDecode(first).value() && "/" + page == path);
    } else if (pattern == "/:page/*command") {
      Check(!page.empty() && page == http::PercentDecode(first).value());
      Check(!command.empty() && command[0] == '/' && "/" + page + command == path);
    } else {
      Check(pattern == path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  Check(http::PercentDecode(http::EscapePathSegment(input)).value() == input);
  Check(http::QueryUnescape(http::QueryEscape(input)).value() == input);

  auto request = http::Request::FromTarget("GET", "/" + input);
  if (!request.ok()) return 0;
  const std::string& path = request->path;
  Check(!path.empty() && path[0] == '/');
  Check(http::PercentDecode(http::EscapePath(path)).value() == path);
  const std::string_view target = request->target;
  CheckRoutes(target.substr(0, target.find('?')), path);

  std::optional<std::string> version = request->GetQuery("version");
  bool seen = false;
  for (const auto& [name, value] : http::ParseQuery(request->rawQuery)) {
    if (name == "version" && !seen) {
      Check(version && *version == value);
      seen = true;
    }
  }
  Check(seen == version.has_value());
  return 0;
}
