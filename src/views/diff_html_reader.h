// For tests: reads the HTML of the diff view (views::DiffHtml) back and applies it, so that a
// test can check that what the view shows turns the earlier text into the later one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velto::views::testing {

// Undoes the escapes that http::HtmlEscape writes (&amp; &lt; &gt; &#34; &#39;); nullopt on
// any other "&" (the view writes no other reference) or a raw "<" or ">".
inline std::optional<std::string> UnescapeText(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kRefs[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '<' || s[i] == '>') return std::nullopt;
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    bool known = false;
    for (const auto& [ref, c] : kRefs) {
      if (s.substr(i).starts_with(ref)) {
        out += c;
        i += ref.size();
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

// Applies the diff HTML `html` (the element <div class="diff">...</div>, alone or inside a
// page) to `earlier`: unchanged text must stand there and is kept, <del> text must stand there
// and is dropped, <ins> text is added, a fold "N unchanged lines" keeps the next N lines of
// `earlier` (up to its end), and the marks of changed line ends are left out. Returns the
// later text, or an error message starting with "!" when the HTML holds anything else (a tag
// or reference the view does not write, raw markup from the text) or does not fit `earlier`.
inline std::string ApplyDiffHtml(std::string_view html, std::string_view earlier) {
  constexpr std::string_view kOpen = "<div class=\"diff\">";
  constexpr std::string_view kEol = "<span class=\"eol\" aria-hidden=\"true\">\xE2\x86\xB5</span>";
  constexpr std::string_view kFold = "<span class=\"fold\">";
  constexpr std::string_view kFoldEnd = " unchanged lines</span>";
  const std::size_t open = html.find(kOpen);
  if (open == std::string_view::npos) return "!no diff element";
  const std::size_t close = html.find("</div>", open);
  if (close == std::string_view::npos) return "!diff element not closed";
  std::string_view rest = html.substr(open + kOpen.size(), close - open - kOpen.size());
  std::string later;
  std::size_t at = 0;  // position in `earlier`
  enum class In { kEqual, kDelete, kInsert } in = In::kEqual;
  while (!rest.empty()) {
    const std::size_t tag = rest.find('<');
    const std::optional<std::string> text = UnescapeText(rest.substr(0, tag));
    if (!text) return "!bad text near: " + std::string(rest.substr(0, 60));
    if (in == In::kInsert) {
      later += *text;
    } else {
      if (earlier.substr(at, text->size()) != *text) {
        return "!text not in the earlier version at " + std::to_string(at) + ": " + *text;
      }
      if (in == In::kEqual) later += *text;
      at += text->size();
    }
    if (tag == std::string_view::npos) break;
    rest.remove_prefix(tag);
    auto take = [&](std::string_view s) {
      if (!rest.starts_with(s)) return false;
      rest.remove_prefix(s.size());
      return true;
    };
    if (in == In::kEqual && take("<del>")) {
      in = In::kDelete;
    } else if (in == In::kEqual && take("<ins>")) {
      in = In::kInsert;
    } else if ((in == In::kDelete && take("</del>")) || (in == In::kInsert && take("</ins>"))) {
      in = In::kEqual;
    } else if (in != In::kEqual && take(kEol)) {
      if (!rest.starts_with('\n')) return "!line-end mark without its line feed";
    } else if (in == In::kEqual && take(kFold)) {
      const std::size_t end = rest.find(kFoldEnd);
      if (end == std::string_view::npos) return "!fold not closed";
      const std::string count(rest.substr(0, end));
      if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) {
        return "!fold count " + count;
      }
      rest.remove_prefix(end + kFoldEnd.size());
      for (std::size_t n = std::stoul(count); n > 0 && at < earlier.size(); --n) {
        const std::size_t lf = earlier.find('\n', at);
        const std::size_t next = lf == std::string_view::npos ? earlier.size() : lf + 1;
        later += earlier.substr(at, next - at);
        at = next;
      }
    } else {
      return "!unexpected markup: " + std::string(rest.substr(0, 60));
    }
  }
  if (in != In::kEqual) return "!change not closed";
  if (at != earlier.size()) return "!earlier text not used up at " + std::to_string(at);
  return later;
}

}  // namespace velto::views::testing
