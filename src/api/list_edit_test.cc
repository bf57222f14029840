/*
 * Checks the list edits in two ways: tables of texts with exact expected results, and a round trip
 * through the real list view. The round trip renders a text with render::renderList, parses the
 * HTML with Gumbo to learn which item number a user would click for which words, toggles that
 * number, and checks that only the page line with those words changed. This ties the numbering
 * used by the toggle to the one shown on the page, so a change to either alone should fail here.
 */
#include "api/list_edit.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>

#include "render/listify.h"

namespace velto::api {
namespace {

// Numbers follow the list view, not the text order: in "eggs\n- ~~milk~~\nbread" eggs is 1, bread
// is 2 and the done milk is 3, which is why opening milk takes 3 and 4 is already out of range.
TEST(ToggleListItem, Cases) {
  const struct {
    const char* why;
    std::string text;
    std::int64_t n;
    std::string want;
  } cases[] = {
      {"strike a plain line", "eggs\n- ~~milk~~\nbread", 1, "~~eggs~~\n- ~~milk~~\nbread"},
      {"open a done bullet keeps its bullet", "eggs\n- ~~milk~~\nbread", 3, "eggs\n- milk\nbread"},
      {"beyond the last item changes nothing", "eggs\n- ~~milk~~\nbread", 4,
       "eggs\n- ~~milk~~\nbread"},
      {"zero changes nothing", "eggs", 0, "eggs"},
      {"negative changes nothing", "eggs", -1, "eggs"},
      {"strike a bullet line", "- eggs", 1, "- ~~eggs~~"},
      {"open a struck plain line", "~~eggs~~", 1, "eggs"},
      {"strike trims the item text", "  eggs  ", 1, "~~eggs~~"},
      {"the last line toggles", "a1\nb2\nc3", 3, "a1\nb2\n~~c3~~"},
      // The chosen line is toggled, not an earlier line that ends with the same words.
      {"buy milk above milk", "buy milk\nmilk", 2, "buy milk\n~~milk~~"},
      {"same line twice: the chosen copy", "milk\nmilk", 2, "milk\n~~milk~~"},
      {"done items are numbered after open ones", "~~a1~~\nb2", 2, "a1\nb2"},
      {"blank and one-byte lines are skipped in numbering", "\nx\nab\n\ncd", 2,
       "\nx\nab\n\n~~cd~~"},
      {"carriage return stays inside the struck text", "ab\r\ncd", 1, "~~ab~~\ncd"},
      {"partly struck item loses its marks", "- buy ~~milk~~ eggs", 1, "- buy milk eggs"},
      {"lone mark is dropped", "ab~~", 1, "ab"},
      {"two struck parts, bullet form", "- ~~a~~ and ~~b~~", 1, "- a~~ and ~~b"},
      {"only the chosen line changes in a longer text", "x1\n- ~~y~~\nz1\n", 2,
       "x1\n- ~~y~~\n~~z1~~\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToggleListItem(c.text, c.n), c.want) << c.why;
}

// The list view and the toggle share one rule: clicking an item that the list view shows
// toggles the page line that item was rendered from, and nothing else. Each page line holds a
// word w<digit> of its own, so the line of a shown item is the first such word it shows.

// The text of each clickable item of renderList(text) by item number: the text of the list
// item that holds its first span (of the span's parent where it stands outside list items).
std::map<std::int64_t, std::string> ShownItems(std::string_view text) {
  // Gumbo's tree refers to this buffer, so it has to live until the output is destroyed.
  std::string html;
  for (const std::string& line : render::renderList(text)) html += line + "\n";
  GumboOptions options = kGumboDefaultOptions;
  // Parses the HTML as a piece of a body rather than as a whole document.
  options.fragment_context = GUMBO_TAG_BODY;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  std::map<std::int64_t, std::string> shown;
  // A lambda cannot name itself, so it receives itself as `self` to recurse. The stated return
  // type turns the C strings returned below into std::string copies.
  const auto text_of = [](const GumboNode* node, auto&& self) -> std::string {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
      // White space between tags is a node type of its own and is kept, so the text reads as in
      // the HTML.
      return node->v.text.text;
    }
    if (node->type != GUMBO_NODE_ELEMENT) return "";
    std::string all;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      all += self(static_cast<const GumboNode*>(children.data[i]), self);
    }
    return all;
  };
  // Visits a node before its children, thus in document order; ShownItems relies on this to meet
  // the first span of an item first.
  const auto visit = [&](const GumboNode* node, auto&& self) -> void {
    if (node->type != GUMBO_NODE_ELEMENT) return;
    const GumboAttribute* id = gumbo_get_attribute(&node->v.element.attributes, "id");
    const GumboAttribute* cls = gumbo_get_attribute(&node->v.element.attributes, "class");
    // Clickable items are recognised by a span of class "deletable" whose id is the item number; a
    // change of that markup in the renderer must be followed here.
    if (node->v.element.tag == GUMBO_TAG_SPAN && id != nullptr && cls != nullptr &&
        std::string_view(cls->value) == "deletable") {
      // An id that is not a number throws, which GoogleTest reports as a failed test.
      const std::int64_t n = std::stoll(id->value);
      const GumboNode* holder = node->parent;
      // Climbs to the nearest enclosing list item, so that in nested lists the innermost one
      // supplies the text.
      while (holder != nullptr &&
             (holder->type != GUMBO_NODE_ELEMENT || holder->v.element.tag != GUMBO_TAG_LI)) {
        holder = holder->parent;
      }
      if (holder == nullptr) holder = node->parent;
      // try_emplace keeps the first entry, so later spans with the same number do not replace its
      // text.
      shown.try_emplace(n, text_of(holder, text_of));
    }
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      self(static_cast<const GumboNode*>(children.data[i]), self);
    }
  };
  visit(out->root, visit);
  // The strings in `shown` are copies, so the tree can be freed before returning.
  gumbo_destroy_output(&options, out);
  return shown;
}

// Reduces a line to what a toggle must preserve: its text without marks and without blanks at the
// ends, since striking trims the item text.
std::string WithoutMarksTrimmed(std::string line) {
  for (size_t at; (at = line.find("~~")) != std::string::npos;) line.erase(at, 2);
  const size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// The expected text is not spelled out for each case. Instead the test finds the line by its
// unique word and checks three things: the text around it is untouched, the line did change, and
// its words are the same.
TEST(ToggleListItem, TogglesTheLineOfTheItemTheListViewShows) {
  const struct {
    const char* why;
    std::string text;
    // Needed because the loop below visits just the items found; without this count, a view that
    // showed none would pass.
    std::size_t clickable;  // how many items the list view shows to click
  } cases[] = {
      {"plain, bulleted and done lines, a blank line", "w1 eggs\n- ~~w2 milk~~\n\nw3 bread", 3},
      {"links and a line struck in part",
       "w1 see [x](/x/view) now\n- w2 buy ~~milk~~ eggs\n[w3 only a link](/y)", 3},
      {"carriage returns before the line feeds", "w1 a\r\nw2 b\r\n", 2},
      {"a leading space and blanks at both ends", "  w1 eggs  \nw2", 2},
      {"a lone mark toggles as done, so it is shown with the done items",
       "w1 a ~~ b\nw2 cc\n~~w3~~", 3},
      {"struck-through HTML is no done mark", "<del>w1</del> y\nw2", 2},
      {"a line such as -x continues the item before and has none of its own", "w1 ab\n-w2x\nw3 cd",
       2},
      {"a lone carriage return starts a second list item on the same line",
       "~~w1 a~~\r- w2 b\nw3 cc", 2},
      {"raw HTML that splits an item in two", "w1 a</li><li>w2 b\nw3 c", 2},
      {"a rule between items", "w1 x\n---\nw2 y", 2},
      {"a list inside an item", "- - w1 x\n~~w2~~", 2},
  };
  const std::regex word("w[0-9]");
  for (const auto& c : cases) {
    const std::map<std::int64_t, std::string> shown = ShownItems(c.text);
    EXPECT_EQ(shown.size(), c.clickable) << c.why;
    for (const auto& [n, item] : shown) {
      std::smatch found;
      // Without a word the line cannot be located, so the item is reported and the remaining ones
      // are still checked.
      if (!std::regex_search(item, found, word)) {
        ADD_FAILURE() << c.why << ": item " << n << " shows no word";
        continue;
      }
      // The page line that holds the first word the item shows.
      const std::size_t at = c.text.find(found.str());
      // Finds the bounds of the line around the word. In "w1 eggs\n- ~~w2 milk~~\n\nw3 bread" the
      // word w2 is at 12, so `begin` is 8 and `end` is 21.
      const std::size_t lf = c.text.rfind('\n', at);
      const std::size_t begin = lf == std::string::npos ? 0 : lf + 1;
      // On the last line find gives npos, the largest value, so the minimum is the size of the
      // text.
      const std::size_t end = std::min(c.text.find('\n', at), c.text.size());
      const std::string toggled = ToggleListItem(c.text, n);
      // Bytes from the end of the line to the end of the text, its line feed included. They are
      // compared from the back because the toggled line may have another length.
      const std::size_t tail = c.text.size() - end;
      // The size test comes first: with a shorter result the subtractions here and below would
      // wrap, and the head and tail could overlap.
      if (toggled.size() < begin + tail || toggled.compare(0, begin, c.text, 0, begin) != 0 ||
          toggled.compare(toggled.size() - tail, tail, c.text, end, tail) != 0) {
        ADD_FAILURE() << c.why << ": item " << n << " shows " << item << ", toggled text "
                      << toggled;
        continue;
      }
      // What lies between the untouched head and tail is the new line. In the example for w2 the
      // tail is 10 bytes and the toggled text 27, which leaves 27 - 10 - 8 = 9 bytes, "- w2 milk".
      const std::string line = toggled.substr(begin, toggled.size() - tail - begin);
      // A line feed here would mean the toggle had split the line in two.
      EXPECT_EQ(line.find('\n'), std::string::npos) << c.why << ", item " << n;
      // Catches a toggle that does nothing, for instance when the number shown is out of range for
      // ToggleListItem.
      EXPECT_NE(line, c.text.substr(begin, end - begin)) << c.why << ", item " << n;
      EXPECT_EQ(WithoutMarksTrimmed(line), WithoutMarksTrimmed(c.text.substr(begin, end - begin)))
          << c.why << ", item " << n;
    }
  }
}

// Each text holds a single item, so its number is 1 both before and after it is struck.
TEST(ToggleListItem, TwiceGivesTrimmedLineBack) {
  for (const std::string line : {"- eggs", "eggs", "  eggs  "}) {
    const std::string once = ToggleListItem(line, 1);
    const std::string twice = ToggleListItem(once, 1);
    // Blanks around the item text are lost when it is struck and opening cannot bring them back: "
    // eggs  " becomes "~~eggs~~" and then "eggs". A bullet stands outside the marks and survives.
    EXPECT_EQ(twice, line == "  eggs  " ? "eggs" : line) << line << " via " << once;
  }
}

// Covers both kinds of error and the edges of the range: the most negative 64-bit number parses,
// while one more than the largest positive one is out of range rather than a syntax error.
TEST(ParseItemNumber, Cases) {
  const struct {
    std::string in;
    bool ok;
    std::int64_t n;
    std::string error;
  } cases[] = {
      {"3", true, 3, ""},
      {"+7", true, 7, ""},
      {"-2", true, -2, ""},
      {"007", true, 7, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"None", false, 0, R"(parsing "None": invalid syntax)"},
      {"", false, 0, R"(parsing "": invalid syntax)"},
      {" 1", false, 0, R"(parsing " 1": invalid syntax)"},
      {"1.0", false, 0, R"(parsing "1.0": invalid syntax)"},
      {"-", false, 0, R"(parsing "-": invalid syntax)"},
      {"9223372036854775808", false, 0, R"(parsing "9223372036854775808": value out of range)"},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> got = ParseItemNumber(c.in);
    // Fatal, unlike the other checks, because the lines below read either the value or the error
    // depending on the outcome.
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.n) << c.in;
    } else {
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// The rule under test is the count of marks, not whether the list view shows a line as done:
// "ab~~" and a line with two struck parts are both kept, while "buy ~~milk~~ now" goes although
// just one word is struck.
TEST(ClearDoneItems, Cases) {
  const struct {
    const char* why;
    std::string text, want;
  } cases[] = {
      {"one struck part dropped, two kept, blank and short lines kept",
       "~~a~~\n~~b~~ and ~~c~~\n\nd", "~~b~~ and ~~c~~\n\nd"},
      {"struck part anywhere in the line", "buy ~~milk~~ now\nkeep", "keep"},
      {"lone mark kept", "ab~~\n- ~~x~~", "ab~~"},
      {"three tildes count once", "~~~\n- x", "~~~\n- x"},
      {"no done items unchanged", "a\nb\n", "a\nb\n"},
      {"everything dropped", "~~a~~\n~~b~~", ""},
  };
  // `why` names the failing row, as all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(ClearDoneItems(c.text), c.want) << c.why;
}

}  // namespace
}  // namespace velto::api
