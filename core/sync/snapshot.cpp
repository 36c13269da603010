#include "core/sync/snapshot.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/crdt/entry_merge.h"
#include "core/crdt/hlc.h"
#include "core/crypto/ct_equal.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/crypto/secret.h"
#include "core/crypto/sign.h"
#include "core/records/cbor_reader.h"
#include "core/records/entry_content_record.h"
#include "core/records/hlc_vv_codec.h"
#include "core/store/statement_cache.h"
#include "core/store/table_row.h"
#include "core/store/typed_column.h"
#include "core/sync/entry_handlers.h"
#include "core/sync/quarantine.h"
#include "core/sync/revocation.h"
#include "core/sync/state_hash.h"
#include "core/sync/table_rows.h"

namespace kitewharf::sync {
namespace {

using records::SnapshotDevice;
using records::SnapshotEntry;
using records::SnapshotPolicy;

constexpr std::string_view kInsertSnapshot =
    "INSERT INTO snapshots (device_id, version_vector, state_hash, data, signature, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kPruneSnapshots =
    "DELETE FROM snapshots WHERE device_id = ?1 AND id NOT IN ("
    "SELECT id FROM snapshots WHERE device_id = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2)";
constexpr std::string_view kLoadLatest =
    "SELECT device_id, version_vector, state_hash, data, signature, created_at\n"
    "FROM snapshots WHERE device_id = ?1\n"
    "ORDER BY created_at DESC LIMIT 1";
constexpr std::string_view kLatestVersionVector =
    "SELECT version_vector FROM snapshots ORDER BY created_at DESC LIMIT 1";

constexpr auto& kEntries = kEntryRow<SnapshotEntry>;
constexpr auto& kPolicies = kPolicyRow<SnapshotPolicy>;

std::string upsert_entry_sql() {
  return store::insert_sql(kEntries) + "\nON CONFLICT(id) DO UPDATE SET " +
         store::set_from_excluded(kEntries) +
         "\nWHERE (excluded.hlc_wall, excluded.hlc_logical, excluded.hlc_device) >\n"
         "  (entries.hlc_wall, entries.hlc_logical, entries.hlc_device)";
}
// A device that is part of the vault takes only a known device's last_seen from a snapshot:
// admitting and revoking are the operations' (see apply_snapshot_bundle in the header).
std::string update_last_seen_sql() { return "UPDATE devices SET last_seen = ?2 WHERE device_id = ?1"; }
// A known device is never re-keyed and never un-revoked by a snapshot, and its name (which
// snapshots do not carry) stays; see the header's invariant 4.
std::string upsert_device_sql() {
  return store::insert_sql(kSnapshotDeviceRow) +
         "\nON CONFLICT(device_id) DO UPDATE SET last_seen = excluded.last_seen,\n"
         "  revoked = CASE WHEN COALESCE(devices.revoked, 0) <> 0 THEN devices.revoked ELSE excluded.revoked "
         "END";
}
// A revoked agent stays revoked; every other column takes the bundle's value.
std::string upsert_agent_sql() {
  return store::insert_sql(kSnapshotAgentRow) +
         "\nON CONFLICT(agent_id) DO UPDATE SET name_enc = excluded.name_enc, agent_type = "
         "excluded.agent_type,\n"
         "  policy_id = excluded.policy_id, created_by = excluded.created_by, created_at = "
         "excluded.created_at,\n"
         "  status = CASE WHEN agents.status = 'revoked' THEN agents.status ELSE excluded.status END";
}

using RowReader = store::TableRow;

// Runs one prepared upsert per row, its parameters bound from the declared row.
template <class Row, class Decl>
Status upsert_rows(store::Database& db, std::string_view sql, const std::vector<Row>& rows,
                   const Decl& decl) {
  if (rows.empty()) return {};
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(sql));
  for (const Row& row : rows) {
    KW_TRY(store::bind_row(stmt, decl, row));
    KW_TRY(stmt.run());
    KW_TRY(stmt.reset());
  }
  return {};
}

// ---- entry rows -------------------------------------------------------------------------
//
// A bundle row meets a stored row of the same entry. Taking the whole row with the greater
// row stamp would lose data: the row stamp leaves out the entry's deletes (a delete newer
// than both stamps would be undone) and a newer field of the other row (its own edit, which
// this device never applies again). So the two rows merge under the same rules as the entry
// operations (entry_handlers.h): every field last-writer-wins, the row stamp is the greater
// of the two, and the row is deleted exactly when the newest delete stamp M >= that stamp.
// The stored side's M is found as the handlers find it (the logged Deletes in its deleted_at
// millisecond). A bundle row's M is taken from a logged Delete of that millisecond when this
// device already has one, else as the start of that millisecond: a delete that this may
// undervalue arrives later as an operation and then deletes the row as the handlers decide.

constexpr std::span<const std::uint8_t> kNoAssociatedData{};

Result<std::optional<SnapshotEntry>> load_stored_entry(store::StatementCache& sql, const std::string& id) {
  static const std::string kSelectOne = store::select_sql(kEntries) + " WHERE id = ?1";
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get(kSelectOne));
  KW_TRY(stmt->bind_text(1, id));
  KW_TRY_ASSIGN(const bool has_row, stmt->step());
  if (!has_row) return std::optional<SnapshotEntry>{};
  KW_TRY_ASSIGN(SnapshotEntry e, store::read_row(kEntries, *stmt));
  return std::optional<SnapshotEntry>(std::move(e));
}

