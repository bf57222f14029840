// Unicode character classes shared by the renderer, the sanitizer and the diff engine.
// Pure functions over code points; safe to call from any thread.
#pragma once

#include <cstdint>

namespace velto {

// Whether the code point is a letter or a number of any script (Unicode general categories
// L* and N*: Lu Ll Lt Lm Lo Nd Nl No). False for negative values and values past U+10FFFF.
bool IsLetterOrNumber(int64_t cp);

}  // namespace velto
