#include "core/vault_sync/sync_notices.h"

#include <string_view>

#include "core/crdt/hlc.h"
#include "core/vault_sync/own_ops.h"

namespace kitewharf::vault_sync {

namespace {

// The quarantine reason of an operation stamped too far ahead starts with this, followed by
// the operation's wall time (core/sync/engine.h, step 8).
constexpr std::string_view kDriftReasonPrefix = "clock drift: op wall_time ";

}  // namespace

Result<std::optional<std::uint64_t>> clock_behind_ms(vault::Vault& vault) {
  KW_TRY_ASSIGN(
      store::Statement stmt,
      vault.db.prepare("SELECT MAX(CAST(substr(reason, length(?1) + 1) AS INTEGER)) FROM isolated_ops "
                       "WHERE substr(reason, 1, length(?1)) = ?1"));
  KW_TRY(stmt.bind_text(1, kDriftReasonPrefix));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row || stmt.column_is_null(0)) return std::optional<std::uint64_t>{};
  const std::int64_t newest = stmt.column_int64(0);
  const std::uint64_t now = crdt::hlc_current_ms(*vault.services.clock);
  if (newest <= 0 || static_cast<std::uint64_t>(newest) <= now + crdt::kMaxClockDriftMs) {
    return std::optional<std::uint64_t>{};  // it is taken in at the next sync that brings it
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(newest) - now);
}

std::string duration_text(std::uint64_t ms) {
  const std::uint64_t seconds = ms / 1000;
  return std::to_string(seconds / 86'400) + "d " + std::to_string(seconds / 3600 % 24) + "h " +
         std::to_string(seconds / 60 % 60) + "m " + std::to_string(seconds % 60) + "s";
}

Result<std::vector<std::string>> sync_notices(vault::Vault& vault) {
  std::vector<std::string> notices;
  KW_TRY_ASSIGN(const std::optional<std::uint64_t> behind, clock_behind_ms(vault));
  if (behind) {
    notices.push_back("clock behind: this device's clock is " + std::to_string(*behind) + " ms (" +
                      duration_text(*behind) +
                      ") behind changes from other devices, which wait until it is set right");
  }
  KW_TRY_ASSIGN(const std::optional<std::string> copy, own_copy_notice(vault));
  if (copy) {
    notices.push_back(*copy);
  } else if (vault.own_write_hold) {
    notices.push_back(format_vault_error(*vault.own_write_hold));
  }
  return notices;
}

}  // namespace kitewharf::vault_sync
