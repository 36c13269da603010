#include "core/vault_sync/sync_notices.h"

#include <algorithm>
#include <string_view>

#include "core/crdt/hlc.h"
#include "core/vault/settings.h"
#include "core/vault_sync/own_ops.h"
#include "core/vault_sync/relay_gaps.h"

namespace kitewharf::vault_sync {

namespace {

// The quarantine reason of an operation stamped too far ahead starts with this, followed by
// the operation's wall time (core/sync/engine.h, step 8).
constexpr std::string_view kDriftReasonPrefix = "clock drift: op wall_time ";

std::string forged_copy_text(const vault::Vault& vault, const RelayForgedCopy& copy) {
  const std::string seq = std::to_string(copy.seq);
  if (copy.device == vault.device_id) {
    return "the relay holds an operation at this device's seq " + seq +
           " that this device never signed: devices that sync only through the relay get none of this "
           "device's changes from seq " +
           seq + " on";
  }
  return "the relay holds an operation of device " + copy.device.to_string() + " at seq " + seq +
         " that the device never signed: devices that sync only through the relay get none of its changes "
         "from seq " +
         seq + " on";
}

// The revoked devices of a vault that syncs through a relay (a relay URL is set, or a pull
// was applied): each still holds the relay token.
Result<std::uint64_t> revoked_relay_writers(vault::Vault& vault) {
  KW_TRY_ASSIGN(const std::optional<std::string> url, vault::load_relay_url(vault));
  if (!url) {
    KW_TRY_ASSIGN(const std::optional<crdt::VersionVector> served, vault::relay_served_vector(vault));
    if (!served) return std::uint64_t{0};
  }
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("SELECT COUNT(*) FROM devices WHERE revoked != 0"));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::uint64_t{0};
  return static_cast<std::uint64_t>(std::max<std::int64_t>(stmt.column_int64(0), 0));
}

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
  KW_TRY_ASSIGN(const std::vector<RelayForgedCopy> forged, relay_forged_copies(vault));
  for (const RelayForgedCopy& held : forged) notices.push_back(forged_copy_text(vault, held));
  KW_TRY_ASSIGN(const std::uint64_t revoked, revoked_relay_writers(vault));
  if (revoked > 0) {
    notices.push_back("a revoked device still writes to the relay: the relay token cannot be changed, so " +
                      std::to_string(revoked) +
                      (revoked == 1 ? " revoked device keeps" : " revoked devices keep") +
                      " write access to it and can hold back changes from devices that sync only through it");
  }
  return notices;
}

}  // namespace kitewharf::vault_sync
