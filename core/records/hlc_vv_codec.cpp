/*
 * Encodes and decodes clock stamps and version vectors by passing the field tables kHlcRecord and
 * kVersionVectorRecord to the shared record functions. The device-to-counter map has its own read
 * and write here, which the version vector's table names as the kind of its entries field. No
 * state is kept between calls; the caller's reader or writer carries the position.
 */
#include "core/records/hlc_vv_codec.h"

#include <string>

namespace kitewharf::records {

CborStatus VersionVectorEntriesKind::read(CborReader& reader, Value& out) {
  auto map = reader.enter_map();
  if (!map) return cbor_fail(std::move(map).error());
  // Pairs gather here and reach `out` only once the map has ended, so a failure partway leaves
  // `out` unchanged.
  Value entries;
  while (true) {
    auto more = reader.next(*map);
    if (!more) return cbor_fail(std::move(more).error());
    if (!*more) break;
    auto device = reader.read_uuid();
    if (!device) return cbor_fail(std::move(device).error());
    auto counter = reader.read_u64();
    if (!counter) return cbor_fail(std::move(counter).error());
    entries.insert_or_assign(*device, *counter);  // a repeated device keeps the later counter
  }
  out = std::move(entries);
  return {};
}

void VersionVectorEntriesKind::write(CborWriter& writer, const Value& entries) {
  writer.map_header(entries.size());
  for (const auto& [device, counter] : entries) {  // std::map: ascending device bytes
    writer.uuid(device);
    writer.uint(counter);
  }
}

// Fails for every byte, since an integer cannot stand for a map; 65 is reported as the number
// `65`, not as a letter.
CborResult<VersionVectorEntriesKind::Value> VersionVectorEntriesKind::from_byte(std::uint8_t byte) {
  return cbor_fail(CborError::invalid_type("integer `" + std::to_string(byte) + "`", "a map"));
}

void write_hlc_cbor(const crdt::Hlc& hlc, CborWriter& writer) { write_cbor_record(writer, kHlcRecord, hlc); }

CborResult<crdt::Hlc> read_hlc_fields(CborReader& reader) { return read_cbor_record(reader, kHlcRecord); }

void write_version_vector_cbor(const crdt::VersionVector& vv, CborWriter& writer) {
  write_cbor_record(writer, kVersionVectorRecord, vv);
}

std::vector<std::uint8_t> encode_version_vector(const crdt::VersionVector& vv) {
  return encode_cbor_record(kVersionVectorRecord, vv);
}

CborResult<crdt::VersionVector> read_version_vector_fields(CborReader& reader) {
  return read_cbor_record(reader, kVersionVectorRecord);
}

Result<crdt::VersionVector> decode_version_vector(std::span<const std::uint8_t> bytes) {
  auto vv = decode_cbor_record(bytes, kVersionVectorRecord);
  if (!vv) return fail(cbor_serialization_error("VV deserialization", vv.error()));
  return std::move(*vv);
}

}  // namespace kitewharf::records
