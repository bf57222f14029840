#include "page/page.h"

#include "base/strings.h"
#include "page/wiki_links.h"
#include "render/markdown.h"

namespace velto::page {

HistorySums SumsOf(const hystra::Hystra& history) {
  return HistorySums{history.GetSnapshots(), history.GetChangeSums()};
}

VersionText VersionAt(const hystra::Hystra& history, int64_t at) {
  VersionText out;
  if (!history.Diffs.empty()) {
    auto it = history.Diffs.upper_bound(at);
    if (it != history.Diffs.begin()) --it;
    out.key = it->first;
  }
  Result<std::string> text = history.GetPreviousByTimestamp(at);
  if (text.ok()) out.text = std::move(*text);
  return out;
}

Page FreshPage(std::string_view name) {
  Page fresh;
  fresh.Name = std::string(name);
  fresh.Text = hystra::NewHystra("");
  // Rendering the empty text records nothing and leaves RenderedPage empty.
  return fresh;
}

void Page::Update(std::string_view new_text) {
  Record(new_text);
  Render();
}

void Page::Record(std::string_view new_text) { Text.Update(TrimTrailingBlanks(new_text)); }

void Page::Render() {
  if (IsEncrypted) {
    RenderedPage = "<code>" + EscapeHtml(Text.CurrentText) + "</code>";
    return;
  }
  // A text without "[[" holds no wiki link: it is not copied to be compared with itself.
  if (Text.CurrentText.find("[[") != std::string::npos) {
    Text.Update(RewriteWikiLinks(Text.CurrentText));
  }
  // The old rendering goes first, so that a big page is not held rendered twice.
  std::string().swap(RenderedPage);
  RenderedPage = render::MarkdownToHtml(Text.CurrentText);
}

}  // namespace velto::page
