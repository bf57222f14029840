#include "page/wiki_links.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "render/wiki_link.h"

namespace velto::page {
namespace {

TEST(WikiLinksTest, RewritesLinks) {
  const struct {
    const char* why;
    std::string in;
    std::string out;
  } cases[] = {
      {"no link", "plain [text] here", "plain [text] here"},
      {"one link", "see [[Notes]]", "see [Notes](/Notes/view)"},
      // A destination cannot hold a blank: the name is percent-encoded, the label kept.
      {"spaces in the name", "[[Shopping list]]", "[Shopping list](/Shopping%20list/view)"},
      // "//host" would leave the site: "/" is encoded too, so the name is one path segment.
      {"a name that starts like another host", "[[//evil.invalid/x]]",
       "[//evil.invalid/x](/%2F%2Fevil.invalid%2Fx/view)"},
      {"a slash inside the name", "[[a/b]]", "[a/b](/a%2Fb/view)"},
      {"a backslash, which browsers read as a slash", "[[\\evil.invalid]]",
       "[\\evil.invalid](/%5Cevil.invalid/view)"},
      {"bytes that break a destination or the path", "[[50% (of <all>) \"x\" ?#&]]",
       "[50% (of <all>) \"x\" ?#&](/50%25%20%28of%20%3Call%3E%29%20%22x%22%20%3F%23%26/view)"},
      {"marks that stay", "[[a-b_c.d~e!$'*+,;=:@]]",
       "[a-b_c.d~e!$'*+,;=:@](/a-b_c.d~e!$'*+,;=:@/view)"},
      // An empty name is no page ("//view" would be another host): left as typed.
      {"the empty link", "[[]]", "[[]]"},
      {"the empty link among others", "[[]] [[a]] [[]]", "[[]] [a](/a/view) [[]]"},
      {"a repeated link replaces one occurrence per match", "[[a]] and [[a]]",
       "[a](/a/view) and [a](/a/view)"},
      {"two different links", "[[a]] [[b]]", "[a](/a/view) [b](/b/view)"},
      {"brackets across a line feed are no link", "[[a\nb]]", "[[a\nb]]"},
      {"the shortest run wins", "[[a]] b]]", "[a](/a/view) b]]"},
      {"opening brackets inside a link are part of it", "[[[[x]]", "[[[x](/%5B%5Bx/view)"},
      {"a carriage return may be inside", "[[a\rb]]", "[a\rb](/a%0Db/view)"},
      {"multi-byte names stay readable", "[[Café]]", "[Café](/Café/view)"},
      {"bytes that are not UTF-8 are encoded", "[[\xff]]", "[\xff](/%FF/view)"},
      {"stray brackets between links", "[[[[y]]]] [[y/view)]]",
       "[[[y](/%5B%5By/view)]] [y/view)](/y%2Fview%29/view)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteWikiLinks(c.in), c.out) << c.why;
}

// The literal procedure, written plainly: all matches first (at each position, "[[" and the
// first "]]" after it unless a line feed comes between), then each match but "[[]]" replaces the
// first occurrence of its text.
std::string Reference(const std::string& text) {
  std::vector<std::string> matches;
  for (std::size_t i = 0; i + 4 <= text.size();) {
    const std::size_t close = text.find("]]", i + 2);
    if (text.compare(i, 2, "[[") != 0 || close == std::string::npos ||
        text.find('\n', i + 2) < close) {
      ++i;
      continue;
    }
    matches.push_back(text.substr(i, close + 2 - i));
    i = close + 2;
  }
  std::string out = text;
  for (const std::string& m : matches) {
    const std::size_t at = out.find(m);
    const std::string inner = m.substr(2, m.size() - 4);
    if (!inner.empty() && at != std::string::npos) {
      out.replace(at, m.size(), "[" + inner + "](" + render::WikiLinkDestination(inner) + ")");
    }
  }
  return out;
}

TEST(WikiLinksTest, AgreesWithTheLiteralProcedureOnRandomTexts) {
  std::mt19937 rng(12345);
  const char alphabet[] = {'[', '[', ']', ']', 'a', 'b', '\n', ' ', '/', '(', ')', 'v'};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % sizeof alphabet];
    ASSERT_EQ(RewriteWikiLinks(text), Reference(text)) << "text: " << text;
  }
}

TEST(EscapeHtmlTest, EscapesTheFiveSpecialCharacters) {
  EXPECT_EQ(EscapeHtml("<a href=\"x\">'&'</a> 0123abcdef"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt; 0123abcdef");
}

}  // namespace
}  // namespace velto::page
