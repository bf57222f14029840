// The template language: syntax, evaluation, compile and render errors, loadTemplates.
#include "views/template.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velto::views {
namespace {

// Checks the template engine from outside: each language case is a small template text that is
// compiled under the name "t" and compared with an exact expected string. Cases fall into three
// tables by where they must end: in output, in an error from Compile, or in an error from
// rendering a template that did compile. The expected strings depend on the values in the sample
// data, so a change there can break cases far below. The loader tests swap the asset reader for a
// lambda, except the final one, which reads the embedded assets.
Data SampleData() {
  Data d;
  d["Page"] = "Notes";
  d["Yes"] = true;
  d["No"] = false;
  d["Zero"] = 0;
  d["N"] = 3;
  d["Neg"] = -7;
  d["Empty"] = "";
  d["List"] = Value::Strings({"a", "b", "c"});
  // Has as many elements as List, so that an index taken while ranging over List is in range here
  // too: at $i = 2 the pair is c and z.
  d["Other"] = Value::Strings({"x", "y", "z"});
  // Holds a positive, a negative and a zero in that order, so "lt . 0" must give "+-+". The
  // concurrent test also indexes it by List's positions, so it needs at least as many elements as
  // List.
  d["Sums"] = Value::Ints({5, -2, 0});
  // An empty list is a value that is present. The keys Missing and Gone, which the cases use for
  // nil, must stay out of this map.
  d["None"] = Value::List{};
  // Written with "k" before "a" on purpose to tell the orders apart: ranging in key order prints
  // "abkv", while the order written here would print "kvab".
  d["Map"] = Value::Map{{"k", "v"}, {"a", "b"}};
  d["Maps"] = Value::List{Value::Map{{"Name", "m0"}}};
  d["Html"] = TrustedHtml{"<b>x</b>"};
  // The text held directly is empty and the real text sits behind the pointer, so printing,
  // comparing and testing for truth must all look through the pointer.
  d["Shared"] = TrustedHtml{{}, std::make_shared<const std::string>("<b>x</b>")};
  // The pointer is set but its text is empty. A truth test that only asked whether there is a
  // pointer would wrongly take this as true.
  d["NoShared"] = TrustedHtml{{}, std::make_shared<const std::string>()};
  return d;
}

// Folds output and both kinds of failure into one string, so a case that fails unexpectedly shows
// its reason in the comparison, and the prefix tells at which stage it failed.
std::string RenderOrError(std::string_view text, const Data& data) {
  Result<Template> t = Template::Compile("t", text);
  if (!t.ok()) return "compile error: " + t.error().message;
  Result<std::string> out = t->Render(data);
  if (!out.ok()) return "render error: " + out.error().message;
  return *out;
}

// One table row. The reason is printed when the row fails; the expected text is the whole output
// in the first table and the whole error message in the other two.
struct Case {
  const char* why;
  const char* text;
  const char* want;
};

TEST(TemplateLanguage, RendersSyntaxAndBuiltins) {
  const Case cases[] = {
      {"text passes as it is", "plain & <b>text</b>", "plain & <b>text</b>"},
      {"a key of the data", "{{.Page}}", "Notes"},
      {"a missing key prints nothing", "[{{.Missing}}]", "[]"},
      {"a key of a missing key is nil too", "[{{.Missing.X}}]", "[]"},
      {"ints and bools print in decimal and as words", "{{.Neg}} {{.Yes}} {{.No}}",
       "-7 true false"},
      {"if taken", "{{if .Yes}}y{{else}}n{{end}}", "y"},
      {"else if chain picks the first true branch",
       "{{if .No}}1{{else if .Zero}}2{{else if .N}}3{{else}}4{{end}}", "3"},
      {"else after a false chain", "{{if .No}}1{{else if .Empty}}2{{else}}4{{end}}", "4"},
      {"if without else and false", "[{{if .None}}x{{end}}]", "[]"},
      {"falsy: 0, empty string, empty list, false, missing",
       "{{if or .Zero .Empty .None .No .Missing}}t{{else}}f{{end}}", "f"},
      {"truthy: map, list, html", "{{if and .Map .List .Html .Neg}}t{{end}}", "t"},
      {"range with index reads a parallel list",
       "{{range $i, $e := .List}}{{$i}}={{$e}}/{{index $.Other $i}};{{end}}", "0=a/x;1=b/y;2=c/z;"},
      {"range sets dot to the element", "{{range .List}}[{{.}}]{{end}}", "[a][b][c]"},
      {"$ stays the root inside range", "{{range .List}}{{$.Page}}{{end}}", "NotesNotesNotes"},
      {"range else runs for an empty list", "{{range .None}}x{{else}}none{{end}}", "none"},
      {"range else runs for a missing key", "{{range .Missing}}x{{else}}none{{end}}", "none"},
      {"range over a map goes in key order", "{{range $k, $v := .Map}}{{$k}}{{$v}}{{end}}", "abkv"},
      {"one range variable is the element", "{{range $e := .List}}{{$e}}{{end}}", "abc"},
      {"nested ranges keep their own index",
       "{{range $i, $a := .List}}{{range $j, $b := $.Other}}{{if eq $i "
       "$j}}{{$a}}{{$b}}{{end}}{{end}}{{end}}",
       "axbycz"},
      {"a declared variable", "{{$x := .Page}}{{$x}}", "Notes"},
      {"assignment inside range updates the outer variable",
       "{{$last := \"\"}}{{range .List}}{{$last = .}}{{end}}{{$last}}", "c"},
      {"if declares a variable for its branches", "{{if $n := len .List}}{{$n}}{{end}}", "3"},
      {"or returns the first true argument", "{{or .Empty \"dflt\"}}", "dflt"},
      {"and returns the last argument when all are true", "{{and .Page .N}}", "3"},
      {"and stops before an argument that would fail", "{{and .No (index .List 9)}}", "false"},
      {"or stops before an argument that would fail", "{{or .Yes (index .List 9)}}", "true"},
      {"not", "{{not .Empty}} {{not .Page}}", "true false"},
      {"eq with several candidates", "{{eq .Page \"x\" \"Notes\"}} {{eq .N 4 5}}", "true false"},
      {"eq compares trusted html with strings", "{{eq .Html \"<b>x</b>\"}}", "true"},
      {"shared trusted html is its shared text", "{{.Shared}} {{eq .Shared .Html}}",
       "<b>x</b> true"},
      {"shared trusted html is true by its shared text",
       "{{if .Shared}}t{{end}}{{if .NoShared}}f{{end}}", "t"},
      {"nil equals only nil", "{{eq .Missing .Gone}} {{eq .Missing \"\"}}", "true false"},
      {"ne", "{{ne .N 3}} {{ne .Page \"x\"}}", "false true"},
      {"order of integers, negative sums", "{{range .Sums}}{{if lt . 0}}-{{else}}+{{end}}{{end}}",
       "+-+"},
      {"le gt ge", "{{le 3 3}}{{gt 2 3}}{{ge \"b\" \"a\"}}", "truefalsetrue"},
      {"index a map by key, missing key is nil", "{{index .Map \"k\"}}[{{index .Map \"zz\"}}]",
       "v[]"},
      {"index with several keys", "{{index .Maps 0 \"Name\"}}", "m0"},
      {"len of list, string, map", "{{len .List}} {{len .Page}} {{len .Map}}", "3 5 2"},
      {"pipe passes the value as last argument", "{{.List | len}} {{\"Notes\" | eq .Page}}",
       "3 true"},
      {"parenthesised pipeline with a key", "{{(index .Maps 0).Name}}", "m0"},
      {"comments are dropped", "a{{/* one */}}b{{/* two\nlines */}}c", "abc"},
      {"trim markers remove white space on their side", "a \n {{- .N -}} \n b", "a3b"},
      {"trim markers around a comment", "a  {{- /* c */ -}}  b", "ab"},
      {"a dash without a blank is a negative number", "{{-3}}", "-3"},
      {"string literal escapes, then html escaping", "{{\"a\\\"b\\tc\"}}", "a&#34;b\tc"},
      {"raw strings keep backslashes", "{{`a\\n`}}", "a\\n"},
  };
  // Rendering takes the data as const, so one map serves every row and no row can disturb the
  // next.
  Data data = SampleData();
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(RenderOrError(c.text, data), c.want) << c.why << "\n  template: " << c.text;
  }
}

