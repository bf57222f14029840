// Snippets: the stretch of a page's text that best shows why it matched a query, with the
// matched words marked. Used by the Xapian index for its hits (Xapian's own snippets read the
// whole text through the stemmer and cost about ten times as much). Pure; thread-safe, except
// that the stemmer given to SnippetMatcher is called on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "search/search.h"

namespace velto::search {

// Stems one lower-case word (English); for the index, Xapian's stemmer.
using Stemmer = std::function<std::string(const std::string& word)>;

// The parts of a query (in lower case): its words are the runs of letters and digits; a word
// after a "-" that starts a word of the query is excluded; a word directly followed by "*" is a
// prefix; the words between two double quotes are a phrase (one quoted word is the word
// itself). Other signs only separate words. A query of excluded words alone looks for them.
struct QueryTerms {
  std::vector<std::string> words;         // each once, in their order in the query
  std::vector<bool> free;                 // per word: it stands outside every phrase
  std::vector<std::string> prefixes;      // each once
  std::vector<std::vector<int>> phrases;  // of two words or more, as indices into `words`
  std::vector<std::string> excluded;      // each once
};
QueryTerms ParseQuery(std::string_view query);

// What marks a word of a text: the words of a query as the user wrote them (lower case).
class SnippetMatcher {
 public:
  // `query` in lower case, read by ParseQuery; excluded words are not marked, and the words of
  // a phrase only where the text has the whole phrase.
  SnippetMatcher(std::string_view query, Stemmer stem);

  // The index of the query word that `word` (lower case) matches: the same word, a word of the
  // same stem, or a word that begins with a prefix of the query. -1 when none.
  int Match(const std::string& word) const;

  // The number of distinct things to find: words, prefixes and phrases.
  std::size_t size() const { return words_.size() + prefixes_.size() + phrases_.size(); }

  // The phrases (of two words or more), each as the Match indices of its words in order. A
  // phrase's own index (for size()) is words + prefixes + its place in this list.
  const std::vector<std::vector<int>>& phrases() const { return phrases_; }
  int PhraseIndex(std::size_t phrase) const {
    return static_cast<int>(words_.size() + prefixes_.size() + phrase);
  }
  // Whether the word (or prefix) of this Match index is marked wherever it stands, not only
  // inside its phrases.
  bool Free(int index) const;

 private:
  Stemmer stem_;
  std::vector<std::string> words_;
  std::vector<std::string> stems_;
  std::vector<std::string> prefixes_;
  std::vector<bool> free_;  // per word: it stands outside a phrase in the query
  std::vector<std::vector<int>> phrases_;
};

// The snippet of `text` for `matcher`, about `length` bytes: the window that holds the most
// different query words (the first such), widened to whole words, with "..." where it cuts the
// text; the beginning of the text when no word matches. Fills hit.snippet and hit.marks.
void MakeSnippet(std::string_view text, const SnippetMatcher& matcher, std::size_t length,
                 Hit& hit);

}  // namespace velto::search
