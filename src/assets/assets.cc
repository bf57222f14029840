/*
 * Looks up assets by name or by fixed index and inflates their stored gzip streams with zlib. Both
 * routes end in an index into kStoredAssets: names go through a hash table built once, while the
 * generated accessors use enum constants. Decompressed passes the entry to Decompress, which
 * returns either the whole content or an error. AssetPlain alone keeps inflated bytes, in one slot
 * per index. The shared tables are created on first use and never freed, so views into them stay
 * valid during program exit.
 */
#include "assets/assets.h"

#include <utf8proc.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "assets/stored.h"

namespace velto::assets {
namespace {

using internal::kStoredAssetCount;
using internal::kStoredAssets;

// Each value is used as an index into kStoredAssets, so the stored table must keep the order of
// asset_list.inc; otherwise an accessor would return another asset's bytes.
enum AssetIndex : std::size_t {
#define VELTO_ASSET(accessor, name, source, transform) k_##accessor,
#include "assets/asset_list.inc"
#undef VELTO_ASSET
  kAssetIndexEnd
};

// The keys are views of the stored names, not copies. The function-local static makes the first
// build thread-safe, and later calls only read. If a name occurred twice, emplace would keep the
// first entry.
const std::unordered_map<std::string_view, std::size_t>& Table() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::size_t>();
    t->reserve(kStoredAssetCount);
    for (std::size_t i = 0; i < kStoredAssetCount; ++i) t->emplace(kStoredAssets[i].name, i);
    return t;
  }();
  return *table;
}

Error ReadError(std::string_view name, std::string_view reason) {
  return Error{"Read " + Quote(name) + ": " + std::string(reason)};
}

// Tests the two gzip magic bytes and method 8, deflate. The casts matter where char is signed:
// 0x8b would otherwise compare as a negative number.
bool IsGzipHeaderStart(std::string_view in) {
  return in.size() >= 3 && static_cast<unsigned char>(in[0]) == 0x1f &&
         static_cast<unsigned char>(in[1]) == 0x8b && static_cast<unsigned char>(in[2]) == 8;
}

// The size the stream claims in its last four bytes (ISIZE), capped so that a damaged trailer
// cannot make us reserve a huge buffer.
std::size_t SizeHint(std::string_view in) {
  // The smallest gzip member has a 10-byte header and an 8-byte trailer; anything shorter has no
  // size to read.
  if (in.size() < 18) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
  // ISIZE is little-endian: bytes 00 10 00 00 give 4096. The last byte is widened first because
  // shifting it by 24 as an int could reach the sign bit.
  std::uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return std::min<std::size_t>(n, 64u << 20);
}

Result<std::string> Decompressed(std::size_t index) {
  return Decompress(kStoredAssets[index].name, kStoredAssets[index].gzip);
}

// Writes exactly `digits` lower-case digits, highest first, with leading zeros: value 10 with 4
// digits gives 000a. Higher bits that do not fit are dropped.
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 15]);
}

bool IsPrintable(utf8proc_int32_t cp) {
  // Space needs its own test because its category, like that of other space characters, is not in
  // the list below. A no-break space therefore gets escaped.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

void BuildAssetTable() { (void)Table(); }

Result<std::string> Asset(std::string_view name) {
  const auto& table = Table();
  auto it = table.find(name);
  if (it == table.end()) return Error{"Asset " + std::string(name) + " not found"};
  return Decompressed(it->second);
}

std::optional<std::string_view> AssetGzip(std::string_view name) {
  const auto& table = Table();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return kStoredAssets[it->second].gzip;
}

std::optional<std::string_view> AssetPlain(std::string_view name) {
  struct Slot {
    std::once_flag once;
    std::optional<std::string> bytes;
  };
  // Allocated once and never freed, because callers hold views into the slots. The slots share the
  // index order of kStoredAssets.
  static Slot* const slots = new Slot[kStoredAssetCount];
  const auto& table = Table();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  Slot& slot = slots[it->second];
  // Concurrent first callers for one asset wait for a single decompression; other assets are not
  // held up. A stream that fails leaves the slot empty and is not tried again, so later calls also
  // give nullopt.
  std::call_once(slot.once, [&] {
    Result<std::string> bytes = Decompressed(it->second);
    if (bytes.ok()) slot.bytes = std::move(*bytes);
  });
  if (!slot.bytes) return std::nullopt;
  return std::string_view(*slot.bytes);
}

const std::vector<std::string_view>& AssetNames() {
  static const auto* names = [] {
    auto* v = new std::vector<std::string_view>();
    for (std::size_t i = 0; i < kStoredAssetCount; ++i) v->push_back(kStoredAssets[i].name);
    return v;
  }();
  return *names;
}

std::string contentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {".css", "text/css"},
      {".jpg", "image/jpeg"},
      {".png", "image/png"},
      {".js", "application/javascript"},
  };
  // The order of the rules decides, not the position in the name: "a.js.css" is text/css because
  // .css is tested first.
  for (const auto& [text, type] : kRules) {
    if (name.find(text) != std::string_view::npos) return std::string(type);
  }
  return "text/html";
}

