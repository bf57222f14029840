/*
 * Builds responses and edits their header list. The factories for text, JSON and HTML go through
 * Data, while the two pool requests start from Empty(0) and carry their meaning in flags. Headers
 * form a list, so a name may occur more than once, and searches by name ignore case.
 */
#include "http/response.h"

#include <strings.h>

#include <algorithm>

#include "http/escape.h"

namespace velto::http {
namespace {

// A string view need not end in NUL, so equal sizes are required first and then bound how far
// strncasecmp reads.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view RedirectText(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "Redirect";
  }
}

}  // namespace

void Response::SetHeader(std::string_view name, std::string_view value) {
  // Erasing before appending moves a replaced field to the end: setting A in [A, B] gives [B, A].
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
  AddHeader(name, value);
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

Response Response::ToWorkerPool() {
  Response res = Empty(0);
  res.toWorkerPool = true;
  return res;
}

Response Response::ToListingPool() {
  // A listing request carries both flags, so a test of toWorkerPool alone is true for it as well;
  // toListingPool tells the two apart.
  Response res = ToWorkerPool();
  res.toListingPool = true;
  return res;
}

Response Response::Text(int status, std::string body) {
  return Data(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::Json(int status, std::string json) {
  return Data(status, "application/json; charset=utf-8", std::move(json));
}

Response Response::Html(int status, std::string html) {
  return Data(status, "text/html; charset=utf-8", std::move(html));
}

Response Response::Data(int status, std::string_view contentType, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::string(contentType));
  r.body = std::move(body);
  return r;
}

Response Response::Empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::Redirect(std::string_view method, int status, std::string_view location) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::string(location));
  // The comparison is exact, so "HEAD" or "get" gets the status and Location without a note.
  if (method == "GET") {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    // Location takes the text as given, but inside the quoted href it must be escaped, or a quote
    // in it would end the attribute.
    r.body = "<a href=\"" + HtmlEscape(location) + "\">" + std::string(RedirectText(status)) +
             "</a>.\n\n";
  }
  return r;
}

}  // namespace velto::http
