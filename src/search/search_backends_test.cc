// The promises of search.h held against both implementations: the Xapian index of page files
// in a temporary data folder, and PostgreSQL's full-text search over the database store on a
// server of the tests' own (page/pg_testing.h). Each case runs on both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hystra/hystra.h"
#include "page/page.h"
#include "page/page_file.h"
#include "page/pg_store.h"
#include "page/pg_testing.h"
#include "search/pg_search.h"
#include "search/xapian_index.h"

namespace velto::search {
namespace {

namespace fs = std::filesystem;

// Both default to false, so a call names only the flag it sets, as in {.primed = true}, and a
// plain page needs no argument.
struct Flags {
  bool encrypted = false;
  bool primed = false;
};

// The page a save of `text` makes (rendered as a save renders it); with `rendering`, that is
// stored as the rendering instead (what a hand-made record may hold).
page::Page MakePage(const std::string& name, const std::string& text, Flags flags,
                    const std::string* rendering) {
  page::Page p = page::FreshPage(name);
  p.Text = hystra::NewHystra(text);
  p.Render();
  // This has to follow Render, or the rendering of `text` would replace the given HTML. The cases
  // use it to put readable words, or a link, behind an encrypted page and then check that neither
  // is found.
  if (rendering != nullptr) p.RenderedPage = *rendering;
  p.IsEncrypted = flags.encrypted;
  p.IsPrimedForSelfDestruct = flags.primed;
  return p;
}

// One wiki and its search.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void Write(const page::Page& p) = 0;
  virtual void Erase(const std::string& name) = 0;
  // Waits until every change so far is searchable.
  virtual void Settle() = 0;
  virtual Search& search() = 0;
};

// Page files written the way the server writes them, and the index told of each.
class XapianBackend final : public Backend {
 public:
  // The checks are EXPECT_ because gtest's ASSERT_ macros cannot stand in a constructor; after a
  // failed Open the test goes on, hence the `if` around the move.
  XapianBackend() {
    std::string tmpl = (fs::temp_directory_path() / "velto-search-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place. It therefore needs the writable buffer
    // of `tmpl`, and folder_ can take its value only afterwards.
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    folder_ = tmpl;
    auto opened = XapianIndex::Open(folder_, {.commit_interval = {}});
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    if (opened.ok()) index_ = std::move(opened->index);
  }
  ~XapianBackend() override {
    // The index goes first, so that it no longer works in the folder when the folder is deleted.
    // The error_code form of remove_all reports a failure without throwing, since an exception
    // leaving a destructor would end the program.
    index_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  void Write(const page::Page& p) override {
    const std::string path = folder_ + "/" + page::FileName(p.Name);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the rename. Renaming within one folder puts the finished file in place in a single
    // step, over an earlier version if there is one; the index is told only after that.
    std::ofstream(path + ".tmp", std::ios::binary | std::ios::trunc) << page::EncodePageFile(p);
    fs::rename(path + ".tmp", path);
    index_->PageChanged(p, false);
  }
  void Erase(const std::string& name) override {
    fs::remove(folder_ + "/" + page::FileName(name));
    // An erased page has no content left to pass on, so a fresh page carries just the name and
    // `true` says that it is gone. Write passes `false` for a page that exists.
    index_->PageChanged(page::FreshPage(name), true);
  }
  void Settle() override { index_->Flush(); }
  Search& search() override { return *index_; }

 private:
  std::string folder_;
  std::unique_ptr<XapianIndex> index_;
};

// One server for the whole program, started on first use, stopped at exit.
page::TempPostgres* Server() {
  static std::unique_ptr<page::TempPostgres> server;
  static std::string failure;
  // Starting is tried once: a failure is remembered by its message, and later calls skip the
  // start, report the same message again and return null. Each database case thus fails with the
  // reason.
  if (!server && failure.empty()) {
    auto started = page::TempPostgres::Start();
    if (started) {
      server.reset(*started);
    } else {
      failure = started.error().message;
    }
  }
  if (!server) ADD_FAILURE() << failure;
  return server.get();
}

// Pages saved through the store (each save in its own transaction), searched by PgSearch.
class PgBackend final : public Backend {
 public:
  PgBackend() {
    page::TempPostgres* pg = Server();
    if (pg == nullptr) return;
    // The server is shared but the database is asked for anew by each PgBackend, so the exact
    // result lists of one case do not depend on pages saved by another.
    auto url = pg->NewDatabase();
    EXPECT_TRUE(url.ok()) << url.error().message;
    if (!url.ok()) return;
    auto store = page::PgStore::Connect(*url, 4);
    EXPECT_TRUE(store.ok()) << store.error().message;
    if (!store.ok()) return;
    store_ = std::move(*store);
    // Attach comes before the first save. A row saved while the store has no search columns set is
    // not found until a later Open fills it, which the last test here goes through step by step.
    PgSearch::Attach(*store_);
    auto opened = PgSearch::Open(*store_, nullptr);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    if (opened.ok()) search_ = std::move(*opened);
  }
  void Write(const page::Page& p) override {
    // The callback replaces whatever is stored under the name, so writing a name twice is an edit.
    // The backlink cases rely on this to take a link out of a page and put it back.
    const Status s = store_->Modify(p.Name, [&](page::Page& stored) {
      stored = p;
      return page::Change::kSave;
    });
    EXPECT_TRUE(s.ok()) << s.message();
  }
  void Erase(const std::string& name) override {
    const Status s = store_->Modify(name, [](page::Page&) { return page::Change::kErase; });
    EXPECT_TRUE(s.ok()) << s.message();
  }
  void Settle() override {}  // a save is searchable once it is acknowledged
  Search& search() override { return *search_; }
  page::PgStore& store() { return *store_; }

 private:
  // Declared before search_ on purpose: members are destroyed in reverse order, so the search,
  // which was opened on this store, goes before it.
  std::unique_ptr<page::PgStore> store_;
  std::unique_ptr<PgSearch> search_;
};

enum class Kind { kXapian, kPostgres };

// gtest makes a new fixture for each case and each Kind, so every test starts with an empty wiki.
// Tests talk only to the Backend interface, which keeps their expectations the same for both
// implementations.
class SearchBackends : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kXapian) {
      backend_ = std::make_unique<XapianBackend>();
    } else {
      auto pg = std::make_unique<PgBackend>();
      pg_ = pg.get();
      backend_ = std::move(pg);
    }
  }

