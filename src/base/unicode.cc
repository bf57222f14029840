/*
 * Classifies a code point in two steps: ASCII by plain ranges, without a table lookup, and the
 * rest by its utf8proc general category.
 */
#include "base/unicode.h"

#include <utf8proc.h>

namespace velto {

bool IsLetterOrNumber(int64_t cp) {
  // Must come before the narrowing cast below: 0x100000041 cut to 32 bits would be 0x41 and pass
  // as 'A'.
  if (cp < 0 || cp > 0x10FFFF) return false;
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace velto
