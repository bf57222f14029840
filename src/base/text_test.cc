// The text helpers that page files, replies, the renderer and the views share: JSON strings,
// HTML text, trimming and local times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/html_text.h"
#include "base/json_string.h"
#include "base/local_time.h"
#include "base/strings.h"

namespace velto {
namespace {

// Page files and JSON replies both write their strings so; the rows pin the bytes of both.
TEST(AppendJsonString, Escapes) {
  const struct {
    const char* why;
    // A std::string and not a C string, so that rows can hold NUL bytes by giving their length.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"line feed, carriage return, tab", "\n\r\t", R"("\n\r\t")"},
      {"named control escapes amid text", "a\nb\rc\td\\", R"("a\nb\rc\td\\")"},
      {"other control bytes in lower-case hex, DEL as it is", std::string("\0\x1b\x7f", 3),
       "\"\\u0000\\u001b\x7f\""},
      {"backspace and form feed have no short escape here", std::string("\x01\x1f\b\f", 4),
       "\"\\u0001\\u001f\\u0008\\u000c\""},
      {"HTML characters never appear raw", "<a href=x>&", R"("\u003ca href=x\u003e\u0026")"},
      {"a closing script tag cannot form", "</script>", R"("\u003c/script\u003e")"},
      {"line and paragraph separators", "\u2028\u2029", R"("\u2028\u2029")"},
      {"the neighbour of the separators stays", "\xE2\x80\xA7|\xE2\x80\xAA",
       "\"\xE2\x80\xA7|\xE2\x80\xAA\""},
      {"valid multi-byte text as it is", "é漢🙂\ufffd", "\"é漢🙂\ufffd\""},
      {"a lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"a byte that never occurs in UTF-8", "a\xFFz", R"("a\ufffdz")"},
      {"a truncated sequence: one replacement per byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"an overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"an encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"a separator cut short is two bad bytes", "\xE2\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // Text already in the buffer shows that the function appends: for "abc" the result must be
    // x:"abc", with the quotes written by the function itself.
    std::string out = "x:";
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "x:" + c.out) << c.why;
  }
}

TEST(AppendHtmlText, EscapesAndTheNulRule) {
  const struct {
    const char* why;
    std::string in;
    // The two expected texts differ only in the row whose input holds a NUL; all other escapes are
    // the same in both modes.
    std::string keep;     // HtmlNul::kKeep
    std::string replace;  // HtmlNul::kReplace
  } cases[] = {
      {"the four specials", "a&b<c>d\"e", "a&amp;b&lt;c&gt;d&quot;e", "a&amp;b&lt;c&gt;d&quot;e"},
      {"an apostrophe and other bytes stay", "it's\t\xC3\xA9", "it's\t\xC3\xA9", "it's\t\xC3\xA9"},
      {"NUL kept, or made U+FFFD as a browser reads it", std::string("a\0b", 3),
       std::string("a\0b", 3), std::string("a") + "\xEF\xBF\xBD" + "b"},
      {"an entity in the input is escaped again", "&amp;", "&amp;amp;", "&amp;amp;"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    // Starts with raw markup, which must stay unescaped: only the appended input is converted, not
    // what the buffer held.
    std::string keep = "<p>";
    AppendHtmlText(keep, c.in, HtmlNul::kKeep);
    EXPECT_EQ(keep, "<p>" + c.keep) << c.why;
    std::string replace;
    AppendHtmlText(replace, c.in, HtmlNul::kReplace);
    EXPECT_EQ(replace, c.replace) << c.why;
  }
}

// An attribute value as the sanitizer writes it: no raw line break or tab inside a tag.
TEST(AppendHtmlAttribute, BreaksAndTabsAsReferences) {
  const struct {
    const char* why;
    std::string in, want;
  } cases[] = {
      {"the four specials as in text", "a&b<c>d\"e", "a&amp;b&lt;c&gt;d&quot;e"},
      {"line feed, carriage return and tab as references", "a\nb\r\nc\td",
       "a&#10;b&#13;&#10;c&#9;d"},
      {"NUL as U+FFFD", std::string("x\0y", 3), "x\xEF\xBF\xBDy"},
      {"an apostrophe and other bytes stay", "it's \xC3\xA9", "it's \xC3\xA9"},
  };
  for (const auto& c : cases) {
    // An attribute left open, as a caller would have it. The expected text has no closing quote,
    // so writing both quotes is up to the caller.
    std::string out = "href=\"";
    AppendHtmlAttribute(out, c.in);
    EXPECT_EQ(out, "href=\"" + c.want) << c.why;
  }
}

TEST(TrimTrailingBlanks, OnlyLineFeedsTabsAndSpacesAtTheEnd) {
  const struct {
    const char* why;
    std::string_view in, want;
  } cases[] = {
      {"all three kinds", "text \t\n\n \t", "text"},
      {"a carriage return stays, and what comes before it", "line\r\n", "line\r"},
      {"leading white space stays", "  \tindented\n", "  \tindented"},
      {"only blanks", " \n\t", ""},
      {"nothing to trim", "a b", "a b"},
      {"empty", "", ""},
  };
  // For "text \t\n\n \t" the last byte outside the set is at index 3, so the first 4 bytes remain.
  // In "line\r\n" the search stops at the carriage return, which is not in the set, and with only
  // blanks it finds nothing and gives an empty view.
  for (const auto& c : cases) EXPECT_EQ(TrimTrailingBlanks(c.in), c.want) << c.why;
}

TEST(FormatLocalTime, DateLayoutInTheLocalZone) {
  const char* tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned. An unset TZ also
  // gives an empty text here, so the restore below tests `tz` and not `old`.
  const std::string old = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // The checks from here on are EXPECT and not ASSERT: a failing one does not leave the test, so
  // the zone is still restored at the end.
  EXPECT_EQ(FormatLocalTime(0), "Thu Jan 1 00:00:00 UTC 1970") << "the day is not padded";
  EXPECT_EQ(FormatLocalTime(1520345109), "Tue Mar 6 14:05:09 UTC 2018");
  EXPECT_EQ(FormatLocalTime(1507211102), "Thu Oct 5 13:45:02 UTC 2017");
  EXPECT_EQ(FormatLocalTime(1507211102, "%Y-%m-%d %H:%M:%S"), "2017-10-05 13:45:02")
      << "another layout (the log's, velto check's)";
  EXPECT_EQ(FormatLocalTime(1507211102, "%Y/%m/%d - %H:%M:%S"), "2017/10/05 - 13:45:02")
      << "the access log's";
  // A POSIX zone rule spelled out in full: the name EST, 5 hours behind UTC, no summer time. It
  // needs no zone database, and time 0 becomes 19:00 on the day before, in the previous year.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(FormatLocalTime(0), "Wed Dec 31 19:00:00 EST 1969") << "the zone's own time and name";
  // Only the pointer's being null matters here; its text may be gone after the setenv calls. A
  // variable that was unset is removed again and not left empty, which would select UTC.
  if (tz) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Without this the C library could go on using EST5 in later tests of the same process.
  tzset();
}

}  // namespace
}  // namespace velto
