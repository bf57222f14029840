// UTF-8 as the Unicode standard defines it (its table of well-formed byte sequences): a
// well-formed sequence is the shortest form of a scalar value, so overlong forms, surrogates
// (U+D800 to U+DFFF) and values above U+10FFFF are not well formed. The one decoder of velto:
// the page-file reader and writer, the JSON endpoints, the diff engine, the template escapers
// and the sanitizer all read UTF-8 through these functions.
//
// Pure functions, safe to call from any number of threads at once. The functions that look at
// one code point are inline: the readers and the diff engine call them in their inner loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// The length in bytes (1 to 4) of the well-formed sequence that starts at s[i], or 0 when none
// starts there (a stray continuation byte, a byte that never occurs in UTF-8, a sequence that is
// overlong, a surrogate, above U+10FFFF or cut short). An ASCII byte gives 1. Needs i < s.size().
// Written out case by case: the readers call it for every non-ASCII character.
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const std::size_t left = s.size() - i;
  const auto cont = [p](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Decodes the code point at s[i]: returns Utf8SequenceLength(s, i) and stores the code point in
// *cp, or returns 0 and stores U+FFFD when no well-formed sequence starts there. Needs
// i < s.size().
inline std::size_t Utf8Decode(std::string_view s, std::size_t i, char32_t* cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t n = Utf8SequenceLength(s, i);
  switch (n) {
    case 1:
      *cp = p[0];
      break;
    case 2:
      *cp = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      *cp = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      break;
    case 4:
      *cp = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
            (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      break;
    default:
      *cp = 0xFFFD;
      break;
  }
  return n;
}

// Where no well-formed sequence starts at s[i]: the length (1 to 3) of its maximal subpart, the
// bytes that a browser's decoder replaces by one U+FFFD (a lead byte and those continuation
// bytes that could still have been part of its sequence). Needs i < s.size().
inline std::size_t Utf8MaximalSubpart(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const unsigned char c = p[0];
  // The rules of Utf8SequenceLength as bounds: how many continuation bytes the lead byte wants,
  // and the range of the first of them.
  std::size_t more = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    more = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    more = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  std::size_t seen = 0;
  while (seen < more && i + 1 + seen < s.size() && p[1 + seen] >= lo && p[1 + seen] <= hi) {
    lo = 0x80;
    hi = 0xBF;
    ++seen;
  }
  return 1 + seen;
}

// The length of the run of ASCII bytes (below 0x80) that starts at s[pos] (pos <= s.size()),
// sixteen bytes at a time where SSE2 is there.
inline std::size_t Utf8AsciiRun(std::string_view s, std::size_t pos) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = pos;
#if defined(__SSE2__)
  for (; i + 32 <= n; i += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(lo, hi)) != 0) break;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i - pos;
}

// Writes the UTF-8 form of `cp` at `p`, which has room for 4 bytes, and returns the end of what
// it wrote; a value that is not a scalar value (a surrogate, or above U+10FFFF) is written as
// U+FFFD.
inline char* WriteUtf8(char* p, char32_t cp) {
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
    return p;
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  return p;
}

// Appends the UTF-8 form of `cp`, as WriteUtf8 writes it.
inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  char buf[4];
  out.append(buf, static_cast<std::size_t>(WriteUtf8(buf, cp) - buf));
}

// Whether all of `s` is well-formed UTF-8 (the empty text is).
bool IsValidUtf8(std::string_view s);

// `s` with every byte that is not part of a well-formed sequence replaced by U+FFFD, one
// replacement per byte; `s` itself when it is well formed.
std::string ToValidUtf8(std::string_view s);

}  // namespace velto
