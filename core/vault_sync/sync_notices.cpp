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

// The step that ends a hold when no device can pair this one again, or beside the pairing.
constexpr std::string_view kBackupWay =
    "export a backup and restore it in security mode (a new vault), then pair the other devices to it";

// What a relay token holder does: the two ways to get past it.
constexpr std::string_view kRelayWaysOut =
    "to get past it, sync the devices peer to peer, or export a backup and restore it in security mode "
    "(a new vault whose relay token no earlier device can derive), then pair the other devices to it again";

// The devices of the vault that are not revoked here, in id order; `self` left out unless
// `with_self`. A revoker of this device that a refusing peer showed revoked in turn (peer to
// peer no device hands a revoked one the log that revocation stands in) is left out too.
Result<std::vector<Uuid>> active_devices(vault::Vault& vault, bool with_self) {
  KW_TRY_ASSIGN(const std::vector<Uuid> shown_revoked, vault::revoked_revokers(vault.db, vault.device_id));
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("SELECT device_id FROM devices WHERE revoked = 0"));
  std::vector<Uuid> active;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    const std::optional<Uuid> id = Uuid::parse(stmt.column_text(0));
    if (!id || (!with_self && *id == vault.device_id)) continue;
    if (std::binary_search(shown_revoked.begin(), shown_revoked.end(), *id)) continue;
    active.push_back(*id);
  }
  std::sort(active.begin(), active.end(), [](const Uuid& x, const Uuid& y) { return x.bytes < y.bytes; });
  return active;
}

// What follows "pair ... again from a device still in the vault": the devices it can be, and the
// backup beside them, or the backup alone when none is left. `self` is named "this device".
std::string pair_from_text(const vault::Vault& vault, const std::vector<Uuid>& active) {
  if (active.empty()) return " (none is left: " + std::string(kBackupWay) + ")";
  std::string ids;
  for (const Uuid& id : active) {
    if (!ids.empty()) ids += ", ";
    ids += id == vault.device_id ? std::string("this device") : id.to_string();
  }
  return " (" + ids + "), or " + std::string(kBackupWay);
}

// This device's cut-off: the lowest of its applied revocation's and of those a refusing peer
// showed it that still stand here (peer to peer no device sends it the log they stand in).
Result<std::optional<std::uint64_t>> own_cutoff(vault::Vault& vault) {
  store::StatementCache sql(vault.db);
  KW_TRY_ASSIGN(const auto revocations, sync::load_revocations(sql));
  std::optional<std::uint64_t> cutoff;
  if (const auto own = revocations.find(vault.device_id); own != revocations.end())
    cutoff = own->second.cutoff_seq;
  KW_TRY_ASSIGN(const auto shown, vault::load_shown_revocations(vault.db));
  for (const std::vector<std::uint8_t>& bytes : shown) {
    const auto op = records::decode_operation(bytes);
    if (!op) continue;
    KW_TRY_ASSIGN(const bool stands, vault::shown_revocation_stands(vault.db, *op, vault.device_id));
    if (!stands) continue;
    std::uint64_t seq = sync::revocation_of(*op).cutoff_seq;
    // Two revocations that crossed: what this device did up to its own revocation of the
    // author is kept, as when both are applied.
    KW_TRY_ASSIGN(store::Statement own,
                  vault.db.prepare("SELECT MIN(seq) FROM op_log WHERE device_id = ?1 AND op_type = ?2 AND "
                                   "entry_id = ?3"));
    KW_TRY(own.bind_text(1, vault.device_id.to_string()));
    KW_TRY(own.bind_int64(2, static_cast<std::int64_t>(records::OpType::DeviceRevoke)));
    KW_TRY(own.bind_text(3, op->device_id.to_string()));
    KW_TRY_ASSIGN(const bool row, own.step());
    if (row && !own.column_is_null(0)) seq = std::max(seq, static_cast<std::uint64_t>(own.column_int64(0)));
    cutoff = cutoff ? std::min(*cutoff, seq) : seq;
  }
  return cutoff;
}

