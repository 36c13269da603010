/*
 * Turns records into signed JSON envelope texts and such texts back into records. On the way out
 * each entry becomes payload bytes, which sign_payload wraps and signs, either directly or from
 * EnvelopeCache::sign_round when the cache holds no text for them. On the way in verified_payload
 * gives back the payload bytes and its caller decodes them. Both ways build the signed bytes with
 * signing_bytes, so a change there makes envelopes signed earlier fail to verify. Only the cache
 * keeps state between calls, one round of texts for each label.
 */
#include "core/sync/audit_envelope.h"

#include <algorithm>

#include "core/crypto/labels.h"
#include "core/records/cbor_writer.h"

namespace kitewharf::sync {
namespace envelope_detail {

std::vector<std::uint8_t> signing_bytes(std::string_view label, std::uint8_t schema,
                                        const Uuid& signer_device_id, std::uint64_t signed_at_ms,
                                        std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(label.begin(), label.end());
  // The writer appends to `out`, so the map follows the label directly. The count in the map head
  // has to equal the number of key and value pairs written below it.
  records::CborWriter writer(out);
  writer.map_header(4);
  writer.key("schema");
  writer.uint(schema);
  writer.key("signer_device_id");
  writer.uuid(signer_device_id);
  writer.key("signed_at_ms");
  writer.uint(signed_at_ms);
  writer.key("payload");
  writer.bytes(payload);
  return out;
}

std::string sign_payload(std::string_view label, std::vector<std::uint8_t> payload,
                         const Uuid& signer_device_id, const crypto::SigningKey& key, const Clock& clock) {
  agent::SignedAuditEnvelope envelope;
  envelope.schema = agent::kAuditEnvelopeSchema;
  envelope.signer_device_id = signer_device_id;
  // Without the lower bound a negative clock would wrap in the cast: -1 ms would be signed as 2^64
  // - 1.
  envelope.signed_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_ms(), 0));
  envelope.payload = std::move(payload);
  // Reads the payload from the envelope, because the parameter has just been moved from.
  const auto bytes = signing_bytes(label, envelope.schema, envelope.signer_device_id, envelope.signed_at_ms,
                                   envelope.payload);
  const crypto::Ed25519Signature signature = crypto::ed25519_sign(key, bytes);
  envelope.signature.assign(signature.begin(), signature.end());
  return agent::write_signed_audit_envelope_json(envelope);
}

std::vector<std::string> sign_payloads(std::string_view label,
                                       std::vector<std::vector<std::uint8_t>> payloads,
                                       const Uuid& signer_device_id, const crypto::SigningKey& key,
                                       const Clock& clock, EnvelopeCache* cache) {
  // The cache needs the whole batch in one call: it forgets whatever is not part of the current
  // round, so handing it payloads one by one would leave it with the last one only.
  if (cache != nullptr) return cache->sign_round(label, std::move(payloads), signer_device_id, key, clock);
  std::vector<std::string> texts;
  texts.reserve(payloads.size());
  for (std::vector<std::uint8_t>& payload : payloads) {
    texts.push_back(sign_payload(label, std::move(payload), signer_device_id, key, clock));
  }
  return texts;
}

Result<std::vector<std::uint8_t>> verified_payload(const EnvelopeKind& kind, std::string_view text,
                                                   const sync::SignerMap& signers,
                                                   std::optional<agent::SignedAuditEnvelope>* read) {
  const std::string record(kind.record);
  std::optional<agent::SignedAuditEnvelope> envelope;
  // A filled slot saves the parse but none of the checks below. `text` is not looked at then, so
  // the caller must keep slots and texts in step. The slot is reset because an optional stays
  // engaged after its value is moved out, and a later pass would take the emptied envelope for a
  // read one.
  if (read != nullptr && *read) {
    envelope = std::move(**read);
    read->reset();
  } else {
    auto decoded = kind.read(text);
    if (!decoded) {
      return fail(VaultError::serialization(record + " envelope decode: " + decoded.error().description()));
    }
    envelope = std::move(*decoded);
  }
  if (envelope->schema != agent::kAuditEnvelopeSchema) {
    return fail(VaultError::invalid_header("unsupported " + record + " sync schema " +
                                           std::to_string(envelope->schema)));
  }
  const auto signer = signers.find(envelope->signer_device_id);
  if (signer == signers.end()) {
    return fail(VaultError::invalid_header("unknown " + record + " signer " +
                                           envelope->signer_device_id.to_string()));
  }
  const auto bytes = signing_bytes(kind.label, envelope->schema, envelope->signer_device_id,
                                   envelope->signed_at_ms, envelope->payload);
  if (envelope->signature.size() != crypto::Ed25519Signature{}.size())
    return fail(VaultError::signature_invalid());
  KW_TRY(crypto::ed25519_verify(signer->second, bytes, envelope->signature));
  // A member of a local is not moved on return by itself; without std::move the payload would be
  // copied.
  return std::move(envelope->payload);
}

}  // namespace envelope_detail

