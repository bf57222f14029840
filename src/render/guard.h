// Keeps cmark-gfm's parse linear. The Markdown parser (cmark-gfm 0.29.0.gfm.6) does work of the
// square of the text for a few shapes of input:
//  - tables: each row's cells are appended to a list by walking it from its head (the square
//    of the cells in a row), and rows with fewer cells than the header are filled with empty
//    cells (a 200-column header and rows of "a" make 100 cells of output per byte);
//  - bare-URL links: every "www." in a long run of domain characters, and every "@" in a long
//    run of address characters, is checked to the end of the run;
//  - emphasis: after some matches a closer without opener searches the whole stack of
//    openers of its paragraph ("*a " repeated, then "a*_ " repeated).
// PlanRendering measures, in one linear scan, what each of these would cost for a text (an
// upper bound counted from the raw lines, without parsing) and, when one passes a budget of
// 16 steps a byte (plus a few million, which no real page reaches), plans around it: the
// table or bare-URL extension is left out for that text, and in each block of lines with
// hundreds of emphasis markers the markers are escaped with backslashes. Pages within the
// budget are rendered exactly as before.
//
// Thread-safe (no state); never fails.
#pragma once

#include <string>
#include <string_view>

namespace velto::render {

struct RenderPlan {
  bool tables = true;     // parse with the table extension
  bool autolinks = true;  // parse with the bare-URL extension
  bool escaped = false;   // parse `text` instead of the page text
  std::string text;       // the page text with its dense emphasis markers escaped
};

// The work the budget allows for a text of `size` bytes.
size_t WorkBudget(size_t size);

RenderPlan PlanRendering(std::string_view markdown);

}  // namespace velto::render
