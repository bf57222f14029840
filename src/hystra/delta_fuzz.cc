// Fuzz target for the delta reader. Input: an old text, a NUL byte, then a delta. Reading must
// never crash; a delta that decodes must give back the old text exactly and agree with
// ApplyDelta; and the delta written for (old text, decoded new text) must lead there again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hystra/hystra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velto::hystra;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view old_text = input.substr(0, nul);
  const std::string_view delta = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  const auto segments = ReadDelta(old_text, delta);
  const auto applied = ApplyDelta(old_text, delta);
  if (segments.has_value() != applied.has_value()) __builtin_trap();
  if (segments) {
    const auto [rebuilt_old, rebuilt_new] = diffRebuildtexts(*segments);
    if (rebuilt_old != old_text || rebuilt_new != *applied) __builtin_trap();
    // Write the difference back as a delta: it must lead from the old text to the new one (up
    // to the U+FFFD that stands for each invalid byte).
    Hystra h;
    h.CurrentText = std::string(old_text);
    h.Update(*applied, 1, {.timeout_seconds = 0.05});
    if (!h.Diffs.empty()) {
      const auto again = ApplyDelta(old_text, h.Diffs.begin()->second);
      if (!again || DecodeUtf8(*again) != DecodeUtf8(*applied)) __builtin_trap();
    }
  }
  // The history views must cope with any stored delta.
  Hystra stored;
  stored.Diffs[1] = std::string(delta);
  stored.Diffs[2] = "=0";
  (void)stored.GetChangeSums();
  (void)stored.GetMajorSnapshotsAndChangeSums(60);
  stored.ForEachVersion([](int64_t, const std::string&) {});
  (void)stored.GetPreviousByIndex(1);
  return 0;
}
