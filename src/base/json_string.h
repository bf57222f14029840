// The JSON string writer of velto, and the scan for the bytes that need a closer look that the
// writer and the page-file reader share: page files and the replies of the JSON endpoints write
// their strings with it, so both escape exactly alike. Pure; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto {

// Appends `s` to `out` as a quoted JSON string: " and \ with a backslash; \n \r \t; the other
// bytes below 0x20 as \u00xx (lower-case hex); < > & as \u003c \u003e \u0026 (so the text never
// closes a script element it is embedded in); U+2028 and U+2029 as \u2028 \u2029; each byte that
// is not part of well-formed UTF-8 (base/utf8.h) as \ufffd; everything else, DEL included, as it
// is.
void AppendJsonString(std::string& out, std::string_view s);

// The first byte in [p, end) that is '"', '\\', a control character (below 0x20) or of 0x80 and
// above, and with kHtml also '<', '>' or '&'; `end` when there is none. Sixteen bytes at a time
// where SSE2 is there: the bytes between are copied (writer) or skipped (reader) as they are.
template <bool kHtml>
inline const char* ScanPlainJson(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed comparison: bytes of 0x80 and above are negative, so below the space too.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, space));
    if constexpr (kHtml) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    if (kHtml && (c == '<' || c == '>' || c == '&')) return p;
  }
  return p;
}

}  // namespace velto
