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

#include <string>
#include <string_view>

#include "base/result.h"
#include "page/page.h"

namespace velto::page {

// The bytes of the page file of `page`. Cannot fail.
std::string EncodePageFile(const Page& page);

// Reads a page file over `page`: members present replace the values in `page`, absent members
// (and members whose value is null) keep them, members with other keys are ignored; inside
// Text the same holds for CurrentText and Diffs, and the Diffs read replace all of `page`'s
// Diffs. Each Diffs member name must be a signed 64-bit decimal integer (an optional sign, then
// digits). On error `page` may be partly changed (callers decode into a copy) and the error
// says what was wrong, e.g. "page file is not valid JSON: <reason>", "page file is not a JSON
// object", "IsLocked is not a boolean", "Diffs key \"x\" is not a 64-bit integer".
Status DecodePageFile(std::string_view bytes, Page* page);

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
