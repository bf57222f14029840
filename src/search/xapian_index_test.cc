/*
 * Runs the search index against real page files in a temporary folder and checks what searches
 * answer. The fixture writes or removes a page file first and then tells the open index, the order
 * a live save or erase follows; while no index is open the same helpers change just the disk,
 * which stands for changes made while the program is stopped. Indexing happens on the index's own
 * thread, so a test calls Flush before it expects new text to be found, and leaves Flush out where
 * a page must vanish from answers at once. Later tests reopen, delete, overwrite or rebuild the
 * index folder and compare the answers with the page files.
 */
#include "search/xapian_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hystra/hystra.h"
#include "page/page.h"
#include "page/page_file.h"

namespace velto::search {
namespace {

namespace fs = std::filesystem;

// The page states that change what may be found; the defaults give an ordinary page, so a test
// names just the flag it needs, as in {.primed = true}.
struct Flags {
  bool encrypted = false;
  bool primed = false;
};

// A fixture wiki: page files written into a temporary data folder the way the server writes
// them (rendered record, page-file layout, replaced by rename), and the index opened on it.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the string itself, so folder_ is taken from tmpl after the
    // call.
    std::string tmpl = (fs::temp_directory_path() / "velto-search-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override {
    // The index goes first: its destructor stops the thread that works inside the folder about to
    // be removed. The error_code overload keeps a failed removal from throwing.
    index_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Writes the page file of `name` holding `text`, rendered as a save renders it. With
  // `rendering`, that is stored as the rendering instead (what a hand-made file may hold).
  void WritePage(const std::string& name, const std::string& text, Flags flags = {},
                 const std::string* rendering = nullptr) {
    page::Page p;
    p.Name = name;
    p.Text = hystra::NewHystra(text);
    p.Render();
    // Comes after Render, which would otherwise overwrite the given rendering.
    if (rendering != nullptr) p.RenderedPage = *rendering;
    p.IsEncrypted = flags.encrypted;
    p.IsPrimedForSelfDestruct = flags.primed;
    const std::string path = Path(page::FileName(name));
    const std::string temp = path + ".tmp";
    // The stream is a temporary, closed at the end of this statement, so the whole content has
    // been handed to the file before the rename puts it in place.
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << page::EncodePageFile(p);
    fs::rename(temp, path);
    // Told after the rename, because the index's thread reads the page file again and must see the
    // new content. With no index open, the change is left for the next Open to find.
    if (index_) index_->PageChanged(p, false);
  }
  // Removes the page file and tells the index, as an erase does.
  void ErasePage(const std::string& name) {
    // An erased page is told by its name alone; the file is removed before the index hears of it.
    page::Page p;
    p.Name = name;
    fs::remove(Path(page::FileName(name)));
    if (index_) index_->PageChanged(p, true);
  }

  XapianIndex::Opened OpenIndex() {
    // Commits at once: the tests wait for each change (Flush).
    Result<XapianIndex::Opened> opened = XapianIndex::Open(folder_, {.commit_interval = {}});
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    if (!opened.ok()) return {};
    // The fixture keeps the index, so the Opened handed back has a null index and serves for its
    // rebuilding_because and stale. Call CloseIndex before opening again: the lock of an index
    // still held makes Open fail.
    index_ = std::move(opened->index);
    return std::move(*opened);
  }
  void CloseIndex() { index_.reset(); }

  // The names found for `query`, best first; an error as "error: <message>".
  std::vector<std::string> Names(const std::string& query) {
    Result<std::vector<Hit>> hits = index_->Find(query, kMaxResults);
    // The error takes the place of the names, so a failed search shows its message in the
    // comparison instead of passing for an empty answer.
    if (!hits.ok()) return {"error: " + hits.error().message};
    std::vector<std::string> names;
    for (const Hit& h : *hits) names.push_back(h.page);
    return names;
  }
  std::string Path(const std::string& file) const { return folder_ + "/" + file; }
  std::string IndexFolder() const { return XapianIndex::FolderOf(folder_); }

  std::string folder_;
  // Null while the index is closed; WritePage and ErasePage test it to decide whether there is an
  // index to tell.
  std::unique_ptr<XapianIndex> index_;
};

TEST_F(IndexTest, SnippetsMarkTheMatchedWords) {
  OpenIndex();
  // The 400 x's keep "milk" and "run" too far apart for one snippet, so the snippet for "run" has
  // to begin with a cut.
  WritePage("Notes", "Buy milk if 2 < 3 & eggs. " + std::string(400, 'x') + " Then run home.");
  WritePage("Empty", "");
  WritePage("Vault", "abcdef", {.encrypted = true});
  index_->Flush();

  Result<std::vector<Hit>> hits = index_->Find("running", 10);
  ASSERT_TRUE(hits.ok()) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  const Hit& h = hits->front();
  ASSERT_EQ(h.marks.size(), 1u) << h.snippet;
  // A mark is a pair of offsets into the snippet, end exclusive. The query "running" matches by
  // word stem, and the mark covers the word as the page has it, "run".
  EXPECT_EQ(h.snippet.substr(h.marks[0].begin, h.marks[0].end - h.marks[0].begin), "run");
  EXPECT_TRUE(h.snippet.starts_with("...")) << "cut before: " << h.snippet;

  hits = index_->Find("milk", 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_TRUE(hits->front().snippet.starts_with("Buy milk if 2 < 3 & eggs.")) << "plain text, no "
                                                                          "escapes: "
                                                                       << hits->front().snippet;

  // Both pages are found by name, whatever the case of its letters, yet have no text to show: one
  // is empty, the other encrypted.
  for (const char* name : {"empty", "vault"}) {
    hits = index_->Find(name, 10);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u) << name;
    EXPECT_EQ(hits->front().snippet, "") << name;
    EXPECT_TRUE(hits->front().marks.empty()) << name;
  }
}

TEST_F(IndexTest, AtMostTheLimitBestFirst) {
  OpenIndex();
  // Page i says "common" i + 1 times, from once in page0 to 60 times in page59, so the best match
  // is known. The 60 pages must be at least kMaxResults for the size check below to hold.
  for (int i = 0; i < 60; ++i) {
    std::string text = "common";
    for (int k = 0; k < i; ++k) text += " common";
    WritePage("page" + std::to_string(i), text + " filler words here");
  }
  index_->Flush();
  Result<std::vector<Hit>> hits = index_->Find("common", kMaxResults);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), kMaxResults);
  hits = index_->Find("common", 3);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ(hits->front().page, "page59") << "the page that says it most often";
  EXPECT_FALSE(index_->Find(std::string(1001, 'a'), 10).ok()) << "a query too long";
}

