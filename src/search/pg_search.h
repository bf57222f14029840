// Search with the PostgreSQL store: PostgreSQL's own full-text search over the search columns
// of the pages' rows (page/pg_store.h), which every save fills in its own transaction, so a
// change is found (or no longer found) as soon as its save is acknowledged.
//
// What goes into the columns (ColumnsOf, the store's SearchColumnsFn): as for the Xapian index
// (xapian_index.h), the words of the page's name and of the text of its stored rendering
// (page_text.h), in Unicode normal form C and lower case; nothing of the text of an encrypted
// page (its name is searched); nothing at all of a page primed for self-destruction; the pages
// its rendering links to, unless it is encrypted or primed.
//
// Queries (search.h): the words are looked for through the English configuration (stemmed) or
// the simple one (as written), so "running" finds "runs" and a stop word such as "the" is found
// as it is; a phrase must match in one of the two in order; "word*" is a prefix of the words as
// written; "-word" excludes. Pages whose name matches come first, then by ts_rank, then in the
// order of their keys. Snippets are cut from the stored text by our own snippet code
// (snippet.h). The words after the first 128 KB of a page's text are not found.
//
// Start: Open fills the columns of every row that is not indexed (rows of a database made by
// an older velto, or written by `velto copy`) before it returns.
//
// Thread safety: Find and LinksTo may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "page/page.h"
#include "page/pg_store.h"
#include "search/search.h"

namespace velto::search {

class PgSearch final : public Search {
 public:
  // The search columns of `page` (the SearchColumnsFn every PgStore is given).
  static page::SearchColumns ColumnsOf(const page::Page& page);

  // Sets ColumnsOf as the store's SearchColumnsFn (call right after the store is made, before
  // it is used, so every row written carries its columns).
  static void Attach(page::PgStore& store);

  // Fills the columns of the rows not indexed yet (see the top) and searches `store`, which
  // must outlive it and have ColumnsOf attached. Returns the number of rows filled in *filled.
  static Result<std::unique_ptr<PgSearch>> Open(page::PgStore& store, std::size_t* filled);

  Result<std::vector<Hit>> Find(std::string_view query, std::size_t limit) override;
  Result<std::vector<std::string>> LinksTo(std::string_view name) override;

 private:
  explicit PgSearch(page::PgStore& store) : store_(store) {}
  page::PgStore& store_;
};

}  // namespace velto::search
