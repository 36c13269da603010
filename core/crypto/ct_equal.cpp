/*
 * Compares two byte spans, settling unequal lengths and empty input before libsodium sees a
 * pointer.
 */
#include "core/crypto/ct_equal.h"

#include <sodium.h>

namespace kitewharf::crypto {

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kitewharf::crypto