// These errors must appear without any data being supplied. A message is the template name, the
// line and the reason. The line counts from 1 and is where the action starts: "a\nb\n{{.A\n" has
// two line breaks before the action, so it reports 3. An unclosed block reports the line of its
// opening action, not the end of the text.
TEST(TemplateLanguage, CompileErrorsNameTheLine) {
  const Case cases[] = {
      {"unclosed action", "{{.A", "t:1: unclosed action"},
      {"line of an error after earlier lines", "a\nb\n{{.A\n", "t:3: unclosed action"},
      {"the line of an action inside a multi-line text", "x\n{{if .A}}\n\n{{foo}}{{end}}",
       "t:4: function \"foo\" not defined"},
      {"unclosed if", "{{if .A}}x", "t:1: {{if}} is not closed by {{end}}"},
      {"unclosed range", "\n{{range .A}}x{{else}}", "t:2: {{range}} is not closed by {{end}}"},
      {"stray end", "x{{end}}", "t:1: unexpected {{end}}"},
      {"stray else", "{{else}}", "t:1: unexpected {{else}}"},
      {"second else", "{{if .A}}{{else}}{{else}}{{end}}",
       "t:1: unexpected {{else}} after {{else}}"},
      {"else if in range", "{{range .A}}{{else if .B}}{{end}}",
       "t:1: {{else if}} inside {{range}}"},
      {"unsupported action", "{{with .A}}{{end}}", "t:1: {{with}} is not supported"},
      {"unknown function", "{{foo .A}}", "t:1: function \"foo\" not defined"},
      {"too few args", "{{len}}", "t:1: wrong number of args for len: want 1 got 0"},
      {"too many args", "{{not 1 2}}", "t:1: wrong number of args for not: want 1 got 2"},
      {"eq needs two", "{{eq .A}}", "t:1: wrong number of args for eq: want at least 2 got 1"},
      {"a piped value counts as an argument", "{{.A | not .B}}",
       "t:1: wrong number of args for not: want 1 got 2"},
      {"undefined variable", "{{$x}}", "t:1: undefined variable \"$x\""},
      {"a variable of an if body ends with it", "{{if .A}}{{$x := 1}}{{end}}{{$x}}",
       "t:1: undefined variable \"$x\""},
      {"a variable of an if body is not seen by else", "{{if .A}}{{$x := 1}}{{else}}{{$x}}{{end}}",
       "t:1: undefined variable \"$x\""},
      {"assignment needs a declaration", "{{$y = 1}}", "t:1: undefined variable \"$y\""},
      {"argument to a non-function", "{{.A .B}}", "t:1: can't give argument to non-function"},
      {"pipe into a non-function", "{{.A | .B}}", "t:1: can't pipe into a non-function"},
      {"unclosed comment", "{{/* x }}", "t:1: unclosed comment"},
      {"text after a comment", "{{/* x */ .A}}", "t:1: comment ends before the closing delimiter"},
      {"unterminated string", "{{\"abc}}", "t:1: unterminated string"},
      {"unknown escape", "{{\"a\\q\"}}", "t:1: unknown escape \"\\q\" in string"},
      {"empty action", "{{ }}", "t:1: empty action"},
      {"number out of range", "{{99999999999999999999}}",
       "t:1: bad number \"99999999999999999999\""},
      {"unclosed paren", "{{(len .A}}", "t:1: unclosed left paren"},
      {"stray character", "{{#}}", "t:1: unexpected \"#\" in action"},
      {"field of a literal", "{{\"a\".B}}", "t:1: unexpected .B after a literal"},
  };
  for (const Case& c : cases) {
    Result<Template> t = Template::Compile("t", c.text);
    // The error is read next and exists only on failure, so a template that compiles by mistake
    // must end the test here.
    ASSERT_FALSE(t.ok()) << c.why << "\n  template: " << c.text;
    EXPECT_EQ(t.error().message, c.want) << c.why << "\n  template: " << c.text;
  }
}

