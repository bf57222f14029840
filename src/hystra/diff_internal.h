// What diff.cc exposes to its tests only; not part of hystra's contract.
#pragma once

#include <cstddef>
#include <string_view>

namespace velto::hystra {

// The number of code points of `bytes`, counted as DecodeUtf8 (diff.h) counts them.
size_t CountCodePoints(std::string_view bytes);

}  // namespace velto::hystra
