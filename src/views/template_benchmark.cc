// Rendering cost of a page-shaped template (menu, editor, history, listing) against copying a
// string of the same size, the floor for producing the reply body.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "views/template.h"

namespace {

using namespace velto::views;

// The raw string ends at the first closing parenthesis followed directly by a double quote, so the
// page text must not contain that pair. Inside the ranges dot is the element, which is why the
// page name is read there as $.Page. The style comment and the script line comment are stripped at
// compile time and add nothing to the rendered size.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">
<link rel="apple-touch-icon" sizes="57x57" href="/static/img/velto/apple-icon-57x57.png">
<link rel="icon" type="image/png" sizes="32x32" href="/static/img/velto/favicon-32x32.png">
<script src="/static/js/jquery-1.8.3.js"></script>
<link rel="stylesheet" href="/static/css/base-min.css">
<style>
/* page layout */
body { background: #fff; }
.pure-menu a { color: #777; }
{{if .EditPage}}body { overflow: hidden; }{{end}}
textarea { font-family: {{if .HasDotInName}}"Lucida Console", Monaco, monospace{{else}}'Open Sans', Tahoma, sans-serif{{end}}; }
{{if .ListPage}}span { cursor: pointer; }{{end}}
</style>
<title>{{.Page}}</title>
<script>
var oulipo = false;
var page = "{{.Page}}";
$(window).load(function() {
  // autosave after 500 ms without a key release
  var timer;
  $('#userInput').keyup(function() {
    clearTimeout(timer);
    timer = setTimeout(function() {
      var text = $('#userInput').val();
      if (oulipo) { text = text.replace(/e/g, ""); }
      $.ajax({type: "POST", url: "/update", data: JSON.stringify({new_text: text, page: "{{.Page}}"})});
    }, 500);
  });
});
</script>
</head>
<body id="pad">
<div class="pure-menu pure-menu-horizontal" id="menu">
<ul class="pure-menu-list">
<li class="pure-menu-item pure-menu-has-children pure-menu-allow-hover"><a href="#" class="pure-menu-link">{{.Page}}</a>
<ul class="pure-menu-children">
<li class="pure-menu-item"><a href="/" class="pure-menu-link">New</a></li>
{{if not (or .IsLocked .IsEncrypted)}}
<li class="pure-menu-item"><a href="/{{.Page}}/history" class="pure-menu-link">History</a></li>
{{end}}
</ul></li>
<li class="pure-menu-item pure-menu-has-children pure-menu-allow-hover{{if .ViewPage}} pure-menu-selected{{end}}"><a href="#" class="pure-menu-link">View</a>
<ul class="pure-menu-children">
<li class="pure-menu-item"><a href="/{{.Page}}/view" class="pure-menu-link">Current</a></li>
{{range .RecentlyEdited}}<li class="pure-menu-item"><a href="/{{.}}/view/" class="pure-menu-link">{{.}}</a></li>
{{end}}
</ul></li>
{{if .IsLocked}}<li class="pure-menu-item"><a href="#" class="pure-menu-link" id="lockPage">Unlock</a></li>
{{else if .IsEncrypted}}<li class="pure-menu-item"><a href="#" class="pure-menu-link" id="encryptPage">Decrypt</a></li>
{{end}}
<li class="pure-menu-item{{if .EditPage}} pure-menu-selected{{end}}"><a href="/{{.Page}}/edit" class="pure-menu-link"><span id="saveEditButton">Edit</span></a></li>
</ul>
</div>
<div id="wrap">
{{if .EditPage}}<div id="pad"><textarea autofocus placeholder="Start typing, it will save automatically." id="userInput">{{.RawPage}}</textarea></div>{{end}}
<div id="rendered">
{{if .DontKnowPage}}<p><strong>{{.Route}} not understood!</strong></p>{{end}}
{{if .ViewPage}}{{.RenderedPage}}{{end}}
{{if .HistoryPage}}<h1>History</h1><ul style="list-style: none;">
{{range $i, $t := .Versions}}<li><a href="/{{$.Page}}/view?version={{$t}}">View</a>&nbsp;&nbsp;<a href="/{{$.Page}}/raw?version={{$t}}">Raw</a>&nbsp;&nbsp;{{index $.VersionsText $i}}&nbsp;({{$s := index $.VersionsChangeSums $i}}{{if lt $s 0}}<span style="color:red">{{$s}}</span>{{else}}<span style="color:green">+{{$s}}</span>{{end}})</li>
{{end}}</ul>{{end}}
{{if .ListPage}}{{range .ListItems}}{{.}}{{end}}{{end}}
{{if .DirectoryPage}}<table style="width:100%"><tr><th>Document</th><th>Current size</th><th>Num Edits</th><th>Last Edited</th></tr>
{{range $i, $n := .FileNames}}<tr><td><a href="/{{$n}}/view">{{$n}}</a></td><td>{{index $.FileSizes $i}}</td><td>{{index $.FileNumChanges $i}}</td><td>{{index $.FileLastEdited $i}}</td></tr>
{{end}}</table>{{end}}
</div>
</div>
</body>
</html>
)";

// `edit` picks the view: true turns on the textarea block, false the history block. The view, list
// and directory flags stay false, so those blocks are compiled but not rendered. `versions` is the
// number of history rows; 0 leaves the three version lists empty.
Data PageData(bool edit, int versions) {
  std::string text;
  // Each line holds five characters that need an entity (one <, one >, one & and two quotes), so
  // the edit view makes 1000 replacements for this text alone.
  for (int i = 0; i < 200; ++i)
    text += "- [ ] an item with <markup> & \"quotes\" number " + std::to_string(i) + "\n";
  Data d;
  d["Page"] = "Shopping list";
  d["Route"] = edit ? "/Shopping list/edit" : "/Shopping list/history";
  d["EditPage"] = edit;
  d["ViewPage"] = false;
  d["ListPage"] = false;
  d["HistoryPage"] = !edit;
  d["DontKnowPage"] = false;
  d["DirectoryPage"] = false;
  d["RawPage"] = text;
  d["RenderedPage"] = TrustedHtml{"<ul><li>x</li></ul>"};
  d["ListItems"] = Value::Htmls({});
  d["IsLocked"] = false;
  d["IsEncrypted"] = false;
  d["HasDotInName"] = false;
  // The menu prints each name twice, once in a URL path and once as text. The blank and the '?'
  // make the path escaper do work: "a?b" becomes "a%3Fb" in the href.
  d["RecentlyEdited"] = Value::Strings({"notes", "todo list", "a?b"});
  std::vector<int64_t> stamps, sums;
  std::vector<std::string> texts;
  // The three lists grow together because the template walks Versions and looks up the other two
  // by the same index; a shorter list would give an index error.
  for (int i = 0; i < versions; ++i) {
    stamps.push_back(1520000000000000000 + i * 61000000000LL);
    // Mixed signs exercise both arms of the template's "lt $s 0" test: i = 1, 2, 3 give 1, 2, -3.
    // With 100 versions 33 sums are negative, and 0 takes the green arm as "+0".
    sums.push_back(i % 3 == 0 ? -i : i);
    texts.push_back("Tue Mar 6 14:05:09 UTC 2018");
  }
  d["Versions"] = Value::Ints(stamps);
  d["VersionsText"] = Value::Strings(texts);
  d["VersionsChangeSums"] = Value::Ints(sums);
  d["FileNames"] = Value::List{};
  d["FileSizes"] = Value::List{};
  d["FileNumChanges"] = Value::List{};
  d["FileLastEdited"] = Value::List{};
  return d;
}

// Stops the process on a compile error, so callers get a usable template and need no check of
// their own.
Template CompiledPage() {
  velto::Result<Template> t = Template::Compile("page.tmpl", kPage);
  if (!t.ok()) {
    std::fprintf(stderr, "%s\n", t.error().message.c_str());
    std::abort();
  }
  return *t;
}

// Compiling and building the data happen before the loop, so only rendering is timed. Each pass
// renders into a new string, which puts its allocation inside the measurement, as in the copy
// benchmark.
void RenderCase(benchmark::State& state, bool edit, int versions) {
  Template t = CompiledPage();
  Data d = PageData(edit, versions);
  size_t bytes = 0;
  for (auto _ : state) {
    velto::Result<std::string> out = t.Render(d);
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  // Template and data do not change between passes, so the size of the last output stands for all
  // of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The floor: one string of the same size as the edit view's output, copied.
void BM_CopySameSize(benchmark::State& state) {
  // The arguments must stay the same as in BM_RenderEditView, or the two sizes no longer match.
  std::string page = *CompiledPage().Render(PageData(true, 0));
  for (auto _ : state) {
    std::string copy = page;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void BM_RenderEditView(benchmark::State& state) { RenderCase(state, true, 0); }
void BM_RenderHistory100(benchmark::State& state) { RenderCase(state, false, 100); }

// Destroying the compiled template at the end of each pass is part of the measured time.
void BM_CompilePage(benchmark::State& state) {
  for (auto _ : state) {
    velto::Result<Template> t = Template::Compile("page.tmpl", kPage);
    benchmark::DoNotOptimize(&t);
  }
}

BENCHMARK(BM_CopySameSize);
BENCHMARK(BM_RenderEditView);
BENCHMARK(BM_RenderHistory100);
BENCHMARK(BM_CompilePage);

}  // namespace

// Stands outside the namespaces because it defines main, which must be global.
BENCHMARK_MAIN();
