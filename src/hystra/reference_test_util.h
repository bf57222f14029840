// Test helpers shared by the tests that check the diff engine and the patches against Google's
// reference diff-match-patch (Debian's python3-diff-match-patch, seen by /usr/bin/python3).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hystra/diff.h"

namespace velto::hystra::reference {

inline std::u32string U(std::string_view utf8) { return DecodeUtf8(utf8); }

inline std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the reference is there to compare with.
inline bool ReferenceAvailable() {
  return std::system("/usr/bin/python3 -c 'import diff_match_patch' >/dev/null 2>&1") == 0;
}

// Runs the Python `script` with /usr/bin/python3 on `input` (one case per line); the script gets
// the input file and the output file as its two arguments. Returns the output lines, or an
// empty list when the script failed.
inline std::vector<std::string> RunReference(std::string_view name, std::string_view script,
                                             const std::vector<std::string>& input) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (std::string(name) + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream cases(dir / "cases");
    for (const std::string& line : input) cases << line << '\n';
    std::ofstream(dir / "reference.py") << script;
  }
  const std::string command = "/usr/bin/python3 " + (dir / "reference.py").string() + " " +
                              (dir / "cases").string() + " " + (dir / "out").string();
  std::vector<std::string> lines;
  if (std::system(command.c_str()) == 0) {
    std::ifstream out(dir / "out");
    for (std::string line; std::getline(out, line);) lines.push_back(line);
  }
  std::filesystem::remove_all(dir);
  return lines;
}

// Random texts over a small alphabet, so that they share much; with multi-byte characters,
// Unicode spaces and letters, and line breaks for the line pass and the boundary scores.
inline std::string RandomText(std::mt19937& rng, size_t atoms) {
  static const std::vector<std::string> kAtoms = {"a",
                                                  "b",
                                                  "c",
                                                  " ",
                                                  " ",
                                                  "\n",
                                                  "\r\n",
                                                  "\n\n",
                                                  ".",
                                                  ",",
                                                  "-",
                                                  "1",
                                                  "\xc3\xa9",
                                                  "\xe2\x82\xac",
                                                  "\xf0\x9f\x98\x80",
                                                  "\xc2\xa0",
                                                  "\xe2\x80\x83",
                                                  "\xd9\xa3",
                                                  "\xe4\xb8\x80",
                                                  "the ",
                                                  "cat ",
                                                  "\t"};
  std::string out;
  for (size_t i = 0; i < atoms; ++i) out += kAtoms[rng() % kAtoms.size()];
  return out;
}

// `text` with a few random replacements of random stretches.
inline std::string Mutate(std::mt19937& rng, std::string text, int edits) {
  for (int e = 0; e < edits; ++e) {
    // Cut at line feeds or spaces so that the text stays valid UTF-8.
    std::vector<size_t> cuts = {0, text.size()};
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == ' ' || text[i] == '\n') cuts.push_back(i);
    }
    const size_t from = cuts[rng() % cuts.size()];
    const size_t to = std::min(text.size(), from + rng() % 40);
    size_t end = to;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    text = text.substr(0, from) + RandomText(rng, rng() % 6) + text.substr(end);
  }
  return text;
}

}  // namespace velto::hystra::reference
