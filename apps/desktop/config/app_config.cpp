/*
 * Holds the two larger constants of the application's configuration: the list of host operations
 * open to the page, and the pixels of the window icon. The list is written out by hand, while the
 * icon is computed from a formula during compilation. Both live in static storage, and callers get
 * read-only spans over them, so nothing is copied or built at start.
 */
#include "apps/desktop/config/app_config.h"

namespace kitewharf::app {
namespace {

// The resolved allow-list, facility by facility.
constexpr std::array<std::string_view, 95> kHostOperations{
    // app (core:app:default)
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|version", "plugin:app|shell_version",
    // clipboard-manager (allow-read-text, allow-write-text)
    "plugin:clipboard-manager|read_text", "plugin:clipboard-manager|write_text",
    // dialog (default)
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // event (core:event:default)
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image (core:image:default)
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu (core:menu:default)
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // opener (default)
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    // path (core:path:default)
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources (core:resources:default)
    "plugin:resources|close",
    // tray (core:tray:default)
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // webview (core:webview:default)
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position", "plugin:webview|webview_size",
    // window (core:window:default)
    "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|theme", "plugin:window|title"};

// A kite-blue square with a lighter diamond in the middle.
constexpr std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> make_icon() {
  // The size is fixed by kWindowIconSize, with four bytes for each pixel; the loops below fill
  // every one of them.
  std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> pixels{};
  for (int y = 0; y < kWindowIconSize; ++y) {
    for (int x = 0; x < kWindowIconSize; ++x) {
      // Distances from the centre are doubled to stay whole, because the centre of an even-sized
      // icon lies between two pixels. With size 16, x = 0 gives -15, x = 7 gives -1, x = 8 gives 1
      // and x = 15 gives 15, so both halves mirror each other.
      const int dx = x * 2 + 1 - kWindowIconSize;
      const int dy = y * 2 + 1 - kWindowIconSize;
      // The sum of the two absolute distances draws a diamond. With size 16 the limit is 14: row 0
      // has |dy| = 15 and gets no diamond pixel, row 1 has |dy| = 13 and gets x = 7 and 8, and row
      // 7 has |dy| = 1 and gets x = 1 to 14.
      const bool diamond = (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy) <= kWindowIconSize - 2;
      // Rows follow one another from the top without padding: x = 3, y = 2 starts at byte (2 * 16
      // + 3) * 4 = 140.
      const std::size_t at = static_cast<std::size_t>((y * kWindowIconSize + x) * 4);
      // Bytes go in the order red, green, blue, alpha, as the accessor's name promises its
      // callers.
      pixels[at + 0] = diamond ? 0xd8 : 0x1f;
      pixels[at + 1] = diamond ? 0xec : 0x5f;
      pixels[at + 2] = diamond ? 0xff : 0xa8;
      pixels[at + 3] = 0xff;
    }
  }
  return pixels;
}

// Being constexpr, the array is filled by the compiler, and a mistake such as an index past its
// end would stop the build.
constexpr auto kIcon = make_icon();

}  // namespace

// The span stays valid for the whole run, as the array and the literals its views point to are
// static.
std::span<const std::string_view> host_operation_allow_list() { return kHostOperations; }

// Also a view of static data: callers may keep it but must not free it.
std::span<const std::uint8_t> default_window_icon_rgba() { return kIcon; }

}  // namespace kitewharf::app