std::optional<crdt::Hlc> stamp_of(std::int64_t wall, std::int64_t logical, const std::string& device) {
  auto id = Uuid::parse(device);
  if (!id || wall < 0 || logical < 0 || logical > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return crdt::Hlc{static_cast<std::uint64_t>(wall), static_cast<std::uint32_t>(logical), *id};
}

// The newest logged deletion (Delete or approving DeleteReview) of the entry in millisecond
// `at` (pending reviews left out), or
// `fallback` when there is none.
Result<crdt::Hlc> delete_stamp_at(store::StatementCache& sql, const std::string& id, std::int64_t at,
                                  const crdt::Hlc& fallback) {
  KW_TRY_ASSIGN(store::Statement * found,
                sql.get("SELECT hlc_logical, device_id, op_type, field_key FROM op_log WHERE hlc_wall = ?1 "
                        "AND entry_id = ?2 AND op_type IN (2, 9) AND tracking_id NOT IN "
                        "(SELECT source_tracking_id FROM pending_delete_reviews)"));
  store::Statement& stmt = *found;
  KW_TRY(stmt.bind_int64(1, at));
  KW_TRY(stmt.bind_text(2, id));
  std::optional<crdt::Hlc> newest;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    const RowReader r(stmt, "op_log");
    KW_TRY_ASSIGN(const std::int64_t logical, r.integer(0, "hlc_logical"));
    KW_TRY_ASSIGN(const std::string device, r.text(1, "device_id"));
    KW_TRY_ASSIGN(const std::int64_t type, r.integer(2, "op_type"));
    if (type == records::op_type_code(records::OpType::DeleteReview)) {
      std::optional<std::string> field_key;
      if (!stmt.column_is_null(3)) {
        KW_TRY_ASSIGN(field_key, r.text(3, "field_key"));
      }
      if (!approves_deletion(field_key)) continue;
    }
    const auto stamp = stamp_of(at, logical, device);
    if (stamp && (!newest || *stamp > *newest)) newest = stamp;
  }
  return newest.value_or(fallback);
}

crdt::Hlc edge_of_millisecond(std::int64_t at, bool end) {
  Uuid device;
  device.bytes.fill(end ? 0xff : 0x00);
  return crdt::Hlc{static_cast<std::uint64_t>(at), end ? std::numeric_limits<std::uint32_t>::max() : 0u,
                   device};
}

Status insert_entry_row(store::StatementCache& sql, const SnapshotEntry& e) {
  static const std::string kInsert = store::insert_sql(kEntries);
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get(kInsert));
  KW_TRY(store::bind_row(*stmt, kEntries, e));
  return stmt->run();
}

