/*
 * Checks the asset functions against the data that is really embedded. One group of tests pins the
 * name table and the contents of the stored files, read through MustRead. The others pin how
 * lookups treat unknown names, how content types are chosen, which error text a damaged gzip
 * stream gives and how Quote escapes. Sizes, counts and first or last entries are exact, so
 * replacing an asset means updating the numbers here with it.
 */
#include "assets/assets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace velto::assets {
namespace {

// Cuts at each separator and keeps empty parts, so the count is one more than the number of
// separators: "a\nb\n" gives "a", "b" and "". The tests below rely on that last empty part to show
// that a list ends with a line break.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    // For the last part `at` is npos, so the count is far too large and substr stops at the end of
    // the text.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// A failed read is reported without ending the test, and the caller goes on with an empty string.
// Callers that index into the result therefore check its size first.
std::string MustRead(std::string_view name) {
  auto r = Asset(name);
  EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : std::string();
}

// Reads four bytes, most significant first, as PNG stores its numbers: 00 00 01 04 gives 260. The
// caller makes sure that at + 3 is inside the string.
std::uint32_t BigEndian(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) {
    // Through unsigned char, because a plain char of 0x80 or above may be negative and would fill
    // the upper bits with ones.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The 43 assets of the page template and the word lists, and the diff library of the editor's
// script (static/js/diff_match_patch.js), which it loads on the edit view only.
TEST(AssetTable, HoldsTheFortyFourNamesInOrderEachWithItsAccessor) {
  const auto& names = AssetNames();
  // Fatal, since the index 27 below needs a table of at least 28 names.
  ASSERT_EQ(names.size(), 44u);
  EXPECT_EQ(names.front(), "static/img/velto/favicon-32x32.png");
  EXPECT_EQ(names[27], "static/img/logo.png");
  EXPECT_EQ(names.back(), "templates/index.tmpl");
  // The set drops repeated names, so equal sizes prove that no name occurs twice.
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (auto name : names) {
    auto r = Asset(name);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message;
    EXPECT_FALSE(r->empty()) << name;
    ASSERT_TRUE(AssetGzip(name).has_value()) << name;
  }
  // The accessors read the same bytes as Asset.
  EXPECT_EQ(*static_js_jquery_1_8_3_js(), MustRead("static/js/jquery-1.8.3.js"));
  EXPECT_EQ(*static_css_base_min_css(), MustRead("static/css/base-min.css"));
  EXPECT_EQ(*templates_index_tmpl(), MustRead("templates/index.tmpl"));
}

TEST(AssetTable, ThirdPartyLibrariesAreTheNamedVersions) {
  struct Case {
    const char* name;
    const char* head;      // text the asset begins with
    const char* contains;  // text found somewhere in it
    std::size_t bytes;     // 0: size not fixed by this test
  } cases[] = {
      {"static/css/base-min.css", "/*!\nPure v0.6.2", "normalize.css v3.0.3", 2195},
      {"static/css/menus-min.css", "/*!\nPure v0.6.2", ".pure-menu", 2471},
      // The packaged file has CRLF line ends; they are stored as LF.
      {"static/js/jquery-1.8.3.js", "/*!\n * jQuery JavaScript Library v1.8.3\n", "jQuery", 266057},
      {"static/js/highlight.pack.js", "/*! highlight.js v9.10.0 ", "hljs.registerLanguage('python'",
       0},
      {"static/js/highlight.min.js", "/*! highlight.js v9.10.0 ", "e.registerLanguage(\"python\"",
       0},
      {"static/css/highlight.css", "/*", "background: #F0F0F0", 0},
      {"static/css/github-markdown.css", "@font-face {\n  font-family: octicons-link;",
       "data:font/woff;charset=utf-8;base64,", 0},
      // The CommonJS module runs with a module object of its own and sets a global.
      {"static/js/diff_match_patch.js", "(function (module) {\n/**\n * Diff Match and Patch\n",
       "window.diff_match_patch = module.exports;\n})({exports: {}});\n", 0},
  };
  for (const auto& c : cases) {
    std::string text = MustRead(c.name);
    // With the start position 0, rfind can only match at the very beginning, which makes this a
    // prefix test that does not search the rest of the text.
    EXPECT_EQ(text.rfind(c.head, 0), 0u) << c.name << " begins " << text.substr(0, 80);
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.name;
    if (c.bytes != 0) {
      EXPECT_EQ(text.size(), c.bytes) << c.name;
    }
    // Checked for each library, so the fixed sizes above count one byte for each line end.
    EXPECT_EQ(text.find('\r'), std::string::npos) << c.name;
  }
}

// Collects the languages from the registration calls in the script text, without running it, then
// checks that nothing but line feeds follows the closing code.
TEST(AssetTable, HighlighterBuildsKeepTheCommonLanguagesOnly) {
  struct Case {
    const char* name;
    const char* call;  // how the build registers one language
    const char* tail;  // how the build ends
  } cases[] = {
      {"static/js/highlight.pack.js", "hljs.registerLanguage('", "\n  return hljs;\n}));"},
      {"static/js/highlight.min.js", "e.registerLanguage(\"", ",e});"},
  };
  for (const auto& c : cases) {
    std::string text = MustRead(c.name);
    std::vector<std::string> languages;
    // The search resumes one byte after the last hit, which is enough because the call text cannot
    // overlap itself.
    for (std::size_t at = text.find(c.call); at != std::string::npos;
         at = text.find(c.call, at + 1)) {
      std::size_t from = at + std::string_view(c.call).size();
      // The call text ends with the opening quote, so the name runs up to the next quote of either
      // kind: registerLanguage('cpp' gives cpp.
      languages.push_back(text.substr(from, text.find_first_of("'\"", from) - from));
    }
    // The two builds need not register in the same order. A vector is compared, not a set, so a
    // language registered twice would fail.
    std::sort(languages.begin(), languages.end());
    EXPECT_EQ(
        languages,
        (std::vector<std::string>{
            "apache", "bash", "coffeescript", "cpp",  "cs",       "css",      "diff",  "http",
            "ini",    "java", "javascript",   "json", "makefile", "markdown", "nginx", "objectivec",
            "perl",   "php",  "python",       "ruby", "sql",      "xml"}))
        << c.name;
    std::size_t tail = text.rfind(c.tail);
    // Fatal, because adding the length to npos below would wrap round to a small offset and search
    // from the wrong place.
    ASSERT_NE(tail, std::string::npos) << c.name;
    EXPECT_EQ(text.find_first_not_of("\n", tail + std::string_view(c.tail).size()),
              std::string::npos)
        << c.name << " must end with its factory's end";
  }
}

// Compares the size written in the PNG header with the one the file name promises, such as 32 by
// 32 for favicon-32x32.png. Names without a size are expected to be 192 by 192, the logo excepted.
TEST(AssetTable, EveryPictureHasThePixelSizeOfItsName) {
  const std::regex sized(R"(-(\d+)x(\d+)\.png$)");
  int checked = 0;
  for (auto name : AssetNames()) {
    std::string n(name);
    // The length test comes first: for a shorter name size() - 4 would wrap round and compare
    // would throw.
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".png") != 0) continue;
    std::uint32_t want_w = 192, want_h = 192;  // apple-icon(-precomposed).png
    std::smatch m;
    if (std::regex_search(n, m, sized)) {
      want_w = static_cast<std::uint32_t>(std::stoul(m[1]));
      want_h = static_cast<std::uint32_t>(std::stoul(m[2]));
    } else if (n == "static/img/logo.png") {
      want_w = 260;
      want_h = 80;
    }
    std::string png = MustRead(name);
    // 24 bytes cover all that is read below: the signature (8), the length and type of the first
    // chunk (4 each), then width and height (4 each), which puts them at offsets 16 and 20.
    ASSERT_GE(png.size(), 24u) << n;
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << n;
    ASSERT_EQ(png.substr(12, 4), "IHDR") << n;
    EXPECT_EQ(BigEndian(png, 16), want_w) << n;
    EXPECT_EQ(BigEndian(png, 20), want_h) << n;
    ++checked;
  }
  // Guards the loop itself: if the names changed so that pictures were skipped, the checks above
  // would pass without looking at them.
  EXPECT_EQ(checked, 25);
  EXPECT_EQ(MustRead("static/img/velto/apple-icon.png"),
            MustRead("static/img/velto/apple-icon-precomposed.png"));

