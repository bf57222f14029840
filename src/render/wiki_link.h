// Wiki-link destinations: the address of a page of this site, written so that a Markdown link
// destination keeps it whole, and the repair of the links that older saves stored unencoded.
//
// Pure functions; safe to call from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::render {

// The destination of a wiki link to the page `name`: "/" + the name percent-encoded + "/view".
// Kept as they are: ASCII letters and digits, "-._~!$'*+,;=:@" and valid UTF-8 sequences of
// two to four bytes (readable in the stored text; the renderer percent-encodes them in the
// href). Every other byte becomes %XX (upper-case hex): blanks, controls, "/" (so that the name
// stays one path segment and "//host" stays on this site), "\" (which browsers read as "/"),
// "%", "?", "#", "(", ")", "<", ">", "\"", "&" (an entity in a destination), brackets, the
// remaining ASCII punctuation and bytes that are not valid UTF-8. Decoding the path segment
// gives the name back exactly, whatever its bytes.
// Examples: "Shopping list" -> "/Shopping%20list/view", "a/b" -> "/a%2Fb/view".
std::string WikiLinkDestination(std::string_view name);

// Older saves rewrote [[X]] as "[X](/X/view)" with X unencoded, which Markdown does not read as
// a link when X holds a blank, "<", ">" or unbalanced parentheses, and which leaves the site
// when X starts with "/" ("[[//host/x]]"). Returns the text with every such stored link whose
// destination WikiLinkDestination would write differently rewritten to
// "[X](" + WikiLinkDestination(X) + ")", or nullopt when there is none (the text is then
// rendered as it is).
// A stored link is recognised within one line (lines end at a line feed, a carriage return or
// both, so every line end stays in place) when X is not empty and holds no "[", "]" or
// backquote. Lines of fenced code blocks, lines indented by four or more columns that do not
// start a list item (indented code), and links after a backquote on their line (inline code)
// are left alone. Linear in the length of the text.
std::optional<std::string> RepairStoredWikiLinks(std::string_view markdown);

}  // namespace velto::render
