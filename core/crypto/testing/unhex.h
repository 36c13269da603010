#pragma once
// Test support only (never linked into vault-core): the bytes of a hex text that the test
// knows to be well formed (published test vectors).

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/crypto/hex.h"

namespace kitewharf::crypto::testing {

inline std::vector<std::uint8_t> unhex(std::string_view text) { return hex_decode(text).value(); }

}  // namespace kitewharf::crypto::testing
