// AES-256-GCM on bytes with a 32-byte key. The sealed layout is the 12-byte nonce, then the
// ciphertext (as long as the plaintext), then the 16-byte tag; no additional data. It is
// interchangeable with any AES-256-GCM implementation using that layout.
//
// Stateless; every function is safe to call from any number of threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velto::vaultra {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Seals `plaintext` under `key` with a fresh nonce from the operating system's secure random
// source. Returns nonce + ciphertext + tag (28 bytes longer than the plaintext), or an error:
// "key must be 32 bytes, not N", "secure random source failed", "AES-GCM failed".
Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);

// Opens a sealed value made by Encrypt. Returns the plaintext, or an error: "key must be 32
// bytes, not N", "sealed data is shorter than the nonce", and "message authentication failed"
// for a wrong key, any changed byte, or a rest shorter than the tag.
Result<std::string> Decrypt(std::string_view sealed, std::string_view key);

}  // namespace velto::vaultra
