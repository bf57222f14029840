/*
 * Holds the page-file writer and reader to one byte layout and to shared rules for odd or damaged
 * input. Fixed expectations come first: a golden file, tables of accepted and refused JSON, and
 * records that must survive encoding and decoding. A second group feeds the same bytes to our
 * reader and to Boost.JSON's parser driving the same handler, after AsStrictJson has repaired the
 * input, and compares record, summary and partial reads. The last group compares WritePageFile,
 * joined from its pieces, with EncodePageFile, which serves as the reference for stored history
 * and big records.
 */
#include "page/page_file.h"

#include <gtest/gtest.h>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>

#include "base/utf8.h"
#include "page/json_reader.h"
#include "page/page_file_reader.h"

namespace velto::page {
namespace {

// The parts that the views without history and the raw text read.
constexpr PageParts kWithoutHistory{.history = false};
// With the rendering left out, RenderedPage keeps the value it had before the read, yet the member
// is still checked for type and escapes.
constexpr PageParts kTextOnly{.history = false, .rendering = false};

// Binary mode keeps line ends as they are on disk, since the comparison is byte for byte. A file
// that can't be opened yields an empty string rather than an error, which the golden test catches
// with its check for empty.
std::string ReadGolden() {
  std::ifstream in(VELTO_SOURCE_DIR "/src/page/testdata/golden_page.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A record that exercises every member, every escape and the key order of Diffs.
Page GoldenRecord() {
  Page p;
  p.Name = "Notes <&>";
  // The tail \xff\xc3 is two bytes that are not UTF-8: \xc3 would start a two-byte sequence, but a
  // space follows. They come back as two U+FFFD, so this record does not equal its own decoded
  // form, and tests that read the golden file replace this text.
  p.Text.CurrentText = "see \"q\" \\ \t\r\n\x01\x1f é \u2028\u2029 \xff\xc3 end";
  // The map holds these keys by number: -5, 999, 1520345109000000000. The file orders them as
  // text, so 1520345109000000000 comes before 999 because '1' sorts before '9'.
  p.Text.Diffs = {{-5, "x"}, {999, "=1"}, {1520345109000000000, "+abc"}};
  p.RenderedPage = "<p>hi</p>";
  p.IsLocked = true;
  p.PassphraseToUnlock = "24326124";
  p.IsPrimedForSelfDestruct = true;
  return p;
}

// Compares member by member with EXPECT, so one failure still shows the other members that differ.
// A member added to Page must be added here too, or the tests built on this helper won't notice
// that it gets lost.
void ExpectSameRecord(const Page& a, const Page& b, const std::string& why) {
  EXPECT_EQ(a.Name, b.Name) << why;
  EXPECT_EQ(a.Text.CurrentText, b.Text.CurrentText) << why;
  EXPECT_EQ(a.Text.Diffs, b.Text.Diffs) << why;
  EXPECT_EQ(a.Meta, b.Meta) << why;
  EXPECT_EQ(a.RenderedPage, b.RenderedPage) << why;
  EXPECT_EQ(a.IsLocked, b.IsLocked) << why;
  EXPECT_EQ(a.PassphraseToUnlock, b.PassphraseToUnlock) << why;
  EXPECT_EQ(a.IsEncrypted, b.IsEncrypted) << why;
  EXPECT_EQ(a.IsPrimedForSelfDestruct, b.IsPrimedForSelfDestruct) << why;
}

TEST(PageFileTest, WritesTheGoldenLayoutByteForByte) {
  const std::string golden = ReadGolden();
  // Stops here when the golden file is missing or empty, which also keeps the call to back() below
  // valid.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(EncodePageFile(GoldenRecord()), golden);
  EXPECT_EQ(golden.back(), '}') << "no line feed after the last brace";
}

TEST(PageFileTest, FreshRecordHasAnEmptyDiffsObject) {
  // Name is the one member set, so the expected text pins down the defaults: empty strings are
  // written as "" and false flags are written out, not left away. An empty Diffs is {} on its own
  // line, without the line breaks that entries bring.
  Page p;
  p.Name = "hi";
  EXPECT_EQ(EncodePageFile(p),
            "{\n \"Name\": \"hi\",\n \"Text\": {\n  \"CurrentText\": \"\",\n  \"Diffs\": {}\n"
            " },\n \"Meta\": \"\",\n \"RenderedPage\": \"\",\n \"IsLocked\": false,\n"
            " \"PassphraseToUnlock\": \"\",\n \"IsEncrypted\": false,\n"
            " \"IsPrimedForSelfDestruct\": false\n}");
}

TEST(PageFileTest, ReadsBackWhatItWrites) {
  const std::string golden = ReadGolden();
  Page read;
  ASSERT_TRUE(DecodePageFile(golden, &read).ok());
  // The expectation is built from GoldenRecord, not from the decoded page, so a fault that writer
  // and reader share can't hide.
  Page expected = GoldenRecord();
  // Invalid bytes are stored as U+FFFD; everything else comes back unchanged.
  expected.Text.CurrentText = "see \"q\" \\ \t\r\n\x01\x1f é \u2028\u2029 \ufffd\ufffd end";
  ExpectSameRecord(read, expected, "golden");

  // The second record has no invalid bytes, so it must come back exactly and can serve as its own
  // expectation.
  Page big;
  big.Name = "Ünïcode Name";
  big.Text.CurrentText = std::string(5000, 'x') + "\n<b>";
  // The keys are 19 digits long and 7 apart, too close for a double to tell apart at this size.
  // They come back distinct only if they are read as integers.
  for (int64_t k = 0; k < 50; ++k)
    big.Text.Diffs[1'700'000'000'000'000'000 + k * 7] = "+%0A" + std::to_string(k);
  big.Meta = "meta\twith tab";
  big.IsEncrypted = true;
  Page back;
  ASSERT_TRUE(DecodePageFile(EncodePageFile(big), &back).ok());
  ExpectSameRecord(back, big, "round trip");
}

TEST(PageFileTest, PresentMembersReplaceAbsentOnesKeep) {
  Page base;
  base.Name = "requested";
  base.Text.CurrentText = "kept";
  // Each row is decoded over a page that already has a name and a text, so "requested" or "kept"
  // in the result means that the file left the member alone. A null counts as absent, while names
  // match by exact case: "name" does not set Name.
  const struct {
    const char* why;
    const char* json;
    const char* name;
    const char* text;
    bool locked;
  } cases[] = {
      {"empty object keeps everything", "{}", "requested", "kept", false},
      {"stored name wins", R"({"Name":"Stored"})", "Stored", "kept", false},
      {"Text without Diffs replaces the text only", R"({"Text":{"CurrentText":"new"}})",
       "requested", "new", false},
      {"null keeps the value", R"({"Name":null,"IsLocked":null,"Text":null})", "requested", "kept",
       false},
      {"unknown members and other case are ignored",
       R"({"name":"x","Other":[1,2],"IsLocked":true})", "requested", "kept", true},
      {"any spacing", " { \"IsLocked\" :\ttrue }\n", "requested", "kept", true},
  };
  for (const auto& c : cases) {
    // A new copy for each row, because decoding writes into the page and would carry one row's
    // values into the next.
    Page p = base;
    Status s = DecodePageFile(c.json, &p);
    ASSERT_TRUE(s.ok()) << c.why << ": " << s.message();
    EXPECT_EQ(p.Name, c.name) << c.why;
    EXPECT_EQ(p.Text.CurrentText, c.text) << c.why;
    EXPECT_EQ(p.IsLocked, c.locked) << c.why;
  }
  Page p;
  ASSERT_TRUE(
      DecodePageFile(R"({"Text":{"Diffs":{"+7":"a","-9223372036854775808":"b"}}})", &p).ok());
  // "+7" is read as 7. The other key is the least int64_t, whose digits without the sign are one
  // past INT64_MAX, so a reader that parses the digits first and negates afterwards would
  // overflow.
  EXPECT_EQ(p.Text.Diffs, (std::map<int64_t, std::string>{{7, "a"}, {INT64_MIN, "b"}}));
}

// The listing's summary reader must give the figures of a full read.
TEST(PageFileTest, SummaryAgreesWithTheFullRead) {
  const char* cases[] = {
      R"({"Name":"x","Text":{"CurrentText":"h\u00e9llo","Diffs":{"5":"+a","7":"+b"}}})",
      R"({"Text":{"Diffs":{"5":"+a","+5":"+b","-3":"+c"}}})",  // one key written twice
      R"({"Text":{"Diffs":{"-3":"+c"}}})",                     // only negative keys: time 0
      R"({"Text":{"Diffs":{"1":"x"}},"Text":{"CurrentText":"later"}})",
      R"({"Text":{"Diffs":{"1":"x"}},"Text":{"Diffs":{}}})",  // the later Diffs replaces
      R"({"IsLocked":true,"Other":{"Text":{"CurrentText":"ignored"}}})",
      "{}",
  };
  for (const char* json : cases) {
    Page p;
    ASSERT_TRUE(DecodePageFile(json, &p).ok()) << json;
    PageSummary summary;
    ASSERT_TRUE(SummarizePageFile(json, &summary).ok()) << json;
    // The expected figures come from the fully decoded page instead of constants, so the two
    // readers are held to each other whatever the rules for repeated members are.
    EXPECT_EQ(summary.text_bytes, static_cast<int64_t>(p.Text.CurrentText.size())) << json;
    EXPECT_EQ(summary.num_edits, p.Text.NumEdits()) << json;
    EXPECT_EQ(summary.last_edit, p.Text.LastEditTime()) << json;
  }
}

TEST(PageFileTest, RefusesWhatDoesNotDecode) {
  // An error that ends in ": " is a prefix, since the words after it describe the syntax error.
  // The other messages are compared whole. In the row with IsEncrypted null, the null passes and
  // the refusal comes from the next member.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {"", "page file is not valid JSON: "},
      {"{\"Name\": \"x\"", "page file is not valid JSON: "},
      {"{} trailing", "page file is not valid JSON: "},
      {"[1]", "page file is not a JSON object"},
      {"\"text\"", "page file is not a JSON object"},
      {R"({"Name":5})", "Name is not a string"},
      {R"({"IsLocked":"true"})", "IsLocked is not a boolean"},
      {R"({"IsPrimedForSelfDestruct":1})", "IsPrimedForSelfDestruct is not a boolean"},
      {R"({"Text":"abc"})", "Text is not an object"},
      {R"({"Text":{"CurrentText":[]}})", "CurrentText is not a string"},
      {R"({"Text":{"Diffs":[]}})", "Diffs is not an object"},
      {R"({"Text":{"Diffs":{"abc":"x"}}})", "Diffs key \"abc\" is not a 64-bit integer"},
      {R"({"Text":{"Diffs":{"1.5":"x"}}})", "Diffs key \"1.5\" is not a 64-bit integer"},
      {R"({"Text":{"Diffs":{"":"x"}}})", "Diffs key \"\" is not a 64-bit integer"},
      {R"({"Text":{"Diffs":{"9223372036854775808":"x"}}})",
       "Diffs key \"9223372036854775808\" is not a 64-bit integer"},
      {R"({"Text":{"Diffs":{"5":5}}})", "Diffs value of \"5\" is not a string"},
      {R"({"Text":{"Diffs":{"5":null}}})", "Diffs value of \"5\" is not a string"},
      {R"({"Meta":{"a":1}})", "Meta is not a string"},
      {R"({"RenderedPage":[]})", "RenderedPage is not a string"},
      {R"({"IsEncrypted":null,"PassphraseToUnlock":false})", "PassphraseToUnlock is not a string"},
      {"null", "page file is not a JSON object"},
  };
  for (const auto& c : cases) {
    Page p;
    Status s = DecodePageFile(c.json, &p);
    ASSERT_FALSE(s.ok()) << c.json;
    PageSummary summary;
    // The summary reader must refuse the same files with the same words, so a damaged page gives
    // one message whether it is listed or opened.
    EXPECT_EQ(SummarizePageFile(c.json, &summary).message(), s.message()) << c.json;
    if (std::string_view(c.error).ends_with(": ")) {
      EXPECT_TRUE(s.message().starts_with(c.error)) << c.json << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), c.error) << c.json;
    }
  }
}

// A page file with bytes that are not UTF-8 or lone surrogate escapes in its strings is read
// with U+FFFD in their place, not refused: the record shows the replacement character where the
// damage was, and the summary counts its three bytes.
TEST(PageFileTest, BytesThatAreNotUtf8AndLoneSurrogatesReadAsTheReplacementCharacter) {
  const std::string fffd = "\ufffd";
  // Some literals are split right after \xff because the next letter, a or b, is a hex digit, and
  // a C++ hex escape would otherwise take it in. The count of replacement characters matters: one
  // for each bad byte or lone escape, so the three bytes \xed\xa0\x80 give three.
  const struct {
    const char* why;
    std::string json;
    std::string name;
  } cases[] = {
      {"a lone leading surrogate", R"({"Name":"a\ud800b"})", "a" + fffd + "b"},
      {"a lone trailing surrogate", R"({"Name":"\udc00"})", fffd},
      {"a leading surrogate at the end of the string", R"({"Name":"x\ud83d"})", "x" + fffd},
      {"a leading surrogate before another escape", R"({"Name":"\ud83d\n"})", fffd + "\n"},
      {"two leading surrogates, the second one paired", R"({"Name":"\ud83d\ud83d\ude00"})",
       fffd + "\U0001F600"},
      {"a leading surrogate before a \\u escape that is no surrogate", R"({"Name":"\ud83d\u0041"})",
       fffd + "A"},
      {"trailing then leading: no pair", R"({"Name":"\ude00\ud83d"})", fffd + fffd},
      {"a pair still reads as one character", R"({"Name":"\ud83d\ude00"})", "\U0001F600"},
      {"a raw byte that is not UTF-8",
       "{\"Name\":\"a\xff"
       "b\"}",
       "a" + fffd + "b"},
      {"each byte of an encoded surrogate", "{\"Name\":\"\xed\xa0\x80\"}", fffd + fffd + fffd},
      {"an overlong form", "{\"Name\":\"\xc0\xaf\"}", fffd + fffd},
      {"a sequence cut short by the closing quote", "{\"Name\":\"\xe6\xbc\"}", fffd + fffd},
      {"a bad byte among escapes", "{\"Name\":\"\\n\xff\\t\"}", "\n" + fffd + "\t"},
      {"a bad byte in a key: the member is not Name",
       "{\"N\xff"
       "ame\":\"x\",\"Name\":\"kept\"}",
       "kept"},
      {"a bad byte in an ignored member", "{\"Other\":[\"\xff\"],\"Name\":\"n\"}", "n"},
      {"a long string across the SIMD block boundary",
       "{\"Name\":\"" + std::string(20, 'a') + "\xff" + std::string(20, 'b') + "\"}",
       std::string(20, 'a') + fffd + std::string(20, 'b')},
  };
  for (const auto& c : cases) {
    Page p;
    ASSERT_TRUE(DecodePageFile(c.json, &p).ok()) << c.why;
    EXPECT_EQ(p.Name, c.name) << c.why;
  }
  // The text of a summary is measured the same way.
  const std::string text =
      "{\"Text\":{\"CurrentText\":\"\\ud800\xff"
      "ab\"}}";
  Page p;
  ASSERT_TRUE(DecodePageFile(text, &p).ok());
  EXPECT_EQ(p.Text.CurrentText, fffd + fffd + "ab");
  PageSummary summary;
  ASSERT_TRUE(SummarizePageFile(text, &summary).ok());
  // 3 bytes for the replaced escape, 3 for the replaced raw byte and 2 for "ab".
  EXPECT_EQ(summary.text_bytes, 8);
  // What follows a lone surrogate must still be well formed; a raw byte outside a string is
  // still no JSON.
  for (const char* bad :
       {R"({"Name":"\ud83d\u12g4"})", R"({"Name":"\ud83d\)", "{\"Name\":\"x\"}\xff", "{\xff:1}"}) {
    // Only the outcome counts here, so the page is reused from above and its contents no longer
    // matter.
    EXPECT_FALSE(DecodePageFile(bad, &p).ok()) << bad;
  }
}

// The input as Boost.JSON's strict parser must see it to decode as our reader does: every byte
// that is not part of valid UTF-8 becomes U+FFFD, and every \u escape of a surrogate that is
// not half of a pair becomes \ufffd. (Outside strings such bytes and escapes stay errors for both.)
std::string AsStrictJson(std::string_view bytes) {
  // Gives the value of the four hex digits at a position, or -1 when fewer than four bytes are
  // left or one is not a hex digit. Since -1 lies outside both surrogate ranges, a malformed
  // escape takes the plain path below and reaches Boost.JSON unchanged, to be refused there.
  const auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > bytes.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = bytes[i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  // Each branch moves i on by what it has consumed: 1 to 4 bytes of text, 2 for an escape's first
  // half, 6 for a lone surrogate or 12 for a pair.
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      // A length of 0 means that no valid sequence starts here. Moving on by a single byte then
      // gives each bad byte its own replacement: \xe6\xbc before a closing quote becomes two
      // U+FFFD, not one.
      const std::size_t n = Utf8SequenceLength(bytes, i);
      out += n == 0 ? kUtf8Replacement : bytes.substr(i, n);
      i += n == 0 ? 1 : n;
    } else if (c == '\\' && i + 1 < bytes.size() && bytes[i + 1] == 'u') {
      const int u = hex4(i + 2);
      const bool leading = u >= 0xD800 && u <= 0xDBFF;
      // An escape is 6 bytes long, so its partner's backslash would be at i + 6 and its digits at
      // i + 8. The check of i + 7 against the size covers i + 6 as well.
      const int next =
          i + 7 < bytes.size() && bytes[i + 6] == '\\' && bytes[i + 7] == 'u' ? hex4(i + 8) : -1;
      if (leading && next >= 0xDC00 && next <= 0xDFFF) {
        // A proper pair is copied whole. Taking its halves one at a time would make the trailing
        // half look like a lone surrogate.
        out += bytes.substr(i, 12);
        i += 12;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        // Copies just the backslash and the u. The digits follow as ordinary characters, so bad or
        // missing ones stay as they are for the strict parser to find.
        out += bytes.substr(i, 2);
        i += 2;
      }
    } else if (c == '\\' && i + 1 < bytes.size()) {
      out += bytes.substr(i, 2);
      i += 2;
    } else {
      out += bytes[i++];
    }
  }
  return out;
}

