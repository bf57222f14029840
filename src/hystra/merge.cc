#include "hystra/merge.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace velto::hystra {
namespace {

using View = std::u32string_view;
using Diffs = std::vector<Diff>;

// A change of the base text: [lo, hi) replaced by `text` (lo == hi for an insertion).
struct Change {
  size_t lo = 0;
  size_t hi = 0;
  std::u32string text;

  ptrdiff_t Growth() const {
    return static_cast<ptrdiff_t>(text.size()) - static_cast<ptrdiff_t>(hi - lo);
  }
};

// The changes of a difference of the base text, in order; neighbours are apart (an equality
// lies between them).
std::vector<Change> ChangesOf(const Diffs& diffs) {
  std::vector<Change> out;
  size_t pos = 0;
  bool open = false;
  for (const Diff& d : diffs) {
    if (d.text.empty()) continue;  // the semantic cleanup may leave empty segments
    if (d.op == Operation::kEqual) {
      pos += d.text.size();
      open = false;
      continue;
    }
    if (!open) out.push_back({pos, pos, {}});
    open = true;
    if (d.op == Operation::kDelete) {
      pos += d.text.size();
      out.back().hi = pos;
    } else {
      out.back().text += d.text;
    }
  }
  return out;
}

// A difference found line by line first, then character by character inside each stretch of
// changed lines (with the semantic cleanup there): changes never reach over a line that was
// left alone, as a character difference of texts with many look-alike lines may.
Diffs LinesFirst(View text1, View text2, const PatchOptions& options) {
  const DiffOptions line_options{.timeout_seconds = options.timeout_seconds};
  const DiffOptions char_options{.timeout_seconds = options.timeout_seconds, .check_lines = false};
  // The lines both texts share at their start and end are left out of the line pass (usually
  // all but a few).
  size_t head = DiffCommonPrefix(text1, text2);
  while (head > 0 && text1[head - 1] != U'\n') --head;
  size_t tail = DiffCommonSuffix(text1.substr(head), text2.substr(head));
  while (tail > 0 && text1[text1.size() - tail - 1] != U'\n') --tail;
  Diffs out;
  if (head > 0) out.push_back({Operation::kEqual, std::u32string(text1.substr(0, head))});
  const View middle1 = text1.substr(head, text1.size() - head - tail);
  const View middle2 = text2.substr(head, text2.size() - head - tail);
  std::u32string deleted, inserted;
  auto flush = [&] {
    if (deleted.empty() && inserted.empty()) return;
    Diffs block = DiffMain(deleted, inserted, char_options);
    if (block.size() > 2) DiffCleanupSemantic(block);
    for (Diff& d : block) out.push_back(std::move(d));
    deleted.clear();
    inserted.clear();
  };
  for (Diff& d : DiffLines(middle1, middle2, line_options)) {
    if (d.op == Operation::kEqual) {
      flush();
      out.push_back(std::move(d));
    } else {
      (d.op == Operation::kDelete ? deleted : inserted) += d.text;
    }
  }
  flush();
  if (tail > 0)
    out.push_back({Operation::kEqual, std::u32string(text1.substr(text1.size() - tail))});
  return out;
}

// The changes with neighbours that no line feed of the base text separates joined into one.
std::vector<Change> JoinedWithinLines(View base, std::vector<Change> changes) {
  std::vector<Change> out;
  for (Change& c : changes) {
    if (!out.empty() &&
        base.substr(out.back().hi, c.lo - out.back().hi).find(U'\n') == View::npos) {
      Change& last = out.back();
      last.text.append(base.substr(last.hi, c.lo - last.hi));
      last.text += c.text;
      last.hi = c.hi;
    } else {
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Whether the closed ranges [a_lo, a_hi] and [b_lo, b_hi] meet: changes of the two sides that
// share a character, touch, or insert at one place are one contested stretch.
bool Touch(size_t a_lo, size_t a_hi, size_t b_lo, size_t b_hi) {
  return a_lo <= b_hi && b_lo <= a_hi;
}

// A stretch of whole lines of the base text, [lo, hi).
struct Stretch {
  size_t lo = 0;
  size_t hi = 0;
};

// Whether the change [lo, hi) reaches inside the stretch (a change beside it does not).
bool Inside(size_t lo, size_t hi, const Stretch& s) {
  if (s.lo == s.hi) return lo <= s.lo && s.lo <= hi;  // a stretch at the very end
  if (lo == hi) return s.lo < lo && lo < s.hi;
  return lo < s.hi && s.lo < hi;
}

bool InsideAny(size_t lo, size_t hi, const std::vector<Stretch>& stretches) {
  return std::any_of(stretches.begin(), stretches.end(),
                     [&](const Stretch& s) { return Inside(lo, hi, s); });
}

// The ranges grown to whole lines of `base`, sorted, those that meet joined.
std::vector<Stretch> WholeLines(View base, std::vector<Stretch> ranges) {
  for (Stretch& r : ranges) {
    const size_t lf = r.lo == 0 ? View::npos : base.rfind(U'\n', r.lo - 1);
    r.lo = lf == View::npos ? 0 : lf + 1;
    if (r.hi <= r.lo || base[r.hi - 1] != U'\n') {
      const size_t end = base.find(U'\n', r.hi);
      r.hi = end == View::npos ? base.size() : end + 1;
    }
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Stretch& a, const Stretch& b) { return a.lo < b.lo; });
  std::vector<Stretch> out;
  for (const Stretch& r : ranges) {
    if (!out.empty() && r.lo <= out.back().hi) {
      out.back().hi = std::max(out.back().hi, r.hi);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// base[lo, hi) with those of `changes` applied that `take` selects (all of them inside it).
template <class Take>
std::u32string Form(View base, const Stretch& s, const std::vector<Change>& changes, Take take) {
  std::u32string out;
  size_t pos = s.lo;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!take(i)) continue;
    const Change& c = changes[i];
    out.append(base.substr(pos, c.lo - pos));
    out += c.text;
    pos = c.hi;
  }
  out.append(base.substr(pos, s.hi - pos));
  return out;
}

void AppendLine(std::u32string& out, View text) {
  out.append(text);
  if (!text.empty() && text.back() != U'\n') out.push_back(U'\n');
}

// A text built from the base by replacing pieces of it, with positions mapped from the base.
class Splice {
 public:
  // `pieces` sorted by (lo, hi), apart or touching but never overlapping.
  explicit Splice(std::vector<Change> pieces) : pieces_(std::move(pieces)) {
    growth_before_.push_back(0);
    for (const Change& p : pieces_) growth_before_.push_back(growth_before_.back() + p.Growth());
  }

  std::u32string Text(View base) const {
    std::u32string out;
    size_t pos = 0;
    for (const Change& p : pieces_) {
      out.append(base.substr(pos, p.lo - pos));
      out += p.text;
      pos = p.hi;
    }
    out.append(base.substr(pos));
    return out;
  }

  // Where piece k begins in the text.
  size_t StartOf(size_t k) const { return Shift(pieces_[k].lo, growth_before_[k]); }

  // Where base position b lands: after every piece that ends at or before it; a position inside
  // a replaced stretch lands at the same offset into its replacement (or at its end).
  size_t Map(size_t b) const {
    const auto it = std::lower_bound(pieces_.begin(), pieces_.end(), b,
                                     [](const Change& p, size_t v) { return p.hi < v; });
    const auto k = static_cast<size_t>(it - pieces_.begin());
    if (k == pieces_.size()) return Shift(b, growth_before_[k]);
    const Change& p = pieces_[k];
    if (p.hi == b) return Shift(b, growth_before_[k + 1]);
    if (p.lo >= b) return Shift(b, growth_before_[k]);
    return StartOf(k) + std::min(b - p.lo, p.text.size());
  }

 private:
  static size_t Shift(size_t pos, ptrdiff_t by) {
    return static_cast<size_t>(static_cast<ptrdiff_t>(pos) + by);
  }

  std::vector<Change> pieces_;
  std::vector<ptrdiff_t> growth_before_;  // growth of the pieces before each, one more entry
};

class Merger {
 public:
  Merger(View base, View ours, View theirs, const PatchOptions& options)
      : base_(base), options_(options) {
    // Our changes, and the patches made of them; their changes, those of one line taken as one.
    const Diffs ours_diffs = LinesFirst(base, ours, options);
    patches_ = PatchMake(base, ours, ours_diffs, options);
    ours_ = ChangesOf(ours_diffs);
    theirs_ = JoinedWithinLines(base, ChangesOf(LinesFirst(base, theirs, options)));
    AssignChangesToPatches();
  }

  MergeResult Run() {
    std::vector<bool> contested(patches_.size(), false);
    std::vector<bool> absorbed(theirs_.size(), false);
    // Changes of both sides that meet are contested.
    for (size_t t = 0; t < theirs_.size(); ++t) {
      for (size_t c = 0; c < ours_.size(); ++c) {
        if (Touch(ours_[c].lo, ours_[c].hi, theirs_[t].lo, theirs_[t].hi)) {
          contested[patch_of_[c]] = true;
          absorbed[t] = true;
        }
      }
    }
    const std::vector<Stretch> stretches = Close(contested, absorbed);
    MergeResult result;
    std::u32string text;
    result.matcher_agreed = Attempt(contested, absorbed, stretches, text);
    result.text = EncodeUtf8(text);
    result.conflict = !stretches.empty();
    return result;
  }

 private:
  // Which patch each of our changes belongs to, and the base range each patch's changes span.
  void AssignChangesToPatches() {
    // Patch p's changes begin after its leading context, in the positions of our text (patches
    // are made in order, so start2 counts in our text); its context may reach back into the
    // patch before.
    std::vector<size_t> first_change;
    for (const Patch& patch : patches_) {
      const bool context = !patch.diffs.empty() && patch.diffs.front().op == Operation::kEqual;
      first_change.push_back(patch.start2 + (context ? patch.diffs.front().text.size() : 0));
    }
    ptrdiff_t o_shift = 0;
    size_t p = 0;
    patch_of_.resize(ours_.size());
    o_lo_.resize(ours_.size());
    span_.assign(patches_.size(), Stretch{base_.size(), 0});
    for (size_t c = 0; c < ours_.size(); ++c) {
      o_lo_[c] = static_cast<size_t>(static_cast<ptrdiff_t>(ours_[c].lo) + o_shift);
      o_shift += ours_[c].Growth();
      while (p + 1 < patches_.size() && first_change[p + 1] <= o_lo_[c]) ++p;
      patch_of_[c] = p;
      span_[p].lo = std::min(span_[p].lo, ours_[c].lo);
      span_[p].hi = std::max(span_[p].hi, ours_[c].hi);
    }
  }

  // The contested stretches: the contested patches and the absorbed changes of the other side,
  // grown to whole lines, until no change of either side reaches into one from outside.
  std::vector<Stretch> Close(std::vector<bool>& contested, std::vector<bool>& absorbed) const {
    for (;;) {
      std::vector<Stretch> ranges;
      for (size_t i = 0; i < patches_.size(); ++i) {
        if (contested[i]) ranges.push_back(span_[i]);
      }
      for (size_t t = 0; t < theirs_.size(); ++t) {
        if (absorbed[t]) ranges.push_back({theirs_[t].lo, theirs_[t].hi});
      }
      const std::vector<Stretch> stretches = WholeLines(base_, std::move(ranges));
      bool changed = false;
      for (size_t c = 0; c < ours_.size(); ++c) {
        if (!contested[patch_of_[c]] && InsideAny(ours_[c].lo, ours_[c].hi, stretches)) {
          contested[patch_of_[c]] = changed = true;
        }
      }
      for (size_t t = 0; t < theirs_.size(); ++t) {
        if (!absorbed[t] && InsideAny(theirs_[t].lo, theirs_[t].hi, stretches)) {
          absorbed[t] = changed = true;
        }
      }
      if (!changed) return stretches;
    }
  }

  // Builds the merge: the result of applying our uncontested patches, with the fuzzy matcher,
  // to their text with the conflicts in place, and the result of making each of those changes
  // where it belongs. Sets `text` to the latter; returns whether the two agree.
  bool Attempt(const std::vector<bool>& contested, const std::vector<bool>& absorbed,
               const std::vector<Stretch>& stretches, std::u32string& text) const {
    const std::u32string start = DecodeUtf8(kConflictStart);
    const std::u32string middle = DecodeUtf8(kConflictMiddle);
    const std::u32string end = DecodeUtf8(kConflictEnd);
    std::vector<Change> blocks;
    for (const Stretch& s : stretches) {
      const auto in = [&](const Change& c) { return s.lo <= c.lo && c.hi <= s.hi; };
      Change block{s.lo, s.hi, {}};
      AppendLine(block.text, start);
      AppendLine(block.text,
                 Form(base_, s, theirs_, [&](size_t t) { return absorbed[t] && in(theirs_[t]); }));
      AppendLine(block.text, middle);
      AppendLine(block.text, Form(base_, s, ours_, [&](size_t c) {
                   return contested[patch_of_[c]] && in(ours_[c]);
                 }));
      AppendLine(block.text, end);
      blocks.push_back(std::move(block));
    }
    // Their text with the conflicts in place, and the exact result.
    std::vector<Change> theirs_pieces = blocks;
    for (size_t t = 0; t < theirs_.size(); ++t) {
      if (!absorbed[t]) theirs_pieces.push_back(theirs_[t]);
    }
    std::vector<Change> all_pieces = theirs_pieces;
    for (size_t c = 0; c < ours_.size(); ++c) {
      if (!contested[patch_of_[c]]) all_pieces.push_back(ours_[c]);
    }
    const auto order = [](const Change& a, const Change& b) {
      return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
    };
    std::sort(theirs_pieces.begin(), theirs_pieces.end(), order);
    std::sort(all_pieces.begin(), all_pieces.end(), order);
    const Splice with_conflicts(std::move(theirs_pieces));
    const Splice exact(std::move(all_pieces));
    text = exact.Text(base_);

    // Our uncontested patches, each expected where its context lands in the exact result.
    std::vector<Patch> clean;
    for (size_t i = 0; i < patches_.size(); ++i) {
      if (contested[i]) continue;
      Patch p = patches_[i];
      p.start1 = p.start2 = MapOurs(p.start2, contested, stretches, exact);
      clean.push_back(std::move(p));
    }
    if (clean.empty()) return true;
    const std::u32string start_text = with_conflicts.Text(base_);
    const PatchResult applied = PatchApply(std::move(clean), start_text, options_);
    return applied.text == text;
  }

  // Where position x of our text lands in the exact result.
  size_t MapOurs(size_t x, const std::vector<bool>& contested,
                 const std::vector<Stretch>& stretches, const Splice& exact) const {
    // The last of our changes that starts at or before x.
    const auto it = std::upper_bound(o_lo_.begin(), o_lo_.end(), x);
    if (it == o_lo_.begin()) return exact.Map(x);
    const auto c = static_cast<size_t>(it - o_lo_.begin()) - 1;
    const Change& change = ours_[c];
    const size_t inserted_end = o_lo_[c] + change.text.size();
    if (x >= inserted_end) return exact.Map(change.hi + (x - inserted_end));
    // Inside text we inserted: at the same offset into it when it is in the result as it is.
    if (!contested[patch_of_[c]]) return exact.Map(change.lo) + (x - o_lo_[c]);
    for (const Stretch& s : stretches) {
      if (s.lo <= change.lo && change.hi <= s.hi) return exact.Map(s.lo);
    }
    return exact.Map(change.lo);
  }

  View base_;
  const PatchOptions& options_;
  std::vector<Patch> patches_;
  std::vector<Change> ours_;
  std::vector<Change> theirs_;
  std::vector<size_t> patch_of_;  // the patch of each of our changes
  std::vector<size_t> o_lo_;      // where each of our changes starts in our text
  std::vector<Stretch> span_;     // the base range of each patch's changes
};

}  // namespace

MergeResult Merge(std::string_view base, std::string_view ours, std::string_view theirs,
                  const PatchOptions& options) {
  if (ours == base || ours == theirs) return {std::string(theirs), false};
  if (theirs == base) return {std::string(ours), false};
  const std::u32string b = DecodeUtf8(base);
  const std::u32string o = DecodeUtf8(ours);
  const std::u32string t = DecodeUtf8(theirs);
  return Merger(b, o, t, options).Run();
}

}  // namespace velto::hystra
