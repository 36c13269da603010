// One honest batch beside operations that wait in the quarantine.
//
// Setup (once per argument): a vault database where device B's entry exists and B has sent
// `waiting` signed Updates of about 4 KB each above a seq it never sends (so they wait on a
// causal gap), in batches of 2,000, as a lost device does until its revocation arrives.
//   BM_HonestBatchBesideWaitingCopies/<waiting>  apply_remote_ops of one Update of device A,
//                                                the work of one honest round's batch.
// Reports real time per batch; compare /0 with /20000.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/store/db.h"
#include "core/sync/engine.h"
#include "core/sync/testing/sim_devices.h"
#include "testing/temp_dir.h"

namespace kitewharf::sync {
namespace {

using records::Operation;
using testing::sim_uuid;
using testing::SimDevice;

constexpr std::uint64_t kWaitingBenchNow = 1'700'000'000'000;

void BM_HonestBatchBesideWaitingCopies(benchmark::State& state) {
  const auto waiting = static_cast<std::size_t>(state.range(0));
  kitewharf::testing::TempDir dir{"kw-waiting-bench-"};
  SimDevice a(sim_uuid(0xa0, 1), 0xa1);
  SimDevice b(sim_uuid(0xb0, 2), 0xb2);
  const SignerMap signers = testing::signers_of({&a, &b});
  const Uuid local = sim_uuid(0x10, 9);
  ManualClock clock{static_cast<std::int64_t>(kWaitingBenchNow)};
  store::Database db = testing::fresh_vault_db(dir.path() / "vault.db", {&a, &b});
  crdt::VersionVector vv;
  crdt::Hlc hlc{};
  const ApplyServices services{&clock, &os_random()};
  const Uuid own = sim_uuid(0xaa, 1);
  const Uuid bank = sim_uuid(0xba, 1);
  if (!apply_remote_ops(db, testing::kSimVaultKey, local,
                        std::vector{a.create(own, {{"title", "a's"}}, kWaitingBenchNow - 9000),
                                    b.create(bank, {{"title", "bank"}}, kWaitingBenchNow - 9000)},
                        signers, vv, hlc, services))
    std::abort();
  b.set_last_seq(2);
  const std::string payload(4'000, 'x');
  for (std::size_t sent = 0; sent < waiting;) {
    std::vector<Operation> batch;
    for (; batch.size() < 2'000 && sent < waiting; ++sent)
      batch.push_back(b.update(bank, "notes", payload, kWaitingBenchNow - 8000));
    if (!apply_remote_ops(db, testing::kSimVaultKey, local, batch, signers, vv, hlc, services)) std::abort();
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::vector<Operation> honest{
        a.update(own, "notes", "edit " + std::to_string(++n), kWaitingBenchNow - 5000)};
    auto out = apply_remote_ops(db, testing::kSimVaultKey, local, honest, signers, vv, hlc, services);
    if (!out || out->applied != 1) std::abort();
  }
}

BENCHMARK(BM_HonestBatchBesideWaitingCopies)
    ->Arg(0)
    ->Arg(20'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace
}  // namespace kitewharf::sync
