/*
 * Checks the hexadecimal codec first and then the sealing built on it, through the public
 * functions alone. The sealing tests make their own sealed texts, since a random nonce rules out
 * fixed expected output, and then open them unchanged, in upper case or damaged. Failures are
 * compared by exact message, which shows whether decoding, the length check or the authentication
 * refused the text.
 */
#include "encrypt/encrypt.h"

#include <gtest/gtest.h>

#include <string>

#include "encrypt/hex.h"

namespace velto::encrypt {
namespace {

// An empty string passes as well, because no offending character is found; the size check in the
// round-trip test rules that case out.
bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(HexTest, RoundTripsEveryByteAndReadsEitherCase) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  auto lower = HexDecode(hex);
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(*lower, all);
  auto upper = HexDecode("DEADbeef");
  ASSERT_TRUE(upper.ok());
  // The literal is compared as a C string, which works because none of its four bytes is zero.
  EXPECT_EQ(*upper, "\xde\xad\xbe\xef");
}

TEST(HexTest, RefusesBadDigitsAndOddLengths) {
  const struct {
    const char* hex;
    const char* error;
  } cases[] = {
      {"abc", "odd length hex string"},
      {"0g", "invalid hex digit at position 1"},
      {"00 1", "invalid hex digit at position 2"},  // a bad digit is named before the length
      {"0x12", "invalid hex digit at position 1"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.hex);
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_EQ(r.error().message, c.error) << c.hex;
  }
}

TEST(EncryptStringTest, RoundTripsWithFreshLowerCaseHex) {
  const struct {
    const char* why;
    std::string plain;
    std::string pass;
  } cases[] = {
      {"empty text", "", "pw"},
      {"empty passphrase is a passphrase too", "some text", ""},
      {"multi-byte characters keep their bytes", "é 漢字 🙂\n\ttab", "pässwört"},
      {"binary bytes", std::string("\0\xff\x80", 3), "k"},
  };
  for (const auto& c : cases) {
    auto a = EncryptString(c.plain, c.pass);
    auto b = EncryptString(c.plain, c.pass);
    ASSERT_TRUE(a.ok() && b.ok()) << c.why;
    // The nonce takes 12 bytes and the tag 16, so the empty text seals to 56 digits and the three
    // binary bytes to 62.
    EXPECT_EQ(a->size(), 2 * (28 + c.plain.size())) << c.why;
    EXPECT_TRUE(IsLowerHex(*a)) << c.why << ": " << *a;
    // Text and key are the same in both calls, so the nonce is what sets the results apart.
    EXPECT_NE(*a, *b) << c.why << ": nonces must be fresh";
    for (const std::string& sealed : {*a, *b}) {
      auto opened = DecryptString(sealed, c.pass);
      ASSERT_TRUE(opened.ok()) << c.why << ": " << opened.error().message;
      EXPECT_EQ(*opened, c.plain) << c.why;
    }
  }
}

TEST(EncryptStringTest, UpperCaseHexOpensLikeLowerCase) {
  auto sealed = EncryptString("Shopping list", "pw");
  ASSERT_TRUE(sealed.ok());
  std::string upper = *sealed;
  // The cast to unsigned char keeps the argument in the range std::toupper accepts, since a plain
  // char may be negative.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto opened = DecryptString(upper, "pw");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(*opened, "Shopping list");
}

TEST(EncryptStringTest, WrongPassphraseAndEveryChangedDigitFail) {
  auto sealed = EncryptString("hi", "right");
  ASSERT_TRUE(sealed.ok());
  auto wrong = DecryptString(*sealed, "wrong");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "message authentication failed");
  // Every digit: nonce, ciphertext and tag are all covered by the authentication.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string damaged = *sealed;
    // The replacement is a different but valid digit: '0' becomes '1' and anything else becomes
    // '0'. The text therefore still decodes, and the refusal has to come from the authentication.
    damaged[i] = damaged[i] == '0' ? '1' : '0';
    auto r = DecryptString(damaged, "right");
    ASSERT_FALSE(r.ok()) << "digit " << i;
    EXPECT_EQ(r.error().message, "message authentication failed") << "digit " << i;
  }
}

TEST(EncryptStringTest, DamagedFormsFailWithNoText) {
  auto sealed = EncryptString("x", "pw");
  ASSERT_TRUE(sealed.ok());
  // One byte seals to 58 digits, so dropping the first leaves 57, an odd number. 22 digits decode
  // to 11 bytes, one short of the nonce, while 24 digits are a whole nonce without a tag and get
  // as far as the authentication.
  const struct {
    const char* why;
    std::string text;
    const char* error;
  } cases[] = {
      {"odd number of digits", sealed->substr(1), "odd length hex string"},
      {"a character that is not a digit", "zz" + sealed->substr(2),
       "invalid hex digit at position 0"},
      {"fewer than 24 digits", std::string(22, 'a'), "sealed data is shorter than the nonce"},
      {"empty text", "", "sealed data is shorter than the nonce"},
      {"a nonce and nothing else", sealed->substr(0, 24), "message authentication failed"},
      {"tag cut short", sealed->substr(0, sealed->size() - 2), "message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = DecryptString(c.text, "pw");
    ASSERT_FALSE(r.ok()) << c.why;
    EXPECT_EQ(r.error().message, c.error) << c.why;
  }
}

}  // namespace
}  // namespace velto::encrypt