  // favicon.ico: one 16x16 image.
  std::string ico = MustRead("static/img/velto/favicon.ico");
  // Six bytes of file header and one directory entry of sixteen.
  ASSERT_GE(ico.size(), 22u);
  // The length is given because the text holds NUL bytes and would otherwise end at the first. The
  // three little-endian numbers are 0, type 1 (icon) and a count of 1.
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(ico[6], 16);
  EXPECT_EQ(ico[7], 16);
}

TEST(AssetTable, WordListsHaveTheirFormatsAndSizes) {
  std::string animals = MustRead("static/text/animals");
  auto animal = Split(animals, ',');
  // The list is separated by a comma and a blank, and cut at the comma only. Each part but the
  // first keeps its leading blank, and the last keeps the final line break; the loop takes both
  // off before matching the word.
  ASSERT_EQ(animal.size(), 788u);
  EXPECT_EQ(animal.front(), "fawn");
  EXPECT_EQ(animal.back(), " buffalo\n");
  int hyphens = 0, multiword = 0;
  // Needs a letter at both ends, so a doubled or trailing blank in the list fails the match.
  const std::regex animal_word("[a-z][a-z -]*[a-z]");
  for (std::size_t i = 0; i < animal.size(); ++i) {
    const std::string& a = animal[i];
    if (i > 0) {
      ASSERT_EQ(a[0], ' ') << a;
    }
    std::string word = i > 0 ? a.substr(1) : a;
    if (i + 1 == animal.size()) word.pop_back();
    ASSERT_TRUE(std::regex_match(word, animal_word)) << word;
    hyphens += word.find('-') != std::string::npos;
    multiword += word.find(' ') != std::string::npos;
  }
  EXPECT_EQ(hyphens, 5);
  EXPECT_GT(multiword, 0);

  std::string adjectives = MustRead("static/text/adjectives");
  auto adjective = Split(adjectives, '\n');
  // 16027 words and the empty part after the last line break, which the loop below leaves out.
  ASSERT_EQ(adjective.size(), 16028u);
  EXPECT_EQ(adjective.back(), "");
  int capitalised = 0, dotted = 0;
  const std::regex adjective_word("[A-Za-z][A-Za-z.-]*");
  for (std::size_t i = 0; i + 1 < adjective.size(); ++i) {
    const std::string& a = adjective[i];
    ASSERT_TRUE(std::regex_match(a, adjective_word)) << a;
    capitalised += a[0] >= 'A' && a[0] <= 'Z';
    dotted += a.find('.') != std::string::npos;
  }
  EXPECT_GT(capitalised, 0);
  EXPECT_LT(capitalised, 16027 / 2);
  EXPECT_EQ(dotted, 1);
  // The line breaks on both sides show that this is a whole entry; with the count of one above, it
  // is the only entry with a dot.
  EXPECT_NE(adjectives.find("\nd.o.a.\n"), std::string::npos);

  auto all = Split(MustRead("static/text/animals.all"), '\n');
  // 4902 names and the empty part, which is removed before the order is checked.
  ASSERT_EQ(all.size(), 4903u);
  EXPECT_EQ(all.back(), "");
  all.pop_back();
  EXPECT_EQ(all.front(), "aardvark");
  EXPECT_EQ(all.back(), "Zygoptera");
  // The list is sorted without regard to case. In plain byte order "Zygoptera" would come before
  // "aardvark", as capitals have the lower codes.
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_LE(lower(all[i - 1]), lower(all[i])) << all[i - 1] << " / " << all[i];
  }

  auto old = Split(MustRead("static/text/adjectives.old"), ',');
  EXPECT_EQ(old.size(), 381u);
  for (std::size_t i = 1; i < old.size(); ++i) ASSERT_EQ(old[i][0], ' ') << old[i];
}

