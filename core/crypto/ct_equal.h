#pragma once
// Constant-time comparison of two byte strings: for equal lengths the time depends only on
// the length (sodium_memcmp), never on where the bytes differ. Different lengths are unequal
// (the lengths themselves are not secret). Thread-safe.

#include <cstdint>
#include <span>

namespace kitewharf::crypto {

[[nodiscard]] bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace kitewharf::crypto
