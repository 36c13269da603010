/*
 * Finds embedded page files by path, decompresses one on demand and names its MIME type. `get`
 * builds on `find`, so both rely on the table being sorted by path.
 */
#include "apps/desktop/assets/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace kitewharf::app {

const EmbeddedAsset* EmbeddedAssets::find(std::string_view path) const {
  // The search yields the first path not less than the one asked for, which may be another path or
  // the end, hence the check below.
  auto it = std::lower_bound(table_.begin(), table_.end(), path,
                             [](const EmbeddedAsset& asset, std::string_view p) { return asset.path < p; });
  if (it == table_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
  const EmbeddedAsset* asset = find(path);
  if (asset == nullptr) return std::nullopt;
  std::string bytes(asset->size, '\0');
  std::size_t decoded = bytes.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(asset->compressed.size(), asset->compressed.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(bytes.data()));
  // A stream too long for the buffer fails to decode; one that ends early is caught by the size
  // comparison.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->size) return std::nullopt;
  return bytes;
}

std::string_view asset_content_type(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"},
      {".woff2", "font/woff2"},  {".ico", "image/x-icon"},
  };
  for (const auto& type : kTypes) {
    // The match is case-sensitive, so "/A.PNG" gets the octet-stream default.
    if (path.ends_with(type.extension)) return type.mime;
  }
  return "application/octet-stream";
}

}  // namespace kitewharf::app
