#pragma once
// Fuzz support: the check every record fuzzer makes of an input its reader accepts — the
// record re-encodes to bytes that read back as the same record, and encoding is canonical
// (encoding the record read back gives the same bytes again).

#include <cstdint>
#include <span>
#include <vector>

#include "core/records/cbor_reader.h"

namespace kitewharf::records::testing {

inline void fuzz_check(bool condition) {
  if (!condition) __builtin_trap();
}

// `decode(bytes) -> CborResult<T>`, `encode(const T&) -> std::vector<std::uint8_t>`.
template <class Decode, class Encode>
void fuzz_round_trip(std::span<const std::uint8_t> input, Decode&& decode, Encode&& encode) {
  const auto first = decode(input);
  if (!first) return;
  const std::vector<std::uint8_t> encoded = encode(*first);
  const auto again = decode(std::span<const std::uint8_t>(encoded));
  fuzz_check(again.has_value() && *again == *first);
  fuzz_check(encode(*again) == encoded);
}

}  // namespace kitewharf::records::testing
