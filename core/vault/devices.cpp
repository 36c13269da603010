/*
 * Keeps the vault's trust list: every change to a `devices` row is paired with a signed operation
 * in the op log. Both changing calls first check the request with plain reads, then open a
 * LocalWrite, take its stamp, change the row and append the operation through it, and commit last,
 * so an early return in between leaves neither half behind. The two reading calls walk the same
 * table, one to show it and one to give the keys that signatures are checked against. No lock is
 * taken here; the checks made before the write hold only while the caller has the vault to itself.
 */
#include "core/vault/devices.h"

#include <algorithm>

#include "core/crypto/hex.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/seal.h"
#include "core/crypto/sign.h"
#include "core/records/op_payloads.h"
#include "core/store/device_rows.h"
#include "core/store/typed_column.h"
#include "core/sync/quarantine.h"
#include "core/sync/revocation.h"
#include "core/sync/revocation_commit.h"
#include "core/vault/local_write.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"

namespace kitewharf::vault {
namespace {

// The stored keys stay vectors because a BLOB may have any length; same_key settles whether they
// are usable as a match.
struct KnownDevice {
  std::vector<std::uint8_t> exchange_key;
  std::vector<std::uint8_t> signing_key;
  bool revoked = false;
};

// An unknown device is an empty optional, not an error, so callers can tell it from a failed read.
// The match is on text, so `id_text` must be the to_string() form.
Result<std::optional<KnownDevice>> look_up_device(store::Database& db, const std::string& id_text) {
  KW_TRY_ASSIGN(store::Statement stmt,
                db.prepare("SELECT exchange_key, signing_key, revoked FROM devices WHERE device_id = ?1"));
  KW_TRY(stmt.bind_text(1, id_text));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<KnownDevice>{};
  KnownDevice known;
  KW_TRY_ASSIGN(known.exchange_key, store::read_blob_column(stmt, 0, "devices.exchange_key"));
  KW_TRY_ASSIGN(known.signing_key, store::read_blob_column(stmt, 1, "devices.signing_key"));
  KW_TRY_ASSIGN(const std::int64_t revoked, store::read_int_column(stmt, 2, "devices.revoked"));
  // Any non-zero value counts as revoked, which agrees with active_signers, where only 0 passes.
  known.revoked = revoked != 0;
  return std::optional<KnownDevice>(std::move(known));
}

// Exactly the given 32 bytes (a shorter stored key that is a prefix does not match).
bool same_key(const std::vector<std::uint8_t>& stored, std::span<const std::uint8_t, 32> given) {
  // The size test must come first: std::equal takes its length from the stored key, so 31 stored
  // bytes could match as a prefix and 33 would read past the given key.
  return stored.size() == given.size() && std::equal(stored.begin(), stored.end(), given.begin());
}

}  // namespace

Status authorize_device_via_pairing(Vault& vault, const Uuid& device_id,
                                    std::span<const std::uint8_t, 32> exchange_key,
                                    std::span<const std::uint8_t, 32> signing_key) {
  if (device_id == vault.device_id) {
    return fail(VaultError::invalid_header("cannot authorize own device id via pairing"));
  }
  const std::string id_text = device_id.to_string();
  // Runs before the lookup, so an unusable key is reported as such even for a known device, where
  // it would otherwise read as a key overwrite.
  KW_TRY(crypto::check_device_public_keys(id_text, exchange_key, signing_key));
  KW_TRY_ASSIGN(const auto known, look_up_device(vault.db, id_text));
  if (known) {
    // Tested before the keys, so a revoked device is refused even when it presents the very keys
    // it had.
    if (known->revoked)
      return fail(VaultError::invalid_header("cannot re-authorize revoked device " + id_text));
    if (!same_key(known->exchange_key, exchange_key) || !same_key(known->signing_key, signing_key)) {
      return fail(VaultError::invalid_header(
          "device " + id_text + " already exists with different keys; key overwrite is forbidden"));
    }
  }

  crypto::SecretArray<32> vault_key;
  crypto::unmask_vault_key(vault.key, vault_key.span());

  // The write starts before the payload is built because the JSON carries the stamp's wall time.
  // From here on each failing step returns without commit.
  KW_TRY_ASSIGN(LocalWrite write, LocalWrite::begin(vault));
  const crdt::Hlc stamp = write.stamp();
  const records::DeviceAuthPayload payload{
      device_id, std::vector<std::uint8_t>(exchange_key.begin(), exchange_key.end()),
      std::vector<std::uint8_t>(signing_key.begin(), signing_key.end()), stamp.wall_time};
  const std::string json = records::write_device_auth_payload(payload);
  // A view into `json`, which must stay alive and unchanged until the sealing below is done.
  const std::span<const std::uint8_t> json_bytes(reinterpret_cast<const std::uint8_t*>(json.data()),
                                                 json.size());
  KW_TRY_ASSIGN(auto sealed, crypto::seal_xchacha(vault_key.span(), json_bytes, {}, *vault.services.random));

  const auto wall = static_cast<std::int64_t>(stamp.wall_time);
  // With 999 stored and a stamp of 120 the row keeps 999; with NULL stored, COALESCE gives 0 and
  // the stamp is taken. The operation is appended in both cases, even when the row does not
  // change.
  if (known) {
    KW_TRY_ASSIGN(store::Statement update,
                  write.db().prepare("UPDATE devices SET last_seen = CASE WHEN COALESCE(last_seen, 0) >= ?2 "
                                     "THEN last_seen ELSE ?2 END WHERE device_id = ?1"));
    KW_TRY(update.bind_text(1, id_text));
    KW_TRY(update.bind_int64(2, wall));
    KW_TRY(update.run());
  } else {
    // Reached only when no row has this id, so no stored key can be replaced here.
    KW_TRY(store::write_device_row(write.db(), {id_text, exchange_key, signing_key, wall}));
  }
  KW_TRY(write.append(stamp, records::OpType::DeviceAuth, device_id, std::nullopt, std::move(sealed)));
  return write.commit();
}

Result<std::vector<DeviceSummary>> list_devices(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT device_id, signing_key, last_seen, revoked FROM "
                                 "devices ORDER BY last_seen DESC"));
  std::vector<DeviceSummary> devices;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return devices;
    // All columns are read before the id is parsed, so a wrongly typed key fails the whole call
    // even in a row that would be skipped for its id.
    KW_TRY_ASSIGN(const std::string id_text, store::read_text_column(stmt, 0, "devices.device_id"));
    KW_TRY_ASSIGN(const auto signing_key, store::read_blob_column(stmt, 1, "devices.signing_key"));
    KW_TRY_ASSIGN(const auto last_seen, store::read_optional_int_column(stmt, 2, "devices.last_seen"));
    KW_TRY_ASSIGN(const std::int64_t revoked, store::read_int_column(stmt, 3, "devices.revoked"));
    const auto id = Uuid::parse_any_form(id_text);
    if (!id) continue;
    devices.push_back(
        DeviceSummary{*id, crypto::hex_lower(signing_key), last_seen, *id == vault.device_id, revoked != 0});
  }
}

