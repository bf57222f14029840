/*
 * Builds random alliterative names from two word lists. A Generator splits its two texts once, on
 * construction, then draws entries by index under its mutex and normalises each drawn entry
 * outside it. The free drawing and list functions go through one process-wide Generator, which
 * Global builds on first use from the seed Init() recorded; before any Init they get null and
 * answer with empty values. Whether the lists can yield a pair is settled at construction, because
 * the pairing loop could not stop by itself on hopeless lists.
 */
#include "names/names.h"

#include <utf8proc.h>

#include <array>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "assets/assets.h"

namespace velto::names {
namespace {

// Empty pieces are kept, so the result has one more entry than the text has separators: "x\ny\n"
// split at line breaks gives "x", "y" and "", and empty text gives one empty entry.
std::vector<std::string> SplitAt(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool IsAsciiWordChar(utf8proc_int32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsSeparator(utf8proc_int32_t c) {
  if (c < 0x80) return !IsAsciiWordChar(c);
  // U+0085 (next line) is a control character in Unicode, so the category test below would miss
  // it.
  if (c == 0x85) return true;
  auto cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Whether some adjective word and some animal word share a first byte and fit together: the
// shortest words of each first byte decide it. Keeps randomAlliterateCombo from looping forever
// on lists that can never qualify.
// The first byte and the length of Normalize(entry), without building it for plain ASCII
// entries (start-up runs this over every entry of both lists).
std::pair<unsigned char, std::size_t> FirstByteAndLength(std::string_view entry) {
  std::size_t length = 0;
  unsigned char first = 0;
  for (char ch : entry) {
    auto b = static_cast<unsigned char>(ch);
    // Outside ASCII, title-casing can change the byte length, so the word has to be built to be
    // measured. The ASCII path can just count, since a capital there takes one byte like its small
    // letter.
    if (b >= 0x80) {
      std::string word = Normalize(entry);
      return {word.empty() ? 0 : static_cast<unsigned char>(word[0]), word.size()};
    }
    if (b == ' ') continue;
    // The first byte that is not a blank stands at the start or after a blank, so TitleCase would
    // capitalise it too.
    if (length++ == 0) first = (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - 32) : b;
  }
  return {first, length};
}

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

bool CanCombine(const std::vector<std::string>& animals,
                const std::vector<std::string>& adjectives) {
  auto shortest = [](const std::vector<std::string>& list) {
    std::array<std::size_t, 256> min;
    min.fill(kNone);
    // Leaves out the last entry, as Pick does; comparing i + 1 also keeps the bound from wrapping
    // for an empty list.
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      auto [first, length] = FirstByteAndLength(list[i]);
      if (length == 0) continue;
      auto& m = min[first];
      m = std::min(m, length);
    }
    return min;
  };
  auto ani = shortest(animals);
  auto adj = shortest(adjectives);
  for (std::size_t b = 0; b < 256; ++b) {
    // The kNone tests come first because adding to kNone would wrap round to a small sum. With
    // "bee" and "big" the shortest B words are 3 bytes each, and 6 is within 17.
    if (ani[b] != kNone && adj[b] != kNone && ani[b] + adj[b] <= kMaxNameBytes) return true;
  }
  return false;
}

// The process-wide generator. Init only notes the seed: the lists are unpacked and split (a
// millisecond or two, on every start of every command) when a name is first asked for.
struct Shared {
  std::mutex mu;
  std::unique_ptr<Generator> generator;
  std::optional<std::uint64_t> pending_seed;  // set by Init() until the lists are loaded
};

Shared& TheShared() {
  static Shared shared;
  return shared;
}

Generator* Global() {
  Shared& shared = TheShared();
  std::lock_guard<std::mutex> lock(shared.mu);
  // A recorded seed wins over an existing generator, so another Init() leads to a fresh one at the
  // next use. The lock is held from this test to the reset, so concurrent first callers build the
  // generator once.
  if (shared.pending_seed) {
    auto animals = assets::Asset("static/text/animals");
    auto adjectives = assets::Asset("static/text/adjectives");
    shared.generator = std::make_unique<Generator>(
        *shared.pending_seed, animals.ok() ? *animals : std::string(),
        adjectives.ok() ? *adjectives : std::string());
    shared.pending_seed.reset();
  }
  return shared.generator.get();
}

const std::vector<std::string>& NoEntries() {
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

Generator::Generator(std::uint64_t seed, std::string_view animals_text,
                     std::string_view adjectives_text)
    : animals_(SplitAt(animals_text, ',')),
      adjectives_(SplitAt(adjectives_text, '\n')),
      rng_(seed) {
  can_combine_ = CanCombine(animals_, adjectives_);
}

std::string Generator::Pick(const std::vector<std::string>& list) {
  // One entry leaves nothing to draw, and size() - 2 below would wrap.
  if (list.size() < 2) return {};
  std::size_t i;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both bounds are inclusive: three entries give index 0 or 1. Drawing changes rng_, so it
    // needs the lock; the lists stay fixed after construction and are read without it.
    i = std::uniform_int_distribution<std::size_t>(0, list.size() - 2)(rng_);
  }
  return Normalize(list[i]);
}

std::string Generator::randomAnimal() { return Pick(animals_); }

std::string Generator::randomAdjective() { return Pick(adjectives_); }

std::string Generator::randomAlliterateCombo() {
  if (!can_combine_) return {};
  // A rejected pair is dropped whole and both words are drawn again. can_combine_ means at least
  // one pair passes, so repeated draws reach one. Swapping the two draws would change the names a
  // given seed produces.
  for (;;) {
    std::string animal = randomAnimal();
    std::string adjective = randomAdjective();
    if (!animal.empty() && !adjective.empty() && animal[0] == adjective[0] &&
        animal.size() + adjective.size() <= kMaxNameBytes) {
      return adjective + animal;
    }
  }
}

void Init() {
  Shared& shared = TheShared();
  std::lock_guard<std::mutex> lock(shared.mu);
  shared.pending_seed = static_cast<std::uint64_t>(std::time(nullptr));
}

void Init(std::uint64_t seed, std::string_view animals_text, std::string_view adjectives_text) {
  // Built before the lock is taken, so splitting the texts holds up no other caller.
  auto generator = std::make_unique<Generator>(seed, animals_text, adjectives_text);
  Shared& shared = TheShared();
  std::lock_guard<std::mutex> lock(shared.mu);
  shared.generator = std::move(generator);
  // A seed left over from Init() would make Global replace this generator at the next call.
  shared.pending_seed.reset();
}

std::string randomAnimal() {
  Generator* g = Global();
  return g != nullptr ? g->randomAnimal() : std::string();
}

std::string randomAdjective() {
  Generator* g = Global();
  return g != nullptr ? g->randomAdjective() : std::string();
}

std::string randomAlliterateCombo() {
  Generator* g = Global();
  return g != nullptr ? g->randomAlliterateCombo() : std::string();
}

// The reference points into the current generator and lasts only as long as that generator does.
const std::vector<std::string>& Animals() {
  Generator* g = Global();
  return g != nullptr ? g->animals() : NoEntries();
}

const std::vector<std::string>& Adjectives() {
  Generator* g = Global();
  return g != nullptr ? g->adjectives() : NoEntries();
}

std::string TitleCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  bool after_separator = true;  // the first character counts as following one
  while (left > 0) {
    utf8proc_int32_t c = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0 || c < 0) {
      out.push_back(static_cast<char>(*p));  // not UTF-8: kept, and not a separator
      after_separator = false;
      // Moving on by a single byte lets decoding resume at the next valid character.
      ++p;
      --left;
      continue;
    }
    if (after_separator) {
      utf8proc_int32_t t = utf8proc_totitle(c);
      if (t != c) {
        // Four bytes hold the longest UTF-8 encoding. The title-case form may differ in length
        // from the original, hence its own length m.
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t m = utf8proc_encode_char(t, buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
      } else {
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      }
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    after_separator = IsSeparator(c);
    p += n;
    left -= n;
  }
  return out;
}

std::string Normalize(std::string_view entry) {
  // Blanks mark where words start, so they are removed after title-casing; the other order would
  // turn " fox terrier" into "Foxterrier".
  std::string titled = TitleCase(entry);
  std::string out;
  out.reserve(titled.size());
  for (char ch : titled) {
    if (ch != ' ') out.push_back(ch);
  }
  return out;
}

bool stringInSlice(std::string_view text, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (entry == text) return true;
  }
  return false;
}

}  // namespace velto::names
