#include "hystra/diff.h"
#include "hystra/diff_internal.h"

#include "base/unicode.h"
#include "base/utf8.h"

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace velto::hystra {

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

// Copies n ASCII bytes to code points.
void WidenAscii(const char* src, size_t n, char32_t* dst) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i lo16 = _mm_unpacklo_epi8(v, zero);
    const __m128i hi16 = _mm_unpackhi_epi8(v, zero);
    auto* out = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(out, _mm_unpacklo_epi16(lo16, zero));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(lo16, zero));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(hi16, zero));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(hi16, zero));
  }
#endif
  for (; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
}

}  // namespace

namespace {

// Decodes `bytes` into out (room for bytes.size() code points); returns the number written and
// sets *valid to false when a byte had to be replaced.
size_t DecodeTo(std::string_view bytes, char32_t* out, bool* valid) {
  size_t w = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t run = Utf8AsciiRun(bytes, pos);
    WidenAscii(bytes.data() + pos, run, out + w);
    w += run;
    pos += run;
    if (pos < bytes.size()) {
      size_t len = Utf8Decode(bytes, pos, &out[w++]);  // U+FFFD for an invalid byte
      if (len == 0) {
        *valid = false;
        len = 1;
      }
      pos += len;
    }
  }
  return w;
}

std::u32string Decode(std::string_view bytes, bool* valid) {
  std::u32string out;
  out.resize(bytes.size());
  out.resize(DecodeTo(bytes, out.data(), valid));
  return out;
}

// Decoded code points in a buffer that is not zeroed first (the middles of long texts).
struct Points {
  std::unique_ptr<char32_t[]> data;
  size_t size = 0;

  Points(std::string_view bytes, bool* valid) : data(new char32_t[bytes.size()]) {
    size = DecodeTo(bytes, data.get(), valid);
  }
  std::u32string_view view() const { return {data.get(), size}; }
};

// Counts the code points of `bytes`; sets *valid to false when a byte is not valid UTF-8.
size_t Count(std::string_view bytes, bool* valid) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t run = Utf8AsciiRun(bytes, pos);
    count += run;
    pos += run;
    if (pos < bytes.size()) {
      const size_t len = CodePointLength(bytes, pos);
      if (len == 1) *valid = false;
      pos += len;
      ++count;
    }
  }
  return count;
}

}  // namespace

uint64_t SkipCodePoints(std::string_view bytes, size_t& pos, uint64_t n) {
  uint64_t passed = 0;
  while (passed < n && pos < bytes.size()) {
    // At most n - passed bytes can be ASCII code points still to pass.
    const uint64_t window = std::min<uint64_t>(n - passed, bytes.size() - pos);
    const size_t run = Utf8AsciiRun(bytes.substr(0, pos + static_cast<size_t>(window)), pos);
    pos += run;
    passed += run;
    if (passed < n && pos < bytes.size() && run < window) {
      pos += CodePointLength(bytes, pos);
      ++passed;
    }
  }
  return passed;
}

std::u32string DecodeUtf8(std::string_view bytes) {
  bool valid = true;
  return Decode(bytes, &valid);
}

size_t CountCodePoints(std::string_view bytes) {
  bool valid = true;
  return Count(bytes, &valid);
}

std::string EncodeUtf8(std::u32string_view text) {
  // Written through a pointer into room for the longest form: a byte at a time through
  // push_back cost most of the time of long texts.
  std::string out(text.size() * 4, '\0');
  char* p = out.data();
  for (char32_t c : text) p = WriteUtf8(p, c);
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Small steps

using View = std::u32string_view;

size_t DiffCommonPrefix(View a, View b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

size_t DiffCommonSuffix(View a, View b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

size_t DiffCommonOverlap(View a, View b) {
  if (a.empty() || b.empty()) return 0;
  const size_t len = std::min(a.size(), b.size());
  a = a.substr(a.size() - len);
  b = b.substr(0, len);
  if (a == b) return len;
  // Knuth-Morris-Pratt: match b as a pattern over a; the state at the end of a is the length of
  // the longest prefix of b that ends there.
  std::vector<size_t> fail(len, 0);
  for (size_t i = 1, k = 0; i < len; ++i) {
    while (k > 0 && b[i] != b[k]) k = fail[k - 1];
    if (b[i] == b[k]) ++k;
    fail[i] = k;
  }
  size_t k = 0;
  for (char32_t c : a) {
    while (k > 0 && (k == len || c != b[k])) k = fail[k - 1];
    if (c == b[k]) ++k;
  }
  return k;
}

// ---------------------------------------------------------------------------------------------
// The difference itself

namespace {

using Clock = std::chrono::steady_clock;
using Diffs = std::vector<Diff>;

struct Limits {
  bool has_deadline = false;
  Clock::time_point deadline;
  bool Expired() const { return has_deadline && Clock::now() > deadline; }
};

Diffs Main(View text1, View text2, bool check_lines, const Limits& limits);

// The first position >= from where `needle` occurs in `hay`, or npos: candidates for the first
// code point are found four at a time, the rest compared with memcmp.
size_t Find(View hay, View needle, size_t from = 0) {
  if (from > hay.size() || needle.size() > hay.size() - from) return View::npos;
  if (needle.empty()) return from;
  const char32_t first = needle[0];
  const size_t last_start = hay.size() - needle.size();
  const char32_t* p = hay.data();
  auto matches_at = [&](size_t i) {
    return std::memcmp(p + i + 1, needle.data() + 1, (needle.size() - 1) * sizeof(char32_t)) == 0;
  };
  size_t i = from;
#if defined(__SSE2__)
  const __m128i f = _mm_set1_epi32(static_cast<int>(first));
  for (; i + 4 <= last_start + 1; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi32(v, f)));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask)) / 4;
      if (matches_at(at)) return at;
      mask &= ~(0xFu << (__builtin_ctz(mask) & ~3u));
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (p[i] == first && matches_at(i)) return i;
  }
  return View::npos;
}