TEST(TemplateLanguage, RenderErrorsNameTheLineAndKeepTheOutput) {
  const Case cases[] = {
      {"printing a list", "{{.List}}", "t:1: can't print a list"},
      {"printing the data map", "{{.}}", "t:1: can't print a map"},
      {"index past the end", "x\n{{index .List 3}}", "t:2: index out of range: 3"},
      {"negative index", "{{index .List -1}}", "t:1: index out of range: -1"},
      {"index a list by string", "{{index .List \"a\"}}", "t:1: cannot index a list with a string"},
      {"index a map by int", "{{index .Map 1}}", "t:1: cannot index a map with a int"},
      {"index a string", "{{index .Page 0}}", "t:1: can't index item of type string"},
      {"index a missing key", "{{index .Missing 0}}", "t:1: can't index item of type nil"},
      {"len of an int", "{{len .N}}", "t:1: len of int"},
      {"eq of different kinds", "{{eq .Page 1}}",
       "t:1: incompatible types for comparison: string and int"},
      {"eq of lists", "{{eq .List .List}}", "t:1: non-comparable type list"},
      {"order of bools", "{{lt .Yes .No}}",
       "t:1: incompatible types for comparison: bool and bool"},
      {"range over a string", "{{range .Page}}{{end}}", "t:1: range can't iterate over string"},
      {"key of a string", "{{.Page.X}}", "t:1: can't evaluate field X in type string"},
      {"error inside a range body, on its line", "{{range .List}}\n{{.Y}}{{end}}",
       "t:2: can't evaluate field Y in type string"},
  };
  Data data = SampleData();
  for (const Case& c : cases) {
    Result<Template> t = Template::Compile("t", c.text);
    // Keeps the two stages apart: a row whose error moved to compile time would belong in the
    // table above.
    ASSERT_TRUE(t.ok()) << c.why << ": " << t.error().message;
    // Starts non-empty so that both clearing the buffer and leaving partial output are noticed.
    // The row for an index past the end writes "x\n" before it fails; without a rollback the
    // buffer would read "keptx\n".
    std::string out = "kept";
    Status s = t->RenderTo(data, out);
    ASSERT_FALSE(s.ok()) << c.why << "\n  template: " << c.text;
    EXPECT_EQ(s.message(), c.want) << c.why;
    EXPECT_EQ(out, "kept") << c.why << ": a failed render leaves the output as it was";
  }
}

