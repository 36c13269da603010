#pragma once
// The agent audit records exchanged between devices, and their JSON forms.
//
//   AuditEntry           one row of the agent audit log (14 fields, below)
//   SignedAuditEnvelope  one AuditEntry's compact JSON as `payload`, with the signing
//                        device, the signing time and an Ed25519 signature
//
// Writing (`write_json_record` with the tables below, as `json_compact_text`): one compact
// JSON object (no whitespace) holding every field in declaration order; an absent optional
// value is written as null, never left out; UUIDs as 36-character hyphenated lower-case text;
// integers as decimal digits; byte fields as arrays of numbers 0..255 (`[]` when empty).
// Writing never fails (text that is not valid UTF-8 is written with U+FFFD in place of the
// bad bytes).
//
// Reading (json_record_reader.h): keys in any order, matched exactly; unknown keys skipped
// whatever they hold; a key given twice and a missing required key fail naming the field;
// the record may also be an array of exactly its values in declaration order; the text holds
// that one record and nothing else but spaces, tabs, line feeds and carriage returns; at most
// 127 levels of nesting. UUIDs in the hyphenated, 32-digit, braced or URN form, either case;
// `timestamp` and `signed_at_ms` non-negative integers within 64 bits; `schema` 0..255;
// `prev_hash` only as an array of numbers 0..255 (any length); `payload` and `signature` as
// such an array or as a JSON string taken as its UTF-8 bytes (any length: the verification
// checks schema 1 and a 64-byte signature). The wording of read errors is the reader's.
//
// Plain copyable values; pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/uuid.h"
#include "core/records/json_record_reader.h"

namespace kitewharf::agent {

struct AuditEntry {
  Uuid id{};                                           // the row's id
  std::uint64_t timestamp = 0;                         // ms since the Unix epoch
  Uuid agent_id{};                                     // the acting agent
  Uuid session_id{};                                   // the agent's session
  std::string action;                                  // what was done
  std::optional<Uuid> entry_id;                        // the vault entry concerned
  std::optional<std::string> fields_accessed;          // free texts of the writer, carried as given
  std::optional<std::string> purpose;                  //
  std::optional<std::string> approval_method;          //
  std::optional<std::string> approved_by;              //
  std::optional<std::string> result;                   //
  std::optional<std::string> process_info;             //
  std::optional<std::string> ip_source;                //
  std::optional<std::vector<std::uint8_t>> prev_hash;  // the sender's chain value of the row

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

struct SignedAuditEnvelope {
  std::uint8_t schema = 0;              // written as 1
  Uuid signer_device_id{};              // the signing device
  std::uint64_t signed_at_ms = 0;       // signing time, ms since the Unix epoch
  std::vector<std::uint8_t> payload;    // compact JSON of one AuditEntry
  std::vector<std::uint8_t> signature;  // Ed25519, 64 bytes when made here

  friend bool operator==(const SignedAuditEnvelope&, const SignedAuditEnvelope&) = default;
};

// The envelope format version this program writes and accepts.
inline constexpr std::uint8_t kAuditEnvelopeSchema = 1;

inline constexpr auto kAuditEntryRecord = records::every_value_in_arrays(records::json_record(
    "AuditEntry", records::json_field<&AuditEntry::id, records::json_kind::Id>("id"),
    records::json_field<&AuditEntry::timestamp, records::json_kind::U64>("timestamp"),
    records::json_field<&AuditEntry::agent_id, records::json_kind::Id>("agent_id"),
    records::json_field<&AuditEntry::session_id, records::json_kind::Id>("session_id"),
    records::json_field<&AuditEntry::action, records::json_kind::Text>("action"),
    records::json_optional<&AuditEntry::entry_id, records::json_kind::Id>("entry_id"),
    records::json_optional<&AuditEntry::fields_accessed, records::json_kind::Text>("fields_accessed"),
    records::json_optional<&AuditEntry::purpose, records::json_kind::Text>("purpose"),
    records::json_optional<&AuditEntry::approval_method, records::json_kind::Text>("approval_method"),
    records::json_optional<&AuditEntry::approved_by, records::json_kind::Text>("approved_by"),
    records::json_optional<&AuditEntry::result, records::json_kind::Text>("result"),
    records::json_optional<&AuditEntry::process_info, records::json_kind::Text>("process_info"),
    records::json_optional<&AuditEntry::ip_source, records::json_kind::Text>("ip_source"),
    records::json_optional<&AuditEntry::prev_hash, records::json_kind::ByteArray>("prev_hash")));

inline constexpr auto kSignedAuditEnvelopeRecord = records::json_record(
    "SignedAuditEnvelope",
    records::json_field<&SignedAuditEnvelope::schema, records::json_kind::U8>("schema"),
    records::json_field<&SignedAuditEnvelope::signer_device_id, records::json_kind::Id>("signer_device_id"),
    records::json_field<&SignedAuditEnvelope::signed_at_ms, records::json_kind::U64>("signed_at_ms"),
    records::json_field<&SignedAuditEnvelope::payload, records::json_kind::Bytes>("payload"),
    records::json_field<&SignedAuditEnvelope::signature, records::json_kind::Bytes>("signature"));

// Compact JSON of the entry, as UTF-8 bytes (the envelope payload) or as text.
[[nodiscard]] std::vector<std::uint8_t> write_audit_entry_json(const AuditEntry& entry);
[[nodiscard]] std::string audit_entry_json_text(const AuditEntry& entry);

// One AuditEntry from a text or byte string holding exactly that record.
[[nodiscard]] records::JsonResult<AuditEntry> read_audit_entry_json(std::string_view text);
[[nodiscard]] records::JsonResult<AuditEntry> read_audit_entry_json(std::span<const std::uint8_t> bytes);

// Compact JSON text of the envelope; and one envelope from a text holding exactly that record.
[[nodiscard]] std::string write_signed_audit_envelope_json(const SignedAuditEnvelope& envelope);
[[nodiscard]] records::JsonResult<SignedAuditEnvelope> read_signed_audit_envelope_json(std::string_view text);

}  // namespace kitewharf::agent
