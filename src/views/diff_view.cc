#include "views/diff_view.h"

#include <string>
#include <utility>

#include "http/escape.h"
#include "views/views.h"

namespace velto::views {
namespace {

// Appends `text` escaped as element text; with `mark_line_ends`, each line feed gets the
// visible mark of a changed line end before it.
void AppendText(std::string_view text, bool mark_line_ends, std::string& out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      out += http::HtmlEscape(text.substr(start, i - start));
      out += "\xEF\xBF\xBD";
      start = i + 1;
    } else if (text[i] == '\n' && mark_line_ends) {
      out += http::HtmlEscape(text.substr(start, i - start));
      out += "<span class=\"eol\" aria-hidden=\"true\">\xE2\x86\xB5</span>\n";
      start = i + 1;
    }
  }
  out += http::HtmlEscape(text.substr(start));
}

// The offset just past the n-th line feed of `text` from its start, or nullopt.
std::optional<std::size_t> AfterNthLineFeed(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t seen = 0; seen < n; ++seen) {
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) return std::nullopt;
    at = lf + 1;
  }
  return at;
}

// The offset just past the n-th line feed of `text` counted from its end (n >= 1), or nullopt.
std::optional<std::size_t> AfterNthLineFeedFromEnd(std::string_view text, std::size_t n) {
  std::size_t end = text.size();
  std::size_t lf = std::string_view::npos;
  for (std::size_t seen = 0; seen < n; ++seen) {
    if (end == 0) return std::nullopt;
    lf = text.rfind('\n', end - 1);
    if (lf == std::string_view::npos) return std::nullopt;
    end = lf;
  }
  return lf + 1;
}

// An unchanged stretch: its context beside the changes and, between them, a fold.
void AppendUnchanged(std::string_view text, bool change_before, bool change_after,
                     std::string& out) {
  // The context begins with the rest of the changed line, so one line feed more is kept.
  std::optional<std::size_t> head =
      change_before ? AfterNthLineFeed(text, kDiffContextLines + 1) : std::optional<std::size_t>(0);
  std::optional<std::size_t> tail = change_after
                                        ? AfterNthLineFeedFromEnd(text, kDiffContextLines + 1)
                                        : std::optional<std::size_t>(text.size());
  if (head && tail && *head < *tail) {
    const std::string_view hidden = text.substr(*head, *tail - *head);
    std::size_t lines = 0;
    for (char c : hidden) lines += c == '\n';
    if (hidden.back() != '\n') ++lines;  // the last line of the text, without its line feed
    if (lines >= kDiffMinFoldLines) {
      AppendText(text.substr(0, *head), false, out);
      out += "<span class=\"fold\">";
      out += std::to_string(lines);
      out += " unchanged lines</span>";
      AppendText(text.substr(*tail), false, out);
      return;
    }
  }
  AppendText(text, false, out);
}

std::optional<int64_t> ParseKey(const std::string& value) {
  std::optional<int64_t> key = ParseVersion(value);
  if (!key || *key < 0) return std::nullopt;
  return key;
}

DiffRefusal NotAVersion(const std::string& value) {
  return {400, "\"" + value + "\" is not a version of this page."};
}

}  // namespace

std::variant<DiffTexts, DiffRefusal> SelectDiffTexts(const hystra::Hystra& history,
                                                     const std::optional<std::string>& version,
                                                     const std::optional<std::string>& against) {
  if (!version) return DiffRefusal{400, "Which version? Open the diff from the page's history."};
  const std::optional<int64_t> k = ParseKey(*version);
  if (!k) return NotAVersion(*version);
  if (*k == 0 || !history.Diffs.contains(*k)) {
    return DiffRefusal{404, "This page has no version " + *version + "."};
  }
  DiffTexts out;
  out.version = *k;
  if (against) {
    const std::optional<int64_t> j = ParseKey(*against);
    if (!j) return NotAVersion(*against);
    if (*j != 0 && !history.Diffs.contains(*j)) {
      return DiffRefusal{404, "This page has no version " + *against + " to compare with."};
    }
    out.against = *j;
  } else {
    auto it = history.Diffs.find(*k);
    out.against = it == history.Diffs.begin() ? 0 : std::prev(it)->first;
  }
  // Version 0 is the empty text, which againstText already holds.
  history.ForEachVersion([&](int64_t key, const std::string& text) {
    if (key == out.version) out.text = text;
    if (key == out.against) out.againstText = text;
  });
  return out;
}

DiffHtmlResult DiffHtml(const std::vector<hystra::Segment>& diffs) {
  DiffHtmlResult result;
  result.html = "<div class=\"diff\">";
  for (std::size_t i = 0; i < diffs.size(); ++i) {
    const std::string& text = diffs[i].text;
    if (diffs[i].op == hystra::Operation::kEqual) {
      AppendUnchanged(text, i > 0, i + 1 < diffs.size(), result.html);
      continue;
    }
    const std::string_view tag = diffs[i].op == hystra::Operation::kDelete ? "del>" : "ins>";
    result.changed = true;
    result.html += '<';
    result.html += tag;
    AppendText(text, true, result.html);
    result.html += "</";
    result.html += tag;
  }
  result.html += "</div>";
  return result;
}

}  // namespace velto::views
