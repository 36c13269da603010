/*
 * Turns entry contents and single-field changes into CBOR and back. Encoding estimates the size
 * first, lets the header's record tables drive the writer, and returns the plaintext in secret
 * memory. Decoding runs the same tables over the reader; a content's table leads to the
 * name-to-field map, whose values are read through the field's own table. Reader errors pass up as
 * they are until the two decode functions turn them into vault errors with a label.
 */
#include "core/records/entry_content_record.h"

#include <string>
#include <vector>

namespace kitewharf::records {
namespace {

// Encodes into a buffer reserved large enough up front that it never reallocates (which
// would leave plaintext copies in freed memory), then moves the bytes into a SecretBytes
// and zero-fills the buffer.
template <class Write>
crypto::SecretBytes encode_secret(std::size_t estimate, Write&& write) {
  std::vector<std::uint8_t> out;
  out.reserve(estimate);
  CborWriter writer(out);
  write(writer);
  // The writer fills `out` by reference, so its bytes are taken only after `write` has returned.
  // The wipe has to come after this line, or the secret would hold zeros.
  auto secret = crypto::SecretBytes::from(out);
  crypto::secure_zero(out.data(), out.capacity());
  return secret;
}

// Upper bound of an LwwField's encoding besides its value bytes: map and key heads, a
// 9-byte value head, the Hlc map with 9- and 5-byte integers and the 17-byte id.
constexpr std::size_t kLwwOverhead = 96;

}  // namespace

CborStatus SecretByteStringKind::read(CborReader& reader, Value& out) {
  auto bytes = reader.read_byte_string();
  if (!bytes) return cbor_fail(std::move(bytes).error());
  out = crypto::SecretBytes::from(*bytes);
  crypto::secure_zero(bytes->data(), bytes->capacity());
  return {};
}

CborResult<SecretByteStringKind::Value> SecretByteStringKind::from_byte(std::uint8_t byte) {
  return cbor_fail(CborError::invalid_type("integer `" + std::to_string(byte) + "`", "byte array"));
}

CborStatus EntryFieldsKind::read(CborReader& reader, Value& out) {
  auto map = reader.enter_map();
  if (!map) return cbor_fail(std::move(map).error());
  // Entries gather in a local map and reach `out` only after the input map has ended, so an error
  // halfway leaves `out` as it was.
  Value fields;
  while (true) {
    auto more = reader.next(*map);
    if (!more) return cbor_fail(std::move(more).error());
    if (!*more) break;
    auto name = reader.read_text();
    if (!name) return cbor_fail(std::move(name).error());
    auto field = read_lww_field_fields(reader);
    if (!field) return cbor_fail(std::move(field).error());
    // Position in the input decides here, not the stamps: the `hlc` values of the two fields are
    // not compared.
    fields.insert_or_assign(std::move(*name), std::move(*field));  // a repeated name keeps the later field
  }
  out = std::move(fields);
  return {};
}

void EntryFieldsKind::write(CborWriter& writer, const Value& fields) {
  // The count is announced up front, so the loop must write exactly one name and one field per
  // element.
  writer.map_header(fields.size());
  for (const auto& [name, field] : fields) {
    writer.text(name);
    write_lww_field_cbor(writer, field);
  }
}

CborResult<EntryFieldsKind::Value> EntryFieldsKind::from_byte(std::uint8_t byte) {
  return cbor_fail(CborError::invalid_type("integer `" + std::to_string(byte) + "`", "a map"));
}

void write_lww_field_cbor(CborWriter& writer, const LwwField& field) {
  write_cbor_record(writer, kLwwFieldRecord, field);
}

void write_entry_content_cbor(CborWriter& writer, const EntryContent& content) {
  write_cbor_record(writer, kEntryContentRecord, content);
}

void write_field_delta_cbor(CborWriter& writer, const FieldDelta& delta) {
  write_cbor_record(writer, kFieldDeltaRecord, delta);
}

CborResult<LwwField> read_lww_field_fields(CborReader& reader) {
  return read_cbor_record(reader, kLwwFieldRecord);
}

CborResult<EntryContent> read_entry_content_fields(CborReader& reader) {
  return read_cbor_record(reader, kEntryContentRecord);
}

CborResult<FieldDelta> read_field_delta_fields(CborReader& reader) {
  return read_cbor_record(reader, kFieldDeltaRecord);
}

crypto::SecretBytes encode_entry_content(const EntryContent& content) {
  std::size_t estimate = 32;
  for (const auto& [name, field] : content.fields)
    estimate += name.size() + 9 + field.value.size() + kLwwOverhead;
  return encode_secret(estimate, [&](CborWriter& writer) { write_entry_content_cbor(writer, content); });
}

crypto::SecretBytes encode_field_delta(const FieldDelta& delta) {
  // For key "password" and value "hunter2!" this gives 32 + 8 + 8 + 18 = 66 bytes, above the 35
  // the encoding takes: 1 for the map head, 10 + 9 for the first pair, 6 + 9 for the second.
  const std::size_t estimate = 32 + delta.field_key.size() + delta.value.size() + 18;
  return encode_secret(estimate, [&](CborWriter& writer) { write_field_delta_cbor(writer, delta); });
}

Result<EntryContent> decode_entry_content(std::span<const std::uint8_t> bytes) {
  auto content = decode_cbor_record(bytes, kEntryContentRecord);
  if (!content) return fail(cbor_serialization_error("entry decode", content.error()));
  // The move is needed because the field values are held in move-only secrets.
  return std::move(*content);
}

Result<FieldDelta> decode_field_delta(std::span<const std::uint8_t> bytes) {
  auto delta = decode_cbor_record(bytes, kFieldDeltaRecord);
  if (!delta) return fail(cbor_serialization_error("delta decode", delta.error()));
  return std::move(*delta);
}

}  // namespace kitewharf::records
