#pragma once
// Test support only (never linked into vault-core): key-derivation costs that take
// microseconds instead of a second, for tests that create, open or re-password vaults but do
// not test Argon2 itself. Production code always uses the costs a header was made with, or
// KdfParams::defaults() for new vaults and backups.

#include "core/crypto/kdf.h"

namespace kitewharf::vault::testing {

// The smallest costs the parameter checks accept: 8 KiB, one pass, one lane.
[[nodiscard]] constexpr crypto::KdfParams cheap_kdf_params() { return crypto::KdfParams{8, 1, 1}; }

}  // namespace kitewharf::vault::testing
