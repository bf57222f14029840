// The page-file layout: the record as JSON, written byte for byte by our own writer and read
// back with a strict JSON reader of our own (json_reader.h; the tests hold it to Boost.JSON's).
// Pure functions; thread-safe.
//
// Layout: an opening brace, each member on its own line indented by one space per nesting
// level as "key": value, members separated by commas, the closing brace on its own line at the
// indentation of the opening one; an empty object is "{}"; no line feed after the last brace.
// Members: Name, Text {CurrentText, Diffs}, Meta, RenderedPage, IsLocked, PassphraseToUnlock,
// IsEncrypted, IsPrimedForSelfDestruct; the Diffs members in ascending byte order of their
// decimal key text. Strings as base/json_string.h writes them: \" \\ \n \r \t; other bytes below
// 0x20 as \u00xx (lower-case hex); < > & as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028
// \u2029; each byte that is not valid UTF-8 as \ufffd; everything else as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "page/page.h"

namespace velto::page {

// The bytes of the page file of `page`. Cannot fail.
std::string EncodePageFile(const Page& page);

// The history of a page file as the file holds it, so that the save of a record read from it
// copies those bytes instead of encoding every delta again (WritePageFile). Empty (no entries)
// when the file's Diffs are not written exactly as EncodePageFile writes them (another layout
// or spacing, another escape, keys with a sign, leading zeros or of different lengths) and when
// a value takes a megabyte or more (encoded again at about the speed of a copy, it is not worth
// holding its bytes twice).
struct StoredHistory {
  // The Diffs members as the file holds them (from the first key's indentation to the last
  // value's closing quote): `size` bytes at `begin` of `bytes`, which holds a copy of them or
  // the whole file (DecodePageFileKeeping).
  std::string bytes;
  std::size_t begin = 0;
  std::size_t size = 0;
  std::string_view members() const { return std::string_view(bytes).substr(begin, size); }
  // Each member read, in order: its key, and the length and Hash of its decoded value.
  struct Entry {
    int64_t key = 0;
    std::size_t size = 0;
    std::size_t hash = 0;
  };
  std::vector<Entry> entries;

  static std::size_t Hash(std::string_view value) { return std::hash<std::string_view>{}(value); }
};

// Writes the bytes of EncodePageFile(page) through `sink`, in pieces of about a megabyte (a
// small page in one), so that no copy of a big record's bytes is made at once. With `stored`
// (from the decoding of the file that `page` was read from), the history's members that are
// still the stored ones (the same keys first, each value of the same length and hash, the new
// keys after them) are written from its bytes as they are; the bytes are the same either way.
// Returns the first error of `sink`, after which nothing more is written.
using PageFileSink = std::function<Status(std::string_view bytes)>;
Status WritePageFile(const Page& page, const StoredHistory* stored, const PageFileSink& sink);

// Reads a page file over `page`: members present replace the values in `page`, absent members
// (and members whose value is null) keep them, members with other keys are ignored; inside
// Text the same holds for CurrentText and Diffs, and the Diffs read replace all of `page`'s
// Diffs. Each Diffs member name must be a signed 64-bit decimal integer (an optional sign, then
// digits). On error `page` may be partly changed (callers decode into a copy) and the error
// says what was wrong, e.g. "page file is not valid JSON: <reason>", "page file is not a JSON
// object", "IsLocked is not a boolean", "Diffs key \"x\" is not a 64-bit integer".
Status DecodePageFile(std::string_view bytes, Page* page);
// As DecodePageFile, also filling `stored` with the file's history as it holds it.
Status DecodePageFile(std::string_view bytes, Page* page, StoredHistory* stored);
// The same for the bytes of a file read for a save: `stored` takes the file's bytes themselves
// when the history is most of them, else a copy of the history's.
Status DecodePageFileKeeping(std::string&& bytes, Page* page, StoredHistory* stored);

// As DecodePageFile, with the same checks and errors, keeping only `parts` (page.h).
Status DecodePageFileParts(std::string_view bytes, PageParts parts, Page* page);

// What the directory listing needs of a page file, read without keeping its texts.
struct PageSummary {
  int64_t text_bytes = 0;  // byte length of CurrentText
  int64_t num_edits = 0;   // number of Diffs entries
  int64_t last_edit = 0;   // largest Diffs key, or 0 when none (or all negative)
};

// Reads a page file as DecodePageFile does (same errors, same rules for present and absent
// members) but keeps only the figures of a PageSummary, starting from `summary`'s values.
Status SummarizePageFile(std::string_view bytes, PageSummary* summary);

}  // namespace velto::page