  void WritePage(const std::string& name, const std::string& text, Flags flags = {},
                 const std::string* rendering = nullptr) {
    backend_->Write(MakePage(name, text, flags, rendering));
  }

  // The names found for `query`, best first; an error as "error: <message>".
  std::vector<std::string> Names(const std::string& query) {
    Result<std::vector<Hit>> hits = backend_->search().Find(query, kMaxResults);
    // An error becomes a list of one odd entry, so a comparison with the expected names fails and
    // prints the message. Even a case that expects no results cannot mistake a failed search for
    // an empty one.
    if (!hits.ok()) return {"error: " + hits.error().message};
    std::vector<std::string> names;
    for (const Hit& h : *hits) names.push_back(h.page);
    return names;
  }
  std::vector<std::string> Backlinks(const std::string& name) {
    Result<std::vector<std::string>> links = backend_->search().LinksTo(name);
    if (!links.ok()) return {"error: " + links.error().message};
    return *links;
  }

  std::unique_ptr<Backend> backend_;
  PgBackend* pg_ = nullptr;
};

TEST_P(SearchBackends, QueryTable) {
  const std::string plutonium = "<p>plutonium recipe</p>";
  // The pages are worded so that order and source can be told apart. "Digging" has "spade" five
  // times in its text and "Garden Tools" only "Spades", yet the page named "Spade" must precede
  // both. "Links" has "shed" as a label and "view" only inside an address.
  const std::pair<const char*, const char*> pages[] = {
      {"Garden Tools", "Spades, rakes and hoses for the allotment."},
      {"Training Log", "She runs every morning, then swims."},
      {"Menu", "Coffee at the caf\xC3\xA9 and croissants."},
      {"Fox", "The quick brown fox jumps over the lazy dog."},
      {"Spade", "A short note."},
      {"Digging", "spade spade spade: a spade is for digging with a spade"},
      {"Links", "See [the shed](/Shed/view) and [[Garden]]."},
  };
  for (const auto& [name, text] : pages) WritePage(name, text);
  // Text and rendering hold different words, so the cases can query each by itself and show which
  // of the two got into the index.
  WritePage("Secret Plans", "0123abcd", {.encrypted = true}, &plutonium);
  WritePage("Doomed", "ephemeral words", {.primed = true});
  backend_->Settle();
  struct Case {
    const char* why;
    const char* query;
    std::vector<std::string> found;  // in this order
  };
  // For "garden", "Garden Tools" matches by name and "Links" only through the text of [[Garden]],
  // which fixes their order. In the last case, whether o'brown is read as one word or as two, the
  // page "Fox" lacks part of it, and since all words must match nothing is found.
  const Case cases[] = {
      {"a word of a name", "garden", {"Garden Tools", "Links"}},
      {"any case", "GARDEN", {"Garden Tools", "Links"}},
      {"all the words must match", "garden spades", {"Garden Tools"}},
      {"a word in the name and one in the text", "tools rakes", {"Garden Tools"}},
      {"stemming: running finds runs", "running", {"Training Log"}},
      {"stemming of a capitalised word", "Running", {"Training Log"}},
      {"stemming: swimming finds swims", "swimming", {"Training Log"}},
      {"a phrase in order", "\"brown fox\"", {"Fox"}},
      {"a phrase out of order finds nothing", "\"fox brown\"", {}},
      {"the words of a phrase apart", "lazy fox", {"Fox"}},
      {"a phrase apart finds nothing", "\"lazy fox\"", {}},
      {"a phrase with a stop word", "\"over the lazy\"", {"Fox"}},
      {"a stop word alone", "over", {"Fox"}},
      {"a prefix", "allot*", {"Garden Tools"}},
      {"a prefix of a name", "gard*", {"Garden Tools", "Links"}},
      {"a prefix is of the word as written, not its stem", "happin*", {}},
      {"accents as typed", "caf\xC3\xA9", {"Menu"}},
      {"no accent does not find an accented word", "cafe", {}},
      {"an accent in capitals", "CAF\xC3\x89", {"Menu"}},
      {"a decomposed accent finds the composed one", "cafe\xCC\x81", {"Menu"}},
      {"a name match ranks above text matches, however many",
       "spade",
       {"Spade", "Digging", "Garden Tools"}},
      {"a link's label is text", "shed", {"Links"}},
      {"a link's address is not", "view", {}},
      {"an encrypted page's name is found", "secret", {"Secret Plans"}},
      {"an encrypted page's text is not, not even its rendering", "plutonium", {}},
      {"nor its sealed text", "0123abcd", {}},
      {"a primed page by its name", "doomed", {}},
      {"a primed page by its text", "ephemeral", {}},
      {"no words", "  ", {}},
      {"only a star", "*", {}},
      {"an unclosed quote", "\"brown", {"Fox"}},
      {"a word nowhere", "zebra", {}},
      {"a word left out", "spade -digging", {"Spade", "Garden Tools"}},
      {"the query language's signs are only separators", "fox:* & !(brown) | 'lazy'", {"Fox"}},
      {"a backslash and a quote", "fox\\ o'brown", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.query), c.found) << c.why << ": " << c.query;
}

