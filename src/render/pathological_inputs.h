// Markdown texts that make a careless renderer take time more than linear in their size: the
// classic pathological inputs of CommonMark parsers, the patterns that once took minutes here,
// and raw HTML that strains the HTML parser. Shared by the completion test (markdown_test.cc)
// and the benchmark (pathological_benchmark.cc); for tests and benchmarks only.
//
// Each generator returns a text of `size` bytes, give or take a few.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace velto::render::testing {

// Builds Markdown and HTML texts of a requested size on demand from a fixed table of named
// patterns. Each entry pairs a name with a generator that captures nothing, so plain function
// pointers suffice and no text exists until make is called. The generators share three builders:
// Repeat for flat repetition, Nest for balanced nesting, and Lines for pieces that change with
// their index. PlainText goes through Lines as well and gives the prose whose rendering time the
// benchmark divides by. Sizes are in bytes throughout, never in copies of a unit.
struct PathologicalInput {
  // Part of the benchmark's label and its key for stored timings, so it must be unique in the
  // table and must not be "plain", the key of the prose. The ratio table pads it to 28 characters.
  const char* name;
  // Tells a reader the pattern and what it strains; the benchmark uses just the name and the
  // generator.
  const char* why;
  // A plain function pointer, so a lambda stored here cannot capture; everything it needs has to
  // follow from the size.
  std::string (*make)(size_t size);
};

namespace pathological {

// `unit` repeated up to `size` bytes (the last copy cut).
inline std::string Repeat(std::string_view unit, size_t size) {
  std::string out;
  // The loop overshoots by less than one unit, so this reserve covers the longest state and the
  // string never reallocates. The unit must not be empty, or the loop would never reach a nonzero
  // size.
  out.reserve(size + unit.size());
  while (out.size() < size) out.append(unit);
  // Cuts by bytes: "*a" at size 5 grows to "*a*a*a" and ends as "*a*a*". A unit with multi-byte
  // characters could be split here; the units in the table are ASCII.
  out.resize(size);
  return out;
}

// `open` k times, `middle`, `close` k times, with k as large as `size` allows.
inline std::string Nest(std::string_view open, std::string_view middle, std::string_view close,
                        size_t size) {
  // Rounding down keeps the result within size while openers and closers stay balanced, which
  // cutting the end would not. For nested_links at 100000 bytes, (100000 - 1) / (1 + 4) = 19999
  // levels, giving 99996 bytes. The subtraction is unsigned, so size must be at least that of the
  // middle, and open and close must not both be empty.
  const size_t k = (size - middle.size()) / (open.size() + close.size());
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < k; ++i) out.append(open);
  out.append(middle);
  for (size_t i = 0; i < k; ++i) out.append(close);
  return out;
}

// Lines made by `line(i)` for i = 0, 1, ... up to `size` bytes (the last one cut).
template <class Line>
std::string Lines(size_t size, Line line) {
  std::string out;
  // Room for the last line to run past size before it is cut; a longer line merely costs a
  // reallocation.
  out.reserve(size + 64);
  // The number of lines follows from their lengths. In quote_steps line i has i + 4 bytes, so
  // 100000 bytes are reached after 444 lines, and the depth grows with the square root of the
  // size.
  for (size_t i = 0; out.size() < size; ++i) out += line(i);
  out.resize(size);
  return out;
}

}  // namespace pathological

// Ordinary prose of `size` bytes: paragraphs of ten lines of words. The yardstick that every
// pathological input is compared with.
inline std::string PlainText(size_t size) {
  // Every eleventh piece is a bare newline, the blank line that ends a paragraph. A prose line has
  // 101 bytes, so a paragraph with its blank line takes 1011.
  return pathological::Lines(size, [](size_t i) {
    return std::string(i % 11 == 10 ? "\n"
                                    : "Lorem ipsum dolor sit amet, consectetur adipiscing "
                                      "elit, sed do eiusmod tempor incididunt ut labore.\n");
  });
}

