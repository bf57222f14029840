/*
 * Hashes passphrases with bcrypt and checks them against stored hashes; both paths refuse a NUL
 * first and then meet in Scratch. Hashing builds a setting from the cost and a random salt, while
 * checking passes the decoded stored string itself as the setting. IsBcryptPrefix screens the new
 * hash in one path and the stored one in the other.
 */
#include "encrypt/passphrase.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "encrypt/hex.h"

namespace velto::encrypt {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kBcryptLength = 60;

// Holds the NUL-terminated copy of the bytes of the passphrase that bcrypt reads and the
// library's work area, and wipes both.
class Scratch {
 public:
  explicit Scratch(std::string_view passphrase)
      : phrase_(passphrase.substr(0, kBcryptPassphraseBytes)),
        data_(std::make_unique<crypt_data>()) {
    std::memset(data_.get(), 0, sizeof(crypt_data));
  }
  ~Scratch() {
    OPENSSL_cleanse(phrase_.data(), phrase_.size());
    OPENSSL_cleanse(data_.get(), sizeof(crypt_data));
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The bcrypt string for `setting`, or nullptr when the library refuses it.
  const char* Crypt(const char* setting) {
    // The result points into data_, so it must be used before this object is destroyed.
    const char* out = crypt_rn(phrase_.c_str(), setting, data_.get(), sizeof(crypt_data));
    if (out == nullptr || out[0] == '*') return nullptr;
    return out;
  }

 private:
  std::string phrase_;
  std::unique_ptr<crypt_data> data_;
};

// Looks at length and method alone; a bad cost such as "$2a$99$" passes here and is left for the
// library to refuse.
bool IsBcryptPrefix(std::string_view hash) {
  return hash.size() == kBcryptLength &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

}  // namespace

bool HoldsNul(std::string_view passphrase) {
  return passphrase.find('\0') != std::string_view::npos;
}

Result<std::string> HashPassword(std::string_view passphrase, int cost) {
  if (HoldsNul(passphrase)) return Error{kNulInPassphrase};
  const Error failed{"could not hash the passphrase"};
  unsigned char salt[kSaltBytes];
  // The cost is tested first, so a bad one draws no random bytes and a negative one never reaches
  // the unsigned cast below.
  if (cost < 4 || cost > 31 || RAND_bytes(salt, sizeof salt) != 1) return failed;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost),
                       reinterpret_cast<const char*>(salt), sizeof salt, setting,
                       sizeof setting) == nullptr) {
    return failed;
  }
  Scratch scratch(passphrase);
  const char* hash = scratch.Crypt(setting);
  if (hash == nullptr || !IsBcryptPrefix(hash)) return failed;
  // The text is encoded into its own string before scratch is destroyed and wipes the buffer
  // behind hash.
  return HexEncode(hash);
}

Status CheckPasswordHash(std::string_view passphrase, std::string_view stored_hash) {
  if (HoldsNul(passphrase)) return Error{kNulInPassphrase};
  auto decoded = HexDecode(stored_hash);
  if (!decoded.ok()) return Error{"stored hash is not hexadecimal"};
  const std::string& expected = *decoded;
  const Error not_bcrypt{"stored hash is not a bcrypt hash"};
  // Other crypt(3) methods would be accepted by the library; a lock hash is bcrypt only.
  if (!IsBcryptPrefix(expected) || expected.find('\0') != std::string::npos) return not_bcrypt;
  Scratch scratch(passphrase);
  // bcrypt reads the method, cost and salt from the front of the stored string, so the right
  // passphrase reproduces all 60 characters.
  const char* hash = scratch.Crypt(expected.c_str());
  if (hash == nullptr) return not_bcrypt;
  // The length test comes first so that the comparison cannot read past the end of hash.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (std::strlen(hash) != expected.size() ||
      CRYPTO_memcmp(hash, expected.data(), expected.size()) != 0) {
    return Error{"passphrase does not match"};
  }
  return Status::Ok();
}

}  // namespace velto::encrypt
