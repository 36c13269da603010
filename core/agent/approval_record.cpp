/*
 * Turns approval records into JSON text and back. Both writers build the same ordered tree, with
 * the request and decision nested inside it, and differ only in the indent they pass to one dump
 * helper. The readers work from the field tables in the header instead, so a new field has to be
 * added both there and in the builders here.
 */
#include "core/agent/approval_record.h"

#include <nlohmann/json.hpp>

namespace kitewharf::agent {
namespace {

using OrderedJson = nlohmann::ordered_json;

// An absent text becomes null and its key is still written; an empty text stays "" and so remains
// distinct from an absent one.
OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson optional_id(const std::optional<Uuid>& id) {
  return id ? OrderedJson(id->to_string()) : OrderedJson(nullptr);
}

OrderedJson request_json(const ApprovalRequest& request) {
  OrderedJson out = OrderedJson::object();
  // The order of these assignments is the key order of the output, because ordered_json keeps
  // insertion order.
  out["request_id"] = request.request_id.to_string();
  out["created_at_ms"] = request.created_at_ms;
  out["expires_at_ms"] = request.expires_at_ms;
  out["tool_name"] = request.tool_name;
  out["operation"] = request.operation;
  out["purpose"] = optional_text(request.purpose);
  out["agent_id"] = optional_id(request.agent_id);
  out["session_id"] = optional_id(request.session_id);
  return out;
}

OrderedJson decision_json(const ApprovalDecision& decision) {
  OrderedJson out = OrderedJson::object();
  // The name comes from the same table the reader matches against, so a written kind reads back as
  // itself.
  out["kind"] = std::string(approval_decision_kind_name(decision.kind));
  out["approver"] = decision.approver;
  out["channel"] = decision.channel;
  out["decided_at_ms"] = decision.decided_at_ms;
  return out;
}

OrderedJson record_json(const ApprovalRecord& record) {
  OrderedJson out = OrderedJson::object();
  out["request"] = request_json(record.request);
  out["decision"] = record.decision ? decision_json(*record.decision) : OrderedJson(nullptr);
  return out;
}

// nlohmann's layouts are exactly the two forms: indent -1 is compact, indent 2 puts each
// member on its own line with ": " and no final line feed. Bad UTF-8 is replaced rather than
// thrown on, so that writing never fails.
std::string dump(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::string_view approval_decision_kind_name(ApprovalDecisionKind kind) {
  return kApprovalDecisionKindNames.name_of(kind);
}

std::string write_approval_record_pretty(const ApprovalRecord& record) {
  return dump(record_json(record), 2);
}

std::string write_approval_record_compact(const ApprovalRecord& record) {
  return dump(record_json(record), -1);
}

records::JsonResult<ApprovalRecord> read_approval_record_json(std::string_view text) {
  return records::read_json_record_text(text, kApprovalRecordRecord,
                                        records::JsonReadOptions{records::kJsonPayloadMaxDepth});
}

records::JsonResult<ApprovalRecord> read_approval_record_json(std::span<const std::uint8_t> bytes) {
  // The bytes are viewed in place as characters, so both overloads follow one set of rules.
  return read_approval_record_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kitewharf::agent
