// Fuzz target for the list-view edits, which work on any page text with an item number from
// the query string. The input is a two-byte item number (signed, little-endian) and the text.
//
// Checked: toggling changes at most the one page line the item came from and leaves every
// other line as it was; a number with no item changes nothing; clearing keeps exactly the
// lines in which "~~" does not occur twice, in their order; the number parser never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/list_edit.h"
#include "render/listify.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t lf = text.find('\n');
    lines.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) return lines;
    text.remove_prefix(lf + 1);
  }
}

size_t Marks(std::string_view line) {
  size_t count = 0;
  for (size_t at = line.find("~~"); at != std::string_view::npos; at = line.find("~~", at + 2)) {
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velto::api;
  if (size < 2) return 0;
  const auto n = static_cast<int16_t>(data[0] | (data[1] << 8));
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  (void)ParseItemNumber(text.substr(0, 32));

  const std::vector<velto::render::ListItem> items = velto::render::ListItems(text);
  const std::string toggled = ToggleListItem(text, n);
  const std::vector<std::string_view> before = Lines(text);
  const std::vector<std::string_view> after = Lines(toggled);
  if (n < 1 || static_cast<size_t>(n) > items.size()) {
    Check(toggled == text);
  } else {
    Check(after.size() == before.size());
    const size_t changed = items[static_cast<size_t>(n) - 1].page_line;
    for (size_t i = 0; i < before.size(); ++i) Check(i == changed || before[i] == after[i]);
  }

  const std::string cleared = ClearDoneItems(text);
  std::string expected;
  bool first = true;
  for (std::string_view line : before) {
    if (Marks(line) == 2) continue;
    if (!first) expected += '\n';
    expected += line;
    first = false;
  }
  Check(cleared == expected);
  return 0;
}
