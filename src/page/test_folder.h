// Test fixture: a fresh data folder in the system's temporary folder for each test, set as
// the process-wide data folder, removed afterwards. The real file system is restored.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "page/file_system.h"
#include "page/page.h"

namespace velto::page {

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-page-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    folder_ = tmpl;
    SetDataFolder(folder_);
  }
  void TearDown() override {
    SetFileSystem(nullptr);
    SetDataFolder("data");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // Entry names of the data folder, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string Path(const std::string& file) const { return folder_ + "/" + file; }

  std::string folder_;
};

}  // namespace velto::page
