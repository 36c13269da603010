/*
 * Converts operation payloads between C++ structs and JSON text. Each write function builds an
 * ordered JSON object by hand, and each read function passes the text and a constexpr table
 * through read_payload, which sets the nesting limit. The member names therefore stand twice, once
 * in a table and once in a writer, and must be changed together. A separate function at the end
 * parses an epoch number out of a plain field key. Nothing here keeps state between calls.
 */
#include "core/records/op_payloads.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/records/json_unit_variant.h"

namespace kitewharf::records {
namespace {

// `decision`: "approve" / "reject", or {"approve": null} / {"reject": null}.
inline constexpr UnitVariantTable<DeleteReviewDecision, 2> kDecisionNames{
    "DeleteReviewDecision",
    {{{"approve", DeleteReviewDecision::Approve}, {"reject", DeleteReviewDecision::Reject}}}};
using DecisionKind = json_kind::UnitEnum<kDecisionNames>;

// The order of the fields is part of the format, because this table also accepts a payload written
// as an array and matches its elements by position.
inline constexpr auto kDeviceAuthPayloadRecord =
    json_record("DeviceAuthPayload", json_field<&DeviceAuthPayload::device_id, json_kind::Id>("device_id"),
                json_field<&DeviceAuthPayload::exchange_key, json_kind::Bytes>("exchange_key"),
                json_field<&DeviceAuthPayload::signing_key, json_kind::Bytes>("signing_key"),
                json_optional<&DeviceAuthPayload::last_seen, json_kind::U64>("last_seen"));

inline constexpr auto kRekeyCompletePayloadRecord = json_record(
    "RekeyCompleteFieldPayload",
    json_field<&RekeyCompleteFieldPayload::rekey_epoch, json_kind::U64>("rekey_epoch"),
    json_field<&RekeyCompleteFieldPayload::wrapped_new_vault_key, json_kind::Bytes>("wrapped_new_vault_key"),
    json_field<&RekeyCompleteFieldPayload::recovery_wrapped_vk, json_kind::Bytes>("recovery_wrapped_vk"));

inline constexpr auto kDeleteReviewPayloadRecord = json_record(
    "DeleteReviewDecisionPayload",
    json_field<&DeleteReviewDecisionPayload::source_tracking_id, json_kind::Id>("source_tracking_id"),
    json_field<&DeleteReviewDecisionPayload::entry_id, json_kind::Id>("entry_id"),
    json_field<&DeleteReviewDecisionPayload::decision, DecisionKind>("decision"),
    json_field<&DeleteReviewDecisionPayload::decided_at_ms, json_kind::U64>("decided_at_ms"),
    json_field<&DeleteReviewDecisionPayload::decided_by_device, json_kind::Id>("decided_by_device"));

// cutoff_ops may be missing or null when read; the writer leaves the key out when there is no text
// to send.
inline constexpr auto kDeviceRevokePayloadRecord = json_record(
    "DeviceRevokePayload", json_field<&DeviceRevokePayload::cutoff_seq, json_kind::U64>("cutoff_seq"),
    json_optional<&DeviceRevokePayload::cutoff_ops, json_kind::Text>("cutoff_ops"));

// Gives numbers, not text: the bytes 1 and 255 become [1,255]. Starting from array() matters for
// empty input, which must be written as [] and not as null, since the byte fields are required.
nlohmann::ordered_json byte_array(const std::vector<std::uint8_t>& bytes) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const std::uint8_t b : bytes) array.push_back(b);
  return array;
}

template <class Rec, std::size_t N>
JsonResult<Rec> read_payload(std::string_view text, const JsonRecord<Rec, N>& table) {
  return read_json_record_text(text, table, JsonReadOptions{kJsonPayloadMaxDepth});
}

}  // namespace

// These spellings must equal those in kDecisionNames, which are matched exactly, case included;
// otherwise a written payload could not be read back.
std::string_view delete_review_decision_name(DeleteReviewDecision decision) {
  return decision == DeleteReviewDecision::Approve ? "approve" : "reject";
}

std::string write_device_auth_payload(const DeviceAuthPayload& payload) {
  // ordered_json keeps the order of insertion, while plain nlohmann::json sorts its keys. The
  // order of the assignments below is thus the order in the written text.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["device_id"] = payload.device_id.to_string();
  json["exchange_key"] = byte_array(payload.exchange_key);
  json["signing_key"] = byte_array(payload.signing_key);
  // An absent value is written as null, so the key is always present; the reader turns null back
  // into an empty optional.
  json["last_seen"] =
      payload.last_seen ? nlohmann::ordered_json(*payload.last_seen) : nlohmann::ordered_json();
  return json.dump();
}

std::string write_rekey_complete_payload(const RekeyCompleteFieldPayload& payload) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["rekey_epoch"] = payload.rekey_epoch;
  json["wrapped_new_vault_key"] = byte_array(payload.wrapped_new_vault_key);
  json["recovery_wrapped_vk"] = byte_array(payload.recovery_wrapped_vk);
  return json.dump();
}

std::string write_delete_review_payload(const DeleteReviewDecisionPayload& payload) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["source_tracking_id"] = payload.source_tracking_id.to_string();
  json["entry_id"] = payload.entry_id.to_string();
  json["decision"] = std::string(delete_review_decision_name(payload.decision));
  json["decided_at_ms"] = payload.decided_at_ms;
  json["decided_by_device"] = payload.decided_by_device.to_string();
  return json.dump();
}

std::string write_device_revoke_payload(const DeviceRevokePayload& payload) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["cutoff_seq"] = payload.cutoff_seq;
  // Empty text is treated like no text: with cutoff_seq 5 both give {"cutoff_seq":5}, and both
  // read back as an empty optional. Text that is written must be valid UTF-8, or dump() throws.
  if (payload.cutoff_ops && !payload.cutoff_ops->empty()) json["cutoff_ops"] = *payload.cutoff_ops;
  return json.dump();
}

JsonResult<DeviceRevokePayload> read_device_revoke_payload(std::string_view text) {
  return read_payload(text, kDeviceRevokePayloadRecord);
}

JsonResult<DeviceAuthPayload> read_device_auth_payload(std::string_view text) {
  return read_payload(text, kDeviceAuthPayloadRecord);
}

JsonResult<RekeyCompleteFieldPayload> read_rekey_complete_payload(std::string_view text) {
  return read_payload(text, kRekeyCompletePayloadRecord);
}

JsonResult<DeleteReviewDecisionPayload> read_delete_review_payload(std::string_view text) {
  return read_payload(text, kDeleteReviewPayloadRecord);
}

// Accepts decimal digits with at most one leading plus sign: "12" and "+12" give 12, and "007"
// gives 7. An empty key, "+", "++1", "-1" and "12a" give no value.
std::optional<std::uint64_t> legacy_rekey_epoch(std::string_view field_key) {
  std::string_view digits = field_key;
  // std::from_chars does not accept a plus sign, so it is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t epoch = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), epoch);
  // Catches overflow, which the digit check cannot see: 18446744073709551615 is the largest epoch
  // accepted, and one more gives no value.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return epoch;
}

}  // namespace kitewharf::records
