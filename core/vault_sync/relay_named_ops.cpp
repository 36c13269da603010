/*
 * Finds revoked devices whose committed operations are all in the local log, compares the relay's
 * copies of them by fingerprint, and writes carriers for those the relay replaced. Both public
 * functions build the list of devices afresh through devices_to_check, so the review after a pull
 * follows the log and revocations as they are then. Throughout, the fingerprint and the held
 * operation for a seq sit at index seq - 1. A stored mark ends the checks of a device until more
 * of its operations are named.
 */
#include "core/vault_sync/relay_named_ops.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/crypto/hex.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/secret.h"
#include "core/store/statement_cache.h"
#include "core/sync/carried_ops.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/revocation.h"
#include "core/sync/revocation_commit.h"
#include "core/vault/local_write.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
#include "core/vault_sync/op_export.h"

namespace kitewharf::vault_sync {

using vault::LocalWrite;
using vault::Vault;

namespace {

std::string mark_key(const Uuid& device) {
  return std::string(kMetaRelayNamedOpsPrefix) + device.to_string();
}

// The count a device was marked done with; 0 when unmarked or unreadable.
Result<std::uint64_t> load_mark(store::StatementCache& sql, const Uuid& device) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt->bind_text(1, mark_key(device)));
  KW_TRY_ASSIGN(const bool row, stmt->step());
  std::uint64_t value = 0;
  if (row) {
    const std::string text = stmt->column_text(0);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A partial parse such as "12x" has already set the value to 12, so it is put back to 0. A
    // mark of 0 is below any count named, and the device is checked again.
    if (ec != std::errc() || end != text.data() + text.size()) value = 0;
  }
  KW_TRY(stmt->reset());
  return value;
}

// A device without a row in the table counts as not revoked.
Result<bool> revoked_here(store::StatementCache& sql, const Uuid& device) {
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get("SELECT revoked FROM devices WHERE device_id = ?1"));
  KW_TRY(stmt->bind_text(1, device.to_string()));
  KW_TRY_ASSIGN(const bool row, stmt->step());
  const bool revoked = row && stmt->column_int64(0) != 0;
  KW_TRY(stmt->reset());
  return revoked;
}

// A revoked device whose named operations this device logs, all of them.
struct Checked {
  Uuid device;
  sync::Revocation revocation;
  std::vector<sync::OpFingerprint> named;
  std::vector<records::Operation> held;  // the named operations, by seq
};

Result<std::vector<Checked>> devices_to_check(Vault& vault) {
  std::vector<Checked> found;
  store::StatementCache sql(vault.db);
  KW_TRY_ASSIGN(const bool self_revoked, revoked_here(sql, vault.device_id));
  if (self_revoked) return found;  // what it writes now counts nowhere
  KW_TRY_ASSIGN(const auto revocations, sync::load_revocations(sql));
  if (revocations.empty()) return found;
  // The vault key is unmasked only after both early returns, so a vault without revocations never
  // unmasks it here.
  crypto::SecretArray<32> key;
  crypto::unmask_vault_key(vault.key, key.span());
  KW_TRY_ASSIGN(const std::vector<crypto::SecretBytes> fallback_keys, vault::payload_fallback_keys(vault));
  const sync::PayloadKeys keys{key.span(), fallback_keys};
  for (const auto& [device, revocation] : revocations) {
    if (device == vault.device_id) continue;
    KW_TRY_ASSIGN(std::vector<sync::OpFingerprint> named,
                  sync::load_committed_ops(sql, keys, device, revocation.cutoff_seq));
    if (named.empty()) continue;
    KW_TRY_ASSIGN(const std::uint64_t mark, load_mark(sql, device));
    // The mark is a count, not a flag: a device marked at 5 is passed over while 5 operations are
    // named, and checked again from seq 1 once 8 are.
    if (mark >= named.size()) continue;
    KW_TRY_ASSIGN(std::vector<records::Operation> logged, ops_of_device(vault, device));
    std::vector<records::Operation> held;
    for (records::Operation& op : logged) {
      // The log has to match the named list from seq 1 without a gap. With 3 operations named and
      // seqs 1, 2 and 4 logged, the loop stops with 2 held, and the size test below leaves the
      // device out. This relies on the operations arriving in seq order.
      if (op.seq != held.size() + 1 || op.seq > named.size()) break;
      if (sync::op_fingerprint(op) != named[held.size()]) break;
      held.push_back(std::move(op));
    }
    if (held.size() != named.size()) continue;
    found.push_back(Checked{device, revocation, std::move(named), std::move(held)});
  }
  return found;
}