// Whether this device purged the entry's row (the mark a purge leaves, kPurgedEntryMetaPrefix).
Result<bool> purged_here(store::StatementCache& sql, const std::string& id) {
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get("SELECT 1 FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt->bind_text(1, std::string(kPurgedEntryMetaPrefix) + id));
  return stmt->step();
}

// The latest wall time a merged row may carry (EntryMergeKeys::drift_clock), or none.
std::optional<std::int64_t> drift_limit(const EntryMergeKeys& keys) {
  if (keys.drift_clock == nullptr) return std::nullopt;
  return snapshot_row_limit(*keys.drift_clock);
}

// Whether the row's own stamp or deletion time lies beyond `limit`.
bool row_beyond(const SnapshotEntry& row, std::optional<std::int64_t> limit) {
  return limit && row_stamped_beyond(row, *limit);
}

// Whether a field of the content is stamped beyond `limit`.
bool field_beyond(const records::EntryContent& content, std::optional<std::int64_t> limit) {
  return limit && fields_stamped_beyond(content, *limit);
}

// The statements come from `sql`, which the whole bundle shares: a bundle of many entries
// parses each statement once.
Status merge_entry_row(store::StatementCache& sql, const SnapshotEntry& incoming,
                       const EntryMergeKeys& keys) {
  // A row stamped beyond the drift bound waits, as its operations do.
  const std::optional<std::int64_t> limit = drift_limit(keys);
  const auto hold_back = [&]() -> Status {
    if (keys.held_back != nullptr) keys.held_back->push_back(incoming.id);
    return {};
  };
  if (row_beyond(incoming, limit)) return hold_back();
  KW_TRY_ASSIGN(std::optional<SnapshotEntry> stored, load_stored_entry(sql, incoming.id));
  if (!stored) {
    // A row purged here was deleted by operations this device holds; a bundle whose author
    // had not heard of them would bring the entry back. Its operations decide it instead:
    // one that outlives the deletion arrives as an operation and rebuilds the row from the
    // whole log, as after any purge, so the mark stays.
    KW_TRY_ASSIGN(const bool purged, purged_here(sql, incoming.id));
    if (purged) return {};
    if (limit) {
      KW_TRY_ASSIGN(const crypto::SecretBytes plain,
                    crypto::open_sealed(keys.vault_key, incoming.encrypted_blob, kNoAssociatedData));
      KW_TRY_ASSIGN(const records::EntryContent content, records::decode_entry_content(plain.span()));
      if (field_beyond(content, limit)) return hold_back();
    }
    return insert_entry_row(sql, incoming);
  }
  const auto stored_stamp = stamp_of(stored->hlc_wall, stored->hlc_logical, stored->hlc_device);
  const auto incoming_stamp = stamp_of(incoming.hlc_wall, incoming.hlc_logical, incoming.hlc_device);
  if (!stored_stamp || !incoming_stamp) {
    // A stamp the merge rules cannot order (its device is not a UUID): the greater row
    // stamp, compared as stored, takes the row, as before the merge existed.
    static const std::string kUpsert = upsert_entry_sql();
    KW_TRY_ASSIGN(store::Statement * stmt, sql.get(kUpsert));
    KW_TRY(store::bind_row(*stmt, kEntries, incoming));
    return stmt->run();
  }

  KW_TRY_ASSIGN(const crypto::SecretBytes stored_plain,
                crypto::open_sealed(keys.vault_key, stored->encrypted_blob, kNoAssociatedData));
  KW_TRY_ASSIGN(records::EntryContent content, records::decode_entry_content(stored_plain.span()));
  KW_TRY_ASSIGN(const crypto::SecretBytes incoming_plain,
                crypto::open_sealed(keys.vault_key, incoming.encrypted_blob, kNoAssociatedData));
  KW_TRY_ASSIGN(records::EntryContent other, records::decode_entry_content(incoming_plain.span()));
  if (field_beyond(other, limit)) return hold_back();
  bool content_changed = false;
  for (auto& [name, field] : other.fields) {
    if (crdt::set_field_lww(content, name, std::move(field.value), field.hlc)) content_changed = true;
  }

  const bool incoming_newer = *incoming_stamp > *stored_stamp;
  const crdt::Hlc row_stamp = incoming_newer ? *incoming_stamp : *stored_stamp;
  std::optional<crdt::Hlc> newest_delete;
  if (stored->deleted && stored->deleted_at) {
    KW_TRY_ASSIGN(newest_delete, delete_stamp_at(sql, incoming.id, *stored->deleted_at,
                                                 edge_of_millisecond(*stored->deleted_at, true)));
  }
  if (incoming.deleted && incoming.deleted_at) {
    KW_TRY_ASSIGN(const crdt::Hlc theirs, delete_stamp_at(sql, incoming.id, *incoming.deleted_at,
                                                          edge_of_millisecond(*incoming.deleted_at, false)));
    if (!newest_delete || theirs > *newest_delete) newest_delete = theirs;
  }
  const bool deleted = newest_delete && *newest_delete >= row_stamp;
  const std::optional<std::int64_t> deleted_at =
      deleted ? std::optional<std::int64_t>(static_cast<std::int64_t>(newest_delete->wall_time))
              : std::nullopt;
  const std::int64_t created_at = std::min(stored->created_at, incoming.created_at);
  if (!content_changed && !incoming_newer && deleted == stored->deleted && deleted_at == stored->deleted_at &&
      created_at == stored->created_at) {
    return {};
  }

  SnapshotEntry merged;
  merged.id = incoming.id;
  if (content_changed) {
    const crypto::SecretBytes encoded = records::encode_entry_content(content);
    KW_TRY_ASSIGN(merged.encrypted_blob,
                  crypto::seal_xchacha(keys.vault_key, encoded.span(), kNoAssociatedData, keys.random));
  } else {
    merged.encrypted_blob = std::move(stored->encrypted_blob);
  }
  merged.hlc_wall = incoming_newer ? incoming.hlc_wall : stored->hlc_wall;
  merged.hlc_logical = incoming_newer ? incoming.hlc_logical : stored->hlc_logical;
  merged.hlc_device = incoming_newer ? incoming.hlc_device : stored->hlc_device;
  merged.deleted = deleted;
  merged.deleted_at = deleted_at;
  merged.created_at = created_at;
  static const std::string kUpdate = store::update_sql(kEntries);
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get(kUpdate));
  KW_TRY(store::bind_row(*stmt, kEntries, merged));
  return stmt->run();
}
// The last_seen of each row's device where this database already knows it (a devices row);
// rows of devices unknown here change nothing.
Status update_known_last_seen(store::Database& db, const std::vector<SnapshotDevice>& rows) {
  if (rows.empty()) return {};
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(update_last_seen_sql()));
  for (const SnapshotDevice& row : rows) {
    KW_TRY(stmt.bind_text(1, row.device_id));
    if (row.last_seen) {
      KW_TRY(stmt.bind_int64(2, *row.last_seen));
    } else {
      KW_TRY(stmt.bind_null(2));
    }
    KW_TRY(stmt.run());
    KW_TRY(stmt.reset());
  }
  return {};
}

