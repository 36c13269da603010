/*
 * Turns approval records into signed envelope texts and back, leaving the signing and the
 * signature checks to the envelope_detail helpers shared with audit envelopes. Signing writes the
 * records as compact JSON and hands them over as one list; verification takes the texts one by one
 * and parses a payload only after its envelope has passed. Both directions must use the same
 * label, because it is part of the signed bytes.
 */
#include "core/sync/approval_envelope.h"

#include "core/crypto/labels.h"

namespace kitewharf::sync {
namespace {

// Gives the shared checks what is specific to approvals: the label, the word for error texts and
// the envelope reader.
const envelope_detail::EnvelopeKind kApprovalKind{crypto::kApprovalEnvelopeLabel, "approval",
                                                  &read_signed_approval_envelope_json};

}  // namespace

records::JsonResult<SignedApprovalEnvelope> read_signed_approval_envelope_json(std::string_view text) {
  return records::read_json_record_text(text, kSignedApprovalEnvelopeRecord,
                                        records::JsonReadOptions{records::kJsonPayloadMaxDepth});
}

std::vector<std::uint8_t> approval_envelope_signing_bytes(std::uint8_t schema, const Uuid& signer_device_id,
                                                          std::uint64_t signed_at_ms,
                                                          std::span<const std::uint8_t> payload) {
  return envelope_detail::signing_bytes(crypto::kApprovalEnvelopeLabel, schema, signer_device_id,
                                        signed_at_ms, payload);
}

std::vector<std::string> sign_approval_records(std::span<const agent::ApprovalRecord> records,
                                               const Uuid& signer_device_id, const crypto::SigningKey& key,
                                               const Clock& clock, EnvelopeCache* cache) {
  std::vector<std::vector<std::uint8_t>> payloads;
  payloads.reserve(records.size());
  // The payload bytes come from the record itself, so the layout of any text it was once read from
  // has no influence on the signature.
  for (const agent::ApprovalRecord& record : records) {
    const std::string compact = agent::write_approval_record_compact(record);
    payloads.emplace_back(compact.begin(), compact.end());
  }
  return envelope_detail::sign_payloads(crypto::kApprovalEnvelopeLabel, std::move(payloads), signer_device_id,
                                        key, clock, cache);
}

Result<std::vector<agent::ApprovalRecord>> verify_approval_envelopes(std::span<const std::string> texts,
                                                                     const sync::SignerMap& signers,
                                                                     ReadEnvelopes* read) {
  std::vector<agent::ApprovalRecord> records;
  records.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index ties each text to its own slot in `read`, so the two must stay in step.
    KW_TRY_ASSIGN(const auto payload, envelope_detail::verified_payload(kApprovalKind, texts[i], signers,
                                                                        envelope_detail::read_slot(read, i)));
    auto record = agent::read_approval_record_json(payload);
    // A valid signature only proves who signed the bytes, so a payload that is no approval record
    // can still turn up here.
    if (!record) {
      return fail(VaultError::serialization("approval payload decode: " + record.error().description()));
    }
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace kitewharf::sync
