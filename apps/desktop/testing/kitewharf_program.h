#pragma once
// Test support only: where the build left the `kitewharf` program, for the tests that run it as
// a child process (testing/child_process.h).

#include <filesystem>

namespace kitewharf::app::testing {

inline const std::filesystem::path& kitewharf_executable() {
  static const std::filesystem::path path = std::filesystem::path(KW_BINARY_DIR) / "apps/desktop/kitewharf";
  return path;
}

}  // namespace kitewharf::app::testing
