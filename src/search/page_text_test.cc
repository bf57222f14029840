/*
 * Checks what the search index takes from a page: its readable text and the pages it links to. The
 * main table starts from Markdown and goes through the real renderer, so it also notices when the
 * renderer's HTML no longer suits the reader of it. Link addresses are tested on their own, and
 * the size limit and control bytes use handwritten HTML, which gives exact control over the bytes.
 */
#include "search/page_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/markdown.h"

namespace velto::search {
namespace {

TEST(PageTextTest, TextAndLinksOfRenderings) {
  struct Case {
    const char* why;
    std::string markdown;
    std::string text;
    // In the order of first appearance; the order is part of the comparison.
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {"blocks are separated, inline markup joins words", "# Title\n\npara*graph* two\n\n- a\n- b",
       "Title paragraph two a b", {}},
      {"escaped characters come back as typed", "a &lt; b & `\"c\"` 5 > 4", "a < b & \"c\" 5 > 4", {}},
      {"a link's label is text, its address is not", "see [the list](/Shopping/view) now",
       "see the list now", {"Shopping"}},
      {"a wiki link rewritten with spaces, percent-encoded by the renderer",
       "[Shopping list](</Shopping list/view>)", "Shopping list", {"Shopping list"}},
      {"each page once, as first written; other sites and commands are no page links",
       "[a](/Notes/view) [b](/Notes/view) [c](https://example.com/x/view) [d](/Notes/edit) "
       "[e](/Other/view/) [f](/Third/view?version=5)",
       "a b c d e f", {"Notes", "Other", "Third"}},
      {"code keeps its words", "```\nint main() { return 0; }\n```", "int main() { return 0; }", {}},
      {"a table's cells are words apart", "| a | b |\n|---|---|\n| c | d |", "a b c d", {}},
      {"accents composed: e + combining acute is one character", "cafe\xCC\x81", "caf\xC3\xA9", {}},
  };
  for (const Case& c : cases) {
    // Emphasis tags are inline, so "para*graph*" comes out as "paragraph", while the end of the
    // heading puts a blank after "Title".
    const PageText got = TextOfRendering(render::MarkdownToHtml(c.markdown));
    EXPECT_EQ(got.text, c.text) << c.why;
    EXPECT_EQ(got.links, c.links) << c.why;
  }
}

TEST(PageTextTest, LinkedPage) {
  struct Case {
    const char* why;
    const char* href;
    // The decoded name, or nullopt when the address is refused. "/a/b/view" is refused because the
    // part after the first segment, "/b/view", does not start with "/view".
    std::optional<std::string> page;
  };
  const Case cases[] = {
      {"the view of a page", "/Notes/view", "Notes"},
      {"with a trailing slash, as the menu writes it", "/Notes/view/", "Notes"},
      {"an earlier version is still the page", "/Notes/view?version=12", "Notes"},
      {"a fragment", "/Notes/view#part", "Notes"},
      {"percent-encoded names are decoded", "/My%20Page/view", "My Page"},
      {"an encoded slash stays inside the name", "/a%2Fb/view", "a/b"},
      {"another command", "/Notes/edit", std::nullopt},
      {"a longer command that only starts with view", "/Notes/viewer", std::nullopt},
      {"no name", "//view", std::nullopt},
      {"another site without a scheme", "//example.com/view", std::nullopt},
      {"a relative address", "Notes/view", std::nullopt},
      {"an absolute address", "https://example.com/Notes/view", std::nullopt},
      {"a bad escape", "/a%zz/view", std::nullopt},
      {"two segments before view", "/a/b/view", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LinkedPage(c.href), c.page) << c.why;
}

TEST(PageTextTest, LongTextIsCutAtACharacter) {
  std::string html = "<p>";
  while (html.size() < kMaxTextBytes + 10) html += "\xC3\xA9";  // é, two bytes each
  // The link stands after more text than is kept. Tags are handled before the limit is looked at,
  // so its page is still collected although its label is dropped.
  html += "</p><a href=\"/Late/view\">x</a>";
  const PageText got = TextOfRendering(html);
  EXPECT_LE(got.text.size(), kMaxTextBytes);
  // The text holds nothing but two-byte characters. Half of one, whether left raw or replaced by
  // the three-byte U+FFFD, would make the length odd.
  EXPECT_EQ(got.text.size() % 2, 0u) << "a character was cut in two";
  EXPECT_EQ(got.links, std::vector<std::string>{"Late"}) << "links past the limit still count";
}

// The literal is split after each escape because a hex escape takes in all hex digits that follow:
// "\x01b" would be read as one number.
TEST(PageTextTest, ControlCharactersAndInvalidBytes) {
  // The index marks matched words with \x01 and \x02: the text never holds them.
  const PageText got = TextOfRendering("<p>a\x01" "b\x02" "c \xFF d</p>");
  // The two control bytes become blanks, while the invalid byte 0xFF becomes U+FFFD, written here
  // as its three UTF-8 bytes.
  EXPECT_EQ(got.text, "a b c \xEF\xBF\xBD d");
}

}  // namespace
}  // namespace velto::search
