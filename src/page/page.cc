#include "page/page.h"

#include "base/strings.h"
#include "page/wiki_links.h"
#include "render/markdown.h"

namespace velto::page {

Page FreshPage(std::string_view name) {
  Page fresh;
  fresh.Name = std::string(name);
  fresh.Text = hystra::NewHystra("");
  // Rendering the empty text records nothing and leaves RenderedPage empty.
  return fresh;
}

void Page::Update(std::string_view new_text) {
  Text.Update(TrimTrailingBlanks(new_text));
  Render();
}

void Page::Render() {
  if (IsEncrypted) {
    RenderedPage = "<code>" + EscapeHtml(Text.CurrentText) + "</code>";
    return;
  }
  Text.Update(RewriteWikiLinks(Text.CurrentText));
  RenderedPage = render::MarkdownToHtml(Text.CurrentText);
}

}  // namespace velto::page
