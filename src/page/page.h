// The page record and its file: every wiki page is one JSON file in the data folder.
//
// A page's file name is the base-32 form (RFC 4648, "=" padding) of the page name after Unicode
// simple lower-case mapping, followed by ".json"; so "Hi", "HI" and "hi" share NBUQ====.json.
// There is no index or cache: each caller opens the file afresh, works on its own copy of the
// record and writes the whole file back with Save.
//
// Storage guarantees:
//  - Save and Erase are atomic and durable: the bytes go to a temporary file in the data folder,
//    which is fsynced and renamed over the page file, then the folder is fsynced. A crash leaves
//    the old or the new file, never a torn one. A new file gets mode 0644 (before the umask); an
//    existing file keeps its mode.
//  - A page file that exists but does not decode is never destroyed: before a Save replaces it
//    (or an Erase removes it) its bytes are kept beside it as "<file>.corrupt-<unix nanos>",
//    which is not a page file.
//  - A failed Save or Erase returns its error; nothing is retried.
//
// Concurrency: the functions here may be called from any number of threads. A Page record is a
// plain value and must not be shared between threads without the caller's own locking.
// Read-modify-write sequences on one page are serialised by the per-page lock: hold
// `auto guard = page::LockPage(name);` from before `Open` until after the last `Save` or
// `Erase` of that page, so that no acknowledged change is lost to a concurrent one. Open, Save
// and Erase do not take the lock themselves. Readers that only view a page need no lock (a
// reader sees the old or the new file).
//
// Process-wide setting: the data folder (SetDataFolder), set once on the main thread at start
// before any page is touched, then only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hystra/hystra.h"

namespace velto::page {

// The parts of a page file that a partial Open keeps (see OpenParts below).
struct PageParts {
  bool history = true;    // the values of Diffs (the keys are always checked)
  bool text = true;       // Text.CurrentText
  bool rendering = true;  // RenderedPage
};

struct Page;
Page OpenParts(std::string_view name, PageParts parts);

// The page record. Fields in this order, which is also the member order of the page file.
struct Page {
 public:
  std::string Name;                // the page's name, case kept; the file name uses its lower case
  hystra::Hystra Text;             // the current text and the whole edit history
  std::string Meta;                // free text sent by the editing client, stored as given
  std::string RenderedPage;        // HTML made by the last Render, shown without rendering again
  bool IsLocked = false;           // refuses changes until unlocked with its passphrase
  std::string PassphraseToUnlock;  // lower-case hex of the bcrypt hash of the lock passphrase
  bool IsEncrypted = false;        // CurrentText is a sealed text (see encrypt/encrypt.h)
  bool IsPrimedForSelfDestruct = false;  // erases itself at its next view

  // Records a new text in memory: trailing line feeds, tabs and spaces are removed (carriage
  // returns and leading white space stay), the text is recorded in `Text` (an edit only when it
  // changed), then Render. Writes nothing: the caller saves the record (Save) when it is done
  // with it, so a change of the text and of the flags goes to the file in one write.
  void Update(std::string_view new_text);

  // Sets RenderedPage; changes the record in memory only.
  //  - Encrypted page: RenderedPage = "<code>" + HTML-escaped CurrentText + "</code>"; nothing
  //    else (no wiki links, no Markdown, no edit recorded).
  //  - Otherwise every wiki link "[[inner]]" (no line feed inside; matches found leftmost first
  //    in the text before rewriting) is rewritten, each match replacing the first occurrence of
  //    its exact text, into "[inner](/inner/view)"; the rewritten text is recorded in `Text`
  //    (one extra edit when there was any link), and RenderedPage = MarkdownToHtml(CurrentText).
  void Render();

  // Writes the record to its page file (the file of the lower-cased Name) atomically and
  // durably, as described at the top. Returns Ok, or the error of the failed step, worded
  // "<operation> <path>: <system reason>", e.g. for a name whose file name is longer than the
  // file system allows: "stat data/<...>.json: File name too long". A failure before the rename
  // leaves the old file (if any) as it was and no temporary file behind; a failure of the final
  // folder fsync is reported although the new file is already in place. A record that Open did
  // not read from this file (a fresh page, or one built by hand) first checks the file it
  // replaces and keeps it aside when it does not decode.
  Status Save();

  // Logs "Erasing <Name>" at trace level and removes the page file (atomically: a damaged file
  // is renamed aside instead, see above), then fsyncs the folder. Returns the error of the
  // removal; a page without a file gives "remove <path>: No such file or directory". The record
  // stays usable: a later Save writes the file again.
  Status Erase();

 private:
  friend Page OpenParts(std::string_view name, PageParts parts);
  // The steps of Save, without its counting.
  Status WriteFile();

