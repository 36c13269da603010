/*
 * Ties the record tables of the header to the generic JSON writer and reader. The byte forms of
 * the entry functions wrap the text forms, so an entry has one written form and one reading path.
 * Both readers pass the same nesting limit.
 */
#include "core/agent/audit_record.h"

#include <string>

namespace kitewharf::agent {

std::string audit_entry_json_text(const AuditEntry& entry) {
  return records::json_compact_text(records::write_json_record(kAuditEntryRecord, entry));
}

std::vector<std::uint8_t> write_audit_entry_json(const AuditEntry& entry) {
  // Copied from the text form, so the payload bytes cannot differ from what audit_entry_json_text
  // gives.
  const std::string text = audit_entry_json_text(entry);
  return {text.begin(), text.end()};
}

records::JsonResult<AuditEntry> read_audit_entry_json(std::string_view text) {
  return records::read_json_record_text(text, kAuditEntryRecord,
                                        records::JsonReadOptions{records::kJsonPayloadMaxDepth});
}

records::JsonResult<AuditEntry> read_audit_entry_json(std::span<const std::uint8_t> bytes) {
  // The view borrows the caller's bytes without a copy.
  return read_audit_entry_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string write_signed_audit_envelope_json(const SignedAuditEnvelope& envelope) {
  return records::json_compact_text(records::write_json_record(kSignedAuditEnvelopeRecord, envelope));
}

records::JsonResult<SignedAuditEnvelope> read_signed_audit_envelope_json(std::string_view text) {
  return records::read_json_record_text(text, kSignedAuditEnvelopeRecord,
                                        records::JsonReadOptions{records::kJsonPayloadMaxDepth});
}

}  // namespace kitewharf::agent
