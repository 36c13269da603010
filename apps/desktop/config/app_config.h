#pragma once
// The application's fixed configuration: identity, the one window, the page's
// content-security policy, the host operations the page may call and the addresses the
// opener may open. Nothing here is read from a file or changed at run time.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kitewharf::app {

inline constexpr std::string_view kProductName = "Kitewharf";
inline constexpr std::string_view kAppVersion = "1.1.9";
inline constexpr std::string_view kAppIdentifier = "com.kitewharf.desktop";
inline constexpr std::string_view kPackageName = "kitewharf-desktop";

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view start_page;  // path in the embedded assets
  int width;
  int height;
  int min_width;
  int min_height;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .title = "Kitewharf",
    .start_page = "/index.html",
    .width = 1024,
    .height = 700,
    .min_width = 800,
    .min_height = 500,
};

// Sent with the page as its Content-Security-Policy header: scripts, styles, fonts, data and
// connections only from the page's own origin, inline styles allowed, images also from data:
// and blob: addresses.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:";

// The host operations the window "main" may call, each "plugin:" + facility + "|" + command
// (95 names). Every other "plugin:" call from the page is refused.
[[nodiscard]] std::span<const std::string_view> host_operation_allow_list();

// The address patterns the opener may open ("*" matches any rest of the address).
inline constexpr std::array<std::string_view, 4> kOpenerUrlScope{"mailto:*", "tel:*", "http://*",
                                                                 "https://*"};

// The built-in 16 x 16 RGBA window icon (1,024 bytes, every pixel opaque).
inline constexpr int kWindowIconSize = 16;
[[nodiscard]] std::span<const std::uint8_t> default_window_icon_rgba();

}  // namespace kitewharf::app
