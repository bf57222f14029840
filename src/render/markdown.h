// Markdown to safe HTML: the page rendering of velto and its GitHub-flavoured variant.
//
// Both functions parse with cmark-gfm (raw HTML allowed), run velto's own passes over the
// syntax tree for the features cmark-gfm lacks, and hand the HTML to the sanitizer
// (render/sanitize.h), so their result may be inserted into a page as it is.
//
// Neither fails: any byte string is accepted (invalid UTF-8 becomes U+FFFD) and some text is
// always returned. Both take time linear in the text: nesting deeper than 256 levels (block
// quotes, lists, emphasis, links) is flattened after parsing, the sanitizer bounds its parser
// (render/sanitize.h), and a text that would cost cmark-gfm itself work of the square of its
// size is parsed without tables or bare-URL links, or with the emphasis markers of its costly
// paragraphs escaped (render/guard.h). No real page comes near these bounds.
//
// Both are thread-safe: every call works on its own parser, tree and buffers, except that
// cmark-gfm's inline phase (a global table of special characters) is serialised across threads
// by a process-wide lock.
#pragma once

#include <string>
#include <string_view>

#include "render/sanitize.h"

namespace velto::render {

// Renders page text for the page view and the list view.
//
// Markdown features: pipe tables, fenced code, bare-URL links, ~~strikethrough~~ (double tildes
// only), a backslash at the end of a line as a line break, heading ids written as
// "## Title {#id}", definition lists ("Term" lines followed by ": definition" lines), no
// emphasis whose closing marker stands inside a word (snake_case_word and a*b*c stay literal),
// and a space required after the "#" marks of a heading.
// Output: XHTML empty elements ("<br />", "<hr />", "<img ... />") and typographic
// substitutions in ordinary text, never in code or raw HTML: curly quotes and apostrophes, ``
// as an opening double quote, (c) (r) (tm) in any case as the signs, -- and --- as en and em
// dash, "..." and ". . ." as an ellipsis, and a fraction 1/2 between word boundaries (and not
// next to another "/", so dates and paths stay) as "<sup>1</sup>&frasl;<sub>2</sub>". Text in
// bare-URL links and inside raw HTML blocks is not changed.
// The list view relies on this shape: a tight bullet list comes out as "<ul>" on its own line,
// each item on one line as "<li>...</li>", then "</ul>" on its own line; ~~x~~ as "<del>x</del>";
// links as elements beginning "<a href=".
// Returns the sanitized HTML (SanitizeHtml); the empty text gives the empty text.
std::string MarkdownToHtml(std::string_view markdown);

// Renders an earlier version of a page, GitHub-flavoured: the same block and inline features
// without heading ids, definition lists and typographic substitutions, plus
//  - every heading opens with an anchor link:
//    <h2><a name="N" class="anchor" href="#N" rel="nofollow" aria-hidden="true">
//    <span class="octicon octicon-link"></span></a>Title</h2>, where N is the heading's plain
//    text with letters and digits lower-cased and each run of other characters between two
//    of them replaced by one "-" (runs at either end dropped);
//  - a fenced code block with a language (first word of the info text, a leading "." removed)
//    as <div class="highlight highlight-LANG"><pre>...</pre></div>, its code highlighted with
//    span elements for the languages of render/highlight.h and HTML-escaped otherwise; code
//    without a language as <pre><code>...</code></pre>;
//  - list items beginning "[ ] ", "[x] " or "[X] " with a disabled checkbox (checked for x);
//  - plain HTML empty elements ("<br>").
// Returns the HTML sanitized with the GitHub policy (SanitizeGithubHtml).
std::string GithubMarkdownToHTML(std::string_view markdown);

// MarkdownToHtml(markdown) with the nodes at the top of its parse and their children, for the
// list view: SanitizeHtmlNodes of the rendering, except that each node's `source` is the offset
// in `markdown` of the start of the line (ended by a line feed, a carriage return or both) on
// which the Markdown block that made the node begins. An item of a list at the top counts as a
// block of its own; a node goes to the block in whose HTML its tag or text begins, so raw HTML
// that the parser regroups (an item's "</li><li>") still names the line it was written on.
// Never fails; thread-safe.
SanitizedHtml MarkdownToHtmlNodes(std::string_view markdown);

}  // namespace velto::render