Result<sync::SignerMap> active_signers(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT device_id, signing_key FROM devices WHERE revoked = 0"));
  sync::SignerMap signers;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return signers;
    KW_TRY_ASSIGN(const std::string id_text, store::read_text_column(stmt, 0, "devices.device_id"));
    KW_TRY_ASSIGN(const auto signing_key, store::read_blob_column(stmt, 1, "devices.signing_key"));
    const auto id = Uuid::parse_any_form(id_text);
    // The copy below fills a fixed 32-byte array: a longer key would run past it and a shorter one
    // would leave zero bytes at its end.
    if (!id || signing_key.size() != 32) continue;
    crypto::Ed25519PublicKey key{};
    std::copy(signing_key.begin(), signing_key.end(), key.begin());
    signers[*id] = key;
  }
}

Status revoke_device(Vault& vault, const Uuid& device_id) {
  if (device_id == vault.device_id) {
    return fail(VaultError::invalid_header("cannot revoke own device " + device_id.to_string()));
  }
  {
    // Only the row's presence is checked, so an already revoked device passes and gets a further
    // DeviceRevoke operation.
    KW_TRY_ASSIGN(store::Statement known, vault.db.prepare("SELECT 1 FROM devices WHERE device_id = ?1"));
    KW_TRY(known.bind_text(1, device_id.to_string()));
    KW_TRY_ASSIGN(const bool found, known.step());
    if (!found)
      return fail(VaultError::invalid_header("cannot revoke unknown device " + device_id.to_string()));
  }
  KW_TRY_ASSIGN(const crdt::VersionVector accepted, local_version_vector(vault));
  // Taken before the write begins; the operation appended below is this device's own, so it does
  // not move the other device's counter.
  const std::uint64_t cutoff = crdt::version_vector_counter(accepted, device_id);
  std::string named;  // the device's operations this vault logs below the cut-off
  {
    store::StatementCache sql(vault.db);
    KW_TRY_ASSIGN(named, sync::committed_ops_text(sql, device_id, cutoff));
  }
  // Only the take-back uses these, and whether it runs is known only inside the transaction.
  // Loading them here means a failure has nothing to undo.
  KW_TRY_ASSIGN(std::vector<crypto::SecretBytes> fallback_keys, payload_fallback_keys(vault));
  KW_TRY_ASSIGN(LocalWrite write, LocalWrite::begin(vault));
  const crdt::Hlc stamp = write.stamp();
  // One cut-off serves both the operation's field key and the stored revocation, so what other
  // devices are told equals what is recorded here.
  const sync::Revocation revocation{cutoff, stamp.wall_time};
  KW_TRY(write.append(stamp, records::OpType::DeviceRevoke, device_id,
                      sync::revocation_field_key(revocation.cutoff_seq, std::move(named)), {}));
  {
    KW_TRY_ASSIGN(store::Statement mark,
                  write.db().prepare("UPDATE devices SET revoked = 1 WHERE device_id = ?1"));
    KW_TRY(mark.bind_text(1, device_id.to_string()));
    KW_TRY(mark.run());
    store::StatementCache sql(write.db());
    // Nothing above the cut-off is logged here (it is this device's own vector), but a
    // snapshot taken in earlier may have brought effects of the device's later operations
    // without them; the take-back makes those rows again from the log.
    KW_TRY_ASSIGN(const sync::RecordedRevocation recorded,
                  sync::record_revocation(sql, device_id, revocation));
    if (recorded.lowered) {
      KW_TRY_ASSIGN(sync::HeldEntryOps held, sync::HeldEntryOps::load(sql));
      sync::SignerMap signers;
      // The context below receives a view of this key, so the key has to live until the take-back
      // returns.
      crypto::SecretArray<32> key;
      crypto::unmask_vault_key(vault.key, key.span());
      sync::ApplyContext ctx{
          sql,           key.span(),     signers, held, *vault.services.clock, *vault.services.random,
          fallback_keys, vault.device_id};
      // Uses the cut-off that record_revocation reports as now stored, not the local `cutoff`.
      KW_TRY(sync::take_back_beyond_cutoff(ctx, vault.device_id, device_id, recorded.now.cutoff_seq));
    }
  }
  return write.commit();
}

}  // namespace kitewharf::vault
