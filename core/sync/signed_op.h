#pragma once
// Signing and verifying operations, and appending them to the operation log.
//
// What a signature covers: the 16-byte operation-signing prefix (crypto::kOpSigningLabel,
// 15 ASCII characters and a zero byte) directly followed by the canonical CBOR of the
// operation's `OpSigningPayload`; the message is signed as it is (pure Ed25519, no
// pre-hashing). The payload is a definite map of 9 text keys in this order, shortest heads:
//   "device_id" 16-byte bytes | "seq" uint | "hlc_wall" uint | "hlc_logical" uint |
//   "hlc_device" 16-byte bytes | "op_type" uint (the code 0..9) |
//   "entry_id" 16-byte bytes or null (F6) | "field_key" text or null (F6) |
//   "encrypted_delta" bytes (empty: 40)
// `tracking_id` and `signature` are not covered: two operations that differ only in their
// tracking id carry the same valid signature (the log's (device_id, seq) key makes a replay
// harmless).
//
// Errors: `verify_operation` reports every problem (signature not 64 bytes - checked before
// the key is looked at -, a key that is not a valid point, a mismatch) as SignatureInvalid
// "signature verification failed". `verify_received_operation` turns the checks of an
// incoming operation into its rejection reason: "unknown device {id}" or "invalid signature".
// `append_op_log` returns the Database error of its INSERT.
// Secrets: the signing key is only read. Thread-safety: pure functions, apart from the
// random source and the connection passed in.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/hlc.h"
#include "core/crypto/sign.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"

namespace kitewharf::sync {

// A view of the signed fields of one operation; it borrows the operation's text and bytes
// and must not outlive it.
struct OpSigningPayload {
  Uuid device_id{};
  std::uint64_t seq = 0;
  std::uint64_t hlc_wall = 0;
  std::uint32_t hlc_logical = 0;
  Uuid hlc_device{};
  std::uint8_t op_type = 0;
  std::optional<Uuid> entry_id;
  std::optional<std::string_view> field_key;
  std::span<const std::uint8_t> encrypted_delta;
};

// The signed fields of `op` (hlc_device is the stamp's own device id).
[[nodiscard]] OpSigningPayload signing_payload_of(const records::Operation& op);

// The canonical CBOR of the payload.
[[nodiscard]] std::vector<std::uint8_t> encode_op_signing_payload(const OpSigningPayload& payload);

// prefix || canonical payload: exactly 16 + payload length bytes.
[[nodiscard]] std::vector<std::uint8_t> op_signing_message(const OpSigningPayload& payload);

// Builds and signs a new operation from the given fields; `field_key` and `encrypted_delta`
// move into it. A fresh random version-4 tracking id is drawn from `random`. The CBOR writer
// into memory cannot fail, so neither can this in practice; the Result is kept for callers'
// uniform error flow.
[[nodiscard]] Result<records::Operation> sign_operation(const Uuid& device_id, std::uint64_t seq,
                                                        const crdt::Hlc& hlc, records::OpType op_type,
                                                        std::optional<Uuid> entry_id,
                                                        std::optional<std::string> field_key,
                                                        std::vector<std::uint8_t> encrypted_delta,
                                                        const crypto::SigningKey& signing_key,
                                                        RandomSource& random = os_random());

// Rebuilds the signed message from the operation's own fields and verifies its signature
// with the 32-byte Ed25519 key (ordinary RFC 8032 verification).
[[nodiscard]] Status verify_operation(const records::Operation& op,
                                      std::span<const std::uint8_t> verifying_key);

// Device id -> 32-byte Ed25519 verifying key of every device that may sign.
using SignerMap = std::map<Uuid, crypto::Ed25519PublicKey>;

// The trust checks of an operation received from another device: its author must be in
// `signers` and the signature must verify under that key. Result: nullopt when both hold,
// else the rejection reason ("unknown device {id}" or "invalid signature").
[[nodiscard]] std::optional<std::string> verify_received_operation(const records::Operation& op,
                                                                   const SignerMap& signers);

// Binds the ten op_log columns of `op` to ?1..?10 of `stmt` in the order below (for every
// statement that writes an op_log row).
[[nodiscard]] Status bind_op_log_row(store::Statement& stmt, const records::Operation& op);

// Inserts `op` as one op_log row (device_id, seq, tracking_id, hlc_wall, hlc_logical,
// op_type, entry_id, field_key, encrypted_delta, signature) as ?1..?10; ids as hyphenated
// lower-case text, absent entry id / field key as NULL. Runs inside the caller's transaction.
// A row with the same (device_id, seq) or tracking id fails with the Database error.
[[nodiscard]] Status append_op_log(store::Database& db, const records::Operation& op);

}  // namespace kitewharf::sync
