// Two daemons converging over the network: device a holds 10,000 operations (one Create per
// entry), device b none; each runs in its own p2p_peer process, in two network namespaces
// joined by a veth pair (a virtual link on this machine: multicast DNS never leaves it). The
// time runs from b's start_p2p_sync to the moment b lists all 10,000 entries: discovery, the
// request, a's answer, b's apply and index rebuild. Compare items_per_second with
// core_bench's BM_ExchangeInProcess (the same exchange in one process, split into its steps).
// The two vault folders are made and filled once (not timed); each repetition runs on fresh
// copies of them.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/vault/testing/device_fixture.h"
#include "net/testing/netns.h"
#include "testing/child_process.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace kitewharf::p2p {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kOps = 10'000;

// The vaults of every repetition: a with the entries, b made before them.
struct Template {
  kitewharf::testing::TempDir dir{"kw-p2p-bench-"};
  Template() {
    vault::Vault a = vault::testing::make_vault(dir.path() / "a");
    { vault::Vault b = vault::testing::make_second_device(a, dir.path() / "b"); }
    if (!vault::testing::add_titled_entries(a, kOps)) std::abort();
  }
};

void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string command = "cp -a '" + from.string() + "' '" + to.string() + "'";
  if (kitewharf::testing::run_command(command).exit_status != 0) std::abort();
}

void BM_TwoDaemonsConverge(benchmark::State& state) {
  net::testing::NamespacePair ns("p2pb", 75);
  if (!ns.ok()) {
    state.SkipWithError(net::testing::kNoNamespaces);
    return;
  }
  static Template vaults;
  for (auto _ : state) {
    state.PauseTiming();
    kitewharf::testing::TempDir dir{"kw-p2p-round-"};
    auto peer = [&](const std::string& name, const std::string& space) {
      copy_folder(vaults.dir.path() / name, dir.path() / name);
      return std::make_unique<kitewharf::testing::ChildProcess>(std::vector<std::string>{
          KW_P2P_PEER, space, (dir.path() / name).string(), std::string(vault::testing::kFixturePassword),
          (dir.path() / name / "daemon.log").string()});
    };
    auto a = peer("a", ns.a());
    auto b = peer("b", ns.b());
    auto ask = [](kitewharf::testing::ChildProcess& p, const std::string& line) {
      (void)p.write_line(line);
      return p.read_line(60s).value_or("<none>");
    };
    if (a->read_line(20s) != "ready" || b->read_line(20s) != "ready" ||
        ask(*a, "cmd start_p2p_sync {\"port\":0}") != "ok null") {
      state.SkipWithError("peer set-up failed");
      return;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    (void)ask(*b, "cmd start_p2p_sync {\"port\":0}");
    while (ask(*b, "count") != std::to_string(kOps)) {
      if (std::chrono::steady_clock::now() - start > 60s) {
        state.SkipWithError("no convergence within 60 s");
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kOps));
}

BENCHMARK(BM_TwoDaemonsConverge)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime();

}  // namespace
}  // namespace kitewharf::p2p