// The page-file handler driven by Boost.JSON's own parser on AsStrictJson of the input: the
// reference that our reader must agree with on every input (same outcome, same record, same
// handler error).
Status ReferenceRead(std::string_view input, Page* page, PageSummary* summary) {
  const std::string bytes = AsStrictJson(input);
  // The last two arguments go to the handler's constructor. Callers pass either a page or a
  // summary and null for the other, as this one handler serves both kinds of read.
  boost::json::basic_parser<internal::PageFileReader> parser(boost::json::parse_options{}, page,
                                                             summary);
  boost::json::error_code ec;
  // The false says that no more input follows, so a document cut short is an error and not a
  // request for more bytes.
  const std::size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
  // The handler's message is looked at before ec, because a handler that refuses also stops the
  // parser. In the other order a type error would be reported as a syntax error.
  if (!parser.handler().error().empty()) return Error{parser.handler().error()};
  if (ec) return Error{"page file is not valid JSON: " + ec.message()};
  // The parser stops without an error after one complete value and returns how many bytes it took.
  // A smaller count than the input means that something follows, as in {"Name":"x"}{"Name":"y"}.
  if (used != bytes.size()) return Error{"page file is not valid JSON: extra data"};
  return Status::Ok();
}

// Our reader and the reference agree on `bytes`: both succeed with the same record and summary,
// or both fail, with the same message when the handler refused (a type error or a bad key).
void ExpectAgreesWithReference(std::string_view bytes, const std::string& why) {
  Page ours, theirs;
  // Both pages start with the same name, so the comparison also covers inputs without a Name
  // member, where the earlier value has to stay.
  ours.Name = theirs.Name = "base";
  const Status a = DecodePageFile(bytes, &ours);
  const Status b = ReferenceRead(bytes, &theirs, nullptr);
  // A failed ASSERT leaves this helper but not the caller's loop, so one disagreement doesn't hide
  // later inputs.
  ASSERT_EQ(a.ok(), b.ok()) << why << "\nours: " << a.message() << "\nreference: " << b.message();
  const std::string_view syntax = "page file is not valid JSON: ";
  if (!a.ok()) {
    // Two syntax errors may differ in their wording. As soon as one side reports a type error or a
    // bad key, the messages must be equal, so a type error on one side against a syntax error on
    // the other is a failure.
    if (!a.message().starts_with(syntax) || !b.message().starts_with(syntax)) {
      EXPECT_EQ(a.message(), b.message()) << why;
    }
    return;
  }
  ExpectSameRecord(ours, theirs, why);
  PageSummary s1, s2;
  ASSERT_TRUE(SummarizePageFile(bytes, &s1).ok()) << why;
  ASSERT_TRUE(ReferenceRead(bytes, nullptr, &s2).ok()) << why;
  EXPECT_EQ(s1.text_bytes, s2.text_bytes) << why;
  EXPECT_EQ(s1.num_edits, s2.num_edits) << why;
  EXPECT_EQ(s1.last_edit, s2.last_edit) << why;
  // Without the history: the same record but for the deltas, and the same outcome.
  Page light;
  light.Name = "base";
  ASSERT_TRUE(DecodePageFileParts(bytes, kWithoutHistory, &light).ok()) << why;
  // From here on theirs is cut down step by step to match what each partial read leaves out, first
  // the deltas and then the rendering. The full comparison above has to come before this.
  theirs.Text.Diffs.clear();
  ExpectSameRecord(light, theirs, why + " (without history)");
  // The text alone: the same again but for the rendering, which keeps its earlier value.
  Page text;
  text.Name = "base";
  text.RenderedPage = "kept";
  ASSERT_TRUE(DecodePageFileParts(bytes, kTextOnly, &text).ok()) << why;
  // The page started with "kept", so finding it again shows that the file's rendering was skipped,
  // not merely read as empty.
  theirs.RenderedPage = "kept";
  ExpectSameRecord(text, theirs, why + " (text only)");
  // The rendering alone (a page view).
  Page view;
  view.Name = "base";
  ASSERT_TRUE(DecodePageFileParts(bytes, PageParts{.history = false, .text = false}, &view).ok())
      << why;
  // Read anew, because theirs has lost its deltas and its rendering by now, and the rendering is
  // what this comparison is about.
  Page reference;
  reference.Name = "base";
  ASSERT_TRUE(ReferenceRead(bytes, &reference, nullptr).ok());
  reference.Text.Diffs.clear();
  // The view page started with an empty text and the read leaves the text out, so the expected
  // text is empty even when the file has one.
  reference.Text.CurrentText.clear();
  ExpectSameRecord(view, reference, why + " (rendering only)");
}

