#pragma once
// The desktop shell: one GTK 3 window holding a WebKitGTK web view that shows the embedded
// page.
//
//   - The page is served from the shell's own URI scheme, kitewharf://app/<path>, out of the
//     asset source; the start page is sent with the Content-Security-Policy header. A path
//     the source does not hold answers 404.
//   - The page calls through the script-message handler "kitewharf" with replies
//     (page_call.h): host operations are checked against the allow-list, everything else
//     goes to the application's command handler. Answers may come from any thread; they
//     are handed to the main loop and delivered there, once.
//   - Links: a primary-button click without Alt or Meta on a link that opens a new window,
//     or any link clicked with Ctrl or Shift, opens http, https, mailto and tel addresses
//     with the desktop's opener instead of in the window. Every other navigation away from
//     the shell's own scheme is refused, so the window only ever shows the embedded page.
//   - The window: title, initial inner size, minimum inner size, centred, with its icon. The
//     page's local storage persists between runs (under the program name's data folder).
//   - Automation (`automation`): the web view is controlled by a WebDriver session
//     (WebKitWebDriver); used by the window tests only.
//
// Thread-safety: create and run on the main thread; nothing else is thread-safe except the
// replies handed to the command handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/shell/page_call.h"

namespace kitewharf::platform {

inline constexpr std::string_view kShellScheme = "kitewharf";
inline constexpr std::string_view kShellHost = "app";

struct ShellAsset {
  std::string bytes;
  std::string content_type;
};

struct ShellAppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

struct ShellOptions {
  std::string program_name;  // names the web view's persistent storage folder ("kitewharf")
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string start_path;  // "/index.html"
  std::string content_security_policy;
  std::span<const std::uint8_t> icon_rgba;  // square, icon_size x icon_size
  int icon_size = 0;
  std::function<std::optional<ShellAsset>(std::string_view path)> assets;
  HostOperationPolicy policy;
  ShellAppInfo app_info;
  AppCommandHandler commands;
  // Puts a text the page copies on the clipboard the program's way (kept out of clipboard
  // history and cleared again after a delay, see platform/clipboard/auto_clear.h). Answers the
  // error text, or nothing on success. Empty: the page's clipboard writes are not available.
  std::function<std::optional<std::string>(std::string_view text)> copy_text;
  // Called on the main loop when the page's web process ended without the shell asking (the
  // engine crashed, or the process was killed or stopped for its memory): the page is gone,
  // and the window shows nothing that works until a new page starts. It must lock what the
  // page had unlocked and then start the page afresh (page_restart); it may hand the work on
  // to another thread. Empty: the shell only starts the page afresh.
  std::function<void()> page_lost;
  bool automation = false;
  // Whether the web view composites through GL (what prepare_shell_process answered).
  bool gl_painting = true;
};

// Prepares the process for the shell; call it first, before any other thread starts (it may
// set environment variables, which the page's processes inherit). On a machine without a
// graphics device (has_gpu_device) the web view paints without GL (see create): GL there is
// software rasterisation, so compositing would only draw every frame twice on the CPU, and
// the start-up's probes of the software GL driver, which load the whole shader compiler in
// the program and again in the page's process, would be for nothing. So GDK's GL is turned
// off and the web view does not look for GPU buffer sharing. A value the environment already
// holds is kept.
// Answers whether the window paints through GL (ShellOptions::gl_painting).
[[nodiscard]] bool prepare_shell_process();

class DesktopShell {
 public:
  // Opens the display, builds the window (not yet shown) and starts loading the start page.
  // Fails with a text when GTK cannot start (no display).
  [[nodiscard]] static tl::expected<std::unique_ptr<DesktopShell>, std::string> create(ShellOptions options);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Shows the window and runs the main loop (which takes the page's calls) until the window
  // closes.
  // Returns the shell's exit code (0).
  int run();

  // A request to start the page afresh: the start page is loaded into a new view of the
  // window, in a new web process, with `#fragment` appended to its address when the fragment
  // is not empty; the old view is dropped, and its web process, with everything the old page
  // held (its script heap, its fields, its call buffers), ends with it. (To an automation
  // session the old view's page is a closed window, not a crashed page.) The function may be
  // called from any thread, also while the application's locks are held (it only hands the
  // request to the main loop, where it runs on the loop's next turn), and also after the
  // shell has gone (it then does nothing). Requests made before the main loop took the first
  // one start the page once; a non-empty fragment among them is kept.
  using PageRestart = std::function<void(std::string_view fragment)>;
  [[nodiscard]] PageRestart page_restart() const;

  struct Impl;

 private:
  explicit DesktopShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kitewharf::platform
