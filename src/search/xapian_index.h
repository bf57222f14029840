// The search index of the page files of a data folder: a Xapian database in the folder
// ".search-index" inside the data folder (a folder, so never a page file and never listed).
//
// The index is a cache of the page files and can always be made again from them:
//  - Open brings it up to date with the files as they are (pages changed, added or removed
//    while velto was not running, a migration, a copy), comparing each file's identity, size and
//    times with those the index recorded, and rebuilds it when it is missing, damaged, made by
//    another layout, or when more than 1,000 files differ. Only the comparison is made before
//    Open returns; the indexing is done by the index's own thread ("velto-index").
//  - While velto runs, PageChanged (the page store's observer) queues each changed page for
//    that thread, which reads the page file again and indexes it; the caller never waits for
//    it. Until the change is indexed the page's old entry keeps answering, except that a page
//    erased, primed for self-destruction or encrypted is left out of every answer at once.
//  - A damage found while searching starts a rebuild; meanwhile Find and LinksTo fail with "The
//    search index is being rebuilt; try again in a moment".
//  - A rebuild builds the new index beside the old one, on up to 8 threads (half the cores)
//    whose parts are then merged, and puts it in the old one's place once it is whole.
//    Rebuild does that by hand (`velto reindex`).
//
// What is indexed of a page (search.h): its name; the text and links of its stored rendering
// (page_text.h) unless it is encrypted; nothing of a page primed for self-destruction.
//
// One process at a time may hold the index of a folder (Xapian's write lock): a second Open
// fails with "the search index <path> is in use by another process".
//
// Thread safety: Find, LinksTo, PageChanged and Flush may be called from any number of threads
// at once. Open and Rebuild are for start-up and the command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "page/page.h"
#include "search/search.h"

namespace velto::search {

class XapianIndex final : public Search {
 public:
  // The index folder's name inside the data folder.
  static constexpr std::string_view kFolderName = ".search-index";

  // What Open found.
  struct Opened {
    std::unique_ptr<XapianIndex> index;
    // Why the index is being rebuilt from scratch ("it was missing", "it was damaged: <Xapian's
    // message>", "it was made by another version of velto", "<n> page files changed since");
    // empty when it is only brought up to date.
    std::string rebuilding_because;
    // Page files that changed, appeared or went away since the index last saw them (all of
    // them when it is rebuilt); the index's thread indexes them.
    std::size_t stale = 0;
  };

  struct Options {
    // The shortest time between two commits of changes. A commit writes and syncs several
    // files: under a stream of saves, changes wait and are indexed together (a page changed
    // several times meanwhile once), so that the index takes little from the saves. A change
    // after a quiet spell is indexed at once.
    std::chrono::milliseconds commit_interval{1000};
  };

  // Opens (or creates) the index of the page files in `data_folder`, which must exist, and
  // starts its thread. Fails when the index is held by another process, or cannot be created
  // (a read-only data folder); the message names the index folder.
  static Result<Opened> Open(const std::string& data_folder, const Options& options);
  static Result<Opened> Open(const std::string& data_folder) { return Open(data_folder, {}); }

  // Told (pages done, pages in all) as a Rebuild goes: every tenth of a second and at the end,
  // on the thread that called Rebuild.
  using Progress = std::function<void(std::size_t done, std::size_t total)>;

  // Makes the index of the page files in `data_folder` anew and returns when it is in place: the
  // old index (damaged or not) is replaced by one built from every page file, and stays as it
  // was when the build fails. Returns the number of pages indexed. Fails as Open does (also
  // while a running velto holds the index).
  static Result<std::size_t> Rebuild(const std::string& data_folder, const Progress& progress);

  // Finishes the batch of changes at hand and stops the thread; changes still queued are
  // indexed at the next Open (their files differ from what the index recorded).
  ~XapianIndex() override;

  Result<std::vector<Hit>> Find(std::string_view query, std::size_t limit) override;
  Result<std::vector<std::string>> LinksTo(std::string_view name) override;

  // Told that `page` was saved (`erased` false) or erased (`erased` true), once reads of the
  // page file see the change. Quick: queues the page for the index's thread and returns.
  void PageChanged(const page::Page& page, bool erased);

  // Waits until every change queued before the call is indexed and searchable (for tests and
  // benchmarks; the server never waits).
  void Flush();

  // The index folder of a data folder.
  static std::string FolderOf(const std::string& data_folder);

  struct State;  // xapian_index.cc

 private:
  explicit XapianIndex(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velto::search
