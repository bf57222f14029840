#include "search/snippet.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "base/utf8.h"

namespace velto::search {
namespace {

constexpr std::string_view kEllipsis = "...";

// Letters, digits and the combining marks that belong to them.
bool IsWordCodePoint(utf8proc_int32_t cp) {
  if (IsLetterOrNumber(cp)) return true;
  const utf8proc_category_t c = utf8proc_category(cp);
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC;
}

// Calls fn(begin, end, lower) for each word of `text` (a run of letters, digits and combining
// marks), with its byte range and its lower-case form; stops when fn returns false. The byte
// after a word is in `next` ('*' for a prefix in a query), or 0 at the end.
template <class Fn>
void ForEachWord(std::string_view text, Fn&& fn) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string lower;
  std::size_t begin = std::string_view::npos;
  for (std::size_t i = 0; i <= text.size();) {
    bool word = false;
    std::size_t n = 1;
    char32_t cp = 0;
    if (i < text.size()) {
      const unsigned char c = p[i];
      if (c < 0x80) {
        word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        cp = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
      } else {
        const std::size_t got = Utf8Decode(text, i, &cp);
        if (got > 0) {
          n = got;
          word = IsWordCodePoint(static_cast<utf8proc_int32_t>(cp));
          cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
        }
      }
    }
    if (word) {
      if (begin == std::string_view::npos) {
        begin = i;
        lower.clear();
      }
      AppendUtf8(lower, cp);
    } else if (begin != std::string_view::npos) {
      if (!fn(begin, i, lower)) return;
      begin = std::string_view::npos;
    }
    i += n;
  }
}

struct Found {
  std::size_t begin;
  std::size_t end;
  int word;             // the Match index (or, once chosen for showing, the thing it counts as)
  std::size_t ordinal;  // the place of the word among all the words of the text
};

// The start of the word at or after `at` (the first byte after a blank), or `at` itself when
// none follows within `limit`.
std::size_t WordStartFrom(std::string_view text, std::size_t at, std::size_t limit) {
  if (at == 0) return 0;
  const std::size_t blank = text.find(' ', at - 1);
  return blank != std::string_view::npos && blank + 1 <= limit ? blank + 1 : at;
}

// The end of the last whole word before `at` (a blank's place), or `at` moved back to the start
// of a UTF-8 character when there is no blank after `floor`.
std::size_t WordEndBefore(std::string_view text, std::size_t at, std::size_t floor) {
  if (at >= text.size()) return text.size();
  const std::size_t blank = text.rfind(' ', at);
  if (blank != std::string_view::npos && blank > floor) return blank;
  while (at > floor && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

QueryTerms ParseQuery(std::string_view query) {
  QueryTerms t;
  // The words between the (2k+1)-th and the (2k+2)-th double quote make phrase k.
  std::vector<std::vector<int>> quoted;
  std::size_t quotes = 0, counted = 0;
  // As the query parser does, a query of excluded words alone looks for those words.
  bool honour_minus = true;
  const auto take = [&](std::size_t begin, std::size_t end, const std::string& word) {
    for (; counted < begin; ++counted) quotes += query[counted] == '"';
    const bool excluded =
        begin > 0 && query[begin - 1] == '-' && (begin == 1 || query[begin - 2] == ' ');
    if (excluded && honour_minus) {
      if (std::find(t.excluded.begin(), t.excluded.end(), word) == t.excluded.end()) {
        t.excluded.push_back(word);
      }
      return true;
    }
    const bool in_phrase = quotes % 2 == 1;
    if (end < query.size() && query[end] == '*' && !in_phrase) {
      if (std::find(t.prefixes.begin(), t.prefixes.end(), word) == t.prefixes.end()) {
        t.prefixes.push_back(word);
      }
      return true;
    }
    auto at = std::find(t.words.begin(), t.words.end(), word);
    if (at == t.words.end()) {
      t.words.push_back(word);
      t.free.push_back(false);
      at = t.words.end() - 1;
    }
    const int index = static_cast<int>(at - t.words.begin());
    if (!in_phrase) {
      t.free[static_cast<std::size_t>(index)] = true;
      return true;
    }
    const std::size_t phrase = quotes / 2;
    if (quoted.size() <= phrase) quoted.resize(phrase + 1);
    quoted[phrase].push_back(index);
    return true;
  };
  ForEachWord(query, take);
  if (t.words.empty() && t.prefixes.empty() && !t.excluded.empty()) {
    honour_minus = false;
    quotes = counted = 0;
    t.excluded.clear();
    ForEachWord(query, take);
  }
  for (std::vector<int>& p : quoted) {
    if (p.size() >= 2) {
      t.phrases.push_back(std::move(p));
    } else if (p.size() == 1) {
      t.free[static_cast<std::size_t>(p[0])] = true;  // "word" is the word itself
    }
  }
  return t;
}

SnippetMatcher::SnippetMatcher(std::string_view query, Stemmer stem) : stem_(std::move(stem)) {
  QueryTerms t = ParseQuery(query);
  words_ = std::move(t.words);
  free_ = std::move(t.free);
  prefixes_ = std::move(t.prefixes);
  phrases_ = std::move(t.phrases);
  stems_.reserve(words_.size());
  for (const std::string& w : words_) stems_.push_back(stem_ ? stem_(w) : w);
}

bool SnippetMatcher::Free(int index) const {
  const auto i = static_cast<std::size_t>(index);
  return i >= free_.size() || free_[i];  // prefixes are always free
}

int SnippetMatcher::Match(const std::string& word) const {
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (word == words_[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < prefixes_.size(); ++i) {
    if (word.starts_with(prefixes_[i])) return static_cast<int>(words_.size() + i);
  }
  // Stemming only for words that could share a stem: an English stem keeps the word's
  // beginning but for its last letter (happy, happiness: happi).
  if (!stem_) return -1;
  std::string stemmed;
  for (std::size_t i = 0; i < stems_.size(); ++i) {
    const std::string_view s = stems_[i];
    if (!word.starts_with(s.substr(0, s.size() > 1 ? s.size() - 1 : s.size()))) continue;
    if (stemmed.empty()) stemmed = stem_(word);
    if (stemmed == s) return static_cast<int>(i);
  }
  return -1;
}

void MakeSnippet(std::string_view text, const SnippetMatcher& matcher, std::size_t length,
                 Hit& hit) {
  // Every matched word, with its place among the words of the text.
  std::vector<Found> all;
  if (matcher.size() > 0) {
    std::size_t ordinal = 0;
    ForEachWord(text, [&](std::size_t begin, std::size_t end, const std::string& word) {
      const int w = matcher.Match(word);
      if (w >= 0) all.push_back({begin, end, w, ordinal});
      ++ordinal;
      return true;
    });
  }
  // What is shown: free words where they stand, phrase words where the whole phrase stands
  // (each such stretch counting as the phrase).
  std::vector<int> unit(all.size(), -1);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (matcher.Free(all[i].word)) unit[i] = all[i].word;
  }
  for (std::size_t p = 0; p < matcher.phrases().size(); ++p) {
    const std::vector<int>& phrase = matcher.phrases()[p];
    for (std::size_t i = 0; i + phrase.size() <= all.size(); ++i) {
      bool whole = true;
      for (std::size_t k = 0; k < phrase.size() && whole; ++k) {
        whole = all[i + k].word == phrase[k] && all[i + k].ordinal == all[i].ordinal + k;
      }
      if (!whole) continue;
      for (std::size_t k = 0; k < phrase.size(); ++k) unit[i + k] = matcher.PhraseIndex(p);
    }
  }
  std::vector<Found> found;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (unit[i] >= 0) found.push_back({all[i].begin, all[i].end, unit[i], all[i].ordinal});
  }

  // The window (from one match to the last that fits) holding the most different words.
  std::size_t best_first = 0, best_last = 0, best_count = 0;
  std::vector<int> in_window(matcher.size(), 0);
  std::size_t distinct = 0;
  for (std::size_t first = 0, last = 0; first < found.size(); ++first) {
    while (last < found.size() && found[last].end - found[first].begin <= length) {
      if (in_window[static_cast<std::size_t>(found[last].word)]++ == 0) ++distinct;
      ++last;
    }
    if (distinct > best_count) {
      best_count = distinct;
      best_first = first;
      best_last = last;
    }
    if (last > first && --in_window[static_cast<std::size_t>(found[first].word)] == 0) --distinct;
  }

  std::size_t start = 0;
  if (best_count > 0) {
    // The matches in the middle of the window, the rest of it shared before and after them.
    const std::size_t span = found[best_last - 1].end - found[best_first].begin;
    const std::size_t before = (length - std::min(length, span)) / 2;
    start = found[best_first].begin > before ? found[best_first].begin - before : 0;
    start = WordStartFrom(text, start, found[best_first].begin);
  }
  std::size_t stop = WordEndBefore(text, std::min(text.size(), start + length),
                                   best_count > 0 ? found[best_last - 1].end - 1 : start);
  if (best_count > 0) stop = std::max(stop, found[best_last - 1].end);

  hit.snippet.clear();
  hit.marks.clear();
  if (start > 0) hit.snippet += kEllipsis;
  const std::size_t shift = hit.snippet.size();
  hit.snippet += text.substr(start, stop - start);
  if (stop < text.size()) hit.snippet += kEllipsis;
  for (const Found& f : found) {
    if (f.begin >= start && f.end <= stop) hit.marks.push_back({f.begin - start + shift,
                                                                f.end - start + shift});
  }
}

}  // namespace velto::search
