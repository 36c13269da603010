#pragma once
// The CBOR forms of clock stamps and version vectors. Both are signed, stored and exchanged,
// so their written form is fixed byte for byte:
//   Hlc            map of 3: "wall_time" -> unsigned, "logical" -> unsigned,
//                  "device_id" -> byte string of 16 bytes
//   VersionVector  map of 1: "entries" -> map of N entries (0 for an empty vector), each a
//                  16-byte byte string (the device id) -> unsigned counter, in ascending
//                  device order; the empty vector is the 10 bytes A1 67 "entries" A0
//
// Reading follows the common record rules (cbor_record.h): keys in any order, as text or
// bytes, unknown keys skipped, a repeated key "duplicate field `{}`", the first absent key in
// declaration order "missing field `{}`". `logical` is limited to 32 bits ("invalid value:
// integer `4294967296`, expected u32"). The "entries" map must be a map ("invalid type: null,
// expected map"); its keys must be 16-byte identifiers (a text key fails with "invalid type:
// string, expected bytes") and its values unsigned 64-bit; a device id given twice keeps the
// later counter without an error; the pairs may come in any order.
//
// Errors are the reader's `CborError`; `decode_version_vector` turns one into
// `Serialization` "VV deserialization: {}". Pure functions; thread-safe.

#include <cstdint>
#include <span>
#include <vector>

#include "core/common/vault_error.h"
#include "core/crdt/hlc.h"
#include "core/crdt/vv.h"
#include "core/records/cbor_reader.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"

namespace kitewharf::records {

inline constexpr auto kHlcRecord =
    cbor_record("Hlc", cbor_field<&crdt::Hlc::wall_time, cbor_kind::U64>("wall_time"),
                cbor_field<&crdt::Hlc::logical, cbor_kind::U32>("logical"),
                cbor_field<&crdt::Hlc::device_id, cbor_kind::Id>("device_id"));

// Field kind of a nested clock stamp (the `hlc` of an operation or of an entry field).
using HlcKind = cbor_kind::Nested<kHlcRecord>;

// Field kind of a version vector's "entries" map (rules at the top of this file).
struct VersionVectorEntriesKind {
  using Value = std::map<Uuid, std::uint64_t>;
  static CborStatus read(CborReader& reader, Value& out);
  static void write(CborWriter& writer, const Value& entries);
  static CborResult<Value> from_byte(std::uint8_t byte);
};

inline constexpr auto kVersionVectorRecord = cbor_record(
    "VersionVector", cbor_field<&crdt::VersionVector::entries, VersionVectorEntriesKind>("entries"));

// Field kind of a nested version vector (checkpoints, snapshots).
using VersionVectorKind = cbor_kind::Nested<kVersionVectorRecord>;

// Appends the stamp's map.
void write_hlc_cbor(const crdt::Hlc& hlc, CborWriter& writer);
// Reads one stamp map at the reader's position.
[[nodiscard]] CborResult<crdt::Hlc> read_hlc_fields(CborReader& reader);

// Appends the vector's map.
void write_version_vector_cbor(const crdt::VersionVector& vv, CborWriter& writer);
// The vector's map as a new byte buffer. Cannot fail.
[[nodiscard]] std::vector<std::uint8_t> encode_version_vector(const crdt::VersionVector& vv);
// Reads one version-vector map at the reader's position.
[[nodiscard]] CborResult<crdt::VersionVector> read_version_vector_fields(CborReader& reader);
// Decodes the first item of `bytes` (later bytes ignored) as a version vector with a fresh
// reader. Error: Serialization "VV deserialization: {reader's error}".
[[nodiscard]] Result<crdt::VersionVector> decode_version_vector(std::span<const std::uint8_t> bytes);

}  // namespace kitewharf::records
