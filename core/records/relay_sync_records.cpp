#include "core/records/relay_sync_records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kitewharf::records {
namespace {

using nlohmann::ordered_json;

// A JSON object of text keys to u64 counters, every member kept in the order given.
struct CounterMapKind {
  using Value = RelayCounterMap;
  static JsonStatus read(JsonReader& r, Value& out) {
    auto object = r.open_object("a map");
    if (!object) return json_fail(std::move(object).error());
    out.clear();
    while (true) {
      auto key = r.next_key(*object);
      if (!key) return json_fail(std::move(key).error());
      if (!*key) return {};
      auto value = r.read_u64();
      if (!value) return json_fail(std::move(value).error());
      out.emplace_back(std::move(**key), *value);
    }
  }
};

inline constexpr auto kRelayOpRecord =
    json_record("RelayOp", json_field<&RelayOp::device_id, json_kind::Text>("device_id"),
                json_field<&RelayOp::seq, json_kind::U64>("seq"),
                json_field<&RelayOp::payload, json_kind::Bytes>("payload"));

inline constexpr auto kRelayCheckpointRecord =
    json_record("RelayCheckpoint", json_field<&RelayCheckpoint::device_id, json_kind::Text>("device_id"),
                json_field<&RelayCheckpoint::timestamp, json_kind::U64>("timestamp"),
                json_field<&RelayCheckpoint::payload, json_kind::Bytes>("payload"),
                json_field<&RelayCheckpoint::device_seq, json_kind::U64>("device_seq", Presence::Defaulted));

inline constexpr auto kRelaySnapshotRecord =
    json_record("RelaySnapshot", json_field<&RelaySnapshot::device_id, json_kind::Text>("device_id"),
                json_field<&RelaySnapshot::created_at, json_kind::U64>("created_at"),
                json_field<&RelaySnapshot::payload, json_kind::Bytes>("payload"));

inline constexpr auto kRelayAuditRecord =
    json_record("RelayAudit", json_field<&RelayAudit::audit_id, json_kind::Text>("audit_id"),
                json_field<&RelayAudit::timestamp, json_kind::U64>("timestamp"),
                json_field<&RelayAudit::payload, json_kind::Bytes>("payload"));

inline constexpr auto kRelayApprovalRecord =
    json_record("RelayApproval", json_field<&RelayApproval::request_id, json_kind::Text>("request_id"),
                json_field<&RelayApproval::updated_at, json_kind::U64>("updated_at"),
                json_field<&RelayApproval::payload, json_kind::Bytes>("payload"));

using OpList = json_kind::List<json_kind::Nested<kRelayOpRecord>>;
using CheckpointList = json_kind::List<json_kind::Nested<kRelayCheckpointRecord>>;
using SnapshotList = json_kind::List<json_kind::Nested<kRelaySnapshotRecord>>;
using ApprovalList = json_kind::List<json_kind::Nested<kRelayApprovalRecord>>;
using AuditList = json_kind::List<json_kind::Nested<kRelayAuditRecord>>;

inline constexpr auto kPullOpsResponseRecord = json_record(
    "PullOpsResponse",
    json_field<&PullOpsResponse::version_vector, CounterMapKind>("version_vector", Presence::Defaulted),
    json_field<&PullOpsResponse::ops, OpList>("ops"),
    json_field<&PullOpsResponse::checkpoints, CheckpointList>("checkpoints", Presence::Defaulted),
    json_field<&PullOpsResponse::checkpoints_has_more, json_kind::Bool>("checkpoints_has_more",
                                                                        Presence::Defaulted),
    json_field<&PullOpsResponse::snapshots, SnapshotList>("snapshots", Presence::Defaulted),
    json_field<&PullOpsResponse::approvals, ApprovalList>("approvals", Presence::Defaulted),
    json_field<&PullOpsResponse::audits, AuditList>("audits", Presence::Defaulted));

inline constexpr auto kPushOpsRequestRecord =
    json_record("PushOpsRequest", json_field<&PushOpsRequest::ops, OpList>("ops"),
                json_field<&PushOpsRequest::checkpoints, CheckpointList>("checkpoints"),
                json_field<&PushOpsRequest::snapshots, SnapshotList>("snapshots"),
                json_field<&PushOpsRequest::approvals, ApprovalList>("approvals"),
                json_field<&PushOpsRequest::audits, AuditList>("audits"));

inline constexpr auto kPushOpsResponseRecord =
    json_record("PushOpsResponse", json_field<&PushOpsResponse::accepted, json_kind::U64>("accepted"));

inline constexpr auto kRegisterResponseRecord = json_record(
    "RegisterResponse",
    json_field<&RegisterResponse::registered, json_kind::Bool>("registered", Presence::Defaulted));

template <class Rec, std::size_t N>
JsonResult<Rec> read_reply(std::string_view text, const JsonRecord<Rec, N>& table) {
  return read_json_record_text(text, table, JsonReadOptions{kJsonPayloadMaxDepth});
}

ordered_json bytes_json(const Bytes& bytes) {
  ordered_json array = ordered_json::array();
  for (const std::uint8_t b : bytes) array.push_back(b);
  return array;
}

template <class T, class F>
ordered_json list_json(const std::vector<T>& items, F item_json) {
  ordered_json array = ordered_json::array();
  for (const T& item : items) array.push_back(item_json(item));
  return array;
}

ordered_json op_json(const RelayOp& op) {
  ordered_json json = ordered_json::object();
  json["device_id"] = op.device_id;
  json["seq"] = op.seq;
  json["payload"] = bytes_json(op.payload);
  return json;
}

ordered_json checkpoint_json(const RelayCheckpoint& cp) {
  ordered_json json = ordered_json::object();
  json["device_id"] = cp.device_id;
  json["timestamp"] = cp.timestamp;
  json["payload"] = bytes_json(cp.payload);
  json["device_seq"] = cp.device_seq;
  return json;
}

ordered_json snapshot_json(const RelaySnapshot& snapshot) {
  ordered_json json = ordered_json::object();
  json["device_id"] = snapshot.device_id;
  json["created_at"] = snapshot.created_at;
  json["payload"] = bytes_json(snapshot.payload);
  return json;
}

ordered_json approval_json(const RelayApproval& approval) {
  ordered_json json = ordered_json::object();
  json["request_id"] = approval.request_id;
  json["updated_at"] = approval.updated_at;
  json["payload"] = bytes_json(approval.payload);
  return json;
}

ordered_json audit_json(const RelayAudit& audit) {
  ordered_json json = ordered_json::object();
  json["audit_id"] = audit.audit_id;
  json["timestamp"] = audit.timestamp;
  json["payload"] = bytes_json(audit.payload);
  return json;
}

// Texts are written with invalid UTF-8 replaced rather than throwing: ids come from our own
// records, but a writer must not fail.
std::string dump(const ordered_json& json) {
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string write_push_ops_request(const PushOpsRequest& request) {
  ordered_json json = ordered_json::object();
  json["ops"] = list_json(request.ops, op_json);
  json["checkpoints"] = list_json(request.checkpoints, checkpoint_json);
  json["snapshots"] = list_json(request.snapshots, snapshot_json);
  json["approvals"] = list_json(request.approvals, approval_json);
  json["audits"] = list_json(request.audits, audit_json);
  return dump(json);
}

std::string write_pull_ops_response(const PullOpsResponse& response) {
  ordered_json json = ordered_json::object();
  ordered_json vv = ordered_json::object();
  for (const auto& [device, counter] : response.version_vector) vv[device] = counter;
  json["version_vector"] = std::move(vv);
  json["ops"] = list_json(response.ops, op_json);
  json["checkpoints"] = list_json(response.checkpoints, checkpoint_json);
  json["checkpoints_has_more"] = response.checkpoints_has_more;
  json["snapshots"] = list_json(response.snapshots, snapshot_json);
  json["approvals"] = list_json(response.approvals, approval_json);
  json["audits"] = list_json(response.audits, audit_json);
  return dump(json);
}

std::string write_since_map(const crdt::VersionVector& vv) {
  ordered_json json = ordered_json::object();
  for (const auto& [device, counter] : vv.entries) json[device.to_string()] = counter;
  return dump(json);
}

std::string write_counter_map(const RelayCounterMap& map) {
  ordered_json json = ordered_json::object();
  for (const auto& [device, counter] : map) json[device] = counter;
  return dump(json);
}

JsonResult<RegisterResponse> read_register_response(std::string_view text) {
  return read_reply(text, kRegisterResponseRecord);
}
JsonResult<PushOpsResponse> read_push_ops_response(std::string_view text) {
  return read_reply(text, kPushOpsResponseRecord);
}
JsonResult<PullOpsResponse> read_pull_ops_response(std::string_view text) {
  return read_reply(text, kPullOpsResponseRecord);
}
JsonResult<PushOpsRequest> read_push_ops_request(std::string_view text) {
  return read_reply(text, kPushOpsRequestRecord);
}

tl::expected<crdt::VersionVector, std::string> relay_version_vector(const RelayCounterMap& map) {
  crdt::VersionVector vv;
  for (const auto& [key, counter] : map) {
    const auto device = Uuid::parse_any_form(key);
    if (!device) return tl::unexpected("invalid UUID text `" + key + "`");
    auto [it, inserted] = vv.entries.emplace(*device, counter);
    if (!inserted) it->second = std::max(it->second, counter);
  }
  return vv;
}

}  // namespace kitewharf::records
