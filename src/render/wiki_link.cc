#include "render/wiki_link.h"

#include <utf8proc.h>

#include <cstddef>

namespace velto::render {
namespace {

constexpr std::string_view kViewSuffix = "/view";
constexpr std::string_view kStoredEnd = "/view)";

bool KeptAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$'*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The length of the valid UTF-8 sequence of two to four bytes at text[i], or 0.
std::size_t MultiByteAt(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return 0;
  utf8proc_int32_t cp = -1;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                       static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  return n > 1 ? static_cast<std::size_t>(n) : 0;
}

bool StartsAt(std::string_view text, std::size_t at, std::string_view what) {
  return at <= text.size() && text.substr(at).starts_with(what);
}

// Whether `rest` (a line after its indentation) begins a list item: "-", "*" or "+", or one to
// nine digits and "." or ")", followed by a blank.
bool StartsListItem(std::string_view rest) {
  std::size_t marker = 0;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+')) {
    marker = 1;
  } else {
    while (marker < rest.size() && marker < 9 && rest[marker] >= '0' && rest[marker] <= '9') {
      ++marker;
    }
    if (marker == 0 || marker >= rest.size() || (rest[marker] != '.' && rest[marker] != ')')) {
      return false;
    }
    ++marker;
  }
  return marker < rest.size() && (rest[marker] == ' ' || rest[marker] == '\t');
}

// An open code fence: its character and length (0 when none is open).
struct Fence {
  char mark = 0;
  std::size_t length = 0;
};

// Whether `line` is code: a line of a fenced code block (fences included; `fence` follows them)
// or an indented line that starts no list item.
bool IsCodeLine(std::string_view line, Fence& fence) {
  std::size_t columns = 0;
  std::size_t i = 0;
  for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) {
    columns += line[i] == '\t' ? 4 - columns % 4 : 1;
  }
  const std::string_view rest = line.substr(i);
  const char mark = rest.empty() ? '\0' : rest[0];
  std::size_t run = 0;
  if (mark == '`' || mark == '~') {
    while (run < rest.size() && rest[run] == mark) ++run;
  }
  if (fence.length > 0) {
    if (columns < 4 && mark == fence.mark && run >= fence.length &&
        rest.find_first_not_of(" \t", run) == std::string_view::npos) {
      fence = {};
    }
    return true;
  }
  if (columns < 4 && run >= 3 && (mark == '~' || rest.find('`', run) == std::string_view::npos)) {
    fence = {mark, run};
    return true;
  }
  return columns >= 4 && !StartsListItem(rest);
}

// Rewrites the stored wiki links of one line (text[line_start, line_start + line.size())) into
// *out, which holds text[0, *copied) once it exists.
void RepairLine(std::string_view text, std::size_t line_start, std::string_view line,
                std::optional<std::string>& out, std::size_t& copied) {
  std::size_t open = std::string_view::npos;  // the last "[" since the last "]"
  for (std::size_t i = line.find_first_of("[]`"); i < line.size();
       i = line.find_first_of("[]`", i + 1)) {
    const char c = line[i];
    if (c == '`') return;  // what follows may be inline code
    if (c == '[') {
      open = i;
      continue;
    }
    if (c != ']') continue;
    const std::size_t label = open;
    open = std::string_view::npos;
    if (label == std::string_view::npos || i - label < 2 || !StartsAt(line, i, "](/") ||
        (label > 0 && line[label - 1] == '\\')) {
      continue;
    }
    const std::string_view name = line.substr(label + 1, i - label - 1);
    const std::size_t slash = i + 2;  // the "/" that opens the stored destination
    if (!StartsAt(line, slash + 1, name) || !StartsAt(line, slash + 1 + name.size(), kStoredEnd)) {
      continue;
    }
    const std::size_t end = slash + 1 + name.size() + kViewSuffix.size();  // at the ")"
    const std::string destination = WikiLinkDestination(name);
    if (line.substr(slash, end - slash) != destination) {
      if (!out) out.emplace().reserve(text.size() + 64);
      out->append(text.substr(copied, line_start + slash - copied));
      out->append(destination);
      copied = line_start + end;
    }
    i = end;
  }
}

}  // namespace

std::string WikiLinkDestination(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size() + 1 + kViewSuffix.size());
  out += '/';
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (KeptAscii(c)) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = MultiByteAt(name, i)) {
      out.append(name.substr(i, n));
      i += n;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    }
  }
  out += kViewSuffix;
  return out;
}

std::optional<std::string> RepairStoredWikiLinks(std::string_view markdown) {
  std::optional<std::string> out;
  if (markdown.find("](/") == std::string_view::npos) return out;
  std::size_t copied = 0;
  Fence fence;
  // Lines end as Markdown's do: at a line feed, a carriage return or both.
  for (std::size_t start = 0; start < markdown.size();) {
    std::size_t end = markdown.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string_view line = markdown.substr(start, end - start);
    if (!IsCodeLine(line, fence)) RepairLine(markdown, start, line, out, copied);
    start = end + (markdown.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  if (out) out->append(markdown.substr(copied));
  return out;
}

}  // namespace velto::render
