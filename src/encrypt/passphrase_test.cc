#include "encrypt/passphrase.h"

#include <gtest/gtest.h>

#include <string>

#include "encrypt/hex.h"

namespace velto::encrypt {
namespace {

constexpr int kLowCost = 4;  // the cost is not the point of most tests here

std::string Decoded(const std::string& stored) {
  auto r = HexDecode(stored);
  return r.ok() ? *r : "";
}

TEST(PassphraseTest, StoredFormIsHexOfA2aBcryptString) {
  auto stored = HashPassword("secret", kLowCost);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored->size(), 120u);
  EXPECT_EQ(stored->find_first_not_of("0123456789abcdef"), std::string::npos) << *stored;
  EXPECT_TRUE(Decoded(*stored).starts_with("$2a$04$")) << Decoded(*stored);
  auto again = HashPassword("secret", kLowCost);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*stored, *again) << "each hash has its own salt";
}

TEST(PassphraseTest, DefaultCostIs14) {
  auto stored = HashPassword("secret");
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_TRUE(Decoded(*stored).starts_with("$2a$14$")) << Decoded(*stored);
  EXPECT_TRUE(CheckPasswordHash("secret", *stored).ok());
}

TEST(PassphraseTest, MatchesOnlyTheRightPassphrase) {
  const std::string long_a = std::string(72, 'p') + "AAAAAAAA";
  const std::string long_b = std::string(72, 'p') + "BBBBBBBB";
  const std::string differs_at_72 = std::string(71, 'p') + "X" + "AAAAAAAA";
  const struct {
    const char* why;
    std::string locked_with;
    std::string tried;
    bool match;
  } cases[] = {
      {"same passphrase", "hunter2", "hunter2", true},
      {"another passphrase", "hunter2", "hunter3", false},
      {"case matters", "Secret", "secret", false},
      {"empty passphrase locks and unlocks", "", "", true},
      {"empty does not open a non-empty lock", "x", "", false},
      {"multi-byte passphrase", "pässwört", "pässwört", true},
      {"only the first 72 bytes count", long_a, long_b, true},
      {"a change inside the first 72 bytes counts", long_a, differs_at_72, false},
  };
  for (const auto& c : cases) {
    auto stored = HashPassword(c.locked_with, kLowCost);
    ASSERT_TRUE(stored.ok()) << c.why;
    Status s = CheckPasswordHash(c.tried, *stored);
    EXPECT_EQ(s.ok(), c.match) << c.why << ": " << s.message();
    if (!c.match) {
      EXPECT_EQ(s.message(), "passphrase does not match") << c.why;
    }
  }
}

// A published bcrypt vector: hashes made elsewhere check here, at the cost stored in them.
TEST(PassphraseTest, ChecksAHashMadeElsewhere) {
  const std::string stored =
      HexEncode("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");
  EXPECT_TRUE(CheckPasswordHash("U*U", stored).ok());
  EXPECT_FALSE(CheckPasswordHash("U*V", stored).ok());
}

TEST(PassphraseTest, BadStoredHashesNeverMatch) {
  auto good = HashPassword("pw", kLowCost);
  ASSERT_TRUE(good.ok());
  const struct {
    const char* why;
    std::string stored;
    const char* error;
  } cases[] = {
      {"not hexadecimal", "zz" + good->substr(2), "stored hash is not hexadecimal"},
      {"odd number of digits", good->substr(1), "stored hash is not hexadecimal"},
      {"empty (a page never locked)", "", "stored hash is not a bcrypt hash"},
      {"hex of a hash cut short", good->substr(0, 100), "stored hash is not a bcrypt hash"},
      {"hex of another crypt method",
       HexEncode("$1$saltsalt$qjXMvbEw8oaL.CzflDugX/" + std::string(26, 'x')),
       "stored hash is not a bcrypt hash"},
      {"hex of a bcrypt string with a bad cost",
       HexEncode("$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"),
       "stored hash is not a bcrypt hash"},
  };
  for (const auto& c : cases) {
    Status s = CheckPasswordHash("pw", c.stored);
    ASSERT_FALSE(s.ok()) << c.why;
    EXPECT_EQ(s.message(), c.error) << c.why;
  }
}

}  // namespace
}  // namespace velto::encrypt
