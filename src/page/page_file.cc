#include "page/page_file.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/json_string.h"
#include "page/json_reader.h"
#include "page/page_file_reader.h"

namespace velto::page {
namespace {

void Indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level), ' '); }

void Member(std::string& out, int level, std::string_view key) {
  Indent(out, level);
  out += '"';
  out += key;
  out += "\": ";
}

void StringMember(std::string& out, int level, std::string_view key, std::string_view value,
                  bool last = false) {
  Member(out, level, key);
  AppendJsonString(out, value);
  out += last ? "\n" : ",\n";
}

void BoolMember(std::string& out, int level, std::string_view key, bool value, bool last) {
  Member(out, level, key);
  out += value ? "true" : "false";
  out += last ? "\n" : ",\n";
}

// Whether writing the keys in numeric order also writes them in ascending order of their
// decimal text: true when no key is negative and all have the same number of digits (the
// 19-digit times of the years 2001 to 2286).
bool NumericOrderIsTextOrder(const std::map<int64_t, std::string>& diffs) {
  if (diffs.empty() || diffs.begin()->first < 0) return diffs.empty();
  const auto digits = [](int64_t v) { return std::to_string(v).size(); };
  return digits(diffs.begin()->first) == digits(diffs.rbegin()->first);
}

void AppendDiff(std::string& out, int64_t key, const std::string& delta, bool last) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, key).ptr;
  out += "   \"";
  out.append(digits, static_cast<std::size_t>(end - digits));
  out += "\": ";
  AppendJsonString(out, delta);
  out += last ? "\n" : ",\n";
}

void AppendDiffs(std::string& out, const std::map<int64_t, std::string>& diffs) {
  Member(out, 2, "Diffs");
  if (diffs.empty()) {
    out += "{}\n";
    return;
  }
  out += "{\n";
  if (NumericOrderIsTextOrder(diffs)) {
    std::size_t left = diffs.size();
    for (const auto& [key, delta] : diffs) AppendDiff(out, key, delta, --left == 0);
  } else {
    std::vector<std::pair<std::string, std::map<int64_t, std::string>::const_iterator>> items;
    items.reserve(diffs.size());
    for (auto it = diffs.begin(); it != diffs.end(); ++it) {
      items.emplace_back(std::to_string(it->first), it);
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < items.size(); ++i) {
      AppendDiff(out, items[i].second->first, items[i].second->second, i + 1 == items.size());
    }
  }
  out += "  }\n";
}

Status ReadPageFile(std::string_view bytes, Page* page, PageSummary* summary,
                    PageParts parts = {}) {
  internal::PageFileReader handler(page, summary, parts);
  internal::JsonReader<internal::PageFileReader> reader(bytes, handler);
  if (reader.Read()) return Status::Ok();
  if (!handler.error().empty()) return Error{handler.error()};
  return Error{"page file is not valid JSON: " + reader.error()};
}

}  // namespace

std::string EncodePageFile(const Page& page) {
  std::string out;
  out.reserve(256 + page.Name.size() + page.Text.CurrentText.size() + page.Meta.size() +
              page.RenderedPage.size() + page.PassphraseToUnlock.size() +
              page.Text.Diffs.size() * 40);
  out += "{\n";
  StringMember(out, 1, "Name", page.Name);
  Member(out, 1, "Text");
  out += "{\n";
  StringMember(out, 2, "CurrentText", page.Text.CurrentText);
  AppendDiffs(out, page.Text.Diffs);
  out += " },\n";
  StringMember(out, 1, "Meta", page.Meta);
  StringMember(out, 1, "RenderedPage", page.RenderedPage);
  BoolMember(out, 1, "IsLocked", page.IsLocked, false);
  StringMember(out, 1, "PassphraseToUnlock", page.PassphraseToUnlock);
  BoolMember(out, 1, "IsEncrypted", page.IsEncrypted, false);
  BoolMember(out, 1, "IsPrimedForSelfDestruct", page.IsPrimedForSelfDestruct, true);
  out += "}";
  return out;
}

Status DecodePageFile(std::string_view bytes, Page* page) {
  return ReadPageFile(bytes, page, nullptr);
}

Status DecodePageFileParts(std::string_view bytes, PageParts parts, Page* page) {
  return ReadPageFile(bytes, page, nullptr, parts);
}

Status SummarizePageFile(std::string_view bytes, PageSummary* summary) {
  return ReadPageFile(bytes, nullptr, summary);
}

}  // namespace velto::page
