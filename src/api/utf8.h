// UTF-8 helpers of the API module: well-formedness as JSON decoders and encoders treat it.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::api {

// Utf8Length decodes the code point that starts at s[i] (i < s.size()) into *cp and returns
// its length in bytes, or 0 when the bytes there are not a well-formed UTF-8 sequence
// (surrogates, overlong forms and values beyond U+10FFFF are not).
std::size_t Utf8Length(std::string_view s, std::size_t i, char32_t* cp);

// IsValidUtf8 tells whether all of `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// ToValidUtf8 returns `s` with every byte that is not part of a well-formed sequence replaced
// by U+FFFD (one replacement per byte).
std::string ToValidUtf8(std::string_view s);

}  // namespace velto::api
