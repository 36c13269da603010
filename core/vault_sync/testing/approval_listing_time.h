#pragma once
// Test support only (never linked into vault-core): how long one listing of a vault's approval
// folders takes, timed by the test itself, for flood tests whose bound must not depend on the
// machine's speed.

#include <chrono>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "core/vault/vault.h"
#include "core/vault_sync/approval_folders.h"

namespace kitewharf::vault_sync::testing {

// Lists the approval folders of the vault in `vault_folder` once, its diagnostics kept out of
// the test's output, and returns the time it took; a failed listing fails the test.
inline std::chrono::steady_clock::duration one_approval_listing(const std::filesystem::path& vault_folder) {
  std::ostringstream lines;
  vault::VaultServices quiet;
  quiet.diagnostics = &lines;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(list_sync_approvals(vault_folder, quiet)) << "the approval folders could not be listed";
  return std::chrono::steady_clock::now() - started;
}

}  // namespace kitewharf::vault_sync::testing
