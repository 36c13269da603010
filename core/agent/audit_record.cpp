#include "core/agent/audit_record.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kitewharf::agent {
namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson byte_array(std::span<const std::uint8_t> bytes) {
  OrderedJson array = OrderedJson::array();
  for (const std::uint8_t byte : bytes) array.push_back(byte);
  return array;
}

// Compact, keys in insertion order; bad UTF-8 is replaced rather than thrown on, so that
// writing a record never fails.
std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::string audit_entry_json_text(const AuditEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["id"] = entry.id.to_string();
  out["timestamp"] = entry.timestamp;
  out["agent_id"] = entry.agent_id.to_string();
  out["session_id"] = entry.session_id.to_string();
  out["action"] = entry.action;
  out["entry_id"] = entry.entry_id ? OrderedJson(entry.entry_id->to_string()) : OrderedJson(nullptr);
  out["fields_accessed"] = optional_text(entry.fields_accessed);
  out["purpose"] = optional_text(entry.purpose);
  out["approval_method"] = optional_text(entry.approval_method);
  out["approved_by"] = optional_text(entry.approved_by);
  out["result"] = optional_text(entry.result);
  out["process_info"] = optional_text(entry.process_info);
  out["ip_source"] = optional_text(entry.ip_source);
  out["prev_hash"] = entry.prev_hash ? byte_array(*entry.prev_hash) : OrderedJson(nullptr);
  return dump_compact(out);
}

std::vector<std::uint8_t> write_audit_entry_json(const AuditEntry& entry) {
  const std::string text = audit_entry_json_text(entry);
  return {text.begin(), text.end()};
}

records::JsonResult<AuditEntry> read_audit_entry_json(std::string_view text) {
  return records::read_json_record_text(text, kAuditEntryRecord,
                                        records::JsonReadOptions{records::kJsonPayloadMaxDepth});
}

records::JsonResult<AuditEntry> read_audit_entry_json(std::span<const std::uint8_t> bytes) {
  return read_audit_entry_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string write_signed_audit_envelope_json(const SignedAuditEnvelope& envelope) {
  OrderedJson out = OrderedJson::object();
  out["schema"] = envelope.schema;
  out["signer_device_id"] = envelope.signer_device_id.to_string();
  out["signed_at_ms"] = envelope.signed_at_ms;
  out["payload"] = byte_array(envelope.payload);
  out["signature"] = byte_array(envelope.signature);
  return dump_compact(out);
}

records::JsonResult<SignedAuditEnvelope> read_signed_audit_envelope_json(std::string_view text) {
  return records::read_json_record_text(text, kSignedAuditEnvelopeRecord,
                                        records::JsonReadOptions{records::kJsonPayloadMaxDepth});
}

}  // namespace kitewharf::agent
