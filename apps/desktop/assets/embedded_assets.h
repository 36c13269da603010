#pragma once
// `EmbeddedAssets`: the web interface, built into the program. Every file of the built page
// is one Brotli stream (RFC 7932) under its absolute path ("/index.html", "/assets/..."),
// with its decompressed size; the table is sorted by path and made at build time by
// assets/tool/embed_assets_tool.cpp. Nothing is decompressed before the web view asks for a
// file, and the page needs no file beside the program and no network.
//
// The shell injects no inline scripts of its own and the page has none, so the page's
// content-security policy needs no script hashes.
//
// Thread-safety: the table is constant data; lookups may run on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kitewharf::app {

struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
  std::size_t size = 0;  // decompressed
};

class EmbeddedAssets {
 public:
  explicit constexpr EmbeddedAssets(std::span<const EmbeddedAsset> table) : table_(table) {}

  [[nodiscard]] std::span<const EmbeddedAsset> table() const { return table_; }
  // The record for `path`, or null.
  [[nodiscard]] const EmbeddedAsset* find(std::string_view path) const;
  // The file's decompressed bytes; nullopt when the path is not in the table or its stream
  // does not decompress to exactly the recorded size.
  [[nodiscard]] std::optional<std::string> get(std::string_view path) const;

 private:
  std::span<const EmbeddedAsset> table_;
};

// The MIME type served for a path, by its extension.
[[nodiscard]] std::string_view asset_content_type(std::string_view path);

// The built web interface (defined by the generated table, linked into the program).
[[nodiscard]] const EmbeddedAssets& embedded_ui_assets();

}  // namespace kitewharf::app
