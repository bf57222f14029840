// Page file names: base 32 of the simple lower case of the page name, plus ".json".
#include <utf8proc.h>

#include <array>

#include "page/page.h"

namespace velto::page {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Maps a byte to its five-bit value, or to -1 outside the alphabet, '=' included: 'A' gives 0 and
// '2' gives 26.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

Status Illegal(std::size_t at) {
  return Error{"illegal base32 data at input byte " + std::to_string(at)};
}

}  // namespace

// Packs up to five bytes into a 40-bit block and reads eight five-bit indexes from its top. For
// "hi" (0x68 0x69) these start 13, 1, 20, 16, which is NBUQ, and four '=' fill the group.
std::string encodeToBase32(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < bytes.size(); i += 5) {
    const std::size_t n = std::min<std::size_t>(5, bytes.size() - i);
    uint64_t block = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      // Zeros stand in for absent bytes, so a short group still lines up with the top of the
      // block.
      block = block << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    }
    // Characters that carry data: ceil(8 * n / 5).
    const std::size_t chars = (n * 8 + 4) / 5;
    for (std::size_t k = 0; k < 8; ++k) {
      out.push_back(k < chars ? kAlphabet[(block >> (35 - 5 * k)) & 0x1f] : '=');
    }
  }
  return out;
}

// Decodes group by group and stops at the first error, leaving in text the bytes of the whole
// groups before it. Empty input succeeds with empty text.
Base32Decoded decodeFromBase32(std::string_view in) {
  Base32Decoded result;
  std::string& out = result.text;
  out.reserve(in.size() / 8 * 5);
  for (std::size_t i = 0; i < in.size(); i += 8) {
    if (in.size() - i < 8) {
      result.status = Illegal(in.size());
      return result;
    }
    uint64_t block = 0;
    std::size_t data = 8;  // characters before the padding
    for (std::size_t k = 0; k < 8; ++k) {
      const char c = in[i + k];
      // Padding counts only in the last group and after two characters; any other '=' goes on to
      // the table, which refuses it at its own offset.
      if (c == '=' && k >= 2 && i + 8 == in.size()) {
        for (std::size_t m = k; m < 8; ++m) {
          if (in[i + m] != '=') {
            result.status = Illegal(i + m);
            return result;
          }
        }
        data = k;
        break;
      }
      const int v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) {
        result.status = Illegal(i + k);
        return result;
      }
      block = block << 5 | static_cast<uint64_t>(v);
    }
    // Only 2, 4, 5, 7 or 8 data characters end on a whole byte.
    if (data == 1 || data == 3 || data == 6) {
      result.status = Illegal(i + data);
      return result;
    }
    // Moves the characters read to the top of the 40 bits. For NBUQ==== data is 4, so the shift is
    // 20 and 4 * 5 / 8 gives 2 bytes.
    block <<= 5 * (8 - data);
    const std::size_t bytes = data * 5 / 8;
    for (std::size_t k = 0; k < bytes; ++k) {
      out.push_back(static_cast<char>((block >> (32 - 8 * k)) & 0xff));
    }
  }
  return result;
}

std::string DecodeFileName(std::string_view file_name) {
  // Cuts at the first dot, so anything after it is ignored; without a dot the whole name is
  // decoded. The status is dropped, so a bad name yields the groups decoded before the error.
  const std::size_t dot = file_name.find('.');
  return decodeFromBase32(file_name.substr(0, dot)).text;
}

std::string LowerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  std::size_t i = 0;
  while (i < name.size()) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n =
        utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(name.size() - i), &cp);
    // Replaces a single byte and resumes at the next one, so each undecodable byte becomes its own
    // U+FFFD.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string FileName(std::string_view name) { return encodeToBase32(LowerName(name)) + ".json"; }

bool IsPageFileName(std::string_view file_name) {
  if (!file_name.ends_with(".json")) return false;
  const std::string_view base = file_name.substr(0, file_name.size() - 5);
  if (base.find('.') != std::string_view::npos) return false;
  Base32Decoded decoded = decodeFromBase32(base);
  // Encoding again accepts only the spelling that FileName would write. MZ====== decodes to "f"
  // just as MY====== does, but "f" encodes to MY======, so the first is refused. A bare ".json"
  // passes as the empty name.
  return decoded.status.ok() && encodeToBase32(decoded.text) == base;
}

}  // namespace velto::page