TEST_F(IndexTest, ChangesAreFoundAfterTheyAreIndexedAndErasuresAtOnce) {
  OpenIndex();
  WritePage("Alpha", "first words");
  WritePage("Beta", "first words");
  index_->Flush();
  // Both pages match equally well, so the expected order is that of their names.
  EXPECT_EQ(Names("first"), (std::vector<std::string>{"Alpha", "Beta"}));

  WritePage("Alpha", "second words");
  index_->Flush();
  EXPECT_EQ(Names("first"), std::vector<std::string>{"Beta"});
  EXPECT_EQ(Names("second"), std::vector<std::string>{"Alpha"});

  // No Flush: erasing, priming and encrypting take the page out of answers at once.
  ErasePage("Beta");
  EXPECT_EQ(Names("first"), std::vector<std::string>{}) << "erased";
  WritePage("Alpha", "second words", {.primed = true});
  EXPECT_EQ(Names("second"), std::vector<std::string>{}) << "primed";
  // Gamma is indexed in plain form first, so that there is an old entry holding "third" for the
  // encryption to hide.
  WritePage("Gamma", "third words");
  index_->Flush();
  WritePage("Gamma", "third words", {.encrypted = true});
  EXPECT_EQ(Names("third"), std::vector<std::string>{}) << "encrypted";
  index_->Flush();
  EXPECT_EQ(Names("gamma"), std::vector<std::string>{"Gamma"}) << "its name, once indexed";
  EXPECT_EQ(Names("third"), std::vector<std::string>{});
}

