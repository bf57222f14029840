// Passphrase hashing for page locks: bcrypt ("$2a$", cost 14 by default) through libxcrypt.
// The stored form is the 60-character bcrypt string in lower-case hexadecimal (120 digits).
// Only the first 72 bytes of a passphrase take part in the hash (standard bcrypt), and, as the
// bcrypt library reads C strings, none after a NUL byte.
//
// Safe to call from any number of threads. A passphrase is never logged or kept: the copies
// made for the library are wiped. Each call at cost 14 takes about a second of processor time,
// so callers run it off the network threads.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velto::encrypt {

inline constexpr int kBcryptCost = 14;

// Returns hex(bcrypt "$2a$<cost>$<salt><hash>") with a fresh random salt, or an error
// ("could not hash the passphrase") only when the random source or the library fails. `cost` is
// the log2 of the rounds (4 to 31); tests pass a low cost where the cost is not the point.
Result<std::string> HashPassword(std::string_view passphrase, int cost = kBcryptCost);

// Ok exactly when `passphrase` matches the stored hash (hex of a bcrypt string, at the cost
// stored in it). Errors: "stored hash is not hexadecimal" when the hex does not decode,
// "stored hash is not a bcrypt hash" when the library refuses it, and "passphrase does not
// match" otherwise.
Status CheckPasswordHash(std::string_view passphrase, std::string_view stored_hash);

}  // namespace velto::encrypt
