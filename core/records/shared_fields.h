#pragma once
// Two small field writers shared by several records, so that every record that carries a
// 32-byte hash or a signature writes it the same way. Neither can fail (the writer appends
// to memory). Thread-compatible like the writer.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/records/cbor_writer.h"

namespace kitewharf::records {

// The text key, then the 32 bytes as an array of 32 unsigned integers (one per byte,
// shortest heads), not as a byte string: salts, state hashes, checkpoint hashes.
inline void write_bytes32_field_cbor(CborWriter& writer, std::string_view key,
                                     std::span<const std::uint8_t, 32> bytes) {
  writer.key(key);
  writer.byte_vector(bytes);
}

// The text key "signature", then the signature as a byte string.
inline void write_signature_field_cbor(CborWriter& writer, std::span<const std::uint8_t> signature) {
  writer.key("signature");
  writer.bytes(signature);
}

}  // namespace kitewharf::records
