// POST /search: full-text search of the wiki for other clients than the browser (the browser's
// search box asks GET /ls/view?q=..., views.h).
//
// The body {"q": "words"} (a Shape::kSearch QueryJSON) is answered, always with status 200 but
// for a binding failure, with a compact JSON object whose keys are in byte order:
//   {"message":"N found","results":[{"page":"<name>","snippet":"<plain text>"},...],
//    "success":true}
// N being the number of results, at most search::kMaxResults, best first (search.h says what
// matches and in which order). The snippet is plain text: the client escapes it for its place.
// A search that cannot be made (the index is being rebuilt, the query is too long, the server
// runs without search) gives "success":false with the reason in "message" and no results; a
// body that does not bind gives status 400 with "message":"Wrong JSON". Nothing is changed.
//
// Thread-safe: the Search is shared and thread-safe.
#pragma once

#include "http/handler.h"
#include "search/search.h"

namespace velto::api {

// The reply when the server runs without search (velto --no-search).
inline constexpr const char* kSearchIsOff = "Search is off";

// `search` may be nullptr: search is off.
http::Response handleSearch(http::Request& req, search::Search* search);

}  // namespace velto::api
