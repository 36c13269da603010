#include "apps/desktop/desktop_start.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "apps/desktop/app_context.h"
#include "apps/desktop/bridge/bridge_server.h"
#include "apps/desktop/bridge/ipc_marker.h"
#include "apps/desktop/commands/all_commands.h"
#include "apps/desktop/commands/pending_writes.h"
#include "apps/desktop/config/persisted_config.h"
#include "apps/desktop/native_messaging/host_registration.h"
#include "apps/desktop/state/app_state.h"
#include "core/common/clock.h"
#include "platform/clipboard/auto_clear.h"
#include "platform/clipboard/gtk_clipboard.h"
#include "platform/shell/desktop_shell.h"

namespace kitewharf::app {
namespace {

// The page's address fragment after an auto-lock: the page started afresh shows why it is locked.
constexpr std::string_view kAutoLockedFragment = "auto-locked";

platform::ShellOptions shell_options(const AppContext& context, AppState& state, Dispatcher& dispatcher,
                                     boost::asio::thread_pool& runtime,
                                     std::shared_ptr<const platform::DesktopShell::PageRestart> restart,
                                     std::shared_ptr<platform::AutoClearClipboard> clipboard,
                                     std::chrono::nanoseconds clipboard_clear_delay, bool automation,
                                     bool gl_painting) {
  platform::ShellOptions options;
  options.gl_painting = gl_painting;
  options.program_name = "kitewharf";
  options.title = std::string(context.window.title);
  options.width = context.window.width;
  options.height = context.window.height;
  options.min_width = context.window.min_width;
  options.min_height = context.window.min_height;
  options.start_path = std::string(context.window.start_page);
  options.content_security_policy = std::string(context.content_security_policy);
  options.icon_rgba = context.icon_rgba;
  options.icon_size = context.icon_size;
  const EmbeddedAssets* assets = context.assets;
  options.assets = [assets](std::string_view path) -> std::optional<platform::ShellAsset> {
    auto bytes = assets->get(path);
    if (!bytes) return std::nullopt;
    return platform::ShellAsset{std::move(*bytes), std::string(asset_content_type(path))};
  };
  options.policy = context.policy;
  options.app_info = {std::string(context.name), std::string(context.version),
                      std::string(context.identifier)};
  options.commands = [&dispatcher, restart](const std::string& name, nlohmann::json args,
                                            const platform::PageReply& reply) -> bool {
    return dispatcher.invoke_handler(
        CommandCall{name, CommandPayload(std::move(args)), [reply, restart](CommandAnswer answer) {
                      // The session's lock hook starts the page afresh; a page told of an auto-lock is
                      // started with the notice (the answer itself may not reach the page before it goes).
                      static const std::string auto_locked = "\"" + std::string(session::kAutoLockedMarker);
                      if (!answer.ok && answer.json.starts_with(auto_locked) && *restart)
                        (*restart)(kAutoLockedFragment);
                      reply(answer.ok, std::move(answer.json));
                    }});
  };
  // The page's own copies (pairing codes) are cleared like a copied password.
  options.copy_text = [clipboard = std::move(clipboard),
                       clipboard_clear_delay](std::string_view text) -> std::optional<std::string> {
    auto copied = platform::copy_secret_to_clipboard(*clipboard, text, clipboard_clear_delay);
    if (!copied) return copied.error();
    return std::nullopt;
  };
  // A page whose process ended (a crash, the memory killer) is locked like a page that locks:
  // the lock, on the command threads (it waits for the session's slot), starts the page afresh
  // through the lock hook; a page lost while locked is started afresh all the same. The lock
  // counts even with the slot empty, so that an unlock the lost page asked for, its key still
  // being derived, installs nothing when it comes later (its count was taken as its call
  // arrived, before this loss).
  options.page_lost = [&state, &runtime, restart] {
    boost::asio::post(runtime, [&state, restart] {
      state.session.lock().end_session();
      if (*restart) (*restart)({});
    });
  };
  options.automation = automation;
  return options;
}

// The browser bridge: the stale marker removed, its removal at SIGTERM, SIGHUP and SIGINT
// arranged, the token made, the listener bound on 127.0.0.1, the marker written. Any failure writes one line
// and leaves the program without the bridge (the host then answers "not running").
std::unique_ptr<bridge::BridgeServer> start_bridge(AppState& state, std::ostream& errors) {
  bridge::remove_ipc_marker();
  bridge::remove_ipc_marker_on_termination_signals();
  const std::string& token = bridge::ipc_auth_token();
  auto server = std::make_unique<bridge::BridgeServer>(state.session);
  auto port = server->start();
  if (!port) {
    errors << "Failed to bind IPC loopback socket: " << format_vault_error(port.error()) << '\n'
           << std::flush;
    return nullptr;
  }
  if (auto written = bridge::write_ipc_marker(
          *port, token, static_cast<std::uint32_t>(::getpid()),
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, system_clock().now_ms())));
      !written) {
    errors << "Failed to write IPC marker file at " << bridge::ipc_marker_path().string() << ": "
           << format_vault_error(written.error()) << '\n'
           << std::flush;
    server->stop();
    return nullptr;
  }
  return server;
}

