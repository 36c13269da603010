// Pushing then pulling 10,000 operations through the loopback relay double, end to end.
//
// Setup (once): vault A with 10,000 own Update operations over 100 entries, and a second
// device B made before them. Each iteration starts from a fresh copy of B's folder and an
// empty relay store (not timed), then times A's relay sync (build the push batch, push the
// 10,000 ops, pull) and B's (pull the 10,000 ops, apply them: signature checks, merge,
// sealing, rows). items_per_second counts the 10,000 operations over wall-clock time, so it
// covers both processes (this one and the relay double); the counters push_s, pull_s and
// apply_s split that time into A's whole run, B's build-push-exchange and B's apply step,
// and relay_cpu_s is the CPU time the double spent on the round (the column CPU is this
// process alone).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/relay/testing/relay_double.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/relay_exchange.h"
#include "core/vault_sync/relay_pull.h"
#include "core/vault_sync/relay_push.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {

using vault::add_entry;
using vault::edit_entry;
using vault::FieldInput;
using vault::open_vault;
using vault::Vault;

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr int kOps = 10'000;
constexpr int kEntries = 100;

struct Fixture {
  kitewharf::testing::TempDir dir{"kw-relay-bench-"};
  std::optional<Vault> a;
  fs::path b_template;

  Fixture() {
    a.emplace(vault::testing::make_vault(dir.path() / "a"));
    b_template = dir.path() / "b-template";
    { Vault b = vault::testing::make_second_device(*a, b_template); }
    for (int i = 0; i < kEntries; ++i) {
      Uuid id{};
      id.bytes[0] = 0xe0;
      id.bytes[15] = static_cast<std::uint8_t>(i);
      id.bytes[6] = 0x40;
      id.bytes[8] = 0x80;
      const FieldInput fields[] = {{"title", "entry"}};
      if (!add_entry(*a, id, fields)) std::abort();
    }
    for (int i = kEntries; i < kOps; ++i) {
      Uuid id{};
      id.bytes[0] = 0xe0;
      id.bytes[15] = static_cast<std::uint8_t>(i % kEntries);
      id.bytes[6] = 0x40;
      id.bytes[8] = 0x80;
      const std::string value = "password " + std::to_string(i);
      const FieldInput change[] = {{"password", value}};
      if (!edit_entry(*a, id, change)) std::abort();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

relay::RelayClient client_of(const Vault& vault, const std::string& url) {
  const auto key = vault::testing::clear_vault_key(vault);
  auto client = relay::new_authed_relay_client(url, vault.header.vault_id, key);
  if (!client) std::abort();
  return std::move(*client);
}

vault_sync::RelayExchange exchange(Vault& vault, relay::RelayClient& client) {
  auto registered = vault_sync::relay_preflight(client);
  if (!registered) std::abort();
  auto batch = build_relay_push(vault, vault.folder, *registered);
  if (!batch) std::abort();
  auto run = vault_sync::exchange_with_relay(client, *batch);
  if (!run) std::abort();
  if (!record_relay_checkpoint_push(vault, *batch)) std::abort();
  if (!record_relay_approval_push(vault, *batch)) std::abort();
  return std::move(*run);
}

void BM_RelayPushPull10k(benchmark::State& state) {
  Fixture& f = fixture();
  double push_s = 0, pull_s = 0, apply_s = 0, relay_cpu_s = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path round_dir = f.dir.path() / ("round-" + std::to_string(round++));
    fs::create_directories(round_dir);
    fs::copy(f.b_template, round_dir / "b", fs::copy_options::recursive);
    auto opened = open_vault(round_dir / "b", vault::testing::fixture_password());
    if (!opened) std::abort();
    Vault b = std::move(*opened);
    relay::testing::RelayDouble relay(round_dir / "relay.json");
    if (!relay.running()) std::abort();
    relay::RelayClient for_a = client_of(*f.a, relay.base_url());
    relay::RelayClient for_b = client_of(b, relay.base_url());
    const auto relay_cpu_before = relay.cpu_seconds();
    if (!relay_cpu_before) std::abort();
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    vault_sync::RelayExchange a_run = exchange(*f.a, for_a);
    auto a_applied = apply_relay_pull_response(*f.a, f.a->folder, a_run.pulled);
    if (!a_applied) std::abort();
    const auto t1 = std::chrono::steady_clock::now();
    vault_sync::RelayExchange b_run = exchange(b, for_b);
    const auto t2 = std::chrono::steady_clock::now();
    auto b_applied = apply_relay_pull_response(b, b.folder, b_run.pulled);
    const auto t3 = std::chrono::steady_clock::now();
    if (!b_applied || b_applied->ops.applied + b_applied->ops.superseded < kOps - 1) std::abort();
    push_s += Seconds(t1 - t0).count();
    pull_s += Seconds(t2 - t1).count();
    apply_s += Seconds(t3 - t2).count();

    state.PauseTiming();
    const auto relay_cpu_after = relay.cpu_seconds();
    if (!relay_cpu_after) std::abort();
    relay_cpu_s += *relay_cpu_after - *relay_cpu_before;
    fs::remove_all(round_dir / "b");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
  const auto n = static_cast<double>(state.iterations());
  state.counters["push_s"] = push_s / n;
  state.counters["pull_s"] = pull_s / n;
  state.counters["apply_s"] = apply_s / n;
  state.counters["relay_cpu_s"] = relay_cpu_s / n;
}
BENCHMARK(BM_RelayPushPull10k)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace kitewharf::vault_sync