// The revocations the bundle's device rows carry, merged into this database's; what a
// lowered cut-off refuses is taken back.
Status record_bundle_revocations(const SnapshotBundle& bundle, store::Database& db,
                                 const EntryMergeKeys& keys) {
  store::StatementCache sql(db);
  // A device revoked here stays revoked, also when the bundle brings its first row.
  {
    KW_TRY_ASSIGN(const auto known, load_revocations(sql));
    for (const auto& [device, revocation] : known) {
      KW_TRY_ASSIGN(store::Statement * mark, sql.get("UPDATE devices SET revoked = 1 WHERE device_id = ?1"));
      KW_TRY(mark->bind_text(1, device.to_string()));
      KW_TRY(mark->run());
    }
  }
  std::optional<HeldEntryOps> held;
  SignerMap no_signers;
  for (const SnapshotDevice& device : bundle.devices) {
    if (!device.revoked) continue;
    const auto id = Uuid::parse(device.device_id);
    if (!id) continue;
    const Revocation incoming{device.revocation_cutoff_seq.value_or(0), device.revoked_at_ms.value_or(0)};
    // A cut-off that the logged revocations state too says nothing new: the log's own count
    // stands (a mutual revocation may have raised it above what the sender has heard of).
    KW_TRY_ASSIGN(const std::optional<std::uint64_t> stated, lowest_stated_cutoff(sql, *id));
    if (stated && incoming.cutoff_seq >= *stated) continue;
    KW_TRY_ASSIGN(const RecordedRevocation recorded, record_revocation(sql, *id, incoming));
    if (!recorded.lowered) continue;
    if (!held) {
      KW_TRY_ASSIGN(held, HeldEntryOps::load(sql));
    }
    std::vector<crypto::SecretBytes> fallback_keys;
    for (const crypto::SecretBytes& key : keys.fallback_keys)
      fallback_keys.push_back(crypto::SecretBytes::from(key.span()));
    ApplyContext ctx{sql,         keys.vault_key, no_signers,          *held, system_clock(),
                     keys.random, fallback_keys,  keys.local_device_id};
    KW_TRY(take_back_beyond_cutoff(ctx, keys.local_device_id, *id, recorded.now.cutoff_seq));
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> snapshot_signing_message(const Snapshot& snapshot) {
  const std::vector<std::uint8_t> vv = records::encode_version_vector(snapshot.version_vector);
  const auto label = crypto::label_bytes(crypto::kSnapshotSigningLabel);
  // Sized once and filled in place: label, device id, version vector, state hash, created_at.
  std::vector<std::uint8_t> message(label.size() + snapshot.device_id.bytes.size() + vv.size() +
                                    snapshot.state_hash.size() + 8);
  auto out = std::copy(label.begin(), label.end(), message.begin());
  out = std::copy(snapshot.device_id.bytes.begin(), snapshot.device_id.bytes.end(), out);
  out = std::copy(vv.begin(), vv.end(), out);
  out = std::copy(snapshot.state_hash.begin(), snapshot.state_hash.end(), out);
  for (int i = 0; i < 8; ++i) *out++ = static_cast<std::uint8_t>(snapshot.created_at >> (8 * i));
  return message;
}

Status verify_snapshot_signature(const Snapshot& snapshot, std::span<const std::uint8_t> signing_key) {
  if (signing_key.size() != 32 || !crypto::ed25519_public_key_decodes(signing_key)) {
    return fail(VaultError::signature_invalid());
  }
  if (snapshot.signature.size() != 64) return fail(VaultError::signature_invalid());
  return crypto::ed25519_verify(signing_key, snapshot_signing_message(snapshot), snapshot.signature);
}

Result<SnapshotBundle> decode_snapshot_bundle(const Snapshot& snapshot,
                                              std::span<const std::uint8_t, 32> vault_key) {
  KW_TRY_ASSIGN(
      const crypto::SecretBytes plaintext,
      crypto::open_sealed(vault_key, snapshot.data, crypto::label_bytes(crypto::kSnapshotDataLabel)));
  records::CborReader reader(plaintext.span());
  auto bundle = records::read_snapshot_bundle_fields(reader);
  if (!bundle) return fail(records::cbor_serialization_error("snapshot bundle", bundle.error()));
  return std::move(*bundle);
}

Result<SnapshotBundle> read_snapshot_rows(store::Database& db) {
  SnapshotBundle bundle;
  KW_TRY_ASSIGN(bundle.entries, store::read_declared_rows(db, store::select_sql(kEntries), kEntries));
  KW_TRY_ASSIGN(bundle.devices,
                store::read_declared_rows(db, store::select_sql(kSnapshotDeviceRow), kSnapshotDeviceRow));
  {
    store::StatementCache sql(db);
    KW_TRY_ASSIGN(const auto revocations, load_revocations(sql));
    for (SnapshotDevice& device : bundle.devices) {
      const auto id = Uuid::parse(device.device_id);
      const auto found = id ? revocations.find(*id) : revocations.end();
      if (!device.revoked || found == revocations.end()) continue;
      device.revocation_cutoff_seq = found->second.cutoff_seq;
      device.revoked_at_ms = found->second.revoked_at_ms;
    }
  }
  KW_TRY_ASSIGN(bundle.agents,
                store::read_declared_rows(db, store::select_sql(kSnapshotAgentRow), kSnapshotAgentRow));
  KW_TRY_ASSIGN(bundle.policies, store::read_declared_rows(db, store::select_sql(kPolicies), kPolicies));
  return bundle;
}

Result<Snapshot> create_snapshot(store::Database& db, const Uuid& device_id,
                                 const crdt::VersionVector& version_vector,
                                 std::span<const std::uint8_t, 32> vault_key,
                                 const crypto::SigningKey& signing_key, const Clock& clock,
                                 RandomSource& random) {
  KW_TRY_ASSIGN(const auto state_hash, compute_state_hash(db));
  KW_TRY_ASSIGN(const SnapshotBundle bundle, read_snapshot_rows(db));

  Snapshot snapshot;
  {
    // The encoded rows are sealed at once; the clear buffer is wiped when this block ends.
    std::vector<std::uint8_t> encoded = records::encode_snapshot_bundle(bundle);
    const crypto::SecretBytes plaintext = crypto::SecretBytes::from(encoded);
    crypto::secure_zero(encoded.data(), encoded.size());
    KW_TRY_ASSIGN(snapshot.data,
                  crypto::seal_xchacha(vault_key, plaintext.span(),
                                       crypto::label_bytes(crypto::kSnapshotDataLabel), random));
  }
  snapshot.device_id = device_id;
  snapshot.version_vector = version_vector;
  std::copy(state_hash.begin(), state_hash.end(), snapshot.state_hash.begin());
  snapshot.created_at = static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_ms(), 0));
  const crypto::Ed25519Signature signature =
      crypto::ed25519_sign(signing_key, snapshot_signing_message(snapshot));
  snapshot.signature.assign(signature.begin(), signature.end());

  const std::string device_text = device_id.to_string();
  {
    KW_TRY_ASSIGN(store::Statement insert, db.prepare(kInsertSnapshot));
    KW_TRY(insert.bind_text(1, device_text));
    KW_TRY(insert.bind_blob(2, records::encode_version_vector(version_vector)));
    KW_TRY(insert.bind_blob(3, snapshot.state_hash));
    KW_TRY(insert.bind_blob(4, snapshot.data));
    KW_TRY(insert.bind_blob(5, snapshot.signature));
    KW_TRY(insert.bind_int64(6, static_cast<std::int64_t>(snapshot.created_at)));
    KW_TRY(insert.run());
  }
  KW_TRY(prune_device_snapshots(db, device_text));
  return snapshot;
}

