#include "render/markdown.h"

#include "base/html_text.h"
#include "base/unicode.h"

#include <malloc.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
// The layout of an extension, for its list of special characters (SpecialCharacters below).
#include <cmark-gfm/syntax_extension.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "render/guard.h"
#include "render/highlight.h"
#include "render/markdown_internal.h"
#include "render/sanitize.h"
#include "render/wiki_link.h"

namespace velto::render {
namespace {

// Raw HTML is passed through cmark-gfm (UNSAFE) because the sanitizer decides what survives.
constexpr int kGithubOptions =
    CMARK_OPT_UNSAFE | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE | CMARK_OPT_VALIDATE_UTF8;
constexpr int kPlainOptions = kGithubOptions | CMARK_OPT_SMART;

void RegisterExtensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// cmark-gfm keeps the special characters of inline extensions (~ for strikethrough, : and w
// for bare URLs) in one process-wide table: cmark_parser_finish adds those of the parser's
// extensions when its inline phase starts and removes them when it ends, so two parses at once
// break each other (strikethrough and links go missing). Serialising every inline phase made it
// the one step of a render that ran on one core at a time, so the table is shared instead:
//  - the characters of an extension that only matches them (bare URLs) are added once and its
//    own list emptied, so that no parse adds or removes them; a parse without that extension
//    (render/guard.h leaves it out of a text at fault) runs alone, with the table as cmark-gfm
//    keeps it unshared: the lists put back and those characters removed;
//  - an extension that turns its characters into delimiters (strikethrough) finds itself by its
//    list while parsing, so it keeps it: a text without any of those characters is parsed
//    without it (it could match nothing there), and the parses of texts with them take turns.
// A text's parse never looks at the table's entries of characters it does not hold.
class SpecialCharacters {
 public:
  static SpecialCharacters& Get() {
    static SpecialCharacters instance;
    return instance;
  }

  // The extensions a parse may attach, in the order they are attached.
  static constexpr const char* kNames[] = {"table", "strikethrough", "autolink", "tasklist"};

  // Whether `extension` can match anything in `markdown`.
  bool Useful(cmark_syntax_extension* extension, std::string_view markdown) const {
    if (!std::ranges::binary_search(delimiters_, extension)) return true;
    for (cmark_llist* c = extension->special_inline_chars; c != nullptr; c = c->next) {
      if (markdown.find(static_cast<char>(reinterpret_cast<uintptr_t>(c->data))) !=
          std::string_view::npos) {
        return true;
      }
    }
    return false;
  }

  // cmark_parser_finish of `parser`, to which `attached` extensions (sorted) are attached.
  cmark_node* Finish(cmark_parser* parser, const std::vector<cmark_syntax_extension*>& attached) {
    if (!std::ranges::includes(attached, fixed_)) {
      std::unique_lock<std::shared_mutex> alone(mutex_);
      SetFixedLists(true);
      cmark_manage_extensions_special_characters(fixed_parser_, 0);
      cmark_node* root = cmark_parser_finish(parser);
      cmark_manage_extensions_special_characters(fixed_parser_, 1);
      SetFixedLists(false);
      return root;
    }
    std::shared_lock<std::shared_mutex> shared(mutex_);
    std::unique_lock<std::mutex> turn(delimiter_turn_, std::defer_lock);
    for (cmark_syntax_extension* extension : attached) {
      if (std::ranges::binary_search(delimiters_, extension)) {
        turn.lock();
        break;
      }
    }
    return cmark_parser_finish(parser);
  }

 private:
  SpecialCharacters() : fixed_parser_(cmark_parser_new(CMARK_OPT_DEFAULT)) {
    RegisterExtensions();
    for (const char* name : kNames) {
      cmark_syntax_extension* extension = cmark_find_syntax_extension(name);
      if (extension == nullptr || extension->special_inline_chars == nullptr) continue;
      if (extension->emphasis) {
        delimiters_.push_back(extension);
      } else {
        fixed_.push_back(extension);
        cmark_parser_attach_syntax_extension(fixed_parser_, extension);
      }
    }
    std::ranges::sort(delimiters_);
    std::ranges::sort(fixed_);
    for (cmark_syntax_extension* extension : fixed_) {
      fixed_lists_.push_back(extension->special_inline_chars);
    }
    cmark_manage_extensions_special_characters(fixed_parser_, 1);
    SetFixedLists(false);
  }

  void SetFixedLists(bool present) {
    for (std::size_t i = 0; i < fixed_.size(); ++i) {
      fixed_[i]->special_inline_chars = present ? fixed_lists_[i] : nullptr;
    }
  }