// Under automation only, KITEWHARF_TEST_CLIPBOARD_CLEAR_SECONDS (1 to 30) shortens the time a
// copied password stays on the clipboard, so that the end-to-end tests can watch it go. A
// normal start always uses the full delay, whatever the environment says.
std::chrono::nanoseconds clipboard_delay(bool automation) {
  const char* raw = automation ? std::getenv("KITEWHARF_TEST_CLIPBOARD_CLEAR_SECONDS") : nullptr;
  if (raw == nullptr) return platform::kSecretClipboardDelay;
  int seconds = 0;
  const std::string_view text(raw);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 ||
      seconds > platform::kSecretClipboardDelay.count()) {
    return platform::kSecretClipboardDelay;
  }
  return std::chrono::seconds(seconds);
}

// Under automation only, KITEWHARF_TEST_CLOCK_AHEAD_FILE names a file holding a count of
// seconds by which the clock that measures the vault's idle time runs ahead of the steady
// clock (read at every reading; a missing or unreadable file counts as 0), so that the
// end-to-end tests can let the idle time pass without waiting for it. A normal start always
// measures on the steady clock, whatever the environment says.
class ClockAheadByFile final : public MonotonicClock {
 public:
  explicit ClockAheadByFile(std::string file) : file_(std::move(file)) {}
  [[nodiscard]] std::chrono::nanoseconds now() const override {
    long long seconds = 0;
    std::ifstream in(file_);
    if (!(in >> seconds) || seconds < 0) seconds = 0;
    return steady_clock().now() + std::chrono::seconds(seconds);
  }

 private:
  std::string file_;
};

const MonotonicClock& idle_clock(bool automation) {
  const char* file = automation ? std::getenv("KITEWHARF_TEST_CLOCK_AHEAD_FILE") : nullptr;
  if (file == nullptr || *file == '\0') return steady_clock();
  static const ClockAheadByFile ahead{std::string(file)};  // outlives every session
  return ahead;
}

}  // namespace

int run_desktop(const EmbeddedAssets& assets, const DesktopStartOptions& start, std::ostream& errors) {
  const bool gl_painting = platform::prepare_shell_process();  // before the threads below start
  AppState state;
  boost::asio::thread_pool runtime(4);
  Dispatcher dispatcher(
      state, [&runtime](std::function<void()> task) { boost::asio::post(runtime, std::move(task)); });
  auto clipboard = std::make_shared<platform::AutoClearClipboard>(
      std::make_shared<platform::GtkClipboardBackend>(), platform::thread_timer(), errors);

  auto context = build_app_context(assets);
  if (!context) {
    errors << context.error() << '\n' << std::flush;
    return kFatalExitCode;
  }
  // The window comes first: its page starts loading in a process of its own, which takes far
  // longer than the commands, the registration and the bridge below, set up meanwhile. The
  // page's calls and the bridge's requests are served once the main loop runs, after all of them.
  // Set once the shell exists, before its main loop delivers the first call.
  auto restart = std::make_shared<platform::DesktopShell::PageRestart>();
  auto shell = platform::DesktopShell::create(shell_options(*context, state, dispatcher, runtime, restart,
                                                            clipboard, clipboard_delay(start.automation),
                                                            start.automation, gl_painting));
  if (!shell) {
    errors << "error while building the application: " << shell.error() << '\n' << std::flush;
    return kFatalExitCode;
  }
  // Every lock, whoever locks (the page, the guard's auto-lock, the browser bridge), starts the
  // page afresh in a new web process: the old page's script heap, fields and buffers, with every
  // copy of the master password and the entries it was shown, go with the old process.
  *restart = (*shell)->page_restart();
  state.session.on_locked([page_restart = *restart] { page_restart({}); });

  CommandPlaces places{SettingsPlaces{persisted_config_path()},
                       EntryToolPlaces{clipboard, clipboard_delay(start.automation)}};
  places.auth.services.monotonic = &idle_clock(start.automation);
  places.relay_sync.spawn = [&runtime](std::function<void()> task) {
    boost::asio::post(runtime, std::move(task));
  };
  add_all_commands(dispatcher, places);
  // What exports killed with an earlier run left (a CSV export's plaintext copy) goes now, on
  // the runtime's threads: a slow folder never holds up the window.
  if (places.settings.config_file) {
    boost::asio::post(runtime, [record = places.settings.config_file->parent_path() /
                                         kPendingWritesFileName] { clear_killed_writes(record); });
  }

  if (auto installed = install_native_host(); !installed) {
    errors << "[Kitewharf] native host registration skipped: " << installed.error() << '\n' << std::flush;
  }
  std::unique_ptr<bridge::BridgeServer> bridge = start_bridge(state, errors);
  // The marker goes when this function ends: at the window's close, and on a fatal error too
  // (a marker naming a port no one serves only makes hosts try it).
  struct MarkerRemoval {
    ~MarkerRemoval() { bridge::remove_own_ipc_marker(); }
  } marker_removal;

  const int code = (*shell)->run();
  if (bridge) bridge->stop();
  runtime.join();
  return code;
}

}  // namespace kitewharf::app
