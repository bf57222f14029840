// velto_search_seed: page files for the search benchmark, made through the page module (the
// same record, rendering and file layout as the server writes) without going through HTTP.
//
//   velto_search_seed DATA COUNT BYTES [QUERIES]
//
// Writes COUNT pages named "page<n> <word>" into the folder DATA (created if missing), each
// holding about BYTES bytes of Markdown: paragraphs of words drawn from a vocabulary of 20,000
// made-up words with the skewed frequencies of natural language (word k about as often as
// 1/k), a heading, and three wiki links to other pages. With QUERIES, writes there one query a
// line for the load script: single words from common to rare, two-word queries, phrases taken
// from the texts and prefixes. Deterministic: the same arguments give the same files. The files
// are written without fsync: this is set-up, not the measured work.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hystra/hystra.h"
#include "page/page.h"
#include "page/page_file.h"

namespace {

constexpr std::size_t kVocabulary = 20000;

// Made-up words, all different: syllables of an onset and a vowel, the digits of the word's
// number in base 18 * 7 (a string splits into syllables in one way only). Two syllables for
// the first 15,876 words, three for the others.
std::vector<std::string> Vocabulary() {
  static const char* const kOnsets[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r",
                                        "s", "t", "v", "z", "br", "st", "tr", "pl"};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ai", "ou"};
  constexpr std::size_t kBase = 18 * 7;
  std::vector<std::string> words;
  words.reserve(kVocabulary);
  for (std::size_t i = 0; i < kVocabulary; ++i) {
    std::string w;
    std::size_t n = i;
    const std::size_t syllables = i < kBase * kBase ? 2 : 3;
    for (std::size_t s = 0; s < syllables; ++s) {
      w += kOnsets[n % kBase / 7];
      w += kVowels[n % 7];
      n /= kBase;
    }
    words.push_back(w);
  }
  return words;
}

class Zipf {
 public:
  explicit Zipf(std::size_t n) : cumulative_(n) {
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) cumulative_[k] = sum += 1.0 / static_cast<double>(k + 1);
    for (double& c : cumulative_) c /= sum;
  }
  std::size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u);
    return static_cast<std::size_t>(std::min<std::ptrdiff_t>(
        it - cumulative_.begin(), static_cast<std::ptrdiff_t>(cumulative_.size()) - 1));
  }

 private:
  std::vector<double> cumulative_;
};

std::string PageName(const std::vector<std::string>& words, long n) {
  return "page" + std::to_string(n) + " " + words[static_cast<std::size_t>(n) % kVocabulary];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: velto_search_seed DATA COUNT BYTES [QUERIES]\n");
    return 2;
  }
  const std::string data = argv[1];
  const long count = std::max(1L, std::strtol(argv[2], nullptr, 10));
  const auto bytes = static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10));
  ::mkdir(data.c_str(), 0755);

  const std::vector<std::string> words = Vocabulary();
  const Zipf zipf(kVocabulary);
  std::mt19937_64 rng(17);
  std::vector<std::string> phrases;
  for (long n = 0; n < count; ++n) {
    std::string text = "# Notes " + std::to_string(n) + "\n\n";
    std::size_t in_paragraph = 0;
    while (text.size() < bytes) {
      text += words[zipf(rng)];
      if (++in_paragraph % 60 == 0) {
        text += ".\n\n";
      } else {
        text += ' ';
      }
      if (n % 50 == 0 && in_paragraph == 8) {
        // A phrase to look for: the last two words written.
        const std::size_t end = text.size() - 1;
        const std::size_t mid = text.rfind(' ', end - 1);
        const std::size_t start = text.rfind(' ', mid - 1);
        phrases.push_back(text.substr(start + 1, end - start - 1));
      }
    }
    for (int l = 1; l <= 3; ++l) {
      text += "\n\nSee [[" + PageName(words, (n * 7 + l * 13) % count) + "]].";
    }
    velto::page::Page p;
    p.Name = PageName(words, n);
    p.Text = velto::hystra::NewHystra(text, 1'700'000'000'000'000'000 + n);
    p.Render();
    const std::string path = data + "/" + velto::page::FileName(p.Name);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::string file = velto::page::EncodePageFile(p);
    f.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!f) {
      std::fprintf(stderr, "velto_search_seed: cannot write %s\n", path.c_str());
      return 1;
    }
  }

  if (argc > 4) {
    std::ofstream q(argv[4], std::ios::trunc);
    // Words from the most common (in nearly every page) to rare ones, pairs, phrases, prefixes.
    for (std::size_t k : {0, 1, 5, 20, 100, 500, 2000, 8000}) q << words[k] << "\n";
    for (std::size_t k : {3, 40, 300}) q << words[k] << " " << words[k * 3 + 1] << "\n";
    for (std::size_t i = 0; i < phrases.size() && i < 8; ++i) q << '"' << phrases[i] << "\"\n";
    for (std::size_t k : {2, 30, 400}) q << words[k].substr(0, 3) << "*\n";
    q << "page12\n";
  }
  return 0;
}
