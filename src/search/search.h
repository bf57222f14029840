// Full-text search over the pages of the wiki, and the links between them.
//
// `Search` is what the views and the JSON endpoints ask. It is an interface so that each page
// store can answer it in its own way: for the page files of a data folder, XapianIndex
// (xapian_index.h) keeps a Xapian index beside them; a database store may answer from its own
// full-text search.
//
// What every implementation promises:
//  - Words match in any case, with accents as typed (a word in Unicode normal form C or D finds
//    both forms), and through English stemming ("running" finds "runs"). A phrase in double
//    quotes matches those words in that order; a word ending in "*" matches every word that
//    begins with it. All the words of a query must match (in the page's name or its text).
//  - Pages whose name matches the query come before pages that match only in their text; within
//    each group the better match comes first.
//  - The text of an encrypted page is never found (its name is); a page primed for
//    self-destruction is found neither by its name nor by its text; an erased page is not found
//    once its erasure has been acknowledged. The same holds for links: encrypted and primed
//    pages link to nothing.
//  - The words a page's readers see are searched (its rendering, not its Markdown source).
//
// Thread safety: every function may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velto::search {

// A stretch of a snippet that matched the query: snippet[begin, end).
struct Mark {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Mark&) const = default;
};

// One page found.
struct Hit {
  std::string page;     // the page's name, as stored (its case kept)
  std::string snippet;  // plain text of the page around the matched words ("..." where it is
                        // cut); the beginning of the text when only the name matched; empty for
                        // an encrypted page or a page without text
  std::vector<Mark> marks;  // the matched words of `snippet`, in order, not overlapping
};

// The most results a query gives.
inline constexpr std::size_t kMaxResults = 50;

class Search {
 public:
  virtual ~Search() = default;

  // The pages that match `query` (see the top), best first, at most `limit` of them. A query
  // without words gives none. Fails only when the search cannot be made at all (the index
  // cannot be read); the message says so for the user, e.g. "The search index is being
  // rebuilt".
  virtual Result<std::vector<Hit>> Find(std::string_view query, std::size_t limit) = 0;

  // The names (as stored) of the other pages whose current text links to the page `name` (a
  // wiki link or a Markdown link to /<name>/view; names compared as page names are, without
  // regard to case), sorted by their lower-case form. Fails as Find does.
  virtual Result<std::vector<std::string>> LinksTo(std::string_view name) = 0;
};

}  // namespace velto::search
