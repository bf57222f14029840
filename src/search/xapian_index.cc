#include "search/xapian_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "page/page_file.h"
#include "search/page_text.h"
#include "search/snippet.h"

namespace velto::search {
namespace {

// Term prefixes: Q the page (its lower-case name), N the words of its name, L a page it links
// to (lower-case name); the words of the text have none. Values: the page file's name, the
// file's signature when it was indexed, the page's name as stored and in lower case.
constexpr std::string_view kPageTerm = "Q";
constexpr std::string_view kNamePrefix = "N";
constexpr std::string_view kLinkPrefix = "L";
constexpr Xapian::valueno kFileSlot = 0;
constexpr Xapian::valueno kSignatureSlot = 1;
constexpr Xapian::valueno kNameSlot = 2;
constexpr Xapian::valueno kKeySlot = 3;  // the lower-case name: equal matches in name order

// The layout of the index; an index made with another is rebuilt.
constexpr std::string_view kFormatKey = "velto-format";
constexpr std::string_view kFormat = "1";

// Xapian refuses terms longer than 245 bytes; no page file can have a name that long.
constexpr std::size_t kMaxTermBytes = 240;
// The most words a trailing "*" stands for (the most frequent ones).
constexpr Xapian::termcount kMaxExpansion = 100;
// The longest query read; a longer one is refused.
constexpr std::size_t kMaxQueryBytes = 1000;
// The length of a snippet, in bytes (about).
constexpr std::size_t kSnippetBytes = 200;
// A batch that indexed renderings of this many bytes gives its freed memory back.
constexpr std::size_t kBigRendering = 1u << 20;

// Changes indexed between two commits, at most (Xapian slows down as its pending changes grow).
constexpr std::size_t kBatch = 500;
// At start, more changed files than this are indexed by a rebuild, which uses several threads.
constexpr std::size_t kRebuildAbove = 1000;
// Pages per thread of a rebuild, at least, and its most threads.
constexpr std::size_t kPagesPerThread = 500;
constexpr std::size_t kMostThreads = 8;

constexpr std::string_view kBeingRebuilt =
    "The search index is being rebuilt; try again in a moment";

// The lower-case form of a page name, by which pages are told apart (page.h FileName).
std::string PageKey(std::string_view name) { return page::LowerName(name); }

// What identifies the content of a file: a save replaces the file (a new inode), and any
// change in place moves its change time, which no tool can set back. (Not the device: it may
// change from one boot to the next on some file systems.)
std::string Signature(const struct stat& st) {
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

// A page file as read for the index.
struct Loaded {
  bool exists = false;    // a regular file is there
  std::string signature;  // of the bytes read
  page::Page page;        // what Open would give without text and history (a fresh page when
                          // the file does not decode)
};

Loaded Load(const std::string& folder, const std::string& file) {
  Loaded out;
  const std::string path = folder + "/" + file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  out.exists = true;
  out.signature = Signature(st);
  const std::string name = page::DecodeFileName(file);
  out.page.Name = name;
  page::Page decoded;
  decoded.Name = name;
  // The document is made from the rendering: the history and the Markdown are not kept (for a
  // big page they would be held beside the index's own work).
  if (page::DecodePageFileParts(bytes, {.history = false, .text = false}, &decoded).ok()) {
    out.page = std::move(decoded);
  }
  return out;
}

// The page files of a folder with their signatures, sorted by file name. An unreadable folder
// gives none.
std::vector<std::pair<std::string, std::string>> ListPageFiles(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view file = entry->d_name;
    if (!page::IsPageFileName(file)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    out.emplace_back(std::string(file), Signature(st));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

Xapian::TermGenerator MakeTermGenerator() {
  Xapian::TermGenerator tg;
  tg.set_stemmer(Xapian::Stem("english"));
  tg.set_stemming_strategy(Xapian::TermGenerator::STEM_SOME);
  return tg;
}

// The document of a page file (see the prefixes above).
Xapian::Document MakeDocument(Xapian::TermGenerator& tg, const std::string& file,
                              const Loaded& loaded) {
  const page::Page& p = loaded.page;
  Xapian::Document doc;
  doc.add_boolean_term(std::string(kPageTerm) + page::DecodeFileName(file));
  doc.add_value(kFileSlot, file);
  doc.add_value(kSignatureSlot, loaded.signature);
  doc.add_value(kNameSlot, p.Name);
  doc.add_value(kKeySlot, PageKey(p.Name));
  // A primed page keeps only its entry, so that the next start knows it has seen the file.
  if (p.IsPrimedForSelfDestruct) return doc;
  tg.set_document(doc);
  tg.index_text(NormalizeText(p.Name), 1, std::string(kNamePrefix));
  if (p.IsEncrypted) return doc;
  PageText text = TextOfRendering(p.RenderedPage);
  tg.increase_termpos();
  tg.index_text(text.text);
  for (const std::string& link : text.links) {
    std::string term = std::string(kLinkPrefix) + PageKey(link);
    if (term.size() <= kMaxTermBytes) doc.add_boolean_term(term);
  }
  doc.set_data(std::move(text.text));
  return doc;
}

// Indexes the page file `file` as it is now (or removes its entry when it is gone). Returns the
// size of the rendering indexed (0 for none).
std::size_t IndexFile(Xapian::WritableDatabase& db, Xapian::TermGenerator& tg,
                      const std::string& folder, const std::string& file) {
  const std::string term = std::string(kPageTerm) + page::DecodeFileName(file);
  Loaded loaded = Load(folder, file);
  if (!loaded.exists) {
    db.delete_document(term);
    return 0;
  }
  db.replace_document(term, MakeDocument(tg, file, loaded));
  return loaded.page.RenderedPage.size();
}

// The index folder: the database in "db", and beside it, while a rebuild runs, the new one in
// "new", its parts in "part<k>" and the one it replaces in "old" (left over only by a crash).
struct Layout {
  explicit Layout(const std::string& data_folder)
      : top(XapianIndex::FolderOf(data_folder)), db(top + "/db"), fresh(top + "/new"),
        old(top + "/old") {}
  std::string Part(std::size_t k) const { return top + "/part" + std::to_string(k); }

  // Makes the index folder if needed and removes what an interrupted rebuild left. Throws
  // Xapian::DatabaseCreateError when the folder cannot be made.
  void Prepare() const {
    std::error_code ec;
    std::filesystem::create_directory(top, ec);
    if (ec) throw Xapian::DatabaseCreateError("cannot create " + top + ": " + ec.message());
    for (const auto& e : std::filesystem::directory_iterator(top, ec)) {
      if (e.path().string() != db) std::filesystem::remove_all(e.path(), ec);
    }
  }

  std::string top, db, fresh, old;
};

// Builds the index of `files` (page files of `folder`) in where.fresh, which is removed first:
// with several threads for many files, each writing a part of its own, the parts then merged
// into one. Tells `progress`, on the calling thread, every tenth of a second and at the
// end. Throws Xapian's errors.
void BuildIndex(const std::string& folder,
                const std::vector<std::pair<std::string, std::string>>& files, const Layout& where,
                const XapianIndex::Progress& progress) {
  const std::string& path = where.fresh;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency() / 2);
  const std::size_t threads =
      std::min({kMostThreads, cores, files.size() / kPagesPerThread + 1});
  std::vector<std::string> parts;
  if (threads == 1) {
    parts.push_back(path);
  } else {
    for (std::size_t k = 0; k < threads; ++k) parts.push_back(where.Part(k));
  }
  std::atomic<std::size_t> done{0};
  std::vector<std::string> errors(threads);
  std::atomic<bool> locked{false};
  const auto build = [&](std::size_t k) {
    try {
      std::error_code gone;
      std::filesystem::remove_all(parts[k], gone);
      Xapian::WritableDatabase db(parts[k],
                                  Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
      Xapian::TermGenerator tg = MakeTermGenerator();
      std::size_t added = 0;
      for (std::size_t i = k; i < files.size(); i += threads) {
        const Loaded loaded = Load(folder, files[i].first);
        if (loaded.exists) db.add_document(MakeDocument(tg, files[i].first, loaded));
        if (++added % kBatch == 0) db.commit();
        ++done;
      }
      db.set_metadata(std::string(kFormatKey), std::string(kFormat));
      db.commit();
    } catch (const Xapian::DatabaseLockError& e) {
      locked = true;
      errors[k] = e.get_description();
    } catch (const Xapian::Error& e) {
      errors[k] = e.get_description();
    } catch (const std::exception& e) {
      errors[k] = e.what();
    }
  };
  std::atomic<std::size_t> running{threads};
  std::vector<std::thread> pool;
  for (std::size_t k = 0; k < threads; ++k) {
    pool.emplace_back([&, k] {
      build(k);
      --running;
    });
  }
  while (progress && running > 0) {
    progress(done, files.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (std::thread& t : pool) t.join();
  for (const std::string& e : errors) {
    if (e.empty()) continue;
    if (locked) throw Xapian::DatabaseLockError(e);  // another velto is building it
    throw Xapian::DatabaseError(e);
  }
  if (threads > 1) {
    Xapian::Database all;
    for (const std::string& part : parts) all.add_database(Xapian::Database(part));
    all.compact(path, Xapian::DBCOMPACT_MULTIPASS | Xapian::DB_BACKEND_GLASS);
    for (const std::string& part : parts) std::filesystem::remove_all(part, ec);
  }
  if (progress) progress(files.size(), files.size());
}

// Builds the index of the page files of `folder` and puts it in the place of the one there (if
// any), calling `release` just before (to close the old one). Returns the number of page files.
// Throws Xapian's errors.
std::size_t Replace(const std::string& folder, const Layout& where,
                    const XapianIndex::Progress& progress, const std::function<void()>& release) {
  where.Prepare();
  const auto files = ListPageFiles(folder);
  BuildIndex(folder, files, where, progress);
  release();
  std::error_code ec;
  std::filesystem::remove_all(where.old, ec);
  std::filesystem::rename(where.db, where.old, ec);  // a missing index has nothing to move aside
  std::filesystem::rename(where.fresh, where.db, ec);
  if (ec) throw Xapian::DatabaseCreateError("cannot put the new index in place: " + ec.message());
  std::filesystem::remove_all(where.old, ec);
  return files.size();
}

std::string LockedMessage(const std::string& path) {
  return "the search index " + path + " is in use by another process";
}

// The file and signature of every entry of the index. Throws Xapian's errors (a damaged index).
std::unordered_map<std::string, std::string> IndexedSignatures(const Xapian::Database& db) {
  std::unordered_map<Xapian::docid, std::string> files;
  for (auto it = db.valuestream_begin(kFileSlot); it != db.valuestream_end(kFileSlot); ++it) {
    files.emplace(it.get_docid(), *it);
  }
  std::unordered_map<std::string, std::string> out;
  for (auto it = db.valuestream_begin(kSignatureSlot); it != db.valuestream_end(kSignatureSlot);
       ++it) {
    auto file = files.find(it.get_docid());
    if (file != files.end()) out.emplace(std::move(file->second), *it);
  }
  return out;
}

// One page change waiting for the index's thread.
struct Pending {
  bool hide = false;    // leave the page out of answers until it is indexed
  uint64_t seq = 0;     // the number of the last change told
  bool queued = false;  // in the queue (not yet taken by the thread)
};

// A database for searching, used by one thread at a time.
struct Reader {
  explicit Reader(const std::string& path) : db(path) {}
  Xapian::Database db;
  Xapian::Stem stem{"english"};
  uint64_t generation = 0;  // of the last reopen
  uint64_t epoch = 0;       // of the index it reads
};

// Which state of the index an answer was made in: a new one after every change told (which
// may hide a page at once), every commit and every rebuild.
struct Stamp {
  uint64_t generation = 0;
  uint64_t epoch = 0;
  uint64_t seq = 0;
  bool operator==(const Stamp&) const = default;
};

// What a query needs to know of the changes in flight.
struct Snapshot {
  std::unordered_set<std::string> hidden;  // page files left out of answers
  uint64_t generation = 0;
  uint64_t epoch = 0;
  Stamp stamp;
  bool rebuilding = false;
};

// The memory that the kept answers of LinksTo may take (names and a fixed cost each).
constexpr std::size_t kKeptLinksBytes = 4u << 20;
constexpr std::size_t kKeptLinkCost = 64;

}  // namespace

struct XapianIndex::State {
  explicit State(const std::string& data_folder)
      : folder(data_folder), where(data_folder), path(where.db) {}
  const std::string folder;  // the data folder
  const Layout where;
  const std::string path;  // the database

  std::mutex mu;
  std::condition_variable wake;  // the thread waits for work
  std::condition_variable idle;  // Flush waits for the thread
  std::unordered_map<std::string, Pending> pending;  // by page file name
  std::deque<std::string> queue;
  uint64_t last_seq = 0;    // of the last change told
  uint64_t generation = 0;  // commits made
  uint64_t epoch = 0;       // rebuilds started; readers of an older one are dropped
  bool busy = false;        // the thread works on a batch
  bool stop = false;
  bool rebuild_wanted = false;  // from a damage found (or start) until the index is rebuilt
  std::chrono::milliseconds commit_interval{0};

  std::unique_ptr<Xapian::WritableDatabase> writer;  // the thread's (Open's before it starts)
  std::thread thread;

  std::mutex readers_mu;
  std::vector<std::unique_ptr<Reader>> readers;

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::mutex links_mu;  // guards the three below
  Stamp links_stamp;    // of every answer in `links`
  std::unordered_map<std::string, std::vector<std::string>, NameHash, std::equal_to<>> links;
  std::size_t links_bytes = 0;

  // Queues `file`; with `hide`, the page is left out of answers until it is indexed. Needs mu.
  void EnqueueLocked(const std::string& file, bool hide) {
    Pending& p = pending[file];
    p.hide = hide;
    p.seq = ++last_seq;
    if (!p.queued) {
      p.queued = true;
      queue.push_back(file);
    }
  }

  Snapshot Take() {
    Snapshot s;
    std::lock_guard lock(mu);
    for (const auto& [file, p] : pending) {
      if (p.hide) s.hidden.insert(file);
    }
    s.generation = generation;
    s.epoch = epoch;
    s.stamp = {generation, epoch, last_seq};
    s.rebuilding = rebuild_wanted;
    return s;
  }

  // A view asks for the pages that link to it every time, and they change only when the
  // index does: each answer is kept under the stamp it was made in and given again while the
  // stamp is the current one. All are dropped at a new stamp, or when they pass the bound.
  std::optional<std::vector<std::string>> KeptLinks(std::string_view name) {
    Stamp now;
    {
      std::lock_guard lock(mu);
      if (rebuild_wanted) return std::nullopt;
      now = {generation, epoch, last_seq};
    }
    std::lock_guard lock(links_mu);
    if (!(links_stamp == now)) return std::nullopt;
    auto it = links.find(name);
    if (it == links.end()) return std::nullopt;
    return it->second;
  }

  void KeepLinks(std::string_view name, const Stamp& made, const std::vector<std::string>& found) {
    std::size_t bytes = kKeptLinkCost + name.size();
    for (const std::string& n : found) bytes += kKeptLinkCost + n.size();
    std::lock_guard lock(links_mu);
    // An answer of an older state than the kept ones (made while they were) is not kept.
    if (made.generation < links_stamp.generation || made.epoch < links_stamp.epoch ||
        made.seq < links_stamp.seq) {
      return;
    }
    if (!(links_stamp == made) || links_bytes + bytes > kKeptLinksBytes) {
      links.clear();
      links_bytes = 0;
      links_stamp = made;
    }
    if (bytes > kKeptLinksBytes) return;
    if (links.try_emplace(std::string(name), found).second) links_bytes += bytes;
  }

  // A reader that sees at least the commits of `snap`. Throws Xapian's errors.
  std::unique_ptr<Reader> Acquire(const Snapshot& snap) {
    std::unique_ptr<Reader> r;
    {
      std::lock_guard lock(readers_mu);
      while (!readers.empty() && !r) {
        r = std::move(readers.back());
        readers.pop_back();
        if (r->epoch != snap.epoch) r.reset();
      }
    }
    if (!r) {
      r = std::make_unique<Reader>(path);
      r->generation = snap.generation;
      r->epoch = snap.epoch;
    } else if (r->generation < snap.generation) {
      r->db.reopen();
      r->generation = snap.generation;
    }
    return r;
  }

  void Release(std::unique_ptr<Reader> r) {
    std::lock_guard lock(readers_mu);
    readers.push_back(std::move(r));
  }

  // Asks the thread to rebuild the index (after a damage was found).
  void WantRebuild(const std::string& why) {
    std::lock_guard lock(mu);
    if (!rebuild_wanted) {
      log::Warn("search index {}: {}; rebuilding it", where.top, why);
      rebuild_wanted = true;
      wake.notify_all();
    }
  }

  // Runs `fn(reader, snapshot)` on a reader; a reader that fell behind a rebuild or a damaged
  // index is dealt with here. Returns fn's result or the error for the user.
  template <class T, class Fn>
  Result<T> WithReader(Fn&& fn) {
    for (int attempt = 0;; ++attempt) {
      Snapshot snap = Take();
      if (snap.rebuilding) return Error{std::string(kBeingRebuilt)};
      try {
        std::unique_ptr<Reader> r = Acquire(snap);
        T out = fn(*r, snap);
        Release(std::move(r));
        return out;
      } catch (const Xapian::DatabaseModifiedError&) {
        // The writer moved on past the revision this reader held: read the latest one.
        if (attempt < 2) continue;
        return Error{"The search index is busy; try again"};
      } catch (const Xapian::DatabaseCorruptError& e) {
        WantRebuild("it is damaged: " + e.get_msg());
        return Error{std::string(kBeingRebuilt)};
      } catch (const Xapian::DatabaseOpeningError& e) {
        WantRebuild("it cannot be opened: " + e.get_msg());
        return Error{std::string(kBeingRebuilt)};
      } catch (const Xapian::Error& e) {
        log::Warn("search index {}: {}", where.top, e.get_description());
        return Error{"The search index cannot be read"};
      }
    }
  }

  void Run();
  // Builds the index anew from the page files (on the thread). Throws Xapian's errors.
  void Rebuild();
};

void XapianIndex::State::Rebuild() {
  // The old index stays locked (when it opened at all) until the new one takes its place.
  // Changes told while the build runs stay queued, and are indexed again after it.
  Replace(folder, where, nullptr, [this] { writer.reset(); });
  writer = std::make_unique<Xapian::WritableDatabase>(path, Xapian::DB_OPEN);
  std::lock_guard lock(mu);
  ++epoch;
  rebuild_wanted = false;
}

void XapianIndex::State::Run() {
  Xapian::TermGenerator tg = MakeTermGenerator();
  int failures = 0;
  std::chrono::steady_clock::time_point last_commit{};
  for (;;) {
    std::vector<std::pair<std::string, uint64_t>> batch;
    bool rebuild = false;
    std::string failed;
    {
      std::unique_lock lock(mu);
      wake.wait(lock, [&] { return stop || rebuild_wanted || !queue.empty(); });
      // More changes may come meanwhile, to be indexed with these.
      wake.wait_until(lock, last_commit + commit_interval,
                      [&] { return stop || rebuild_wanted; });
      if (stop) break;
      rebuild = rebuild_wanted;
      busy = true;
      if (!rebuild) {
        while (!queue.empty() && batch.size() < kBatch) {
          Pending& p = pending[queue.front()];
          p.queued = false;
          batch.emplace_back(std::move(queue.front()), p.seq);
          queue.pop_front();
        }
      }
    }
    bool damaged = false;
    try {
      if (rebuild) {
        Rebuild();
      } else {
        // After a failure the index is opened again: it holds what was last committed.
        if (!writer) writer = std::make_unique<Xapian::WritableDatabase>(path, Xapian::DB_OPEN);
        std::size_t indexed = 0;
        for (const auto& [file, told] : batch) indexed += IndexFile(*writer, tg, folder, file);
        writer->commit();
        // A big page leaves this thread's heap strewn with the freed small blocks of its terms
        // (about ten bytes for each byte of text), which no other thread's allocations reuse:
        // they go back to the system.
        if (indexed >= kBigRendering) malloc_trim(0);
      }
    } catch (const Xapian::DatabaseCorruptError& e) {
      failed = e.get_description();
      damaged = true;
    } catch (const Xapian::DatabaseOpeningError& e) {
      failed = e.get_description();  // gone, or no index
      damaged = true;
    } catch (const Xapian::Error& e) {
      failed = e.get_description();
    } catch (const std::exception& e) {
      failed = e.what();
    }
    if (!failed.empty()) {
      // A damaged (or vanished) index is made anew; anything else (a full disk) is tried again.
      // Either after a pause that grows while the failures go on.
      damaged = damaged || !std::filesystem::exists(path);
      log::Warn("search index {}: {}; {}", where.top, failed,
                damaged ? "rebuilding it" : "trying again");
      std::unique_lock lock(mu);
      for (const auto& [file, told] : batch) EnqueueLocked(file, pending[file].hide);
      if (damaged) rebuild_wanted = true;
      busy = false;
      writer.reset();
      idle.notify_all();
      failures = std::min(failures + 1, 9);
      wake.wait_for(lock, std::chrono::milliseconds(100 << failures), [&] { return stop; });
      if (stop) break;
      continue;
    }
    failures = 0;
    last_commit = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    for (const auto& [file, told] : batch) {
      auto it = pending.find(file);
      if (it != pending.end() && it->second.seq == told) pending.erase(it);
    }
    ++generation;
    busy = false;
    idle.notify_all();
  }
  std::lock_guard lock(mu);
  busy = false;
  idle.notify_all();
}

XapianIndex::XapianIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}

XapianIndex::~XapianIndex() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->wake.notify_all();
  }
  if (state_->thread.joinable()) state_->thread.join();
}

std::string XapianIndex::FolderOf(const std::string& data_folder) {
  return data_folder + "/" + std::string(kFolderName);
}

Result<XapianIndex::Opened> XapianIndex::Open(const std::string& data_folder,
                                              const Options& options) {
  auto state = std::make_unique<State>(data_folder);
  state->commit_interval = options.commit_interval;
  const std::string& path = state->path;
  Opened opened;
  std::unordered_map<std::string, std::string> indexed;
  try {
    // Making the folder proves that the data folder can hold the index.
    state->where.Prepare();
    if (!std::filesystem::exists(path)) {
      opened.rebuilding_because = "it was missing";  // the thread builds it
    } else {
      // Opening takes the index's lock.
      state->writer = std::make_unique<Xapian::WritableDatabase>(path, Xapian::DB_OPEN);
      if (state->writer->get_metadata(std::string(kFormatKey)) != kFormat) {
        opened.rebuilding_because = "it was made by another version of velto";
      } else {
        indexed = IndexedSignatures(*state->writer);
      }
    }
  } catch (const Xapian::DatabaseLockError&) {
    return Error{LockedMessage(state->where.top)};
  } catch (const Xapian::DatabaseCreateError& e) {
    return Error{"cannot create the search index " + state->where.top + ": " + e.get_msg()};
  } catch (const Xapian::Error& e) {
    opened.rebuilding_because = "it was damaged: " + e.get_description();
  }

  // Queue what differs between the files and the index.
  const auto files = ListPageFiles(data_folder);
  std::lock_guard lock(state->mu);
  if (opened.rebuilding_because.empty()) {
    for (const auto& [file, signature] : files) {
      auto it = indexed.find(file);
      if (it == indexed.end()) {
        state->EnqueueLocked(file, false);
        continue;
      }
      // A changed file may now be primed or encrypted: out of answers until indexed again.
      if (it->second != signature) state->EnqueueLocked(file, true);
      indexed.erase(it);
    }
    for (const auto& [file, signature] : indexed) state->EnqueueLocked(file, true);
    opened.stale = state->queue.size();
    if (opened.stale > kRebuildAbove) {
      opened.rebuilding_because = std::to_string(opened.stale) + " page files changed since";
    }
  }
  if (!opened.rebuilding_because.empty()) {
    opened.stale = files.size();
    state->queue.clear();
    state->pending.clear();
    state->rebuild_wanted = true;
  }
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->Run(); });
  pthread_setname_np(state->thread.native_handle(), "velto-index");  // for top and ps
  opened.index.reset(new XapianIndex(std::move(state)));
  return opened;
}

Result<std::size_t> XapianIndex::Rebuild(const std::string& data_folder,
                                         const Progress& progress) {
  const Layout where(data_folder);
  try {
    where.Prepare();
    // Held while the new index is built, so that no velto starts on the old one meanwhile.
    std::unique_ptr<Xapian::WritableDatabase> held;
    try {
      if (std::filesystem::exists(where.db)) {
        held = std::make_unique<Xapian::WritableDatabase>(where.db, Xapian::DB_OPEN);
      }
    } catch (const Xapian::DatabaseLockError&) {
      throw;
    } catch (const Xapian::Error&) {
      // Too damaged to open: there is nothing to hold.
    }
    return Replace(data_folder, where, progress, [&] { held.reset(); });
  } catch (const Xapian::DatabaseLockError&) {
    return Error{LockedMessage(where.top)};
  } catch (const Xapian::Error& e) {
    return Error{"cannot build the search index " + where.top + ": " + e.get_description()};
  }
}

void XapianIndex::PageChanged(const page::Page& page, bool erased) {
  const bool hide = erased || page.IsPrimedForSelfDestruct || page.IsEncrypted;
  const std::string file = page::FileName(page.Name);
  std::lock_guard lock(state_->mu);
  state_->EnqueueLocked(file, hide);
  state_->wake.notify_all();
}

void XapianIndex::Flush() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] {
    return state_->stop ||
           (state_->queue.empty() && !state_->busy && !state_->rebuild_wanted);
  });
}