Result<std::int64_t> prune_device_snapshots(store::Database& db, std::string_view device_id) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kPruneSnapshots));
  KW_TRY(stmt.bind_text(1, device_id));
  KW_TRY(stmt.bind_int64(2, kSnapshotsKeptPerDevice));
  KW_TRY(stmt.run());
  return db.changes();
}

Result<std::optional<Snapshot>> load_latest_snapshot(store::Database& db, const Uuid& device_id) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kLoadLatest));
  KW_TRY(stmt.bind_text(1, device_id.to_string()));
  KW_TRY_ASSIGN(const bool has_row, stmt.step());
  if (!has_row) return std::optional<Snapshot>{};
  const RowReader r(stmt, "snapshots");
  KW_TRY_ASSIGN(const std::string id_text, r.text(0, "device_id"));
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> vv_bytes, r.blob(1, "version_vector"));
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> hash, r.blob(2, "state_hash"));
  Snapshot snapshot;
  KW_TRY_ASSIGN(snapshot.data, r.blob(3, "data"));
  KW_TRY_ASSIGN(snapshot.signature, r.blob(4, "signature"));
  KW_TRY_ASSIGN(const std::int64_t created_at, r.integer(5, "created_at"));

  const auto id = Uuid::parse(id_text);
  if (!id) return fail(VaultError::serialization("stored snapshot: device id is not a UUID"));
  if (hash.size() != 32)
    return fail(VaultError::serialization("stored snapshot: state hash is not 32 bytes"));
  snapshot.device_id = *id;
  KW_TRY_ASSIGN(snapshot.version_vector, records::decode_version_vector(vv_bytes));
  std::copy(hash.begin(), hash.end(), snapshot.state_hash.begin());
  snapshot.created_at = static_cast<std::uint64_t>(created_at);
  return std::optional<Snapshot>(std::move(snapshot));
}

