// Fuzz target for the page-file reader: any bytes either fail to decode or decode to a record
// that writes and reads back to the same record, and whose written form is stable; the
// summary reader of the listing gives the same outcome and figures.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "page/page_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velto::page;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Page page;
  const velto::Status read = DecodePageFile(bytes, &page);
  // The listing's summary reader agrees with the full reader on every input.
  PageSummary summary;
  const velto::Status summarized = SummarizePageFile(bytes, &summary);
  if (summarized.message() != read.message()) std::abort();
  if (!read.ok()) return 0;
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
