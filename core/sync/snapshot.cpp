#include "core/sync/snapshot.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/crdt/entry_merge.h"
#include "core/crypto/ct_equal.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/crypto/secret.h"
#include "core/crypto/sign.h"
#include "core/records/cbor_reader.h"
#include "core/records/entry_content_record.h"
#include "core/records/hlc_vv_codec.h"
#include "core/store/table_row.h"
#include "core/store/typed_column.h"
#include "core/sync/entry_handlers.h"
#include "core/sync/quarantine.h"
#include "core/sync/revocation.h"
#include "core/sync/state_hash.h"

namespace kitewharf::sync {
namespace {

using records::SnapshotAgent;
using records::SnapshotDevice;
using records::SnapshotEntry;
using records::SnapshotPolicy;

constexpr std::string_view kSelectEntries =
    "SELECT id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at FROM "
    "entries";
constexpr std::string_view kSelectDevices =
    "SELECT device_id, exchange_key, signing_key, last_seen, revoked FROM devices";
constexpr std::string_view kSelectAgents =
    "SELECT agent_id, name_enc, agent_type, policy_id, created_by, created_at, status\nFROM agents";
constexpr std::string_view kSelectPolicies =
    "SELECT policy_id, name, config_enc, created_at, updated_at FROM policies";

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

constexpr std::string_view kUpsertEntry =
    "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, "
    "created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    "ON CONFLICT(id) DO UPDATE SET encrypted_blob = excluded.encrypted_blob, hlc_wall = excluded.hlc_wall,\n"
    "  hlc_logical = excluded.hlc_logical, hlc_device = excluded.hlc_device, deleted = excluded.deleted,\n"
    "  deleted_at = excluded.deleted_at, created_at = excluded.created_at\n"
    "WHERE (excluded.hlc_wall, excluded.hlc_logical, excluded.hlc_device) >\n"
    "  (entries.hlc_wall, entries.hlc_logical, entries.hlc_device)";
// A known device is never re-keyed and never un-revoked by a snapshot, and its name (which
// snapshots do not carry) stays; see the header's invariant 4.
constexpr std::string_view kUpsertDevice =
    "INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(device_id) DO UPDATE SET last_seen = excluded.last_seen,\n"
    "  revoked = CASE WHEN COALESCE(devices.revoked, 0) <> 0 THEN devices.revoked ELSE excluded.revoked END";
constexpr std::string_view kUpsertPolicy =
    "INSERT OR REPLACE INTO policies (policy_id, name, config_enc, created_at, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kUpsertAgent =
    "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "ON CONFLICT(agent_id) DO UPDATE SET name_enc = excluded.name_enc, agent_type = excluded.agent_type,\n"
    "  policy_id = excluded.policy_id, created_by = excluded.created_by, created_at = excluded.created_at,\n"
    "  status = CASE WHEN agents.status = 'revoked' THEN agents.status ELSE excluded.status END";

using RowReader = store::TableRow;

Result<SnapshotEntry> read_entry_row(const RowReader& r) {
  SnapshotEntry e;
  KW_TRY_ASSIGN(e.id, r.text(0, "id"));
  KW_TRY_ASSIGN(e.encrypted_blob, r.blob(1, "encrypted_blob"));
  KW_TRY_ASSIGN(e.hlc_wall, r.integer(2, "hlc_wall"));
  KW_TRY_ASSIGN(e.hlc_logical, r.integer(3, "hlc_logical"));
  KW_TRY_ASSIGN(e.hlc_device, r.text(4, "hlc_device"));
  KW_TRY_ASSIGN(e.deleted, r.flag(5, "deleted"));
  KW_TRY_ASSIGN(e.deleted_at, r.optional_integer(6, "deleted_at"));
  KW_TRY_ASSIGN(e.created_at, r.integer(7, "created_at"));
  return e;
}

Result<SnapshotDevice> read_device_row(const RowReader& r) {
  SnapshotDevice d;
  KW_TRY_ASSIGN(d.device_id, r.text(0, "device_id"));
  KW_TRY_ASSIGN(d.exchange_key, r.blob(1, "exchange_key"));
  KW_TRY_ASSIGN(d.signing_key, r.blob(2, "signing_key"));
  KW_TRY_ASSIGN(d.last_seen, r.optional_integer(3, "last_seen"));
  KW_TRY_ASSIGN(d.revoked, r.flag(4, "revoked"));
  return d;
}

Result<SnapshotAgent> read_agent_row(const RowReader& r) {
  SnapshotAgent a;
  KW_TRY_ASSIGN(a.agent_id, r.text(0, "agent_id"));
  KW_TRY_ASSIGN(a.name_enc, r.blob_or_empty(1, "name_enc"));
  KW_TRY_ASSIGN(a.agent_type, r.text(2, "agent_type"));
  KW_TRY_ASSIGN(a.policy_id, r.text(3, "policy_id"));
  KW_TRY_ASSIGN(a.created_by, r.text(4, "created_by"));
  KW_TRY_ASSIGN(a.created_at, r.integer(5, "created_at"));
  KW_TRY_ASSIGN(a.status, r.text(6, "status"));
  return a;
}

Result<SnapshotPolicy> read_policy_row(const RowReader& r) {
  SnapshotPolicy p;
  KW_TRY_ASSIGN(p.policy_id, r.text(0, "policy_id"));
  KW_TRY_ASSIGN(p.name, r.text(1, "name"));
  KW_TRY_ASSIGN(p.config_enc, r.blob(2, "config_enc"));
  KW_TRY_ASSIGN(p.created_at, r.integer(3, "created_at"));
  KW_TRY_ASSIGN(p.updated_at, r.integer(4, "updated_at"));
  return p;
}

void append_u64_le(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Status bind_optional_int(store::Statement& stmt, int index, const std::optional<std::int64_t>& value) {
  return value ? stmt.bind_int64(index, *value) : stmt.bind_null(index);
}

Status bind_entry(store::Statement& s, const SnapshotEntry& e) {
  KW_TRY(s.bind_text(1, e.id));
  KW_TRY(s.bind_blob(2, e.encrypted_blob));
  KW_TRY(s.bind_int64(3, e.hlc_wall));
  KW_TRY(s.bind_int64(4, e.hlc_logical));
  KW_TRY(s.bind_text(5, e.hlc_device));
  KW_TRY(s.bind_int64(6, e.deleted ? 1 : 0));
  KW_TRY(bind_optional_int(s, 7, e.deleted_at));
  return s.bind_int64(8, e.created_at);
}

Status bind_device(store::Statement& s, const SnapshotDevice& d) {
  KW_TRY(s.bind_text(1, d.device_id));
  KW_TRY(s.bind_blob(2, d.exchange_key));
  KW_TRY(s.bind_blob(3, d.signing_key));
  KW_TRY(bind_optional_int(s, 4, d.last_seen));
  return s.bind_int64(5, d.revoked ? 1 : 0);
}

Status bind_policy(store::Statement& s, const SnapshotPolicy& p) {
  KW_TRY(s.bind_text(1, p.policy_id));
  KW_TRY(s.bind_text(2, p.name));
  KW_TRY(s.bind_blob(3, p.config_enc));
  KW_TRY(s.bind_int64(4, p.created_at));
  return s.bind_int64(5, p.updated_at);
}

Status bind_agent(store::Statement& s, const SnapshotAgent& a) {
  KW_TRY(s.bind_text(1, a.agent_id));
  KW_TRY(s.bind_blob(2, a.name_enc));  // an empty name is stored as an empty blob, not NULL
  KW_TRY(s.bind_text(3, a.agent_type));
  KW_TRY(s.bind_text(4, a.policy_id));
  KW_TRY(s.bind_text(5, a.created_by));
  KW_TRY(s.bind_int64(6, a.created_at));
  return s.bind_text(7, a.status);
}

// Runs one prepared upsert per row: `bind(stmt, row)` binds the parameters.
template <class Row, class Bind>
Status upsert_rows(store::Database& db, std::string_view sql, const std::vector<Row>& rows, Bind&& bind) {
  if (rows.empty()) return {};
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(sql));
  for (const Row& row : rows) {
    KW_TRY(bind(stmt, row));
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

Result<std::optional<SnapshotEntry>> load_stored_entry(store::Database& db, const std::string& id) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(std::string(kSelectEntries) + " WHERE id = ?1"));
  KW_TRY(stmt.bind_text(1, id));
  KW_TRY_ASSIGN(const bool has_row, stmt.step());
  if (!has_row) return std::optional<SnapshotEntry>{};
  KW_TRY_ASSIGN(SnapshotEntry e, read_entry_row(RowReader(stmt, "entries")));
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
Result<crdt::Hlc> delete_stamp_at(store::Database& db, const std::string& id, std::int64_t at,
                                  const crdt::Hlc& fallback) {
  KW_TRY_ASSIGN(
      store::Statement stmt,
      db.prepare("SELECT hlc_logical, device_id, op_type, field_key FROM op_log WHERE hlc_wall = ?1 "
                 "AND entry_id = ?2 AND op_type IN (2, 9) AND tracking_id NOT IN "
                 "(SELECT source_tracking_id FROM pending_delete_reviews)"));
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

Status insert_entry_row(store::Database& db, const SnapshotEntry& e) {
  KW_TRY_ASSIGN(
      store::Statement stmt,
      db.prepare("INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, "
                 "deleted_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  KW_TRY(bind_entry(stmt, e));
  return stmt.run();
}

// Whether this device purged the entry's row (the mark a purge leaves, kPurgedEntryMetaPrefix).
Result<bool> purged_here(store::Database& db, const std::string& id) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare("SELECT 1 FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, std::string(kPurgedEntryMetaPrefix) + id));
  return stmt.step();
}

Status merge_entry_row(store::Database& db, const SnapshotEntry& incoming, const EntryMergeKeys& keys) {
  KW_TRY_ASSIGN(std::optional<SnapshotEntry> stored, load_stored_entry(db, incoming.id));
  if (!stored) {
    // A row purged here was deleted by operations this device holds; a bundle whose author
    // had not heard of them would bring the entry back. Its operations decide it instead:
    // one that outlives the deletion arrives as an operation and rebuilds the row from the
    // whole log, as after any purge, so the mark stays.
    KW_TRY_ASSIGN(const bool purged, purged_here(db, incoming.id));
    if (purged) return {};
    return insert_entry_row(db, incoming);
  }
  const auto stored_stamp = stamp_of(stored->hlc_wall, stored->hlc_logical, stored->hlc_device);
  const auto incoming_stamp = stamp_of(incoming.hlc_wall, incoming.hlc_logical, incoming.hlc_device);
  if (!stored_stamp || !incoming_stamp) {
    // A stamp the merge rules cannot order (its device is not a UUID): the greater row
    // stamp, compared as stored, takes the row, as before the merge existed.
    KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kUpsertEntry));
    KW_TRY(bind_entry(stmt, incoming));
    return stmt.run();
  }

  KW_TRY_ASSIGN(const crypto::SecretBytes stored_plain,
                crypto::open_sealed(keys.vault_key, stored->encrypted_blob, kNoAssociatedData));
  KW_TRY_ASSIGN(records::EntryContent content, records::decode_entry_content(stored_plain.span()));
  KW_TRY_ASSIGN(const crypto::SecretBytes incoming_plain,
                crypto::open_sealed(keys.vault_key, incoming.encrypted_blob, kNoAssociatedData));
  KW_TRY_ASSIGN(records::EntryContent other, records::decode_entry_content(incoming_plain.span()));
  bool content_changed = false;
  for (auto& [name, field] : other.fields) {
    if (crdt::set_field_lww(content, name, std::move(field.value), field.hlc)) content_changed = true;
  }

  const bool incoming_newer = *incoming_stamp > *stored_stamp;
  const crdt::Hlc row_stamp = incoming_newer ? *incoming_stamp : *stored_stamp;
  std::optional<crdt::Hlc> newest_delete;
  if (stored->deleted && stored->deleted_at) {
    KW_TRY_ASSIGN(newest_delete, delete_stamp_at(db, incoming.id, *stored->deleted_at,
                                                 edge_of_millisecond(*stored->deleted_at, true)));
  }
  if (incoming.deleted && incoming.deleted_at) {
    KW_TRY_ASSIGN(const crdt::Hlc theirs, delete_stamp_at(db, incoming.id, *incoming.deleted_at,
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
  KW_TRY_ASSIGN(
      store::Statement stmt,
      db.prepare("UPDATE entries SET encrypted_blob = ?2, hlc_wall = ?3, hlc_logical = ?4, hlc_device = ?5, "
                 "deleted = ?6, deleted_at = ?7, created_at = ?8 WHERE id = ?1"));
  KW_TRY(bind_entry(stmt, merged));
  return stmt.run();
}
// The rows of `rows` whose device this database already knows (a devices row).
Result<std::vector<SnapshotDevice>> rows_of_known_devices(store::Database& db,
                                                          const std::vector<SnapshotDevice>& rows) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare("SELECT 1 FROM devices WHERE device_id = ?1"));
  std::vector<SnapshotDevice> known;
  for (const SnapshotDevice& row : rows) {
    KW_TRY(stmt.reset());
    KW_TRY(stmt.bind_text(1, row.device_id));
    KW_TRY_ASSIGN(const bool found, stmt.step());
    if (found) known.push_back(row);
  }
  return known;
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
  std::vector<std::uint8_t> message;
  message.reserve(72 + vv.size());
  const auto label = crypto::label_bytes(crypto::kSnapshotSigningLabel);
  message.insert(message.end(), label.begin(), label.end());
  message.insert(message.end(), snapshot.device_id.bytes.begin(), snapshot.device_id.bytes.end());
  message.insert(message.end(), vv.begin(), vv.end());
  message.insert(message.end(), snapshot.state_hash.begin(), snapshot.state_hash.end());
  append_u64_le(message, snapshot.created_at);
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
  KW_TRY_ASSIGN(bundle.entries,
                store::read_table_rows<SnapshotEntry>(db, kSelectEntries, "entries", read_entry_row));
  KW_TRY_ASSIGN(bundle.devices,
                store::read_table_rows<SnapshotDevice>(db, kSelectDevices, "devices", read_device_row));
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
                store::read_table_rows<SnapshotAgent>(db, kSelectAgents, "agents", read_agent_row));
  KW_TRY_ASSIGN(bundle.policies,
                store::read_table_rows<SnapshotPolicy>(db, kSelectPolicies, "policies", read_policy_row));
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
    KW_TRY(upsert_rows(db, kUpsertDevice, bundle.devices, bind_device));
  } else {
    KW_TRY_ASSIGN(const std::vector<SnapshotDevice> known, rows_of_known_devices(db, bundle.devices));
    KW_TRY(upsert_rows(db, kUpsertDevice, known, bind_device));
  }
  KW_TRY(record_bundle_revocations(bundle, db, keys));
  for (const SnapshotEntry& entry : bundle.entries) KW_TRY(merge_entry_row(db, entry, keys));
  KW_TRY(upsert_rows(db, kUpsertPolicy, bundle.policies, bind_policy));
  KW_TRY(upsert_rows(db, kUpsertAgent, bundle.agents, bind_agent));
  return tx.commit();
}

}  // namespace kitewharf::sync
