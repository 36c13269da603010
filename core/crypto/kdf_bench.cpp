// Master-key derivation at the vault's default costs (262144 KiB, 4 passes, 2 lanes): our
// wrapper beside a direct libargon2 call with the same parameters, to show what the wrapper
// (parameter checks, the registered secret buffer) adds. Each iteration takes on the order
// of a second; compare the fastest repetitions ("_min"), run with
// --benchmark_enable_random_interleaving=true so that both see the same machine load.

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/crypto/kdf.h"

namespace kitewharf::crypto {
namespace {

constexpr std::string_view kPassword = "correct horse battery staple";

std::array<std::uint8_t, kSaltSize> bench_salt() {
  std::array<std::uint8_t, kSaltSize> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  return salt;
}

std::span<const std::uint8_t> password_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(kPassword.data()), kPassword.size()};
}

// Costs from the benchmark's arguments: m_cost, t_cost, p_cost.
KdfParams params_of(const benchmark::State& state) {
  return KdfParams{static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
                   static_cast<std::uint32_t>(state.range(2))};
}

void BM_DeriveMasterKey(benchmark::State& state) {
  const auto salt = bench_salt();
  const KdfParams params = params_of(state);
  for (auto _ : state) {
    auto key = derive_master_key(password_bytes(), salt, params);
    if (!key) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(key->data());
  }
}

void BM_Argon2idDirect(benchmark::State& state) {
  const auto salt = bench_salt();
  const KdfParams params = params_of(state);
  std::array<std::uint8_t, kMasterKeySize> out{};
  for (auto _ : state) {
    const int rc = argon2id_hash_raw(params.t_cost, params.m_cost, params.p_cost, kPassword.data(),
                                     kPassword.size(), salt.data(), salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) state.SkipWithError("argon2 failed");
    benchmark::DoNotOptimize(out.data());
  }
}

// The fastest repetition is the figure least disturbed by other load on the machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The default costs: the figure that matters for an unlock.
BENCHMARK(BM_DeriveMasterKey)
    ->Args({262144, 4, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(8)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_Argon2idDirect)
    ->Args({262144, 4, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(8)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);
// The cheapest accepted costs: here the hash takes microseconds, so the difference shows
// the wrapper's own cost in absolute terms, free of the noise of a seconds-long hash.
BENCHMARK(BM_DeriveMasterKey)->Args({8, 1, 1})->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Argon2idDirect)->Args({8, 1, 1})->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace
}  // namespace kitewharf::crypto
