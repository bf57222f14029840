#include "render/guard.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace velto::render {
namespace {

// A block of lines whose emphasis would cost more than this is escaped (when the whole text
// passes the budget).
constexpr uint64_t kDenseWork = 1 << 16;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsPunct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x21 && u <= 0x2f) || (u >= 0x3a && u <= 0x40) || (u >= 0x5b && u <= 0x60) ||
         (u >= 0x7b && u <= 0x7e);
}
bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// What cmark-gfm takes into a domain name (a backslash escapes the next byte).
bool IsDomainByte(char c) {
  return IsAsciiAlnum(c) || c == '.' || c == '-' || c == '_' || c == '\\';
}
// The bytes the scan of a line stops at: emphasis markers, the backslash and the pipe.
constexpr std::array<bool, 256> kStops = [] {
  std::array<bool, 256> stops{};
  for (unsigned char c : std::string_view("*_~\\|")) stops[c] = true;
  return stops;
}();

bool IsBlank(std::string_view line) {
  for (char c : line) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

// `line` without its block-quote marks and indentation.
std::string_view Content(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) ++i;
  return line.substr(i);
}

// Whether the content of `line` is indented less than four columns past its block-quote marks
// (one space after each mark belongs to the mark), as a list item or heading that ends a
// paragraph must be. Indentation inside list items is not known here and counts in full.
bool ShallowlyIndented(std::string_view line) {
  int columns = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '>') {
      columns = 0;
      if (i + 1 < line.size() && line[i + 1] == ' ') ++i;
    } else if (c == ' ') {
      ++columns;
    } else if (c == '\t') {
      columns += 4;
    } else {
      break;
    }
  }
  return columns < 4;
}

enum class Leaf { kNone, kItem, kHeading };

// A line that starts a leaf block of its own whatever comes before it: a bullet list item, an
// ordered one numbered 1 (no other number may interrupt a paragraph), or a heading.
Leaf StartsLeaf(std::string_view line) {
  if (!ShallowlyIndented(line)) return Leaf::kNone;
  const std::string_view content = Content(line);
  size_t marker = 0;
  Leaf leaf = Leaf::kItem;
  if (!content.empty() && (content[0] == '-' || content[0] == '+' || content[0] == '*')) {
    marker = 1;
  } else if (content.starts_with("1.") || content.starts_with("1)")) {
    marker = 2;
  } else if (content.starts_with('#')) {
    while (marker < content.size() && content[marker] == '#') ++marker;
    leaf = Leaf::kHeading;
  } else {
    return Leaf::kNone;
  }
  const bool starts = marker < content.size() &&
                      (content[marker] == ' ' || content[marker] == '\t') &&
                      !IsBlank(content.substr(marker));
  return starts ? leaf : Leaf::kNone;
}

// The unescaped "|" of a line.
uint64_t Pipes(std::string_view line) {
  uint64_t pipes = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '|') {
      ++pipes;
    }
  }
  return pipes;
}

// `line` without white space at its ends.
std::string_view Trim(std::string_view line) {
  while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  return line;
}

// A table's delimiter row ("|---|:-:|"): cells of dashes with a colon at either end, at least
// one pipe, and no list item.
bool IsDelimiterRow(std::string_view line) {
  if (StartsLeaf(line) != Leaf::kNone) return false;
  std::string_view content = Trim(Content(line));
  if (content.find('|') == std::string_view::npos) return false;
  if (content.starts_with('|')) content.remove_prefix(1);
  if (content.ends_with('|')) content.remove_suffix(1);
  while (true) {
    const size_t pipe = content.find('|');
    std::string_view cell = Trim(content.substr(0, pipe));
    if (cell.starts_with(':')) cell.remove_prefix(1);
    if (cell.ends_with(':')) cell.remove_suffix(1);
    if (cell.empty() || cell.find_first_not_of('-') != std::string_view::npos) return false;
    if (pipe == std::string_view::npos) return true;
    content.remove_prefix(pipe + 1);
  }
}

