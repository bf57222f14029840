// The compressed asset data that the build generates (tools/embed_assets.py). Internal to
// velto_assets; use assets/assets.h.
#pragma once

#include <cstddef>
#include <string_view>

namespace velto::assets::internal {

struct StoredAsset {
  std::string_view name;  // asset name, e.g. "static/css/base-min.css"
  std::string_view gzip;  // the gzip stream (RFC 1952) as stored
};

// In table order; defined in the generated assets_data.cc.
extern const StoredAsset kStoredAssets[];
extern const std::size_t kStoredAssetCount;

}  // namespace velto::assets::internal
