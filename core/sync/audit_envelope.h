#pragma once
// Signed envelopes: how agent audit rows (and, in approval_envelope.h, approval records)
// travel between the devices of a vault.
//
// An envelope (`SignedAuditEnvelope`, audit_record.h) carries one record's compact JSON as
// `payload`, the signing device, the signing time and an Ed25519 signature by that device's
// key. The signature covers the signed bytes, never the envelope's JSON text:
//
//   label (ASCII, no terminator, no length)  ||  CBOR map of four entries, in this order:
//     "schema"           unsigned integer (1)
//     "signer_device_id" byte string, the 16 bytes of the id
//     "signed_at_ms"     unsigned integer
//     "payload"          byte string, the payload bytes exactly as carried
//   definite lengths, every head in its shortest form (declaration order, not sorted keys).
//
// The label is crypto::kAuditEnvelopeLabel (23 characters) for audit envelopes and
// crypto::kApprovalEnvelopeLabel (26) for approval envelopes, so that neither kind of
// signature can be passed off as the other.
//
// Verification of one envelope text, checks in this order, the first failure ending the
// whole call (nothing of the batch is returned):
//   1. read the envelope          Serialization "audit envelope decode: {reader's error}"
//   2. schema must be 1           InvalidHeader "unsupported audit sync schema {n}"
//   3. signer must be known       InvalidHeader "unknown audit signer {id}"
//   4. signature must be 64 bytes SignatureInvalid (the key is not tried)
//   5. Ed25519 over the rebuilt signed bytes, with the signer's key: SignatureInvalid
//   6. read the payload record    Serialization "audit payload decode: {reader's error}"
// (approval envelopes: the same texts with "approval" for "audit"). Callers set aside a batch
// that fails with the unknown-signer text and verify it again once the exchange has added
// devices; no other failure uses that variant and text. Neither the signing time nor the
// record inside is compared with anything.
//
// Signing cannot fail; each envelope takes the clock anew (so two envelopes of one batch may
// carry different times). A clock before 1970 signs as 0. With an EnvelopeCache, a payload
// signed before goes out again in the envelope (bytes and signing time) it got then, so an
// exchange signs only what is new; a receiver cannot tell the two apart.
//
// Reading once: a caller that has already read the envelope texts (to sort them by signer)
// passes what it read beside them, and the verification skips step 1 for those.
// Thread-safety: pure apart from the clock; safe from any thread. Secrets: the signing key is
// only used, never copied; records and envelopes are not secret.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/audit_record.h"
#include "core/common/clock.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crypto/sign.h"
#include "core/sync/envelope_cache.h"
#include "core/sync/signed_op.h"  // SignerMap

namespace kitewharf::sync {

// The signed bytes of an audit envelope: kAuditEnvelopeLabel, then the four-entry map. Pure.
[[nodiscard]] std::vector<std::uint8_t> audit_envelope_signing_bytes(std::uint8_t schema,
                                                                     const Uuid& signer_device_id,
                                                                     std::uint64_t signed_at_ms,
                                                                     std::span<const std::uint8_t> payload);

// What a caller read of envelope texts, position by position (none where it did not read
// or the text did not read).
using ReadEnvelopes = std::vector<std::optional<agent::SignedAuditEnvelope>>;

// One compact envelope text per entry, in order, signed as `signer_device_id` with `key`
// (schema 1, the payload is the entry's compact JSON), through `cache` when one is given. An
// empty list gives an empty list.
[[nodiscard]] std::vector<std::string> sign_audit_entries(std::span<const agent::AuditEntry> entries,
                                                          const Uuid& signer_device_id,
                                                          const crypto::SigningKey& key,
                                                          const Clock& clock = system_clock(),
                                                          EnvelopeCache* cache = nullptr);

// The entries of the envelope texts, in order, each checked as above against `signers`.
// `read`, when given, has one slot per text; a filled slot is used (and emptied) instead of
// reading its text again.
[[nodiscard]] Result<std::vector<agent::AuditEntry>> verify_audit_envelopes(
    std::span<const std::string> texts, const sync::SignerMap& signers, ReadEnvelopes* read = nullptr);

// ---- The layout shared by audit and approval envelopes ----------------------------------

namespace envelope_detail {

// What differs between the two kinds of envelope.
struct EnvelopeKind {
  std::string_view label;   // the prefix of the signed bytes
  std::string_view record;  // "audit" or "approval", as it stands in the error texts
  records::JsonResult<agent::SignedAuditEnvelope> (*read)(std::string_view text);  // the envelope reader
};

// `label` followed by the four-entry CBOR map above.
[[nodiscard]] std::vector<std::uint8_t> signing_bytes(std::string_view label, std::uint8_t schema,
                                                      const Uuid& signer_device_id,
                                                      std::uint64_t signed_at_ms,
                                                      std::span<const std::uint8_t> payload);

// The compact envelope text of `payload`, signed now (schema 1).
[[nodiscard]] std::string sign_payload(std::string_view label, std::vector<std::uint8_t> payload,
                                       const Uuid& signer_device_id, const crypto::SigningKey& key,
                                       const Clock& clock);

// One envelope text per payload, in order: through `cache` when one is given (see
// EnvelopeCache), else each signed now.
[[nodiscard]] std::vector<std::string> sign_payloads(std::string_view label,
                                                     std::vector<std::vector<std::uint8_t>> payloads,
                                                     const Uuid& signer_device_id,
                                                     const crypto::SigningKey& key, const Clock& clock,
                                                     EnvelopeCache* cache);

// Steps 1 to 5 of the verification above; gives the verified payload bytes. The caller reads
// them (step 6) and reports a failure as "{record} payload decode: {}". `read`, when it holds
// an envelope, is what step 1 gives for `text` (it is moved from).
[[nodiscard]] Result<std::vector<std::uint8_t>> verified_payload(
    const EnvelopeKind& kind, std::string_view text, const sync::SignerMap& signers,
    std::optional<agent::SignedAuditEnvelope>* read = nullptr);

// The slot of `read` for text `i`, or null.
[[nodiscard]] inline std::optional<agent::SignedAuditEnvelope>* read_slot(ReadEnvelopes* read,
                                                                          std::size_t i) {
  return read != nullptr && i < read->size() ? &(*read)[i] : nullptr;
}

}  // namespace envelope_detail

}  // namespace kitewharf::sync
