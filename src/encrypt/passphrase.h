// Passphrase hashing for page locks: bcrypt ("$2a$", cost 14 by default) through libxcrypt.
// The stored form is the 60-character bcrypt string in lower-case hexadecimal (120 digits).
// A passphrase may be of any length, but only its first 72 bytes take part in the hash (standard
// bcrypt): two passphrases that agree in them open the same lock. Only those bytes are handed to
// the library, which refuses passphrases of 512 bytes or more; hashes are the same as when the
// whole passphrase was handed over. A passphrase that holds a NUL byte is refused, since the
// library reads C strings and would stop at it.
//
// Safe to call from any number of threads. A passphrase is never logged or kept: the copies
// made for the library are wiped. Each call at cost 14 takes about a second of processor time,
// so callers run it off the network threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velto::encrypt {

inline constexpr int kBcryptCost = 14;

// The bytes of a passphrase that bcrypt reads.
inline constexpr std::size_t kBcryptPassphraseBytes = 72;

// Whether `passphrase` holds a NUL byte, which the functions below refuse.
bool HoldsNul(std::string_view passphrase);

// The error of both functions below for a passphrase that holds a NUL byte.
inline constexpr const char* kNulInPassphrase = "passphrase holds a NUL byte";

// Returns hex(bcrypt "$2a$<cost>$<salt><hash>") with a fresh random salt. Errors:
// kNulInPassphrase, and "could not hash the passphrase" when the random source or the library
// fails. `cost` is the log2 of the rounds (4 to 31); tests pass a low cost where the cost is not
// the point.
Result<std::string> HashPassword(std::string_view passphrase, int cost = kBcryptCost);

// Ok exactly when `passphrase` matches the stored hash (hex of a bcrypt string, at the cost
// stored in it). Errors: kNulInPassphrase, "stored hash is not hexadecimal" when the hex does
// not decode, "stored hash is not a bcrypt hash" when the library refuses it, and "passphrase
// does not match" otherwise.
Status CheckPasswordHash(std::string_view passphrase, std::string_view stored_hash);

}  // namespace velto::encrypt