// The own operations above this device's cut-off: what no other device takes any more.
Result<std::optional<std::uint64_t>> own_work_beyond(vault::Vault& vault) {
  KW_TRY_ASSIGN(const std::optional<std::uint64_t> cutoff, own_cutoff(vault));
  if (!cutoff) return std::optional<std::uint64_t>{};
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT 1 FROM op_log WHERE device_id = ?1 AND seq > ?2 LIMIT 1"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY(stmt.bind_int64(2, static_cast<std::int64_t>(
                                std::min<std::uint64_t>(*cutoff, std::numeric_limits<std::int64_t>::max()))));
  KW_TRY_ASSIGN(const bool beyond, stmt.step());
  if (!beyond) return std::optional<std::uint64_t>{};
  return cutoff;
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
  // Peer to peer the host may still stand active here: the refusal showed its revocation.
  KW_TRY_ASSIGN(std::vector<Uuid> active, active_devices(vault, false));
  std::erase(active, joined->host);
  return std::optional<std::string>(
      "no device of the vault knows this device any more: " + joined->host.to_string() +
      ", which paired it, was revoked from before that pairing; pair this "
      "device again from a device still in the vault" +
      pair_from_text(vault, active));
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

Result<std::optional<std::string>> revoked_notice(vault::Vault& vault) {
  KW_TRY_ASSIGN(const std::vector<Uuid> revokers, vault::revokers_of(vault.db, vault.device_id));
  if (revokers.empty()) return std::optional<std::string>{};
  KW_TRY_ASSIGN(const std::vector<Uuid> active, active_devices(vault, false));
  std::string line = revoked_notice_text(revokers) + pair_from_text(vault, active);
  KW_TRY_ASSIGN(const std::optional<std::uint64_t> cutoff, own_work_beyond(vault));
  if (cutoff) {
    line += "; what this device changed after its seq " + std::to_string(*cutoff) +
            " exists only on this device, and only a backup exported here keeps it";
  }
  return std::optional<std::string>(std::move(line));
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
  KW_TRY_ASSIGN(const std::optional<std::string> revoked, revoked_notice(vault));
  if (revoked) notices.push_back(*revoked);
  KW_TRY_ASSIGN(const std::optional<std::string> lost, lost_admission_notice(vault));
  if (lost) notices.push_back(*lost);
  KW_TRY_ASSIGN(const std::optional<std::string> copy, own_copy_notice(vault));
  if (copy) {
    // The copy's writes are held for good: this device too needs a way out.
    KW_TRY_ASSIGN(const std::vector<Uuid> active, active_devices(vault, false));
    notices.push_back(*copy + "; pair this device again from a device still in the vault" +
                      pair_from_text(vault, active));
  } else if (vault.own_write_hold) {
    notices.push_back(format_vault_error(*vault.own_write_hold));
  }
  KW_TRY_ASSIGN(const std::vector<RelayForgedCopy> forged, relay_forged_copies(vault));
  KW_TRY_ASSIGN(const std::uint64_t revoked_writers, revoked_relay_writers(vault));
  for (const RelayForgedCopy& held : forged) {
    // The ways past a forged copy go once, on the revoked writers' line when there is one.
    std::string line = forged_copy_text(vault, held);
    if (revoked_writers == 0) line += "; " + std::string(kRelayWaysOut);
    notices.push_back(std::move(line));
  }
  if (revoked_writers > 0) {
    notices.push_back(
        "a revoked device still writes to the relay: the relay token cannot be changed, so " +
        std::to_string(revoked_writers) +
        (revoked_writers == 1 ? " revoked device keeps read and write access to it: it reads"
                              : " revoked devices keep read and write access to it: they read") +
        " every change synced through the relay, even after a vault-key rotation, and can hold back "
        "changes from devices that sync only through it; " +
        std::string(kRelayWaysOut));
  }
  KW_TRY_ASSIGN(const auto pairs, mutual_pairs(vault));
  if (!pairs.empty()) {
    KW_TRY_ASSIGN(const std::vector<Uuid> active, active_devices(vault, true));
    for (const auto& [low, high] : pairs) {
      notices.push_back("devices " + low.to_string() + " and " + high.to_string() +
                        " revoked each other: both stay revoked, and what each did before its revocation of "
                        "the other is kept; pair the one you hold again from a device still in the vault" +
                        pair_from_text(vault, active));
    }
  }
  return notices;
}

}  // namespace kitewharf::vault_sync
