/*
 * Derives a key from the passphrase and puts vaultra's sealing into hexadecimal text: sealing
 * encrypts and then encodes, opening decodes and then decrypts, and a failed step returns its own
 * error.
 */
#include "encrypt/encrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "encrypt/hex.h"
#include "vaultra/vaultra.h"

namespace velto::encrypt {
namespace {

// The AES key of a passphrase; wiped by its owner when done.
std::string KeyOf(std::string_view passphrase) {
  std::string key(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_Digest(passphrase.data(), passphrase.size(), reinterpret_cast<unsigned char*>(key.data()),
                 &len, EVP_sha256(), nullptr) != 1) {
    return {};  // vaultra then refuses the empty key
  }
  // The buffer has room for the longest digest OpenSSL makes; SHA-256 fills 32 bytes, and the rest
  // must go or it would become part of the key.
  key.resize(len);
  return key;
}

struct WipedKey {
  explicit WipedKey(std::string_view passphrase) : key(KeyOf(passphrase)) {}
  ~WipedKey() { OPENSSL_cleanse(key.data(), key.size()); }
  std::string key;
};

}  // namespace

Result<std::string> EncryptString(std::string_view plaintext, std::string_view passphrase) {
  WipedKey k(passphrase);
  auto sealed = vaultra::Encrypt(plaintext, k.key);
  if (!sealed.ok()) return sealed.error();
  return HexEncode(*sealed);
}

Result<std::string> DecryptString(std::string_view sealed_text, std::string_view passphrase) {
  // Text that does not decode returns here, before a key is derived.
  auto sealed = HexDecode(sealed_text);
  if (!sealed.ok()) return sealed.error();
  WipedKey k(passphrase);
  return vaultra::Decrypt(*sealed, k.key);
}

}  // namespace velto::encrypt
