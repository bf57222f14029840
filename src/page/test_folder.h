// Test fixture: a fresh data folder in the system's temporary folder for each test, with a
// file store on it over the real file system, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "page/file_store.h"
#include "page/file_system.h"
#include "page/page.h"

namespace velto::page {

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-page-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    folder_ = tmpl;
    store_.emplace(folder_, files_);
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  FileStore& store() { return *store_; }
  // The page as the store reads it (the file store never fails to read).
  Page Read(std::string_view name, PageParts parts = {}) { return *store().Open(name, parts); }
  // Read-modify-write of `name` with `change` applied to the record, then saved.
  template <class Fn>
  Status Edit(std::string_view name, Fn change) {
    return store().Modify(name, [&](Page& p) {
      change(p);
      return Change::kSave;
    });
  }
  // What a handler's edit does: Update with `text`, then save.
  Status UpdateText(std::string_view name, std::string_view text) {
    return Edit(name, [&](Page& p) { p.Update(text); });
  }
  // Replaces the record of page.Name by `page` (a record built by hand).
  Status Put(const Page& page) {
    return Edit(page.Name, [&](Page& p) { p = page; });
  }
  Status EraseIt(std::string_view name) {
    return store().Modify(name, [](Page&) { return Change::kErase; });
  }
  std::string FilePath(std::string_view name) { return store().FilePath(name); }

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
  PosixFileSystem files_;
  std::optional<FileStore> store_;
};

}  // namespace velto::page
