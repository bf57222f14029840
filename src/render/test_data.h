// Test data of the renderer's tests, all inside the repository: the XSS collection and the
// files of fuzz corpora. For tests only; each function reads the files anew.
#pragma once

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace velto::render::test_data {

// The contents of the file at `path`; empty when it cannot be read.
inline std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The vectors of tests/data/xss/h5sc-vectors.json, in their order; empty when it is missing.
inline std::vector<std::string> XssVectors() {
  const std::string json = FileText(VELTO_TESTDATA_DIR "/xss/h5sc-vectors.json");
  std::vector<std::string> vectors;
  if (json.empty()) return vectors;
  const boost::json::value root = boost::json::parse(json);
  for (const boost::json::value& v : root.as_array()) vectors.emplace_back(v.as_string());
  return vectors;
}

// The contents of every regular file below `folder`, in the order of their paths.
inline std::vector<std::string> FilesBelow(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> texts;
  for (const auto& path : paths) texts.push_back(FileText(path));
  return texts;
}

// The files of every fuzz corpus of the repository (the folders named "corpus" below src/ and
// tests/), in the order of their paths.
inline std::vector<std::string> FuzzCorpora() {
  std::vector<std::string> texts;
  for (const char* top : {"src", "tests"}) {
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(VELTO_SOURCE_DIR) / top)) {
      if (entry.is_directory() && entry.path().filename() == "corpus")
        folders.push_back(entry.path());
    }
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
      for (std::string& text : FilesBelow(folder)) texts.push_back(std::move(text));
    }
  }
  return texts;
}

}  // namespace velto::render::test_data