void Append(Diffs& to, Diffs&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

Diffs BisectSplit(View text1, View text2, size_t x, size_t y, const Limits& limits) {
  Diffs diffs = Main(text1.substr(0, x), text2.substr(0, y), false, limits);
  Append(diffs, Main(text1.substr(x), text2.substr(y), false, limits));
  return diffs;
}

// The furthest x reached on each diagonal k, -1 where none was reached yet. Only the diagonals
// near 0 are kept, widened as the search goes on, so that a search cut short by the time limit
// never holds memory in proportion to the texts.
class Diagonals {
 public:
  explicit Diagonals(ptrdiff_t width) { Widen(width); }

  // Makes [-width, width] addressable.
  void Widen(ptrdiff_t width) {
    if (width <= width_) return;
    const ptrdiff_t w = std::max(width, 2 * width_);
    std::vector<ptrdiff_t> v(static_cast<size_t>(2 * w + 1), -1);
    if (width_ >= 0) std::copy(v_.begin(), v_.end(), v.begin() + (w - width_));
    v_ = std::move(v);
    width_ = w;
    base_ = v_.data() + w;
  }
  ptrdiff_t& operator[](ptrdiff_t k) { return base_[k]; }
  // Any diagonal: -1 outside the kept ones.
  ptrdiff_t Get(ptrdiff_t k) const { return k < -width_ || k > width_ ? -1 : base_[k]; }

 private:
  std::vector<ptrdiff_t> v_;
  ptrdiff_t width_ = -1;
  ptrdiff_t* base_ = nullptr;
};

// The middle snake of Myers' O(ND) algorithm, searched from both ends at once.
Diffs Bisect(View text1, View text2, const Limits& limits) {
  const ptrdiff_t len1 = static_cast<ptrdiff_t>(text1.size());
  const ptrdiff_t len2 = static_cast<ptrdiff_t>(text2.size());
  const char32_t* a = text1.data();
  const char32_t* b = text2.data();
  const char32_t* a_end = a + len1 - 1;  // a_end[-x] is the x-th code point from the end
  const char32_t* b_end = b + len2 - 1;
  const ptrdiff_t max_d = (len1 + len2 + 1) / 2;
  Diagonals v1(std::min<ptrdiff_t>(max_d, 256));
  Diagonals v2(std::min<ptrdiff_t>(max_d, 256));
  v1[1] = 0;
  v2[1] = 0;
  const ptrdiff_t delta = len1 - len2;
  // With an odd delta the forward path meets the reverse one; with an even delta the reverse.
  const bool front = delta % 2 != 0;
  ptrdiff_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  for (ptrdiff_t d = 0; d < max_d; ++d) {
    // Reading the clock costs about as much as a short round; look at it every 16th.
    if (d % 16 == 0 && limits.Expired()) break;
    v1.Widen(d + 1);
    v2.Widen(d + 1);
    for (ptrdiff_t k1 = -d + k1start; k1 < d + 1 - k1end; k1 += 2) {
      ptrdiff_t x1;
      if (k1 == -d || (k1 != d && v1[k1 - 1] < v1[k1 + 1])) {
        x1 = v1[k1 + 1];
      } else {
        x1 = v1[k1 - 1] + 1;
      }
      ptrdiff_t y1 = x1 - k1;
      while (x1 < len1 && y1 < len2 && a[x1] == b[y1]) {
        ++x1;
        ++y1;
      }
      v1[k1] = x1;
      if (x1 > len1) {
        k1end += 2;
      } else if (y1 > len2) {
        k1start += 2;
      } else if (front) {
        const ptrdiff_t k2 = delta - k1;
        if (k2 >= -max_d && k2 < max_d && v2.Get(k2) != -1) {
          const ptrdiff_t x2 = len1 - v2.Get(k2);
          if (x1 >= x2) return BisectSplit(text1, text2, x1, y1, limits);
        }
      }
    }
    for (ptrdiff_t k2 = -d + k2start; k2 < d + 1 - k2end; k2 += 2) {
      ptrdiff_t x2;
      if (k2 == -d || (k2 != d && v2[k2 - 1] < v2[k2 + 1])) {
        x2 = v2[k2 + 1];
      } else {
        x2 = v2[k2 - 1] + 1;
      }
      ptrdiff_t y2 = x2 - k2;
      while (x2 < len1 && y2 < len2 && a_end[-x2] == b_end[-y2]) {
        ++x2;
        ++y2;
      }
      v2[k2] = x2;
      if (x2 > len1) {
        k2end += 2;
      } else if (y2 > len2) {
        k2start += 2;
      } else if (!front) {
        const ptrdiff_t k1 = delta - k2;
        if (k1 >= -max_d && k1 < max_d && v1.Get(k1) != -1) {
          const ptrdiff_t x1 = v1.Get(k1);
          const ptrdiff_t y1 = x1 - k1;
          if (x1 >= len1 - x2) return BisectSplit(text1, text2, x1, y1, limits);
        }
      }
    }
  }
  // Out of time (or no snake found): a correct, if coarse, answer.
  return {{Operation::kDelete, std::u32string(text1)}, {Operation::kInsert, std::u32string(text2)}};
}

struct HalfMatch {
  View text1_a, text1_b, text2_a, text2_b, common;
};

// Does a substring of short text exist within long text such that the substring is at least
// half the length of long text? `i` is where the quarter-length seed starts in long text.
std::optional<HalfMatch> HalfMatchAt(View longtext, View shorttext, size_t i) {
  const View seed = longtext.substr(i, longtext.size() / 4);
  HalfMatch best;
  size_t j = Find(shorttext, seed);
  while (j != View::npos) {
    const size_t prefix = DiffCommonPrefix(longtext.substr(i), shorttext.substr(j));
    const size_t suffix = DiffCommonSuffix(longtext.substr(0, i), shorttext.substr(0, j));
    if (best.common.size() < suffix + prefix) {
      best.common = shorttext.substr(j - suffix, suffix + prefix);
      best.text1_a = longtext.substr(0, i - suffix);
      best.text1_b = longtext.substr(i + prefix);
      best.text2_a = shorttext.substr(0, j - suffix);
      best.text2_b = shorttext.substr(j + prefix);
    }
    j = Find(shorttext, seed, j + 1);
  }
  if (best.common.size() * 2 >= longtext.size()) return best;
  return std::nullopt;
}

// A speed-up that may give a non-minimal difference, so it only runs while a time limit is set.
std::optional<HalfMatch> FindHalfMatch(View text1, View text2) {
  const bool first_longer = text1.size() > text2.size();
  const View longtext = first_longer ? text1 : text2;
  const View shorttext = first_longer ? text2 : text1;
  if (longtext.size() < 4 || shorttext.size() * 2 < longtext.size()) return std::nullopt;
  const auto hm1 = HalfMatchAt(longtext, shorttext, (longtext.size() + 3) / 4);
  const auto hm2 = HalfMatchAt(longtext, shorttext, (longtext.size() + 1) / 2);
  if (!hm1 && !hm2) return std::nullopt;
  HalfMatch hm;
  if (!hm2) {
    hm = *hm1;
  } else if (!hm1) {
    hm = *hm2;
  } else {
    hm = hm1->common.size() > hm2->common.size() ? *hm1 : *hm2;
  }
  if (first_longer) return hm;
  return HalfMatch{hm.text2_a, hm.text2_b, hm.text1_a, hm.text1_b, hm.common};
}

// The position of the first line feed in text[from...], or npos.
size_t FindLineFeed(View text, size_t from) {
  const char32_t* p = text.data();
  const size_t n = text.size();
  size_t i = from;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi32('\n');
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 4));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi32(a, lf), _mm_cmpeq_epi32(b, lf))) != 0) {
      break;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == U'\n') return i;
  }
  return View::npos;
}

