/*
 * Signs a device's operations with Ed25519, checks received ones and stores them in the op log.
 * Signing and checking take the same path: the operation's fields are copied into a payload,
 * encoded as a CBOR map and put behind a label, so both sides work on identical bytes. The
 * tracking id is not among those bytes. A received operation is checked with the key registered
 * for the device it names. Storing does not check the signature, so a caller must do that first.
 */
#include "core/sync/signed_op.h"

#include <algorithm>

#include "core/crypto/labels.h"
#include "core/records/cbor_writer.h"
#include "core/sync/table_rows.h"

namespace kitewharf::sync {

// The field key is a view into op, so op must outlive the payload and keep its field key unchanged
// meanwhile.
OpSigningPayload signing_payload_of(const records::Operation& op) {
  OpSigningPayload payload;
  payload.device_id = op.device_id;
  payload.seq = op.seq;
  payload.hlc_wall = op.hlc.wall_time;
  payload.hlc_logical = op.hlc.logical;
  payload.hlc_device = op.hlc.device_id;
  payload.op_type = records::op_type_code(op.op_type);
  payload.entry_id = op.entry_id;
  if (op.field_key) payload.field_key = std::string_view(*op.field_key);
  payload.encrypted_delta = op.encrypted_delta;
  return payload;
}

// These bytes are what gets signed, so renaming, reordering or dropping a key would make existing
// signatures fail. The map header must equal the number of keys written.
std::vector<std::uint8_t> encode_op_signing_payload(const OpSigningPayload& payload) {
  std::vector<std::uint8_t> out;
  records::CborWriter w(out);
  w.map_header(9);
  w.key("device_id");
  w.uuid(payload.device_id);
  w.key("seq");
  w.uint(payload.seq);
  w.key("hlc_wall");
  w.uint(payload.hlc_wall);
  w.key("hlc_logical");
  w.uint(payload.hlc_logical);
  w.key("hlc_device");
  w.uuid(payload.hlc_device);
  w.key("op_type");
  w.uint(payload.op_type);
  w.key("entry_id");
  // A missing entry id is written as null and not skipped, which keeps the map at nine pairs. The
  // field key below follows the same rule.
  if (payload.entry_id) {
    w.uuid(*payload.entry_id);
  } else {
    w.null();
  }
  w.key("field_key");
  if (payload.field_key) {
    w.text(*payload.field_key);
  } else {
    w.null();
  }
  w.key("encrypted_delta");
  w.bytes(payload.encrypted_delta);
  return out;
}

std::vector<std::uint8_t> op_signing_message(const OpSigningPayload& payload) {
  const std::vector<std::uint8_t> encoded = encode_op_signing_payload(payload);
  const auto prefix = crypto::label_bytes(crypto::kOpSigningLabel);
  std::vector<std::uint8_t> message(prefix.size() + encoded.size());
  std::copy(prefix.begin(), prefix.end(), message.begin());
  std::copy(encoded.begin(), encoded.end(), message.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return message;
}

Result<records::Operation> sign_operation(const Uuid& device_id, std::uint64_t seq, const crdt::Hlc& hlc,
                                          records::OpType op_type, std::optional<Uuid> entry_id,
                                          std::optional<std::string> field_key,
                                          std::vector<std::uint8_t> encrypted_delta,
                                          const crypto::SigningKey& signing_key, RandomSource& random) {
  records::Operation op;
  op.device_id = device_id;
  op.seq = seq;
  op.tracking_id = Uuid::random_v4(random);
  op.hlc = hlc;
  op.op_type = op_type;
  op.entry_id = entry_id;
  op.field_key = std::move(field_key);
  op.encrypted_delta = std::move(encrypted_delta);

  // Built from op after all fields are set, because field_key and encrypted_delta have been moved
  // from by now.
  const std::vector<std::uint8_t> message = op_signing_message(signing_payload_of(op));
  const crypto::Ed25519Signature signature = crypto::ed25519_sign(signing_key, message);
  op.signature.assign(signature.begin(), signature.end());
  return op;
}

Status verify_operation(const records::Operation& op, std::span<const std::uint8_t> verifying_key) {
  // A signature of the wrong length is refused before any message is built.
  if (op.signature.size() != 64) return fail(VaultError::signature_invalid());
  const std::vector<std::uint8_t> message = op_signing_message(signing_payload_of(op));
  return crypto::ed25519_verify(verifying_key, message, op.signature);
}

// Returns nothing when the operation is good, otherwise the reason as text. The device id that
// picks the key is itself signed, so naming another known device fails at the signature.
std::optional<std::string> verify_received_operation(const records::Operation& op, const SignerMap& signers) {
  const auto signer = signers.find(op.device_id);
  if (signer == signers.end()) return "unknown device " + op.device_id.to_string();
  if (!verify_operation(op, signer->second)) return std::string("invalid signature");
  return std::nullopt;
}

// Parameters 1 to 10 must match the column order of kOpLogRow, from which the insert is built. The
// first bind that fails ends the call.
Status bind_op_log_row(store::Statement& stmt, const records::Operation& op) {
  KW_TRY(stmt.bind_text(1, op.device_id.to_string()));
  KW_TRY(stmt.bind_int64(2, static_cast<std::int64_t>(op.seq)));
  KW_TRY(stmt.bind_text(3, op.tracking_id.to_string()));
  KW_TRY(stmt.bind_int64(4, static_cast<std::int64_t>(op.hlc.wall_time)));
  KW_TRY(stmt.bind_int64(5, static_cast<std::int64_t>(op.hlc.logical)));
  KW_TRY(stmt.bind_int64(6, records::op_type_code(op.op_type)));
  if (op.entry_id) {
    KW_TRY(stmt.bind_text(7, op.entry_id->to_string()));
  } else {
    KW_TRY(stmt.bind_null(7));
  }
  KW_TRY(stmt.bind_optional_text(8, op.field_key));
  KW_TRY(stmt.bind_blob(9, op.encrypted_delta));
  return stmt.bind_blob(10, op.signature);
}

Status append_op_log(store::Database& db, const records::Operation& op) {
  // The SQL text is built once, on the first call, while the statement is prepared anew for each
  // operation.
  static const std::string kAppendOp = store::insert_sql(kOpLogRow);
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kAppendOp));
  KW_TRY(bind_op_log_row(stmt, op));
  return stmt.run();
}

}  // namespace kitewharf::sync
