#pragma once
// The desktop role, from the registration refresh to the end of the window's event loop:
//   1. refresh the native-messaging registration; a failure writes "[Kitewharf] native host
//      registration skipped: {}" and goes on;
//   2. create the empty session slot (the shared state of the commands);
//   3. set up the browser bridge;
//   4. fill the dispatcher with every command group and build the shell's options;
//   5. build the application context on an 8 MiB-stack thread;
//   6. build the shell (a failure is fatal: exit code 101 after an error line);
//   7. run the event loop on this thread until the window closes.
// Asynchronous commands run on a small thread pool owned by this function.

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