// A hash of a line: four independent multiply-xor lanes over 8-byte words.
struct LineHash {
  size_t operator()(View line) const noexcept {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    const char* p = reinterpret_cast<const char*>(line.data());
    size_t n = line.size() * sizeof(char32_t);
    uint64_t h[4] = {n, n ^ 0x51ED27, n ^ 0xA5A5A5A5, n ^ 0x3C3C3C3C3C};
    auto mix = [](uint64_t x) { return (x ^ (x >> 29)) * kMul; };
    for (; n >= 32; p += 32, n -= 32) {
      for (int k = 0; k < 4; ++k) {
        uint64_t w;
        std::memcpy(&w, p + 8 * k, 8);
        h[k] = mix(h[k] ^ w);
      }
    }
    for (int k = 0; n >= 8; p += 8, n -= 8, ++k) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h[k] = mix(h[k] ^ w);
    }
    if (n > 0) {
      uint64_t w = 0;
      std::memcpy(&w, p, n);
      h[3] = mix(h[3] ^ w);
    }
    return static_cast<size_t>(mix(mix(h[0] ^ (h[1] << 1)) ^ mix(h[2] ^ (h[3] << 3))));
  }
};

// Each distinct line becomes one code point (its index in `lines`; index 0 is unused), so that
// a character diff of the results is a line diff. Lines are found again through an open-
// addressing table of their hashes.
class LineCoding {
 public:
  std::vector<View> lines{View()};

  std::u32string Munge(View text, size_t max_lines) {
    std::u32string chars;
    size_t line_start = 0;
    ptrdiff_t line_end = -1;
    while (line_end < static_cast<ptrdiff_t>(text.size()) - 1) {
      const size_t nl = FindLineFeed(text, line_start);
      line_end =
          nl == View::npos ? static_cast<ptrdiff_t>(text.size()) - 1 : static_cast<ptrdiff_t>(nl);
      View line = text.substr(line_start, static_cast<size_t>(line_end + 1) - line_start);
      size_t hash = LineHash{}(line);
      if (const char32_t code = Find(line, hash); code != 0) {
        chars.push_back(code);
      } else {
        if (lines.size() == max_lines) {
          // Out of code points: the rest of the text is one line.
          line = text.substr(line_start);
          line_end = static_cast<ptrdiff_t>(text.size());
          hash = LineHash{}(line);
        }
        lines.push_back(line);
        const auto new_code = static_cast<char32_t>(lines.size() - 1);
        Insert(hash, new_code);
        chars.push_back(new_code);
      }
      line_start = static_cast<size_t>(line_end + 1);
    }
    return chars;
  }

 private:
  struct Slot {
    size_t hash = 0;
    char32_t code = 0;  // 0: empty
  };

