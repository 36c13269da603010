/*
 * Converts relay sync bodies between structs and JSON text. Reading is driven by compile-time
 * tables, with item tables nested in the list fields of the push and pull tables. Writing goes
 * through BodyWriter, which appends straight to one string: the push and pull writers lay down the
 * outer keys, list() walks each vector, and a small function per item type writes one object. Keys
 * are therefore spelled in both the tables and the writers and must agree. Counter maps are kept
 * as text keys until relay_version_vector turns them into UUIDs.
 */
#include "core/records/relay_sync_records.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kitewharf::records {
namespace {

using nlohmann::ordered_json;

// A JSON object of text keys to u64 counters, every member kept in the order given.
struct CounterMapKind {
  using Value = RelayCounterMap;
  // Reads members until next_key yields no key, which marks the end of the object. Each key must
  // be followed by its counter read, since the reader moves forward through the text. A repeated
  // key is not merged here: both entries stay in out, and relay_version_vector settles them later.
  // On an error out may hold the entries read so far.
  static JsonStatus read(JsonReader& r, Value& out) {
    auto object = r.open_object("a map");
    if (!object) return json_fail(std::move(object).error());
    out.clear();
    while (true) {
      auto key = r.next_key(*object);
      if (!key) return json_fail(std::move(key).error());
      // Two levels are tested: the outer result says whether reading failed, the inner one whether
      // there was another key.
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

// device_seq may be missing from a checkpoint that is read, though write_checkpoint always writes
// it.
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

// Only ops is required, so {"ops":[]} is a complete reply and the other members take their
// defaults.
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

// Unlike in the pull reply, all five lists are required here, even when empty.
// write_push_ops_request meets this by writing an empty list as [].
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

// Texts are written with invalid UTF-8 replaced rather than throwing: ids come from our own
// records, but a writer must not fail.
std::string dump(const ordered_json& json) {
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The bodies are written straight into one string: a push of 10,000 operations holds
// millions of byte values, and a JSON value per byte would cost far more than the text.
// Texts still go through the JSON library's own string writer, so escaping is as above.
class BodyWriter {
 public:
  // Appends without escaping, so it is only for JSON syntax, fixed keys and text that is already
  // JSON. Values such as ids go through text().
  void raw(std::string_view text) { out_.append(text); }
  void text(const std::string& value) { out_.append(dump(ordered_json(value))); }
  void number(std::uint64_t value) {
    // The largest u64, 18446744073709551615, has exactly 20 digits, so to_chars cannot run out of
    // room. It adds no terminator, hence the append by range.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }
  void boolean(bool value) { out_.append(value ? "true" : "false"); }
  // Writes a JSON array of decimal numbers, not base64: the bytes 7, 42 and 105 become [7,42,105].
  void bytes(const Bytes& bytes) {
    // At most three digits and a comma per byte, plus the two brackets, so the loop never has to
    // grow the string.
    out_.reserve(out_.size() + bytes.size() * 4 + 2);
    out_.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) out_.push_back(',');
      const std::uint8_t b = bytes[i];
      // Tests the size of b, not the digit, so that inner zeros are kept: 105 gives 1, then 10 %
      // 10 = 0, then 5. A zero byte skips both tests and still writes 0.
      if (b >= 100) out_.push_back(static_cast<char>('0' + b / 100));
      if (b >= 10) out_.push_back(static_cast<char>('0' + b / 10 % 10));
      out_.push_back(static_cast<char>('0' + b % 10));
    }
    out_.push_back(']');
  }
  // Calls item with this writer, so an item's text lands in the same string with no temporary. The
  // comma goes before every item but the first, so an empty vector gives [].
  template <class T, class F>
  void list(const std::vector<T>& items, F item) {
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out_.push_back(',');
      item(*this, items[i]);
    }
    out_.push_back(']');
  }
  // Moves the text out, so it must be the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Every relay item is an object of an id text, a number and the payload bytes, in that order;
// checkpoints add their device counter after the payload.
void write_item_head(BodyWriter& w, std::string_view id_key, const std::string& id,
                     std::string_view number_key, std::uint64_t number, const Bytes& payload) {
  // Leaves the object open after the payload. The caller must add the closing brace, which lets
  // write_checkpoint put one more member in first.
  w.raw("{\"");
  w.raw(id_key);
  w.raw("\":");
  w.text(id);
  w.raw(",\"");
  w.raw(number_key);
  w.raw("\":");
  w.number(number);
  w.raw(",\"payload\":");
  w.bytes(payload);
}

void write_op(BodyWriter& w, const RelayOp& op) {
  write_item_head(w, "device_id", op.device_id, "seq", op.seq, op.payload);
  w.raw("}");
}

void write_checkpoint(BodyWriter& w, const RelayCheckpoint& cp) {
  write_item_head(w, "device_id", cp.device_id, "timestamp", cp.timestamp, cp.payload);
  w.raw(",\"device_seq\":");
  w.number(cp.device_seq);
  w.raw("}");
}

void write_snapshot(BodyWriter& w, const RelaySnapshot& snapshot) {
  write_item_head(w, "device_id", snapshot.device_id, "created_at", snapshot.created_at, snapshot.payload);
  w.raw("}");
}

void write_approval(BodyWriter& w, const RelayApproval& approval) {
  write_item_head(w, "request_id", approval.request_id, "updated_at", approval.updated_at, approval.payload);
  w.raw("}");
}

void write_audit(BodyWriter& w, const RelayAudit& audit) {
  write_item_head(w, "audit_id", audit.audit_id, "timestamp", audit.timestamp, audit.payload);
  w.raw("}");
}

}  // namespace

std::string write_push_ops_request(const PushOpsRequest& request) {
  BodyWriter w;
  w.raw("{\"ops\":");
  w.list(request.ops, write_op);
  w.raw(",\"checkpoints\":");
  w.list(request.checkpoints, write_checkpoint);
  w.raw(",\"snapshots\":");
  w.list(request.snapshots, write_snapshot);
  w.raw(",\"approvals\":");
  w.list(request.approvals, write_approval);
  w.raw(",\"audits\":");
  w.list(request.audits, write_audit);
  w.raw("}");
  return w.take();
}

// Writes every member, including those the reader would accept as missing.
std::string write_pull_ops_response(const PullOpsResponse& response) {
  ordered_json vv = ordered_json::object();
  // Assigning by key means a device listed twice is written once, at its first place with its last
  // counter: a=1, b=2, a=3 gives {"a":3,"b":2}.
  for (const auto& [device, counter] : response.version_vector) vv[device] = counter;
  BodyWriter w;
  w.raw("{\"version_vector\":");
  // Already finished JSON, so it is appended raw; text() would quote it as a string.
  w.raw(dump(vv));
  w.raw(",\"ops\":");
  w.list(response.ops, write_op);
  w.raw(",\"checkpoints\":");
  w.list(response.checkpoints, write_checkpoint);
  w.raw(",\"checkpoints_has_more\":");
  w.boolean(response.checkpoints_has_more);
  w.raw(",\"snapshots\":");
  w.list(response.snapshots, write_snapshot);
  w.raw(",\"approvals\":");
  w.list(response.approvals, write_approval);
  w.raw(",\"audits\":");
  w.list(response.audits, write_audit);
  w.raw("}");
  return w.take();
}

// Keys are the UUIDs as text, in the order in which vv.entries iterates.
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
// Takes ownership of the text and moves it into the reader, so a large pull body need not be
// copied by a caller that moves it in. The table and depth limit are those of
// read_pull_ops_response.
JsonResult<PullOpsResponse> take_pull_ops_response(std::string text) {
  JsonReader reader = JsonReader::from_owned_text(std::move(text), JsonReadOptions{kJsonPayloadMaxDepth});
  auto response = read_json_record(reader, kPullOpsResponseRecord);
  if (!response) return response;
  // The record alone is not enough: finish() has its own result, and its error replaces a record
  // that read well.
  auto end = reader.finish();
  if (!end) return json_fail(std::move(end).error());
  return response;
}
JsonResult<PushOpsRequest> read_push_ops_request(std::string_view text) {
  return read_reply(text, kPushOpsRequestRecord);
}

// Any UUID form is accepted as a key, so different texts can name one device. The larger counter
// then wins whatever the order: a hyphenated key with 5 and the braced form of the same UUID with
// 3 give one entry of 5. The first key that is not a UUID fails the whole map, and an empty map
// gives an empty vector.
tl::expected<crdt::VersionVector, std::string> relay_version_vector(const RelayCounterMap& map) {
  crdt::VersionVector vv;
  for (const auto& [key, counter] : map) {
    const auto device = Uuid::parse_any_form(key);
    if (!device) return tl::unexpected("invalid UUID text `" + key + "`");
    // emplace leaves an existing entry alone and returns its position, so the maximum is taken in
    // place without a second lookup.
    auto [it, inserted] = vv.entries.emplace(*device, counter);
    if (!inserted) it->second = std::max(it->second, counter);
  }
  return vv;
}

}  // namespace kitewharf::records
