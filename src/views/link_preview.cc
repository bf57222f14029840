/*
 * Tells requests of robots and of browsers loading ahead from visits, and builds the empty page
 * they get. The method and the purpose headers are looked at first, and the user agent is matched
 * only when they say nothing. The expression for that match is built on the first call and then
 * shared.
 */
#include "views/link_preview.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "views/robot_patterns.h"

namespace velto::views {
namespace {

// All patterns as one alternation, compiled on first use. Latin-1, so that every byte of a
// header is one character (a user agent that is not UTF-8 is still matched).
const RE2& RobotExpression() {
  // A local static is initialised once, even when several threads make the first call together.
  static const std::unique_ptr<RE2> compiled = [] {
    std::string joined;
    for (std::size_t i = 0; i < internal::kRobotPatternCount; ++i) {
      if (i > 0) joined += '|';
      joined += "(?:";
      joined += internal::kRobotPatterns[i].re2;
      joined += ')';
    }
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_never_capture(true);
    options.set_log_errors(false);
    // 32 MiB: the joined list needs more room than a single pattern, and an expression over its
    // budget does not compile.
    options.set_max_mem(int64_t{32} << 20);
    return std::make_unique<RE2>(joined, options);
  }();
  return *compiled;
}

// Only `text` is lowered, so `word` must be given in lower case.
bool ContainsWithoutCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

}  // namespace

bool IsRobotUserAgent(std::string_view userAgent) {
  const RE2& pattern = RobotExpression();
  // If the expression did not compile, no user agent counts as a robot.
  return !userAgent.empty() && pattern.ok() && RE2::PartialMatch(userAgent, pattern);
}

bool IsLinkPreview(const http::Request& request) {
  if (request.method == "HEAD") return true;
  for (std::string_view header : {"Sec-Purpose", "Purpose", "X-Purpose", "X-Moz"}) {
    const std::string_view value = request.Header(header);
    for (std::string_view word : {"prefetch", "prerender", "preview"}) {
      if (ContainsWithoutCase(value, word)) return true;
    }
  }
  return IsRobotUserAgent(request.Header("User-Agent"));
}

http::Response LinkPreviewReply() {
  http::Response res = http::Response::Html(
      200,
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"robots\" content=\"noindex, nofollow\">\n<title>velto</title>\n</head>\n"
      "<body></body>\n</html>\n");
  res.AddHeader("Cache-Control", "no-store");
  return res;
}

}  // namespace velto::views