  char32_t Find(View line, size_t hash) const {
    if (slots_.empty()) return 0;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.code == 0) return 0;
      if (s.hash == hash && lines[s.code] == line) return s.code;
    }
  }

  void Insert(size_t hash, char32_t code) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    size_t i = hash & mask_;
    while (slots_[i].code != 0) i = (i + 1) & mask_;
    slots_[i] = {hash, code};
    ++used_;
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    used_ = 0;
    for (const Slot& s : old) {
      if (s.code != 0) Insert(s.hash, s.code);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

// A quick line-level diff, then a character diff of each changed stretch.
Diffs LineMode(View text1, View text2, const Limits& limits) {
  LineCoding coding;
  const std::u32string chars1 = coding.Munge(text1, 666666);
  const std::u32string chars2 = coding.Munge(text2, 1114111);
  Diffs line_diffs = Main(chars1, chars2, false, limits);
  for (Diff& d : line_diffs) {
    std::u32string text;
    for (char32_t c : d.text) text.append(coding.lines[c]);
    d.text = std::move(text);
  }
  DiffCleanupSemantic(line_diffs);

  Diffs out;
  out.reserve(line_diffs.size());
  size_t first_edit = 0;  // index in line_diffs of the first edit since the last equality
  size_t count_delete = 0, count_insert = 0;
  std::u32string text_delete, text_insert;
  auto flush = [&](size_t end) {
    if (count_delete >= 1 && count_insert >= 1) {
      Append(out, Main(text_delete, text_insert, false, limits));
    } else {
      for (size_t i = first_edit; i < end; ++i) out.push_back(std::move(line_diffs[i]));
    }
    count_delete = count_insert = 0;
    text_delete.clear();
    text_insert.clear();
  };
  for (size_t i = 0; i < line_diffs.size(); ++i) {
    Diff& d = line_diffs[i];
    if (d.op == Operation::kInsert) {
      if (count_delete + count_insert == 0) first_edit = i;
      ++count_insert;
      text_insert += d.text;
    } else if (d.op == Operation::kDelete) {
      if (count_delete + count_insert == 0) first_edit = i;
      ++count_delete;
      text_delete += d.text;
    } else {
      flush(i);
      out.push_back(std::move(d));
    }
  }
  flush(line_diffs.size());
  return out;
}

Diffs Compute(View text1, View text2, bool check_lines, const Limits& limits) {
  if (text1.empty()) return {{Operation::kInsert, std::u32string(text2)}};
  if (text2.empty()) return {{Operation::kDelete, std::u32string(text1)}};
  const bool first_longer = text1.size() > text2.size();
  const View longtext = first_longer ? text1 : text2;
  const View shorttext = first_longer ? text2 : text1;
  if (const size_t i = Find(longtext, shorttext); i != View::npos) {
    // The shorter text lies inside the longer one.
    const Operation op = first_longer ? Operation::kDelete : Operation::kInsert;
    return {{op, std::u32string(longtext.substr(0, i))},
            {Operation::kEqual, std::u32string(shorttext)},
            {op, std::u32string(longtext.substr(i + shorttext.size()))}};
  }
  if (shorttext.size() == 1) {
    // A single character that is not in the other text: one deletion and one insertion.
    return {{Operation::kDelete, std::u32string(text1)},
            {Operation::kInsert, std::u32string(text2)}};
  }
  if (limits.has_deadline) {
    if (auto hm = FindHalfMatch(text1, text2)) {
      Diffs diffs = Main(hm->text1_a, hm->text2_a, check_lines, limits);
      diffs.push_back({Operation::kEqual, std::u32string(hm->common)});
      Append(diffs, Main(hm->text1_b, hm->text2_b, check_lines, limits));
      return diffs;
    }
  }
  if (check_lines && text1.size() > 100 && text2.size() > 100) {
    return LineMode(text1, text2, limits);
  }
  return Bisect(text1, text2, limits);
}

Diffs Main(View text1, View text2, bool check_lines, const Limits& limits) {
  if (text1 == text2) {
    if (text1.empty()) return {};
    return {{Operation::kEqual, std::u32string(text1)}};
  }
  const size_t prefix = DiffCommonPrefix(text1, text2);
  const View common_prefix = text1.substr(0, prefix);
  text1.remove_prefix(prefix);
  text2.remove_prefix(prefix);
  const size_t suffix = DiffCommonSuffix(text1, text2);
  const View common_suffix = text1.substr(text1.size() - suffix);
  text1.remove_suffix(suffix);
  text2.remove_suffix(suffix);

  Diffs middle = Compute(text1, text2, check_lines, limits);
  Diffs diffs;
  diffs.reserve(middle.size() + 2);
  if (!common_prefix.empty()) diffs.push_back({Operation::kEqual, std::u32string(common_prefix)});
  Append(diffs, std::move(middle));
  if (!common_suffix.empty()) diffs.push_back({Operation::kEqual, std::u32string(common_suffix)});
  DiffCleanupMerge(diffs);
  return diffs;
}

bool EndsWith(View s, View tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
bool StartsWith(View s, View head) {
  return s.size() >= head.size() && s.substr(0, head.size()) == head;
}

// First pass of the merge: gathers each stretch of edits between equalities into at most one
// deletion and one insertion, moving their common prefix and suffix into the equalities.
Diffs MergeStretches(Diffs& diffs) {
  Diffs out;
  out.reserve(diffs.size() + 1);
  diffs.push_back({Operation::kEqual, {}});
  size_t count_delete = 0, count_insert = 0;
  std::u32string text_delete, text_insert;
  size_t first_edit = 0;
  for (size_t i = 0; i < diffs.size(); ++i) {
    Diff& d = diffs[i];
    if (d.op == Operation::kInsert || d.op == Operation::kDelete) {
      if (count_delete + count_insert == 0) first_edit = i;
      if (d.op == Operation::kInsert) {
        ++count_insert;
        text_insert += d.text;
      } else {
        ++count_delete;
        text_delete += d.text;
      }
      continue;
    }
    if (count_delete + count_insert > 1) {
      if (count_delete != 0 && count_insert != 0) {
        const size_t head = DiffCommonPrefix(text_insert, text_delete);
        if (head != 0) {
          if (!out.empty()) {
            out.back().text.append(text_insert, 0, head);
          } else {
            out.push_back({Operation::kEqual, text_insert.substr(0, head)});
          }
          text_insert.erase(0, head);
          text_delete.erase(0, head);
        }
        const size_t tail = DiffCommonSuffix(text_insert, text_delete);
        if (tail != 0) {
          d.text.insert(0, text_insert, text_insert.size() - tail, tail);
          text_insert.resize(text_insert.size() - tail);
          text_delete.resize(text_delete.size() - tail);
        }
      }
      if (!text_delete.empty()) out.push_back({Operation::kDelete, std::move(text_delete)});
      if (!text_insert.empty()) out.push_back({Operation::kInsert, std::move(text_insert)});
      out.push_back(std::move(d));
    } else if (count_delete + count_insert == 1) {
      out.push_back(std::move(diffs[first_edit]));
      out.push_back(std::move(d));
    } else if (!out.empty() && out.back().op == Operation::kEqual) {
      out.back().text += d.text;
    } else {
      out.push_back(std::move(d));
    }
    count_delete = count_insert = 0;
    text_delete.clear();
    text_insert.clear();
  }
  if (out.back().text.empty()) out.pop_back();
  return out;
}

// Second pass of the merge: a single edit surrounded by equalities slides left or right when
// that swallows one of them (A<ins>BA</ins>C becomes <ins>AB</ins>AC). Returns whether any moved.
bool SlideEdits(Diffs& diffs) {
  if (diffs.size() < 3) return false;
  bool changes = false;
  Diffs out;
  out.reserve(diffs.size());
  out.push_back(std::move(diffs[0]));
  size_t r = 1;
  while (r + 1 < diffs.size()) {
    Diff& prev = out.back();
    Diff& cur = diffs[r];
    Diff& next = diffs[r + 1];
    if (prev.op == Operation::kEqual && next.op == Operation::kEqual) {
      if (EndsWith(cur.text, prev.text)) {
        if (!prev.text.empty()) {
          cur.text = prev.text + cur.text.substr(0, cur.text.size() - prev.text.size());
          next.text = prev.text + next.text;
        }
        out.pop_back();
        out.push_back(std::move(cur));
        out.push_back(std::move(next));
        r += 2;
        changes = true;
        continue;
      }
      if (StartsWith(cur.text, next.text)) {
        prev.text += next.text;
        cur.text = cur.text.substr(next.text.size()) + next.text;
        out.push_back(std::move(cur));
        r += 2;
        changes = true;
        continue;
      }
    }
    out.push_back(std::move(cur));
    ++r;
  }
  for (; r < diffs.size(); ++r) out.push_back(std::move(diffs[r]));
  diffs = std::move(out);
  return changes;
}

// Python's str.isspace: bidirectional classes WS, B and S, and the space separators.
bool IsSpace(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Python's str.isalnum: letters and numbers.
bool IsAlnum(char32_t c) { return IsLetterOrNumber(c); }

// A window [begin, end) over the concatenation of three texts, read without copying them.
struct Joined {
  View a, b, c;
  size_t size() const { return a.size() + b.size() + c.size(); }
  char32_t operator[](size_t i) const {
    if (i < a.size()) return a[i];
    i -= a.size();
    if (i < b.size()) return b[i];
    return c[i - b.size()];
  }
};

// How well the boundary between [one_begin, mid) and [mid, two_end) of `s` falls on a logical
// boundary: 6 (an edge of the text) down to 0 (inside a word).
int SemanticScore(const Joined& s, size_t one_begin, size_t mid, size_t two_end) {
  if (mid == one_begin || mid == two_end) return 6;
  const char32_t char1 = s[mid - 1];
  const char32_t char2 = s[mid];
  const bool non_alnum1 = !IsAlnum(char1);
  const bool non_alnum2 = !IsAlnum(char2);
  const bool space1 = non_alnum1 && IsSpace(char1);
  const bool space2 = non_alnum2 && IsSpace(char2);
  const bool break1 = space1 && (char1 == U'\r' || char1 == U'\n');
  const bool break2 = space2 && (char2 == U'\r' || char2 == U'\n');
  // A blank line ends `one`: it ends with \n\n or \n\r\n.
  const size_t len1 = mid - one_begin;
  const bool blank1 = break1 && char1 == U'\n' &&
                      ((len1 >= 2 && s[mid - 2] == U'\n') ||
                       (len1 >= 3 && s[mid - 2] == U'\r' && s[mid - 3] == U'\n'));
  // A blank line starts `two`: \r?\n\r?\n.
  bool blank2 = false;
  if (break2) {
    size_t p = mid;
    auto take = [&](char32_t c) {
      if (p < two_end && s[p] == c) {
        ++p;
        return true;
      }
      return false;
    };
    take(U'\r');
    if (take(U'\n')) {
      take(U'\r');
      blank2 = take(U'\n');
    }
  }
  if (blank1 || blank2) return 5;
  if (break1 || break2) return 4;
  if (non_alnum1 && !space1 && space2) return 3;
  if (space1 || space2) return 2;
  if (non_alnum1 || non_alnum2) return 1;
  return 0;
}

}  // namespace

void DiffCleanupMerge(Diffs& diffs) {
  do {
    diffs = MergeStretches(diffs);
  } while (SlideEdits(diffs));
}

void DiffCleanupSemanticLossless(Diffs& diffs) {
  size_t pointer = 1;
  while (pointer + 1 < diffs.size()) {
    if (diffs[pointer - 1].op == Operation::kEqual && diffs[pointer + 1].op == Operation::kEqual) {
      const Joined s{diffs[pointer - 1].text, diffs[pointer].text, diffs[pointer + 1].text};
      const size_t original_start = s.a.size();
      const size_t edit_len = s.b.size();
      const size_t total = s.size();
      // First shift the edit as far left as possible, then try every position to the right.
      size_t start = original_start - DiffCommonSuffix(s.a, s.b);
      auto score_at = [&](size_t st) {
        return SemanticScore(s, 0, st, st + edit_len) + SemanticScore(s, st, st + edit_len, total);
      };
      size_t best_start = start;
      int best_score = score_at(start);
      while (edit_len > 0 && start + edit_len < total && s[start] == s[start + edit_len]) {
        ++start;
        const int score = score_at(start);
        if (score >= best_score) {
          best_score = score;
          best_start = start;
        }
      }
      if (best_start != original_start) {
        std::u32string equality1, edit, equality2;
        for (size_t i = 0; i < best_start; ++i) equality1.push_back(s[i]);
        for (size_t i = best_start; i < best_start + edit_len; ++i) edit.push_back(s[i]);
        for (size_t i = best_start + edit_len; i < total; ++i) equality2.push_back(s[i]);
        if (!equality1.empty()) {
          diffs[pointer - 1].text = std::move(equality1);
        } else {
          diffs.erase(diffs.begin() + static_cast<ptrdiff_t>(pointer - 1));
          --pointer;
        }
        diffs[pointer].text = std::move(edit);
        if (!equality2.empty()) {
          diffs[pointer + 1].text = std::move(equality2);
        } else {
          diffs.erase(diffs.begin() + static_cast<ptrdiff_t>(pointer + 1));
          --pointer;
        }
      }
    }
    ++pointer;
  }
}

void DiffCleanupSemantic(Diffs& diffs) {
  bool changes = false;
  std::vector<size_t> equalities;
  std::optional<size_t> last_equality;  // length of the last equality, when it is not empty
  size_t ins1 = 0, del1 = 0, ins2 = 0, del2 = 0;
  ptrdiff_t pointer = 0;
  while (pointer < static_cast<ptrdiff_t>(diffs.size())) {
    const Diff& d = diffs[static_cast<size_t>(pointer)];
    if (d.op == Operation::kEqual) {
      equalities.push_back(static_cast<size_t>(pointer));
      ins1 = ins2;
      del1 = del2;
      ins2 = del2 = 0;
      last_equality = d.text.empty() ? std::nullopt : std::optional<size_t>(d.text.size());
    } else {
      (d.op == Operation::kInsert ? ins2 : del2) += d.text.size();
      // An equality no longer than the edits on both sides of it is folded into them.
      if (last_equality && *last_equality <= std::max(ins1, del1) &&
          *last_equality <= std::max(ins2, del2)) {
        const size_t at = equalities.back();
        diffs.insert(diffs.begin() + static_cast<ptrdiff_t>(at),
                     Diff{Operation::kDelete, diffs[at].text});
        diffs[at + 1].op = Operation::kInsert;
        equalities.pop_back();
        if (!equalities.empty()) equalities.pop_back();
        pointer = equalities.empty() ? -1 : static_cast<ptrdiff_t>(equalities.back());
        ins1 = del1 = ins2 = del2 = 0;
        last_equality.reset();
        changes = true;
      }
    }
    ++pointer;
  }
  if (changes) DiffCleanupMerge(diffs);
  DiffCleanupSemanticLossless(diffs);

  // A deletion and an insertion that overlap by at least half of either keep the overlap as an
  // equality: <del>abcxxx</del><ins>xxxdef</ins> becomes <del>abc</del>xxx<ins>def</ins>.
  size_t p = 1;
  while (p < diffs.size()) {
    if (diffs[p - 1].op == Operation::kDelete && diffs[p].op == Operation::kInsert) {
      std::u32string deletion = diffs[p - 1].text;
      std::u32string insertion = diffs[p].text;
      const size_t overlap1 = DiffCommonOverlap(deletion, insertion);
      const size_t overlap2 = DiffCommonOverlap(insertion, deletion);
      if (overlap1 >= overlap2) {
        if (overlap1 * 2 >= deletion.size() || overlap1 * 2 >= insertion.size()) {
          diffs.insert(diffs.begin() + static_cast<ptrdiff_t>(p),
                       Diff{Operation::kEqual, insertion.substr(0, overlap1)});
          diffs[p - 1] = {Operation::kDelete, deletion.substr(0, deletion.size() - overlap1)};
          diffs[p + 1] = {Operation::kInsert, insertion.substr(overlap1)};
          ++p;
        }
      } else if (overlap2 * 2 >= deletion.size() || overlap2 * 2 >= insertion.size()) {
        diffs.insert(diffs.begin() + static_cast<ptrdiff_t>(p),
                     Diff{Operation::kEqual, deletion.substr(0, overlap2)});
        diffs[p - 1] = {Operation::kInsert, insertion.substr(0, insertion.size() - overlap2)};
        diffs[p + 1] = {Operation::kDelete, deletion.substr(overlap2)};
        ++p;
      }
      ++p;
    }
    ++p;
  }
}

void DiffCleanupEfficiency(Diffs& diffs, size_t edit_cost) {
  bool changes = false;
  std::vector<size_t> equalities;  // indices of candidate equalities
  // The text of diffs[equalities.back()], when it is a candidate and not empty.
  std::optional<std::u32string> last_equality;
  // Whether there is an insertion / deletion before and after the last candidate equality.
  bool pre_ins = false, pre_del = false, post_ins = false, post_del = false;
  ptrdiff_t pointer = 0;
  while (pointer < static_cast<ptrdiff_t>(diffs.size())) {
    const Diff& d = diffs[static_cast<size_t>(pointer)];
    if (d.op == Operation::kEqual) {
      if (d.text.size() < edit_cost && (post_ins || post_del)) {
        equalities.push_back(static_cast<size_t>(pointer));
        pre_ins = post_ins;
        pre_del = post_del;
        last_equality = d.text.empty() ? std::nullopt : std::optional(d.text);
      } else {
        // Not a candidate, and never to become one.
        equalities.clear();
        last_equality.reset();
      }
      post_ins = post_del = false;
    } else {
      (d.op == Operation::kDelete ? post_del : post_ins) = true;
      // Split when all four edit kinds surround the equality (<ins>A</ins><del>B</del>XY
      // <ins>C</ins><del>D</del>), or three of them and it is shorter than half the edit cost.
      const int around = int{pre_ins} + int{pre_del} + int{post_ins} + int{post_del};
      if (last_equality &&
          ((pre_ins && pre_del && post_ins && post_del) ||
           (static_cast<double>(last_equality->size()) < static_cast<double>(edit_cost) / 2 &&
            around == 3))) {
        const size_t at = equalities.back();
        diffs.insert(diffs.begin() + static_cast<ptrdiff_t>(at),
                     Diff{Operation::kDelete, std::move(*last_equality)});
        diffs[at + 1].op = Operation::kInsert;
        equalities.pop_back();
        last_equality.reset();
        if (pre_ins && pre_del) {
          // Nothing changed that could affect the entry before: go on.
          post_ins = post_del = true;
          equalities.clear();
        } else {
          if (!equalities.empty()) equalities.pop_back();
          pointer = equalities.empty() ? -1 : static_cast<ptrdiff_t>(equalities.back());
          post_ins = post_del = false;
        }
        changes = true;
      }
    }
    ++pointer;
  }
  if (changes) DiffCleanupMerge(diffs);
}

std::u32string DiffText1(const Diffs& diffs) {
  std::u32string out;
  for (const Diff& d : diffs) {
    if (d.op != Operation::kInsert) out += d.text;
  }
  return out;
}

std::u32string DiffText2(const Diffs& diffs) {
  std::u32string out;
  for (const Diff& d : diffs) {
    if (d.op != Operation::kDelete) out += d.text;
  }
  return out;
}

size_t DiffXIndex(const Diffs& diffs, size_t loc) {
  if (diffs.empty()) return loc;
  size_t chars1 = 0, chars2 = 0, last_chars1 = 0, last_chars2 = 0;
  size_t x = 0;
  for (; x < diffs.size(); ++x) {
    if (diffs[x].op != Operation::kInsert) chars1 += diffs[x].text.size();
    if (diffs[x].op != Operation::kDelete) chars2 += diffs[x].text.size();
    if (chars1 > loc) break;  // overshot the location
    last_chars1 = chars1;
    last_chars2 = chars2;
  }
  // Without an overshoot the last segment decides, as in the reference.
  if (x == diffs.size()) --x;
  if (diffs[x].op == Operation::kDelete) return last_chars2;  // the location was deleted
  return last_chars2 + (loc - last_chars1);
}

size_t DiffLevenshtein(const Diffs& diffs) {
  size_t levenshtein = 0, insertions = 0, deletions = 0;
  for (const Diff& d : diffs) {
    if (d.op == Operation::kInsert) {
      insertions += d.text.size();
    } else if (d.op == Operation::kDelete) {
      deletions += d.text.size();
    } else {
      levenshtein += std::max(insertions, deletions);
      insertions = deletions = 0;
    }
  }
  return levenshtein + std::max(insertions, deletions);
}

namespace {

Limits StartLimits(const DiffOptions& options) {
  Limits limits;
  if (options.timeout_seconds > 0) {
    limits.has_deadline = true;
    limits.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(options.timeout_seconds));
  }
  return limits;
}

// The length of the common prefix of two byte strings; *ascii tells whether all of it is ASCII.
size_t BytePrefix(std::string_view a, std::string_view b, bool* ascii) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  unsigned high = 0;
#if defined(__SSE2__)
  __m128i seen = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)) != 0xFFFF) break;
    seen = _mm_or_si128(seen, va);
  }
  high = static_cast<unsigned>(_mm_movemask_epi8(seen));