TEST_P(SearchBackends, BacklinksBeforeAndAfterAnErasure) {
  const std::string linkToTarget = "<p><a href=\"/Target/view\">t</a></p>";
  // A page's link to itself does not count, so "Target" must be missing from its own backlinks
  // below.
  WritePage("Target", "I link to myself: [[Target]]");
  WritePage("Wiki", "see [[Target]]");                        // a wiki link, rewritten
  WritePage("markdown", "see [here](/target/view)");          // another case of the name
  WritePage("Slash", "see [here](/TARGET/view/?version=1)");  // the menu's form, a version
  // Neither link counts: the first leads to /edit instead of /view, the second to the same path on
  // another host.
  WritePage("Elsewhere", "see [here](/Target/edit) and [x](https://example.com/Target/view)");
  WritePage("Vault", "abc", {.encrypted = true}, &linkToTarget);
  WritePage("Doomed", "[[Target]]", {.primed = true});
  backend_->Settle();
  // The order shows the sorting by lower-case form: compared byte by byte, "Slash" and "Wiki"
  // would come before "markdown", because capitals have smaller codes.
  EXPECT_EQ(Backlinks("Target"), (std::vector<std::string>{"markdown", "Slash", "Wiki"}));
  EXPECT_EQ(Backlinks("target"), (std::vector<std::string>{"markdown", "Slash", "Wiki"}))
      << "names compared as page names are";
  EXPECT_EQ(Backlinks("Nobody"), std::vector<std::string>{});

  // An erasure has to show as soon as it is acknowledged, so asking without Settle is the point
  // here. New or removed links may wait for the index, which is why the other edits settle first.
  backend_->Erase("Wiki");  // no Settle: at once
  EXPECT_EQ(Backlinks("Target"), (std::vector<std::string>{"markdown", "Slash"}));
  WritePage("markdown", "no link any more");
  backend_->Settle();
  EXPECT_EQ(Backlinks("Target"), std::vector<std::string>{"Slash"});
  // Asked again and again (the answer may be kept), each change shows at the next question.
  EXPECT_EQ(Backlinks("Target"), std::vector<std::string>{"Slash"});
  WritePage("Fresh", "a new link: [[Target]]");
  backend_->Settle();
  EXPECT_EQ(Backlinks("Target"), (std::vector<std::string>{"Fresh", "Slash"})) << "a link added";
  // Asked between two questions about "Target", this shows that an answer kept for one name is not
  // given for another.
  EXPECT_EQ(Backlinks("Slash"), std::vector<std::string>{}) << "another page's answer";
  WritePage("Slash", "[[Target]]", {.primed = true});  // no Settle: left out at once
  EXPECT_EQ(Backlinks("Target"), std::vector<std::string>{"Fresh"}) << "primed";
  WritePage("Slash", "see [here](/TARGET/view)");
  backend_->Settle();
  EXPECT_EQ(Backlinks("Target"), (std::vector<std::string>{"Fresh", "Slash"})) << "back again";
}