Result<std::vector<Hit>> XapianIndex::Find(std::string_view query, std::size_t limit) {
  if (query.size() > kMaxQueryBytes) {
    return Error{"The search is too long (at most " + std::to_string(kMaxQueryBytes) +
                 " bytes)"};
  }
  // Lower case first: the parser leaves capitalised words unstemmed.
  const std::string q = PageKey(NormalizeText(query));
  return state_->WithReader<std::vector<Hit>>([&](Reader& r, const Snapshot& snap) {
    std::vector<Hit> hits;
    if (limit == 0) return hits;
    const auto parse = [&](bool text_too) {
      Xapian::QueryParser qp;
      qp.set_stemmer(r.stem);
      qp.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
      qp.set_default_op(Xapian::Query::OP_AND);
      qp.set_database(r.db);
      qp.set_max_expansion(kMaxExpansion, Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT);
      if (text_too) qp.add_prefix("", "");
      qp.add_prefix("", std::string(kNamePrefix));
      constexpr unsigned kFlags = Xapian::QueryParser::FLAG_PHRASE |
                                  Xapian::QueryParser::FLAG_WILDCARD |
                                  Xapian::QueryParser::FLAG_LOVEHATE;
      try {
        return qp.parse_query(q, kFlags);
      } catch (const Xapian::QueryParserError&) {
        return qp.parse_query(q, 0);  // the words alone
      }
    };
    const Xapian::Query all = parse(true);
    if (all.empty()) return hits;
    const Xapian::Query name = parse(false);
    const SnippetMatcher matcher(q, [&](const std::string& word) { return r.stem(word); });
    // Pages whose name matches, then the others; each group by the weight of the whole query.
    const Xapian::Query groups[] = {Xapian::Query(Xapian::Query::OP_FILTER, all, name),
                                    Xapian::Query(Xapian::Query::OP_AND_NOT, all, name)};
    for (const Xapian::Query& group : groups) {
      if (hits.size() >= limit) break;
      Xapian::Enquire enquire(r.db);
      enquire.set_query(group);
      enquire.set_sort_by_relevance_then_value(kKeySlot, false);
      const Xapian::MSet mset = enquire.get_mset(
          0, static_cast<Xapian::doccount>(limit - hits.size() + snap.hidden.size()));
      for (auto it = mset.begin(); it != mset.end() && hits.size() < limit; ++it) {
        const Xapian::Document doc = it.get_document();
        if (snap.hidden.count(doc.get_value(kFileSlot)) != 0) continue;
        Hit hit;
        hit.page = doc.get_value(kNameSlot);
        MakeSnippet(doc.get_data(), matcher, kSnippetBytes, hit);
        hits.push_back(std::move(hit));
      }
    }
    return hits;
  });
}

Result<std::vector<std::string>> XapianIndex::LinksTo(std::string_view name) {
  const std::string key = PageKey(name);
  const std::string term = std::string(kLinkPrefix) + key;
  if (term.size() > kMaxTermBytes) return std::vector<std::string>{};
  if (std::optional<std::vector<std::string>> kept = state_->KeptLinks(name)) return *kept;
  const std::string self = page::FileName(name);
  return state_->WithReader<std::vector<std::string>>([&](Reader& r, const Snapshot& snap) {
    std::vector<std::string> found;
    Xapian::Enquire enquire(r.db);
    enquire.set_query(Xapian::Query(term));
    enquire.set_weighting_scheme(Xapian::BoolWeight());
    const Xapian::MSet mset = enquire.get_mset(0, r.db.get_doccount());
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      const Xapian::Document doc = it.get_document();
      const std::string file = doc.get_value(kFileSlot);
      if (file == self || snap.hidden.count(file) != 0) continue;
      found.push_back(doc.get_value(kNameSlot));
    }
    found = InNameOrder(std::move(found));
    state_->KeepLinks(name, snap.stamp, found);
    return found;
  });
}

}  // namespace velto::search
