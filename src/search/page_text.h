// What the search index keeps of a page: the words its readers see and the pages it links to,
// both taken from the page's stored rendering (the sanitised HTML that the view shows), so that
// every form of link the renderer understands counts, and link targets, markup and code fences
// are not mistaken for words. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::search {

struct PageText {
  // The text of the rendering: tags dropped, character references decoded, each run of white
  // space (and each boundary of a block element: paragraph, heading, list item, table cell and
  // so on) written as one blank, no blank at either end. Control characters become blanks and
  // the text is in Unicode normal form C. At most kMaxTextBytes bytes (cut at a character).
  std::string text;
  // The page names that the links of the rendering point to (LinkedPage of each href), in the
  // order of their first link, each once as written in its first link.
  std::vector<std::string> links;
};

// The longest text kept of one page; the words after it are not found.
inline constexpr std::size_t kMaxTextBytes = 1 << 20;

// Reads a rendering made by the renderer (render/markdown.h): well-formed sanitised HTML, whose
// attribute values and text escape '<', '>', '&' and '"'. Other input gives some text and links;
// nothing fails.
PageText TextOfRendering(std::string_view html);

// The page of this wiki that a link address points to: "/<name>/view", optionally followed by
// "/" and then a query or fragment; <name> is one percent-encoded path segment, returned
// decoded. nullopt for anything else (other commands, other sites, bad escapes, empty names).
std::optional<std::string> LinkedPage(std::string_view href);

// Page names sorted as LinksTo gives them (search.h): by their lower-case form, then as stored.
std::vector<std::string> InNameOrder(std::vector<std::string> names);

// `text` in Unicode normal form C (invalid UTF-8 becomes U+FFFD first), so that a word typed
// with a combining accent finds the same word written with a precomposed one.
std::string NormalizeText(std::string_view text);

}  // namespace velto::search
