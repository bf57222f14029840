// The HTML sanitizer applied to rendered Markdown.
//
// Both functions parse their input the way an HTML5 browser parses a fragment inserted into a
// page body, and write back only what the allow-list keeps: allowed elements with their allowed
// attributes, and text, in their original order. Everything the parser sees is re-serialised by
// the sanitizer itself (text and attribute values escaped, element and attribute names taken
// from the allow-list), so the result is safe to insert into a page as trusted HTML whatever the
// input was. The line structure of the input survives: only elements, comments and attributes
// are dropped, and rel="nofollow" is added to links. An attribute value never holds a raw line
// feed, carriage return or tab (they are written as &#10; &#13; &#9;), so every line feed of the
// output lies in text, between tags.
//
// Elements outside the allow-list are removed with their content kept, except frame, frameset,
// iframe, noembed, noframes, noscript, nostyle, object, script, style and title, which go with
// their content. Comments are removed. a, img, map, area, meter, progress and bdo are removed
// (content kept) when none of their attributes survives. URL attributes (href, src, cite) are
// kept only when they contain no white space or control character, parse as a URL, and are
// relative or use mailto, http or https (img src also data: images of type gif, jpeg, png or
// webp in valid standard base 64); they are written back in a normalised form.
//
// Neither function fails: any byte string gives some (possibly empty) safe HTML. Invalid UTF-8
// comes out as U+FFFD. Should the parser itself fail (out of memory), the whole input comes back
// as escaped text. Both are thread-safe: they share only an immutable policy built once.
//
// Cost: linear in the input (about 15 MB/s for renderer output). The HTML parser would do work
// of the square of the input for deep nesting, for formatting elements that every text reopens
// and for text after tags it ignores; so elements nested deeper than kMaxNestingDepth are
// flattened (the elements beyond go, their content stays), at most 16 formatting elements are
// active at once, and text is never appended to one text node more than 32 times (the output
// is the same). No real page comes near these bounds; below them the result is as described.
#ifndef VELTO_RENDER_SANITIZE_H_
#define VELTO_RENDER_SANITIZE_H_

#include <string>
#include <string_view>
#include <vector>

namespace velto::render {

// How deep elements nest in the result at most; deeper nesting is flattened (see below).
inline constexpr int kMaxNestingDepth = 512;

// Returns `html` reduced to the allow-list used by MarkdownToHtml. The empty text gives the
// empty text. Never fails; thread-safe.
std::string SanitizeHtml(std::string_view html);

// Returns `html` reduced to the allow-list of the GitHub-flavoured rendering: the same as
// SanitizeHtml, except that on a, class must be a list of names (letters, digits, white space,
// underscores, hyphens), id follows the rule for every element, and name (same rule as class),
// rel (exactly nofollow) and aria-hidden (exactly true) are allowed; img alt must be paragraph
// text; class (same rule as on a) is allowed on div and span; and input is kept with type
// (exactly checkbox), checked and disabled (each empty). Never fails; thread-safe.
std::string SanitizeGithubHtml(std::string_view html);

// Where one node of the parse lies in the result of SanitizeHtmlNodes.
struct SanitizedNode {
  static constexpr size_t kNoSource = static_cast<size_t>(-1);
  size_t begin = 0;  // the node and everything below it, as written: html[begin, end)
  size_t end = 0;
  // Offset in the input of the tag or text that made the node, or kNoSource when the parser
  // made it on its own (an implied tbody). An element that the parser opened again after a
  // misnested end tag has the offset of the tag it repeats.
  size_t source = kNoSource;
  std::string_view element;  // the name of a kept element (static storage); empty otherwise
  std::vector<SanitizedNode> children;  // for a top-level node, its child nodes; empty below
};

struct SanitizedHtml {
  std::string html;                  // SanitizeHtml of the input
  std::vector<SanitizedNode> nodes;  // the top-level nodes of the parse, in order
};

// SanitizeHtml(html), and where in it each node at the top level of the parse lies, with the
// children of each. The ranges of the top-level nodes follow each other without gaps and cover
// the whole result; the children's ranges follow each other inside their parent's, between its
// start and end tag. A removed node has an empty range, a removed element whose content is kept
// the range of that content. Sources are offsets into `html` when it is valid UTF-8 without NUL
// bytes (as renderer output always is), else into its repaired form. Never fails; thread-safe.
SanitizedHtml SanitizeHtmlNodes(std::string_view html);

}  // namespace velto::render

#endif  // VELTO_RENDER_SANITIZE_H_
