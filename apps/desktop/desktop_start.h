#pragma once
// The desktop role, from the shell's process set-up to the end of the window's event loop:
//   1. prepare the shell's process (before any thread starts), create the shared state (the
//      empty session slot, the relay sync gate, the peer-to-peer state), the dispatcher, the
//      four-thread pool the asynchronous commands run on, and the clipboard;
//   2. build the application context (a failure is fatal: exit code 101 after its line);
//   3. build the shell, whose window and page start loading at once in a process of their own
//      (a failure is fatal: exit code 101 after "error while building the application: {}"),
//      and make every lock of the session start the page afresh;
//   4. fill the dispatcher with every command group;
//   5. refresh the native-messaging registration; a failure writes "[Kitewharf] native host
//      registration skipped: {}" and goes on;
//   6. set up the browser bridge; a failure writes one line and goes on without it;
//   7. run the event loop on this thread until the window closes (the page's calls and the
//      bridge's requests are served from here on), then stop the bridge, wait for the
//      asynchronous commands and remove the bridge marker.

#include <ostream>

#include "apps/desktop/assets/embedded_assets.h"

namespace kitewharf::app {

inline constexpr int kFatalExitCode = 101;

struct DesktopStartOptions {
  bool automation = false;  // the window is driven by a WebDriver session (tests)
};

// Runs the desktop role; returns the process's exit code.
[[nodiscard]] int run_desktop(const EmbeddedAssets& assets, const DesktopStartOptions& options,
                              std::ostream& errors);

}  // namespace kitewharf::app
