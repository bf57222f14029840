/*
 * Checks the base 32 coder, the page file names built on it and the path helpers, mostly from
 * tables of cases. The checks are EXPECT ones, so a failing case does not hide those after it, and
 * in the loops each failure prints its input or its reason. Partial text from bad input is checked
 * as closely as the error, because DecodeFileName returns it.
 */
#include <gtest/gtest.h>

#include "page/page.h"
#include "page/path.h"

namespace velto::page {
namespace {

TEST(Base32Test, EncodesAndDecodesTheStandardVectors) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {
      // RFC 4648 test vectors: every padding length.
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
      {"hi", "NBUQ===="},  // the page hi lives in NBUQ====.json
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeToBase32(c.plain), c.encoded) << c.plain;
    Base32Decoded d = decodeFromBase32(c.encoded);
    EXPECT_TRUE(d.status.ok()) << c.encoded << ": " << d.status.message();
    EXPECT_EQ(d.text, c.plain) << c.encoded;
  }
  std::string all;
  // Each byte value, zero included, must survive the round trip. 256 is 51 groups of five and one
  // byte more, so the last group is padded.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(decodeFromBase32(encodeToBase32(all)).text, all);
}

// Offsets count from the start of the input. A last group that is cut short is reported at the
// input's length, 10 for MZXW6YTBOI, and a wrong character at its own place. MZX===== is reported
// at 3, where its padding starts: three characters carry 15 bits, which is not a whole number of
// bytes.
TEST(Base32Test, BadInputKeepsTheWholeGroupsBeforeTheError) {
  const struct {
    const char* why;
    const char* encoded;
    const char* text;  // the bytes decoded so far
    const char* error;
  } cases[] = {
      {"lower-case letters are not in the alphabet", "MZXW6YTBoi======", "fooba",
       "illegal base32 data at input byte 8"},
      {"missing padding", "MZXW6YTBOI", "fooba", "illegal base32 data at input byte 10"},
      {"padding in a group before the last", "MY======MY======", "",
       "illegal base32 data at input byte 2"},
      {"padding too early in the group", "M=======", "", "illegal base32 data at input byte 1"},
      {"a padding length no byte count gives", "MZX=====", "",
       "illegal base32 data at input byte 3"},
      {"data after padding", "MY====A=", "", "illegal base32 data at input byte 6"},
      {"the digits 0 1 8 9 are not in the alphabet", "MZXW6YT0", "",
       "illegal base32 data at input byte 7"},
  };
  for (const auto& c : cases) {
    Base32Decoded d = decodeFromBase32(c.encoded);
    EXPECT_EQ(d.status.message(), c.error) << c.why;
    EXPECT_FALSE(d.status.ok()) << c.why;
    EXPECT_EQ(d.text, c.text) << c.why;
  }
}

TEST(FileNameTest, LowerCasesThenEncodes) {
  const struct {
    const char* why;
    const char* name;
    // A std::string, since some expected names are computed with encodeToBase32, which the tests
    // above check against fixed vectors.
    std::string file;
  } cases[] = {
      {"the documented example", "hi", "NBUQ====.json"},
      {"case is ignored", "HI", "NBUQ====.json"},
      {"mixed case", "Hi", "NBUQ====.json"},
      {"the empty name", "", ".json"},
      {"non-ASCII upper case maps too (É to é)", "É", encodeToBase32("é") + ".json"},
      {"Greek capital sigma maps to the plain small sigma", "Σ", encodeToBase32("σ") + ".json"},
      {"characters without case stay", "a b/c?", encodeToBase32("a b/c?") + ".json"},
      {"a byte that is not UTF-8 stands for U+FFFD", "A\xff",
       encodeToBase32("a\xef\xbf\xbd") + ".json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileName(c.name), c.file) << c.why;
  }
  EXPECT_EQ(DecodeFileName("NBUQ====.json"), "hi");
  EXPECT_EQ(DecodeFileName("NBUQ====.json.corrupt-5"), "hi");
  // The first eight characters give "fooba"; the two left over are an incomplete group and add
  // nothing.
  EXPECT_EQ(DecodeFileName("MZXW6YTBOI.json"), "fooba") << "partial decode is the name";
  // The part before the dot has five characters, less than one group, so no byte is decoded.
  EXPECT_EQ(DecodeFileName("notes.txt"), "") << "not base 32 at all";
}

// A ".." cancels the name before it. With none left it stays in a relative path, so a/b/../../..
// ends as "..", but is dropped at the root, so /../a becomes /a.
TEST(PathTest, CleansLikeALexicalPathCleaner) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"data/NBUQ====.json", "data/NBUQ====.json"},
      {"data//x", "data/x"},
      {"data/./x", "data/x"},
      {"data/", "data"},
      {"./data/../x", "x"},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"/", "/"},
      {"//a//b/", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  // Joined paths come out clean as well: doubled slashes and "./" disappear, and an empty folder
  // adds no leading slash, which would make the path absolute.
  EXPECT_EQ(JoinPath("data", "x.json"), "data/x.json");
  EXPECT_EQ(JoinPath("data/", "/x.json"), "data/x.json");
  EXPECT_EQ(JoinPath("", "x.json"), "x.json");
  EXPECT_EQ(JoinPath("/tmp/d/", "./x"), "/tmp/d/x");
  EXPECT_EQ(FolderOf("data/x.json"), "data");
  // A bare file name gives ".", and a file at the root keeps "/" rather than an empty folder.
  EXPECT_EQ(FolderOf("x.json"), ".");
  EXPECT_EQ(FolderOf("/x.json"), "/");
}

}  // namespace
}  // namespace velto::page
