// Hexadecimal text for sealed texts and stored passphrase hashes.
// Stateless; safe to call from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velto::encrypt {

// Two lower-case hexadecimal digits per byte, no separators.
std::string HexEncode(std::string_view bytes);

// Decodes hexadecimal digits of either case. Errors: "odd length hex string" and
// "invalid hex digit at position N" (N counts from 0); no partial result is returned.
Result<std::string> HexDecode(std::string_view hex);

}  // namespace velto::encrypt
