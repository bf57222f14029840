// The request record of the page API and its binding from a request body.
//
// Every JSON endpoint decodes its body into a QueryJSON. Each endpoint reads its own shape of
// the record: the keys outside its shape are ignored like any unknown key. All functions here
// are pure and safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velto::api {

// The request record. Members whose keys are absent from the body stay empty.
struct QueryJSON {
  std::string Page;          // "page": the page's name as the user sees it
  std::string NewText;       // "new_text": the whole new text (/update)
  bool IsEncrypted = false;  // "is_encrypted" (/update)
  bool IsPrimed = false;     // "is_primed" (/update)
  std::string Meta;          // "meta" (/update)
  std::string Passphrase;    // "passphrase" (/lock, /encrypt)
  // "base" (/update): the key of the version the new text started from, given as a JSON
  // integer or as a string of its decimal digits (JavaScript numbers cannot hold every key).
  std::optional<int64_t> Base = std::nullopt;
  std::string Q = {};  // "q": the words to search for (/search)
};

// Which members an endpoint reads.
enum class Shape {
  kUpdate,      // page, new_text, is_encrypted, is_primed, meta, base
  kPage,        // page
  kPassphrase,  // page, passphrase
  kSearch,      // q
};

// Deepest nesting of arrays and objects accepted in a body (deeper is a binding failure).
inline constexpr std::size_t kMaxJSONDepth = 10000;

// BindQueryJSON decodes `body` (whatever content type it came with) into the members of
// `shape`. Only the first JSON value of the body is decoded; anything after it is ignored.
// Keys match a member by exact name, else by name ignoring the case of letters; unknown keys
// are ignored; a member given as null stays empty. Invalid UTF-8 and lone UTF-16 surrogates in
// strings become U+FFFD. Returns the record, or an Error whose message says why binding failed:
// an empty body, a body that is not JSON, a first value that is neither an object nor null, a
// member of the wrong JSON type (for `base`: anything but an integer in the signed 64-bit range
// or a string of one), or nesting deeper than kMaxJSONDepth.
Result<QueryJSON> BindQueryJSON(std::string_view body, Shape shape);

// FormatQueryJSON prints the members of `shape` in record order as "{v1 v2 ...}", values
// separated by single spaces and booleans as true or false, e.g. "{shopping buy milk false
// false }". The passphrase is never printed: a kPassphrase record shows it as "********" when it
// is not empty. `base` is not printed either, so the line reads as it always has.
std::string FormatQueryJSON(const QueryJSON& q, Shape shape);

}  // namespace velto::api