// Builds one object around depth - 2 arrays around the number 1, so the number itself sits at
// level depth. Nested(32) has one brace and 30 square brackets before the number, and Nested(33)
// has one bracket more.
std::string Nested(int depth) {
  std::string s = R"({"x":)";
  for (int i = 1; i < depth - 1; ++i) s += "[";
  s += "1";
  for (int i = 1; i < depth - 1; ++i) s += "]";
  return s + "}";
}

TEST(PageFileTest, ReaderAgreesWithBoostJsonOnEdgeCases) {
  // The rows carry no expected outcome. The label says what is tried, and whether it is accepted
  // is decided by the reference parser, so a row passes when both readers give the same answer.
  const struct {
    const char* why;
    std::string json;
  } cases[] = {
      {"every simple escape", R"({"Name":"\" \\ \/ \b \f \n \r \t"})"},
      {"\\u escapes of ASCII, BMP and NUL", R"({"Name":"\u0041\u00e9\u20ac\u0000"})"},
      {"upper-case hex digits", R"({"Name":"\u00E9\uABCD"})"},
      {"a surrogate pair", R"({"Name":"\ud83d\ude00"})"},
      {"a lone leading surrogate", R"({"Name":"\ud83d"})"},
      {"a leading surrogate before a non-escape", R"({"Name":"\ud83dx"})"},
      {"a leading surrogate before another escape", R"({"Name":"\ud83d\n"})"},
      {"two leading surrogates", R"({"Name":"\ud83d\ud83d"})"},
      {"a lone trailing surrogate", R"({"Name":"\ude00"})"},
      {"a short \\u escape", R"({"Name":"\u12"})"},
      {"a bad hex digit", R"({"Name":"\u12g4"})"},
      {"an unknown escape", R"({"Name":"\x41"})"},
      {"a raw control character",
       "{\"Name\":\"a\x01"
       "b\"}"},
      {"a raw tab", "{\"Name\":\"a\tb\"}"},
      {"DEL is not a control character", "{\"Name\":\"a\x7f\"}"},
      {"valid UTF-8 of every length", "{\"Name\":\"\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x99\x82\"}"},
      {"an overlong two-byte form", "{\"Name\":\"\xc0\xaf\"}"},
      {"an overlong three-byte form", "{\"Name\":\"\xe0\x80\xaf\"}"},
      {"an encoded surrogate", "{\"Name\":\"\xed\xa0\x80\"}"},
      {"above U+10FFFF", "{\"Name\":\"\xf4\x90\x80\x80\"}"},
      {"a truncated sequence at the end of a string", "{\"Name\":\"\xe6\xbc\"}"},
      {"invalid UTF-8 in a key",
       "{\"N\xff"
       "ame\":\"x\"}"},
      {"invalid UTF-8 in an ignored member", "{\"Other\":[\"\xff\"]}"},
      {"escapes in a key", R"({"\u004eame":"escaped key"})"},
      {"a long string across the SIMD block boundary",
       "{\"Name\":\"" + std::string(37, 'a') + "\\n" + std::string(40, 'b') + "\"}"},
      {"numbers of every form in ignored members",
       R"({"a":0,"b":-0,"c":12.5e+3,"d":1E-2,"e":-123456789012345678901234567890,"f":[1,2.0,3e9]})"},
      {"a leading zero", R"({"a":01})"},
      {"a lone minus", R"({"a":-})"},
      {"a fraction without digits", R"({"a":1.})"},
      {"an exponent without digits", R"({"a":1e})"},
      {"a fraction without a leading digit", R"({"a":.5})"},
      {"a plus sign", R"({"a":+1})"},
      {"an exponent past the int range", R"({"a":1e2147483648})"},
      {"an exponent just inside it", R"({"a":1e2147483647})"},
      {"literals", R"({"IsLocked":true,"IsEncrypted":false,"Meta":null,"x":[true,false,null]})"},
      {"misspelt literals", R"({"IsLocked":tru})"},
      {"truncated literal at the end", R"({"IsLocked":fals)"},
      {"whitespace of every kind", " \t\r\n{ \"Name\" : \"x\" , \"Meta\" :\"m\"\n}\r\n\t "},
      {"other whitespace is not", "{\"Name\":\"x\"}\x0c"},
      {"a trailing comma in an object", R"({"Name":"x",})"},
      {"a trailing comma in an array", R"({"x":[1,]})"},
      {"a comment", R"({"Name":"x"/* c */})"},
      {"two documents", R"({"Name":"x"}{"Name":"y"})"},
      {"nesting at the limit", Nested(32)},
      {"nesting past the limit", Nested(33)},
      {"duplicate members: the last wins",
       R"({"Name":"a","Name":"b","Text":{"Diffs":{"1":"+a","1":"+b"}}})"},
      {"a member with an empty key", R"({"":1,"Name":"x"})"},
      {"a key without a value", R"({"Name"})"},
      {"a missing colon", R"({"Name" "x"})"},
      {"an unquoted key", R"({Name:"x"})"},
      {"an empty array and object", R"({"a":[],"b":{},"Text":{}})"},
      {"an unterminated string", R"({"Name":"abc)"},
      {"a backslash at the very end", "{\"Name\":\"abc\\"},
      {"the BOM is not whitespace", "\xef\xbb\xbf{}"},
  };
  for (const auto& c : cases) ExpectAgreesWithReference(c.json, c.why);
}

