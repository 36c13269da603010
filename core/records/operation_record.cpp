/*
 * Turns operation types into and out of their numbers and names, and carries whole operations to
 * and from CBOR. The record functions hand the field table `kOperationRecord` to the generic
 * record code; the table reads its `op_type` entry through `OpTypeKind`, which leads to
 * `decode_op_type` and from there to the name lookup. Failures are returned as `CborError` values.
 */
#include "core/records/operation_record.h"

#include <string>

namespace kitewharf::records {
namespace {

std::string unknown_variant_message(std::string_view name) {
  std::string message = "unknown variant `";
  message += name;
  message += "`, expected one of ";
  for (std::size_t i = 0; i < kOpTypeNames.size(); ++i) {
    if (i > 0) message += ", ";
    message += '`';
    message += kOpTypeNames[i];
    message += '`';
  }
  return message;
}

}  // namespace

std::optional<OpType> op_type_from_code(std::int64_t code) {
  // The range is tested before the cast: a code of 10 would become an `OpType` whose name lookup
  // indexes past the ten names.
  if (code < 0 || code >= static_cast<std::int64_t>(kOpTypeCount)) return std::nullopt;
  return static_cast<OpType>(code);
}

std::optional<OpType> op_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOpTypeNames.size(); ++i) {
    // The index is used as the number, so the name table must stay in enumerator order.
    if (kOpTypeNames[i] == name) return static_cast<OpType>(i);
  }
  return std::nullopt;
}

CborResult<OpType> decode_op_type(CborReader& reader) {
  auto tags = reader.skip_tags();
  if (!tags) return cbor_fail(std::move(tags).error());
  auto head = reader.peek_head();
  if (!head) return cbor_fail(std::move(head).error());
  if (head->major != CborMajor::Text)
    return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), "enum"));
  // For text, `argument` is the length in bytes. Testing it on the peeked head refuses such text
  // before any of it is read.
  if (head->indefinite || head->argument > CborReader::kScratchBytes) {
    return cbor_fail(CborError::invalid_type("string", "str or bytes"));
  }
  // The variant is read one nesting level down, like the map form of an enumeration.
  auto level = reader.enter_level();
  if (!level) return cbor_fail(std::move(level).error());
  auto key = reader.read_key();  // definite text, UTF-8 checked (syntax error at the head)
  // Leaves the level before `key` is tested, so a failed read gives it back too.
  reader.leave_level();
  if (!key) return cbor_fail(std::move(key).error());
  const std::string_view name(reinterpret_cast<const char*>(key->data()), key->size());
  const auto type = op_type_from_name(name);
  if (!type) return cbor_fail(CborError::semantic(unknown_variant_message(name)));
  return *type;
}

void write_op_type_cbor(CborWriter& writer, OpType type) { writer.text(op_type_name(type)); }

CborStatus OpTypeKind::read(CborReader& reader, Value& out) {
  auto type = decode_op_type(reader);
  if (!type) return cbor_fail(std::move(type).error());
  out = *type;
  return {};
}

// Refuses even the numbers of existing types: 1 gives "invalid type: integer `1`, expected enum".
CborResult<OpType> OpTypeKind::from_byte(std::uint8_t byte) {
  return cbor_fail(CborError::invalid_type("integer `" + std::to_string(byte) + "`", "enum"));
}

std::size_t match_operation_field(std::span<const std::uint8_t> key) { return kOperationRecord.match(key); }

void write_operation_cbor(CborWriter& writer, const Operation& op) {
  write_cbor_record(writer, kOperationRecord, op);
}

std::vector<std::uint8_t> encode_operation(const Operation& op) {
  return encode_cbor_record(kOperationRecord, op);
}

CborResult<Operation> read_operation_fields(CborReader& reader) {
  return read_cbor_record(reader, kOperationRecord);
}

CborResult<Operation> decode_operation(std::span<const std::uint8_t> bytes) {
  return decode_cbor_record(bytes, kOperationRecord);
}

}  // namespace kitewharf::records
