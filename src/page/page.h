// The page record, and the names of page files.
//
// A Page is a plain value: the caller's own copy of a page as a store (page/store.h) gave it,
// changed in memory (Update, Render) and written back by the store (Store::Modify). Nothing
// here touches a file. A Page must not be shared between threads without the caller's own
// locking; the functions here are thread-safe.
//
// A page's file name is the base-32 form (RFC 4648, "=" padding) of the page name after Unicode
// simple lower-case mapping, followed by ".json"; so "Hi", "HI" and "hi" share NBUQ====.json.
// The same lower-case form is the page's key in any store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hystra/hystra.h"

namespace velto::page {

// The page record. Fields in this order, which is also the member order of the page file.
struct Page {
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
  // changed), then Render. Writes nothing: the store saves the record when the change is done
  // (Store::Modify), so a change of the text and of the flags reaches the file in one write.
  void Update(std::string_view new_text);
  // The first half of Update: the text trimmed and recorded in `Text`, not rendered (Render
  // next), for a caller that lets its own copy of a big text go before the rendering.
  void Record(std::string_view new_text);

  // Sets RenderedPage; changes the record in memory only.
  //  - Encrypted page: RenderedPage = "<code>" + HTML-escaped CurrentText + "</code>"; nothing
  //    else (no wiki links, no Markdown, no edit recorded).
  //  - Otherwise every wiki link "[[inner]]" (no line feed inside; matches found leftmost first
  //    in the text before rewriting) is rewritten, each match replacing the first occurrence of
  //    its exact text, into "[inner](/inner/view)"; the rewritten text is recorded in `Text`
  //    (one extra edit when there was any link), and RenderedPage = MarkdownToHtml(CurrentText).
  void Render();

  // The key of the page's current version: the time of its latest edit (Text.LastEditTime),
  // also for a record read without its history; 0 for a page without edits.
  int64_t Version() const { return std::max(Text.LastEditTime(), omitted_last_edit_); }

  // Not a member of the page file: set by a read that leaves the history out (PageParts), the
  // latest key of the history it left out (0 when none), so that Version() holds for it too.
  int64_t omitted_last_edit_ = 0;
};

// A fresh page: Name = `name`, an empty Hystra (no edits), empty RenderedPage, all other fields
// empty or false. What a store gives for a page it does not hold.
Page FreshPage(std::string_view name);

// The members of a page record that a partial read keeps (Store::Open); the others are checked
// exactly as a whole read checks them, but not kept (left empty).
struct PageParts {
  bool history = true;    // the values of Diffs (the keys are always checked)
  bool text = true;       // Text.CurrentText
  bool rendering = true;  // RenderedPage

  bool whole() const { return history && text && rendering; }
};

// What the history view shows of a page's history: its keys, ascending, and the change sum of
// each (Hystra::GetSnapshots and Hystra::GetChangeSums), without the deltas.
struct HistorySums {
  std::vector<int64_t> keys;
  std::vector<int64_t> sums;
};
HistorySums SumsOf(const hystra::Hystra& history);

// One earlier version of a text: the key of the version shown at a time `at` (the latest edit at
// or before it, or the first when all are later; 0 when there are no edits) and its text as
// Hystra::GetPreviousByTimestamp(at) gives it (nullopt on its error).
struct VersionText {
  int64_t key = 0;
  std::optional<std::string> text;
};
VersionText VersionAt(const hystra::Hystra& history, int64_t at);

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

// The Unicode simple lower-case mapping of every character of `name`, as page names are
// compared; a byte that is not valid UTF-8 becomes U+FFFD, as it is no character.
std::string LowerName(std::string_view name);

// The file name of a page: encodeToBase32(LowerName(name)) + ".json".
std::string FileName(std::string_view name);

// Entries of the data folder of a file store that are not page files: temporary files of saves
// in progress (or interrupted by a crash; FileStore::RemoveTemporaryFiles removes them) begin
// with kTemporaryPrefix, and the kept bytes of a damaged page file are "<file>" + kDamagedInfix
// + "<unix nanos>".
inline constexpr std::string_view kTemporaryPrefix = ".velto-tmp-";
inline constexpr std::string_view kDamagedInfix = ".corrupt-";

// True for the name of a page file: a canonical base-32 name (what encodeToBase32 gives) plus
// ".json". Temporary files, kept copies of damaged files and other entries give false.
bool IsPageFileName(std::string_view file_name);

}  // namespace velto::page