TEST_F(IndexTest, SearchesWhileChangesComeIn) {
  // Writers change their own pages while readers search, from several threads at once (the
  // ThreadSanitizer build runs this too); erased pages are never found, the rest are in the end.
  OpenIndex();
  constexpr int kWriters = 3, kReaders = 3, kRounds = 40;
  // Atomic because the writer threads count into it at the same time.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // Each writer has its own five pages, so no other thread can write a page back between its
        // erase and the search that follows.
        const std::string name = "w" + std::to_string(w) + "p" + std::to_string(r % 5);
        // Rounds 6, 13, 20, 27 and 34 erase p1, p3, p0, p2 and p4. Rounds 35 to 39 then write all
        // five again, so each writer's pages exist at the end.
        if (r % 7 == 6) {
          ErasePage(name);
          // Erased: not found from now on (until written again by this same thread).
          Result<std::vector<Hit>> hits = index_->Find(name, 10);
          if (hits.ok() && !hits->empty()) ++wrong;
        } else {
          WritePage(name, "shared words round" + std::to_string(r));
        }
      }
    });
  }
  // The readers drop their answers, which depend on timing; they are there to search while changes
  // are being indexed.
  for (int k = 0; k < kReaders; ++k) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        (void)index_->Find("shared", kMaxResults);
        (void)index_->LinksTo("w0p1");
      }
    });
  }
  // Joined before Flush, which waits just for changes queued before it is called.
  for (std::thread& t : threads) t.join();
  index_->Flush();
  EXPECT_EQ(wrong.load(), 0) << "an erased page was found";
  // The files on disk decide what must be found, so the check still fits if the rounds are
  // changed.
  std::vector<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int p = 0; p < 5; ++p) {
      const std::string name = "w" + std::to_string(w) + "p" + std::to_string(p);
      if (fs::exists(Path(page::FileName(name)))) expected.push_back(name);
    }
  }
  std::vector<std::string> got = Names("shared");
  // Ranking may order the pages differently, while expected was built in name order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST_F(IndexTest, StartBringsTheIndexUpToDateWithTheFiles) {
  OpenIndex();
  WritePage("Kept", "unchanged words");
  WritePage("Changed", "old words");
  WritePage("Removed", "gone words");
  index_->Flush();
  CloseIndex();

  // While velto is stopped: a file rewritten, one added, one removed, one changed in place.
  WritePage("Changed", "new words");
  WritePage("Added", "added words");
  fs::remove(Path(page::FileName("Removed")));
  {
    // Appending keeps the same file and makes it one byte longer, unlike WritePage, which puts a
    // new file in its place.
    std::ofstream(Path(page::FileName("Kept")), std::ios::binary | std::ios::app) << " ";
  }
  XapianIndex::Opened opened = OpenIndex();
  EXPECT_EQ(opened.rebuilding_because, "");
  EXPECT_EQ(opened.stale, 4u) << "changed, added, removed, changed in place";
  index_->Flush();
  EXPECT_EQ(Names("words"), (std::vector<std::string>{"Added", "Changed", "Kept"}))
      << "equal matches in the order of their names";
  EXPECT_EQ(Names("old"), std::vector<std::string>{});
  EXPECT_EQ(Names("gone"), std::vector<std::string>{});

  // The second opening shows that the first one recorded the state of the files it indexed.
  CloseIndex();
  opened = OpenIndex();
  EXPECT_EQ(opened.stale, 0u) << "nothing changed since";
}

TEST_F(IndexTest, AMissingIndexIsRebuilt) {
  WritePage("Before", "written before the index existed");
  XapianIndex::Opened opened = OpenIndex();
  EXPECT_EQ(opened.rebuilding_because, "it was missing");
  index_->Flush();
  EXPECT_EQ(Names("existed"), std::vector<std::string>{"Before"});
  CloseIndex();

  // The index is closed here, so the folder is missing at the next start; further down it is
  // removed under a running index.
  fs::remove_all(IndexFolder());
  opened = OpenIndex();
  EXPECT_EQ(opened.rebuilding_because, "it was missing");
  EXPECT_EQ(opened.stale, 1u);
  index_->Flush();
  EXPECT_EQ(Names("existed"), std::vector<std::string>{"Before"});

  // Deleted while running: the next change finds out and rebuilds it.
  fs::remove_all(IndexFolder());
  WritePage("After", "written after the index went away");
  index_->Flush();
  std::vector<std::string> got = Names("written");
  // The first search may be the one that meets the rebuild. The second Flush waits for it, and the
  // repeated search must then succeed.
  if (got.size() == 1 && got[0].starts_with("error: ")) {
    index_->Flush();
    got = Names("written");
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"After", "Before"}));
  EXPECT_TRUE(fs::is_directory(IndexFolder()));
}