// Moves kept texts from the previous round into a new map that then replaces it, so the cache
// holds no more than the distinct payloads of one round. If round one has A and B and round two B
// and C, B goes out with its old text, C is signed and A is dropped; A in round three is signed
// anew.
std::vector<std::string> EnvelopeCache::sign_round(std::string_view label,
                                                   std::vector<std::vector<std::uint8_t>> payloads,
                                                   const Uuid& signer_device_id,
                                                   const crypto::SigningKey& key, const Clock& clock) {
  auto& before = by_label_[std::string(label)];
  std::map<std::string, std::string> now;
  std::vector<std::string> texts;
  texts.reserve(payloads.size());
  for (std::vector<std::uint8_t>& payload : payloads) {
    // The signer's id comes first and has a fixed width, so equal payloads of two devices get
    // different slots.
    std::string slot(signer_device_id.bytes.begin(), signer_device_id.bytes.end());
    slot.append(payload.begin(), payload.end());
    // A payload repeated within the round has to be looked up here first: its text in `before` was
    // moved out at the first occurrence.
    if (const auto kept = now.find(slot); kept != now.end()) {
      texts.push_back(kept->second);
      continue;
    }
    const auto found = before.find(slot);
    std::string text = found != before.end() ? std::move(found->second)
                                             : envelope_detail::sign_payload(label, std::move(payload),
                                                                             signer_device_id, key, clock);
    texts.push_back(text);
    now.emplace(std::move(slot), std::move(text));
  }
  before = std::move(now);
  return texts;
}

namespace {

const envelope_detail::EnvelopeKind kAuditKind{crypto::kAuditEnvelopeLabel, "audit",
                                               &agent::read_signed_audit_envelope_json};

}  // namespace

std::vector<std::uint8_t> audit_envelope_signing_bytes(std::uint8_t schema, const Uuid& signer_device_id,
                                                       std::uint64_t signed_at_ms,
                                                       std::span<const std::uint8_t> payload) {
  return envelope_detail::signing_bytes(crypto::kAuditEnvelopeLabel, schema, signer_device_id, signed_at_ms,
                                        payload);
}

std::vector<std::string> sign_audit_entries(std::span<const agent::AuditEntry> entries,
                                            const Uuid& signer_device_id, const crypto::SigningKey& key,
                                            const Clock& clock, EnvelopeCache* cache) {
  std::vector<std::vector<std::uint8_t>> payloads;
  payloads.reserve(entries.size());
  // Equal entries must serialize to equal bytes for the cache to find them again, since it
  // compares payloads and not entries.
  for (const agent::AuditEntry& entry : entries) payloads.push_back(agent::write_audit_entry_json(entry));
  return envelope_detail::sign_payloads(crypto::kAuditEnvelopeLabel, std::move(payloads), signer_device_id,
                                        key, clock, cache);
}

// A failure at text i leaves the slots up to i already emptied, so a second attempt with the same
// `read` parses those texts again.
Result<std::vector<agent::AuditEntry>> verify_audit_envelopes(std::span<const std::string> texts,
                                                              const sync::SignerMap& signers,
                                                              ReadEnvelopes* read) {
  std::vector<agent::AuditEntry> entries;
  entries.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    KW_TRY_ASSIGN(const auto payload, envelope_detail::verified_payload(kAuditKind, texts[i], signers,
                                                                        envelope_detail::read_slot(read, i)));
    // The payload is decoded only once its signature has been verified.
    auto entry = agent::read_audit_entry_json(payload);
    if (!entry)
      return fail(VaultError::serialization("audit payload decode: " + entry.error().description()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace kitewharf::sync
