/*
 * Tests sealing and opening through the public functions alone. It covers round trips, a fixed
 * vector that ties the layout to the standard cipher, and refusals with their exact error
 * messages. The tests share one constant key and otherwise build their own data, so they can run
 * in any order.
 */
#include "vaultra/vaultra.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::vaultra {
namespace {

// Turns each pair of hex digits into one byte, so "cea7" gives two bytes; an odd last digit is
// dropped, and std::stoi throws if a pair does not start with a number.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

const std::string kKey(32, '\x07');

TEST(VaultraTest, RoundTripsWithFreshNonces) {
  // The last text needs its explicit length of 4, since it begins with a zero byte that would
  // otherwise end it at once. The empty one covers the case where no text reaches the cipher.
  for (const std::string& plain : {std::string(), std::string("hello"), std::string(1000, 'x'),
                                   std::string("\0\xff\xc3\xa9", 4)}) {
    auto a = Encrypt(plain, kKey);
    auto b = Encrypt(plain, kKey);
    ASSERT_TRUE(a.ok()) << a.error().message;
    ASSERT_TRUE(b.ok()) << b.error().message;
    EXPECT_EQ(a->size(), plain.size() + kNonceSize + kTagSize);
    EXPECT_NE(a->substr(0, kNonceSize), b->substr(0, kNonceSize)) << "nonce reused";
    for (const std::string* sealed : {&*a, &*b}) {
      auto opened = Decrypt(*sealed, kKey);
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      EXPECT_EQ(*opened, plain);
    }
  }
}

// NIST GCM test case 14 (256-bit zero key, zero nonce, 16 zero bytes): proves the layout is
// nonce | ciphertext | tag of standard AES-256-GCM, not something merely self-consistent.
TEST(VaultraTest, OpensAStandardTestVector) {
  const std::string key(32, '\0');
  const std::string sealed = Unhex("000000000000000000000000") +
                             Unhex("cea7403d4d606b6e074ec5d3baf39d18") +
                             Unhex("d0d1c8a799996bf0265b98b5d48ab919");
  auto opened = Decrypt(sealed, key);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(*opened, std::string(16, '\0'));
}

TEST(VaultraTest, RefusesBadKeysAndDamagedData) {
  auto sealed = Encrypt("secret text", kKey);
  ASSERT_TRUE(sealed.ok());
  std::string other_key = kKey;
  // Changes one bit, 0x07 to 0x06, so the key keeps its valid length and only the tag check can
  // refuse it.
  other_key[31] ^= 1;
  struct Case {
    const char* why;
    std::string sealed;
    std::string key;
    std::string error;
  };
  // Works on a copy, so each case has a single changed bit and the sealed original stays intact.
  auto flip = [&](std::size_t i) {
    std::string s = *sealed;
    s[i] ^= 0x01;
    return s;
  };
  // The 11-byte text seals to 39 bytes: nonce at 0 to 11, ciphertext at 12 to 22, tag at 23 to 38.
  // The flips at 0, 15 and 38 therefore hit one part each. Cutting off one byte leaves 38, enough
  // to pass the length checks, so the shifted tag is what fails.
  const Case cases[] = {
      {"wrong key", *sealed, other_key, "message authentication failed"},
      {"changed nonce byte", flip(0), kKey, "message authentication failed"},
      {"changed ciphertext byte", flip(kNonceSize + 3), kKey, "message authentication failed"},
      {"changed tag byte", flip(sealed->size() - 1), kKey, "message authentication failed"},
      {"tag cut off", sealed->substr(0, sealed->size() - 1), kKey, "message authentication failed"},
      {"only a nonce", sealed->substr(0, kNonceSize), kKey, "message authentication failed"},
      {"shorter than the nonce", sealed->substr(0, kNonceSize - 1), kKey,
       "sealed data is shorter than the nonce"},
      {"empty", "", kKey, "sealed data is shorter than the nonce"},
      {"short key", *sealed, std::string(16, 'k'), "key must be 32 bytes, not 16"},
      {"long key", *sealed, std::string(33, 'k'), "key must be 32 bytes, not 33"},
  };
  for (const Case& c : cases) {
    auto opened = Decrypt(c.sealed, c.key);
    // Stops the test on an unexpected success, before the error is read from a result that holds
    // none.
    ASSERT_FALSE(opened.ok()) << c.why;
    EXPECT_EQ(opened.error().message, c.error) << c.why;
  }
  auto bad = Encrypt("x", std::string(31, 'k'));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "key must be 32 bytes, not 31");
}

}  // namespace
}  // namespace velto::vaultra