TEST_P(SearchBackends, AVeryLongTextIsSavedAndItsBeginningFound) {
  // 1 MB of distinct words: more than one tsvector may hold.
  std::string text = "firstword";
  // The words are w0x, w7919x, w15838x and so on, each a different multiple, so none repeats. The
  // size is tested before each append, so the text ends at 1,048,576 bytes or a few more. That
  // takes roughly 88,000 words, whose largest number, about 700 million, still fits an int.
  for (int i = 0; text.size() < (1 << 20); ++i) text += " w" + std::to_string(i * 7919) + "x";
  WritePage("Long", text);
  backend_->Settle();
  EXPECT_EQ(Names("firstword"), std::vector<std::string>{"Long"});
  // This is the word for i = 1, the third of the text. Only the beginning of so long a text is
  // promised to be found, so nothing is asked about its end.
  EXPECT_EQ(Names("w7919x"), std::vector<std::string>{"Long"});
}

INSTANTIATE_TEST_SUITE_P(Backends, SearchBackends,
                         ::testing::Values(Kind::kXapian, Kind::kPostgres),
                         [](const ::testing::TestParamInfo<Kind>& param) {
                           // The name ends up in the test's full name, as in
                           // Backends/SearchBackends.QueryTable/Xapian, so one backend can be
                           // picked with a filter. gtest allows only letters, digits and
                           // underscores here.
                           return param.param == Kind::kXapian ? "Xapian" : "Postgres";
                         });

// Only the database's: rows that the search has not seen are filled when it opens.
TEST(PgSearch, RowsWrittenWithoutTheirColumnsAreFilledAtOpen) {
  // Built directly instead of through the fixture, because the test needs store(), which the
  // Backend interface does not offer.
  PgBackend first;
  first.Write(MakePage("Before", "written by an older velto", {}, nullptr));
  first.store().SetSearchColumns(nullptr);  // as velto copy writes rows
  first.Write(MakePage("Copied", "copied words", {}, nullptr));
  EXPECT_TRUE(first.search().Find("copied", 10)->empty()) << "not indexed yet";
  PgSearch::Attach(first.store());
  std::size_t filled = 0;
  auto again = PgSearch::Open(first.store(), &filled);
  ASSERT_TRUE(again.ok()) << again.error().message;
  // Only "Copied" is counted: "Before" was saved while the columns were set, so Open has nothing
  // to fill for it.
  EXPECT_EQ(filled, 1u);
  auto hits = (*again)->Find("copied", 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().page, "Copied");
  EXPECT_EQ(hits->front().snippet, "copied words");
  // Every row made anew (velto reindex).
  auto all = first.store().FillSearchColumns(/*all=*/true);
  ASSERT_TRUE(all.ok()) << all.error().message;
  // With `all` set, rows that already have their columns are counted too: "Before" and "Copied"
  // make 2, where Open filled 1.
  EXPECT_EQ(*all, 2u);
}

}  // namespace
}  // namespace velto::search
