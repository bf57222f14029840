// Random page names: an alliterative pair of a capitalised adjective and a capitalised animal
// run together, e.g. "ThawedTurkey", at most 17 bytes long.
//
// The word lists come from the assets "static/text/animals" (split at every comma; entries keep
// their leading blank, the last keeps its line break) and "static/text/adjectives" (split at
// every line break; the last entry is the empty text after the final break). A word is drawn
// from the first n-1 of n entries, so those final entries are never used, then title-cased
// (TitleCase) and stripped of blanks.
//
// Thread safety: every function may be called from any number of threads at once; draws from
// the shared generator are serialised by a mutex. Start-up calls Init before the command line is
// read.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace velto::names {

inline constexpr std::size_t kMaxNameBytes = 17;

// A generator with its own two lists; the free functions below use one process-wide instance.
class Generator {
 public:
  // Lists are split from the texts as described above; `seed` seeds the pseudo-random
  // generator (start-up passes the Unix time in seconds, so two processes started in the same
  // second make the same names).
  Generator(std::uint64_t seed, std::string_view animals_text, std::string_view adjectives_text);

  // One normalised word from the first n-1 entries; empty text if the list has fewer than two.
  std::string randomAnimal();
  std::string randomAdjective();

  // Draws an animal word, then an adjective word, until their first bytes are equal and their
  // lengths add up to at most 17 bytes; returns adjective + animal. Returns empty text at once
  // when no pair of the lists could ever qualify (never the case with the built-in lists).
  std::string randomAlliterateCombo();

  const std::vector<std::string>& animals() const { return animals_; }
  const std::vector<std::string>& adjectives() const { return adjectives_; }

 private:
  std::string Pick(const std::vector<std::string>& list);

  std::vector<std::string> animals_;
  std::vector<std::string> adjectives_;
  bool can_combine_ = false;
  std::mutex mu_;
  std::mt19937_64 rng_;
};

// Prepares the process-wide generator: seeds it with the current Unix time in seconds; both
// lists are loaded from the assets when first used (not at start). A failed read leaves that
// list's text empty (no error); the functions below then return empty text.
void Init();

// Like Init, with the seed and list texts given (tests).
void Init(std::uint64_t seed, std::string_view animals_text, std::string_view adjectives_text);

// Draws from the process-wide generator; Init must have run (empty text otherwise).
std::string randomAnimal();
std::string randomAdjective();
std::string randomAlliterateCombo();

// The lists of the process-wide generator as split (empty before Init).
const std::vector<std::string>& Animals();
const std::vector<std::string>& Adjectives();

// Maps a letter to title case when it is the first character or follows a separator: any ASCII
// character other than a letter, digit or underscore, and outside ASCII only white space.
// Nothing is lowered; bytes that are not UTF-8 are kept as they are. "d.o.a." gives "D.O.A.",
// " yellow-eyed penguin" gives " Yellow-Eyed Penguin".
std::string TitleCase(std::string_view text);

// TitleCase, then every blank (U+0020) removed: " fox terrier" gives "FoxTerrier".
std::string Normalize(std::string_view entry);

// True when some entry equals `text` byte for byte (case matters); false for an empty list.
bool stringInSlice(std::string_view text, const std::vector<std::string>& list);

}  // namespace velto::names