// The seqs of `checked.device` whose named operation a logged carrier (of any device) carries.
Result<std::set<std::uint64_t>> carried_here(Vault& vault, const Checked& checked,
                                             std::span<const std::uint8_t, 32> key,
                                             std::span<const crypto::SecretBytes> fallback_keys) {
  std::set<std::uint64_t> carried;
  // A carrier is found by the revoked device's id in entry_id, whichever device wrote it.
  KW_TRY_ASSIGN(
      store::Statement stmt,
      vault.db.prepare(sync::kOpLogSelect + "WHERE op_type = ?1 AND entry_id = ?2 ORDER BY device_id, seq"));
  KW_TRY(stmt.bind_int64(1, records::op_type_code(records::OpType::DeviceRevoke)));
  KW_TRY(stmt.bind_text(2, checked.device.to_string()));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    KW_TRY_ASSIGN(const records::Operation carrier, sync::read_op_log_row(stmt));
    for (const records::Operation& op : sync::open_carried_ops(key, fallback_keys, carrier)) {
      // The range test comes first because it guards the index: a seq of 0 would wrap, and one
      // above the count would read past the list. An operation with another fingerprint does not
      // count as carried.
      if (op.seq >= 1 && op.seq <= checked.named.size() &&
          sync::op_fingerprint(op) == checked.named[op.seq - 1]) {
        carried.insert(op.seq);
      }
    }
  }
  return carried;
}

// Writes carriers of `ops` (named operations of `checked.device`), one local change each.
Result<std::size_t> write_carriers(Vault& vault, const Checked& checked, std::vector<records::Operation> ops,
                                   std::span<const std::uint8_t, 32> key) {
  std::vector<std::uint8_t> names;
  for (const sync::OpFingerprint& fingerprint : checked.named)
    names.insert(names.end(), fingerprint.begin(), fingerprint.end());
  // The field key is built from the cutoff and the whole named list in seq order, not just the
  // operations being carried, so all carriers written here share one key.
  const std::string field_key =
      sync::revocation_field_key(checked.revocation.cutoff_seq, crypto::hex_lower(names));
  std::size_t written = 0;
  // Each run is sealed before its local change begins, so a sealing failure leaves no change open.
  // If a later run fails, the carriers already committed stay, and the next review finds them in
  // the log and writes only the rest.
  for (const std::vector<records::Operation>& run : sync::split_for_carriers(std::move(ops))) {
    KW_TRY_ASSIGN(std::vector<std::uint8_t> sealed, sync::seal_carried_ops(key, run, *vault.services.random));
    KW_TRY_ASSIGN(LocalWrite write, LocalWrite::begin(vault));
    const crdt::Hlc stamp = write.stamp();
    KW_TRY(write.append(stamp, records::OpType::DeviceRevoke, checked.device, field_key, std::move(sealed)));
    KW_TRY(write.commit());
    ++written;
  }
  return written;
}

}  // namespace

Result<std::vector<Uuid>> relay_named_ops_to_check(Vault& vault) {
  KW_TRY_ASSIGN(const std::vector<Checked> checked, devices_to_check(vault));
  std::vector<Uuid> devices;
  devices.reserve(checked.size());
  for (const Checked& c : checked) devices.push_back(c.device);
  return devices;
}

Result<std::size_t> review_relay_named_ops(Vault& vault, std::span<const records::Operation> pulled) {
  KW_TRY_ASSIGN(const std::vector<Checked> checked, devices_to_check(vault));
  if (checked.empty()) return std::size_t{0};
  std::size_t written = 0;
  for (const Checked& c : checked) {
    // Per named seq: whether the relay served the named operation there, or only others.
    std::map<std::uint64_t, bool> served;
    for (const records::Operation& op : pulled) {
      if (op.device_id != c.device || op.seq == 0 || op.seq > c.named.size()) continue;
      // The entry is created as false even when the fingerprint differs, so the map's size counts
      // the distinct named seqs served. One matching copy is enough: a wrong and a right copy at
      // seq 2 give true.
      served[op.seq] |= sync::op_fingerprint(op) == c.named[op.seq - 1];
    }
    std::vector<records::Operation> wrong;
    for (const auto& [seq, as_named] : served) {
      if (!as_named) wrong.push_back(c.held[seq - 1]);
    }
    if (!wrong.empty()) {
      crypto::SecretArray<32> key;
      crypto::unmask_vault_key(vault.key, key.span());
      KW_TRY_ASSIGN(const std::vector<crypto::SecretBytes> fallback_keys,
                    vault::payload_fallback_keys(vault));
      KW_TRY_ASSIGN(const std::set<std::uint64_t> carried, carried_here(vault, c, key.span(), fallback_keys));
      // Without this step, a device that stays unmarked would get the same carriers again after
      // each pull that shows the wrong copies.
      std::erase_if(wrong, [&](const records::Operation& op) { return carried.contains(op.seq); });
      if (!wrong.empty()) {
        KW_TRY_ASSIGN(const std::size_t made, write_carriers(vault, c, std::move(wrong), key.span()));
        written += made;
      }
    }
    // With 5 operations named and seqs 1, 2 and 4 served, the size is 3 and no mark is set, though
    // a carrier for a wrong copy at 4 has been written by now.
    if (served.size() < c.named.size()) continue;  // the relay lacks some: asked again
    // The mark comes last, after the carriers are committed. An error on the way returns before
    // it, so the device is looked at again.
    KW_TRY(vault::store_meta_text(vault.db, mark_key(c.device), std::to_string(c.named.size())));
  }
  return written;
}

}  // namespace kitewharf::vault_sync