  std::shared_mutex mutex_;    // shared by parses with every fixed extension
  std::mutex delimiter_turn_;  // taken by parses with a delimiter extension
  cmark_parser* fixed_parser_;  // the fixed extensions attached; kept for the whole process
  std::vector<cmark_syntax_extension*> fixed_;       // sorted by address
  std::vector<cmark_llist*> fixed_lists_;            // their own lists, in the same order
  std::vector<cmark_syntax_extension*> delimiters_;  // sorted by address
};

// ---- small node helpers ----

cmark_node_type Type(cmark_node* node) { return cmark_node_get_type(node); }

std::string_view Literal(cmark_node* node) {
  const char* literal = cmark_node_get_literal(node);
  return literal == nullptr ? std::string_view() : std::string_view(literal);
}

cmark_node* NewNode(cmark_node_type type, std::string_view literal) {
  cmark_node* node = cmark_node_new(type);
  cmark_node_set_literal(node, std::string(literal).c_str());
  return node;
}

cmark_node* NewCustomBlock(const std::string& on_enter, const std::string& on_exit) {
  cmark_node* node = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
  cmark_node_set_on_enter(node, on_enter.c_str());
  cmark_node_set_on_exit(node, on_exit.c_str());
  return node;
}

// Moves every child of `from` to the end of `to`.
void MoveChildren(cmark_node* from, cmark_node* to) {
  while (cmark_node* child = cmark_node_first_child(from)) {
    cmark_node_unlink(child);
    cmark_node_append_child(to, child);
  }
}

// Puts `replacement` where `node` is and frees `node` with what is left inside it.
void Replace(cmark_node* node, cmark_node* replacement) {
  cmark_node_replace(node, replacement);
  cmark_node_free(node);
}

// Calls visit(node, entering) for every node below and including `root` in document order,
// entering before the children and leaving after them (a leaf is entered and left at once).
// The visitor must not change the tree.
template <class Visit>
void Walk(cmark_node* root, Visit&& visit) {
  cmark_node* node = root;
  while (true) {
    visit(node, true);
    if (cmark_node* child = cmark_node_first_child(node)) {
      node = child;
      continue;
    }
    while (true) {
      visit(node, false);
      if (node == root) return;
      if (cmark_node* next = cmark_node_next(node)) {
        node = next;
        break;
      }
      node = cmark_node_parent(node);
    }
  }
}

// ---- nesting bound ----

// Deeper nesting than this is flattened right after parsing. No real page comes near it; the
// HTML parser beneath the sanitizer costs the square of the depth, and the sanitizer has a bound
// of its own (kMaxNestingDepth) above this one, for raw HTML.
constexpr int kMaxTreeDepth = kMaxNestingDepth / 2;

// Whether a node deeper than the bound gives up its content to its parent: block quotes, lists
// (their items' content) and inline containers (emphasis, links, strike-through...). Tables
// and the leaf blocks stay: they nest no deeper by themselves.
bool Unwrappable(cmark_node* node) {
  const cmark_node_type type = Type(node);
  if (type == CMARK_NODE_LIST) {
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
      if (cmark_node_first_child(item) != nullptr) return true;
    }
    return false;
  }
  const bool container = type == CMARK_NODE_BLOCK_QUOTE ||
                         (type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE;
  return container && cmark_node_first_child(node) != nullptr;
}

// Moves the content of `node` (of each of its items, for a list) to just before it and frees
// it. Returns the first node moved, or nullptr (after moving nothing more) should the parent
// refuse a node, which the checks of Unwrappable rule out.
cmark_node* Unwrap(cmark_node* node) {
  cmark_node* first = nullptr;
  auto hoist = [&](cmark_node* from) {
    while (cmark_node* child = cmark_node_first_child(from)) {
      cmark_node_unlink(child);
      if (!cmark_node_insert_before(node, child)) {
        cmark_node_prepend_child(from, child);
        return false;
      }
      if (first == nullptr) first = child;
    }
    return true;
  };
  if (Type(node) == CMARK_NODE_LIST) {
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
      if (!hoist(item)) return nullptr;
    }
  } else if (!hoist(node)) {
    return nullptr;
  }
  cmark_node_free(node);
  return first;
}

// Flattens every part of the tree below depth kMaxTreeDepth: the containers there give up their
// content, which stays in its order. Each node moves at most once, so the cost is linear.
void FlattenDeepNesting(cmark_node* root) {
  cmark_node* node = root;
  int depth = 0;
  while (true) {
    if (depth > kMaxTreeDepth && Unwrappable(node)) {
      if (cmark_node* moved = Unwrap(node)) {
        node = moved;  // now at the depth of the node it came out of
        continue;
      }
    }
    if (cmark_node* child = cmark_node_first_child(node)) {
      node = child;
      ++depth;
      continue;
    }
    while (true) {
      if (node == root) return;
      if (cmark_node* next = cmark_node_next(node)) {
        node = next;
        break;
      }
      node = cmark_node_parent(node);
      --depth;
    }
  }
}

// An autolink shows its own address; typography must not rewrite it.
bool IsAutolink(cmark_node* link) {
  cmark_node* child = cmark_node_first_child(link);
  if (child == nullptr || cmark_node_next(child) != nullptr || Type(child) != CMARK_NODE_TEXT) {
    return false;
  }
  const std::string_view url = cmark_node_get_url(link) ? cmark_node_get_url(link) : "";
  const std::string_view text = Literal(child);
  return url == text ||
         (url.ends_with(text) && (url.size() - text.size() == 7 || url.size() - text.size() == 8));
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A cheap test for text that the typography pass may change: "(", "``", ". ." or a digit,
// "/" and a digit.
bool MightSubstitute(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '(':
        return true;
      case '`':
        if (i + 1 < text.size() && text[i + 1] == '`') return true;
        break;
      case '.':
        if (i + 2 < text.size() && text[i + 1] == ' ' && text[i + 2] == '.') return true;
        break;
      case '/':
        if (i > 0 && i + 1 < text.size() && IsAsciiDigit(text[i - 1]) &&
            IsAsciiDigit(text[i + 1])) {
          return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

// A text node for the typography pass; image alt text is written as plain text, so it takes
// no markup (no fractions).
struct TextTarget {
  cmark_node* node;
  bool fractions;
};

// The nodes the passes work on, in document order, gathered in one walk so the passes can
// change the tree without disturbing an iterator.
struct Targets {
  std::vector<cmark_node*> emphasis;  // emph and strong
  std::vector<cmark_node*> headings;
  std::vector<cmark_node*> paragraphs;
  std::vector<cmark_node*> code_blocks;
  std::vector<TextTarget> texts;  // only with `typography`, and only likely candidates
};

Targets CollectTargets(cmark_node* root, bool typography) {
  Targets targets;
  int in_image = 0;
  int in_autolink = 0;
  Walk(root, [&](cmark_node* node, bool entering) {
    const cmark_node_type type = Type(node);
    if (typography) {
      const int step = entering ? 1 : -1;
      if (type == CMARK_NODE_IMAGE) {
        in_image += step;
      } else if (type == CMARK_NODE_LINK && IsAutolink(node)) {
        in_autolink += step;
      } else if (type == CMARK_NODE_TEXT && entering && in_autolink == 0 &&
                 MightSubstitute(Literal(node))) {
        targets.texts.push_back({node, in_image == 0});
      }
    }
    if (!entering) return;
    switch (type) {
      case CMARK_NODE_EMPH:
      case CMARK_NODE_STRONG:
        targets.emphasis.push_back(node);
        break;
      case CMARK_NODE_HEADING:
        targets.headings.push_back(node);
        break;
      case CMARK_NODE_PARAGRAPH:
        targets.paragraphs.push_back(node);
        break;
      case CMARK_NODE_CODE_BLOCK:
        targets.code_blocks.push_back(node);
        break;
      default:
        break;
    }
  });
  return targets;
}

// The first code point of `text`, or -1 when there is none.
int32_t FirstCodePoint(std::string_view text) {
  if (text.empty()) return -1;
  utf8proc_int32_t cp = -1;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &cp);
  return cp;
}

bool IsLetterOrDigit(int32_t cp) { return IsLetterOrNumber(cp); }

// A character that continues a word: letters, digits and combining marks.
bool IsWordCodePoint(int32_t cp) {
  if (IsLetterOrDigit(cp)) return true;
  if (cp < 0x80) return false;
  const utf8proc_category_t category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC ||
         category == UTF8PROC_CATEGORY_ME;
}

// ---- no emphasis inside words ----

// Merges each run of adjacent text nodes below any of `roots` into its first node, as
// cmark_consolidate_text_nodes does below one root, in one walk of the document however the
// roots nest (one call per root costs the square of the depth when they nest deep).
void ConsolidateTextBelow(cmark_node* document, const std::unordered_set<cmark_node*>& roots) {
  int inside = 0;  // how many of the roots hold the current node
  std::string merged;
  cmark_node* node = document;
  while (true) {
    if (roots.contains(node)) ++inside;
    if (inside > 0 && Type(node) == CMARK_NODE_TEXT) {
      cmark_node* next = cmark_node_next(node);
      if (next != nullptr && Type(next) == CMARK_NODE_TEXT) {
        merged.assign(Literal(node));
        do {
          merged.append(Literal(next));
          cmark_node* after = cmark_node_next(next);
          cmark_node_free(next);  // unlinks it
          next = after;
        } while (next != nullptr && Type(next) == CMARK_NODE_TEXT);
        cmark_node_set_literal(node, merged.c_str());
      }
    }
    if (cmark_node* child = cmark_node_first_child(node)) {
      node = child;
      continue;
    }
    while (true) {
      if (roots.contains(node)) --inside;
      if (node == document) return;
      if (cmark_node* next = cmark_node_next(node)) {
        node = next;
        break;
      }
      node = cmark_node_parent(node);
    }
  }
}

// The first code point of the run of text nodes that starts at `node` (-1 when the run holds no
// text, or `node` is no text node): what it would begin with once consolidated.
int32_t FirstCodePointOfRun(cmark_node* node) {
  for (; node != nullptr && Type(node) == CMARK_NODE_TEXT; node = cmark_node_next(node)) {
    if (!Literal(node).empty()) return FirstCodePoint(Literal(node));
  }
  return -1;
}

// cmark-gfm lets "*" emphasis close inside a word (a*b*c). A closing marker counts only before
// white space, punctuation or the end, so such an element goes back to literal markers. "_"
// never closes before a word character, so the markers are always "*". The text nodes of each
// parent that changed are merged afterwards, in one walk.
// Returns whether it changed the tree (text nodes were then merged and freed).
bool UndoIntrawordEmphasis(cmark_node* document, const std::vector<cmark_node*>& emphasis) {
  std::unordered_set<cmark_node*> changed;
  for (cmark_node* node : emphasis) {
    if (!IsWordCodePoint(FirstCodePointOfRun(cmark_node_next(node)))) continue;
    const char* marker = Type(node) == CMARK_NODE_STRONG ? "**" : "*";
    cmark_node_insert_before(node, NewNode(CMARK_NODE_TEXT, marker));
    while (cmark_node* child = cmark_node_first_child(node)) {
      cmark_node_unlink(child);
      cmark_node_insert_before(node, child);
    }
    cmark_node_insert_before(node, NewNode(CMARK_NODE_TEXT, marker));
    // The list is in document order, parents first, so the node freed here was never recorded.
    changed.insert(cmark_node_parent(node));
    cmark_node_free(node);  // unlinks it
  }
  if (changed.empty()) return false;
  // Later passes see one text node per run of text, as cmark-gfm leaves it.
  ConsolidateTextBelow(document, changed);
  return true;
}

// ---- explicit heading ids ----

struct HeadingId {
  cmark_node* heading;
  std::string id;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Removes a trailing "{#id}" from each heading's text and returns the headings with their ids.
std::vector<HeadingId> TakeHeadingIds(const std::vector<cmark_node*>& headings) {
  std::vector<HeadingId> ids;
  for (cmark_node* heading : headings) {
    cmark_node* last = cmark_node_last_child(heading);
    if (last == nullptr || Type(last) != CMARK_NODE_TEXT) continue;
    std::string_view text = Literal(last);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    if (!text.ends_with('}')) continue;
    const size_t open = text.rfind("{#");
    if (open == std::string_view::npos) continue;
    const std::string_view id = text.substr(open + 2, text.size() - open - 3);
    if (id.empty() || id.find_first_of(" \t{}") != std::string_view::npos) continue;
    ids.push_back({heading, std::string(id)});
    std::string_view rest = text.substr(0, open);
    while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
    // The node stays (possibly empty): the typography pass holds text nodes.
    cmark_node_set_literal(last, std::string(rest).c_str());
  }
  return ids;
}

// ---- definition lists ----

// A line of a paragraph: its inline nodes between soft breaks.
using Line = std::vector<cmark_node*>;

std::vector<Line> SplitLines(cmark_node* paragraph) {
  std::vector<Line> lines(1);
  for (cmark_node* child = cmark_node_first_child(paragraph); child != nullptr;
       child = cmark_node_next(child)) {
    if (Type(child) == CMARK_NODE_SOFTBREAK) {
      lines.emplace_back();
    } else {
      lines.back().push_back(child);
    }
  }
  return lines;
}

// A definition line begins with ":" and a space or tab.
bool IsDefinitionStart(cmark_node* first) {
  if (Type(first) != CMARK_NODE_TEXT) return false;
  const std::string_view text = Literal(first);
  return text.size() >= 2 && text[0] == ':' && IsBlank(text[1]);
}

bool IsDefinitionLine(const Line& line) { return !line.empty() && IsDefinitionStart(line[0]); }

void StripDefinitionMarker(cmark_node* text_node) {
  std::string_view text = Literal(text_node).substr(1);
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  cmark_node_set_literal(text_node, std::string(text).c_str());
}

void AppendLine(cmark_node* block, const Line& line) {
  for (cmark_node* node : line) {
    cmark_node_unlink(node);
    cmark_node_append_child(block, node);
  }
}

// Turns "Term" lines followed by ": definition" lines into dl/dt/dd. A paragraph of only
// definition lines right after a term paragraph (a blank line between) or after a definition
// list continues it, so several terms separated by blank lines make one list.
// True when some line of `paragraph` is a definition line (cheap test before splitting).
bool HasDefinitionLine(cmark_node* paragraph) {
  bool line_start = true;
  for (cmark_node* child = cmark_node_first_child(paragraph); child != nullptr;
       child = cmark_node_next(child)) {
    if (line_start && IsDefinitionStart(child)) return true;
    line_start = Type(child) == CMARK_NODE_SOFTBREAK;
  }
  return false;
}

// The emptied paragraphs are unlinked into `emptied`, not freed: the literals of inline nodes
// point into their paragraph's text buffer, so a paragraph must outlive the rendering.
void BuildDefinitionLists(const std::vector<cmark_node*>& paragraphs,
                          std::vector<cmark_node*>& emptied) {
  std::vector<cmark_node*> lists;  // the dl blocks made so far
  auto is_list = [&](cmark_node* node) {
    return node != nullptr && !lists.empty() &&
           std::find(lists.begin(), lists.end(), node) != lists.end();
  };
  for (cmark_node* paragraph : paragraphs) {
    if (!HasDefinitionLine(paragraph)) continue;
    std::vector<Line> lines = SplitLines(paragraph);
    size_t first_definition = 0;
    while (first_definition < lines.size() && !IsDefinitionLine(lines[first_definition])) {
      ++first_definition;
    }
    if (first_definition == lines.size()) continue;
    cmark_node* previous = cmark_node_previous(paragraph);
    std::vector<Line> terms(lines.begin(), lines.begin() + first_definition);
    cmark_node* term_paragraph = nullptr;
    if (terms.empty()) {
      if (previous != nullptr && Type(previous) == CMARK_NODE_PARAGRAPH) {
        term_paragraph = previous;
        terms = SplitLines(previous);
      } else if (!is_list(previous)) {
        continue;
      }
    }
    cmark_node* list = is_list(previous) ? previous : nullptr;
    if (list == nullptr) {
      list = NewCustomBlock("<dl>", "</dl>");
      cmark_node_insert_before(term_paragraph != nullptr ? term_paragraph : paragraph, list);
      lists.push_back(list);
    }
    for (const Line& term : terms) {
      cmark_node* dt = NewCustomBlock("<dt>", "</dt>");
      AppendLine(dt, term);
      cmark_node_append_child(list, dt);
    }
    cmark_node* dd = nullptr;
    for (size_t i = first_definition; i < lines.size(); ++i) {
      if (IsDefinitionLine(lines[i])) {
        StripDefinitionMarker(lines[i].front());
        dd = NewCustomBlock("<dd>", "</dd>");
        cmark_node_append_child(list, dd);
      } else {
        cmark_node_append_child(dd, cmark_node_new(CMARK_NODE_SOFTBREAK));
      }
      AppendLine(dd, lines[i]);
    }
    if (term_paragraph != nullptr) {
      cmark_node_unlink(term_paragraph);
      emptied.push_back(term_paragraph);
    }
    cmark_node_unlink(paragraph);
    emptied.push_back(paragraph);
  }
}

// ---- typographic substitutions beyond cmark-gfm's smart punctuation ----

struct Piece {
  bool html;
  std::string text;
};

bool IsAsciiWord(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool StartsWithNoCase(std::string_view text, size_t at, std::string_view lower) {
  if (text.size() - at < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Splits `text` into plain pieces and HTML pieces with (c) (r) (tm), ``, ". . ." and
// fractions replaced. A fraction stands between word boundaries and not next to another "/",
// so dates (12/25/2024) and paths (/1/2) stay as they are. Returns false (and leaves `pieces`
// alone) when nothing changes.
bool Substitute(std::string_view text, bool fractions, std::vector<Piece>& pieces) {
  static constexpr std::pair<std::string_view, std::string_view> kSigns[] = {{"(c)", "\u00a9"},
                                                                             {"(r)", "\u00ae"},
                                                                             {"(tm)", "\u2122"},
                                                                             {"``", "\u201c"},
                                                                             {". . .", "\u2026"}};
  std::string plain;  // the pending plain piece, up to `copied`
  size_t copied = 0;  // text before this is in `plain` or `pieces`
  bool changed = false;
  size_t i = 0;
  auto take_plain_upto = [&](size_t at) { plain.append(text.substr(copied, at - copied)); };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '(' || c == '`' || c == '.') {
      bool matched = false;
      for (const auto& [from, to] : kSigns) {
        if (StartsWithNoCase(text, i, from)) {
          take_plain_upto(i);
          plain += to;
          i += from.size();
          copied = i;
          matched = changed = true;
          break;
        }
      }
      if (!matched) ++i;
    } else if (fractions && IsAsciiDigit(c) &&
               (i == 0 || (!IsAsciiWord(text[i - 1]) && text[i - 1] != '/'))) {
      size_t slash = i;
      while (slash < text.size() && IsAsciiDigit(text[slash])) ++slash;
      size_t end = slash + 1;
      while (end < text.size() && IsAsciiDigit(text[end])) ++end;
      if (slash < text.size() && text[slash] == '/' && end > slash + 1 &&
          (end == text.size() || (!IsAsciiWord(text[end]) && text[end] != '/'))) {
        take_plain_upto(i);
        if (!plain.empty()) pieces.push_back({false, std::move(plain)});
        plain.clear();
        std::string html = "<sup>";
        html.append(text.substr(i, slash - i));
        html += "</sup>&frasl;<sub>";
        html.append(text.substr(slash + 1, end - slash - 1));
        html += "</sub>";
        pieces.push_back({true, std::move(html)});
        i = copied = end;
        changed = true;
      } else {
        i = slash;  // the digit run cannot start a fraction; its tail must not be tried
      }
    } else {
      ++i;
    }
  }
  if (!changed) {
    pieces.clear();
    return false;
  }
  take_plain_upto(text.size());
  if (!plain.empty()) pieces.push_back({false, std::move(plain)});
  return true;
}

void SubstituteTypography(const std::vector<TextTarget>& targets) {
  std::vector<Piece> pieces;
  for (const TextTarget& target : targets) {
    if (!Substitute(Literal(target.node), target.fractions, pieces)) continue;
    for (Piece& piece : pieces) {
      cmark_node_insert_before(
          target.node, NewNode(piece.html ? CMARK_NODE_HTML_INLINE : CMARK_NODE_TEXT, piece.text));
    }
    pieces.clear();
    cmark_node_unlink(target.node);
    cmark_node_free(target.node);
  }
}

// ---- headings ----

// Renders the inline content of `container` (a heading) to HTML with the document's options.
std::string RenderInlines(cmark_node* container, int options, cmark_llist* extensions) {
  // cmark-gfm renders only from a document root.
  cmark_node* document = cmark_node_new(CMARK_NODE_DOCUMENT);
  cmark_node* paragraph = cmark_node_new(CMARK_NODE_PARAGRAPH);
  cmark_node_append_child(document, paragraph);
  MoveChildren(container, paragraph);
  char* html = cmark_render_html(document, options, extensions);
  std::string_view view(html);
  if (view.starts_with("<p>")) view.remove_prefix(3);
  while (view.ends_with('\n')) view.remove_suffix(1);
  if (view.ends_with("</p>")) view.remove_suffix(4);
  std::string out(view);
  cmark_get_default_mem_allocator()->free(html);
  cmark_node_free(document);
  return out;
}

void ReplaceHeading(cmark_node* heading, std::string_view attributes, std::string_view prefix,
                    int options, cmark_llist* extensions) {
  const std::string level = std::to_string(cmark_node_get_heading_level(heading));
  std::string html = "<h" + level;
  html += attributes;
  html += '>';
  html += prefix;
  html += RenderInlines(heading, options, extensions);
  html += "</h" + level + ">\n";
  Replace(heading, NewNode(CMARK_NODE_HTML_BLOCK, html));
}

// The anchor name of a heading: its plain text with letters and digits lower-cased and each
// run of other characters between two of them replaced by one hyphen.
std::string AnchorName(cmark_node* heading) {
  std::string text;
  Walk(heading, [&](cmark_node* node, bool entering) {
    if (!entering) return;
    switch (Type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        text += Literal(node);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        text += ' ';
        break;
      default:
        break;
    }
  });
  std::string name;
  bool pending_hyphen = false;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t at = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (at < size) {
    utf8proc_int32_t cp = -1;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + at, size - at, &cp);
    at += length > 0 ? length : 1;
    if (!IsLetterOrDigit(cp)) {
      pending_hyphen = !name.empty();
      continue;
    }
    if (pending_hyphen) name += '-';
    pending_hyphen = false;
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(cp), encoded);
    name.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
  }
  return name;
}

void AnchorHeadings(const std::vector<cmark_node*>& headings, int options,
                    cmark_llist* extensions) {
  for (cmark_node* heading : headings) {
    std::string name;
    AppendHtmlText(name, AnchorName(heading), HtmlNul::kKeep);
    const std::string anchor = "<a name=\"" + name + "\" class=\"anchor\" href=\"#" + name +
                               "\" rel=\"nofollow\" aria-hidden=\"true\">"
                               "<span class=\"octicon octicon-link\"></span></a>";
    ReplaceHeading(heading, "", anchor, options, extensions);
  }
}

// ---- GitHub code blocks ----

void HighlightCodeBlocks(const std::vector<cmark_node*>& code_blocks) {
  for (cmark_node* block : code_blocks) {
    const char* info_c = cmark_node_get_fence_info(block);
    std::string_view info = info_c == nullptr ? "" : info_c;
    while (!info.empty() && IsBlank(info.front())) info.remove_prefix(1);
    std::string_view language = info.substr(0, info.find_first_of(" \t"));
    if (language.starts_with('.')) language.remove_prefix(1);
    if (language.empty()) continue;
    std::string html = "<div class=\"highlight highlight-";
    AppendHtmlText(html, language, HtmlNul::kKeep);
    html += "\"><pre>";
    html += HighlightCode(language, Literal(block));
    html += "</pre></div>\n";
    Replace(block, NewNode(CMARK_NODE_HTML_BLOCK, html));
  }
}

// ---- empty elements ----

bool IsVoidElement(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area",  "br",  "col",  "hr",    "img",
                                               "input", "wbr", "meta", "embed", "source"};
  for (std::string_view v : kVoid) {
    if (StartsWithNoCase(name, 0, v) && name.size() == v.size()) return true;
  }
  return false;
}

// Writes every empty element of well-formed HTML as "<br>", not "<br />". Text holds no
// raw "<", so a tag starts at each "<"; quoted attribute values are skipped whole.
std::string WriteEmptyElementsAsHtml(std::string_view html) {
  std::string out;
  out.reserve(html.size() + html.size() / 64);
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    size_t j = lt + 1;
    while (j < html.size() && (IsAsciiWord(html[j]) || html[j] == '-')) ++j;
    const bool is_void = IsVoidElement(html.substr(lt + 1, j - lt - 1));
    char quote = 0;
    while (j < html.size() && (quote != 0 || html[j] != '>')) {
      if (quote != 0) {
        if (html[j] == quote) quote = 0;
      } else if (html[j] == '"' || html[j] == '\'') {
        quote = html[j];
      }
      ++j;
    }
    if (j >= html.size()) {
      out.append(html.substr(lt));
      break;
    }
    std::string_view tag = html.substr(lt, j - lt);  // without the closing ">"
    if (is_void) {
      if (tag.ends_with('/')) tag.remove_suffix(1);
      while (tag.ends_with(' ')) tag.remove_suffix(1);
      out.append(tag);
      out += '>';
    } else {
      out.append(tag);
      out += '>';
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

namespace {

// A text parsed by cmark-gfm with our passes applied, for rendering whole or block by block.
// Owns the parser and the tree.
class ParsedText {
 public:
  ParsedText(std::string_view markdown, Flavor flavor)
      : options_(flavor == Flavor::kGithub ? kGithubOptions : kPlainOptions) {
    RegisterExtensions();
    // Wiki links that older saves stored with the page name unencoded render as links to the
    // page. The repair changes no line feed, so the tree's lines are those of `markdown`.
    const std::optional<std::string> repaired = RepairStoredWikiLinks(markdown);
    if (repaired) markdown = *repaired;
    // A text that would make cmark-gfm's own work grow with its square is parsed without the
    // extension at fault or with its dense emphasis markers escaped (render/guard.h); the
    // escapes add no line feed either.
    const RenderPlan plan = PlanRendering(markdown);
    if (plan.escaped) markdown = plan.text;
    const bool github = flavor == Flavor::kGithub;
    parser_ = cmark_parser_new(options_);
    std::vector<cmark_syntax_extension*> attached;
    for (const char* name : SpecialCharacters::kNames) {
      const std::string_view extension_name = name;
      if (!github && extension_name == "tasklist") continue;
      if ((!plan.tables && extension_name == "table") ||
          (!plan.autolinks && extension_name == "autolink")) {
        continue;
      }
      cmark_syntax_extension* extension = cmark_find_syntax_extension(name);
      if (extension != nullptr && SpecialCharacters::Get().Useful(extension, markdown)) {
        cmark_parser_attach_syntax_extension(parser_, extension);
        attached.push_back(extension);
      }
    }
    std::ranges::sort(attached);
    cmark_parser_feed(parser_, markdown.data(), markdown.size());
    root_ = SpecialCharacters::Get().Finish(parser_, attached);
    extensions_ = cmark_parser_get_syntax_extensions(parser_);
    FlattenDeepNesting(root_);

    // cmark-gfm leaves one text node per run of text; the passes keep it so.
    Targets targets = CollectTargets(root_, !github);
    if (UndoIntrawordEmphasis(root_, targets.emphasis) && !github) {
      targets.texts = CollectTargets(root_, true).texts;
    }
    if (github) {
      AnchorHeadings(targets.headings, options_, extensions_);
      HighlightCodeBlocks(targets.code_blocks);
    } else {
      std::vector<HeadingId> ids = TakeHeadingIds(targets.headings);
      BuildDefinitionLists(targets.paragraphs, emptied_);
      SubstituteTypography(targets.texts);
      for (const HeadingId& heading : ids) {
        std::string attributes = " id=\"";
        AppendHtmlText(attributes, heading.id, HtmlNul::kKeep);
        attributes += '"';
        // The block that stands in for the heading keeps the heading's line.
        const int line = cmark_node_get_start_line(heading.heading);
        cmark_node* before = cmark_node_previous(heading.heading);
        cmark_node* parent = cmark_node_parent(heading.heading);
        ReplaceHeading(heading.heading, attributes, "", options_, extensions_);
        if (parent == root_) {
          replaced_lines_.emplace(
              before != nullptr ? cmark_node_next(before) : cmark_node_first_child(parent), line);
        }
      }
    }
  }
  ParsedText(const ParsedText&) = delete;
  ParsedText& operator=(const ParsedText&) = delete;
  ~ParsedText() {
    cmark_node_free(root_);
    for (cmark_node* node : emptied_) cmark_node_free(node);
    cmark_parser_free(parser_);
  }

  cmark_node* root() const { return root_; }

  // The line (from 1) on which the Markdown of `block` (a top-level block or an item of a
  // top-level list) begins; 0 for a block that our passes made (a definition list).
  int StartLine(cmark_node* block) const {
    const auto replaced = replaced_lines_.find(block);
    return replaced != replaced_lines_.end() ? replaced->second : cmark_node_get_start_line(block);
  }

  // The HTML of `node` (the root or a block) and everything below it.
  std::string Render(cmark_node* node) const {
    std::string out;
    AppendRendering(out, node);
    return out;
  }

  // Appends the HTML of `node` and everything below it to `out`.
  void AppendRendering(std::string& out, cmark_node* node) const {
    char* html = cmark_render_html(node, options_, extensions_);
    out.append(html);
    cmark_get_default_mem_allocator()->free(html);
  }

 private:
  int options_;
  cmark_parser* parser_ = nullptr;
  cmark_node* root_ = nullptr;
  cmark_llist* extensions_ = nullptr;
  std::vector<cmark_node*> emptied_;                     // unlinked blocks freed after rendering
  std::unordered_map<cmark_node*, int> replaced_lines_;  // top-level headings written as HTML
};

}  // namespace

std::string RenderUnsanitized(std::string_view markdown, Flavor flavor) {
  const ParsedText parsed(markdown, flavor);
  return parsed.Render(parsed.root());
}

namespace {

// cmark-gfm allocates every node and text piece of its tree on its own, so a big text leaves
// the heap strewn with millions of freed small blocks that the allocator keeps (about 17 bytes
// for each byte of a 10 MB text); after such a text the free pages go back to the system.
void ReleaseAfter(std::string_view markdown) {
  constexpr std::size_t kBigText = 1u << 20;
  if (markdown.size() >= kBigText) malloc_trim(0);
}

}  // namespace

namespace {

// A text of this size or more is rendered in parts of about kPartBytes.
constexpr std::size_t kPartedText = 1u << 20;
constexpr std::size_t kPartBytes = 256u << 10;

// A fence line of fenced code (up to three spaces, then three or more backticks or tildes):
// its character and length, or 0 when `line` is none.
std::pair<char, std::size_t> Fence(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && at < 3 && line[at] == ' ') ++at;
  if (at >= line.size() || (line[at] != '`' && line[at] != '~')) return {0, 0};
  const char c = line[at];
  const std::size_t end = line.find_first_not_of(c, at);
  const std::size_t length = (end == std::string_view::npos ? line.size() : end) - at;
  if (length < 3) return {0, 0};
  return {c, length};
}

bool IsPlainPlan(const RenderPlan& plan) { return plan.tables && plan.autolinks && !plan.escaped; }

// Whether every run of three backticks or tildes begins a line (after up to three spaces): fenced
// code inside a list item or a quote, whose fences the cutting does not follow, is then absent.
bool FencesOnlyAtLineStarts(std::string_view markdown) {
  for (std::string_view run : {"```", "~~~"}) {
    for (std::size_t at = markdown.find(run); at != std::string_view::npos;
         at = markdown.find(run, markdown.find_first_not_of(run[0], at))) {
      const std::size_t line = markdown.rfind('\n', at == 0 ? 0 : at - 1);
      const std::size_t start = (line == std::string_view::npos || at == 0) ? 0 : line + 1;
      if (at - start > 3 || markdown.substr(start, at - start).find_first_not_of(' ') !=
                                std::string_view::npos) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::vector<std::string_view> RenderingParts(std::string_view markdown, size_t part_bytes) {
  const std::vector<std::string_view> whole{markdown};
  if (markdown.find_first_of("<\r") != std::string_view::npos ||
      markdown.find("]:") != std::string_view::npos || !FencesOnlyAtLineStarts(markdown) ||
      RepairStoredWikiLinks(markdown) ||
      !IsPlainPlan(PlanRendering(markdown))) {
    return whole;
  }
  std::vector<std::string_view> parts;
  std::size_t part_start = 0;
  std::pair<char, std::size_t> open_fence{0, 0};
  bool previous_empty = false;
  for (std::size_t at = 0; at < markdown.size();) {
    const std::size_t end = std::min(markdown.find('\n', at), markdown.size());
    const std::string_view line = markdown.substr(at, end - at);
    if (open_fence.first != 0) {
      // A closing fence: the same character, at least as many, nothing but spaces after.
      const auto [c, length] = Fence(line);
      if (c == open_fence.first && length >= open_fence.second &&
          line.find_first_not_of(" \t", line.find_first_not_of(' ') + length) ==
              std::string_view::npos) {
        open_fence = {0, 0};
      }
    } else if (previous_empty && at - part_start >= part_bytes && line.starts_with('#')) {
      const std::size_t hashes = line.find_first_not_of('#');
      if (hashes <= 6 && (hashes == std::string_view::npos || line[hashes] == ' ')) {
        parts.push_back(markdown.substr(part_start, at - part_start));
        part_start = at;
      }
    } else if (const auto fence = Fence(line); fence.first != 0) {
      // An info string after backticks holds no backtick; otherwise the line is no fence.
      const std::size_t info = line.find_first_not_of(' ') + fence.second;
      if (fence.first == '~' || line.find('`', info) == std::string_view::npos) open_fence = fence;
    }
    previous_empty = line.empty();
    at = end + 1;
  }
  parts.push_back(markdown.substr(part_start));
  if (parts.size() > 1) {
    for (std::string_view part : parts) {
      if (RepairStoredWikiLinks(part) || !IsPlainPlan(PlanRendering(part))) return whole;
    }
  }
  return parts;
}

std::string MarkdownToHtmlInParts(std::string_view markdown, size_t part_bytes) {
  // Room for HTML a little longer than the text, so that growing it does not hold the old and
  // the doubled buffer at once.
  std::string html;
  html.reserve(markdown.size() + markdown.size() / 4);
  for (std::string_view part : RenderingParts(markdown, part_bytes)) {
    // cmark-gfm writes " />" and the sanitizer keeps the form of each tag as it was written.
    html += SanitizeHtml(RenderUnsanitized(part, Flavor::kPlain));
  }
  return html;
}

std::string MarkdownToHtml(std::string_view markdown) {
  if (markdown.empty()) return {};
  std::string html = markdown.size() >= kPartedText
                         ? MarkdownToHtmlInParts(markdown, kPartBytes)
                         : SanitizeHtml(RenderUnsanitized(markdown, Flavor::kPlain));
  ReleaseAfter(markdown);
  return html;
}

std::string GithubMarkdownToHTML(std::string_view markdown) {
  if (markdown.empty()) return {};
  std::string html =
      WriteEmptyElementsAsHtml(SanitizeGithubHtml(RenderUnsanitized(markdown, Flavor::kGithub)));
  ReleaseAfter(markdown);
  return html;
}

namespace {

// Offsets in a text of the starts of its lines, counted as cmark-gfm counts them: a line ends at
// a line feed, a carriage return, or the two together. Asked for lines in increasing order, it
// reads the text once.
class LineStarts {
 public:
  explicit LineStarts(std::string_view text) : text_(text) {}

  // The offset of line `number` (from 1); the end of the text for a line beyond the last.
  size_t Of(int number) {
    if (number < line_) line_ = 1, at_ = 0;
    while (line_ < number && at_ < text_.size()) {
      const size_t end = text_.find_first_of("\r\n", at_);
      if (end == std::string_view::npos) {
        at_ = text_.size();
        break;
      }
      at_ = end + (text_.compare(end, 2, "\r\n") == 0 ? 2 : 1);
      ++line_;
    }
    return at_;
  }

 private:
  std::string_view text_;
  int line_ = 1;
  size_t at_ = 0;
};

}  // namespace

SanitizedHtml MarkdownToHtmlNodes(std::string_view markdown) {
  if (markdown.empty()) return {};
  // The unsanitized HTML written block by block, as cmark-gfm writes the whole: each block's
  // HTML ends with a line feed, and a bullet list is "<ul>\n", its items, "</ul>\n". Each item
  // of a top-level bullet list is a block of its own; the list's own tags go with its first and
  // last item.
  struct Block {
    size_t offset;  // where the block's HTML begins
    size_t line;    // where its line begins in `markdown`
  };
  std::vector<Block> blocks;
  std::string html;
  {
    const ParsedText parsed(markdown, Flavor::kPlain);
    LineStarts lines(markdown);
    int last_line = 1;
    const auto begin_block = [&](cmark_node* node, size_t offset) {
      // Blocks that our passes made have no line: they stand where the one before stood.
      const int line = parsed.StartLine(node);
      if (line > 0) last_line = line;
      blocks.push_back({offset, lines.Of(last_line)});
    };
    for (cmark_node* block = cmark_node_first_child(parsed.root()); block != nullptr;
         block = cmark_node_next(block)) {
      cmark_node* item = cmark_node_first_child(block);
      if (Type(block) != CMARK_NODE_LIST || cmark_node_get_list_type(block) != CMARK_BULLET_LIST ||
          item == nullptr) {
        begin_block(block, html.size());
        parsed.AppendRendering(html, block);
        continue;
      }
      begin_block(item, html.size());
      html += "<ul>\n";
      for (bool first = true; item != nullptr; item = cmark_node_next(item), first = false) {
        if (!first) begin_block(item, html.size());
        parsed.AppendRendering(html, item);
      }
      html += "</ul>\n";
    }
  }
  SanitizedHtml out = SanitizeHtmlNodes(html);
  // Each node goes to the block in whose HTML its tag or text begins; a node that the parser
  // made on its own goes where the node before it went.
  size_t line = 0;
  const auto locate = [&](SanitizedNode& node) {
    if (node.source != SanitizedNode::kNoSource) {
      auto after = std::upper_bound(blocks.begin(), blocks.end(), node.source,
                                    [](size_t at, const Block& b) { return at < b.offset; });
      line = after == blocks.begin() ? 0 : std::prev(after)->line;
    }
    node.source = line;
  };
  for (SanitizedNode& node : out.nodes) {
    locate(node);
    for (SanitizedNode& child : node.children) locate(child);
  }
  ReleaseAfter(markdown);
  return out;
}

}  // namespace velto::render