Result<std::optional<crdt::VersionVector>> latest_snapshot_version_vector(store::Database& db) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kLatestVersionVector));
  KW_TRY_ASSIGN(const bool has_row, stmt.step());
  if (!has_row) return std::optional<crdt::VersionVector>{};
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> bytes,
                RowReader(stmt, "snapshots").blob(0, "version_vector"));
  auto vv = records::decode_version_vector(bytes);
  if (!vv) return fail(VaultError::serialization("vv decode: " + vv.error().text()));
  return std::optional<crdt::VersionVector>(std::move(*vv));
}

Result<SnapshotBundle> verify_snapshot(const Snapshot& snapshot, std::span<const std::uint8_t, 32> vault_key,
                                       std::span<const std::uint8_t> signer_key) {
  KW_TRY(verify_snapshot_signature(snapshot, signer_key));
  KW_TRY_ASSIGN(SnapshotBundle bundle, decode_snapshot_bundle(snapshot, vault_key));
  KW_TRY(check_snapshot_state_hash(snapshot, bundle, vault_key));
  return bundle;
}

Result<SnapshotBundle> verify_snapshot_with_bundle_signer(const Snapshot& snapshot,
                                                          std::span<const std::uint8_t, 32> vault_key,
                                                          const Uuid& signer_id) {
  KW_TRY_ASSIGN(SnapshotBundle bundle, decode_snapshot_bundle(snapshot, vault_key));
  const std::string signer_text = signer_id.to_string();
  const auto signer = std::find_if(bundle.devices.begin(), bundle.devices.end(),
                                   [&](const SnapshotDevice& d) { return d.device_id == signer_text; });
  if (signer == bundle.devices.end()) {
    return fail(
        VaultError::invalid_header("snapshot signer " + signer_text + " missing from bundle devices"));
  }
  // A device that the bundle itself lists as revoked cannot vouch for the bundle.
  if (signer->revoked) return fail(VaultError::device_revoked(signer_id));
  if (signer->signing_key.size() != 32)
    return fail(VaultError::invalid_key_length(32, signer->signing_key.size()));
  KW_TRY(verify_snapshot_signature(snapshot, signer->signing_key));
  KW_TRY(check_snapshot_state_hash(snapshot, bundle, vault_key));
  return bundle;
}