// The cells of a table row: its pipes and one, less the pipes at either end.
uint64_t Cells(std::string_view line) {
  const std::string_view content = Trim(Content(line));
  uint64_t cells = Pipes(content) + 1;
  if (content.starts_with('|')) --cells;
  if (content.size() >= 2 && content.ends_with('|') && content[content.size() - 2] != '\\') {
    --cells;
  }
  return cells;
}

// A run of emphasis markers that may open or close emphasis.
struct MarkerRun {
  size_t begin, end;  // in the line
  bool opens, closes;
};

// Calls run(MarkerRun) for each run of emphasis markers ("*", "_" or "~" repeated) in `line`
// that may open or close emphasis, by cmark-gfm's rules of flanking, with the line's ends taken
// as white space (as in a paragraph) and every byte outside ASCII as a letter (so that more
// runs count than cmark-gfm may take, never fewer). A marker escaped with a backslash is no
// run, nor is a list item's "* ".
template <class Run>
void ForEachMarkerRun(std::string_view line, Run run) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (!kStops[static_cast<unsigned char>(c)] || c == '|') {
      ++i;
      continue;
    }
    if (c == '\\') {
      i += i + 1 < line.size() && IsPunct(line[i + 1]) ? 2 : 1;
      continue;
    }
    size_t end = i + 1;
    while (end < line.size() && line[end] == c) ++end;
    const char before = i > 0 ? line[i - 1] : ' ';
    const char after = end < line.size() ? line[end] : ' ';
    const bool left = !IsSpace(after) && (!IsPunct(after) || IsSpace(before) || IsPunct(before));
    const bool right = !IsSpace(before) && (!IsPunct(before) || IsSpace(after) || IsPunct(after));
    if (c == '_') {
      run(MarkerRun{i, end, left && (!right || IsPunct(before)), right && (!left || IsPunct(after))});
    } else if (left || right) {
      run(MarkerRun{i, end, left, right});
    }
    i = end;
  }
}

// The work of cmark-gfm's emphasis matching on one leaf block, counted from above: a closer
// that finds its opener near the top of the stack of openers costs its distance; one that
// does not may search the whole stack (after some matches it does, through a stale bound).
// Only the top kSearch openers are searched here, which keeps this count linear and counts a
// match found deeper as a miss.
class EmphasisWork {
 public:
  void Add(char marker, const MarkerRun& run) {
    const size_t length = run.end - run.begin;
    if (run.closes) {
      const size_t lowest = stack_.size() > kSearch ? stack_.size() - kSearch : 0;
      for (size_t k = stack_.size(); k > lowest; --k) {
        const Opener& opener = stack_[k - 1];
        if (opener.marker != marker) continue;
        // The rule of three: a run that both opens and closes matches no run whose length makes
        // the sum a multiple of three, unless both are.
        const bool both = opener.closes || run.opens;
        if (both && (opener.length + length) % 3 == 0 && (opener.length % 3 != 0 || length % 3 != 0)) {
          continue;
        }
        work_ += stack_.size() - k + 1;
        stack_.resize(k - 1);
        return;
      }
      work_ += stack_.size();
    }
    if (run.opens) stack_.push_back({marker, length, run.closes});
  }
  // Ends the leaf block; returns its work.
  uint64_t End() {
    const uint64_t work = work_;
    work_ = 0;
    stack_.clear();
    return work;
  }

 private:
  static constexpr size_t kSearch = 32;
  struct Opener {
    char marker;
    size_t length;
    bool closes;
  };
  std::vector<Opener> stack_;
  uint64_t work_ = 0;
};

// The work of the bare-URL extension on `text`: for each "www." the rest of its run of domain
// bytes, and for each "@" the rest of its run of address bytes (the address is read on across
// further "@", to the end of the run). Only the runs that hold one are measured, each once.
uint64_t BareUrlWork(std::string_view text) {
  uint64_t work = 0;
  auto add = [&](std::string_view start, auto inRun) {
    size_t runEnd = 0;  // the end of the run the last start was found in
    for (size_t at = text.find(start); at != std::string_view::npos;
         at = text.find(start, at + 1)) {
      if (at >= runEnd) {
        runEnd = at;
        while (runEnd < text.size() && inRun(text[runEnd])) ++runEnd;
      }
      work += runEnd - at;
    }
  };
  add("www.", IsDomainByte);
  add("@", [](char c) { return IsDomainByte(c) || c == '@' || c == '+'; });
  return work;
}

