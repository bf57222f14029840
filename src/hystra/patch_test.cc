#include "hystra/patch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hystra/reference_test_util.h"

namespace velto::hystra {
namespace {

using namespace reference;  // NOLINT: test helpers

std::string Bits(const std::vector<bool>& applied) {
  std::string out;
  for (bool b : applied) out.push_back(b ? '1' : '0');
  return out;
}

// The main paths, with the reference's own results written out: contexts grown until unique,
// an exact and a fuzzy application, patches that are not found, positions in code points, a
// long deletion matched by its ends.
TEST(HystraPatch, MakesAndAppliesLikeTheReference) {
  const std::string fox = "The quick brown fox jumps over the lazy dog.";
  const std::string that = "That quick brown fox jumped over a lazy dog.";
  const auto fox_patches = PatchMake(U(fox), U(that));
  EXPECT_EQ(PatchToText(fox_patches),
            "@@ -1,11 +1,12 @@\n Th\n-e\n+at\n  quick b\n"
            "@@ -22,18 +22,17 @@\n jump\n-s\n+ed\n  over \n-the\n+a\n  laz\n");

  const std::string koeln = "Grüße aus Köln 😀 und so weiter.";
  const auto koeln_patches = PatchMake(U(koeln), U("Grüße aus Bonn 😀 und so weiter!"));
  EXPECT_EQ(PatchToText(koeln_patches),
            "@@ -7,11 +7,11 @@\n aus \n-K%C3%B6l\n+Bon\n n %F0%9F%98%80 \n"
            "@@ -27,5 +27,5 @@\n iter\n-.\n+!\n");

  const std::string letters = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  }();
  const std::string xs(20, 'x'), ys(20, 'y');
  const auto cut = PatchMake(U(xs + letters + ys), U(xs + ys));

  struct Case {
    const char* why;
    const std::vector<Patch>* patches;
    std::string text, want;
    std::string applied;
  };
  std::string one_changed = letters;
  one_changed[12] = 'M';
  const Case cases[] = {
      {"the text the patches were made from", &fox_patches, fox, that, "11"},
      {"a text changed around the patches: fuzzy matches", &fox_patches,
       "The quick red rabbit jumps over the tired tiger.",
       "That quick red rabbit jumped over a tired tiger.", "11"},
      {"a text with nothing to match: left as it is", &fox_patches,
       "I am the very model of a modern major general.",
       "I am the very model of a modern major general.", "00"},
      {"code points, not bytes, shifted by a word before", &koeln_patches,
       "Liebe Grüße aus Köln 😀 und so weiter.", "Liebe Grüße aus Bonn 😀 und so weiter!", "11"},
      {"a long deletion whose text differs a little", &cut, xs + one_changed + ys, xs + ys, "1"},
      {"a long deletion whose text differs too much", &cut, xs + std::string(100, 'Z') + ys,
       xs + std::string(100, 'Z') + ys, "0"},
  };
  for (const Case& c : cases) {
    const PatchResult r = PatchApply(*c.patches, U(c.text));
    EXPECT_EQ(EncodeUtf8(r.text), c.want) << c.why;
    EXPECT_EQ(Bits(r.applied), c.applied) << c.why;
  }

  EXPECT_TRUE(PatchMake(U(""), U("")).empty());
  EXPECT_TRUE(PatchMake(U("same"), U("same")).empty());
  const PatchResult none = PatchApply({}, U("left alone"));
  EXPECT_EQ(EncodeUtf8(none.text), "left alone");
  EXPECT_TRUE(none.applied.empty());
}

// ---------------------------------------------------------------------------------------------
// Differential test against Google's reference diff-match-patch (Python).
//
// Each case is a line: a kind, three settings, then hex fields. "patch a b c": the patches from
// a to b in text form, and the result of applying them to c. "match text pattern loc": the best
// match. The reference's patch_splitMax loop skips patches after one it split (its loop bound
// is fixed before the list grows); the script repeats it until nothing changes, which is the
// splitting of every long patch that the other ports of the library do and velto does.
constexpr char kReferenceScript[] = R"(
import sys, diff_match_patch
dmp = diff_match_patch.diff_match_patch()
dmp.Diff_Timeout = 100.0
split_once = dmp.patch_splitMax
def split_all(patches):
    while True:
        before = dmp.patch_toText(patches)
        split_once(patches)
        if dmp.patch_toText(patches) == before:
            return
dmp.patch_splitMax = split_all
with open(sys.argv[1]) as cases, open(sys.argv[2], 'w') as out:
    for line in cases:
        f = line.rstrip('\n').split(' ')
        dmp.Match_Threshold = float(f[1])
        dmp.Match_Distance = int(f[2])
        dmp.Patch_DeleteThreshold = float(f[3])
        t = [bytes.fromhex(x).decode() for x in f[4:7]]
        if f[0] == 'match':
            out.write(str(dmp.match_main(t[0], t[1], int(f[7]))) + '\n')
        else:
            patches = dmp.patch_make(t[0], t[1])
            text, applied = dmp.patch_apply(patches, t[2])
            out.write(dmp.patch_toText(patches).encode().hex() + ' ' + text.encode().hex() + ' ' +
                      ''.join('1' if a else '0' for a in applied) + '\n')
)";

struct RefCase {
  std::string why;
  bool match = false;
  std::string a, b, c;  // patch: made from a to b, applied to c; match: text a, pattern b
  size_t loc = 0;
  PatchOptions options{.timeout_seconds = 100.0};
};

