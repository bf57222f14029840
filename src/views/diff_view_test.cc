/*
 * Checks the rendering of a word diff and the choice of the two texts it compares, each through a
 * table of cases. The rendering cases run hystra::DiffWords and DiffHtml one after the other, so
 * the expected markup depends on where the word diff cuts its segments as well as on the folding.
 * The HTML is then read back against the old text and must give the new one. The selection cases
 * share one history of three edits and are split into requests that get texts and requests that
 * are refused.
 */
#include "views/diff_view.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "hystra/word_diff.h"
#include "views/diff_html_reader.h"

namespace velto::views {
namespace {

// Edit keys are nanoseconds, so the versions below are written as whole seconds times this.
constexpr int64_t kSecond = 1'000'000'000;

// "1\n2\n...\nn\n" with line i reading "line i".
std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(DiffHtml, MarksChangesAndFoldsLongUnchangedStretches) {
  const std::string eol = "<span class=\"eol\" aria-hidden=\"true\">\xE2\x86\xB5</span>";
  struct Case {
    const char* why;
    std::string before, after;
    std::string want;  // inside <div class="diff">...</div>
  };
  const Case cases[] = {
      {"a word added", "red car", "red fast car", "red <ins>fast </ins>car"},
      {"a word removed", "red fast car", "red car", "red <del>fast </del>car"},
      {"a word replaced", "a cat", "a dog", "a <del>cat</del><ins>dog</ins>"},
      {"a changed line end shows", "a b", "a\nb", "a<del> </del><ins>" + eol + "\n</ins>b"},
      {"every byte of text is escaped", "<b>&amp;", "<i>\"x'",
       "&lt;<del>b&gt;&amp;amp;</del><ins>i&gt;&#34;x&#39;</ins>"},
      {"NUL is shown as U+FFFD", std::string("a\0b", 3), std::string("a\0c", 3),
       "a\xEF\xBF\xBD<del>b</del><ins>c</ins>"},
      {"three lines of context after a change, the rest folded", "top\n" + Lines(1, 10),
       "TOP\n" + Lines(1, 10),
       "<del>top</del><ins>TOP</ins>\n" + Lines(1, 3) +
           "<span class=\"fold\">7 unchanged lines</span>"},
      {"three lines of context before a change, the rest folded", Lines(1, 10) + "end",
       Lines(1, 10) + "END",
       "<span class=\"fold\">7 unchanged lines</span>" + Lines(8, 10) +
           "<del>end</del><ins>END</ins>"},
      {"between two changes: context on both sides, a fold in between", "a\n" + Lines(1, 12) + "b",
       "A\n" + Lines(1, 12) + "B",
       "<del>a</del><ins>A</ins>\n" + Lines(1, 3) +
           "<span class=\"fold\">6 unchanged lines</span>" + Lines(10, 12) +
           "<del>b</del><ins>B</ins>"},
      {"the rest of a changed line counts with it", "x y\n" + Lines(1, 9), "X y\n" + Lines(1, 9),
       "<del>x</del><ins>X</ins> y\n" + Lines(1, 3) +
           "<span class=\"fold\">6 unchanged lines</span>"},
      {"one line is not worth a fold", "a\n" + Lines(1, 7) + "b", "A\n" + Lines(1, 7) + "B",
       "<del>a</del><ins>A</ins>\n" + Lines(1, 7) + "<del>b</del><ins>B</ins>"},
      {"a last line without line feed is counted", "a\n" + Lines(1, 5) + "tail",
       "A\n" + Lines(1, 5) + "tail",
       "<del>a</del><ins>A</ins>\n" + Lines(1, 3) +
           "<span class=\"fold\">3 unchanged lines</span>"},
      {"no change: everything folded", Lines(1, 5), Lines(1, 5),
       "<span class=\"fold\">5 unchanged lines</span>"},
      {"no change in a short text", "same", "same", "same"},
  };
  for (const Case& c : cases) {
    const DiffHtmlResult got = DiffHtml(hystra::DiffWords(c.before, c.after));
    EXPECT_EQ(got.html, "<div class=\"diff\">" + c.want + "</div>") << c.why;
    EXPECT_EQ(got.changed, c.before != c.after) << c.why;
    // A NUL is U+FFFD in the HTML, so the old and new texts cannot be recovered from it byte for
    // byte.
    if (c.before.find('\0') == std::string::npos) {
      EXPECT_EQ(testing::ApplyDiffHtml(got.html, c.before), c.after) << c.why;
    }
  }
}

// The time given to each Update is the key under which that version is asked for, and the query
// carries it as decimal text.
TEST(SelectDiffTexts, PicksTheVersionsOrSaysWhy) {
  hystra::Hystra h;
  h.Update("one", 100 * kSecond);
  h.Update("one two", 200 * kSecond);
  h.Update("two", 300 * kSecond);
  const std::string k1 = std::to_string(100 * kSecond), k2 = std::to_string(200 * kSecond),
                    k3 = std::to_string(300 * kSecond);
  using Opt = std::optional<std::string>;
  struct Case {
    const char* why;
    Opt version, against;
    int64_t want_version, want_against;
    std::string want_text, want_against_text;
  };
  // A later `against` is accepted and only turns the direction round. Against itself, one version
  // has to fill both texts, which works because SelectDiffTexts tests the two keys independently.
  const Case cases[] = {
      {"the version before it by default", k3, std::nullopt, 300 * kSecond, 200 * kSecond, "two",
       "one two"},
      {"the first against the empty page", k1, std::nullopt, 100 * kSecond, 0, "one", ""},
      {"against a chosen version", k3, k1, 300 * kSecond, 100 * kSecond, "two", "one"},
      {"against a later one: the change backwards", k1, k3, 100 * kSecond, 300 * kSecond, "one",
       "two"},
      {"against 0: the empty page", k2, "0", 200 * kSecond, 0, "one two", ""},
      {"against itself", k2, k2, 200 * kSecond, 200 * kSecond, "one two", "one two"},
  };
  for (const Case& c : cases) {
    const std::variant<DiffTexts, DiffRefusal> got = SelectDiffTexts(h, c.version, c.against);
    // Fatal, because std::get on the other alternative would throw.
    ASSERT_TRUE(std::holds_alternative<DiffTexts>(got)) << c.why;
    const DiffTexts& t = std::get<DiffTexts>(got);
    EXPECT_EQ(t.version, c.want_version) << c.why;
    EXPECT_EQ(t.against, c.want_against) << c.why;
    EXPECT_EQ(t.text, c.want_text) << c.why;
    EXPECT_EQ(t.againstText, c.want_against_text) << c.why;
  }

  struct Refusal {
    const char* why;
    Opt version, against;
    int status;
    std::string message;
  };
  // A well-formed number between the keys 100 and 200 seconds: it passes the parsing and fails the
  // lookup, hence 404 and not 400.
  const std::string between = std::to_string(150 * kSecond);
  // 0 is refused here as `version`, though the table above accepts it as `against`.
  const Refusal refusals[] = {
      {"no version", std::nullopt, std::nullopt, 400,
       "Which version? Open the diff from the page's history."},
      {"no number", "abc", std::nullopt, 400, "\"abc\" is not a version of this page."},
      {"negative", "-5", std::nullopt, 400, "\"-5\" is not a version of this page."},
      {"empty", "", std::nullopt, 400, "\"\" is not a version of this page."},
      {"a time between two edits is no version", between, std::nullopt, 404,
       "This page has no version " + between + "."},
      {"0 is no version to show", "0", std::nullopt, 404, "This page has no version 0."},
      {"against no number", k2, "x", 400, "\"x\" is not a version of this page."},
      {"against an unknown version", k2, "7", 404, "This page has no version 7 to compare with."},
  };
  for (const Refusal& c : refusals) {
    const std::variant<DiffTexts, DiffRefusal> got = SelectDiffTexts(h, c.version, c.against);
    ASSERT_TRUE(std::holds_alternative<DiffRefusal>(got)) << c.why;
    EXPECT_EQ(std::get<DiffRefusal>(got).status, c.status) << c.why;
    EXPECT_EQ(std::get<DiffRefusal>(got).message, c.message) << c.why;
  }
}

}  // namespace
}  // namespace velto::views
