// One peer-to-peer exchange that carries 10,000 new operations, beside applying the same
// operations alone.
//
// Setup (once): device A of a vault, with device B paired to it while A was still empty;
// then A makes 10,000 operations through the vault API (1,000 new entries, 9,000 title
// edits). Both folders are kept as templates; every iteration works on fresh copies of them
// (copying and opening are not timed).
//   BM_ExchangeTenThousandOps  A builds its request (all 10,000 operations, checkpoints,
//                              envelopes), B serves it (checks, checkpoint decision, the
//                              operation batch, its response with a snapshot), and A
//                              handles the response.
//   BM_ApplyRemoteOpsAlone     apply_remote_ops over the same 10,000 decoded operations on
//                              B's database, with B's signers, vector and clock.
// Both report items_per_second (operations); the exchange should take at most five times
// as long as the apply alone.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/secret.h"
#include "core/sync/engine.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/exchange.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/testing/connection.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {
namespace {

using vault::Vault;

constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::size_t kEntries = 1'000;
constexpr std::size_t kOps = 10'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "exchange bench setup: %s\n", what.c_str());
  std::abort();
}

struct Fixture {
  kitewharf::testing::TempDir dir{"kw-exchange-bench-"};
  ManualClock clock{kStart};
  vault::VaultServices services;
  std::vector<records::Operation> ops;  // A's operations, as the exchange sends them

  Fixture() {
    services.clock = &clock;
    services.monotonic = &clock;
    Vault a = vault::testing::make_vault(dir.path() / "a", services);
    { Vault b = vault::testing::make_second_device(a, dir.path() / "b", services); }
    if (!a.db.exec("PRAGMA synchronous = OFF")) die("pragma");  // setup speed only
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < kEntries; ++i) {
      clock.advance_ms(1);
      ids.push_back(Uuid::random_v4(os_random()));
      const std::string title = "Entry " + std::to_string(i);
      const std::string user = "user" + std::to_string(i) + "@example.org";
      const std::array<vault::FieldInput, 2> fields = {{{"title", title}, {"username", user}}};
      if (!vault::add_entry(a, ids.back(), fields)) die("add_entry");
    }
    auto seq = vault::local_version_vector(a);
    if (!seq) die("vv");
    for (std::size_t i = 0; ops_count(a) < kOps; ++i) {
      clock.advance_ms(1);
      const std::string title = "Title " + std::to_string(i);
      const std::array<vault::FieldInput, 1> change = {{{"title", title}}};
      if (!vault::edit_entry(a, ids[i % kEntries], change)) die("edit_entry");
    }
    auto all = vault_sync::ops_of_device(a, a.device_id, 0);
    if (!all) die("ops_of_device");
    for (auto& op : *all) {
      if (op.op_type == records::OpType::Create || op.op_type == records::OpType::Update) ops.push_back(op);
    }
    if (ops.size() != kOps)
      die("expected " + std::to_string(kOps) + " ops, got " + std::to_string(ops.size()));
    clock.advance_ms(1000);
  }

  static std::size_t ops_count(Vault& v) {
    auto stmt = v.db.prepare("SELECT COUNT(*) FROM op_log WHERE op_type IN (0, 1)");
    if (!stmt || !stmt->step()) die("count");
    return static_cast<std::size_t>(stmt->column_int64(0));
  }

  // A fresh copy of a template folder under `into`, opened.
  Vault open_copy(const std::filesystem::path& into, std::string_view name) {
    std::filesystem::copy(dir.path() / name, into / name, std::filesystem::copy_options::recursive);
    auto opened = vault::open_vault(into / name, vault::testing::fixture_password(), services);
    if (!opened) die(format_vault_error(opened.error()));
    return std::move(*opened);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ExchangeTenThousandOps(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<kitewharf::testing::TempDir> run(std::in_place, "kw-exchange-run-");
    std::optional<Vault> a(f.open_copy(run->path(), "a"));
    std::optional<Vault> b(f.open_copy(run->path(), "b"));
    state.ResumeTiming();

    auto request = build_sync_request(*a, a->folder, std::nullopt, std::nullopt);
    if (!request) die(request.error());
    if (request->ops.size() < kOps) die("request lacks operations");
    const records::SyncResponse response = testing::serve_over_connection(*a, *b, *request);
    if (!response.accepted) die(response.error.value_or("refused"));
    auto handled = handle_sync_response(*a, a->folder, response);
    if (!handled) die(handled.error());

    state.PauseTiming();
    if (Fixture::ops_count(*b) != kOps) die("responder did not take every operation");
    a.reset();
    b.reset();
    run.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kOps));
}

void BM_ApplyRemoteOpsAlone(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<kitewharf::testing::TempDir> run(std::in_place, "kw-exchange-run-");
    std::optional<Vault> b(f.open_copy(run->path(), "b"));
    auto signers = vault::active_signers(*b);
    auto vv = vault::local_version_vector(*b);
    if (!signers || !vv) die("signers/vv");
    crypto::SecretArray<32> key;
    crypto::unmask_vault_key(b->key, key.span());
    const sync::ApplyServices services{b->services.clock, b->services.random};
    state.ResumeTiming();

    auto applied =
        sync::apply_remote_ops(b->db, key.span(), b->device_id, f.ops, *signers, *vv, b->clock, services);
    if (!applied) die(format_vault_error(applied.error()));

    state.PauseTiming();
    if (applied->applied != kOps) die("not every operation applied");
    b.reset();
    run.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kOps));
}

BENCHMARK(BM_ExchangeTenThousandOps)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_ApplyRemoteOpsAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

}  // namespace
}  // namespace kitewharf::vault_sync