TEST(PageFileTest, ReaderAgreesWithBoostJsonOnDamagedPageFiles) {
  // Every prefix and hundreds of one-byte changes of a real page file.
  const std::string golden = ReadGolden();
  // Runs from the empty input up to the whole file, so the cut falls at each position once,
  // including inside escapes, multi-byte characters and literals.
  for (std::size_t n = 0; n <= golden.size(); ++n) {
    ExpectAgreesWithReference(std::string_view(golden).substr(0, n), "prefix " + std::to_string(n));
  }
  // A fixed seed makes the damage the same on each run. The values are reduced with % because the
  // standard fixes the engine's numbers but not those of its distributions, which may differ
  // between libraries.
  std::mt19937 rng(12345);
  // Mostly bytes with a meaning in JSON, so that a single change tends to alter the structure. The
  // others are a control character, \xc3, which starts a two-byte sequence, and \xff, which is not
  // valid UTF-8 anywhere.
  const char replacements[] = {'"', '\\', '{',  '}',    '[',    ']',    ',', ':', 'u',
                               '0', ' ',  '\n', '\x01', '\xc3', '\xff', 'e', '-'};
  for (int i = 0; i < 2000; ++i) {
    std::string damaged = golden;
    const std::size_t at = rng() % damaged.size();
    damaged[at] = replacements[rng() % sizeof replacements];
    // The position and the new byte are enough to rebuild a failing input by hand. The cast makes
    // \xff show as 255 and not as a negative number.
    ExpectAgreesWithReference(damaged, "byte " + std::to_string(at) + " is " +
                                           std::to_string(static_cast<unsigned char>(damaged[at])));
  }
}

