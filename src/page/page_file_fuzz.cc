// Fuzz target for the page-file reader: any bytes either fail to decode or decode to a record
// that writes and reads back to the same record, and whose written form is stable; the
// summary reader of the listing gives the same outcome and figures; whatever Boost.JSON's strict
// parser driving the same handler reads, ours reads to the same record (ours also reads bytes
// that are not UTF-8 and lone surrogate escapes, as U+FFFD); reading without the history agrees
// too.
#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "page/page_file.h"
#include "page/page_file_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velto::page;
  constexpr PageParts kWithoutHistory{.history = false};
  constexpr PageParts kTextOnly{.history = false, .rendering = false};
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Page page;
  const velto::Status read = DecodePageFile(bytes, &page);
  // The listing's summary reader agrees with the full reader on every input.
  PageSummary summary;
  const velto::Status summarized = SummarizePageFile(bytes, &summary);
  if (summarized.message() != read.message()) std::abort();
  Page reference;
  boost::json::basic_parser<internal::PageFileReader> parser(boost::json::parse_options{},
                                                             &reference, nullptr);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
  const bool reference_ok = parser.handler().error().empty() && !ec && used == bytes.size();
  if (reference_ok && !read.ok()) std::abort();
  Page light;
  if (DecodePageFileParts(bytes, kWithoutHistory, &light).message() != read.message()) {
    std::abort();
  }
  Page text;
  if (DecodePageFileParts(bytes, kTextOnly, &text).message() != read.message()) std::abort();
  if (!read.ok()) return 0;
  if (reference_ok && EncodePageFile(reference) != EncodePageFile(page)) std::abort();
  if (!light.Text.Diffs.empty() || light.Text.CurrentText != page.Text.CurrentText ||
      light.RenderedPage != page.RenderedPage || light.IsLocked != page.IsLocked ||
      text.Text.CurrentText != page.Text.CurrentText || !text.RenderedPage.empty()) {
    std::abort();
  }
  if (summary.text_bytes != static_cast<int64_t>(page.Text.CurrentText.size()) ||
      summary.num_edits != page.Text.NumEdits() || summary.last_edit != page.Text.LastEditTime()) {
    std::abort();
  }
  const std::string written = EncodePageFile(page);
  Page back;
  if (!DecodePageFile(written, &back).ok()) std::abort();
  if (EncodePageFile(back) != written) std::abort();
  return 0;
}
