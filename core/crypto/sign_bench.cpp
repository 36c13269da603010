// Verifying one operation signature: `ed25519_verify` (the cofactorless equation computed with
// point operations, the same verdict whichever libsodium is linked) beside libsodium's own
// verifier, whose verdict on unusual points depends on its version. A sync batch verifies
// every operation it applies, so this is the per-operation price of the one rule. Keys of the
// prime-order subgroup (every usable device key) take the fast way of ed25519_verify.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "core/crypto/sign.h"

namespace kitewharf::crypto {
namespace {

struct Signed {
  SigningKey key = generate_signing_key();
  std::vector<std::uint8_t> message = std::vector<std::uint8_t>(200, 0x5a);
  Ed25519Signature signature = ed25519_sign(key, message);
};

void BM_Ed25519Verify(benchmark::State& state) {
  const Signed s;
  for (auto _ : state) {
    if (!ed25519_verify(s.key.public_key(), s.message, s.signature)) state.SkipWithError("refused");
  }
}

void BM_LibsodiumVerify(benchmark::State& state) {
  const Signed s;
  for (auto _ : state) {
    if (crypto_sign_verify_detached(s.signature.data(), s.message.data(), s.message.size(),
                                    s.key.public_key().data()) != 0) {
      state.SkipWithError("refused");
    }
  }
}

BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibsodiumVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kitewharf::crypto
