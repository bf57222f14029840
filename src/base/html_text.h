// HTML escaping for the markup velto writes itself (the sanitizer's output, highlighted code,
// heading anchors). Pure; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velto {

// What becomes of a NUL byte: kept as it is, or written as U+FFFD (what a browser's parser
// makes of it, so that the written HTML reads back as it was written).
enum class HtmlNul { kKeep, kReplace };

// Appends `text` to `out` with & < > " written as &amp; &lt; &gt; &quot;, for HTML text and
// double-quoted attribute values, and NUL as `nul` says; every other byte as it is.
void AppendHtmlText(std::string& out, std::string_view text, HtmlNul nul);

// As AppendHtmlText with HtmlNul::kReplace, for a double-quoted attribute value that must also
// keep its line feeds, carriage returns and tabs out of the markup: they are written as &#10;
// &#13; &#9;, so that a consumer that cuts the output at line feeds never cuts inside a tag and
// a carriage return is not turned into a line feed by the next parse.
void AppendHtmlAttribute(std::string& out, std::string_view value);

}  // namespace velto
