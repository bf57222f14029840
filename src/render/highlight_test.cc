/*
 * Runs HighlightCode over a table of small snippets and compares the complete HTML, so a misplaced
 * span, a missed escape or a lost byte fails the case.
 */
#include "render/highlight.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::render {
namespace {

TEST(HighlightCode, MarksTokensPerLanguage) {
  // The fields are C strings, so an input can't contain a NUL byte; `why` is only the message of a
  // failure.
  struct Case {
    const char* why;
    const char* language;
    const char* code;
    const char* html;
  };
  // Several rows pin where a token must end: the triple-quoted string has to pass the lone quote
  // before b, and the unclosed 'open has to stop before the line feed so that let is still found
  // as a keyword.
  const Case cases[] = {
      {"keywords, strings and line comments", "go", "return \"a\\\"b\" // x < y",
       "<span class=\"pl-k\">return</span> <span class=\"pl-s\">&quot;a\\&quot;b&quot;</span> "
       "<span class=\"pl-c\">// x &lt; y</span>"},
      {"block comments span lines; numbers and constants", "cpp",
       "/* a\nb */ int x = 0x1F; nullptr",
       "<span class=\"pl-c\">/* a\nb */</span> <span class=\"pl-c1\">int</span> x = "
       "<span class=\"pl-c1\">0x1F</span>; <span class=\"pl-c1\">nullptr</span>"},
      {"language names ignore case; keywords only as whole words", "Python", "define = None # c",
       "define = <span class=\"pl-c1\">None</span> <span class=\"pl-c\"># c</span>"},
      {"python triple quotes hold line feeds", "py", "'''a\n'b'''",
       "<span class=\"pl-s\">'''a\n'b'''</span>"},
      {"an unclosed string stops at the line end", "js", "x = 'open\nlet y",
       "x = <span class=\"pl-s\">'open</span>\n<span class=\"pl-k\">let</span> y"},
      {"shell: # starts a comment only at a word start", "bash", "echo $# # note",
       "<span class=\"pl-c1\">echo</span> $# <span class=\"pl-c\"># note</span>"},
      {"unknown languages are only escaped", "zig", "if (a<b && c) \"q\"",
       "if (a&lt;b &amp;&amp; c) &quot;q&quot;"},
      {"an unclosed block comment runs to the end", "c", "x /* open <",
       "x <span class=\"pl-c\">/* open &lt;</span>"},
      {"aliases ignore case too: C++ is cpp", "C++", "int x", "<span class=\"pl-c1\">int</span> x"},
  };
  for (const Case& c : cases) {
    // The left side is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(HighlightCode(c.language, c.code), c.html) << c.why;
  }
}

}  // namespace
}  // namespace velto::render