Status check_snapshot_state_hash(const Snapshot& snapshot, const SnapshotBundle& bundle,
                                 std::span<const std::uint8_t, 32> vault_key) {
  KW_TRY_ASSIGN(store::Database scratch, store::open_memory_db(vault_key));
  KW_TRY(apply_snapshot_bundle(bundle, scratch, EntryMergeKeys{vault_key, os_random()}));
  KW_TRY_ASSIGN(const auto recomputed, compute_state_hash(scratch));
  if (!crypto::ct_equal(recomputed, snapshot.state_hash)) {
    return fail(VaultError::invalid_header("snapshot state hash mismatch"));
  }
  return {};
}

std::int64_t snapshot_row_limit(const Clock& clock) {
  const std::uint64_t limit = crdt::hlc_current_ms(clock) + crdt::kMaxClockDriftMs;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

bool row_stamped_beyond(const records::SnapshotEntry& row, std::int64_t limit) {
  return row.hlc_wall > limit || (row.deleted_at && *row.deleted_at > limit);
}

bool fields_stamped_beyond(const records::EntryContent& content, std::int64_t limit) {
  return std::ranges::any_of(content.fields, [&](const auto& field) {
    return field.second.hlc.wall_time > static_cast<std::uint64_t>(limit);
  });
}

Status apply_snapshot_bundle(const SnapshotBundle& bundle, store::Database& db, const EntryMergeKeys& keys) {
  // Keys a device could be impersonated with never enter the device table; the whole bundle
  // is refused before anything is written.
  for (const SnapshotDevice& device : bundle.devices) {
    KW_TRY(crypto::check_device_public_keys(device.device_id, device.exchange_key, device.signing_key));
  }
  KW_TRY_ASSIGN(store::Transaction tx, store::Transaction::begin(db));
  // The revocations first: what they take back is made again from the log, and only then do
  // the bundle's rows merge in, so a take-back neither discards what the bundle validly holds
  // nor touches a row that the bundle alone brought.
  if (keys.admit_new_devices) {
    KW_TRY(upsert_rows(db, upsert_device_sql(), bundle.devices, kSnapshotDeviceRow));
    KW_TRY(record_bundle_revocations(bundle, db, keys));
  } else {
    KW_TRY(update_known_last_seen(db, bundle.devices));
  }
  if (keys.admit_new_devices) {
    // A device that is part of the vault takes no entry row from a bundle. A row's stamps and
    // values are the signer's word about other devices' acts; they count only where an
    // operation verified under the stamped device's key shows them, and this device's rows
    // are made from exactly the operations it verified (entry_handlers.h), so such a row adds
    // nothing to them. The operations travelling with the snapshot bring what is valid.
    store::StatementCache sql(db);  // finalized before the COMMIT below
    for (const SnapshotEntry& entry : bundle.entries) KW_TRY(merge_entry_row(sql, entry, keys));
  }
  if (keys.admit_new_devices) {
    KW_TRY(upsert_rows(db, store::insert_sql(kPolicies, "INSERT OR REPLACE"), bundle.policies, kPolicies));
    KW_TRY(upsert_rows(db, upsert_agent_sql(), bundle.agents, kSnapshotAgentRow));
  }
  return tx.commit();
}

}  // namespace kitewharf::sync