#endif
  for (; i < n && a[i] == b[i]; ++i) high |= static_cast<unsigned char>(a[i]) & 0x80;
  *ascii = high == 0;
  return i;
}

// The length of the common suffix of two byte strings, at most `limit`; *ascii as above.
size_t ByteSuffix(std::string_view a, std::string_view b, size_t limit, bool* ascii) {
  const size_t n = std::min({a.size(), b.size(), limit});
  const char* ea = a.data() + a.size();
  const char* eb = b.data() + b.size();
  size_t i = 0;
  unsigned high = 0;
#if defined(__SSE2__)
  __m128i seen = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ea - i - 16));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(eb - i - 16));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)) != 0xFFFF) break;
    seen = _mm_or_si128(seen, va);
  }
  high = static_cast<unsigned>(_mm_movemask_epi8(seen));
#endif
  for (; i < n && *(ea - i - 1) == *(eb - i - 1); ++i) {
    high |= static_cast<unsigned char>(*(ea - i - 1)) & 0x80;
  }
  *ascii = high == 0;
  return i;
}

// Whether a decoder of `text` is at the start of a code point at byte `pos`: a byte that is not
// a continuation byte is never taken into the sequence before it.
bool AtBoundary(std::string_view text, size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::vector<CountedDiff> ToCounted(Diffs&& diffs, size_t first_extra, size_t last_extra) {
  std::vector<CountedDiff> out;
  out.reserve(diffs.size());
  for (Diff& d : diffs) {
    if (d.op == Operation::kInsert) {
      out.push_back({d.op, d.text.size(), std::move(d.text)});
    } else {
      out.push_back({d.op, d.text.size(), {}});
    }
  }
  if (!out.empty()) {
    out.front().length += first_extra;
    out.back().length += last_extra;
  }
  return out;
}

}  // namespace

