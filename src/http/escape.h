// Percent-encoding of URL parts. Pure functions, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velto::http {

// Decodes every %XX escape of a URL path; '+' stays '+'. Returns the decoded bytes (which may
// hold any byte, '/' and NUL included), or the error `invalid URL escape "%zz"` for a '%' that
// is not followed by two hexadecimal digits.
Result<std::string> PercentDecode(std::string_view escaped);

// Like PercentDecode, but for a query component: '+' also decodes to a blank.
Result<std::string> QueryUnescape(std::string_view escaped);

// Encodes a text so that it forms exactly one path segment of a URL: every byte outside the
// unreserved set (letters, digits, "-._~") and the segment-safe marks "!$&'()*+,;=:@" becomes
// %XX (upper-case hex). '/', '?', '#', '%', blanks, controls and non-ASCII bytes are encoded.
// PercentDecode(EscapePathSegment(s)) == s for every s.
std::string EscapePathSegment(std::string_view text);

// Encodes a whole path: each '/'-separated segment with EscapePathSegment, slashes kept.
std::string EscapePath(std::string_view path);

// Encodes a text for use as a query name or value: as EscapePathSegment, but a blank becomes
// '+' and "&+=;" are encoded too. QueryUnescape(QueryEscape(s)) == s for every s.
std::string QueryEscape(std::string_view text);

// Splits a raw query (the part after '?', without it) into name/value pairs in their order:
// pairs are separated by '&', name and value by the first '='; both are QueryUnescape'd.
// A pair with a bad escape is skipped; the other pairs are kept. Empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);

// Escapes the five HTML-special characters (& < > " ') for text or an attribute value.
std::string HtmlEscape(std::string_view text);

}  // namespace velto::http
