/*
 * Checks the two wiki-link functions in two ways: tables of fixed inputs with their exact results,
 * and runs through the real Markdown renderers, which show that the addresses also work as links.
 * Random names go through encoding, decoding and rendering, so the encoder is held to properties
 * and not just to chosen examples. The repair of stored links is compared row by row, then
 * rendered, then run on texts of about a megabyte. The tests share no state and may run in any
 * order.
 */
#include "render/wiki_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "render/markdown.h"

namespace velto::render {
namespace {

using ::testing::HasSubstr;

TEST(WikiLinkDestination, EncodesWhatBreaksADestinationOrLeavesTheSite) {
  const struct {
    const char* why;
    // A std::string and not a C string, because the NUL row needs an explicit length: as a plain
    // literal "a\0b" would end after "a".
    std::string name;
    // The whole address, compared byte for byte. In "&amp;" just the "&" is escaped, giving
    // "%26amp;", since ";" is among the marks that stay.
    std::string destination;
  } cases[] = {
      {"plain", "Notes", "/Notes/view"},
      {"a blank", "Shopping list", "/Shopping%20list/view"},
      {"another host", "//evil.invalid/x", "/%2F%2Fevil.invalid%2Fx/view"},
      {"a slash", "a/b", "/a%2Fb/view"},
      {"a backslash (a slash to browsers)", "\\\\h", "/%5C%5Ch/view"},
      {"percent, so that decoding gives the name", "100%", "/100%25/view"},
      {"parentheses", "Notes (old)", "/Notes%20%28old%29/view"},
      {"angle brackets and quotes", "<\"x\">", "/%3C%22x%22%3E/view"},
      {"query, fragment and entity marks", "a?b#c&amp;", "/a%3Fb%23c%26amp;/view"},
      {"brackets and the rest of ASCII punctuation", "[]^`{|}", "/%5B%5D%5E%60%7B%7C%7D/view"},
      {"controls and DEL", std::string("\t\r\x01\x7f", 4), "/%09%0D%01%7F/view"},
      {"NUL", std::string("a\0b", 3), "/a%00b/view"},
      {"marks that stay", "a-b_c.d~e!$'*+,;=:@", "/a-b_c.d~e!$'*+,;=:@/view"},
      {"valid UTF-8 stays readable", "Café 日本 😀", "/Café%20日本%20😀/view"},
      {"a lone continuation byte", "\x80", "/%80/view"},
      {"a sequence cut short", "\xc3", "/%C3/view"},
      {"an overlong form", "\xc0\xaf", "/%C0%AF/view"},
      {"an encoded surrogate", "\xed\xa0\x80", "/%ED%A0%80/view"},
  };
  for (const auto& c : cases) EXPECT_EQ(WikiLinkDestination(c.name), c.destination) << c.why;
}

// Decodes %XX escapes (the router's decoding of a path segment).
std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two more bytes after the "%", so a "%" too near the end is copied as it is. The two
    // bytes must be hex digits: std::stoi throws when the first is not one.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits; the loop's own step then passes the "%". "%2F" is read as 0x2F and
      // gives "/".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// For any name: the destination is one path segment of this site that decodes to the name, and
// the renderer reads "[x](destination)" as a link to it.
TEST(WikiLinkDestination, AnyNameGivesOneSegmentThatRendersAsALink) {
  // The seed is fixed and std::mt19937 gives the same numbers on every platform, so a failing name
  // comes back on the next run.
  std::mt19937 rng(20240613);
  // Unicode blanks and line separators stay as they are in the destination: Markdown allows them.
  const std::string fixed[] = {"a\u00a0b", "\u2028", "\u3000x", "\u0085", "\ufeff"};
  for (int round = 0; round < 3000; ++round) {
    std::string name;
    // The first five rounds take the fixed names, the remaining 2995 random ones.
    if (round < static_cast<int>(std::size(fixed))) {
      name = fixed[round];
    } else {
      // From 1 to 12 bytes, never empty: an empty name would give "//view", which is not a page of
      // this site.
      const int len = 1 + static_cast<int>(rng() % 12);
      // Any byte value can come up, so names also hold NUL, controls and broken UTF-8.
      for (int i = 0; i < len; ++i) name += static_cast<char>(rng() % 256);
    }
    const std::string dest = WikiLinkDestination(name);
    ASSERT_TRUE(dest.starts_with("/") && dest.ends_with("/view")) << dest;
    // Drops the leading "/" and the five bytes of "/view", six in all: "/a%2Fb/view" has 11 bytes,
    // so 5 are kept, "a%2Fb".
    const std::string segment = dest.substr(1, dest.size() - 6);
    // The first special byte must be the first "%". For "a%2Fb" both searches give 1; when nothing
    // was escaped both give npos. An unescaped "a/b" would give 1 against npos.
    ASSERT_EQ(segment.find_first_of("/\\?#% ()<>\"&"), segment.find('%')) << dest;
    ASSERT_EQ(Decode(segment), name) << dest;
    ASSERT_THAT(MarkdownToHtml("[x](" + dest + ")"), HasSubstr("<a href=\"/")) << dest;
    // Needed beside the check above, because a link that starts with "//" also contains the text
    // looked for there.
    ASSERT_THAT(MarkdownToHtml("[x](" + dest + ")"), ::testing::Not(HasSubstr("href=\"//")))
        << dest;
  }
}

TEST(RepairStoredWikiLinks, RewritesOnlyTheStoredFormThatBreaks) {
  const struct {
    const char* why;
    // The stored form puts "/" before the unencoded name, so a name that itself starts with "//"
    // shows three slashes in its address.
    std::string in;
    // Compared as an optional: handing back an unchanged copy of the text instead of nullopt fails
    // the row too.
    std::optional<std::string> out;  // nullopt: left as it is
  } cases[] = {
      {"a blank", "[Shopping list](/Shopping list/view)", "[Shopping list](/Shopping%20list/view)"},
      {"two on a line, text around", "see [a b](/a b/view) and [c d](/c d/view).",
       "see [a b](/a%20b/view) and [c d](/c%20d/view)."},
      {"one that leaves the site", "[//evil.invalid/x](///evil.invalid/x/view)",
       "[//evil.invalid/x](/%2F%2Fevil.invalid%2Fx/view)"},
      {"a slash in the name", "[a/b](/a/b/view)", "[a/b](/a%2Fb/view)"},
      {"parentheses", "[Notes (old)](/Notes (old)/view)", "[Notes (old)](/Notes%20%28old%29/view)"},
      {"an extra opening bracket before the label", "[[a b](/a b/view)", "[[a b](/a%20b/view)"},
      {"on later lines, carriage returns kept", "x\r\n[a b](/a b/view)\r\n",
       "x\r\n[a b](/a%20b/view)\r\n"},
      {"an indented list item", "    - [a b](/a b/view)", "    - [a b](/a%20b/view)"},
      {"inline code after it", "[a b](/a b/view) `x`", "[a b](/a%20b/view) `x`"},
      {"after a closed fence", "```\ncode\n```\n[a b](/a b/view)",
       "```\ncode\n```\n[a b](/a%20b/view)"},
      {"a link that works already", "[Notes](/Notes/view)", std::nullopt},
      {"a label that is not the name", "[a b](/c d/view)", std::nullopt},
      {"another command", "[a b](/a b/edit)", std::nullopt},
      {"the empty name", "[](//view)", std::nullopt},
      {"inside a fenced code block", "```\n[a b](/a b/view)\n```", std::nullopt},
      {"inside a tilde fence that a shorter run does not close", "~~~~\n~~~\n[a b](/a b/view)",
       std::nullopt},
      {"indented code", "    [a b](/a b/view)", std::nullopt},
      {"after a backquote on the line", "`x` [a b](/a b/view)", std::nullopt},
      {"an escaped bracket", "\\[a b](/a b/view)", std::nullopt},
      {"across a line feed", "[a\nb](/a\nb/view)", std::nullopt},
      {"a carriage return, a line end too", "[a\rb](/a\rb/view)", std::nullopt},
      {"a fence closed on a line that ends with CR LF",
       "```\r\n[a b](/a b/view)\r\n```\r\n[c d](/c d/view)",
       "```\r\n[a b](/a b/view)\r\n```\r\n[c d](/c%20d/view)"},
      {"lines that end with a lone CR", "```\r[a b](/a b/view)\r```\r[c d](/c d/view)",
       "```\r[a b](/a b/view)\r```\r[c d](/c%20d/view)"},
      {"no stored link at all", "plain text ](/ here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RepairStoredWikiLinks(c.in), c.out) << c.why;
}

// Pages saved before the fix render right: the view (MarkdownToHtml, also behind the list view)
// and earlier versions (GithubMarkdownToHTML) link to the page the wiki link named.
TEST(RepairStoredWikiLinks, StoredLinksRenderAsLinks) {
  // One line with both kinds of broken link: a blank that keeps Markdown from reading a link, and
  // leading slashes that would lead to another host.
  const std::string stored =
      "[Shopping list](/Shopping list/view) [//evil.invalid/x](///evil.invalid/x/view)";
  for (const std::string& html : {MarkdownToHtml(stored), GithubMarkdownToHTML(stored)}) {
    EXPECT_THAT(html,
                HasSubstr(R"(<a href="/Shopping%20list/view" rel="nofollow">Shopping list</a>)"));
    // The address has a single real slash in front, so it stays on this site, while the label
    // keeps its slashes as typed.
    EXPECT_THAT(
        html,
        HasSubstr(R"(<a href="/%2F%2Fevil.invalid%2Fx/view" rel="nofollow">//evil.invalid/x</a>)"));
    // A link the renderer did not recognise would leave its address in the page as visible text.
    EXPECT_THAT(html, ::testing::Not(HasSubstr("(/Shopping list/view)")));
  }
}

// Big hostile texts (the pass is linear: each label is compared once, labels do not overlap).
TEST(RepairStoredWikiLinks, BigHostileTexts) {
  // Each address begins like its label but has a "b" where "/view" is due, so the mismatch shows
  // only after the label has been compared. No line end breaks the text up.
  std::string near_misses;
  while (near_misses.size() < (1u << 20)) near_misses += "[aaaaaaaaaaaaaaa](/aaaaaaaaaaaaaaab";
  EXPECT_EQ(RepairStoredWikiLinks(near_misses), std::nullopt);

  // A label holds no "[", so only the last bracket opens one; those before it must come through
  // untouched.
  const std::string openers = std::string(1 << 20, '[') + "a b](/a b/view)";
  const std::optional<std::string> repaired = RepairStoredWikiLinks(openers);
  // Stops the test here on nullopt, since the next line dereferences the result.
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, std::string(1 << 20, '[') + "a b](/a%20b/view)");

  std::string many, fixed;
  // 65536 links of 16 bytes make 1 MiB on one line. Each repair adds two bytes, so moving the rest
  // of the text for every link would take quadratic time.
  for (int i = 0; i < 1 << 16; ++i) {
    many += "[a b](/a b/view)";
    fixed += "[a b](/a%20b/view)";
  }
  EXPECT_EQ(RepairStoredWikiLinks(many), fixed);
}

}  // namespace
}  // namespace velto::render