std::vector<Diff> DiffMain(View text1, View text2, const DiffOptions& options) {
  return Main(text1, text2, options.check_lines, StartLimits(options));
}

std::vector<Diff> DiffLines(View text1, View text2, const DiffOptions& options) {
  LineCoding coding;
  const std::u32string chars1 = coding.Munge(text1, 666666);
  const std::u32string chars2 = coding.Munge(text2, 1114111);
  Diffs diffs = Main(chars1, chars2, false, StartLimits(options));
  for (Diff& d : diffs) {
    std::u32string text;
    for (char32_t c : d.text) text.append(coding.lines[c]);
    d.text = std::move(text);
  }
  return diffs;
}

// The texts are cut in three at byte level: a shared head [0, p), the middles, and a shared tail
// of q bytes, with p and q on code-point boundaries of both texts. For valid UTF-8 the head is
// exactly the common prefix of the decoded texts and the common suffix is the tail plus the
// common suffix of the decoded middles, so the middles are diffed just as DiffMain would. The
// final merge then runs with the head and tail equalities cut to their last (first) K code
// points, K exceeding the length of all other segments together: the merge only compares an end
// equality with a whole segment beside it and only appends to it on its inner side, so a cut
// one behaves exactly like the whole one. Texts with invalid bytes take the plain road.
std::vector<CountedDiff> DiffUtf8(std::string_view text1, std::string_view text2,
                                  const DiffOptions& options) {
  const Limits limits = StartLimits(options);
  auto plain = [&] {
    return ToCounted(Main(DecodeUtf8(text1), DecodeUtf8(text2), options.check_lines, limits), 0, 0);
  };
  const size_t n1 = text1.size(), n2 = text2.size();
  bool head_ascii, tail_ascii;
  const size_t common = BytePrefix(text1, text2, &head_ascii);
  if (common == n1 && n1 == n2) return plain();  // equal texts
  size_t p = common;
  while (p > 0 && !(AtBoundary(text1, p) && AtBoundary(text2, p))) --p;
  size_t q = ByteSuffix(text1, text2, std::min(n1, n2) - common, &tail_ascii);
  while (q > 0 && !AtBoundary(text1, n1 - q)) --q;

  bool valid = true;
  const size_t head_points = head_ascii ? p : Count(text1.substr(0, p), &valid);
  const size_t tail_points = tail_ascii ? q : Count(text1.substr(n1 - q), &valid);
  const Points points1(text1.substr(p, n1 - q - p), &valid);
  const Points points2(text2.substr(p, n2 - q - p), &valid);
  const View m1 = points1.view();
  const View m2 = points2.view();
  if (!valid || DiffCommonPrefix(m1, m2) != 0) return plain();
  const size_t extra_suffix = DiffCommonSuffix(m1, m2);
  const View core1 = m1.substr(0, m1.size() - extra_suffix);
  const View core2 = m2.substr(0, m2.size() - extra_suffix);

  Diffs middle = Compute(core1, core2, options.check_lines, limits);
  const size_t k = m1.size() + m2.size() + 1;
  Diffs diffs;
  diffs.reserve(middle.size() + 2);
  size_t head_cut = 0, tail_cut = 0;
  if (head_points > 0) {
    std::u32string head;
    if (head_points <= k) {
      head = DecodeUtf8(text1.substr(0, p));
    } else {
      // Each code point takes at most four bytes.
      size_t from = p > 4 * k + 4 ? p - 4 * k - 4 : 0;
      while (!AtBoundary(text1, from)) ++from;
      head = DecodeUtf8(text1.substr(from, p - from));
      head.erase(0, head.size() - k);
      head_cut = head_points - k;
    }
    diffs.push_back({Operation::kEqual, std::move(head)});
  }
  Append(diffs, std::move(middle));
  const size_t suffix_points = tail_points + extra_suffix;
  if (suffix_points > 0) {
    std::u32string tail(m1.substr(m1.size() - extra_suffix));
    if (suffix_points <= k) {
      tail += DecodeUtf8(text1.substr(n1 - q));
    } else {
      const size_t want = k - extra_suffix;
      tail += DecodeUtf8(text1.substr(n1 - q, std::min(q, 4 * want))).substr(0, want);
      tail_cut = suffix_points - k;
    }
    diffs.push_back({Operation::kEqual, std::move(tail)});
  }
  DiffCleanupMerge(diffs);
  return ToCounted(std::move(diffs), head_cut, tail_cut);
}

}  // namespace velto::hystra
