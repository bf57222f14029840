#include "hystra/patch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "hystra/hystra.h"

namespace velto::hystra {
namespace {

using View = std::u32string_view;
using Diffs = std::vector<Diff>;
constexpr size_t npos = View::npos;

// The longest pattern the matcher takes: bit masks are 64 bits wide.
size_t MaxBits(const PatchOptions& options) {
  return std::clamp<size_t>(options.match_max_bits, 1, 64);
}

// text[from, to) with the bounds clamped to the text, as a slice does.
std::u32string Slice(View text, ptrdiff_t from, ptrdiff_t to) {
  const auto n = static_cast<ptrdiff_t>(text.size());
  from = std::clamp<ptrdiff_t>(from, 0, n);
  to = std::clamp<ptrdiff_t>(to, 0, n);
  if (to <= from) return {};
  return std::u32string(text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
}

// The last occurrence of `pattern` in `text` that starts at `from` or later, or npos.
size_t RFindFrom(View text, View pattern, size_t from) {
  if (from > text.size()) return npos;
  const size_t at = text.rfind(pattern);
  return at != npos && at >= from ? at : npos;
}

// The bit mask of each character of a pattern: bit (m - 1 - i) for the character at i.
class Alphabet {
 public:
  explicit Alphabet(View pattern) {
    const size_t m = pattern.size();
    for (size_t i = 0; i < m; ++i) {
      const uint64_t bit = uint64_t{1} << (m - i - 1);
      const char32_t c = pattern[i];
      if (c < ascii_.size()) {
        ascii_[c] |= bit;
        continue;
      }
      auto it =
          std::find_if(other_.begin(), other_.end(), [c](const auto& e) { return e.first == c; });
      if (it == other_.end()) {
        other_.emplace_back(c, bit);
      } else {
        it->second |= bit;
      }
    }
  }
  uint64_t operator[](char32_t c) const {
    if (c < ascii_.size()) return ascii_[c];
    for (const auto& [k, mask] : other_) {
      if (k == c) return mask;
    }
    return 0;
  }

 private:
  std::array<uint64_t, 128> ascii_{};
  std::vector<std::pair<char32_t, uint64_t>> other_;
};

// The Bitap algorithm: the best place of `pattern` (at most 64 code points) in `text` near
// `loc`, each allowed error and each code point of distance costing score; -1 when none scores
// within the threshold. Follows the reference step for step (its float arithmetic included), so
// that ties go the same way.
ptrdiff_t MatchBitap(View text, View pattern, ptrdiff_t loc, const PatchOptions& options) {
  const Alphabet alphabet(pattern);
  const auto m = static_cast<ptrdiff_t>(pattern.size());
  const auto n = static_cast<ptrdiff_t>(text.size());
  auto score = [&](ptrdiff_t errors, ptrdiff_t x) {
    const double accuracy = static_cast<double>(errors) / static_cast<double>(m);
    const ptrdiff_t proximity = std::abs(loc - x);
    if (options.match_distance == 0) return proximity != 0 ? 1.0 : accuracy;
    return accuracy + static_cast<double>(proximity) / static_cast<double>(options.match_distance);
  };

  double threshold = options.match_threshold;
  // An exact match near loc bounds the score worth looking for; so does the last one after it.
  if (const size_t exact = text.find(pattern, static_cast<size_t>(loc)); exact != npos) {
    threshold = std::min(score(0, static_cast<ptrdiff_t>(exact)), threshold);
    const size_t later = RFindFrom(text, pattern, static_cast<size_t>(loc + m));
    if (later != npos) threshold = std::min(score(0, static_cast<ptrdiff_t>(later)), threshold);
  }

  const uint64_t match_mask = uint64_t{1} << (m - 1);
  ptrdiff_t best_loc = -1;
  ptrdiff_t bin_max = m + n;
  std::vector<uint64_t> last_rd;
  for (ptrdiff_t d = 0; d < m; ++d) {
    // How far from loc a match with d errors may lie and still score within the threshold.
    ptrdiff_t bin_min = 0;
    ptrdiff_t bin_mid = bin_max;
    while (bin_min < bin_mid) {
      if (score(d, loc + bin_mid) <= threshold) {
        bin_min = bin_mid;
      } else {
        bin_max = bin_mid;
      }
      bin_mid = (bin_max - bin_min) / 2 + bin_min;
    }
    bin_max = bin_mid;  // the bound for the next error level
    const ptrdiff_t start = std::max<ptrdiff_t>(1, loc - bin_mid + 1);
    const ptrdiff_t finish = std::min(loc + bin_mid, n) + m;

    std::vector<uint64_t> rd(static_cast<size_t>(finish + 2), 0);
    rd[static_cast<size_t>(finish + 1)] = (uint64_t{1} << d) - 1;
    for (ptrdiff_t j = finish; j >= start; --j) {
      const auto uj = static_cast<size_t>(j);
      const uint64_t char_match = n <= j - 1 ? 0 : alphabet[text[uj - 1]];
      if (d == 0) {
        rd[uj] = ((rd[uj + 1] << 1) | 1) & char_match;  // exact matches only
      } else {
        rd[uj] = (((rd[uj + 1] << 1) | 1) & char_match) |
                 (((last_rd[uj + 1] | last_rd[uj]) << 1) | 1) | last_rd[uj + 1];
      }
      if ((rd[uj] & match_mask) != 0) {
        const double s = score(d, j - 1);
        if (s <= threshold) {
          threshold = s;
          best_loc = j - 1;
          // Left of loc it only gets worse from here.
          if (best_loc <= loc) break;
        }
      }
    }
    if (score(d + 1, loc) > threshold) break;  // no better match with more errors
    last_rd = std::move(rd);
  }
  return best_loc;
}

ptrdiff_t Match(View text, View pattern, ptrdiff_t loc, const PatchOptions& options) {
  loc = std::clamp<ptrdiff_t>(loc, 0, static_cast<ptrdiff_t>(text.size()));
  if (text == pattern) return 0;
  if (text.empty()) return -1;
  if (text.substr(static_cast<size_t>(loc)).starts_with(pattern)) return loc;
  return MatchBitap(text, pattern.substr(0, 64), loc, options);
}

// The text a patch list is built against: the new text up to `split` followed by the old text
// from `old_from` on (the old text with the patches before applied), read without joining.
struct Rolled {
  View head, tail;

  size_t size() const { return head.size() + tail.size(); }
  char32_t operator[](size_t i) const { return i < head.size() ? head[i] : tail[i - head.size()]; }
  std::u32string Slice(ptrdiff_t from, ptrdiff_t to) const {
    const auto n = static_cast<ptrdiff_t>(size());
    from = std::clamp<ptrdiff_t>(from, 0, n);
    to = std::clamp<ptrdiff_t>(to, 0, n);
    std::u32string out;
    for (ptrdiff_t i = from; i < to; ++i) out.push_back((*this)[static_cast<size_t>(i)]);
    return out;
  }
  bool MatchesAt(size_t at, View pattern) const {
    for (size_t k = 0; k < pattern.size(); ++k) {
      if ((*this)[at + k] != pattern[k]) return false;
    }
    return true;
  }
  // The first and the last occurrence of `pattern` (an empty one: 0 and size()).
  size_t Find(View pattern) const {
    if (pattern.empty()) return 0;
    if (const size_t at = head.find(pattern); at != npos) return at;
    if (pattern.size() > size()) return npos;
    const size_t first = head.size() >= pattern.size() ? head.size() - pattern.size() + 1 : 0;
    for (size_t at = first; at < head.size() && at + pattern.size() <= size(); ++at) {
      if (MatchesAt(at, pattern)) return at;
    }
    if (const size_t at = tail.find(pattern); at != npos) return head.size() + at;
    return npos;
  }
  size_t RFind(View pattern) const {
    if (pattern.empty()) return size();
    if (const size_t at = tail.rfind(pattern); at != npos) return head.size() + at;
    if (pattern.size() > size()) return npos;
    const size_t first = head.size() >= pattern.size() ? head.size() - pattern.size() + 1 : 0;
    for (size_t at = std::min(head.size(), size() - pattern.size() + 1); at-- > first;) {
      if (MatchesAt(at, pattern)) return at;
    }
    return head.rfind(pattern);
  }
};

// Grows the context of `patch` until its text before occurs only once in `text` (or reaches the
// matcher's limit), then adds one more margin on each side.
void AddContext(Patch& patch, const Rolled& text, const PatchOptions& options) {
  if (text.size() == 0) return;
  const auto start = static_cast<ptrdiff_t>(patch.start2);
  const auto length = static_cast<ptrdiff_t>(patch.length1);
  const auto margin = static_cast<ptrdiff_t>(options.margin);
  const auto max_bits = static_cast<ptrdiff_t>(MaxBits(options));
  std::u32string pattern = text.Slice(start, start + length);
  ptrdiff_t padding = 0;
  // (The length test first: it keeps the searches to short patterns.)
  while (static_cast<ptrdiff_t>(pattern.size()) < max_bits - margin - margin &&
         text.Find(pattern) != text.RFind(pattern)) {
    padding += margin;
    pattern = text.Slice(std::max<ptrdiff_t>(0, start - padding), start + length + padding);
  }
  padding += margin;  // one more chunk for good luck
  std::u32string prefix = text.Slice(std::max<ptrdiff_t>(0, start - padding), start);
  std::u32string suffix = text.Slice(start + length, start + length + padding);
  const size_t added = prefix.size() + suffix.size();
  patch.start1 -= prefix.size();
  patch.start2 -= prefix.size();
  patch.length1 += added;
  patch.length2 += added;
  if (!prefix.empty())
    patch.diffs.insert(patch.diffs.begin(), {Operation::kEqual, std::move(prefix)});
  if (!suffix.empty()) patch.diffs.push_back({Operation::kEqual, std::move(suffix)});
}

// Puts `margin` code points U+0001, U+0002, ... around the patches' texts so that patches at the
// very start or end have context to match; returns that padding.
std::u32string AddPadding(std::vector<Patch>& patches, const PatchOptions& options) {
  const size_t pad_len = options.margin;
  std::u32string pad;
  for (size_t x = 1; x <= pad_len; ++x) pad.push_back(static_cast<char32_t>(x));
  for (Patch& p : patches) {
    p.start1 += pad_len;
    p.start2 += pad_len;
  }
  Patch& first = patches.front();
  if (first.diffs.empty() || first.diffs.front().op != Operation::kEqual) {
    first.diffs.insert(first.diffs.begin(), {Operation::kEqual, pad});
    first.start1 -= pad_len;
    first.start2 -= pad_len;
    first.length1 += pad_len;
    first.length2 += pad_len;
  } else if (pad_len > first.diffs.front().text.size()) {
    std::u32string& text = first.diffs.front().text;
    const size_t extra = pad_len - text.size();
    text.insert(0, pad, text.size(), extra);
    first.start1 -= extra;
    first.start2 -= extra;
    first.length1 += extra;
    first.length2 += extra;
  }
  Patch& last = patches.back();
  if (last.diffs.empty() || last.diffs.back().op != Operation::kEqual) {
    last.diffs.push_back({Operation::kEqual, pad});
    last.length1 += pad_len;
    last.length2 += pad_len;
  } else if (pad_len > last.diffs.back().text.size()) {
    std::u32string& text = last.diffs.back().text;
    const size_t extra = pad_len - text.size();
    text.append(pad, 0, extra);
    last.length1 += extra;
    last.length2 += extra;
  }
  return pad;
}

void AppendCoords(std::string& out, size_t start, size_t length) {
  if (length == 0) {
    out += std::to_string(start) + ",0";
  } else if (length == 1) {
    out += std::to_string(start + 1);
  } else {
    out += std::to_string(start + 1) + "," + std::to_string(length);
  }
}

}  // namespace

std::optional<size_t> MatchMain(View text, View pattern, size_t loc, const PatchOptions& options) {
  const ptrdiff_t at =
      Match(text, pattern, static_cast<ptrdiff_t>(std::min(loc, text.size())), options);
  if (at < 0) return std::nullopt;
  return static_cast<size_t>(at);
}

std::vector<Patch> PatchMake(View text1, View text2, const PatchOptions& options) {
  Diffs diffs = DiffMain(text1, text2, {.timeout_seconds = options.timeout_seconds});
  if (diffs.size() > 2) {
    DiffCleanupSemantic(diffs);
    DiffCleanupEfficiency(diffs, options.edit_cost);
  }
  return PatchMake(text1, diffs, options);
}

std::vector<Patch> PatchMake(View text1, const Diffs& diffs, const PatchOptions& options) {
  if (diffs.empty()) return {};
  return PatchMake(text1, DiffText2(diffs), diffs, options);
}

std::vector<Patch> PatchMake(View text1, View text2, const Diffs& diffs,
                             const PatchOptions& options) {
  std::vector<Patch> patches;
  if (diffs.empty()) return patches;
  const size_t margin2 = 2 * options.margin;
  Patch patch;
  size_t count1 = 0;   // position in the text the patches are built against (rolling)
  size_t count2 = 0;   // position in text2
  size_t old_pos = 0;  // position in text1
  // That text, as it stood when the current patch began: text2 up to one point, then text1.
  Rolled prepatch{View(), text1};
  for (size_t x = 0; x < diffs.size(); ++x) {
    const Diff& d = diffs[x];
    const size_t len = d.text.size();
    if (patch.diffs.empty() && d.op != Operation::kEqual) {
      patch.start1 = count1;
      patch.start2 = count2;
    }
    if (d.op == Operation::kInsert) {
      patch.diffs.push_back(d);
      patch.length2 += len;
    } else if (d.op == Operation::kDelete) {
      patch.length1 += len;
      patch.diffs.push_back(d);
    } else if (len <= margin2 && !patch.diffs.empty() && x + 1 != diffs.size()) {
      // A small equality inside a patch.
      patch.diffs.push_back(d);
      patch.length1 += len;
      patch.length2 += len;
    }
    if (d.op == Operation::kEqual && len >= margin2 && !patch.diffs.empty()) {
      // Time for a new patch. The context of the next one is taken from the text with this
      // one applied: patch lists have a rolling context.
      AddContext(patch, prepatch, options);
      patches.push_back(std::move(patch));
      patch = Patch();
      prepatch = Rolled{text2.substr(0, count2), text1.substr(old_pos)};
      count1 = count2;
    }
    if (d.op != Operation::kInsert) {
      count1 += len;
      old_pos += len;
    }
    if (d.op != Operation::kDelete) count2 += len;
  }
  if (!patch.diffs.empty()) {
    AddContext(patch, prepatch, options);
    patches.push_back(std::move(patch));
  }
  return patches;
}

void PatchSplitMax(std::vector<Patch>& patches, const PatchOptions& options) {
  const size_t size = MaxBits(options);
  const size_t margin = options.margin;
  for (ptrdiff_t x = 0; x < static_cast<ptrdiff_t>(patches.size()); ++x) {
    if (patches[static_cast<size_t>(x)].length1 <= size) continue;
    Patch big = std::move(patches[static_cast<size_t>(x)]);
    patches.erase(patches.begin() + x);
    --x;
    size_t start1 = big.start1;
    size_t start2 = big.start2;
    std::u32string precontext;
    size_t next = 0;  // the first segment of `big` not taken yet
    while (next < big.diffs.size()) {
      // One of several smaller patches.
      Patch patch;
      bool empty = true;
      patch.start1 = start1 - precontext.size();
      patch.start2 = start2 - precontext.size();
      if (!precontext.empty()) {
        patch.length1 = patch.length2 = precontext.size();
        patch.diffs.push_back({Operation::kEqual, precontext});
      }
      while (next < big.diffs.size() && patch.length1 + margin < size) {
        Diff& d = big.diffs[next];
        if (d.op == Operation::kInsert) {
          // Insertions are harmless.
          patch.length2 += d.text.size();
          start2 += d.text.size();
          patch.diffs.push_back(std::move(d));
          ++next;
          empty = false;
        } else if (d.op == Operation::kDelete && patch.diffs.size() == 1 &&
                   patch.diffs.front().op == Operation::kEqual && d.text.size() > 2 * size) {
          // A large deletion goes in one piece; its ends are matched.
          patch.length1 += d.text.size();
          start1 += d.text.size();
          patch.diffs.push_back(std::move(d));
          ++next;
          empty = false;
        } else {
          // A deletion or equality: only as much as fits.
          std::u32string piece = d.text.substr(0, size - patch.length1 - margin);
          patch.length1 += piece.size();
          start1 += piece.size();
          if (d.op == Operation::kEqual) {
            patch.length2 += piece.size();
            start2 += piece.size();
          } else {
            empty = false;
          }
          if (piece.size() == d.text.size()) {
            ++next;
          } else {
            d.text.erase(0, piece.size());
          }
          patch.diffs.push_back({d.op, std::move(piece)});
        }
      }
      // The head context of the next piece, and the tail context of this one.
      precontext = DiffText2(patch.diffs);
      if (precontext.size() > margin) precontext.erase(0, precontext.size() - margin);
      std::u32string postcontext;
      for (size_t i = next; i < big.diffs.size() && postcontext.size() < margin; ++i) {
        if (big.diffs[i].op != Operation::kInsert) postcontext += big.diffs[i].text;
      }
      if (postcontext.size() > margin) postcontext.resize(margin);
      if (!postcontext.empty()) {
        patch.length1 += postcontext.size();
        patch.length2 += postcontext.size();
        if (!patch.diffs.empty() && patch.diffs.back().op == Operation::kEqual) {
          patch.diffs.back().text += postcontext;
        } else {
          patch.diffs.push_back({Operation::kEqual, std::move(postcontext)});
        }
      }
      if (!empty) {
        ++x;
        patches.insert(patches.begin() + x, std::move(patch));
      }
    }
  }
}

PatchResult PatchApply(std::vector<Patch> patches, View original, const PatchOptions& options) {
  PatchResult result;
  if (patches.empty()) {
    result.text = original;
    return result;
  }
  const auto max_bits = static_cast<ptrdiff_t>(MaxBits(options));
  const std::u32string pad = AddPadding(patches, options);
  std::u32string& text = result.text;
  text = pad;
  text += original;
  text += pad;
  PatchSplitMax(patches, options);

  // How far the last patch found lay from where it was expected; the next one is expected as
  // far off.
  ptrdiff_t delta = 0;
  for (const Patch& patch : patches) {
    const ptrdiff_t expected = static_cast<ptrdiff_t>(patch.start2) + delta;
    const std::u32string text1 = DiffText1(patch.diffs);
    const auto len1 = static_cast<ptrdiff_t>(text1.size());
    ptrdiff_t start = -1;
    ptrdiff_t end = -1;
    if (len1 > max_bits) {
      // Only a long deletion is this long: match its two ends.
      start = Match(text, View(text1).substr(0, static_cast<size_t>(max_bits)), expected, options);
      if (start != -1) {
        end = Match(text, View(text1).substr(static_cast<size_t>(len1 - max_bits)),
                    expected + len1 - max_bits, options);
        if (end == -1 || start >= end) start = -1;  // no valid tail: drop the patch
      }
    } else {
      start = Match(text, text1, expected, options);
    }
    if (start == -1) {
      result.applied.push_back(false);
      delta -= static_cast<ptrdiff_t>(patch.length2) - static_cast<ptrdiff_t>(patch.length1);
      continue;
    }
    result.applied.push_back(true);
    delta = start - expected;
    const std::u32string text2 =
        end == -1 ? Slice(text, start, start + len1) : Slice(text, start, end + max_bits);
    const auto at = static_cast<size_t>(start);
    if (text1 == text2) {
      // Found as it was: put the new text in.
      text.replace(at, std::min(text1.size(), text.size() - at), DiffText2(patch.diffs));
      continue;
    }
    // Found with differences: a difference of the two gives matching positions.
    Diffs diffs =
        DiffMain(text1, text2, {.timeout_seconds = options.timeout_seconds, .check_lines = false});
    if (len1 > max_bits && static_cast<double>(DiffLevenshtein(diffs)) / static_cast<double>(len1) >
                               options.delete_threshold) {
      // The ends match, but what lies between is too far from what was deleted.
      result.applied.back() = false;
      continue;
    }
    DiffCleanupSemanticLossless(diffs);
    size_t index1 = 0;
    for (const Diff& d : patch.diffs) {
      if (d.op != Operation::kEqual) {
        const size_t index2 = DiffXIndex(diffs, index1);
        const size_t from = std::min(text.size(), at + index2);
        if (d.op == Operation::kInsert) {
          text.insert(from, d.text);
        } else {
          const size_t to = std::min(text.size(), at + DiffXIndex(diffs, index1 + d.text.size()));
          if (to > from) text.erase(from, to - from);
        }
      }
      if (d.op != Operation::kDelete) index1 += d.text.size();
    }
  }
  // Strip the padding off.
  if (text.size() >= 2 * pad.size()) {
    text = text.substr(pad.size(), text.size() - 2 * pad.size());
  } else {
    text.clear();
  }
  return result;
}

std::string PatchToText(const std::vector<Patch>& patches) {
  std::string out;
  for (const Patch& p : patches) {
    out += "@@ -";
    AppendCoords(out, p.start1, p.length1);
    out += " +";
    AppendCoords(out, p.start2, p.length2);
    out += " @@\n";
    for (const Diff& d : p.diffs) {
      out.push_back(d.op == Operation::kInsert ? '+' : d.op == Operation::kDelete ? '-' : ' ');
      out += EncodeInsert(EncodeUtf8(d.text));
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace velto::hystra
