/*
 * Tests the UTF-8 functions from single sequences up to whole texts. The decoder is compared with
 * utf8proc over exhaustive short inputs, while tables with expected bytes cover writing, repair
 * and the grouping of malformed bytes. Two ways of counting bad bytes appear: Utf8MaximalSubpart
 * may group up to three into one replacement, whereas ToValidUtf8 replaces them one by one.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <string>
#include <vector>

namespace velto {
namespace {

// utf8proc decides well-formedness independently of our decoder: for every string of one, two
// and three bytes, and for four-byte strings over the bytes where the rules change, both agree
// on whether a sequence starts, how long it is and which code point it holds.
TEST(Utf8, DecoderAgreesWithUtf8procOnEveryShortString) {
  // Compares only the sequence at the start of `s`; bytes after it are ignored by both decoders. A
  // failing ASSERT leaves just this lambda, so the loops below carry on with the next string.
  const auto check = [](const std::string& s) {
    utf8proc_int32_t want = -1;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                                static_cast<utf8proc_ssize_t>(s.size()), &want);
    char32_t cp = 0;
    const std::size_t len = Utf8Decode(s, 0, &cp);
    ASSERT_EQ(Utf8SequenceLength(s, 0), len);
    // utf8proc reports malformed input by a negative length, where our decoder returns 0 and
    // stores U+FFFD.
    if (n <= 0) {
      ASSERT_EQ(len, 0u) << testing::PrintToString(s);
      ASSERT_EQ(cp, 0xFFFDu);
      const std::size_t subpart = Utf8MaximalSubpart(s, 0);
      // A subpart of at least 1 guarantees that a loop stepping by it moves forward, and one of at
      // most the size that it stays inside the text.
      ASSERT_GE(subpart, 1u);
      ASSERT_LE(subpart, s.size());
    } else {
      ASSERT_EQ(len, static_cast<std::size_t>(n)) << testing::PrintToString(s);
      ASSERT_EQ(cp, static_cast<char32_t>(want));
    }
  };
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      check({static_cast<char>(a), static_cast<char>(b)});
      for (int c = 0; c < 256; ++c)
        check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  // Values on both sides of each limit for a second byte: continuation bytes run from 0x80 to
  // 0xBF, after 0xF0 they must start at 0x90, and after 0xF4 they must end at 0x8F. All 256 values
  // in each place would be far too many strings.
  const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  // 0xF5 is one past the last lead byte, so nothing starting with it may decode.
  for (int a = 0xF0; a <= 0xF5; ++a) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        for (unsigned char d : edges) {
          check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                 static_cast<char>(d)});
        }
      }
    }
  }
}

// The example of the Unicode standard for replacing maximal subparts (each U+FFFD below stands
// for one maximal subpart), which is what browsers do.
TEST(Utf8, MaximalSubpartsAsTheStandardCountsThem) {
  // Grouped by the rule, the bytes are 61, F1 80 80, E1 80, C2, 62, 80, 63, 80, BF, 64: ten
  // pieces, six of them malformed.
  const std::string s = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceLength(s, i);
    // The subpart length is only defined where no sequence starts, so it is asked for only when
    // `n` is 0.
    const std::size_t step = n != 0 ? n : Utf8MaximalSubpart(s, i);
    pieces.push_back(n != 0 ? s.substr(i, n) : "?");
    i += step;
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "?", "?", "?", "b", "?", "c", "?", "?", "d"}));
  const struct {
    const char* why;
    std::string in;
    std::size_t subpart;
  } cases[] = {
      {"a stray continuation byte", "\x80\x80", 1},
      {"a lead cut short by the end", "\xF0\x9F\x98", 3},
      {"a lead followed by ASCII", "\xE2x", 1},
      {"the second byte outside the lead's range (surrogate)", "\xED\xA0\x80", 1},
      {"the second byte outside the lead's range (overlong)", "\xE0\x80\x80", 1},
      {"a byte that never occurs in UTF-8", "\xFF", 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 1},
  };
  // "\xF0\x9F\x98" gives 3 because both later bytes could still belong to a four-byte sequence;
  // "\xED\xA0\x80" gives 1 because 0xA0 is above the 0x9F allowed after 0xED.
  for (const auto& c : cases) EXPECT_EQ(Utf8MaximalSubpart(c.in, 0), c.subpart) << c.why;
}

TEST(Utf8, AppendWritesScalarValuesAndReplacesTheRest) {
  const struct {
    const char* why;
    char32_t cp;
    std::string want;
  } cases[] = {
      {"ASCII", U'a', "a"},
      {"NUL", 0, std::string(1, '\0')},
      {"two bytes", 0xE9, "\xC3\xA9"},
      {"three bytes", 0x20AC, "\xE2\x82\xAC"},
      {"four bytes", 0x1F600, "\xF0\x9F\x98\x80"},
      {"the last scalar value", 0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {"a surrogate is no scalar value", 0xD800, "\xEF\xBF\xBD"},
      {"nor anything above U+10FFFF", 0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // One byte in front shows that the text is appended, and it is why the decoding below starts
    // at offset 1.
    std::string out = "x";
    AppendUtf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.want) << c.why;
    // Replaced values are left out of the round trip: they would decode to U+FFFD and not to the
    // value passed in.
    if (c.want != kUtf8Replacement) {
      char32_t back = 0;
      EXPECT_EQ(Utf8Decode(out, 1, &back), c.want.size()) << c.why;
      EXPECT_EQ(back, c.cp) << c.why;
    }
  }
}

TEST(Utf8, ValidityOfWholeTextsAndTheirRepair) {
  const struct {
    const char* why;
    std::string in, repaired;
  } cases[] = {
      {"valid text unchanged", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"long ASCII runs around a bad byte (the run skips eight and more at once)",
       std::string(40, 'a') + "\xFF" + std::string(33, 'b'),
       std::string(40, 'a') + "\xEF\xBF\xBD" + std::string(33, 'b')},
      {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"encoded surrogate: three bytes, three marks", "\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated at end", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // A text is valid exactly when repair leaves it alone, so the table needs no column of its own
    // for validity.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.repaired) << c.why;
    EXPECT_EQ(ToValidUtf8(c.in), c.repaired) << c.why;
  }
}

TEST(Utf8, AsciiRunStopsAtTheFirstHighByte) {
  // The length 70 passes through each loop of the function: with SSE2 two blocks of 32 bytes, then
  // 6 single bytes. At 70 no high byte is placed, and the run must stop at the end of the text.
  for (std::size_t at = 0; at <= 70; ++at) {
    std::string s(70, 'a');
    if (at < s.size()) s[at] = '\x80';
    // Steps of 7 put the start at varying offsets from the 8-byte and 32-byte blocks. Where `from`
    // equals `at` the run is 0, including at 70, the end of the text.
    for (std::size_t from = 0; from <= at; from += 7) {
      EXPECT_EQ(Utf8AsciiRun(s, from), at - from) << at << " from " << from;
    }
  }
}

}  // namespace
}  // namespace velto