Result<std::string> Decompress(std::string_view name, std::string_view gzip) {
  if (gzip.empty()) return ReadError(name, "EOF");
  // A gzip header alone takes 10 bytes, so a shorter input is reported as cut off before its magic
  // bytes are checked.
  if (gzip.size() < 10) return ReadError(name, "unexpected EOF");
  if (!IsGzipHeaderStart(gzip)) return ReadError(name, "gzip: invalid header");

  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and verify its CRC and length.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return ReadError(name, "gzip: out of memory");
  // Frees the inflate state on every return below.
  struct Closer {
    z_stream* zs;
    ~Closer() { inflateEnd(zs); }
  } closer{&zs};

  std::string out;
  out.reserve(SizeHint(gzip));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  zs.avail_in = static_cast<uInt>(gzip.size());
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    std::size_t used = out.size();
    out.resize(used + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(kChunk);
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Trims the chunk to what inflate wrote: with avail_out at 65000, 536 of the 65536 bytes stay.
    out.resize(used + (kChunk - zs.avail_out));
    if (rc == Z_STREAM_END) {
      // Success is returned only here, once a member has ended and no input is left, which is why
      // partial content cannot get out.
      if (zs.avail_in == 0) return out;
      // Another gzip member follows, as in a concatenated stream.
      std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (!IsGzipHeaderStart(rest)) return ReadError(name, "gzip: invalid header");
      // The reset keeps next_in and avail_in, so the next pass starts at the following member and
      // appends to the same output.
      if (inflateReset(&zs) != Z_OK) return ReadError(name, "gzip: invalid header");
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      // zlib uses one code for all bad data, so its message text is what separates checksum,
      // header and deflate errors.
      std::string_view msg = zs.msg != nullptr ? zs.msg : "";
      if (msg == "incorrect data check" || msg == "incorrect length check") {
        return ReadError(name, "gzip: invalid checksum");
      }
      if (msg.find("header") != std::string_view::npos) {
        return ReadError(name, "gzip: invalid header");
      }
      return ReadError(name, "flate: corrupt input");
    }
    if (rc == Z_MEM_ERROR) return ReadError(name, "gzip: out of memory");
    // Room left in the output with no input remaining means the stream stopped early. A completely
    // filled chunk is not an error: the loop goes round again with a new one.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      return ReadError(name, "unexpected EOF");
    }
    if (rc != Z_OK) return ReadError(name, "flate: corrupt input");
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Escapes just one byte and resumes at the next, so valid text after a bad byte is kept: bytes
    // C3 28 give \xc3 followed by an opening parenthesis.
    if (n <= 0 || cp < 0) {
      out += "\\x";
      AppendHex(out, *p, 2);
      ++p;
      --left;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrintable(cp)) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < ' ' || cp == 0x7f) {
            out += "\\x";
            AppendHex(out, static_cast<std::uint32_t>(cp), 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<std::uint32_t>(cp), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<std::uint32_t>(cp), 8);
          }
      }
    }
    p += n;
    left -= n;
  }
  out.push_back('"');
  return out;
}

// Accessors go straight to their index, with no name lookup and so no "not found" error.
#define VELTO_ASSET(accessor, name, source, transform) \
  Result<std::string> accessor() { return Decompressed(k_##accessor); }
#include "assets/asset_list.inc"
#undef VELTO_ASSET

// kAssetIndexEnd follows the last listed asset, so it equals the length of the list.
static_assert(kAssetIndexEnd > 0, "the asset list is empty");

}  // namespace velto::assets
