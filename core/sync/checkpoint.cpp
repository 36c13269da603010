/*
 * Builds, signs, stores, loads and checks the chains of checkpoints that the checkpoints table
 * holds per device. A checkpoint points to its predecessor through prev_hash, a hash that also
 * takes in the predecessor's signature. create_checkpoint fills and signs a new link;
 * accept_remote_checkpoint tests a received one against the stored chain; both end in
 * insert_checkpoint, which applies the anchor rules before writing. Rows come back through
 * read_row and checkpoint_from_row. No transaction is opened here, so a caller that needs the
 * reads and the insert to be one step has to provide it.
 */
#include "core/sync/checkpoint.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/agent/audit_log.h"
#include "core/crdt/hlc.h"
#include "core/crypto/blake3.h"
#include "core/crypto/labels.h"
#include "core/store/statement_cache.h"
#include "core/store/typed_column.h"
#include "core/sync/revocation.h"

namespace kitewharf::sync {
namespace {

constexpr std::string_view kConflictingSameTimestamp =
    "conflicting checkpoint payload at identical timestamp";
constexpr std::string_view kPrevHashMismatch = "checkpoint prev_hash does not match latest known checkpoint";
constexpr std::string_view kAnchorDropped =
    "checkpoint dropped audit anchor summary relative to previous checkpoint";
constexpr std::string_view kAnchorHashMismatch =
    "checkpoint audit anchor hash mismatch at same anchor timestamp";
// These two report a break between rows already stored, found by check_checkpoint_chain_anchors,
// while the texts above concern a checkpoint about to be added.
constexpr std::string_view kChainAnchorDropped = "checkpoint chain dropped audit anchor summary";
constexpr std::string_view kChainAnchorConflict =
    "checkpoint chain has conflicting audit anchor hash at same timestamp";
constexpr std::string_view kTimestampOutOfRange = "checkpoint timestamp out of range";

// read_row fetches these by position, so the order here and the indices there must change
// together.
constexpr std::string_view kRowColumns =
    "version_vector, state_hash, state_hash_version, timestamp, prev_hash, audit_anchor_hash, "
    "audit_anchor_timestamp, signature";

// Lowest byte first whatever the host's byte order, so every device hashes the same bytes: 258
// (0x0102) becomes 02 01 followed by six zero bytes.
void append_le64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Has to pass before checkpoint_from_row copies the hash: the copy writes as many bytes as the row
// holds, and a longer blob would run past the 32-byte field.
Status check_stored_hash_length(const std::vector<std::uint8_t>& hash, std::string_view what) {
  if (hash.size() == 32) return {};
  return fail(VaultError::database(SQLITE_MISMATCH, std::string(what) + ": invalid length " +
                                                        std::to_string(hash.size()) + ", expected 32"));
}

// The newest timestamp among the device's stored checkpoints, if it has any.
Result<std::optional<std::uint64_t>> newest_checkpoint_timestamp(store::Database& db, const Uuid& device_id) {
  KW_TRY_ASSIGN(store::Statement stmt,
                db.prepare("SELECT MAX(timestamp) FROM checkpoints WHERE device_id = ?1"));
  KW_TRY(stmt.bind_text(1, device_id.to_string()));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<std::uint64_t>{};
  KW_TRY_ASSIGN(const auto newest, store::read_optional_int_column(stmt, 0, "checkpoints.timestamp"));
  // MAX without GROUP BY gives one row even for a device with no checkpoints, and that row holds
  // NULL. This line, not the missing-row case above, is what catches an empty chain.
  if (!newest) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(*newest < 0 ? 0 : static_cast<std::uint64_t>(*newest));
}

// A stored anchor timestamp as the rules compare it: NULL absent, a negative value 0.
std::optional<std::uint64_t> stored_anchor_timestamp(const std::optional<std::int64_t>& value) {
  if (!value) return std::nullopt;
  return *value < 0 ? 0 : static_cast<std::uint64_t>(*value);
}

// Two absent hashes count as equal, while an absent and a present one differ, so a hash that
// appears or vanishes at an unchanged anchor time is noticed.
bool same_anchor_hash(const std::optional<std::vector<std::uint8_t>>& a,
                      const std::optional<std::vector<std::uint8_t>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

Result<StoredCheckpointRow> read_row(const store::Statement& stmt) {
  StoredCheckpointRow row;
  KW_TRY_ASSIGN(row.version_vector, store::read_blob_column(stmt, 0, "checkpoints.version_vector"));
  KW_TRY_ASSIGN(row.state_hash, store::read_blob_column(stmt, 1, "checkpoints.state_hash"));
  KW_TRY_ASSIGN(row.state_hash_version, store::read_int_column(stmt, 2, "checkpoints.state_hash_version"));
  KW_TRY_ASSIGN(row.timestamp, store::read_u64_column(stmt, 3, "checkpoints.timestamp"));
  KW_TRY_ASSIGN(row.prev_hash, store::read_blob_column(stmt, 4, "checkpoints.prev_hash"));
  KW_TRY_ASSIGN(row.audit_anchor_hash,
                store::read_optional_blob_column(stmt, 5, "checkpoints.audit_anchor_hash"));
  KW_TRY_ASSIGN(row.audit_anchor_timestamp,
                store::read_optional_int_column(stmt, 6, "checkpoints.audit_anchor_timestamp"));
  KW_TRY_ASSIGN(row.signature, store::read_blob_column(stmt, 7, "checkpoints.signature"));
  return row;
}

constexpr std::uint64_t kMaxStoredInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

std::size_t match_checkpoint_field(std::span<const std::uint8_t> key) { return kCheckpointRecord.match(key); }

// ---- Record, payload, signature, hash ---------------------------------------------------

void encode_checkpoint(const Checkpoint& checkpoint, records::CborWriter& writer) {
  records::write_cbor_record(writer, kCheckpointRecord, checkpoint);
}

std::vector<std::uint8_t> encode_checkpoint(const Checkpoint& checkpoint) {
  return records::encode_cbor_record(kCheckpointRecord, checkpoint);
}

records::CborResult<Checkpoint> read_checkpoint_fields(records::CborReader& reader) {
  return records::read_cbor_record(reader, kCheckpointRecord);
}

records::CborResult<Checkpoint> decode_checkpoint(std::span<const std::uint8_t> bytes) {
  return records::decode_cbor_record(bytes, kCheckpointRecord);
}

// Signing and verification both get their bytes from here, so the order of the keys is part of the
// signature. The signature itself is left out, while prev_hash is included, which binds a signed
// checkpoint to its place in the chain.
Result<std::vector<std::uint8_t>> encode_checkpoint_signing_payload(
    const Uuid& device_id, const crdt::VersionVector& version_vector,
    std::span<const std::uint8_t, 32> state_hash, std::uint32_t state_hash_version, std::uint64_t timestamp,
    std::span<const std::uint8_t, 32> prev_hash,
    std::optional<std::span<const std::uint8_t>> audit_anchor_hash,
    std::optional<std::uint64_t> audit_anchor_timestamp) {
  std::vector<std::uint8_t> out;
  records::CborWriter writer(out);
  // The head must announce exactly the pairs that follow: 6 without an anchor, 7 with only one of
  // the anchor fields, 8 with both. An absent field leaves out its key as well, so the conditions
  // here must match the ones further down.
  writer.map_header(6 + (audit_anchor_hash ? 1 : 0) + (audit_anchor_timestamp ? 1 : 0));
  writer.key("device_id");
  writer.uuid(device_id);
  writer.key("version_vector");
  records::write_version_vector_cbor(version_vector, writer);
  writer.key("state_hash");
  writer.bytes(state_hash);
  writer.key("state_hash_version");
  writer.uint(state_hash_version);
  writer.key("timestamp");
  writer.uint(timestamp);
  writer.key("prev_hash");
  writer.bytes(prev_hash);
  if (audit_anchor_hash) {
    writer.key("audit_anchor_hash");
    writer.byte_vector(*audit_anchor_hash);
  }
  if (audit_anchor_timestamp) {
    writer.key("audit_anchor_timestamp");
    writer.uint(*audit_anchor_timestamp);
  }
  return out;
}

// These bytes go into the table and into the checkpoint hash alike.
Result<std::vector<std::uint8_t>> encode_checkpoint_vv(const crdt::VersionVector& version_vector) {
  return records::encode_version_vector(version_vector);
}

Result<std::vector<std::uint8_t>> checkpoint_signing_message(const Checkpoint& checkpoint) {
  std::optional<std::span<const std::uint8_t>> anchor_hash;
  if (checkpoint.audit_anchor_hash)
    anchor_hash = std::span<const std::uint8_t>(*checkpoint.audit_anchor_hash);
  KW_TRY_ASSIGN(const auto payload,
                encode_checkpoint_signing_payload(checkpoint.device_id, checkpoint.version_vector,
                                                  checkpoint.state_hash, checkpoint.state_hash_version,
                                                  checkpoint.timestamp, checkpoint.prev_hash, anchor_hash,
                                                  checkpoint.audit_anchor_timestamp));
  // The label in front keeps a signature over a checkpoint from matching a message signed under
  // another label.
  const auto label = crypto::label_bytes(crypto::kCheckpointSigningLabel);
  std::vector<std::uint8_t> message(label.begin(), label.end());
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

// Call this last: a covered field that changes afterwards no longer matches the signature, and
// verify_checkpoint fails.
Status sign_checkpoint(Checkpoint& checkpoint, const crypto::SigningKey& signing_key) {
  KW_TRY_ASSIGN(const auto message, checkpoint_signing_message(checkpoint));
  const crypto::Ed25519Signature signature = crypto::ed25519_sign(signing_key, message);
  checkpoint.signature.assign(signature.begin(), signature.end());
  return {};
}

Status verify_checkpoint(const Checkpoint& checkpoint, std::span<const std::uint8_t> public_key) {
  KW_TRY_ASSIGN(const auto message, checkpoint_signing_message(checkpoint));
  // Any length but 64 is refused before the public key is used.
  if (checkpoint.signature.size() != 64) return fail(VaultError::signature_invalid());
  return crypto::ed25519_verify(public_key, message, checkpoint.signature);
}

// Joins the fields in a fixed order that must stay as it is, since stored prev_hash values were
// computed from it. The device id and state_hash_version have no place of their own here; they
// count through the signature, which covers them.
std::vector<std::uint8_t> checkpoint_hash_input(
    std::span<const std::uint8_t> state_hash, std::span<const std::uint8_t> version_vector_bytes,
    std::uint64_t timestamp, std::span<const std::uint8_t> prev_hash,
    std::optional<std::span<const std::uint8_t>> audit_anchor_hash,
    std::optional<std::uint64_t> audit_anchor_timestamp, std::span<const std::uint8_t> signature) {
  std::vector<std::uint8_t> input;
  // Only saves reallocations. With a 32-byte anchor hash the two presence bytes and both anchor
  // values take 1 + 32 + 1 + 8 = 42 bytes, which fits in the 43 set aside.
  input.reserve(state_hash.size() + version_vector_bytes.size() + 8 + prev_hash.size() + 43 +
                signature.size());
  input.insert(input.end(), state_hash.begin(), state_hash.end());
  input.insert(input.end(), version_vector_bytes.begin(), version_vector_bytes.end());
  append_le64(input, timestamp);
  input.insert(input.end(), prev_hash.begin(), prev_hash.end());
  // A presence byte goes before each optional value, so absence leaves its mark too: with no
  // anchor at all, two zero bytes stand between prev_hash and the signature.
  if (audit_anchor_hash) {
    input.push_back(0x01);
    input.insert(input.end(), audit_anchor_hash->begin(), audit_anchor_hash->end());
  } else {
    input.push_back(0x00);
  }
  if (audit_anchor_timestamp) {
    input.push_back(0x01);
    append_le64(input, *audit_anchor_timestamp);
  } else {
    input.push_back(0x00);
  }
  input.insert(input.end(), signature.begin(), signature.end());
  return input;
}

// Takes the encoded version vector instead of a Checkpoint, so that latest_checkpoint_hash can
// hash a row without decoding it.
CheckpointHash checkpoint_hash(std::span<const std::uint8_t> state_hash,
                               std::span<const std::uint8_t> version_vector_bytes, std::uint64_t timestamp,
                               std::span<const std::uint8_t> prev_hash,
                               std::optional<std::span<const std::uint8_t>> audit_anchor_hash,
                               std::optional<std::uint64_t> audit_anchor_timestamp,
                               std::span<const std::uint8_t> signature) {
  return crypto::blake3_hash(checkpoint_hash_input(state_hash, version_vector_bytes, timestamp, prev_hash,
                                                   audit_anchor_hash, audit_anchor_timestamp, signature));
}

Result<CheckpointHash> checkpoint_hash_of(const Checkpoint& checkpoint) {
  // The vector is encoded again here, whereas latest_checkpoint_hash uses the stored blob. Both
  // give the same hash only as long as decoding and encoding return the same bytes.
  KW_TRY_ASSIGN(const auto vv_bytes, encode_checkpoint_vv(checkpoint.version_vector));
  std::optional<std::span<const std::uint8_t>> anchor_hash;
  if (checkpoint.audit_anchor_hash)
    anchor_hash = std::span<const std::uint8_t>(*checkpoint.audit_anchor_hash);
  return checkpoint_hash(checkpoint.state_hash, vv_bytes, checkpoint.timestamp, checkpoint.prev_hash,
                         anchor_hash, checkpoint.audit_anchor_timestamp, checkpoint.signature);
}

// Strict about what the chain depends on and lenient about the rest: an undecodable vector or a
// hash of the wrong length is an error, while a negative anchor time or an odd state_hash_version
// is brought into range.
Result<Checkpoint> checkpoint_from_row(const Uuid& device_id, const StoredCheckpointRow& row) {
  Checkpoint checkpoint;
  auto vv = records::decode_version_vector(row.version_vector);
  if (!vv) {
    // decode_version_vector says "VV deserialization: {reader's error}"; a stored row names
    // its own context instead.
    std::string cause = vv.error().text();
    constexpr std::string_view kPrefix = "VV deserialization: ";
    // Only a cause that begins with the prefix is cut, so "VV deserialization: x" ends up as
    // "checkpoint vv: x" and any other wording passes whole.
    if (cause.starts_with(kPrefix)) cause.erase(0, kPrefix.size());
    return fail(VaultError::serialization("checkpoint vv: " + cause));
  }
  checkpoint.version_vector = std::move(*vv);
  // A hash of another length is a damaged row: reading it as zeros would sign off a chain
  // link that was never made.
  KW_TRY(check_stored_hash_length(row.state_hash, "checkpoints.state_hash"));
  KW_TRY(check_stored_hash_length(row.prev_hash, "checkpoints.prev_hash"));
  std::copy(row.state_hash.begin(), row.state_hash.end(), checkpoint.state_hash.begin());
  std::copy(row.prev_hash.begin(), row.prev_hash.end(), checkpoint.prev_hash.begin());
  // An empty blob reads as no anchor hash, the same as NULL; any other length but 32 is an error.
  if (row.audit_anchor_hash && !row.audit_anchor_hash->empty()) {
    if (row.audit_anchor_hash->size() != 32) {
      return fail(VaultError::serialization("checkpoint audit anchor hash length invalid: " +
                                            std::to_string(row.audit_anchor_hash->size())));
    }
    checkpoint.audit_anchor_hash = *row.audit_anchor_hash;
  }
  checkpoint.audit_anchor_timestamp = stored_anchor_timestamp(row.audit_anchor_timestamp);
  // Anything below 2, including 0 and negative values, reads as version 1. Larger values are
  // capped and not cast blindly, because 4294967297 would wrap to 1 and pass for the first
  // version.
  checkpoint.state_hash_version = row.state_hash_version < 2 ? 1
                                  : row.state_hash_version > std::numeric_limits<std::uint32_t>::max()
                                      ? std::numeric_limits<std::uint32_t>::max()
                                      : static_cast<std::uint32_t>(row.state_hash_version);
  checkpoint.timestamp = row.timestamp;
  checkpoint.signature = row.signature;
  checkpoint.device_id = device_id;
  return checkpoint;
}

// ---- Storage, creation, acceptance --------------------------------------------------------

Result<Checkpoint> create_checkpoint(store::Database& db, const Uuid& device_id,
                                     const crdt::VersionVector& version_vector,
                                     const crypto::SigningKey& signing_key,
                                     std::span<const std::uint8_t, 32> prev_hash, const Clock& clock) {
  Checkpoint checkpoint;
  checkpoint.device_id = device_id;
  // The state hash is taken from the database at this moment, but version_vector and prev_hash
  // come from the caller, who must have taken them from the same state with no write in between.
  KW_TRY_ASSIGN(checkpoint.state_hash, compute_state_hash(db));
  // The device's newest audit anchor is taken up only when its hash is a full 32 bytes.
  KW_TRY_ASSIGN(const auto anchor, agent::load_latest_audit_anchor(db, device_id));
  // When no anchor is taken up, insert_checkpoint refuses the new checkpoint if the newest stored
  // one of this device has an anchor time.
  if (anchor && anchor->latest_hash.size() == 32) {
    checkpoint.audit_anchor_hash = anchor->latest_hash;
    checkpoint.audit_anchor_timestamp =
        anchor->latest_timestamp < 0 ? 0 : static_cast<std::uint64_t>(anchor->latest_timestamp);
  }
  // Own timestamps strictly increase, even for two checkpoints within one millisecond or after
  // the clock was set back: every peer refuses a second checkpoint at a timestamp it already
  // holds, or an older one, and would then refuse the rest of this device's chain for good.
  KW_TRY_ASSIGN(const auto newest_own, newest_checkpoint_timestamp(db, device_id));
  checkpoint.timestamp = crdt::hlc_current_ms(clock);
  // With the newest at 1000 and the clock also at 1000 the result is 1001; with the clock set back
  // to 1000 after a checkpoint at 5000 it is 5001. If the newest is already the largest storable
  // value, the increment passes the limit and insert_checkpoint returns an error.
  if (newest_own && *newest_own >= checkpoint.timestamp) checkpoint.timestamp = *newest_own + 1;
  checkpoint.state_hash_version = kStateHashVersion;
  checkpoint.version_vector = version_vector;
  std::copy(prev_hash.begin(), prev_hash.end(), checkpoint.prev_hash.begin());
  // Signing follows once every field is final, and the row is written after that, so a failed
  // signature stores nothing and a failed insert returns the error instead of the checkpoint.
  KW_TRY(sign_checkpoint(checkpoint, signing_key));
  KW_TRY(insert_checkpoint(db, checkpoint));
  return checkpoint;
}

// Checks only the timestamp range and the anchor rules. The signature, the prev_hash link and the
// order of timestamps are left to the caller, as accept_remote_checkpoint does for received
// checkpoints.
Status insert_checkpoint(store::Database& db, const Checkpoint& checkpoint) {
  // SQLite integers are signed: a larger value would be stored negative and make the whole
  // chain of that device unreadable (and its anchor rules compare a wrapped value).
  if (checkpoint.timestamp > kMaxStoredInteger ||
      (checkpoint.audit_anchor_timestamp && *checkpoint.audit_anchor_timestamp > kMaxStoredInteger)) {
    return fail(VaultError::invalid_header(std::string(kTimestampOutOfRange)));
  }
  KW_TRY_ASSIGN(const auto previous, load_latest_checkpoint(db, checkpoint.device_id));
  // Once the newest stored checkpoint has an anchor time, the next must have one that is no older.
  // After 500, a missing time counts as dropped, 400 is a rollback, 500 passes only with the same
  // hash, and 501 passes with any hash. If the newest has no anchor time, nothing is compared.
  if (previous && previous->audit_anchor_timestamp) {
    const std::uint64_t p = *previous->audit_anchor_timestamp;
    if (!checkpoint.audit_anchor_timestamp)
      return fail(VaultError::invalid_header(std::string(kAnchorDropped)));
    const std::uint64_t n = *checkpoint.audit_anchor_timestamp;
    if (n < p) return fail(VaultError::rollback_detected(p, n));
    if (n == p && !same_anchor_hash(previous->audit_anchor_hash, checkpoint.audit_anchor_hash)) {
      return fail(VaultError::invalid_header(std::string(kAnchorHashMismatch)));
    }
  }
  KW_TRY_ASSIGN(const auto vv_bytes, encode_checkpoint_vv(checkpoint.version_vector));
  // The parameter numbers follow this column list, where the signature comes before the anchor
  // columns, unlike in kRowColumns.
  KW_TRY_ASSIGN(
      store::Statement stmt,
      db.prepare("INSERT INTO checkpoints (device_id, version_vector, state_hash, state_hash_version, "
                 "timestamp, prev_hash, signature, audit_anchor_hash, audit_anchor_timestamp) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  KW_TRY(stmt.bind_text(1, checkpoint.device_id.to_string()));
  KW_TRY(stmt.bind_blob(2, vv_bytes));
  KW_TRY(stmt.bind_blob(3, checkpoint.state_hash));
  KW_TRY(stmt.bind_int64(4, checkpoint.state_hash_version));
  // The range check at the top guarantees that this cast, and the one for the anchor time, keeps
  // the value.
  KW_TRY(stmt.bind_int64(5, static_cast<std::int64_t>(checkpoint.timestamp)));
  KW_TRY(stmt.bind_blob(6, checkpoint.prev_hash));
  KW_TRY(stmt.bind_blob(7, checkpoint.signature));
  if (checkpoint.audit_anchor_hash) {
    KW_TRY(stmt.bind_blob(8, *checkpoint.audit_anchor_hash));
  } else {
    // NULL is what the loading functions read back as an absent value.
    KW_TRY(stmt.bind_null(8));
  }
  if (checkpoint.audit_anchor_timestamp) {
    KW_TRY(stmt.bind_int64(9, static_cast<std::int64_t>(*checkpoint.audit_anchor_timestamp)));
  } else {
    KW_TRY(stmt.bind_null(9));
  }
  return stmt.run();
}

Result<std::optional<Checkpoint>> load_latest_checkpoint(store::Database& db, const Uuid& device_id) {
  // Among checkpoints of equal timestamp the last inserted counts as the newest.
  KW_TRY_ASSIGN(
      store::Statement stmt,
      db.prepare("SELECT " + std::string(kRowColumns) +
                 " FROM checkpoints WHERE device_id = ?1 ORDER BY timestamp DESC, id DESC LIMIT 1"));
  KW_TRY(stmt.bind_text(1, device_id.to_string()));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<Checkpoint>{};
  KW_TRY_ASSIGN(const StoredCheckpointRow stored, read_row(stmt));
  // A damaged newest row ends in an error. Falling back to the next older row would let a caller
  // link or compare against the wrong checkpoint.
  KW_TRY_ASSIGN(Checkpoint checkpoint, checkpoint_from_row(device_id, stored));
  return std::optional<Checkpoint>(std::move(checkpoint));
}

// The order is the exact reverse of the one in load_latest_checkpoint, so the last element is the
// checkpoint that function returns. One unreadable row fails the whole chain, and a device without
// checkpoints gives an empty one.
Result<std::vector<Checkpoint>> load_checkpoint_chain(store::Database& db, const Uuid& device_id) {
  KW_TRY_ASSIGN(store::Statement stmt,
                db.prepare("SELECT " + std::string(kRowColumns) +
                           " FROM checkpoints WHERE device_id = ?1 ORDER BY timestamp ASC, id ASC"));
  KW_TRY(stmt.bind_text(1, device_id.to_string()));
  std::vector<Checkpoint> chain;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return chain;
    KW_TRY_ASSIGN(const StoredCheckpointRow stored, read_row(stmt));
    KW_TRY_ASSIGN(Checkpoint checkpoint, checkpoint_from_row(device_id, stored));
    chain.push_back(std::move(checkpoint));
  }
}

// Without a device id the newest row of the whole table counts, whichever device it belongs to. No
// matching row gives a zeroed hash and not an error.
Result<CheckpointHash> latest_checkpoint_hash(store::Database& db, const std::optional<Uuid>& device_id) {
  // The indices below follow this list, whose order differs from kRowColumns. state_hash_version
  // is not fetched because the hash input has no field for it.
  constexpr std::string_view kColumns =
      "SELECT state_hash, version_vector, timestamp, prev_hash, audit_anchor_hash, audit_anchor_timestamp, "
      "signature FROM checkpoints";
  constexpr std::string_view kOrder = " ORDER BY timestamp DESC, id DESC LIMIT 1";
  const std::string sql =
      std::string(kColumns) + (device_id ? " WHERE device_id = ?1" : "") + std::string(kOrder);
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(sql));
  // ?1 exists in the statement only when a device was given; binding it otherwise would fail.
  if (device_id) KW_TRY(stmt.bind_text(1, device_id->to_string()));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return CheckpointHash{};
  KW_TRY_ASSIGN(const auto state_hash, store::read_blob_column(stmt, 0, "checkpoints.state_hash"));
  KW_TRY_ASSIGN(const auto vv_bytes, store::read_blob_column(stmt, 1, "checkpoints.version_vector"));
  KW_TRY_ASSIGN(const std::int64_t timestamp, store::read_int_column(stmt, 2, "checkpoints.timestamp"));
  KW_TRY_ASSIGN(const auto prev_hash, store::read_blob_column(stmt, 3, "checkpoints.prev_hash"));
  KW_TRY_ASSIGN(const auto anchor_hash,
                store::read_optional_blob_column(stmt, 4, "checkpoints.audit_anchor_hash"));
  KW_TRY_ASSIGN(const auto anchor_ts,
                store::read_optional_int_column(stmt, 5, "checkpoints.audit_anchor_timestamp"));
  KW_TRY_ASSIGN(const auto signature, store::read_blob_column(stmt, 6, "checkpoints.signature"));
  std::optional<std::span<const std::uint8_t>> anchor_view;
  if (anchor_hash) anchor_view = std::span<const std::uint8_t>(*anchor_hash);
  return checkpoint_hash(state_hash, vv_bytes, static_cast<std::uint64_t>(timestamp), prev_hash, anchor_view,
                         stored_anchor_timestamp(anchor_ts), signature);
}

// Gives true when the checkpoint was stored, false when it equals the newest stored one, and an
// error for anything else. The signature is verified before the checkpoint is compared with the
// stored one, and the insert comes last, so a refused checkpoint leaves the table as it was.
Result<bool> accept_remote_checkpoint(store::Database& db, const Checkpoint& checkpoint,
                                      std::span<const std::uint8_t> public_key) {
  // An anchor hash is a chain hash of 32 bytes; any other length could never be matched by
  // the continuity rules and is refused before anything else.
  if (checkpoint.audit_anchor_hash && checkpoint.audit_anchor_hash->size() != 32) {
    return fail(VaultError::serialization("checkpoint audit anchor hash length invalid: " +
                                          std::to_string(checkpoint.audit_anchor_hash->size())));
  }
  // Tests what is already stored, not the new checkpoint: a broken anchor sequence in the table
  // stops further checkpoints of this device from being accepted.
  KW_TRY(check_checkpoint_chain_anchors(db, checkpoint.device_id));
  KW_TRY(verify_checkpoint(checkpoint, public_key));
  KW_TRY_ASSIGN(const auto latest, load_latest_checkpoint(db, checkpoint.device_id));
  // The first checkpoint received from a device has no stored predecessor, so its prev_hash is not
  // compared and the chain begins here wherever the sender's chain stands.
  if (!latest) {
    KW_TRY(insert_checkpoint(db, checkpoint));
    return true;
  }
  if (checkpoint.timestamp < latest->timestamp) {
    return fail(VaultError::rollback_detected(latest->timestamp, checkpoint.timestamp));
  }
  KW_TRY_ASSIGN(const CheckpointHash latest_hash, checkpoint_hash_of(*latest));
  // A repeat of the newest checkpoint hashes the same and changes nothing. A different hash at the
  // same time means two versions of one link, and the stored one stays.
  if (checkpoint.timestamp == latest->timestamp) {
    KW_TRY_ASSIGN(const CheckpointHash new_hash, checkpoint_hash_of(checkpoint));
    if (new_hash == latest_hash) return false;
    return fail(VaultError::invalid_header(std::string(kConflictingSameTimestamp)));
  }
  // Only the direct successor of the newest link fits, so a chain must arrive in order: with A
  // stored, C is refused until B has been accepted.
  if (checkpoint.prev_hash != latest_hash)
    return fail(VaultError::invalid_header(std::string(kPrevHashMismatch)));
  // A counter may go back only for a device revoked here, and no further than its cut-off:
  // the author took back what the revocation refuses (revocation.h, R5).
  std::optional<std::map<Uuid, Revocation>> revocations;
  for (const auto& [device, stored] : latest->version_vector.entries) {
    const std::uint64_t received = crdt::version_vector_counter(checkpoint.version_vector, device);
    if (stored <= received) continue;
    // Loaded once, and only when some counter has gone back, so the usual case needs no query.
    if (!revocations) {
      store::StatementCache sql(db);
      KW_TRY_ASSIGN(revocations, load_revocations(sql));
    }
    const auto revoked = revocations->find(device);
    // With 9 stored and 7 received, a revocation with cut-off 7 lets the counter pass, while
    // cut-off 8 makes it a rollback, as does a device that is not revoked.
    if (revoked != revocations->end() && received >= revoked->second.cutoff_seq) continue;
    return fail(VaultError::rollback_detected(stored, received));
  }
  // The new anchor is compared with the newest stored one inside this call, so it can still be
  // refused here.
  KW_TRY(insert_checkpoint(db, checkpoint));
  return true;
}

// Holds each stored row against the one before it, oldest first, by the rule insert_checkpoint
// applies to a new link. It reads only the anchor columns and passes an empty chain.
Status check_checkpoint_chain_anchors(store::Database& db, const Uuid& device_id) {
  KW_TRY_ASSIGN(
      store::Statement stmt,
      db.prepare("SELECT audit_anchor_timestamp, audit_anchor_hash FROM checkpoints WHERE device_id = ?1 "
                 "ORDER BY timestamp ASC, id ASC"));
  KW_TRY(stmt.bind_text(1, device_id.to_string()));
  std::optional<std::uint64_t> previous_ts;
  std::optional<std::vector<std::uint8_t>> previous_hash;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return {};
    KW_TRY_ASSIGN(const auto stored_ts,
                  store::read_optional_int_column(stmt, 0, "checkpoints.audit_anchor_timestamp"));
    KW_TRY_ASSIGN(auto hash, store::read_optional_blob_column(stmt, 1, "checkpoints.audit_anchor_hash"));
    const std::optional<std::uint64_t> ts = stored_anchor_timestamp(stored_ts);
    // Rows before the first anchor are let through, because previous_ts stays empty until one
    // appears. Times of none, 5, 5, 9 pass if both rows at 5 have the same hash; 5 then none is a
    // dropped anchor, and 9 then 5 a rollback.
    if (previous_ts) {
      if (!ts) return fail(VaultError::invalid_header(std::string(kChainAnchorDropped)));
      if (*ts < *previous_ts) return fail(VaultError::rollback_detected(*previous_ts, *ts));
      if (*ts == *previous_ts && !same_anchor_hash(previous_hash, hash)) {
        return fail(VaultError::invalid_header(std::string(kChainAnchorConflict)));
      }
    }
    previous_ts = ts;
    previous_hash = std::move(hash);
  }
}

}  // namespace kitewharf::sync