// Calls line(begin, end) for each line of `text` (without its line feed).
template <class Line>
void ForEachLine(std::string_view text, Line line) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    line(start, end);
    start = end + 1;
  }
}

}  // namespace

size_t WorkBudget(size_t size) { return 16 * size + (size_t{1} << 22); }

RenderPlan PlanRendering(std::string_view markdown) {
  const uint64_t budget = WorkBudget(markdown.size());
  uint64_t tableWork = 0;    // the square of the cells of each line
  uint64_t filledCells = 0;  // empty cells added to rows shorter than their header
  uint64_t columns = 0;      // of the table a delimiter row may have started, 0 for none
  bool inTable = false;      // the lines are rows of a table (each cell a leaf of its own)
  // The emphasis markers of a leaf block (its inline content is parsed as one) are matched in
  // one stack. Leaf blocks are taken as the lines between blank lines, split where a line must
  // start a new one; a block may hold several leaves, which only counts more.
  uint64_t emphasisWork = 0;
  EmphasisWork block;
  size_t blockStart = 0;
  std::vector<std::pair<size_t, size_t>> dense;  // blocks of lines that cost much
  auto endBlock = [&](size_t end) {
    const uint64_t work = block.End();
    emphasisWork += work;
    if (work > kDenseWork) dense.emplace_back(blockStart, end);
    blockStart = end;
  };
  // Whether the line before may be a table's header, and that line.
  bool headerCandidate = false;
  std::string_view lineBefore;
  bool blockHasLines = false;
  ForEachLine(markdown, [&](size_t begin, size_t end) {
    const std::string_view line = markdown.substr(begin, end - begin);
    if (IsBlank(line)) {
      columns = 0;
      inTable = false;
      headerCandidate = false;
      endBlock(begin);
      blockHasLines = false;
      return;
    }
    const bool hasPipe = line.find('|') != std::string_view::npos;
    const uint64_t pipes = hasPipe ? Pipes(line) : 0;
    tableWork += pipes * pipes;
    if (hasPipe && IsDelimiterRow(line)) {
      columns = pipes + 1;
      inTable = headerCandidate && Cells(line) == Cells(lineBefore);
    } else if (columns > pipes + 1) {
      filledCells += columns - pipes - 1;
    }
    const Leaf leaf = StartsLeaf(line);
    if (inTable || leaf != Leaf::kNone) endBlock(begin);
    ForEachMarkerRun(line, [&](const MarkerRun& run) { block.Add(line[run.begin], run); });
    // A table's header is the only line of a paragraph (of its own or of a list item).
    headerCandidate = (!blockHasLines && leaf != Leaf::kHeading) || leaf == Leaf::kItem;
    lineBefore = line;
    blockHasLines = true;
    if (inTable || leaf == Leaf::kHeading) {
      endBlock(end);
      blockHasLines = false;
    }
  });
  endBlock(markdown.size());

  RenderPlan plan;
  plan.tables = tableWork <= budget && filledCells <= markdown.size() + (uint64_t{1} << 16);
  plan.autolinks = BareUrlWork(markdown) <= budget;
  if (emphasisWork > budget && !dense.empty()) {
    plan.escaped = true;
    plan.text.reserve(markdown.size() + markdown.size() / 4);
    size_t copied = 0;
    for (const auto& [start, stop] : dense) {
      ForEachLine(markdown.substr(start, stop - start), [&](size_t begin, size_t end) {
        const std::string_view line = markdown.substr(start + begin, end - begin);
        ForEachMarkerRun(line, [&](const MarkerRun& run) {
          plan.text.append(markdown.substr(copied, start + begin + run.begin - copied));
          for (size_t k = run.begin; k < run.end; ++k) {
            plan.text += '\\';
            plan.text += line[k];
          }
          copied = start + begin + run.end;
        });
      });
    }
    plan.text.append(markdown.substr(copied));
  }
  return plan;
}

}  // namespace velto::render