TEST(AssetTable, SmallTextAssetsSayWhatTheyShould) {
  EXPECT_EQ(MustRead("static/text/robots.txt"),
            "User-agent: *\nDisallow: /\nAllow: /Help/view\nAllow: /sitemap.xml\n");
  std::string manifest = MustRead("static/img/velto/manifest.json");
  EXPECT_NE(manifest.find(R"("name": "App")"), std::string::npos);
  EXPECT_NE(manifest.find(R"("src": "\/android-icon-36x36.png")"), std::string::npos);
  EXPECT_NE(manifest.find(R"("density": "4.0")"), std::string::npos);
  // A quote directly before a slash would be a path written without its backslash.
  EXPECT_EQ(manifest.find("\"/"), std::string::npos) << "slashes are escaped";
  std::string tiles = MustRead("static/img/velto/browserconfig.xml");
  EXPECT_NE(tiles.find(R"(<square310x310logo src="/ms-icon-310x310.png"/>)"), std::string::npos);
  EXPECT_NE(tiles.find("<TileColor>#ffffff</TileColor>"), std::string::npos);
  std::string sitemap = MustRead("static/text/sitemap.xml");
  EXPECT_NE(sitemap.find("sitemaps.org/schemas/sitemap/0.9"), std::string::npos);
  EXPECT_NE(sitemap.find("<lastmod>2016-03-18</lastmod>"), std::string::npos);
}

TEST(AssetLookup, NamesAreNeverCleanedAndEachCallGetsItsOwnBuffer) {
  const char* missing[] = {
      "/static/css/base-min.css",        // leading slash
      "Static/css/base-min.css",         // case matters
      "static/css/../css/base-min.css",  // no dot-dot cleaning
      "static\\css\\base-min.css",       // no backslash handling
      "",                                // empty name
      "static/css/base-min.css ",        // trailing blank
  };
  for (const char* name : missing) {
    auto r = Asset(name);
    ASSERT_FALSE(r.ok()) << name;
    // The name stands in this message without quotes, unlike in the read errors of Decompress.
    EXPECT_EQ(r.error().message, std::string("Asset ") + name + " not found");
    EXPECT_FALSE(AssetGzip(name).has_value()) << name;
    EXPECT_FALSE(AssetPlain(name).has_value()) << name;
  }
  auto a = Asset("static/css/base-min.css");
  auto b = Asset("static/css/base-min.css");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // Two buffers, so a caller may change its own: the edit below reaches neither the other result
  // nor a later read.
  EXPECT_NE(a->data(), b->data());
  a->assign("changed");
  EXPECT_EQ(MustRead("static/css/base-min.css"), *b);
}

