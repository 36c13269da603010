// Opening a vault with its master password at the default key-derivation costs (262144 KiB,
// 4 passes, 2 lanes), beside the key derivation alone with the same header's salt and costs.
// Everything an open does besides Argon2id (header read, unwrap, SQLCipher keying and key
// check, schema check, device key files, sequence-number query) should stay within a few
// percent of the derivation; BM_OpenVaultWithKeyOnly measures that part on its own, which a
// busy machine disturbs far less than the second-long derivation. Each iteration takes on the order of a
// second; compare the medians, ideally with --benchmark_enable_random_interleaving=true.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/crypto/kdf.h"
#include "core/records/header.h"
#include "core/vault/create.h"
#include "core/vault/open.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault {
namespace {

constexpr std::string_view kPassword = "correct horse battery staple";

std::span<const std::uint8_t> password_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(kPassword.data()), kPassword.size()};
}

// One vault made at the default costs for the whole run, removed at exit.
class BenchVault {
 public:
  BenchVault() {
    auto created = init_vault(folder(), password_bytes(), crypto::KdfParams::defaults());
    if (!created) std::abort();
  }
  [[nodiscard]] std::filesystem::path folder() const { return root_.path() / "vault"; }

 private:
  kitewharf::testing::TempDir root_{"kw-open-bench-"};
};

const BenchVault& bench_vault() {
  static const BenchVault vault;
  return vault;
}

void BM_OpenVaultWithPassword(benchmark::State& state) {
  const auto folder = bench_vault().folder();
  for (auto _ : state) {
    auto vault = open_vault(folder, password_bytes());
    if (!vault) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(vault->last_seq);
  }
}

void BM_OpenVaultKdfAlone(benchmark::State& state) {
  auto header = records::read_vault_header(bench_vault().folder() / records::kVaultHeaderFileName);
  if (!header) {
    state.SkipWithError("header read failed");
    return;
  }
  for (auto _ : state) {
    auto key = crypto::derive_master_key(password_bytes(), header->salt, header->kdf_params);
    if (!key) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(key->data());
  }
}

// Everything an open does besides the derivation and the unwrap: the part that must stay small.
void BM_OpenVaultWithKeyOnly(benchmark::State& state) {
  const auto folder = bench_vault().folder();
  auto header = records::read_vault_header(folder / records::kVaultHeaderFileName);
  if (!header) {
    state.SkipWithError("header read failed");
    return;
  }
  auto vault_key = records::unwrap_vault_key(*header, password_bytes());
  if (!vault_key) {
    state.SkipWithError("unwrap failed");
    return;
  }
  const auto key = std::span<const std::uint8_t, 32>(vault_key->data(), 32);
  for (auto _ : state) {
    auto vault = open_vault_with_key(folder, key);
    if (!vault) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(vault->last_seq);
  }
}

BENCHMARK(BM_OpenVaultWithPassword)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK(BM_OpenVaultKdfAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_OpenVaultWithKeyOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();

}  // namespace
}  // namespace kitewharf::vault
