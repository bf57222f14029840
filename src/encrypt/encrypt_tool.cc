// Command-line access to sealing for the interop test:
//   encrypt_tool seal <passphrase hex> <plaintext hex>   prints the sealed text
//   encrypt_tool open <passphrase hex> <sealed text>     prints the plaintext in hex
// Exits 1 with the error on standard error when an operation fails, 2 on bad usage.
#include <cstdio>
#include <string>
#include <string_view>

#include "encrypt/encrypt.h"
#include "encrypt/hex.h"

int main(int argc, char** argv) {
  using namespace velto::encrypt;
  if (argc != 4) {
    std::fprintf(stderr, "usage: encrypt_tool seal|open <passphrase hex> <data>\n");
    return 2;
  }
  const std::string_view command = argv[1];
  auto passphrase = HexDecode(argv[2]);
  if (!passphrase.ok()) {
    std::fprintf(stderr, "bad passphrase hex: %s\n", passphrase.error().message.c_str());
    return 2;
  }
  velto::Result<std::string> out = velto::Error{"unknown command"};
  if (command == "seal") {
    auto plain = HexDecode(argv[3]);
    if (!plain.ok()) {
      std::fprintf(stderr, "bad plaintext hex: %s\n", plain.error().message.c_str());
      return 2;
    }
    out = EncryptString(*plain, *passphrase);
  } else if (command == "open") {
    out = DecryptString(argv[3], *passphrase);
    if (out.ok()) out = HexEncode(*out);
  }
  if (!out.ok()) {
    std::fprintf(stderr, "%s\n", out.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", out->c_str());
  return 0;
}
