/*
 * Checks which hrefs count as page links, how Mark rewrites tags, how often pages are looked up,
 * and what an HTML5 parser sees afterwards. The first tests compare exact results, with Wiki
 * playing the store of pages and recording the names it is asked for. The last test marks rendered
 * Markdown that holds the XSS vectors, then uses Elements and Collect to list the elements before
 * and after, so that differences can be compared one element at a time.
 */
#include "views/red_links.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "render/markdown.h"
#include "render/test_data.h"

namespace velto::views {
namespace {

// A wiki in which only the pages named here exist (names compared by their lower case).
struct Wiki {
  // Names must be put in here in lower case: the look-up lowers the asked name but not these, so
  // an entry "Here" would never match.
  std::set<std::string> pages;
  // The names as the links spell them, in the order of the look-ups.
  std::vector<std::string> asked;

  // Both look-ups go through Lower, so the key and the answer agree on which spellings are one
  // page. The first callback keeps a pointer to this Wiki, which must therefore outlive the marker
  // and stay where it is.
  RedLinks Marker() {
    return RedLinks(
        [this](std::string_view name) {
          asked.emplace_back(name);
          return pages.count(Lower(name)) > 0;
        },
        [](std::string_view name) { return Lower(name); });
  }
  static std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 0x7F can be where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
};

TEST(PageLinkTarget, ReadsThePageNameOfALinkToItsView) {
  struct Case {
    const char* why;
    const char* href;
    std::optional<std::string> name;
  };
  // Splitting into segments has to come before percent-decoding: in "/Shopping%20list%2Fa/view"
  // the %2F becomes a slash within the name, while the plain slash in "/a/b/view" makes a second
  // segment and so no page link.
  const Case cases[] = {
      {"a wiki link", "/Notes/view", "Notes"},
      {"percent-encoded: blank and slash", "/Shopping%20list%2Fa/view", "Shopping list/a"},
      {"an escaped ampersand", "/a&amp;b/view", "a&b"},
      {"numeric references, as browsers read them", "/&#97;b/vie&#x77;", "ab"},
      {"non-ASCII kept as it is", "/Caf\xC3\xA9/view", "Caf\xC3\xA9"},
      {"another command", "/Notes/edit", std::nullopt},
      {"a version of the view", "/Notes/view?version=3", std::nullopt},
      {"a trailing slash", "/Notes/view/", std::nullopt},
      {"two segments", "/a/b/view", std::nullopt},
      {"another site", "//host/view", std::nullopt},
      {"a full URL", "http://host/a/view", std::nullopt},
      {"relative", "a/view", std::nullopt},
      {"a backslash browsers read as a slash", "/a\\b/view", std::nullopt},
      {"a query inside the segment", "/a?b/view", std::nullopt},
      {"a fragment inside the segment", "/a#b/view", std::nullopt},
      {"a dot segment", "/%2e/view", std::nullopt},
      {"two dots", "/../view", std::nullopt},
      {"a bad escape", "/a%zz/view", std::nullopt},
      {"the listing is always there", "/ls/view", std::nullopt},
      {"assets are no page", "/static/view", std::nullopt},
      {"an unknown named reference", "/a&nbsp;b/view", std::nullopt},
      {"an encoded blank browsers would drop", "/a&#9;b/view", std::nullopt},
      {"empty name", "//view", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PageLinkTarget(c.href), c.name) << c.why;
}

TEST(RedLinks, MarksLinksToMissingPagesAndOnlyThose) {
  const std::string title = std::string(kMissingPageTitle);
  struct Case {
    const char* why;
    std::string html;
    std::string want;  // "=" for unchanged
  };
  // An added class or title goes after the attributes the tag has, while an existing class or
  // title is extended in its place. The case with a title uses the raw string delimiter x because
  // its text contains a parenthesis followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {"a link to a missing page", R"(<a href="/nope/view" rel="nofollow">x</a>)",
       R"(<a href="/nope/view" rel="nofollow" class="missing" title=")" + title + R"(">x</a>)"},
      {"a link to a page that exists is left alone",
       R"(<p><a href="/Here/view" rel="nofollow">x</a></p>)", "="},
      {"other links are left alone", R"(<a href="https://e.example/nope/view">x</a>)", "="},
      {"classes it had are kept", R"(<a href="/nope/view" class="a b">x</a>)",
       R"(<a href="/nope/view" class="a b missing" title=")" + title + R"(">x</a>)"},
      {"a title it had comes first", R"(<a href="/nope/view" title="see &#34;this&#34;">x</a>)",
       R"(<a href="/nope/view" title="see &#34;this&#34; ()" + title +
           R"x()" class="missing">x</a>)x"},
      {"a forged mark on a page that exists is removed",
       R"(<a href="/here/view" class="missing">x</a>)", R"(<a href="/here/view">x</a>)"},
      {"and on any other link", R"(<a href="https://e.example/" class="x missing y">x</a>)",
       R"(<a href="https://e.example/" class="x y">x</a>)"},
      {"a forged mark written with references", R"(<a href="#" class="&#109;issing&#10;z">x</a>)",
       R"(<a href="#" class="z">x</a>)"},
      {"a forged mark spelt with &NewLine;", R"(<a href="#" class="missing&NewLine;z">x</a>)",
       R"(<a href="#" class="z">x</a>)"},
      {"a similar class is not the mark", R"(<a href="#" class="missing-page">x</a>)", "="},
      {"a tag in another form is left as it is", R"(<a href='/nope/view'>x</a>)", "="},
      {"an unquoted value too", R"(<a href=/nope/view>x</a>)", "="},
      {"capitals too", R"(<A HREF="/nope/view">x</A>)", "="},
      {"markup in text is no tag", R"(<p>&lt;a href="/nope/view"&gt;</p>)", "="},
      {"elements whose names start with a", R"(<abbr title="/nope/view">x</abbr>)", "="},
      {"a tag cut short", R"(<a href="/nope/view")", "="},
      {"several links, each decided", "<a href=\"/Here/view\">h</a>\n<a href=\"/gone/view\">g</a>",
       "<a href=\"/Here/view\">h</a>\n<a href=\"/gone/view\" class=\"missing\" title=\"" + title +
           "\">g</a>"},
  };
  for (const Case& c : cases) {
    // A new wiki and marker for each case, since a marker remembers its answers and would
    // otherwise carry them into the next case.
    Wiki wiki{{"here"}, {}};
    RedLinks marker = wiki.Marker();
    EXPECT_EQ(marker.Mark(c.html), c.want == "=" ? c.html : c.want) << c.why;
  }
}

TEST(RedLinks, LooksEachPageUpOnce) {
  Wiki wiki{{"here"}, {}};
  RedLinks marker = wiki.Marker();
  const std::string html =
      R"(<a href="/Here/view">1</a><a href="/HERE/view">2</a><a href="/gone/view">3</a>)"
      R"(<a href="/Gone/view">4</a><a href="/here/edit">5</a>)";
  (void)marker.Mark(html);
  (void)marker.Mark(html);  // a second piece of the same page (a list item)
  // "/HERE/view" shares the key "here" with the first link and "/Gone/view" the key "gone", so
  // neither is asked for again, and the spelling of the first link is the one passed on.
  // "/here/edit" is no page link. The second Mark is answered from what the first one learned.
  EXPECT_EQ(wiki.asked, (std::vector<std::string>{"Here", "gone"}));
  EXPECT_EQ(marker.lookups(), 2u);
}

// A marker with a limit looks up no more pages than that and says that it met more; the pages
// it looked up are still decided.
TEST(RedLinks, StopsAtItsLimitAndSaysSo) {
  Wiki wiki{{}, {}};
  // The key is the name itself here, and the limit is two pages.
  RedLinks marker(
      [&](std::string_view name) {
        wiki.asked.emplace_back(name);
        return false;
      },
      [](std::string_view name) { return std::string(name); }, 2);
  const std::string out =
      marker.Mark(R"(<a href="/a/view">1</a><a href="/b/view">2</a><a href="/a/view">3</a>)");
  // The first piece names a, b and a again: two distinct pages, which reaches the limit without
  // passing it. Only c in the next piece goes beyond, so this check has to come before that call.
  EXPECT_FALSE(marker.exceeded());
  (void)marker.Mark(R"(<a href="/c/view">4</a><a href="/b/view">5</a>)");
  EXPECT_TRUE(marker.exceeded());
  EXPECT_EQ(wiki.asked, (std::vector<std::string>{"a", "b"}));
  std::size_t marks = 0;
  // The increment moves one past the start of the match just found; without it the search would
  // find the same mark forever.
  for (std::size_t at = 0; (at = out.find("class=\"missing\"", at)) != std::string::npos; ++at) {
    ++marks;
  }
  EXPECT_EQ(marks, 3u) << "the three links of the pages looked up: " << out;
}

// Elements and attributes as an HTML5 parser reads them: "tag name=value ..." per element.
void Collect(const GumboNode* node, std::vector<std::string>& out) {
  // Text and other nodes that are not elements are left out, so the comparison covers tags and
  // attributes but not the text between them.
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& e = node->v.element;
  std::string line = gumbo_normalized_tagname(e.tag);
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    line += std::string(" ") + a->name + "=" + a->value;
  }
  // The element is added before its children, which gives document order; the caller relies on it
  // to pair elements by index.
  out.push_back(line);
  for (unsigned i = 0; i < e.children.length; ++i) {
    Collect(static_cast<const GumboNode*>(e.children.data[i]), out);
  }
}

std::vector<std::string> Elements(const std::string& html) {
  GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::vector<std::string> out;
  Collect(parsed->root, out);
  // The names and values that Collect reads belong to the parser's output, so they are copied into
  // strings before it is destroyed.
  gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  return out;
}

// What marking may change, as a parser reads the page: on an <a> element, its class (the mark
// added or removed) and its title (the notice added). Every vector of the XSS collection,
// with wiki links to missing pages around it, in both renderings, with every page missing:
// the parse of the marked HTML is the parse of the stored one with only those changes.
TEST(RedLinks, ChangeNothingButTheMarkAndItsTitle) {
  const std::vector<std::string> vectors = render::test_data::XssVectors();
  ASSERT_FALSE(vectors.empty());
  const std::string title = std::string(kMissingPageTitle);
  // Takes the notice and the mark out of a line made by Collect. For example "a href=/x/view
  // class=missing title=" plus the notice becomes "a href=/x/view". The title is removed as a
  // whole attribute or as the bracketed addition to an older title, and the class as a whole
  // attribute or as one name in a list.
  auto without_mark = [&](std::string line) {
    for (const std::string& added : {" title=" + title, " (" + title + ")"}) {
      if (const auto at = line.find(added); at != std::string::npos) line.erase(at, added.size());
    }
    for (const std::string& cls : {std::string(" class=missing"), std::string(" missing")}) {
      if (const auto at = line.find(cls); at != std::string::npos) line.erase(at, cls.size());
    }
    return line;
  };
  int marked = 0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const std::string text = "[a](/x/view) " + vectors[i] + " [b](/y%20z/view)";
    for (const std::string& html :
         {render::MarkdownToHtml(text), render::GithubMarkdownToHTML(text)}) {
      // With no pages in the wiki, both added links, to "x" and "y z", lead to missing pages.
      Wiki nothing;
      RedLinks marker = nothing.Marker();
      const std::string out = marker.Mark(html);
      marked += out != html;
      const std::vector<std::string> before = Elements(html), after = Elements(out);
      // This must stop the test when it fails, because the loop below uses one index for both
      // lists.
      ASSERT_EQ(before.size(), after.size()) << "vector " << i << ": " << out;
      for (std::size_t e = 0; e < before.size(); ++e) {
        if (before[e] == after[e]) continue;
        EXPECT_TRUE(after[e].starts_with("a "))
            << "vector " << i << ": a changed element that is no link: " << after[e];
        // A forged mark is gone from `after`, an added one is taken away again.
        EXPECT_EQ(without_mark(before[e]), without_mark(after[e])) << "vector " << i;
      }
    }
  }
  // If nothing had been marked, the comparisons above would all pass without testing anything.
  EXPECT_GT(marked, 0);
}

}  // namespace
}  // namespace velto::views
