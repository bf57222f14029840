// The escapers behind template placeholders. Each appends `s`, escaped for one place in an HTML
// page, to `out`. Invalid UTF-8 in `s` is written as U+FFFD (one per maximal invalid sequence).
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velto::views::internal {

// `s` with invalid UTF-8 replaced, otherwise unchanged.
void AppendUtf8(std::string& out, std::string_view s);

// Element text and quoted attribute values: & < > " ' as &amp; &lt; &gt; &#34; &#39;,
// NUL as U+FFFD.
void AppendHtmlEscaped(std::string& out, std::string_view s);

// Contents of a quoted JavaScript string literal: \\ \' \" \/ \n \r \t, and \uXXXX for
// < > & ` and other controls, DEL, U+2028 and U+2029.
void AppendJsStringEscaped(std::string& out, std::string_view s);

// A value that begins a URL attribute value. Returns "#ZgotmplZ" for a scheme other than http,
// https or mailto; else percent-encodes bytes never valid in a URL and entity-escapes & and '.
void AppendUrlStartEscaped(std::string& out, std::string_view s);

// True when `s` begins with a scheme (text before the first ':' that precedes any '/', '?',
// '#') other than http, https or mailto, compared without regard to case.
bool HasUnsafeScheme(std::string_view s);

// One path segment inside a URL attribute value (entity-escapes & and ').
void AppendUrlPathEscaped(std::string& out, std::string_view s);

// A query or fragment component: everything but letters, digits and -._~ as %XX.
void AppendUrlQueryEscaped(std::string& out, std::string_view s);

}  // namespace velto::views::internal
