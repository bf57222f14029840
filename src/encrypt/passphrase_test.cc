/*
 * Exercises hashing and checking together: a test usually locks with HashPassword and then tries
 * CheckPasswordHash with the same or another passphrase. Fixed bcrypt strings stand beside these
 * round trips, so that a change in how passphrases are handed to the library shows up even if both
 * functions change alike. Refusals are compared by exact message, because a wrong passphrase, a
 * NUL and an unusable stored hash must stay distinguishable.
 */
#include "encrypt/passphrase.h"

#include <gtest/gtest.h>

#include <string>

#include "encrypt/hex.h"

namespace velto::encrypt {
namespace {

constexpr int kLowCost = 4;  // the cost is not the point of most tests here

// A failed decode gives an empty string, so the prefix checks built on it fail with a message and
// no error result is dereferenced.
std::string Decoded(const std::string& stored) {
  auto r = HexDecode(stored);
  return r.ok() ? *r : "";
}

TEST(PassphraseTest, StoredFormIsHexOfA2aBcryptString) {
  auto stored = HashPassword("secret", kLowCost);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored->size(), 120u);
  EXPECT_EQ(stored->find_first_not_of("0123456789abcdef"), std::string::npos) << *stored;
  // The cost is written with two digits, so 4 appears as "04".
  EXPECT_TRUE(Decoded(*stored).starts_with("$2a$04$")) << Decoded(*stored);
  auto again = HashPassword("secret", kLowCost);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*stored, *again) << "each hash has its own salt";
}

// Leaves the cost argument out so that the default applies. Cost 14 means 2^14 = 16384 rounds
// against 16 at kLowCost, which makes this test far slower than its neighbours.
TEST(PassphraseTest, DefaultCostIs14) {
  auto stored = HashPassword("secret");
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_TRUE(Decoded(*stored).starts_with("$2a$14$")) << Decoded(*stored);
  EXPECT_TRUE(CheckPasswordHash("secret", *stored).ok());
}

TEST(PassphraseTest, MatchesOnlyTheRightPassphrase) {
  // Both are 80 bytes long and first differ at index 72, just past what bcrypt reads.
  const std::string long_a = std::string(72, 'p') + "AAAAAAAA";
  const std::string long_b = std::string(72, 'p') + "BBBBBBBB";
  // The X sits at index 71, the last byte that still counts, so together with the pair above it
  // pins the limit from both sides.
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
    // A mismatch has to be reported as such; another error would mean that the stored hash was
    // refused and the passphrase never compared.
    if (!c.match) {
      EXPECT_EQ(s.message(), "passphrase does not match") << c.why;
    }
  }
}

// A published bcrypt vector: hashes made elsewhere check here, at the cost stored in them.
TEST(PassphraseTest, ChecksAHashMadeElsewhere) {
  // The stored cost is 5, which is neither the default nor kLowCost, so a match shows that the
  // cost is taken from the string.
  const std::string stored =
      HexEncode("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");
  EXPECT_TRUE(CheckPasswordHash("U*U", stored).ok());
  EXPECT_FALSE(CheckPasswordHash("U*V", stored).ok());
}

// Passphrases of any length lock and unlock. Only their first 72 bytes reach bcrypt, as before:
// a hash stored from a long passphrase (this one made by libxcrypt from all 100 bytes) still
// checks, and so does any passphrase with the same first 72 bytes, however long.
TEST(PassphraseTest, AnyLengthLocksAndUnlocks) {
  std::string alphabet;
  // The shift binds tighter than the comparison, so the loop runs 2^20 times and yields 1 MiB of
  // repeating a to z.
  for (int i = 0; i < 1 << 20; ++i) alphabet += static_cast<char>('a' + i % 26);
  const std::string stored_100 =
      HexEncode("$2a$04$abcdefghijklmnopqrstuup5OpK2YVWOf8zhcTL0LOco4/tHSabd2");
  const struct {
    const char* why;
    std::size_t length;
  } cases[] = {
      {"72 bytes, all that bcrypt reads", 72},
      {"100 bytes, as stored above", 100},
      {"511 bytes, the most the library took", 511},
      {"512 bytes, refused by the library on its own", 512},
      {"4 KiB", 4096},
      {"1 MiB", 1 << 20},
  };
  for (const auto& c : cases) {
    // All lengths in the table are at least 72, so the phrases share their first 72 bytes and the
    // one fixed hash has to match them all.
    const std::string phrase = alphabet.substr(0, c.length);
    auto stored = HashPassword(phrase, kLowCost);
    ASSERT_TRUE(stored.ok()) << c.why << ": " << stored.error().message;
    EXPECT_TRUE(CheckPasswordHash(phrase, *stored).ok()) << c.why;
    EXPECT_TRUE(CheckPasswordHash(phrase, stored_100).ok()) << c.why << ": same first 72 bytes";
    // The phrase starts with 'a' and this one with 'z', so they differ within the bytes that
    // count, whatever the length.
    EXPECT_EQ(CheckPasswordHash(std::string(c.length, 'z'), *stored).message(),
              "passphrase does not match")
        << c.why;
  }
}

// The library reads a C string, so a NUL would end the passphrase early ("right\0x" would open
// a lock of "right", "\0secret" one of ""): both functions refuse such a passphrase.
TEST(PassphraseTest, RefusesAPassphraseHoldingNul) {
  using namespace std::string_literals;
  // These are the locks that the phrases below would open if they were cut at their NUL.
  auto right = HashPassword("right", kLowCost);
  auto empty = HashPassword("", kLowCost);
  ASSERT_TRUE(right.ok() && empty.ok());
  // The s suffix keeps the bytes after the NUL; a plain literal converted to std::string would end
  // at it and the case would test nothing.
  const struct {
    const char* why;
    std::string phrase;
    std::string stored;
  } cases[] = {
      {"text after the NUL", "right\0x"s, *right},
      {"a NUL first", "\0secret"s, *empty},
      {"a lone NUL", "\0"s, *empty},
      {"a NUL at the end", "right\0"s, *right},
  };
  for (const auto& c : cases) {
    Result<std::string> hashed = HashPassword(c.phrase, kLowCost);
    ASSERT_FALSE(hashed.ok()) << c.why;
    EXPECT_EQ(hashed.error().message, "passphrase holds a NUL byte") << c.why;
    EXPECT_EQ(CheckPasswordHash(c.phrase, c.stored).message(), "passphrase holds a NUL byte")
        << c.why;
  }
}

TEST(PassphraseTest, BadStoredHashesNeverMatch) {
  auto good = HashPassword("pw", kLowCost);
  ASSERT_TRUE(good.ok());
  // The cases fail at successive checks. 119 digits are odd and do not decode; 100 digits decode
  // to 50 characters, not 60. The other method's string is padded with 26 characters to exactly
  // 60, so its prefix is what gets it refused. The cost of 99 has the right length and prefix and
  // is refused by the library.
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