// Entries with fixed text around a repeated part take its length off n first, to stay near the
// requested size. These subtractions are unsigned, so n must be at least 804, the length of the
// two leading rows in the 200-column tables.
inline std::span<const PathologicalInput> PathologicalInputs() {
  using namespace pathological;
  // Static because callers keep references to the entries: the benchmark's registered lambdas hold
  // them and run long after the call that returned the span.
  static const PathologicalInput kInputs[] = {
      // The patterns that took minutes: emphasis closed inside words, which our pass undoes.
      {"star_a", "*a repeated: emphasis that closes inside a word, undone by our pass",
       [](size_t n) { return Repeat("*a", n); }},
      {"star3_a", "***a repeated: strong and emphasis closing inside words",
       [](size_t n) { return Repeat("***a", n); }},
      {"a_star", "a* repeated: every marker both opens and closes inside a word",
       [](size_t n) { return Repeat("a*", n); }},
      {"star2_a", "**a repeated: strong emphasis closing inside words",
       [](size_t n) { return Repeat("**a", n); }},
      {"quote_list", ">- repeated: a quote in a list in a quote..., one level every 3 bytes",
       [](size_t n) { return Repeat(">- ", n); }},
      // Nested brackets.
      {"nested_brackets", "[[[...a...]]]: brackets nested as deep as the text allows",
       [](size_t n) { return Nest("[", "a", "]", n); }},
      {"nested_links", "[[[a](b)](b)](b): links inside link texts",
       [](size_t n) { return Nest("[", "a", "](b)", n); }},
      {"nested_images", "![![a](b)](b): images inside image descriptions",
       [](size_t n) { return Nest("![", "a", "](b)", n); }},
      {"link_openers", "[a repeated: link openers that never close",
       [](size_t n) { return Repeat("[a", n); }},
      {"link_closers", "a] repeated: link closers without openers",
       [](size_t n) { return Repeat("a]", n); }},
      {"bracket_paren", "[ (]( repeated: brackets and parentheses that almost make links",
       [](size_t n) { return Repeat("[ (](", n); }},
      {"unclosed_link_angle", "[a](<b repeated: link destinations in <> never closed",
       [](size_t n) { return Repeat("[a](<b", n); }},
      {"unclosed_link_paren", "[a](b repeated: link destinations never closed",
       [](size_t n) { return Repeat("[a](b", n); }},
      // Nested block quotes.
      {"nested_quotes", "> > > ... a: one block quote in the next, on one line",
       [](size_t n) { return Repeat("> ", n - 1) + "a"; }},
      {"quote_steps", "lines of 1, 2, 3, ... > marks: a quote one level deeper on each line",
       [](size_t n) { return Lines(n, [](size_t i) { return std::string(i + 1, '>') + " a\n"; }); }},
      // Emphasis openers and closers.
      {"emph_openers", "_a repeated: emphasis openers without closers",
       [](size_t n) { return Repeat("_a ", n); }},
      {"emph_closers", "a_ repeated: emphasis closers without openers",
       [](size_t n) { return Repeat("a_ ", n); }},
      {"emph_mismatched", "*a_ repeated: openers and closers of different kinds",
       [](size_t n) { return Repeat("*a_ ", n); }},
      {"emph_nested", "*a **a ... b ... a** a*: emphasis and strong nested deep",
       [](size_t n) { return Nest("*a **a ", "b", " a** a*", n); }},
      {"emph_openers_then_closers", "*a then _a*_ repeated: openers left open by other closers",
       [](size_t n) { return Repeat("*a ", n / 2) + Repeat("_a*_ ", n - n / 2); }},
      {"emph_multiple_of_3", "a**b then c* repeated: the rule of multiples of three",
       [](size_t n) { return "a**b" + Repeat("c* ", n - 4); }},
      {"emph_in_links", "[ a_ repeated: link openers between emphasis openers",
       [](size_t n) { return Repeat("[ a_", n); }},
      {"strike_openers", "~~a repeated: strike-through openers without closers",
       [](size_t n) { return Repeat("~~a ", n); }},
      // Backtick runs.
      {"backtick_runs", "e`e``e```...: code-span openers of every length, none closed",
       [](size_t n) {
         // A code span closes only at a backtick run of the same length, so each run is one longer
         // than the last. Lengths start over after 2000 runs, about 2 MB; a 1 MB text stops in run
         // 1413 and has no repeated length before that cut run.
         return Lines(n, [](size_t i) { return "e" + std::string(i % 2000 + 1, '`'); });
       }},
      {"backtick_pairs", "`a`` repeated: code spans whose closers never match",
       [](size_t n) { return Repeat("`a``", n); }},
      // Link references.
      {"reference_chain", "[a][a][a]... with one definition: a long chain of reference links",
       [](size_t n) { return Repeat("[a]", n - 9) + "\n\n[a]: /u\n"; }},
      {"reference_pairs", "[a][b] repeated without definitions: references that all fail",
       [](size_t n) { return Repeat("[a][b]", n); }},
      {"reference_definitions", "thousands of definitions, then a use of each",
       [](size_t n) {
         std::string defs;
         // The definitions end in a newline, so this one leaves a blank line between them and the
         // paragraph of uses.
         std::string uses = "\n";
         // Both strings count towards n, as each round adds to both: round 0 adds 10 bytes of
         // definition and 4 of use. Nothing is cut afterwards, so the last use stays whole and the
         // text may run over by part of a round.
         for (size_t i = 0; defs.size() + uses.size() < n; ++i) {
           defs += "[r" + std::to_string(i) + "]: /u" + std::to_string(i) + "\n";
           uses += "[r" + std::to_string(i) + "]";
         }
         return defs + uses;
       }},
      {"reference_title_open", "a definition whose title never closes, over many lines",
       [](size_t n) { return "[a]: /u \"" + Repeat("x\n", n - 9); }},
      // Nested lists.
      {"nested_lists", "lines indented two spaces more each: a list in the last item",
       [](size_t n) {
         // Line i takes 2i + 4 bytes, so 1 MB holds 999 lines, the deepest indented by 1996
         // spaces. The modulus would restart the indentation only after 5000 lines, about 25 MB.
         return Lines(n, [](size_t i) { return std::string(2 * (i % 5000), ' ') + "* a\n"; });
       }},
      {"nested_lists_one_line", "- - - ... a: one list in the next, on one line",
       [](size_t n) { return Repeat("- ", n - 1) + "a"; }},
      {"nested_ordered_lists", "1. 1. 1. ... a: ordered lists nested on one line",
       [](size_t n) { return Repeat("1. ", n - 1) + "a"; }},
      // Tables.
      {"table_many_columns", "one table whose header has a column every 2 bytes",
       [](size_t n) {
         // Three rows at 2 bytes a cell make 6 bytes per column: 100000 bytes give 16666 columns
         // and, with the row ends, 100002 bytes.
         const size_t columns = n / 6;
         // Repeat counts bytes, hence 2 * columns for that many cells. The delimiter row must have
         // as many cells as the header, or the lines are not a table at all.
         return Repeat("|a", 2 * columns) + "|\n" + Repeat("|-", 2 * columns) + "|\n" +
                Repeat("|a", 2 * columns) + "|\n";
       }},
      {"table_wide_rows", "a table of 200 columns, every row full",
       [](size_t n) {
         // 400 bytes are 200 cells of 2 bytes; with its end the row has 402.
         const std::string row = Repeat("|a", 400) + "|\n";
         // The delimiter row is as long as the header, so two row lengths come off n. The last
         // body row is usually cut short.
         return row + Repeat("|-", 400) + "|\n" + Repeat(row, n - 2 * row.size());
       }},
      {"table_short_rows", "a table of 200 columns whose rows have one cell each",
       [](size_t n) {
         const std::string head = Repeat("|a", 400) + "|\n" + Repeat("|-", 400) + "|\n";
         // Short rows are filled up with empty cells, so each 2-byte line stands for 200 cells: at
         // 100000 bytes, 49598 lines ask for nearly ten million.
         return head + Repeat("a\n", n - head.size());
       }},
      {"table_row_of_pipes", "a table of 2 columns with a row of nothing but pipes",
       [](size_t n) { return "a|b\n-|-\n" + Repeat("|", n - 8); }},
      // Bare URLs and addresses.
      {"autolink_www", "www.a_ repeated: bare-URL starts that never end",
       [](size_t n) { return Repeat("www.a_", n); }},
      {"autolink_at", "a@ repeated: address candidates",
       [](size_t n) { return Repeat("a@", n); }},
      // Our own passes over other features.
      {"definition_lists", "term, definition and a paragraph, repeated: many separate lists",
       [](size_t n) { return Repeat("Term\n: its definition\n\nand a paragraph\n\n", n); }},
      {"heading_ids", "# Title {#id} repeated: headings with explicit ids",
       [](size_t n) { return Repeat("# Title {#id}\n", n); }},
      {"typography", "(c) `` 1/2 . . . repeated: typographic substitutions",
       [](size_t n) { return Repeat("(c) ``1/2 . . . -- ", n); }},
      // Raw HTML that strains the HTML parser.
      {"html_nested_divs", "<div> repeated: raw HTML nested as deep as the text allows",
       [](size_t n) { return Repeat("<div>", n); }},
      {"html_nested_inline", "<i><b> repeated: inline raw HTML nested deep",
       [](size_t n) { return Repeat("<i><b>", n); }},
      {"html_reopened_formatting",
       "<div><b id=N></div>x repeated: bold elements that every later text reopens",
       [](size_t n) {
         // The number makes every bold element different. HTML parsers keep at most three
         // identical formatting elements active, so equal ones would not pile up. This is the case
         // that kFormattingLimit in sanitize.cc bounds.
         return Lines(n, [](size_t i) { return "<div><b id=" + std::to_string(i) + "></div>x"; });
       }},
      {"html_unclosed_comment", "</ then <!-- repeated: a comment that never closes",
       [](size_t n) { return "</" + Repeat("<!--", n - 2); }},
  };
  return kInputs;
}

}  // namespace velto::render::testing
