/*
 * Converts bytes to hexadecimal text and back, with the decoder checking all digits before it
 * builds any output.
 */
#include "encrypt/hex.h"

namespace velto::encrypt {
namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte such as 0xff would be negative and index outside the table.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  // After this pass the decoding loop can combine nibbles without testing for -1: 'D' and 'E' give
  // 13 << 4 | 14, which is 0xde.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (Nibble(hex[i]) < 0) return Error{"invalid hex digit at position " + std::to_string(i)};
  }
  if (hex.size() % 2 != 0) return Error{"odd length hex string"};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(Nibble(hex[2 * i]) << 4 | Nibble(hex[2 * i + 1]));
  }
  return out;
}

}  // namespace velto::encrypt
