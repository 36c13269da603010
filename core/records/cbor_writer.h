#pragma once
// CBOR writer for the program's records (RFC 8949).
//
// What it produces, and nothing else:
//   - every head in its shortest form: arguments 0..23 in the initial byte, larger ones in
//     1, 2, 4 or 8 big-endian bytes (24 -> 0x18 0x18, 255 -> 0x18 0xFF, 256 -> 0x19 0x01 0x00);
//     string, array and map lengths likewise;
//   - definite lengths only; no tags; no floating-point values;
//   - byte-string fields as major type 2 (`bytes`), byte vectors and fixed byte arrays as an
//     array of one unsigned integer per byte (`byte_vector`): 0x01 0xFF is 0x42 0x01 0xFF as a
//     byte-string field and 0x82 0x01 0x18 0xFF as a byte vector;
//   - identifiers as a 16-byte byte string (0x50 and the bytes in hyphenated-text order).
//
// Records are maps of text keys in declaration order; see cbor_record.h for writing a record
// from its field table, or write the map by hand with `map_header(n)` followed by n
// key/value pairs (n = the number of entries actually written).
//
// Writing appends to a caller-owned byte buffer and cannot fail. Not thread-safe; one
// writer per buffer. Secrets: the writer copies what it is given into the caller's buffer
// and keeps nothing itself; a caller encoding secret material owns wiping that buffer.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/uuid.h"

namespace kitewharf::records {

// CBOR major types.
enum class CborMajor : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,
};

class CborWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit CborWriter(std::vector<std::uint8_t>& out) : out_(&out) {}

  // A head of the given major type with the shortest encoding of `argument`.
  void head(CborMajor major, std::uint64_t argument);

  // Unsigned integer (major type 0).
  void uint(std::uint64_t value) { head(CborMajor::Unsigned, value); }
  // Signed integer: major type 0 when zero or positive, else major type 1 with -1 - value.
  void int64(std::int64_t value);
  // false (0xF4) or true (0xF5).
  void boolean(bool value);
  // null (0xF6): an absent optional field that its record writes as null.
  void null();
  // Text string of definite length; `value` must be UTF-8 (not checked here).
  void text(std::string_view value);
  // A map key: the field name as a text string.
  void key(std::string_view name) { text(name); }
  // Byte-string field: byte string of definite length.
  void bytes(std::span<const std::uint8_t> value);
  // Byte vector or fixed byte array: an array with one unsigned integer per byte, in order.
  void byte_vector(std::span<const std::uint8_t> value);
  // Identifier: byte string of 16 bytes.
  void uuid(const Uuid& id);
  // Array / map heads of definite length; the caller then writes that many items/pairs.
  void array_header(std::uint64_t count) { head(CborMajor::Array, count); }
  void map_header(std::uint64_t entries) { head(CborMajor::Map, entries); }

  // Bytes already encoded as one complete CBOR item, copied unchanged.
  void raw(std::span<const std::uint8_t> encoded);

  [[nodiscard]] std::vector<std::uint8_t>& buffer() { return *out_; }

 private:
  std::vector<std::uint8_t>* out_;
};

}  // namespace kitewharf::records
