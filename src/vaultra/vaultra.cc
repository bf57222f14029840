/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. Both directions
 * check the key length first, then choose the cipher, set the nonce length, load key and nonce,
 * and feed the text in pieces. Sealing reads the tag out at the end, while opening hands the
 * stored tag in and lets the final step compare it. Each call makes its own cipher context, so
 * concurrent calls share no cipher state.
 */
#include "vaultra/vaultra.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace velto::vaultra {
namespace {

// Lets the unique_ptr free the context on the early error returns as well as on success.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// EVP takes int lengths; texts may be larger, so feed them in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

Status CheckKey(std::string_view key) {
  if (key.size() != kKeySize) {
    return Error{"key must be 32 bytes, not " + std::to_string(key.size())};
  }
  return Status::Ok();
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The offset may equal the string's size, as in the final step of Decrypt, where GCM has no more
// bytes to write.
unsigned char* Bytes(std::string& s, std::size_t offset) {
  return reinterpret_cast<unsigned char*>(s.data()) + offset;
}

}  // namespace

Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  if (Status s = CheckKey(key); !s) return s.error();
  // Sized once for the whole layout so that each part is written in place: a 5-byte text gives 12
  // + 5 + 16 = 33 bytes, with ciphertext from offset 12 and the tag from 17.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  // Repeating a nonce under one key breaks GCM, so a failed random source must end the call here
  // instead of sealing with the zero bytes already in the buffer.
  if (RAND_bytes(Bytes(out, 0), static_cast<int>(kNonceSize)) != 1) {
    return Error{"secure random source failed"};
  }
  const Error failed{"AES-GCM failed"};
  Ctx ctx(EVP_CIPHER_CTX_new());
  // The order matters: the first init picks the cipher, which the nonce length applies to, and the
  // second reads that many nonce bytes.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(out, 0)) != 1) {
    return failed;
  }
  std::size_t written = kNonceSize;
  // An empty plaintext skips the loop, which leaves just nonce and tag.
  for (std::size_t pos = 0; pos < plaintext.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, plaintext.size() - pos);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), Bytes(out, written), &len, Bytes(plaintext) + pos,
                          static_cast<int>(n)) != 1) {
      return failed;
    }
    written += static_cast<std::size_t>(len);
  }
  int len = 0;
  // GCM adds no padding, so this step yields no bytes, but it completes the tag, which can be read
  // only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), Bytes(out, written), &len) != 1) return failed;
  written += static_cast<std::size_t>(len);
  if (written != kNonceSize + plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          Bytes(out, written)) != 1) {
    return failed;
  }
  return out;
}

Result<std::string> Decrypt(std::string_view sealed, std::string_view key) {
  if (Status s = CheckKey(key); !s) return s.error();
  if (sealed.size() < kNonceSize) return Error{"sealed data is shorter than the nonce"};
  const Error auth{"message authentication failed"};
  // Sizes 12 to 27 end here, which also keeps the length subtraction below from wrapping around.
  if (sealed.size() < kNonceSize + kTagSize) return auth;
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // Copied because the control call that sets the tag takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));

  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return auth;
  }
  std::string out(body.size(), '\0');
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < body.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, body.size() - pos);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), Bytes(out, written), &len, Bytes(body) + pos,
                          static_cast<int>(n)) != 1) {
      return auth;
    }
    written += static_cast<std::size_t>(len);
  }
  // The expected tag has to be in the context before the final step, which compares against it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    return auth;
  }
  int len = 0;
  // The tag check happens here; a mismatch must not hand back any plaintext.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out, written), &len) != 1) return auth;
  out.resize(written + static_cast<std::size_t>(len));
  return out;
}

}  // namespace velto::vaultra