  // Path of the file this record was read from by Open, when it decoded; empty otherwise.
  // Save uses it to know that the file it replaces is a good one (see the top comment).
  std::string loaded_from_;
  // Set by OpenWithoutHistory and OpenTextOnly: the record lacks its deltas (and perhaps its
  // rendering), so Save refuses to write it.
  bool without_history_ = false;
};

// Returns the stored page when its file exists and decodes (the stored Name, with its stored
// case, wins over `name`), otherwise a fresh page: Name = `name`, an empty Hystra (no edits),
// empty RenderedPage, all other fields empty or false. Never fails and never writes anything.
// The record is the caller's own copy.
Page Open(std::string_view name);

// As Open, but the record's history (Text.Diffs) is left empty, for readers that show only the
// current text, the rendering and the flags (a page view, the raw text), which then need not
// decode the deltas. The file is checked exactly as Open checks it: a file that Open would not
// read gives the same fresh page. Such a record is never written back: its Save writes nothing
// and returns the error "<path>: the page was read without its history" (Erase works).
Page OpenWithoutHistory(std::string_view name);

// As OpenWithoutHistory, and RenderedPage is left empty too: for the raw text, which shows the
// current text alone. The same checks, the same fresh page, and Save refuses it in the same way.
Page OpenTextOnly(std::string_view name);

// The members of a page file that a partial Open keeps; the others are checked exactly as Open
// checks them, but not kept (left empty). OpenWithoutHistory is {.history = false},
// OpenTextOnly {.history = false, .rendering = false}. Save refuses a record that lacks any
// part, as above.
Page OpenParts(std::string_view name, PageParts parts);

// The directory listing: four parallel lists, one entry per page file of the data folder, in
// byte order of the file names (not of the page names).
struct DirectoryListing {
  std::vector<std::string> Names;       // DecodeFileName of each file name
  std::vector<int64_t> Sizes;           // byte length of the page's current text
  std::vector<int64_t> NumChanges;      // number of edits in its history
  std::vector<std::string> LastEdited;  // last-edit time in whole seconds, server's local zone,
                                        // e.g. "Tue Mar 6 14:05:09 UTC 2018" (epoch when none)
};

// Lists page files only (regular files named base-32 name + ".json"; temporary, damaged-copy
// and other entries, and folders or dangling links with a page file's name, are skipped), each
// with what Open gives for its decoded name. An unreadable folder gives empty
// lists. Never fails.
DirectoryListing DirectoryList();

// Entries of the data folder that are not page files: temporary files of saves in progress (or
// interrupted by a crash; RemoveTemporaryFiles removes them) begin with kTemporaryPrefix, and
// the kept bytes of a damaged page file are "<file>" + kDamagedInfix + "<unix nanos>".
inline constexpr std::string_view kTemporaryPrefix = ".velto-tmp-";
inline constexpr std::string_view kDamagedInfix = ".corrupt-";

// True for the name of a page file: a canonical base-32 name (what encodeToBase32 gives) plus
// ".json". Temporary files, kept copies of damaged files and other entries give false.
bool IsPageFileName(std::string_view file_name);

// The page name for a file name: the part before the first "." decoded from base 32; on a
// decoding error the bytes decoded so far (whole 8-character groups before the bad one).
std::string DecodeFileName(std::string_view file_name);

// Standard base-32 encoding with "=" padding (RFC 4648 alphabet A-Z 2-7).
std::string encodeToBase32(std::string_view bytes);

// The decoded bytes and the decoding status. On error `text` holds the bytes of the whole
// 8-character groups before the bad one, and `status` says what was wrong, e.g.
// "illegal base32 data at input byte 3".
struct Base32Decoded {
  std::string text;
  Status status;
};
Base32Decoded decodeFromBase32(std::string_view encoded);

// The file name of a page: encodeToBase32(simple lower case of `name`) + ".json".
std::string FileName(std::string_view name);

// The path of a page file: the data folder and FileName(name) joined by "/" and cleaned.
std::string FilePath(std::string_view name);

// Sets the process-wide data folder (default "data"). Call once on the main thread at start,
// before any other function of this module runs; not safe to call while pages are in use.
void SetDataFolder(std::string folder);
// The data folder as set (or the default).
const std::string& DataFolder();

// Removes temporary files left in the data folder by saves that a crash interrupted. The app
// calls it once at start, after SetDataFolder and before serving. Returns the number removed;
// an unreadable folder removes nothing.
int RemoveTemporaryFiles();

// The per-page lock, keyed by the page's file name (so all spellings of a name share it).
// Held from construction until destruction; movable, not copyable. Re-entrant: a thread that
// holds a page's lock may take it again (each guard releases its own hold). Locks of different
// pages are independent; a thread holding two page locks must take them in a fixed order.
class PageLock {
 public:
  PageLock(PageLock&& other) noexcept;
  PageLock& operator=(PageLock&& other) noexcept;
  PageLock(const PageLock&) = delete;
  PageLock& operator=(const PageLock&) = delete;
  ~PageLock();

  struct Entry;  // the lock's shared state (lock.cc)

 private:
  friend PageLock LockPage(std::string_view name);
  explicit PageLock(Entry* entry) : entry_(entry) {}
  Entry* entry_ = nullptr;
};

// Blocks until this thread holds the lock of the page `name`; thread-safe. Usage in a handler:
//   auto guard = page::LockPage(name);
//   page::Page p = page::Open(name);
//   ... change p ...;
//   Status s = p.Save();
[[nodiscard]] PageLock LockPage(std::string_view name);

}  // namespace velto::page
