// Fuzz target for opening sealed page texts: the stored text of an encrypted page comes from
// a file anyone with access to the data folder may have changed.
//
// The input is split at its first NUL into a plaintext and a passphrase. Opening the raw
// input as a sealed text must fail cleanly (it cannot authenticate). Sealing the plaintext
// and opening it again must give it back; the sealed text with one digit changed, cut short
// or under another passphrase must be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encrypt/encrypt.h"
#include "encrypt/hex.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velto::encrypt;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view plaintext = input.substr(0, nul);
  const std::string_view passphrase =
      nul == std::string_view::npos ? std::string_view("p") : input.substr(nul + 1);

  Check(!DecryptString(input, passphrase).ok());
  auto hex = HexDecode(input);
  if (hex.ok()) Check(HexEncode(*hex).size() == input.size());

  auto sealed = EncryptString(plaintext, passphrase);
  Check(sealed.ok() && sealed->size() == 2 * (28 + plaintext.size()));
  auto opened = DecryptString(*sealed, passphrase);
  Check(opened.ok() && *opened == plaintext);

  std::string changed = *sealed;
  const size_t at = plaintext.size() % changed.size();
  changed[at] = changed[at] == '0' ? '1' : '0';
  Check(!DecryptString(changed, passphrase).ok());
  Check(!DecryptString(std::string_view(*sealed).substr(0, sealed->size() - 2), passphrase).ok());
  Check(!DecryptString(*sealed, std::string(passphrase) + "x").ok());
  return 0;
}
