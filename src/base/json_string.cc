#include "base/json_string.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace velto {
namespace {

// The escape of each ASCII byte: `size` bytes of `text`; size 0 for a byte written as it is.
struct Escape {
  char text[6];
  uint8_t size;
};

constexpr std::array<Escape, 128> MakeEscapes() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  const auto hex = [&](unsigned char c) {
    t[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]}, 6};
  };
  for (int c = 0; c < 0x20; ++c) hex(static_cast<unsigned char>(c));
  for (const char c : {'<', '>', '&'}) hex(static_cast<unsigned char>(c));
  const auto named = [&](char c, char letter) {
    t[static_cast<unsigned char>(c)] = Escape{{'\\', letter}, 2};
  };
  named('"', '"');
  named('\\', '\\');
  named('\n', 'n');
  named('\r', 'r');
  named('\t', 't');
  return t;
}
constexpr std::array<Escape, 128> kEscapes = MakeEscapes();

// The bytes written as they are: ASCII without an escape.
constexpr std::array<bool, 256> MakePlain() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 128; ++c) t[static_cast<std::size_t>(c)] = kEscapes[c].size == 0;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlain();

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* const data = s.data();
  const auto* b = reinterpret_cast<const unsigned char*>(data);
  const std::size_t n = s.size();
  std::size_t start = 0;  // start of the run of bytes copied as they are
  const auto flush = [&](std::size_t end, std::size_t skip) {
    out.append(data + start, end - start);
    start = end + skip;
  };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c >= 0x80) {
      const std::size_t len = Utf8SequenceLength(s, i);
      if (len == 0) {
        flush(i, 1);
        out.append("\\ufffd", 6);
        i += 1;
      } else if (len == 3 && c == 0xE2 && b[i + 1] == 0x80 && (b[i + 2] & 0xFE) == 0xA8) {
        flush(i, 3);
        out.append(b[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
      } else {
        i += len;
      }
    } else if (kEscapes[c].size == 2) {  // appends of a constant length are copied inline
      flush(i, 1);
      out.append(kEscapes[c].text, 2);
      i += 1;
    } else if (kEscapes[c].size == 6) {
      flush(i, 1);
      out.append(kEscapes[c].text, 6);
      i += 1;
    } else {
      // A plain byte: skip the run it starts, byte by byte for the first sixteen (short runs,
      // between escapes and letters outside ASCII, are common), then sixteen at a time.
      const std::size_t near = std::min(n, i + 16);
      ++i;
      while (i < near && kPlain[b[i]]) ++i;
      if (i == near && i < n) {
        i = static_cast<std::size_t>(ScanPlainJson<true>(data + i, data + n) - data);
      }
    }
  }
  flush(n, 0);
  out += '"';
}

}  // namespace velto
