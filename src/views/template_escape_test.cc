// Contextual escaping: values in each context, refused contexts, control flow inside HTML,
// comment stripping, and hostile inputs.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "views/template.h"
#include "views/template_escape.h"

namespace velto::views {
namespace {

// Checks contextual escaping by compiling small templates, rendering them and comparing the result
// byte for byte, and by calling some escapers directly. The tables that expect output go through
// this helper, which fills the keys V, Yes, No and L and returns a compile or render error as
// text, so that a failing case shows the reason. The table of refused templates calls Compile
// itself, because nothing is rendered there. The hostile vector test renders values read from a
// test data file, and the last two tests compare the URL encoders and the UTF-8 repair with small
// loops written here. The tests share no state and may run in any order.
std::string RenderV(std::string_view text, const Value& v) {
  Result<Template> t = Template::Compile("t", text);
  if (!t.ok()) return "compile error: " + t.error().message;
  Data d;
  d["V"] = v;
  d["Yes"] = true;
  d["No"] = false;
  d["L"] = Value::Strings({"a b", "c?d"});
  Result<std::string> out = t->Render(d);
  if (!out.ok()) return "render error: " + out.error().message;
  return *out;
}

// One row of the value table: `text` is a template that uses {{.V}}, `value` goes in as V, and
// `want` is the complete output. `value` is a Value and not a C string so that a row can pass an
// integer, trusted HTML, or a std::string with a NUL byte in it.
struct ValueCase {
  const char* why;
  const char* text;
  Value value;
  const char* want;
};

// The escaper follows from where the placeholder stands, so the same bytes come out differently
// per place. Inside a path, a/b?c#d%e has its separators and percent sign written as %2F, %3F, %23
// and %25, while /a%20b at the start of a URL keeps both its slash and its escape. A new context
// needs rows here with the bytes that could end it.
TEST(TemplateEscaping, ValuesInEachContext) {
  // The same trusted value is tried in element text, where it passes unchanged, and in a textarea
  // and an attribute, where it must be escaped like a plain string. Its double quotes would
  // otherwise end the attribute.
  const TrustedHtml html{"<b onclick=\"x()\">hi</b>"};
  // Some byte strings are split in two because a \x escape takes in all hex digits that follow, so
  // BD and the letter b cannot share one literal. The expected U+FFFD counts follow the maximal
  // sequence rule: E2 82 before z is the cut-off start of a valid sequence and gives one, while C0
  // AF gives two and ED A0 80 gives three, since neither C0 nor ED A0 can begin a valid sequence.
  const ValueCase cases[] = {
      // Element text.
      {"text: markup and quotes become entities", "<p>{{.V}}</p>", "<script>alert(\"x\")&'",
       "<p>&lt;script&gt;alert(&#34;x&#34;)&amp;&#39;</p>"},
      {"text: NUL becomes U+FFFD", "{{.V}}", std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"text: valid UTF-8 is kept", "{{.V}}", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"text: a stray byte becomes U+FFFD", "{{.V}}",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"text: a truncated sequence is one U+FFFD", "{{.V}}",
       "\xE2\x82"
       "z",
       "\xEF\xBF\xBD"
       "z"},
      {"text: overlong and surrogate forms are invalid", "{{.V}}", "\xC0\xAF|\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"text: trusted html passes unchanged", "<div>{{.V}}</div>", html,
       "<div><b onclick=\"x()\">hi</b></div>"},
      // Raw text elements and attributes.
      {"textarea: its end tag cannot be closed", "<textarea>{{.V}}</textarea>",
       "</textarea><script>", "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
      {"textarea: trusted html is escaped", "<textarea>{{.V}}</textarea>", html,
       "<textarea>&lt;b onclick=&#34;x()&#34;&gt;hi&lt;/b&gt;</textarea>"},
      {"title", "<title>{{.V}}</title>", "a</title>", "<title>a&lt;/title&gt;</title>"},
      {"double-quoted attribute", "<p title=\"{{.V}}\">", "\" onmouseover=\"x",
       "<p title=\"&#34; onmouseover=&#34;x\">"},
      {"single-quoted attribute", "<p title='{{.V}}'>", "' onmouseover='x",
       "<p title='&#39; onmouseover=&#39;x'>"},
      {"attribute: trusted html is escaped", "<p title=\"{{.V}}\">", html,
       "<p title=\"&lt;b onclick=&#34;x()&#34;&gt;hi&lt;/b&gt;\">"},
      // A value that starts a URL.
      {"url start: javascript scheme", "<a href=\"{{.V}}\">", "javascript:alert(1)",
       "<a href=\"#ZgotmplZ\">"},
      {"url start: scheme case does not matter", "<a href=\"{{.V}}\">", "JavaScript:alert(1)",
       "<a href=\"#ZgotmplZ\">"},
      {"url start: leading blank before the scheme", "<a href=\"{{.V}}\">", " javascript:alert(1)",
       "<a href=\"#ZgotmplZ\">"},
      {"url start: an entity in the value stays text, so no scheme forms", "<a href=\"{{.V}}\">",
       "&#106;avascript:alert(1)", "<a href=\"&amp;#106;avascript:alert(1)\">"},
      {"url start: tab inside the scheme", "<a href=\"{{.V}}\">", "java\tscript:alert(1)",
       "<a href=\"#ZgotmplZ\">"},
      {"url start: data scheme on src", "<img src=\"{{.V}}\">", "data:text/html,<script>",
       "<img src=\"#ZgotmplZ\">"},
      {"url start: blank in the template before the value", "<a href=\" {{.V}}\">", "vbscript:x",
       "<a href=\" #ZgotmplZ\">"},
      {"url start: https kept, blanks encoded, & escaped", "<a href=\"{{.V}}\">",
       "HTTPS://example.com/a b?q=1&r=2", "<a href=\"HTTPS://example.com/a%20b?q=1&amp;r=2\">"},
      {"url start: mailto kept", "<a href=\"{{.V}}\">", "mailto:a@b.c",
       "<a href=\"mailto:a@b.c\">"},
      {"url start: a colon after a slash is no scheme", "<a href=\"{{.V}}\">", "/p/x:y",
       "<a href=\"/p/x:y\">"},
      {"url start: quotes and brackets are encoded", "<a href=\"{{.V}}\">", "\"><script>'",
       "<a href=\"%22%3E%3Cscript%3E&#39;\">"},
      {"url start: percent escapes are kept", "<a href=\"{{.V}}\">", "/a%20b",
       "<a href=\"/a%20b\">"},
      {"url start: custom url attribute by name", "<x data-url=\"{{.V}}\">", "javascript:x",
       "<x data-url=\"#ZgotmplZ\">"},
      {"url start: trusted html is only a string", "<a href=\"{{.V}}\">",
       TrustedHtml{"javascript:x"}, "<a href=\"#ZgotmplZ\">"},
      // A value inside the path.
      {"path: blank", "<a href=\"/{{.V}}/view\">", "My Page", "<a href=\"/My%20Page/view\">"},
      {"path: separators and percent are encoded", "<a href=\"/{{.V}}/view\">", "a/b?c#d%e",
       "<a href=\"/a%2Fb%3Fc%23d%25e/view\">"},
      {"path: a scheme cannot form", "<a href=\"/{{.V}}\">", "javascript:alert(1)",
       "<a href=\"/javascript%3Aalert(1)\">"},
      {"path: quotes, brackets, & and '", "<a href='/{{.V}}'>", "x\"y<'&",
       "<a href='/x%22y%3C&#39;&amp;'>"},
      {"path: non-ASCII as UTF-8 bytes", "<a href=\"/{{.V}}\">", "\xC3\xBC",
       "<a href=\"/%C3%BC\">"},
      {"path: invalid UTF-8 as U+FFFD", "<a href=\"/{{.V}}\">", "\xFF", "<a href=\"/%EF%BF%BD\">"},
      // A value in the query or fragment.
      {"query: & and = cannot add parameters", "<a href=\"/p/view?version={{.V}}\">", "1&admin=1",
       "<a href=\"/p/view?version=1%26admin%3D1\">"},
      {"query: blank and plus", "<a href=\"/p?q={{.V}}\">", "a b+c", "<a href=\"/p?q=a%20b%2Bc\">"},
      {"query: integers", "<a href=\"/p/view?version={{.V}}\">", int64_t{-1520000000000000000},
       "<a href=\"/p/view?version=-1520000000000000000\">"},
      {"fragment", "<a href=\"#{{.V}}\">", "a b\"", "<a href=\"#a%20b%22\">"},
      // A value inside a script string literal.
      {"script: double quotes and backslash", "<script>var p = \"{{.V}}\";</script>",
       "\\\"; alert(1); \"", "<script>var p = \"\\\\\\\"; alert(1); \\\"\";</script>"},
      {"script: single quotes", "<script>var p = '{{.V}}';</script>", "'+alert(1)+'",
       "<script>var p = '\\'+alert(1)+\\'';</script>"},
      {"script: the end tag cannot form", "<script>var p = '{{.V}}';</script>",
       "</script><script>alert(1)</script>",
       "<script>var p = "
       "'\\u003C\\/script\\u003E\\u003Cscript\\u003Ealert(1)\\u003C\\/script\\u003E';"
       "</script>"},
      {"script: line terminators and controls", "<script>var p = '{{.V}}';</script>",
       "a\nb\rc\td\x01"
       "e\x7F\xE2\x80\xA8\xE2\x80\xA9",
       "<script>var p = 'a\\nb\\rc\\td\\u0001e\\u007F\\u2028\\u2029';</script>"},
      {"script: & < > and backquote", "<script>var p = \"{{.V}}\";</script>", "&<>`${x}`",
       "<script>var p = \"\\u0026\\u003C\\u003E\\u0060${x}\\u0060\";</script>"},
      {"script: invalid UTF-8", "<script>var p = \"{{.V}}\";</script>", "\xC3",
       "<script>var p = \"\xEF\xBF\xBD\";</script>"},
      {"script: trusted html is only a string", "<script>var p = \"{{.V}}\";</script>",
       TrustedHtml{"<b>"}, "<script>var p = \"\\u003Cb\\u003E\";</script>"},
      {"script: case of the end tag does not matter", "<SCRIPT>var a = 1;</SCRIPT ><p>{{.V}}</p>",
       "<", "<SCRIPT>var a = 1;</SCRIPT ><p>&lt;</p>"},
  };
  for (const ValueCase& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, so one run lists all failing contexts.
    EXPECT_EQ(RenderV(c.text, c.value), c.want) << c.why << "\n  template: " << c.text;
  }
}

// One template that must be refused. `want` is the full message with the template name and line,
// so a change in wording or in line counting fails the test too.
struct ErrorCase {
  const char* why;
  const char* text;
  const char* want;
};

// These templates fail in Compile, before any value exists. The branch rows are refused without
// looking at data: both ways through an {{if}} must end in the same context, because the text
// after {{end}} can have only one.
TEST(TemplateEscaping, RefusedContextsAreCompileErrors) {
  // An {{if}} without {{else}} is compared with the context before it. In the row with <script> in
  // the branch, the message names script for the branch and element text for the way around it.
  // The rows that expect t:2 put a line feed before the reported spot, and ONLOAD is reported in
  // lower case.
  const ErrorCase cases[] = {
      {"unquoted attribute value", "<a href={{.V}}>",
       "t:1: placeholder in an unquoted attribute value"},
      {"inside an unquoted value", "<p class=x{{.V}}>",
       "t:1: placeholder in an unquoted attribute value"},
      {"event handler", "<a onclick=\"{{.V}}\">",
       "t:1: placeholder in event handler attribute \"onclick\""},
      {"event handler in capitals", "<a\nONLOAD=\"{{.V}}\">",
       "t:2: placeholder in event handler attribute \"onload\""},
      {"style attribute", "<p style=\"color: {{.V}}\">", "t:1: placeholder in a style attribute"},
      {"style element", "<style>p { color: {{.V}} }</style>",
       "t:1: placeholder in a style element"},
      {"srcdoc holds a document", "<iframe srcdoc=\"{{.V}}\">",
       "t:1: placeholder in unsupported attribute \"srcdoc\""},
      {"srcset", "<img srcset=\"{{.V}}\">", "t:1: placeholder in unsupported attribute \"srcset\""},
      {"html comment", "<!-- {{.V}} -->", "t:1: action inside an HTML comment"},
      {"control action in a comment", "<!-- {{if .Yes}} -->{{end}}",
       "t:1: action inside an HTML comment"},
      {"attribute name position", "<p {{.V}}>",
       "t:1: placeholder in a tag, where an attribute name is expected"},
      {"after an attribute name", "<p a{{.V}}>",
       "t:1: placeholder in a tag, where an attribute name is expected"},
      {"tag name", "<{{.V}}>", "t:1: action inside a tag name"},
      {"inside a tag name", "<p{{.V}}>", "t:1: action inside a tag name"},
      {"end tag", "</p{{.V}}>", "t:1: action inside an end tag"},
      {"declaration", "<!DOCTYPE {{.V}}>", "t:1: action inside a markup declaration"},
      {"script code", "<script>var x = {{.V}};</script>",
       "t:1: placeholder in script outside a quoted string"},
      {"script line comment", "<script>// {{.V}}\n</script>",
       "t:1: action inside a script comment"},
      {"script block comment", "<script>/* {{.V}} */</script>",
       "t:1: action inside a script comment"},
      {"script regular expression", "<script>var r = /a{{.V}}/;</script>",
       "t:1: action inside a script regular expression"},
      {"regex after a keyword", "<script>return /[{{.V}}]/;</script>",
       "t:1: action inside a script regular expression"},
      {"template literal", "<script>var t = `{{.V}}`;</script>",
       "t:1: action inside a script template literal"},
      {"after a backslash in a string", "<script>var s = \"\\{{.V}}\";</script>",
       "t:1: action after a backslash in a script string"},
      {"if branches end differently", "{{if .Yes}}<a href=\"{{else}}<b>{{end}}\">",
       "t:1: {{if}} branches end in different contexts: the value of attribute \"href\" at the "
       "start of the URL and element text"},
      {"an if without else must end where it started", "<p>{{if .Yes}}<script>{{end}}",
       "t:1: {{if}} branches end in different contexts: script and element text"},
      {"url start on one branch and path on the other", "<a href=\"{{if .Yes}}/x{{end}}{{.V}}\">",
       "t:1: {{if}} branches end in different contexts: the value of attribute \"href\" in the URL "
       "path and the value of attribute \"href\" at the start of the URL"},
      {"range body must end where it starts", "{{range .L}}<p title=\"{{end}}\">",
       "t:1: {{range}} body ends in the value of attribute \"title\", not where it starts (element "
       "text)"},
      {"unclosed attribute at the end", "<p title=\"x",
       "t:1: template ends inside the value of attribute \"title\""},
      {"unclosed script at the end", "<p>\n<script>var a = 1;", "t:2: template ends inside script"},
      {"text glued after an action that cut a name", "<input {{if .Yes}}disabled{{end}}x>",
       "t:1: attribute name split by an action"},
      {"'=' after a blank", "<a href = \"x\">",
       "t:1: '=' without an attribute name in a tag (write name=value)"},
  };
  for (const ErrorCase& c : cases) {
    Result<Template> t = Template::Compile("t", c.text);
    // ASSERT ends the test when a template compiles, because error() is then read from a result
    // that holds no error. A wrong message is only an EXPECT, so the next rows still run.
    ASSERT_FALSE(t.ok()) << c.why << "\n  template: " << c.text;
    EXPECT_EQ(t.error().message, c.want) << c.why << "\n  template: " << c.text;
  }
}

// A row without its own value: each test that uses this type passes one fixed V for all of its
// rows.
struct OutputCase {
  const char* why;
  const char* text;
  const char* want;
};

// Actions may split tags, attributes and scripts as long as the contexts agree again at {{end}}.
// RenderV sets Yes to true and No to false, so the expected text holds the .Yes branches and
// leaves the .No branch out.
TEST(TemplateEscaping, ControlFlowInsideHtml) {
  // What comes before a placeholder in the URL decides its escaper. In the last row the first
  // value starts the URL and keeps its slash as a/b, while the second follows an unknown value,
  // may stand in the path or the query, and becomes a%2Fb. An optional ?a=1 causes the same doubt
  // and the same full encoding.
  const OutputCase cases[] = {
      {"class list in an attribute value", "<li class=\"item{{if .Yes}} selected{{end}}\">",
       "<li class=\"item selected\">"},
      {"a whole attribute", "<input {{if .Yes}}disabled{{end}}><input {{if .No}}disabled{{end}}>",
       "<input disabled><input >"},
      {"a choice inside a URL path, then a query value",
       "<a href=\"/{{.V}}/{{if .Yes}}view{{else}}edit{{end}}?v={{.V}}\">",
       "<a href=\"/a%2Fb/view?v=a%2Fb\">"},
      {"a path on one branch and a query on the other: the value is fully encoded",
       "<a href=\"/x{{if .Yes}}?a=1{{end}}&b={{.V}}\">", "<a href=\"/x?a=1&b=a%2Fb\">"},
      {"script code and strings",
       "<script>var a = {{if .Yes}}1{{else}}2{{end}}; var s = '{{if .Yes}}{{.V}}{{end}}';</script>",
       "<script>var a = 1; var s = 'a\\/b';</script>"},
      {"style code", "<style>{{if .Yes}}body{overflow:hidden}{{end}}</style>",
       "<style>body{overflow:hidden}</style>"},
      {"links in a range", "{{range .L}}<a href=\"/{{.}}/view/\">{{.}}</a>{{end}}",
       "<a href=\"/a%20b/view/\">a b</a><a href=\"/c%3Fd/view/\">c?d</a>"},
      {"a value after a start-of-URL value is fully encoded", "<a href=\"{{.V}}{{.V}}\">",
       "<a href=\"a/ba%2Fb\">"},
  };
  for (const OutputCase& c : cases) {
    // The slash in a/b tells the escapers apart: it stays at the start of a URL, becomes %2F in a
    // path or query, and \/ in a script string.
    EXPECT_EQ(RenderV(c.text, "a/b"), c.want) << c.why << "\n  template: " << c.text;
  }
}

// Removing a comment must not change how the rest is read. The rows pair comments with look-alikes
// that have to stay: markers inside strings, a textarea and regular expressions, and slashes that
// divide.
TEST(TemplateEscaping, TemplateCommentsAreNotSent) {
  // A script block comment leaves one blank so that the tokens around it stay apart, which is why
  // three blanks are expected before var c: one on each side and one for the comment. If it spans
  // lines it leaves a line feed, because JavaScript may end a statement there. HTML and style
  // comments leave nothing, and <!--> counts as a whole comment.
  const OutputCase cases[] = {
      {"html comment", "a<!-- secret -->b<!---->c<!-->d", "abcd"},
      {"html comment over lines", "a<!--\n x \n-->b", "ab"},
      {"script comments; strings, regexes and division are kept",
       "<script>var a = 1; // note\nvar b = \"//x/*y*/\"; /* c */ var c = a / 2 / 3; var r = "
       "/\\/\\*x[/]/g;</script>",
       "<script>var a = 1; \nvar b = \"//x/*y*/\";   var c = a / 2 / 3; var r = "
       "/\\/\\*x[/]/g;</script>"},
      {"a block comment over lines becomes a line feed", "<script>a/*\n*/b</script>",
       "<script>a\nb</script>"},
      {"regex after return, division after a name",
       "<script>function f(x){return /x/.test(x) ? x++ / 2 : 1} // end\n</script>",
       "<script>function f(x){return /x/.test(x) ? x++ / 2 : 1} \n</script>"},
      {"style comment", "<style>/* c */p{color:red}</style>", "<style>p{color:red}</style>"},
      {"a comment marker inside textarea is text", "<textarea><!-- kept --></textarea>",
       "<textarea><!-- kept --></textarea>"},
      {"a comment marker inside a script string is kept", "<script>var s = '<!-- x -->';</script>",
       "<script>var s = '<!-- x -->';</script>"},
  };
  for (const OutputCase& c : cases) {
    // No row here uses V, so the empty value cannot affect the output.
    EXPECT_EQ(RenderV(c.text, ""), c.want) << c.why << "\n  template: " << c.text;
  }
}

// True when every quote in a script string's contents is escaped by a backslash.
bool QuotesEscaped(std::string_view js) {
  for (size_t i = 0; i < js.size(); ++i) {
    if (js[i] == '\\') {
      // Skips the escaped byte, so that in two backslashes followed by a quote the second
      // backslash is not taken as escaping the quote. The quote is then seen by itself and the
      // function returns false.
      ++i;
    } else if (js[i] == '"' || js[i] == '\'') {
      return false;
    }
  }
  return true;
}

// The published HTML5 attack vectors as values in every context: whatever they hold, the
// rendered value cannot leave its place.
TEST(TemplateEscaping, HostileVectorsStayInsideTheirContext) {
  // VELTO_TESTDATA_DIR has to be defined by the build as a string. The file must hold a JSON array
  // of strings, since each entry is read with as_string below.
  std::ifstream in(std::string(VELTO_TESTDATA_DIR) + "/xss/h5sc-vectors.json");
  ASSERT_TRUE(in) << "missing test data";
  std::stringstream buf;
  buf << in.rdbuf();
  boost::json::array vectors = boost::json::parse(buf.str()).as_array();
  // Guards against an empty or cut-down data file, with which the loops below would pass without
  // testing much.
  ASSERT_GT(vectors.size(), 100u);
  struct Place {
    const char* prefix;
    const char* suffix;
    const char* forbidden;  // bytes the rendered value must not hold
  };
  // The sets grow as the context narrows. The start of a URL may keep : / ? and #, a path segment
  // may not, and a query value may not hold & = + or ; either. The script row leaves out both
  // quotes because they are legal there behind a backslash, which QuotesEscaped checks.
  const Place places[] = {
      {"<p>", "</p>", "<>\"'"},
      {"<p title=\"", "\"></p>", "<>\"'"},
      {"<a href=\"", "\"></a>", "<>\"' \n\t"},
      {"<a href=\"/", "\"></a>", "<>\"' \n\t:/?#"},
      {"<a href=\"?q=", "\"></a>", "<>\"' \n\t:/?#&=+;"},
      {"<script>var s = \"", "\";</script>", "<>\n\r&`"},
  };
  for (const Place& place : places) {
    // Each place is compiled once and the same Template is rendered for all vectors, so rendering
    // must not leave anything behind in it.
    Result<Template> t =
        Template::Compile("t", std::string(place.prefix) + "{{.V}}" + place.suffix);
    ASSERT_TRUE(t.ok()) << t.error().message;
    std::string_view prefix = place.prefix, suffix = place.suffix;
    for (const auto& v : vectors) {
      std::string value(v.as_string());
      Data d;
      d["V"] = value;
      Result<std::string> out = t->Render(d);
      ASSERT_TRUE(out.ok()) << out.error().message;
      // The fixed text around the value must come out unchanged. `middle` is cut out by the
      // lengths of prefix and suffix, so it is meaningful only after this check.
      ASSERT_TRUE(out->starts_with(prefix) && out->ends_with(suffix)) << *out;
      std::string_view middle =
          std::string_view(*out).substr(prefix.size(), out->size() - prefix.size() - suffix.size());
      // In URLs the kept & and ' appear as entities, which are no separators.
      std::string bare(middle);
      // The entities have to go before the search, because the path row forbids # and &#39;
      // contains one. For example, a&amp;b&#39; is searched as ab, while a raw & in a query value
      // stays and is found.
      for (std::string_view entity : {"&amp;", "&#39;"}) {
        for (size_t at; (at = bare.find(entity)) != std::string::npos;)
          bare.erase(at, entity.size());
      }
      EXPECT_EQ(bare.find_first_of(place.forbidden), std::string::npos)
          << prefix << "\n  value: " << value << "\n  output: " << middle;
      if (prefix.starts_with("<script")) {
        EXPECT_TRUE(QuotesEscaped(middle)) << middle;
        // A raw U+2028 ends the line in older JavaScript engines and would break the string
        // literal, so it must arrive as a backslash escape.
        EXPECT_EQ(middle.find("\u2028"), std::string::npos) << middle;
      }
      // Applies to the one place where the value begins the URL and could choose the scheme; the
      // other href rows have a longer prefix. The output is lowered first because browsers ignore
      // case in schemes, and the cast to unsigned char is needed since tolower is undefined for
      // negative values.
      if (prefix == "<a href=\"") {
        std::string lower;
        for (char c : middle)
          lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        EXPECT_FALSE(lower.starts_with("javascript") || lower.starts_with("data:") ||
                     lower.starts_with("vbscript"))
            << middle;
      }
    }
  }
}

// A round trip for the URL encoders: decoding gives back the (UTF-8 repaired) value.
TEST(TemplateEscaping, UrlEncodersRoundTrip) {
  // Undoes both URL encoders in one pass: the two entities and %XX. It relies on the encoders
  // writing a literal percent sign as %25, so that each % in the output is followed by two hex
  // digits; on anything else std::stoi could throw or misread.
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s.substr(i).starts_with("&amp;")) {
        out += '&';
        // The loop adds one more, which makes up the five bytes of the entity.
        i += 4;
      } else if (s.substr(i).starts_with("&#39;")) {
        out += '\'';
        i += 4;
      } else if (s[i] == '%') {
        // For %2F this parses 2F in base 16 and appends the byte 0x2F, a slash. Multi-byte
        // characters come back one byte at a time.
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  // The values are valid UTF-8, so the encoders have nothing to repair and decoding must give
  // exactly the input. They cover the empty string, separators, quotes, a literal percent sign,
  // multi-byte characters, and NUL and DEL; the explicit length 3 keeps the NUL from ending the
  // string.
  const std::string values[] = {"",
                                "plain",
                                "a b/c?d#e%f&g'h\"i<j>k",
                                "\xC3\xA9\xE2\x82\xAC",
                                std::string("\0\x01\x7F", 3),
                                "!$()*+,;=@:~._-"};
  for (const std::string& v : values) {
    // Fresh strings for each value, since the encoders append to what is already there.
    std::string path, query;
    internal::AppendUrlPathEscaped(path, v);
    internal::AppendUrlQueryEscaped(query, v);
    EXPECT_EQ(decode(path), v) << path;
    EXPECT_EQ(decode(query), v) << query;
    // The round trip alone would also pass for an encoder that left & or = as it was, so the set
    // of output bytes is checked as well.
    EXPECT_EQ(query.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos)
        << query;
  }
}

}  // namespace
}  // namespace velto::views

namespace velto::views {
namespace {

// AppendUtf8 against a plain reference built on the decoder alone, for texts where ASCII runs of
// every length (around the 16-byte steps of the fast path) meet valid and invalid sequences.
TEST(TemplateEscaping, TrustedHtmlRepairAgreesWithAPlainReference) {
  // A length of 0 marks an invalid sequence at `i`. It is written as one U+FFFD and skipped whole:
  // for E2 82 followed by < the loop writes one replacement, moves on two bytes and then copies
  // the <.
  const auto reference = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      const size_t len = Utf8SequenceLength(s, i);
      const bool invalid = len == 0;
      out += invalid ? std::string("\xEF\xBF\xBD") : std::string(s.substr(i, len));
      i += invalid ? Utf8MaximalSubpart(s, i) : len;
    }
    return out;
  };
  // Three valid sequences, a byte that is never valid, two cut-off sequences and a surrogate. The
  // last piece is U+FFFD itself, which is valid input and must be copied, not treated as an error.
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF",
                                "\xC3",     "\xE2\x82",     "\xED\xA0\x80",     "\xEF\xBF\xBD"};
  // Lengths 0 to 40 put the piece before, on and after the 16 and 32 byte marks. Length 0 also
  // leaves the piece alone in the text, where a cut-off sequence meets the end of the input.
  for (size_t run = 0; run <= 40; ++run) {
    for (const std::string& piece : pieces) {
      // Three shapes: ASCII on both sides, only after, and only before. The run of < must come
      // through as it is, since AppendUtf8 repairs but does not escape.
      for (const std::string& text :
           {std::string(run, 'a') + piece + std::string(run, '<'), piece + std::string(run, 'x'),
            std::string(run, 'y') + piece}) {
        // The text already in `out` shows that AppendUtf8 appends and leaves earlier content
        // alone.
        std::string out = "kept:";
        internal::AppendUtf8(out, text);
        EXPECT_EQ(out, "kept:" + reference(text)) << run << " ascii bytes around a piece";
      }
    }
  }
}

}  // namespace
}  // namespace velto::views
