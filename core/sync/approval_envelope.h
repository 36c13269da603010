#pragma once
// Signed approval envelopes: how approval records travel between the devices of a vault.
//
// The layout, the signed bytes and the order of the checks are those of audit envelopes
// (audit_envelope.h), with crypto::kApprovalEnvelopeLabel (26 characters) in front of the
// four-entry CBOR map, an ApprovalRecord's compact JSON as payload (a record read from a
// pretty bus file is signed over its compact form, never over the file's bytes), and these
// texts:
//   Serialization "approval envelope decode: {}"   the envelope text does not read
//   InvalidHeader "unsupported approval sync schema {n}"
//   InvalidHeader "unknown approval signer {id}"   (callers retry such a batch later)
//   SignatureInvalid                               not 64 bytes, or not valid for the key
//   Serialization "approval payload decode: {}"    the payload is no ApprovalRecord
// Any known device may carry any request's record: the record is not compared with the
// signer, nor the signing time with a clock.
//
// Thread-safety: pure apart from the clock. Secrets: none handed out; the key is only used.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/approval_record.h"
#include "core/sync/audit_envelope.h"

namespace kitewharf::sync {

// The same five fields, forms, order and rules as the audit envelope.
using SignedApprovalEnvelope = agent::SignedAuditEnvelope;

inline constexpr auto kSignedApprovalEnvelopeRecord = records::json_record(
    "SignedApprovalEnvelope",
    records::json_field<&SignedApprovalEnvelope::schema, records::json_kind::U8>("schema"),
    records::json_field<&SignedApprovalEnvelope::signer_device_id, records::json_kind::Id>(
        "signer_device_id"),
    records::json_field<&SignedApprovalEnvelope::signed_at_ms, records::json_kind::U64>("signed_at_ms"),
    records::json_field<&SignedApprovalEnvelope::payload, records::json_kind::Bytes>("payload"),
    records::json_field<&SignedApprovalEnvelope::signature, records::json_kind::Bytes>("signature"));

// Compact JSON text of the envelope (written exactly as an audit envelope is).
[[nodiscard]] inline std::string write_signed_approval_envelope_json(const SignedApprovalEnvelope& envelope) {
  return agent::write_signed_audit_envelope_json(envelope);
}

// One envelope from a text holding exactly that record (reader rules as in audit_record.h).
[[nodiscard]] records::JsonResult<SignedApprovalEnvelope> read_signed_approval_envelope_json(
    std::string_view text);

// The signed bytes of an approval envelope: kApprovalEnvelopeLabel, then the map. Pure.
[[nodiscard]] std::vector<std::uint8_t> approval_envelope_signing_bytes(
    std::uint8_t schema, const Uuid& signer_device_id, std::uint64_t signed_at_ms,
    std::span<const std::uint8_t> payload);

// One compact envelope text per record, in order (schema 1, signed now as `signer_device_id`
// with `key`, or through `cache` as in audit_envelope.h). An empty list gives an empty list.
[[nodiscard]] std::vector<std::string> sign_approval_records(std::span<const agent::ApprovalRecord> records,
                                                             const Uuid& signer_device_id,
                                                             const crypto::SigningKey& key,
                                                             const Clock& clock = system_clock(),
                                                             EnvelopeCache* cache = nullptr);

// The records of the envelope texts, in order, each checked against `signers`; the first
// failure ends the call with its error and returns nothing. `read` as in audit_envelope.h.
[[nodiscard]] Result<std::vector<agent::ApprovalRecord>> verify_approval_envelopes(
    std::span<const std::string> texts, const sync::SignerMap& signers, ReadEnvelopes* read = nullptr);

}  // namespace kitewharf::sync