TEST(AssetLookup, PlainBytesAreDecompressedOnceAndEqualEveryRead) {
  // Every asset, read on several threads at once: the kept bytes are those of Asset, and every
  // call for a name returns the same buffer.
  std::vector<std::thread> threads;
  // The threads only count, and the result is checked after they have all been joined. They walk
  // the names in the same order, so they are likely to ask for the same asset at the same time.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::string_view name : AssetNames()) {
        auto plain = AssetPlain(name);
        auto fresh = Asset(name);
        // The order matters: both results are known to hold a value before they are dereferenced.
        if (!plain || !fresh.ok() || *plain != *fresh || AssetPlain(name)->data() != plain->data())
          ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(AssetPlain("static/js/jquery-1.8.3.js")->size(), 266057u);
}

// The cases with two endings fix the order of the tests: .css and .jpg each come before .png, and
// .png before .js.
TEST(ContentType, FirstMatchingTextAnywhereInTheNameWins) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"static/css/base-min.css", "text/css"},
      {"static/img/velto/manifest.json", "application/javascript"},  // contains ".js"
      {"static/img/velto/favicon.ico", "text/html"},
      {"static/text/robots.txt", "text/html"},
      {"static/text/sitemap.xml", "text/html"},
      {"static/img/velto/browserconfig.xml", "text/html"},
      {"notes.css.png", "text/css"},  // .css is tested before .png
      {"photo.jpg", "image/jpeg"},
      {"a.jpg.png", "image/jpeg"},
      {"static/img/logo.png", "image/png"},
      {"x.png.js", "image/png"},
      {"my.css-notes", "text/css"},  // substring, not suffix
      {"notes", "text/html"},
      {"", "text/html"},
      {"static/js/jquery-1.8.3.js", "application/javascript"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentType(c.name), c.want) << c.name;
}

TEST(Decompress, DamagedStreamsGiveTheReadErrorAndNoBytes) {
  std::string good(*AssetGzip("static/text/robots.txt"));
  std::string flipped_body = good;
  // Beyond the ten fixed bytes of the gzip header. Which error this damage gives is left open, so
  // only the start of the message is checked below.
  flipped_body[12] = static_cast<char>(flipped_body[12] ^ 0x55);
  std::string bad_crc = good;
  // The trailer is eight bytes, the CRC and then the length, four each. The sixth byte from the
  // end is thus in the CRC, while cutting four bytes, as a case below does, removes just the
  // length.
  bad_crc[bad_crc.size() - 6] = static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 1);
  struct Case {
    std::string stream;
    const char* want;
    const char* why;
  } cases[] = {
      {"", "Read \"x\": EOF", "nothing at all"},
      {good.substr(0, 5), "Read \"x\": unexpected EOF", "cut inside the header"},
      {"not a gzip stream at all", "Read \"x\": gzip: invalid header", "wrong magic"},
      {good.substr(0, good.size() - 4), "Read \"x\": unexpected EOF", "trailer cut"},
      {good.substr(0, 20), "Read \"x\": unexpected EOF", "data cut"},
      {bad_crc, "Read \"x\": gzip: invalid checksum", "CRC does not match"},
      {good + "junk", "Read \"x\": gzip: invalid header", "garbage after the member"},
  };
  for (const auto& c : cases) {
    auto r = Decompress("x", c.stream);
    ASSERT_FALSE(r.ok()) << c.why;
    EXPECT_EQ(r.error().message, c.want) << c.why;
  }
  auto corrupt = Decompress("static/text/robots.txt", flipped_body);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().message.rfind("Read \"static/text/robots.txt\": ", 0), 0u)
      << corrupt.error().message;

  // A gzip file may hold several members one after the other, and their contents are joined. Other
  // bytes after a member are read as a bad header, as the "junk" case shows.
  auto twice = Decompress("x", good + good);
  ASSERT_TRUE(twice.ok()) << twice.error().message;
  EXPECT_EQ(*twice, MustRead("static/text/robots.txt") + MustRead("static/text/robots.txt"));
}

TEST(Quote, EscapesAsGoPrintsAQuotedString) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"static/a.css", R"("static/a.css")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\nline", R"("tab\there\nline")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xff bad", R"("\xff bad")"},            // not UTF-8
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},       // printable letters stay
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},      // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a format character beyond the BMP
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velto::assets
