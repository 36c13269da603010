#pragma once
// The `Operation` record of the operation log and its CBOR form.
//
// An operation is one immutable, signed change to a vault's shared state. This file holds
// the record, the `OpType` enumeration with its numbers and names, and the CBOR writer and
// reader. Building the signed payload, signing and verifying live with the sync engine.
//
// OpType: ten kinds. The number (the variant's position) is what the `op_log` column and the
// signed payload carry; the name is what the CBOR `Operation` carries.
//
// CBOR form (`write_operation_cbor`): a map of 9 entries, text keys in this order:
//   "device_id" 16-byte byte string | "seq" unsigned | "tracking_id" 16-byte byte string |
//   "hlc" the Hlc map | "op_type" the variant name as text | "entry_id" 16-byte byte string
//   or null | "field_key" text or null | "encrypted_delta" byte string | "signature" byte
//   string.
//
// Reading (`read_operation_fields`): keys in any order, as text or bytes; unknown keys
// skipped; a repeated key (optional ones included) "duplicate field `{}`"; all but
// `entry_id` and `field_key` required, the first absent in the order above "missing field
// `{}`"; `entry_id` and `field_key` read absent when missing, null or undefined (untagged).
// `op_type` (`decode_op_type`): tags skipped; a text string of definite length up to 4096
// bytes, compared exactly with the ten names; another text "unknown variant `{}`, expected
// one of `Create`, `Update`, ..."; an indefinite or longer text "invalid type: string,
// expected str or bytes"; invalid UTF-8 a syntax error; anything else (integers included:
// the number is never accepted here) "invalid type: {found}, expected enum".
// Nothing else is checked: ids are not tested for version, `seq` may be 0, the byte fields
// may have any length, and `entry_id`/`field_key` are not compared with `op_type`.
//
// Values own their bytes and text; plain and copyable (the payload is ciphertext and the
// field key is not secret). Pure functions; thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/uuid.h"
#include "core/crdt/hlc.h"
#include "core/records/cbor_reader.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"
#include "core/records/hlc_vv_codec.h"

namespace kitewharf::records {

enum class OpType : std::uint8_t {
  Create = 0,
  Update = 1,
  Delete = 2,
  DeviceAuth = 3,
  DeviceRevoke = 4,
  AgentRegister = 5,
  AgentRevoke = 6,
  PolicyUpdate = 7,
  RekeyComplete = 8,
  DeleteReview = 9,
};

inline constexpr std::size_t kOpTypeCount = 10;

// The names, indexed by number.
inline constexpr std::array<std::string_view, kOpTypeCount> kOpTypeNames = {
    "Create",        "Update",      "Delete",       "DeviceAuth",    "DeviceRevoke",
    "AgentRegister", "AgentRevoke", "PolicyUpdate", "RekeyComplete", "DeleteReview"};

[[nodiscard]] constexpr std::uint8_t op_type_code(OpType type) { return static_cast<std::uint8_t>(type); }
[[nodiscard]] constexpr std::string_view op_type_name(OpType type) {
  return kOpTypeNames[op_type_code(type)];
}
// The type with this number (as the `op_log` column stores it), or nullopt outside 0..9.
[[nodiscard]] std::optional<OpType> op_type_from_code(std::int64_t code);
// The type with exactly this name (case-sensitive), or nullopt.
[[nodiscard]] std::optional<OpType> op_type_from_name(std::string_view name);

struct Operation {
  Uuid device_id{};                           // the author device
  std::uint64_t seq = 0;                      // the author's sequence number
  Uuid tracking_id{};                         // the operation's own id (not signed)
  crdt::Hlc hlc{};                            // the author's clock stamp
  OpType op_type = OpType::Create;            // the kind of change
  std::optional<Uuid> entry_id;               // the entry, device, agent or policy concerned
  std::optional<std::string> field_key;       // the field of an update, or a JSON payload text
  std::vector<std::uint8_t> encrypted_delta;  // the payload; may be empty
  std::vector<std::uint8_t> signature;        // Ed25519, 64 bytes when made here

  friend bool operator==(const Operation&, const Operation&) = default;
};

// Reads the `op_type` value at the reader's position (rules at the top of this file).
[[nodiscard]] CborResult<OpType> decode_op_type(CborReader& reader);
// Appends the variant name as a text string.
void write_op_type_cbor(CborWriter& writer, OpType type);

// Field kind of an `op_type` value.
struct OpTypeKind {
  using Value = OpType;
  static CborStatus read(CborReader& reader, Value& out);
  static void write(CborWriter& writer, Value type) { write_op_type_cbor(writer, type); }
  static CborResult<Value> from_byte(std::uint8_t byte);
};

inline constexpr auto kOperationRecord = cbor_record(
    "Operation", cbor_field<&Operation::device_id, cbor_kind::Id>("device_id"),
    cbor_field<&Operation::seq, cbor_kind::U64>("seq"),
    cbor_field<&Operation::tracking_id, cbor_kind::Id>("tracking_id"),
    cbor_field<&Operation::hlc, HlcKind>("hlc"), cbor_field<&Operation::op_type, OpTypeKind>("op_type"),
    cbor_optional<&Operation::entry_id, cbor_kind::Id>("entry_id", CborWrite::NullWhenAbsent),
    cbor_optional<&Operation::field_key, cbor_kind::Text>("field_key", CborWrite::NullWhenAbsent),
    cbor_field<&Operation::encrypted_delta, cbor_kind::ByteString>("encrypted_delta"),
    cbor_field<&Operation::signature, cbor_kind::ByteString>("signature"));

// The field a key names: its position 0..8 in the order above, or kOperationFieldOther.
// A key given as bytes is compared with the same names.
inline constexpr std::size_t kOperationFieldOther = kOperationRecord.kOther;
[[nodiscard]] std::size_t match_operation_field(std::span<const std::uint8_t> key);

// Appends the operation's map.
void write_operation_cbor(CborWriter& writer, const Operation& op);
// The operation's map as a new byte buffer. Cannot fail.
[[nodiscard]] std::vector<std::uint8_t> encode_operation(const Operation& op);
// Reads one operation map at the reader's position.
[[nodiscard]] CborResult<Operation> read_operation_fields(CborReader& reader);
// Decodes the first item of `bytes` (later bytes ignored) as an operation with a fresh
// reader; callers put their own context in front of the error ("op deserialize", ...).
[[nodiscard]] CborResult<Operation> decode_operation(std::span<const std::uint8_t> bytes);

}  // namespace kitewharf::records
