# Markdown rendering (cmark-gfm plus our own tree passes), code highlighting and the list view.
# cmark-gfm's extensions library has no pkg-config file, so both libraries are linked by name.
velto_module(render
  SOURCES markdown.cc guard.cc highlight.cc listify.cc wiki_link.cc
  DEPS velto_base velto_sanitize cmark-gfm-extensions cmark-gfm PkgConfig::UTF8PROC)

velto_test(render_test
  SOURCES markdown_test.cc highlight_test.cc listify_test.cc wiki_link_test.cc
  DEPS velto_render PkgConfig::GUMBO Boost::json)

velto_bench(markdown_bench SOURCES markdown_benchmark.cc DEPS velto_render)
velto_bench(listify_bench SOURCES listify_benchmark.cc DEPS velto_render)
# The pathological inputs beside ordinary prose; writes $BENCH_OUT/pathological.tsv.
velto_bench(pathological_bench SOURCES pathological_benchmark.cc DEPS velto_render)

velto_fuzz(markdown_fuzz SOURCES markdown_fuzz.cc DEPS velto_render
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/markdown)
