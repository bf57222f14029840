#include "hystra/word_diff.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

#include "base/unicode.h"

namespace velto::hystra {
namespace {

// Words are coded past the last code point, so that the semantic cleanup sees no letter, blank
// or line end among them and judges every edge between two words alike.
constexpr char32_t kFirstCode = 0x110000;

bool IsWordChar(char32_t c) {
  if (c == U'_' || IsLetterOrNumber(c)) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

bool IsBlank(char32_t c) {
  if (c == U' ' || c == U'\t' || c == U'\f' || c == U'\v') return true;
  return c >= 0x80 && utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

// Each distinct word becomes one code (kFirstCode + its index in `words_`).
class WordCoding {
 public:
  std::u32string Encode(std::u32string_view text) {
    std::u32string codes;
    for (std::u32string_view word : SplitWords(text)) {
      auto [it, added] =
          codes_.try_emplace(word, kFirstCode + static_cast<char32_t>(words_.size()));
      if (added) words_.push_back(word);
      codes.push_back(it->second);
    }
    return codes;
  }

  std::u32string Decode(std::u32string_view codes) const {
    std::u32string text;
    for (char32_t code : codes) text.append(words_[code - kFirstCode]);
    return text;
  }

 private:
  std::vector<std::u32string_view> words_;
  std::unordered_map<std::u32string_view, char32_t> codes_;
};

}  // namespace

std::vector<std::u32string_view> SplitWords(std::u32string_view text) {
  std::vector<std::u32string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = text[i];
    size_t j = i + 1;
    if (c == U'\r') {
      if (j < text.size() && text[j] == U'\n') ++j;
    } else if (c == U'\n') {
      // a line end of its own
    } else if (IsWordChar(c)) {
      while (j < text.size() && IsWordChar(text[j])) ++j;
    } else if (IsBlank(c)) {
      while (j < text.size() && IsBlank(text[j])) ++j;
    }
    words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

std::vector<Segment> DiffWords(std::string_view text1, std::string_view text2,
                               const DiffOptions& options) {
  // The shared start and end, cut back to just after a line feed or an ASCII punctuation mark:
  // such a mark is a word of its own, so the cut falls between two words in both texts.
  auto is_cut_mark = [](char c) {
    return c == '\n' ||
           (c > 0x20 && c < 0x7F && c != '_' && !std::isalnum(static_cast<unsigned char>(c)));
  };
  const std::size_t shorter = std::min(text1.size(), text2.size());
  std::size_t shared_start = 0;
  while (shared_start < shorter && text1[shared_start] == text2[shared_start]) ++shared_start;
  std::size_t shared_end = 0;
  while (shared_end < shorter - shared_start &&
         text1[text1.size() - 1 - shared_end] == text2[text2.size() - 1 - shared_end]) {
    ++shared_end;
  }
  std::size_t start = shared_start;
  while (start > 0 && !is_cut_mark(text1[start - 1])) --start;
  std::size_t end = shared_end;  // counted from the end; the mark before it must be shared
  while (end > 0 && !(end < shared_end && is_cut_mark(text1[text1.size() - 1 - end]))) --end;

  std::vector<Segment> out;
  auto add = [&out](Operation op, std::string_view text) {
    if (text.empty()) return;
    if (!out.empty() && out.back().op == op) {
      out.back().text.append(text);
    } else {
      out.push_back({op, std::string(text)});
    }
  };
  add(Operation::kEqual, text1.substr(0, start));

  const std::u32string points1 = DecodeUtf8(text1.substr(start, text1.size() - end - start));
  const std::u32string points2 = DecodeUtf8(text2.substr(start, text2.size() - end - start));
  WordCoding coding;
  const std::u32string codes1 = coding.Encode(points1);
  const std::u32string codes2 = coding.Encode(points2);
  DiffOptions words_only = options;
  words_only.check_lines = false;
  std::vector<Diff> diffs = DiffMain(codes1, codes2, words_only);
  DiffCleanupSemantic(diffs);
  for (const Diff& d : diffs) add(d.op, EncodeUtf8(coding.Decode(d.text)));

  add(Operation::kEqual, text1.substr(text1.size() - end));
  return out;
}

}  // namespace velto::hystra