TEST(PageFileTest, WithoutHistoryReadsAllButTheDeltas) {
  Page read;
  // The golden file has a name, so "base" must be replaced: leaving out the history must not make
  // the reader skip other members.
  read.Name = "base";
  ASSERT_TRUE(DecodePageFileParts(ReadGolden(), kWithoutHistory, &read).ok());
  Page expected = GoldenRecord();
  expected.Text.CurrentText = "see \"q\" \\ \t\r\n\x01\x1f é \u2028\u2029 \ufffd\ufffd end";
  expected.Text.Diffs.clear();
  ExpectSameRecord(read, expected, "golden without history");
  // The keys and the rendering are still checked: a file that Open refuses is refused here too.
  Page bad;
  EXPECT_EQ(
      DecodePageFileParts(R"({"Text":{"Diffs":{"x":"+a"}}})", kWithoutHistory, &bad).message(),
      "Diffs key \"x\" is not a 64-bit integer");
  EXPECT_EQ(DecodePageFileParts(R"({"Text":{"Diffs":{"x":"+a"}}})", kTextOnly, &bad).message(),
            "Diffs key \"x\" is not a 64-bit integer");
  EXPECT_EQ(DecodePageFileParts(R"({"RenderedPage":7})", kTextOnly, &bad).message(),
            "RenderedPage is not a string");
  // A broken escape inside the skipped rendering still fails the read, so skipping a value doesn't
  // mean passing over its bytes unchecked.
  EXPECT_FALSE(DecodePageFileParts("{\"RenderedPage\":\"\\u12\"}", kTextOnly, &bad).ok());
}

