#pragma once
// The records of the agent approval bus, and their JSON forms.
//
//   ApprovalRequest   what an agent asks for (written by the outside agent host)
//   ApprovalDecision  the human answer
//   ApprovalRecord    a request with its decision, if any: the content of one approval bus
//                     file and the payload of a signed approval envelope
//
// Writing: one JSON object per record holding every field in declaration order, nested
// records likewise; an absent optional value is written as null, never left out (an
// undecided record has "decision": null); UUIDs as 36-character hyphenated lower-case text;
// times as decimal digits; the decision kind as "approved" or "denied"; texts with the
// standard JSON escapes, other characters as UTF-8. Two layouts:
//   pretty  (bus files): two spaces of indentation per level, each member on its own line,
//           ": " between key and value, no line feed after the closing brace;
//   compact (envelope payloads): no white space at all.
// Writing never fails (text that is not valid UTF-8 is written with U+FFFD in its place).
//
// Reading (json_record_reader.h), for the record and its nested records alike: keys in any
// order, matched exactly; unknown keys skipped whatever they hold; a key given twice and a
// missing required key fail naming the field; a record may also be an array of all its
// values in declaration order (optional ones as null; fewer or more values fail); the text
// holds that one record and nothing else but spaces, tabs, line feeds and carriage returns (a
// byte-order mark fails); at most 127 levels of nesting. UUIDs in the hyphenated, 32-digit,
// braced or URN form, either case; times non-negative integers within 64 bits. The decision
// kind is "approved" / "denied" or {"approved": null} / {"denied": null}; any other name
// fails with "unknown variant `{found}`, expected `approved` or `denied`" (json_unit_variant.h).
// A decision that is present but broken fails the whole record; it never reads as undecided.
// Fields are not compared with each other (an expiry before the creation time reads).
//
// Plain copyable values; pure functions; thread-safe. Nothing here is secret.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/uuid.h"
#include "core/records/json_record_reader.h"
#include "core/records/json_unit_variant.h"

namespace kitewharf::agent {

struct ApprovalRequest {
  Uuid request_id{};                   // names the request's bus file
  std::uint64_t created_at_ms = 0;     // when the request was made, ms since the Unix epoch
  std::uint64_t expires_at_ms = 0;     // pending only before this instant
  std::string tool_name;               // the agent tool that asks
  std::string operation;               // the operation to be approved
  std::optional<std::string> purpose;  // the purpose the agent gave
  std::optional<Uuid> agent_id;        // the agent that asks
  std::optional<Uuid> session_id;      // the agent session in which it asks

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

enum class ApprovalDecisionKind : std::uint8_t { Approved = 0, Denied = 1 };

struct ApprovalDecision {
  ApprovalDecisionKind kind = ApprovalDecisionKind::Approved;
  std::string approver;             // who decided
  std::string channel;              // through which channel
  std::uint64_t decided_at_ms = 0;  // when, ms since the Unix epoch

  friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};

struct ApprovalRecord {
  ApprovalRequest request;
  std::optional<ApprovalDecision> decision;  // absent while the request is undecided

  [[nodiscard]] bool decided() const { return decision.has_value(); }
  friend bool operator==(const ApprovalRecord&, const ApprovalRecord&) = default;
};

inline constexpr records::UnitVariantTable<ApprovalDecisionKind, 2> kApprovalDecisionKindNames{
    "ApprovalDecisionKind",
    {{{"approved", ApprovalDecisionKind::Approved}, {"denied", ApprovalDecisionKind::Denied}}}};

inline constexpr auto kApprovalRequestRecord = records::every_value_in_arrays(records::json_record(
    "ApprovalRequest",
    records::json_field<&ApprovalRequest::request_id, records::json_kind::Id>("request_id"),
    records::json_field<&ApprovalRequest::created_at_ms, records::json_kind::U64>("created_at_ms"),
    records::json_field<&ApprovalRequest::expires_at_ms, records::json_kind::U64>("expires_at_ms"),
    records::json_field<&ApprovalRequest::tool_name, records::json_kind::Text>("tool_name"),
    records::json_field<&ApprovalRequest::operation, records::json_kind::Text>("operation"),
    records::json_optional<&ApprovalRequest::purpose, records::json_kind::Text>("purpose"),
    records::json_optional<&ApprovalRequest::agent_id, records::json_kind::Id>("agent_id"),
    records::json_optional<&ApprovalRequest::session_id, records::json_kind::Id>("session_id")));

inline constexpr auto kApprovalDecisionRecord = records::every_value_in_arrays(records::json_record(
    "ApprovalDecision",
    records::json_field<&ApprovalDecision::kind, records::json_kind::UnitEnum<kApprovalDecisionKindNames>>(
        "kind"),
    records::json_field<&ApprovalDecision::approver, records::json_kind::Text>("approver"),
    records::json_field<&ApprovalDecision::channel, records::json_kind::Text>("channel"),
    records::json_field<&ApprovalDecision::decided_at_ms, records::json_kind::U64>("decided_at_ms")));

inline constexpr auto kApprovalRecordRecord = records::every_value_in_arrays(records::json_record(
    "ApprovalRecord",
    records::json_field<&ApprovalRecord::request, records::json_kind::Nested<kApprovalRequestRecord>>(
        "request"),
    records::json_optional<&ApprovalRecord::decision, records::json_kind::Nested<kApprovalDecisionRecord>>(
        "decision")));

// "approved" or "denied".
[[nodiscard]] std::string_view approval_decision_kind_name(ApprovalDecisionKind kind);

// The pretty form of a bus file, as UTF-8 bytes.
[[nodiscard]] std::string write_approval_record_pretty(const ApprovalRecord& record);
// The compact form of an envelope payload, as UTF-8 bytes.
[[nodiscard]] std::string write_approval_record_compact(const ApprovalRecord& record);

// One ApprovalRecord from a text or byte string holding exactly that record; the errors are
// the reader's (above), with their position.
[[nodiscard]] records::JsonResult<ApprovalRecord> read_approval_record_json(std::string_view text);
[[nodiscard]] records::JsonResult<ApprovalRecord> read_approval_record_json(
    std::span<const std::uint8_t> bytes);

}  // namespace kitewharf::agent
