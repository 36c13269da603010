#pragma once
// Test support only: a random source that hands out an all-zero nonce for every seal and
// seeded bytes for anything else. Sealing then becomes a function of the plaintext, so two
// databases that hold equal contents hold equal blobs and equal state hashes.

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>

#include "core/common/random.h"
#include "core/crypto/seal.h"

namespace kitewharf::sync::testing {

class FixedNonceRandom final : public RandomSource {
 public:
  explicit FixedNonceRandom(std::uint64_t seed) : bytes_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    if (out.size() == crypto::kSealNonceSize) {
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      return;
    }
    for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(bytes_());
  }

 private:
  std::mt19937_64 bytes_;
};

}  // namespace kitewharf::sync::testing