// The bytes WritePageFile hands its sink, joined, and the pieces' count.
std::string Written(const Page& page, const StoredHistory* stored, int* pieces = nullptr) {
  std::string out;
  int count = 0;
  // Each piece is appended at once, as a string_view doesn't own its bytes. Returning Ok tells the
  // writer to go on.
  const Status s = WritePageFile(page, stored, [&](std::string_view piece) {
    out.append(piece);
    ++count;
    return Status::Ok();
  });
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used in
  // a function that returns a string.
  EXPECT_TRUE(s.ok()) << s.message();
  if (pieces != nullptr) *pieces = count;
  return out;
}

// A page file as the writer writes it, of a record with these deltas.
std::string FileWith(std::map<int64_t, std::string> diffs) {
  Page p;
  p.Name = "Notes";
  p.Text.CurrentText = "the text";
  p.Text.Diffs = std::move(diffs);
  p.RenderedPage = "<p>the text</p>";
  return EncodePageFile(p);
}

// The Diffs object of a page file in another writer's hand (the members as given).
std::string HandWritten(std::string_view diffs) {
  // Everything around the Diffs object is spaced unlike the writer's layout, so a row that isn't
  // written through must be judged by its Diffs alone. The writer puts three spaces before a key
  // and two before the closing brace, and most rows keep to that in order to deviate in a single
  // point.
  return std::string(R"({"Name": "Notes", "Text": {"CurrentText": "the text", "Diffs": )") +
         std::string(diffs) + "}}";
}

