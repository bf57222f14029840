#include "api/list_edit.h"

#include <gtest/gtest.h>

namespace velto::api {
namespace {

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

TEST(ToggleListItem, TwiceGivesTrimmedLineBack) {
  for (const std::string line : {"- eggs", "eggs", "  eggs  "}) {
    const std::string once = ToggleListItem(line, 1);
    const std::string twice = ToggleListItem(once, 1);
    EXPECT_EQ(twice, line == "  eggs  " ? "eggs" : line) << line << " via " << once;
  }
}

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
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.n) << c.in;
    } else {
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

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
  for (const auto& c : cases) EXPECT_EQ(ClearDoneItems(c.text), c.want) << c.why;
}

}  // namespace
}  // namespace velto::api
