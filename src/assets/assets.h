// The files velto serves and reads at start (page template, style sheets, scripts, icons and
// word lists), stored inside the program gzip-compressed under path-like names such as
// "static/css/base-min.css". The table is fixed at build time by assets/asset_list.inc.
//
// Names are compared exactly: case matters, and no path cleaning is done (no leading slash,
// no "..", no backslashes). Every Asset read decompresses the asset again; only AssetPlain
// keeps the decompressed bytes.
//
// Thread safety: every function here may be called from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velto::assets {

// Builds the name lookup table. Optional (the first lookup builds it too); start-up calls it
// first so that no request pays for it.
void BuildAssetTable();

// The asset's bytes, in a new string on every call.
// Errors: "Asset <name> not found" (the name as given) when the table has no such name, or
// "Read <quoted name>: <reason>" when the stored stream does not decompress (never partial).
Result<std::string> Asset(std::string_view name);

// The stored gzip stream of an asset as it is, or nullopt when there is no such asset. The view
// points into the program's constant data and stays valid for the life of the process.
std::optional<std::string_view> AssetGzip(std::string_view name);

// The asset's bytes, decompressed on the first call for that name and kept for the life of
// the process (the assets are fixed at build time, so the bytes can never be stale); nullopt
// when there is no such asset or its stream does not decompress. For the static file replies,
// which would otherwise decompress the asset for every request; Asset itself still
// decompresses on every call. The view stays valid for the life of the process.
std::optional<std::string_view> AssetPlain(std::string_view name);

// Every asset name, in table order.
const std::vector<std::string_view>& AssetNames();

// The Content-Type for a name: the first of ".css" text/css, ".jpg" image/jpeg, ".png"
// image/png, ".js" application/javascript found anywhere in the name (a substring test, so
// "x.json" is application/javascript and "notes.css.png" is text/css); otherwise text/html.
// Used for asset names and for page names alike.
std::string contentType(std::string_view name);

// The common reader behind every accessor: decompresses one gzip stream (concatenated members
// are read in turn). Returns the bytes, or "Read <quoted name>: <reason>" for an invalid header,
// corrupt data, a bad checksum or a truncated stream; partial content is never returned.
Result<std::string> Decompress(std::string_view name, std::string_view gzip);

// `text` in double quotes with backslash escapes for quotes, backslashes and characters that
// are not printable (\n, \t, \xHH for bytes that are not UTF-8, \uHHHH ...), as Go's %q prints
// a string. Used for the name in read errors.
std::string Quote(std::string_view text);

// One accessor per asset, named after the asset with every slash, hyphen and dot replaced by an
// underscore: static_js_jquery_1_8_3_js() returns what Asset("static/js/jquery-1.8.3.js") does.
#define VELTO_ASSET(accessor, name, source, transform) Result<std::string> accessor();
#include "assets/asset_list.inc"
#undef VELTO_ASSET

}  // namespace velto::assets