std::string CaseLine(const RefCase& k) {
  std::ostringstream line;
  line << (k.match ? "match " : "patch ") << k.options.match_threshold << ' '
       << k.options.match_distance << ' ' << k.options.delete_threshold << ' ' << Hex(k.a) << ' '
       << Hex(k.b) << ' ' << Hex(k.c) << ' ' << k.loc;
  return line.str();
}

// The settings the cases cycle through: the defaults, a strict matcher, and one that ignores
// the distance from the expected place.
PatchOptions Settings(int i) {
  PatchOptions o{.timeout_seconds = 100.0};
  if (i % 5 == 3) {
    o.match_threshold = 0.3;
    o.match_distance = 100;
    o.delete_threshold = 0.2;
  } else if (i % 5 == 4) {
    o.match_threshold = 0.7;
    o.match_distance = 0;
  }
  return o;
}

RefCase Named(std::string why, int i) {
  RefCase k;
  k.why = std::move(why);
  k.options = Settings(i);
  return k;
}

std::vector<RefCase> ReferenceCases() {
  std::vector<RefCase> cases;
  std::mt19937 rng(4242);
  for (int i = 0; i < 300; ++i) {
    RefCase k = Named("random texts " + std::to_string(i), i);
    k.a = RandomText(rng, 20 + rng() % 200);
    k.b = Mutate(rng, k.a, 1 + i % 5);
    // Applied to a text that others changed too; to the base itself; to the result.
    k.c = i % 7 == 0 ? k.a : i % 7 == 1 ? k.b : Mutate(rng, k.a, 1 + i % 4);
    cases.push_back(std::move(k));
  }
  // Long insertions before the patches push them far from where they are expected.
  for (int i = 0; i < 20; ++i) {
    RefCase k = Named("shifted far " + std::to_string(i), i);
    k.a = RandomText(rng, 100 + rng() % 100);
    k.b = Mutate(rng, k.a, 2);
    k.c = RandomText(rng, 100 + 60 * i) + k.a;
    cases.push_back(std::move(k));
  }
  // Long rewrites, several of them: patches to split, long deletions matched by their ends.
  for (int i = 0; i < 40; ++i) {
    RefCase k = Named("long rewrites " + std::to_string(i), i);
    std::string a, b;
    for (int part = 0; part < 4; ++part) {
      const std::string keep = RandomText(rng, 30 + rng() % 30);
      const std::string old_text = RandomText(rng, 20 + rng() % 60);
      a += keep + old_text;
      b += keep + (i % 3 == 0 ? "" : RandomText(rng, 20 + rng() % 60));
    }
    k.a = a;
    k.b = b;
    k.c = i % 2 == 0 ? a : Mutate(rng, a, 3);
    cases.push_back(std::move(k));
  }
  // A real document with scattered edits on both sides.
  const std::string gpl = ReadFile("/usr/share/common-licenses/GPL-3");
  if (!gpl.empty()) {
    for (int i = 0; i < 6; ++i) {
      RefCase k = Named("GPL excerpt " + std::to_string(i), i);
      k.a = gpl.substr(static_cast<size_t>(i) * 4000, 6000);
      k.b = Mutate(rng, k.a, 10);
      k.c = Mutate(rng, k.a, 10);
      cases.push_back(std::move(k));
    }
  }
  // The matcher alone: pieces of a text, changed a little, looked for anywhere (also beyond the
  // end), up to 64 code points long.
  for (int i = 0; i < 300; ++i) {
    RefCase k = Named("match " + std::to_string(i), i);
    k.match = true;
    const std::u32string text = U(RandomText(rng, 30 + rng() % 300));
    const size_t len = 1 + rng() % std::min<size_t>(64, text.size());
    const size_t from = rng() % (text.size() - len + 1);
    std::string piece = EncodeUtf8(text.substr(from, len));
    if (i % 3 != 0) piece = Mutate(rng, piece, 1);
    std::u32string pattern = U(piece).substr(0, 64);
    if (pattern.empty()) pattern = U"a";
    k.a = EncodeUtf8(text);
    k.b = EncodeUtf8(pattern);
    k.loc = i % 4 == 0 ? from : rng() % (text.size() + 10);
    cases.push_back(std::move(k));
  }
  return cases;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ' ') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

TEST(HystraPatch, EqualsTheReferenceImplementation) {
  if (!ReferenceAvailable()) {
    GTEST_SKIP() << "the reference diff_match_patch is not importable by /usr/bin/python3 "
                    "(Debian package python3-diff-match-patch)";
  }
  const std::vector<RefCase> cases = ReferenceCases();
  std::vector<std::string> input;
  for (const RefCase& k : cases) input.push_back(CaseLine(k));
  const std::vector<std::string> out =
      RunReference("hystra_patch_reference", kReferenceScript, input);
  ASSERT_EQ(out.size(), cases.size()) << "the reference script failed";
  for (size_t i = 0; i < cases.size(); ++i) {
    const RefCase& k = cases[i];
    if (k.match) {
      const auto at = MatchMain(U(k.a), U(k.b), k.loc, k.options);
      EXPECT_EQ(at ? std::to_string(*at) : "-1", out[i]) << k.why;
      continue;
    }
    const std::vector<std::string> want = Split(out[i]);
    ASSERT_EQ(want.size(), 3u) << k.why;
    const auto patches = PatchMake(U(k.a), U(k.b), k.options);
    EXPECT_EQ(Hex(PatchToText(patches)), want[0]) << k.why;
    const PatchResult r = PatchApply(patches, U(k.c), k.options);
    EXPECT_EQ(Hex(EncodeUtf8(r.text)), want[1]) << k.why;
    EXPECT_EQ(Bits(r.applied), want[2]) << k.why;
  }
}

}  // namespace
}  // namespace velto::hystra