TEST(TemplateLanguage, ManyVariables) {
  // More variables than the renderer keeps inline.
  std::string text;
  // Declarations print nothing, so the forty actions add no output of their own and the result
  // holds just the two values read afterwards.
  for (int i = 0; i < 40; ++i)
    text += "{{$v" + std::to_string(i) + " := " + std::to_string(i) + "}}";
  // Reads the first and the last variable: the first shows that early values survive when storage
  // grows, the last that late ones land in the right place.
  text += "{{$v0}},{{$v39}}";
  EXPECT_EQ(RenderOrError(text, SampleData()), "0,39");
}

TEST(TemplateLanguage, RenderToAppendsAndCopiesShareTheProgram) {
  Result<Template> t = Template::Compile("t", "<p>{{.Page}}</p>");
  ASSERT_TRUE(t.ok());
  // Rendering goes through the copy, which must carry both the compiled template and its name.
  Template copy = *t;
  // Text already in the buffer must stay in front of the rendered page, which lets a caller build
  // a reply in pieces.
  std::string out = "head:";
  ASSERT_TRUE(copy.RenderTo(SampleData(), out).ok());
  EXPECT_EQ(out, "head:<p>Notes</p>");
  EXPECT_EQ(copy.name(), "t");
}

// One compiled template and one data map are shared by all threads without a lock, so rendering
// must not change either. The template mixes a loop, variables, an index call and values inside a
// link and in text, to exercise much of the renderer's per-render state.
TEST(TemplateLanguage, ConcurrentRendersGiveTheSameOutput) {
  Result<Template> t =
      Template::Compile("t",
                        "{{range $i, $e := .List}}<a href=\"/{{$e}}/view?v={{index $.Sums "
                        "$i}}\">{{$.Page}}</a>{{end}}");
  ASSERT_TRUE(t.ok()) << t.error().message;
  Data data = SampleData();
  // The reference is rendered before any thread starts, so it cannot be affected by the others.
  std::string want = *t->Render(data);
  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start. Each thread writes only its own
  // element, so no lock is needed; the size must match the number of threads started below.
  std::vector<int> bad(4, 0);
  for (int k = 0; k < 4; ++k) {
    // The thread number is captured by value because the loop variable changes while the thread
    // runs. The rest is captured by reference, which holds because the threads are joined before
    // these locals go away.
    threads.emplace_back([&, k] {
      for (int i = 0; i < 500; ++i) {
        Result<std::string> got = t->Render(data);
        // A failed render counts as a mismatch, and testing that first keeps the missing value
        // from being read.
        if (!got.ok() || *got != want) ++bad[static_cast<size_t>(k)];
      }
    });
  }
  // Joining comes before the counters are read, which makes the threads' writes visible here.
  // Destroying a thread that was not joined would end the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(LoadTemplates, CompilesEachNameFromTheSource) {
  std::vector<std::string> asked;
  // Stands in for the asset store and notes each request. It answers only to full asset paths, so
  // the loader must add "templates/" to the bare names it is given.
  TemplateSource source = [&](const std::string& asset) -> Result<std::string> {
    asked.push_back(asset);
    if (asset == "templates/a.tmpl") return std::string("A {{.Page}}");
    if (asset == "templates/b.tmpl") return std::string("B");
    return Error{"Asset " + asset + " not found"};
  };
  Result<TemplateSet> set = loadTemplates({"a.tmpl", "b.tmpl"}, source);
  ASSERT_TRUE(set.ok()) << set.error().message;
  // Fixes the path prefix, the order of reading and that each name is read once.
  EXPECT_EQ(asked, (std::vector<std::string>{"templates/a.tmpl", "templates/b.tmpl"}));
  EXPECT_EQ(set->size(), 2u);
  Result<std::string> a = set->Render("a.tmpl", SampleData());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "A Notes");
  // The set is keyed by the bare name. The expected message differs from the one the source gives,
  // which shows that the set itself reports an unknown name.
  Result<std::string> missing = set->Render("c.tmpl", SampleData());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "no template named \"c.tmpl\"");
}

