#include "core/vault_sync/sync_notices.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "core/crdt/hlc.h"
#include "core/store/statement_cache.h"
#include "core/store/typed_column.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/revocation.h"
#include "core/vault/local_write.h"
#include "core/vault/settings.h"
#include "core/vault_sync/lost_admission.h"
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

std::string id_list(const std::vector<Uuid>& ids) {
  std::string text;
  for (const Uuid& id : ids) {
    if (!text.empty()) text += ", ";
    text += id.to_string();
  }
  return text;
}

// Every pair of devices whose logged revocations answer each other (core/sync/revocation.h,
// R17), each pair once, the lower id first.
Result<std::set<std::pair<Uuid, Uuid>>> mutual_pairs(vault::Vault& vault) {
  std::set<std::pair<Uuid, Uuid>> pairs;
  store::StatementCache sql(vault.db);
  // Both devices of a pair stay revoked: with fewer than two standing revocations there is no
  // pair, and the log (read whole, there is no index by kind) is not scanned at every status.
  {
    KW_TRY_ASSIGN(const auto revocations, sync::load_revocations(sql));
    if (revocations.size() < 2) return pairs;
  }
  std::vector<records::Operation> revokes;
  {
    KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare(sync::kOpLogSelect + "WHERE op_type = ?1"));
    KW_TRY(stmt.bind_int64(1, static_cast<std::int64_t>(records::OpType::DeviceRevoke)));
    while (true) {
      KW_TRY_ASSIGN(const bool row, stmt.step());
      if (!row) break;
      KW_TRY_ASSIGN(records::Operation op, sync::read_op_log_row(stmt));
      revokes.push_back(std::move(op));
    }
  }
  for (const records::Operation& op : revokes) {
    if (!op.entry_id) continue;
    KW_TRY_ASSIGN(const std::optional<records::Operation> partner, sync::mutual_partner(sql, op));
    if (!partner) continue;
    const bool in_order = op.device_id.bytes < op.entry_id->bytes;
    pairs.emplace(in_order ? op.device_id : *op.entry_id, in_order ? *op.entry_id : op.device_id);
  }
  return pairs;
}

Result<bool> has_meta(vault::Vault& vault, std::string_view key) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("SELECT 1 FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, key));
  return stmt.step();
}

Result<bool> has_logged(vault::Vault& vault, std::string_view query, const Uuid& device) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare(query));
  KW_TRY(stmt.bind_int64(1, static_cast<std::int64_t>(records::OpType::DeviceAuth)));
  KW_TRY(stmt.bind_text(2, device.to_string()));
  return stmt.step();
}

}  // namespace

Result<std::optional<std::string>> lost_admission_notice(vault::Vault& vault) {
  const Uuid& self = vault.device_id;
  // An admission is lost only when a device is revoked: the small revocations table (and the
  // revocation a refusal showed, lost_admission.h) is read first, before the log (which has no
  // index by kind) and the join base, which may be large.
  store::StatementCache sql(vault.db);
  KW_TRY_ASSIGN(const auto revocations, sync::load_revocations(sql));
  KW_TRY_ASSIGN(const bool kept, has_meta(vault, kLostAdmissionMetaKey));
  if (revocations.empty() && !kept) return std::optional<std::string>{};
  // The vault's founder admits itself; a DeviceAuth of another device still logged admits it,
  // but for the host's above a cut-off that only a kept revocation states (applied, it takes
  // them out of the log): those are looked at once the host is known.
  KW_TRY_ASSIGN(const bool founder,
                has_logged(vault,
                           "SELECT 1 FROM op_log WHERE op_type = ?1 AND device_id = ?2 AND "
                           "(encrypted_delta IS NULL OR length(encrypted_delta) = 0) LIMIT 1",
                           self));
  if (founder) return std::optional<std::string>{};
  KW_TRY_ASSIGN(
      const bool logged,
      has_logged(vault,
                 "SELECT 1 FROM op_log WHERE op_type = ?1 AND entry_id = ?2 AND device_id <> ?2 LIMIT 1",
                 self));
  if (logged && !kept) return std::optional<std::string>{};
  // A device that joined from a snapshot alone logs no admission of its own.
  // The device that paired this one signed the snapshot it joined from; the admission is among
  // that device's operations the snapshot's vector counts.
  KW_TRY_ASSIGN(const std::optional<JoinHost> joined, join_host(vault));
  if (!joined) return std::optional<std::string>{};
  std::uint64_t cutoff = 0;
  if (const auto revocation = revocations.find(joined->host);
      revocation != revocations.end() && revocation->second.cutoff_seq < joined->paired_at) {
    cutoff = revocation->second.cutoff_seq;
  } else {
    // Peer to peer no device hands this one the revocation to apply; a refusal showed it.
    KW_TRY_ASSIGN(const std::optional<std::uint64_t> shown, kept_revocation_cutoff(vault, *joined));
    if (!shown) return std::optional<std::string>{};
    cutoff = *shown;
  }
  if (logged) {
    KW_TRY_ASSIGN(
        store::Statement stmt,
        vault.db.prepare("SELECT 1 FROM op_log WHERE op_type = ?1 AND entry_id = ?2 AND device_id <> ?2 "
                         "AND NOT (device_id = ?3 AND seq > ?4) LIMIT 1"));
    KW_TRY(stmt.bind_int64(1, static_cast<std::int64_t>(records::OpType::DeviceAuth)));
    KW_TRY(stmt.bind_text(2, self.to_string()));
    KW_TRY(stmt.bind_text(3, joined->host.to_string()));
    KW_TRY(stmt.bind_int64(4, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                  cutoff, std::numeric_limits<std::int64_t>::max()))));
    KW_TRY_ASSIGN(const bool admitted, stmt.step());
    if (admitted) return std::optional<std::string>{};
  }
  return std::optional<std::string>(
      "no device of the vault knows this device any more: " + joined->host.to_string() +
      ", which paired it, was revoked from before that pairing; pair this "
      "device again from a device still in the vault");
}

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

std::string revoked_notice_text(const std::vector<Uuid>& revokers) {
  return "this device was revoked from the vault by " + id_list(revokers) +
         "; pair this device again from a device still in the vault";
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
  KW_TRY_ASSIGN(const std::vector<Uuid> revokers, vault::revokers_of(vault.db, vault.device_id));
  if (!revokers.empty()) notices.push_back(revoked_notice_text(revokers));
  KW_TRY_ASSIGN(const std::optional<std::string> lost, lost_admission_notice(vault));
  if (lost) notices.push_back(*lost);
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
  KW_TRY_ASSIGN(const auto pairs, mutual_pairs(vault));
  for (const auto& [low, high] : pairs) {
    notices.push_back("devices " + low.to_string() + " and " + high.to_string() +
                      " revoked each other: both stay revoked, and what each did before its revocation of "
                      "the other is kept; pair the one you hold again from a device still in the vault");
  }
  return notices;
}

}  // namespace kitewharf::vault_sync
