// The rendering step's text rewrite: wiki links become Markdown links. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velto::page {

// Finds every match of the wiki-link pattern \[\[(.*?)\]\] in `text` (two opening brackets,
// the shortest run of characters other than a line feed, two closing brackets; leftmost first,
// never overlapping), then for each match in order replaces the first occurrence of its exact
// text in the text rewritten so far by "[inner](" + render::WikiLinkDestination(inner) + ")":
// the label as typed, the destination percent-encoded so that it is always one page of this
// site ("[[Shopping list]]" -> "[Shopping list](/Shopping%20list/view)", "[[//host/x]]" ->
// "[//host/x](/%2F%2Fhost%2Fx/view)"). The empty link "[[]]" names no page and stays as it is.
// Returns the rewritten text (the text itself when it holds no link). The pattern is compiled
// once, on first use.
std::string RewriteWikiLinks(std::string_view text);

// Forces the one-time compilation of the wiki-link pattern (the app calls it at start so no
// request pays for it).
void CompileWikiLinkPattern();

// `text` with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39; (http::HtmlEscape).
std::string EscapeHtml(std::string_view text);

}  // namespace velto::page
