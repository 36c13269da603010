// The kitewharf executable: one program with three roles (program_role.h): installer of the
// browser registration, native-messaging host, or the desktop application.

#include <signal.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "apps/desktop/assets/embedded_assets.h"
#include "apps/desktop/bridge/ipc_marker.h"
#include "apps/desktop/desktop_start.h"
#include "apps/desktop/native_messaging/host_loop.h"
#include "apps/desktop/native_messaging/host_registration.h"
#include "apps/desktop/program_role.h"
#include "apps/desktop/wiping_heap.h"
#include "core/crypto/crash_wipe.h"

namespace {

using namespace kitewharf::app;

// The desktop application, as its marker file tells (read anew for every message).
DesktopLocator marker_locator() {
  return []() -> tl::expected<DesktopEndpoint, std::string> {
    auto marker = kitewharf::bridge::read_ipc_marker(kitewharf::system_clock());
    if (!marker) return tl::unexpected(kitewharf::format_vault_error(marker.error()));
    return DesktopEndpoint{marker->port, std::move(marker->auth_token), marker->pid};
  };
}

}  // namespace

int main(int argc, char** argv) {
  kitewharf::crypto::install_secret_wipe_hook();

  std::vector<std::string_view> args(argv, argv + argc);
  std::optional<std::filesystem::path> executable;
  if (auto exe = current_exe_path()) executable = std::move(*exe);

  switch (choose_program_role(args, executable)) {
    case ProgramRole::InstallNativeHost:
      if (auto done = install_native_host(); !done) {
        std::cerr << "native host install failed: " << done.error() << '\n';
        return 1;
      }
      std::cout << "native host registration updated\n";
      return 0;
    case ProgramRole::UninstallNativeHost:
      if (auto done = uninstall_native_host(); !done) {
        std::cerr << "native host uninstall failed: " << done.error() << '\n';
        return 1;
      }
      std::cout << "native host registration removed\n";
      return 0;
    case ProgramRole::NativeMessagingHost:
      // A browser that closes its end of the pipe must end the loop with an error line, not a signal.
      ::signal(SIGPIPE, SIG_IGN);
      run_native_messaging_host(marker_locator(), std::cerr);
      return 0;
    case ProgramRole::Desktop:
      break;
  }
  // The window's web engine holds the text of the field being typed into: its freed blocks
  // must be wiped like the program's own.
  restart_with_engine_on_c_heap(argv);
  DesktopStartOptions options;
  for (std::string_view arg : args) {
    if (arg == "--automation") options.automation = true;
  }
  return run_desktop(embedded_ui_assets(), options, std::cerr);
}
