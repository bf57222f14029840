// Sealing page text with a passphrase. The key is the SHA-256 digest of the passphrase's bytes
// (as given, no salt, no normalisation: stored sealed texts depend on this exact derivation);
// the sealed text is the lower-case hexadecimal form of vaultra's nonce | ciphertext | tag, so
// its length is 2 * (28 + byte length of the plaintext).
//
// Stateless; safe to call from any number of threads. The passphrase is never logged or kept.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velto::encrypt {

// Returns the sealed text of `plaintext` under `passphrase` (a fresh random nonce each call),
// or an error only when the secure random source fails.
Result<std::string> EncryptString(std::string_view plaintext, std::string_view passphrase);

// Returns the plaintext of a sealed text (hex digits of either case), or an error when the text
// is not hexadecimal ("odd length hex string", "invalid hex digit at position N"), is shorter
// than the nonce ("sealed data is shorter than the nonce") or does not authenticate under the
// passphrase ("message authentication failed"). Callers show every error as a wrong passphrase.
Result<std::string> DecryptString(std::string_view sealed_text, std::string_view passphrase);

}  // namespace velto::encrypt
