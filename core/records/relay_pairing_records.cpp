/*
 * Turns relay pairing requests into JSON text and reply texts into typed records. Each reply type
 * has a compile-time table that ties struct members to JSON keys and value kinds, and its public
 * reader passes the text and that table to read_reply. The writers do not use the tables: they add
 * keys by hand to an ordered_json object and dump it. PairClientAuthWire goes both ways, so a
 * change to its keys has to be made in its table and in wire_json together. No call leaves state
 * behind for the next.
 */
#include "core/records/relay_pairing_records.h"

#include <nlohmann/json.hpp>

namespace kitewharf::records {
namespace {

using nlohmann::ordered_json;

// The order of the entries counts as well as the keys: a reply may be an array, which is matched
// by position. An array of an id, "h", "j" and 1 fills session_id, host_token, join_token and
// expires_at_ms in turn, so moving an entry changes which member a value lands in.
inline constexpr auto kPairSessionCreateResponseRecord =
    json_record("PairSessionCreateResponse",
                json_field<&PairSessionCreateResponse::session_id, json_kind::Id>("session_id"),
                json_field<&PairSessionCreateResponse::host_token, json_kind::Text>("host_token"),
                json_field<&PairSessionCreateResponse::join_token, json_kind::Text>("join_token"),
                json_field<&PairSessionCreateResponse::expires_at_ms, json_kind::U64>("expires_at_ms"));

inline constexpr auto kPairSessionJoinInfoResponseRecord = json_record(
    "PairSessionJoinInfoResponse",
    json_field<&PairSessionJoinInfoResponse::vault_id, json_kind::Id>("vault_id"),
    json_field<&PairSessionJoinInfoResponse::host_device_id, json_kind::Id>("host_device_id"),
    json_field<&PairSessionJoinInfoResponse::host_spake_msg_b64, json_kind::Text>("host_spake_msg_b64"),
    json_field<&PairSessionJoinInfoResponse::challenge_b64, json_kind::Text>("challenge_b64"),
    json_field<&PairSessionJoinInfoResponse::expires_at_ms, json_kind::U64>("expires_at_ms"));

// Has to stand before the poll reply's table, which takes this one as a template argument to read
// the nested object.
inline constexpr auto kPairClientAuthWireRecord = json_record(
    "PairClientAuthWire",
    json_field<&PairClientAuthWire::client_spake_msg_b64, json_kind::Text>("client_spake_msg_b64"),
    json_field<&PairClientAuthWire::device_id, json_kind::Id>("device_id"),
    json_field<&PairClientAuthWire::exchange_key_b64, json_kind::Text>("exchange_key_b64"),
    json_field<&PairClientAuthWire::signing_key_b64, json_kind::Text>("signing_key_b64"),
    json_field<&PairClientAuthWire::proof_signature_b64, json_kind::Text>("proof_signature_b64"));

// Only ready is required. The flags after it fall back to false, so both {"ready":false} and the
// one-element array [true] read as whole replies.
inline constexpr auto kPairClientAuthPollResponseRecord = json_record(
    "PairClientAuthPollResponse", json_field<&PairClientAuthPollResponse::ready, json_kind::Bool>("ready"),
    json_optional<&PairClientAuthPollResponse::client_auth, json_kind::Nested<kPairClientAuthWireRecord>>(
        "client_auth"),
    json_field<&PairClientAuthPollResponse::host_confirmed, json_kind::Bool>("host_confirmed",
                                                                             Presence::Defaulted),
    json_field<&PairClientAuthPollResponse::join_confirmed, json_kind::Bool>("join_confirmed",
                                                                             Presence::Defaulted),
    json_field<&PairClientAuthPollResponse::rejected, json_kind::Bool>("rejected", Presence::Defaulted));

inline constexpr auto kPairBundlePollResponseRecord = json_record(
    "PairBundlePollResponse", json_field<&PairBundlePollResponse::status, json_kind::Text>("status"),
    json_optional<&PairBundlePollResponse::bundle_b64, json_kind::Text>("bundle_b64"));

// Rec and N are deduced from the table, so a public reader names just its table. The nesting limit
// is set here once for every reply type.
template <class Rec, std::size_t N>
JsonResult<Rec> read_reply(std::string_view text, const JsonRecord<Rec, N>& table) {
  return read_json_record_text(text, table, JsonReadOptions{kJsonPayloadMaxDepth});
}

// ordered_json keeps keys in the order they are added, while the library's default object type
// would sort them and change the written bytes. Returns the object rather than its text so that
// the submit request can embed it.
ordered_json wire_json(const PairClientAuthWire& wire) {
  ordered_json json = ordered_json::object();
  json["client_spake_msg_b64"] = wire.client_spake_msg_b64;
  json["device_id"] = wire.device_id.to_string();
  json["exchange_key_b64"] = wire.exchange_key_b64;
  json["signing_key_b64"] = wire.signing_key_b64;
  json["proof_signature_b64"] = wire.proof_signature_b64;
  return json;
}

}  // namespace

std::string write_pair_session_create_request(const PairSessionCreateRequest& request) {
  ordered_json json = ordered_json::object();
  json["vault_id"] = request.vault_id.to_string();
  json["host_device_id"] = request.host_device_id.to_string();
  json["host_spake_msg_b64"] = request.host_spake_msg_b64;
  json["challenge_b64"] = request.challenge_b64;
  json["ttl_ms"] = request.ttl_ms;
  return json.dump();
}

std::string write_pair_client_auth_wire(const PairClientAuthWire& wire) { return wire_json(wire).dump(); }

std::string write_pair_client_auth_submit_request(const PairClientAuthSubmitRequest& request) {
  ordered_json json = ordered_json::object();
  // Nests the object itself. Putting the finished text of write_pair_client_auth_wire here would
  // produce a quoted, escaped string instead of an object.
  json["client_auth"] = wire_json(request.client_auth);
  return json.dump();
}

std::string write_pair_confirm_request(const PairConfirmRequest& request) {
  ordered_json json = ordered_json::object();
  json["accepted"] = request.accepted;
  return json.dump();
}

std::string write_pair_bundle_upload_request(const PairBundleUploadRequest& request) {
  ordered_json json = ordered_json::object();
  json["bundle_b64"] = request.bundle_b64;
  return json.dump();
}

JsonResult<PairSessionCreateResponse> read_pair_session_create_response(std::string_view text) {
  return read_reply(text, kPairSessionCreateResponseRecord);
}

JsonResult<PairSessionJoinInfoResponse> read_pair_session_join_info_response(std::string_view text) {
  return read_reply(text, kPairSessionJoinInfoResponseRecord);
}

JsonResult<PairClientAuthWire> read_pair_client_auth_wire(std::string_view text) {
  return read_reply(text, kPairClientAuthWireRecord);
}

JsonResult<PairClientAuthPollResponse> read_pair_client_auth_poll_response(std::string_view text) {
  return read_reply(text, kPairClientAuthPollResponseRecord);
}

// The status text is not checked here: "Ready" and "ready" both read, and stay different.
JsonResult<PairBundlePollResponse> read_pair_bundle_poll_response(std::string_view text) {
  return read_reply(text, kPairBundlePollResponseRecord);
}

}  // namespace kitewharf::records
