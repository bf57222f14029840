/*
 * Rewrites a page text line by line: the text is split at line feeds into views, single lines are
 * changed or dropped, and the rest is joined again byte for byte. A toggle asks render::ListItems
 * which page line an item number stands for, then edits that line alone. Clearing does not use
 * item numbers; it goes by the count of marks in each line. Nothing is kept between calls.
 */
#include "api/list_edit.h"

#include <charconv>

namespace velto::api {
namespace {

// The offsets 2, 4 and 6 in ToggleListItem rest on this mark being two bytes long.
constexpr std::string_view kMark = "~~";

// The views point into `text`, which must outlive them. There is at least one line even for empty
// text, and a final line feed yields an empty last line, so joining with '\n' restores the text
// exactly: "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Length of the white-space character that ends `s`, or 0 (ASCII and Unicode spaces).
std::size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last == ' ' || (last >= '\t' && last <= '\r')) return 1;
  // These spaces take two or three bytes in UTF-8, so whole sequences are compared and their byte
  // length is returned.
  for (std::string_view sp : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                              "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                              "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

// Mirror of TrailingSpace for the front; the two lists must stay the same, or TrimSpace would
// treat the two ends differently.
std::size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto first = static_cast<unsigned char>(s.front());
  if (first == ' ' || (first >= '\t' && first <= '\r')) return 1;
  for (std::string_view sp : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                              "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                              "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

// Each round removes one whole character, so a multi-byte space is never cut in half. A carriage
// return counts as space: "ab\r" becomes "ab".
std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

// The search resumes after the mark just found, so "~~~" counts one and "~~~~" counts two.
std::size_t CountMarks(std::string_view line) {
  std::size_t count = 0;
  for (std::size_t at = line.find(kMark); at != std::string_view::npos;
       at = line.find(kMark, at + kMark.size())) {
    ++count;
  }
  return count;
}

// A single tilde survives: "a~~~b" becomes "a~b". The result holds no mark, so the line counts as
// open afterwards.
std::string WithoutMarks(std::string_view s) {
  std::string out;
  for (std::size_t at; (at = s.find(kMark)) != std::string_view::npos;) {
    out.append(s.substr(0, at));
    s.remove_prefix(at + kMark.size());
  }
  out.append(s);
  return out;
}

}  // namespace

Result<std::int64_t> ParseItemNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts no '+'. Just one is removed, so
  // "+-5" still fails the digit check.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const auto quoted = [&] { return "parsing \"" + std::string(text) + "\": "; };
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Error{quoted() + "invalid syntax"};
  }
  // Parse with the sign attached so that the most negative number fits.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  std::int64_t n = 0;
  const auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), n);
  // The text is known to be digits by now, so a failure here means the number does not fit in 64
  // bits.
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) {
    return Error{quoted() + "value out of range"};
  }
  return n;
}

std::string ToggleListItem(std::string_view text, std::int64_t n) {
  const std::vector<render::ListItem> items = render::ListItems(text);
  // The test for n < 1 comes first, since a negative number cast to unsigned would turn into a
  // huge one.
  if (n < 1 || static_cast<std::uint64_t>(n) > items.size()) return std::string(text);
  const render::ListItem& item = items[static_cast<std::size_t>(n - 1)];
  std::vector<std::string_view> lines = SplitLines(text);
  // `page_line` must count lines as SplitLines does, split at '\n' alone.
  const std::string_view line = lines[item.page_line];
  // The item text (the item line without its first two bytes) always ends the page line.
  const std::string_view item_text = std::string_view(item.line).substr(2);
  // What stands before the item text, such as the bullet "- "; it is empty for a plain line.
  const std::string_view head = line.substr(0, line.size() - item_text.size());

  std::string toggled;
  if (!item.done) {
    toggled.append(head).append(kMark).append(TrimSpace(item_text)).append(kMark);
  } else if (item.line.size() >= 6 && item.line.starts_with("- ~~") && item.line.ends_with("~~")) {
    // For "- ~~milk~~" the item text is "~~milk~~", and dropping two bytes at each end leaves
    // "milk". The size test above keeps "- ~~", whose one mark both starts and ends the text, from
    // making the length wrap below zero.
    toggled.append(head).append(item_text.substr(2, item_text.size() - 4));
  } else {
    // A done item struck only in part (or with a lone mark): opening it drops every mark.
    toggled = WithoutMarks(line);
  }

  std::string out;
  // Striking adds two marks, at most four bytes in all.
  out.reserve(text.size() + 4);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    if (i == item.page_line) {
      out += toggled;
    } else {
      out.append(lines[i]);
    }
  }
  return out;
}

std::string ClearDoneItems(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : SplitLines(text)) {
    // Exactly two marks means one struck part. A line with a lone mark, or with two struck parts
    // and so four marks, stays.
    if (CountMarks(line) == 2) continue;
    // The separator goes before each kept line but the first, so dropping the first or last line
    // leaves no stray line feed.
    if (!first) out += '\n';
    first = false;
    out.append(line);
  }
  return out;
}

}  // namespace velto::api
