/*
 * Turns source code into HTML in one left-to-right pass. Find picks a row of the static language
 * table, and the loop in HighlightCode uses that row to test each position for a comment, a
 * string, a number or a word, in that order. Text outside any token is not written at once: it
 * waits as a pending run until the next token or the end of the input, then goes out escaped. Runs
 * and tokens join without gaps or overlaps, so the input reaches the output in order and once.
 */
#include "render/highlight.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <unordered_set>

#include "base/html_text.h"

namespace velto::render {
namespace {

using WordSet = std::unordered_set<std::string_view>;

// One language as the scanner sees it. Empty views mean "the language has none".
struct Language {
  // Written in lower case, since Find folds only the name it is asked for; an entry with a capital
  // would never match.
  std::initializer_list<std::string_view> names;
  std::string_view line_comment;
  bool comment_after_space_only;  // shell: "#" starts a comment only at a word start
  // Goes with block_close: an opener without a closer would end at once, because searching for an
  // empty view succeeds right where it starts.
  std::string_view block_open;
  std::string_view block_close;
  std::string_view quotes;            // characters that open a string
  std::string_view multiline_quotes;  // of those, the ones whose strings may span lines
  bool triple_quotes;                 // python's """ and '''
  // Matched with case and as whole identifiers; a word in both sets counts as a keyword because
  // that set is asked first.
  WordSet keywords;
  WordSet constants;
};

const std::array<Language, 5>& Languages() {
  // Built on the first call and kept until exit, so the pointers Find hands out stay valid. Rows
  // are filled by position: a field added in the middle of Language shifts the values after it.
  static const std::array<Language, 5> languages = {{
      {{"c", "cpp", "c++", "cc", "cxx", "h", "hpp"},
       "//",
       false,
       "/*",
       "*/",
       "\"'",
       "",
       false,
       {"auto",     "break",    "case",     "catch",   "class",     "const",   "constexpr",
        "continue", "default",  "delete",   "do",      "else",      "enum",    "explicit",
        "extern",   "for",      "friend",   "goto",    "if",        "inline",  "namespace",
        "new",      "noexcept", "operator", "private", "protected", "public",  "return",
        "sizeof",   "static",   "struct",   "switch",  "template",  "this",    "throw",
        "try",      "typedef",  "typename", "union",   "using",     "virtual", "volatile",
        "while",    "include",  "define",   "pragma",  "ifdef",     "ifndef",  "endif"},
       {"true", "false", "nullptr", "NULL", "bool", "char", "double", "float", "int", "long",
        "short", "signed", "unsigned", "void", "size_t", "std"}},
      {{"go", "golang"},
       "//",
       false,
       "/*",
       "*/",
       "\"'`",
       "`",
       false,
       {"break",  "case",        "chan", "const",   "continue", "default", "defer",
        "else",   "fallthrough", "for",  "func",    "go",       "goto",    "if",
        "import", "interface",   "map",  "package", "range",    "return",  "select",
        "struct", "switch",      "type", "var"},
       {"true",   "false",   "nil",     "iota",   "append", "cap",     "close",   "copy",  "delete",
        "len",    "make",    "new",     "panic",  "print",  "println", "recover", "bool",  "byte",
        "error",  "float32", "float64", "int",    "int8",   "int16",   "int32",   "int64", "rune",
        "string", "uint",    "uint8",   "uint16", "uint32", "uint64",  "uintptr"}},
      {{"python", "py", "python3"},
       "#",
       false,
       "",
       "",
       "\"'",
       "",
       true,
       {"and",    "as",   "assert", "async",  "await",  "break",   "class",    "continue",
        "def",    "del",  "elif",   "else",   "except", "finally", "for",      "from",
        "global", "if",   "import", "in",     "is",     "lambda",  "nonlocal", "not",
        "or",     "pass", "raise",  "return", "try",    "while",   "with",     "yield"},
       {"True", "False", "None", "self", "print", "len", "range", "int", "str", "float", "list",
        "dict", "set", "tuple", "open"}},
      {{"javascript", "js", "json", "typescript", "ts", "node"},
       "//",
       false,
       "/*",
       "*/",
       "\"'`",
       "`",
       false,
       {"async",    "await",    "break",  "case",   "catch",  "class",      "const",   "continue",
        "debugger", "default",  "delete", "do",     "else",   "export",     "extends", "finally",
        "for",      "function", "if",     "import", "in",     "instanceof", "let",     "new",
        "of",       "return",   "static", "super",  "switch", "this",       "throw",   "try",
        "typeof",   "var",      "void",   "while",  "with",   "yield"},
       {"true", "false", "null", "undefined", "NaN", "Infinity", "console", "window", "document"}},
      {{"shell", "sh", "bash", "zsh", "console", "shell-session"},
       "#",
       true,
       "",
       "",
       "\"'",
       "\"'",
       false,
       {"if",     "then",   "else",  "elif", "fi",    "for",   "while",
        "until",  "do",     "done",  "case", "esac",  "in",    "function",
        "return", "export", "local", "set",  "unset", "source"},
       {"echo", "cd", "exit", "true", "false", "test", "read", "printf"}},
  }};
  return languages;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const Language* Find(std::string_view name) {
  for (const Language& language : Languages()) {
    for (std::string_view candidate : language.names) {
      // The sizes must agree first, as std::equal reads as many characters of `name` as
      // `candidate` has. "C++" then matches "c++" but not "c".
      if (candidate.size() == name.size() &&
          std::equal(candidate.begin(), candidate.end(), name.begin(),
                     [](char a, char b) { return a == Lower(b); })) {
        return &language;
      }
    }
  }
  return nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdent(char c) { return IsIdentStart(c) || IsDigit(c); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `cls` goes out unescaped, so it must be a fixed class name and never text from the input.
void AppendSpan(std::string& out, std::string_view cls, std::string_view text) {
  out += "<span class=\"";
  out += cls;
  out += "\">";
  AppendHtmlText(out, text, HtmlNul::kKeep);
  out += "</span>";
}

// End of the string that opens at `i` (one past its closing quote, or where it stops).
size_t StringEnd(const Language& language, std::string_view code, size_t i) {
  const char quote = code[i];
  const size_t n = code.size();
  // An empty string with no third quote fails this test and ends in the loop below after two
  // characters. The search starts past the opening quotes so that they can't close themselves:
  // '''a''' finds its end at 4 and returns 7.
  if (language.triple_quotes && i + 2 < n && code[i + 1] == quote && code[i + 2] == quote) {
    const size_t close = code.find(std::string(3, quote), i + 3);
    return close == std::string_view::npos ? n : close + 3;
  }
  const bool multiline = language.multiline_quotes.find(quote) != std::string_view::npos;
  size_t j = i + 1;
  while (j < n) {
    if (code[j] == '\\') {
      // The character after a backslash is skipped unseen, be it a quote or a line feed: "a\"b"
      // goes from index 2 to 4 and closes at 5. A backslash as the last byte takes j to n + 1,
      // which is why the function ends by returning n and not j.
      j += 2;
    } else if (code[j] == quote) {
      return j + 1;
    } else if (code[j] == '\n' && !multiline) {
      return j;
    } else {
      ++j;
    }
  }
  return n;
}

}  // namespace

std::string HighlightCode(std::string_view language_name, std::string_view code) {
  std::string out;
  out.reserve(code.size() + code.size() / 4);
  const Language* language = Find(language_name);
  if (language == nullptr) {
    AppendHtmlText(out, code, HtmlNul::kKeep);
    return out;
  }
  const size_t n = code.size();
  size_t plain = 0;  // start of the pending run of unmarked text
  size_t i = 0;
  auto flush = [&](size_t upto) {
    AppendHtmlText(out, code.substr(plain, upto - plain), HtmlNul::kKeep);
  };
  // `end` must lie beyond `i`, or the loop below would not advance. The pending text is written
  // first, while `i` still marks where it ends.
  auto mark = [&](std::string_view cls, size_t end) {
    flush(i);
    AppendSpan(out, cls, code.substr(i, end - i));
    i = end;
    plain = end;
  };
  while (i < n) {
    const char c = code[i];
    const std::string_view rest = code.substr(i);
    if (!language->block_open.empty() && rest.starts_with(language->block_open)) {
      const size_t close = code.find(language->block_close, i + language->block_open.size());
      mark("pl-c", close == std::string_view::npos ? n : close + language->block_close.size());
    } else if (!language->line_comment.empty() && rest.starts_with(language->line_comment) &&
               (!language->comment_after_space_only || i == 0 || IsSpace(code[i - 1]))) {
      // In the shell code "$# # note" only the second # gets here: the first follows a $, not a
      // space. The line feed is left out of the span.
      const size_t eol = code.find('\n', i);
      mark("pl-c", eol == std::string_view::npos ? n : eol);
    } else if (language->quotes.find(c) != std::string_view::npos) {
      // Taking the whole string in one step hides comment openers inside it, as in "a // b".
      mark("pl-s", StringEnd(*language, code, i));
    } else if (IsDigit(c) && (i == 0 || !IsIdent(code[i - 1]))) {
      // Letters and dots belong to the number, so 0x1F and 1.5e3 are one token each.
      size_t j = i + 1;
      while (j < n && (IsIdent(code[j]) || code[j] == '.')) ++j;
      mark("pl-c1", j);
    } else if (IsIdentStart(c) && (i == 0 || !IsIdent(code[i - 1]))) {
      size_t j = i + 1;
      while (j < n && IsIdent(code[j])) ++j;
      const std::string_view word = code.substr(i, j - i);
      if (language->keywords.contains(word)) {
        mark("pl-k", j);
      } else if (language->constants.contains(word)) {
        mark("pl-c1", j);
      } else {
        // An ordinary word joins the pending run. Jumping over it whole also keeps the digit in x1
        // from being read as a number.
        i = j;
      }
    } else {
      ++i;
    }
  }
  flush(n);
  return out;
}

}  // namespace velto::render
