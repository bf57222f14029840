#include "api/versioned_update.h"

#include "hystra/merge.h"

namespace velto::api {

std::string_view TrimTrailingBlanks(std::string_view text) {
  const std::size_t end = text.find_last_not_of("\n\t ");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string VersionKey(const hystra::Hystra& history) {
  return std::to_string(history.LastEditTime());
}

Result<UpdatePlan> PlanUpdate(const hystra::Hystra& history, std::optional<int64_t> base,
                              std::string_view new_text) {
  if (!base || *base == history.LastEditTime()) return UpdatePlan{{}, "Saved"};
  std::string base_text;
  if (*base != 0) {
    if (history.Diffs.count(*base) == 0) return Error{kPageChanged};
    Result<std::string> rebuilt = history.GetPreviousByTimestamp(*base);
    if (!rebuilt) return Error{kPageChanged};
    base_text = std::move(rebuilt).value();
  }
  hystra::MergeResult merged =
      hystra::Merge(base_text, TrimTrailingBlanks(new_text), history.CurrentText);
  return UpdatePlan{std::move(merged.text), merged.conflict ? "Merged with a conflict" : "Merged",
                    /*send_text=*/true};
}

}  // namespace velto::api