// Covers two ways to fail: the source delivers a text that does not compile, or it delivers none.
// Either way the caller gets an error and no set.
TEST(LoadTemplates, StopsAtTheFirstFailure) {
  TemplateSource source = [](const std::string& asset) -> Result<std::string> {
    if (asset == "templates/bad.tmpl") return std::string("ok\n<p title={{.X}}>");
    return Error{"Asset " + asset + " not found"};
  };
  Result<TemplateSet> parse = loadTemplates({"bad.tmpl"}, source);
  ASSERT_FALSE(parse.ok());
  // A compile error names the template as the caller did, without the "templates/" prefix.
  EXPECT_EQ(parse.error().message, "bad.tmpl:2: placeholder in an unquoted attribute value");
  Result<TemplateSet> read = loadTemplates({"gone.tmpl"}, source);
  ASSERT_FALSE(read.ok());
  // The source's own message comes through unchanged, which is why this one does contain the asset
  // path.
  EXPECT_EQ(read.error().message, "Asset templates/gone.tmpl not found");
}

TEST(LoadTemplates, TheEmbeddedPageTemplateCompiles) {
  // With no source given, the loader reads the embedded assets. This is the template that the page
  // handler renders, so a mistake in it shows up here instead of as failed page requests.
  Result<TemplateSet> set = loadTemplates({"index.tmpl"});
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_NE(set->Find("index.tmpl"), nullptr);
  Result<TemplateSet> missing = loadTemplates({"nope.tmpl"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Asset templates/nope.tmpl not found");
}

}  // namespace
}  // namespace velto::views
