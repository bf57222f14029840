#include "page/wiki_links.h"

#include "http/escape.h"
#include "render/wiki_link.h"

#include <re2/re2.h>

#include <vector>

namespace velto::page {
namespace {

const RE2& WikiLinkPattern() {
  // Latin-1 mode: the pattern's literals are ASCII, so byte-wise matching finds the same links
  // as matching by characters, and bytes that are not valid UTF-8 are matched by "." too.
  static const RE2 pattern(R"(\[\[(.*?)\]\])", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }());
  return pattern;
}

std::string LinkFor(std::string_view match) {
  const std::string_view inner = match.substr(2, match.size() - 4);
  std::string link;
  link.reserve(inner.size() * 2 + 10);
  link += '[';
  link += inner;
  link += "](";
  link += render::WikiLinkDestination(inner);
  link += ')';
  return link;
}

}  // namespace

void CompileWikiLinkPattern() { (void)WikiLinkPattern(); }

std::string RewriteWikiLinks(std::string_view text) {
  const RE2& re = WikiLinkPattern();
  std::vector<std::string_view> matches;
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    if (m.size() > 4) matches.push_back(m);  // "[[]]" names no page: it stays as it is
    pos = static_cast<std::size_t>(m.data() + m.size() - text.data());
  }
  if (matches.empty()) return std::string(text);

  // Each match replaces the first occurrence of its text in the text rewritten so far. A
  // rewritten link never holds "]]", so an earlier occurrence can only end at the first "]]" of
  // the stretch between two matches, on the line the previous link ends on. When no stretch has
  // such a "]]", every first occurrence is the match itself and one pass in order is exact;
  // otherwise replace literally, occurrence by occurrence.
  bool in_place = true;
  for (std::size_t i = 0; i + 1 < matches.size() && in_place; ++i) {
    const char* from = matches[i].data() + matches[i].size();
    const std::string_view gap(from, static_cast<std::size_t>(matches[i + 1].data() - from));
    const std::size_t brackets = gap.find("]]");
    in_place = brackets == std::string_view::npos ||
               gap.substr(0, brackets).find('\n') != std::string_view::npos;
  }
  std::string out;
  if (in_place) {
    out.reserve(text.size() + matches.size() * 16);
    const char* done = text.data();
    for (const std::string_view match : matches) {
      out.append(done, static_cast<std::size_t>(match.data() - done));
      out += LinkFor(match);
      done = match.data() + match.size();
    }
    out.append(done, static_cast<std::size_t>(text.data() + text.size() - done));
    return out;
  }
  out.assign(text);
  for (const std::string_view match : matches) {
    const std::size_t at = out.find(match);
    if (at != std::string::npos) out.replace(at, match.size(), LinkFor(match));
  }
  return out;
}

std::string EscapeHtml(std::string_view text) { return http::HtmlEscape(text); }

}  // namespace velto::page