TEST(PageFileTest, SaveWritesTheStoredHistoryThroughAsTheWholeEncodingWould) {
  // Two neighbouring keys of 19 digits. With equal length and no sign, their order as text is the
  // same as their order as numbers.
  constexpr int64_t k1 = 1766000000000000000, k2 = 1766000000000000001;
  struct Case {
    std::string why;
    std::string file;
    bool through;  // the stored history is written through (else encoded again)
  };
  // Stored bytes can stand in for a new encoding if they are what the writer itself would produce,
  // in the same order. Most false rows break that in one way: an escape spelt otherwise, a
  // repeated key, other spacing, or keys such as 999 and 1766000000000000000, which sort one way
  // as numbers and the other way as text.
  const std::vector<Case> cases = {
      {"deltas as the editor's saves make them", FileWith({{k1, "+one two"}, {k2, "=4\t-3\t+%5Bx%5D"}}),
       true},
      {"every escape the writer uses, in the deltas",
       FileWith({{k1, "\" \\ \n \r \t \x01 \x1f < > & \u2028 \u2029 \x7f"}}), true},
      {"text outside ASCII: two, three and four bytes", FileWith({{k1, "é 日本 😀"}, {k2, "ü"}}),
       true},
      {"a single stored edit", FileWith({{k1, "+a"}}), true},
      {"a long history, most of the file", FileWith([] {
         std::map<int64_t, std::string> d;
         for (int i = 0; i < 200; ++i) d[1766000000000000000 + i] = "=" + std::to_string(i) + "\t+w";
         return d;
       }()),
       true},
      {"an empty history: nothing to write through", FileWith({}), false},
      {"keys the writer sorts as text: a negative one", FileWith({{-5, "x"}, {k1, "+a"}}), false},
      {"keys of different lengths", FileWith({{999, "=1"}, {k1, "+a"}}), false},
      {"written by hand with other spacing", HandWritten(R"({"1766000000000000000": "+a"})"),
       false},
      {"written by hand on one line",
       R"({"Name":"Notes","Text":{"CurrentText":"the text","Diffs":{"1766000000000000000":"+a"}}})",
       false},
      {"a key with a leading zero", HandWritten("{\n   \"01766000000000000000\": \"+a\"\n  }"),
       false},
      {"a key with a plus sign", HandWritten("{\n   \"+1766000000000000000\": \"+a\"\n  }"),
       false},
      {"a key written twice", HandWritten("{\n   \"1766000000000000000\": \"+a\",\n"
                                         "   \"1766000000000000000\": \"+b\"\n  }"),
       false},
      {"keys out of order", HandWritten("{\n   \"1766000000000000001\": \"+a\",\n"
                                        "   \"1766000000000000000\": \"+b\"\n  }"),
       false},
      {"a tab written as \\u0009", HandWritten("{\n   \"1766000000000000000\": \"=1\\u0009+a\"\n  }"),
       false},
      {"an escaped slash", HandWritten("{\n   \"1766000000000000000\": \"+a\\/b\"\n  }"), false},
      {"upper-case hex", HandWritten("{\n   \"1766000000000000000\": \"+\\u003C\"\n  }"), false},
      {"a raw ampersand", HandWritten("{\n   \"1766000000000000000\": \"+a&b\"\n  }"), false},
      {"a raw line separator", HandWritten("{\n   \"1766000000000000000\": \"+\u2028\"\n  }"),
       false},
      {"a byte that is not UTF-8", HandWritten("{\n   \"1766000000000000000\": \"+\xff\"\n  }"),
       false},
      {"an escaped replacement character",
       HandWritten("{\n   \"1766000000000000000\": \"+\\ufffd\"\n  }"), false},
      {"a lone surrogate", HandWritten("{\n   \"1766000000000000000\": \"+\\ud800\"\n  }"), false},
      {"a value of a megabyte", FileWith({{k1, "+" + std::string(1 << 20, 'a')}}), false},
      {"two spaces before the closing brace missing",
       HandWritten("{\n   \"1766000000000000000\": \"+a\"\n}"), false},
  };
  for (const Case& c : cases) {
    Page read;
    StoredHistory stored;
    ASSERT_TRUE(DecodePageFile(c.file, &read, &stored).ok()) << c.why;
    Page plain;
    ASSERT_TRUE(DecodePageFile(c.file, &plain).ok()) << c.why;
    ExpectSameRecord(read, plain, c.why + ": the same record as the plain read");
    // An empty entries list is how the read says that the history can't be written through, and
    // the writer then encodes the deltas from the record.
    EXPECT_EQ(!stored.entries.empty(), c.through) << c.why;
    // Unchanged, then with an edit after the stored ones (the save of the editor).
    EXPECT_EQ(Written(read, &stored), EncodePageFile(read)) << c.why;
    read.Text.Update(read.Text.CurrentText + " more", 1766000000000000100);
    // The result must equal the whole encoding in both kinds of row, so writing the history
    // through is a matter of speed and not visible in the file.
    EXPECT_EQ(Written(read, &stored), EncodePageFile(read)) << c.why << ", edited";
    // Read as the store reads a file for a save, keeping the file's bytes or a copy of the
    // history's.
    Page kept;
    StoredHistory from_file;
    ASSERT_TRUE(DecodePageFileKeeping(std::string(c.file), &kept, &from_file).ok()) << c.why;
    // Compares the bytes of the members and not the buffers, since the two reads may hold them at
    // different offsets in different strings.
    EXPECT_EQ(from_file.members(), stored.members()) << c.why;
    kept.Text.Update(kept.Text.CurrentText + " more", 1766000000000000100);
    EXPECT_EQ(Written(kept, &from_file), EncodePageFile(kept)) << c.why << ", kept";
    if (c.through) {
      // What is written through is the stored bytes (a mark in them shows in the file).
      StoredHistory marked = stored;
      // Changes the last stored byte and leaves the record alone. Had the writer encoded the
      // deltas from the record, the output would still match, so the difference expected below
      // proves that the stored bytes were used. The history isn't empty in these rows, so size - 1
      // is a valid offset.
      marked.bytes[marked.begin + marked.size - 1] = '#';
      EXPECT_NE(Written(read, &marked), EncodePageFile(read)) << c.why;
    }
  }
}