TEST_F(IndexTest, ADamagedIndexIsRebuilt) {
  // Enough text that each table of the index spans many blocks.
  OpenIndex();
  constexpr int kPages = 300;
  for (int i = 0; i < kPages; ++i) {
    std::string text = "common";
    // Page i holds the words w(7i) to w(7i + 299): page0 has w0 to w299, page1 w7 to w306, page2
    // starts at w14. So w7 is in page0 and page1 alone, which the check after each rebuild uses.
    for (int w = 0; w < 300; ++w) text += " w" + std::to_string(i * 7 + w);
    WritePage("page" + std::to_string(i), text);
  }
  index_->Flush();
  CloseIndex();

  struct Case {
    const char* why;
    const char* file;
    bool whole;  // every byte, or one block in the middle of the file
  };
  // Each case damages the index that the case before it left rebuilt, so the order of the cases
  // matters little but each must end with a whole index.
  const Case cases[] = {
      {"the revision file", "iamglass", true},
      {"the posting lists", "postlist.glass", true},
      {"the term lists", "termlist.glass", true},
      {"the positions", "position.glass", true},
      {"the texts", "docdata.glass", true},
      {"a block of the texts, read only by the snippets of a search", "docdata.glass", false},
      {"a block of the posting lists", "postlist.glass", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = IndexFolder() + "/db/" + c.file;
    ASSERT_TRUE(fs::exists(path));
    const auto size = static_cast<std::size_t>(fs::file_size(path));
    constexpr std::size_t kBlock = 8192;
    // Integer division lands on the start of a block: a file of 81,920 bytes has 10 blocks, and
    // the damage begins at block 5, byte 40,960.
    const std::size_t at = c.whole ? 0 : size / kBlock / 2 * kBlock;
    const std::size_t length = c.whole ? size : kBlock;
    // With three blocks or more, the middle one is neither the first nor a partial last one.
    ASSERT_TRUE(c.whole || size >= 3 * kBlock) << size;
    {
      // Opening with in and out together keeps the file's content and size; out alone would
      // truncate it.
      std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(static_cast<std::streamoff>(at));
      out << std::string(length, '\xA5');
    }
    XapianIndex::Opened opened = OpenIndex();
    // Start-up sees the damage, or the first search that reads it does; neither gives a wrong
    // answer, and the index is whole again once rebuilt.
    std::vector<std::string> got;
    // A search that fails on the damage starts the rebuild, and the next attempt's Flush waits for
    // it. The limit is kPages, so a successful answer that lacks a page shows up in the count.
    for (int attempt = 0; attempt < 3; ++attempt) {
      index_->Flush();
      Result<std::vector<Hit>> hits = index_->Find("common", kPages);
      if (hits.ok()) {
        EXPECT_EQ(hits->size(), static_cast<std::size_t>(kPages))
            << "start: " << opened.rebuilding_because;
        break;
      }
      EXPECT_EQ(hits.error().message, "The search index is being rebuilt; try again in a moment");
    }
    EXPECT_EQ(Names("w7"), (std::vector<std::string>{"page0", "page1"}));
    CloseIndex();
  }
}

TEST_F(IndexTest, OneProcessHoldsTheIndex) {
  OpenIndex();
  index_->Flush();
  // The lock also keeps out a second opening from within the same process, which lets one test
  // program check it.
  Result<XapianIndex::Opened> second = XapianIndex::Open(folder_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message,
            "the search index " + IndexFolder() + " is in use by another process");
  // A null progress function is allowed. Rebuild needs the same lock, hence the same message.
  Result<std::size_t> rebuilt = XapianIndex::Rebuild(folder_, nullptr);
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_EQ(rebuilt.error().message, second.error().message);
}

TEST_F(IndexTest, RebuildTellsItsProgress) {
  for (int i = 0; i < 5; ++i) WritePage("p" + std::to_string(i), "some words");
  fs::create_directory(Path(page::FileName("folder")));  // named like a page file: no page
  std::ofstream(Path("notes.txt")) << "not a page";
  // Needs no lock, as Rebuild reports on the thread that called it.
  std::vector<std::pair<std::size_t, std::size_t>> told;
  Result<std::size_t> rebuilt = XapianIndex::Rebuild(
      folder_, [&](std::size_t done, std::size_t total) { told.emplace_back(done, total); });
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
  // The folder and notes.txt are left out of both the count and the totals told.
  EXPECT_EQ(*rebuilt, 5u);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), (std::pair<std::size_t, std::size_t>{5, 5})) << "told at the end";
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_LE(told[i - 1].first, told[i].first);
  XapianIndex::Opened opened = OpenIndex();
  EXPECT_EQ(opened.rebuilding_because, "");
  EXPECT_EQ(opened.stale, 0u);
  // No Flush is needed: Rebuild returns with the index in place, and Open found nothing stale.
  EXPECT_EQ(Names("words").size(), 5u);
}

}  // namespace
}  // namespace velto::search