TEST(PageFileTest, ChangedStoredEntriesAreEncodedAgain) {
  constexpr int64_t k1 = 1766000000000000000, k2 = 1766000000000000001;
  const std::string file = FileWith({{k1, "+one"}, {k2, "=3\t+two"}});
  struct Case {
    std::string why;
    // Alters the deltas after the read, when the stored bytes still describe the old ones.
    std::function<void(std::map<int64_t, std::string>&)> change;
  };
  // Each change makes the stored bytes wrong for the record in another way. "+one" becomes "+One"
  // with the same length and key, so comparing counts, keys or lengths would miss it. The added
  // key 5 comes first as a number but last as text, so it can't simply be appended.
  const std::vector<Case> cases = {
      {"a value changed in place, same length", [](auto& d) { d.begin()->second[1] = 'O'; }},
      {"a value made longer", [](auto& d) { d.rbegin()->second += "x"; }},
      {"a key put before the stored ones", [](auto& d) { d.emplace(1765999999999999999, "+z"); }},
      {"the first entry removed", [](auto& d) { d.erase(d.begin()); }},
      {"all removed", [](auto& d) { d.clear(); }},
      {"a key that sorts otherwise added", [](auto& d) { d.emplace(5, "+z"); }},
  };
  for (const Case& c : cases) {
    Page read;
    StoredHistory stored;
    ASSERT_TRUE(DecodePageFile(file, &read, &stored).ok());
    // Without this the test could pass for the wrong reason: with no stored entries, the deltas
    // would be encoded from the record anyway.
    ASSERT_FALSE(stored.entries.empty());
    c.change(read.Text.Diffs);
    EXPECT_EQ(Written(read, &stored), EncodePageFile(read)) << c.why;
  }
}

TEST(PageFileTest, BigRecordsGoToTheSinkInPieces) {
  // Texts of several megabytes whose characters of two, three and four bytes, bytes that are
  // not UTF-8, line separators and escapes fall on every position around the cuts.
  std::mt19937 random(7);
  // The atoms are 1 to 4 bytes long, so the offsets drift and a cut at a fixed distance can land
  // inside a character. "\x80" is a continuation byte with nothing before it, which must not be
  // mistaken for the rest of a character that was cut.
  const std::vector<std::string> atoms = {"a", "é", "日", "😀", "\xff", "\u2028", "\n", "<", "\x80"};
  std::string big;
  while (big.size() < (std::size_t{3} << 20) + 5) big += atoms[random() % atoms.size()];
  Page p;
  p.Name = "Big";
  p.Text.CurrentText = big;
  // substr counts bytes and may end in the middle of a character, which adds one more incomplete
  // sequence right before the closing quote.
  p.Text.Diffs = {{1766000000000000000, "+" + big.substr(0, 1500000)}};
  // Dropping 7 bytes shifts the same content, so cuts fall on other places than in the text.
  p.RenderedPage = big.substr(7);
  int pieces = 0;
  const std::string expected = EncodePageFile(p);
  // (Compared as a truth value: the report of two texts of megabytes that differ is too big.)
  const std::string written = Written(p, nullptr, &pieces);
  // The form of mismatch with both ends is needed because the two strings may differ in length.
  EXPECT_TRUE(written == expected) << "first difference at byte "
                                   << std::mismatch(written.begin(), written.end(),
                                                    expected.begin(), expected.end())
                                              .first -
                                          written.begin();
  // The three values alone come to about 7.8 million bytes before escaping, so fewer than 8 pieces
  // would mean that big parts of the record were gathered in memory first.
  EXPECT_GE(pieces, 8) << "a record of " << expected.size() << " bytes in one piece";
  // A small record stays one piece.
  EXPECT_EQ(Written(GoldenRecord(), nullptr, &pieces), EncodePageFile(GoldenRecord()));
  // The call above has overwritten the count of the big record, so this is the number of pieces
  // for the golden record.
  EXPECT_EQ(pieces, 1);
}

}  // namespace
}  // namespace velto::page
