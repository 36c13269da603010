// Applying remote Update operations, beside writing the same sealed rows directly.
//
// Setup (once): a vault database holding 500 entries of device A (applied through the engine
// from A's Create operations), and 10,000 Update operations of device B over those entries,
// each overwriting an existing field (so each leaves a conflict row).
//   BM_ApplyRemoteUpdates   apply_remote_ops over the 10,000 operations in batches of 500, on
//                           a fresh copy of the database per iteration: every check (log,
//                           signature, sequence, drift, revocation, tracking id), the merge,
//                           sealing, and the entry, conflict and op_log rows.
//   BM_DirectInsertRows     the rows that run leaves behind - op_log row, entry blob and
//                           stamp, conflict row, all sealed beforehand - written with prepared
//                           statements, one transaction per 500, on the same fresh copy.
//   BM_VerifyOperationsOnly the signature checks of the same operations, nothing else.
// All report items_per_second (operations); compare the medians of the repetitions, ideally
// with --benchmark_enable_random_interleaving=true on a quiet machine.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/store/db.h"
#include "core/sync/engine.h"
#include "core/sync/table_rows.h"
#include "core/sync/testing/sim_devices.h"
#include "testing/temp_dir.h"

namespace kitewharf::sync {
namespace {

using records::Operation;
using testing::sim_uuid;
using testing::SimDevice;

constexpr std::size_t kEntries = 500;
constexpr std::size_t kUpdates = 10'000;
constexpr std::size_t kBatch = 500;
constexpr std::uint64_t kNow = 1'700'000'000'000;

Uuid entry_id(std::size_t i) {
  Uuid id = sim_uuid(0xe0, static_cast<std::uint8_t>(i));
  id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
  return id;
}

struct Fixture {
  kitewharf::testing::TempDir dir{"kw-apply-bench-"};
  std::filesystem::path template_db;
  std::vector<Operation> updates;
  SignerMap signers;
  ManualClock clock{static_cast<std::int64_t>(kNow)};
  Uuid local = sim_uuid(0x10, 9);
  // The sealed rows the engine wrote, for the direct writer.
  std::vector<std::vector<std::uint8_t>> final_blobs;      // per entry
  std::vector<std::vector<std::uint8_t>> conflict_values;  // per update
  std::vector<std::string> conflict_ids;

  Fixture() {
    SimDevice a(sim_uuid(0xa0, 1), 0xa1);
    SimDevice b(sim_uuid(0xb0, 2), 0xb2);
    signers = testing::signers_of({&a, &b});
    template_db = dir.path() / "template.db";
    std::vector<Operation> creates;
    for (std::size_t i = 0; i < kEntries; ++i) {
      creates.push_back(a.create(entry_id(i),
                                 {{"title", "Entry " + std::to_string(i)},
                                  {"username", "user" + std::to_string(i) + "@example.org"},
                                  {"password", "correct-horse-battery-" + std::to_string(i)},
                                  {"url", "https://site" + std::to_string(i) + ".example"}},
                                 kNow - 3'600'000 + i));
    }
    static const char* kFields[] = {"title", "username", "password", "url"};
    for (std::size_t i = 0; i < kUpdates; ++i) {
      const std::string field = kFields[(i / kEntries) % 4];
      updates.push_back(b.update(entry_id(i % kEntries), field, field + " value " + std::to_string(i),
                                 kNow - 1'800'000 + i));
    }
    {
      store::Database db = testing::fresh_vault_db(template_db, {&a, &b});
      crdt::VersionVector vv;
      crdt::Hlc hlc{};
      if (!apply_remote_ops(db, testing::kSimVaultKey, local, creates, signers, vv, hlc,
                            {&clock, &os_random()}))
        std::abort();
    }
    // One engine run on a scratch copy gives the sealed rows for the direct writer.
    const auto scratch = dir.path() / "scratch.db";
    std::filesystem::copy_file(template_db, scratch);
    store::Database db = open(scratch);
    crdt::VersionVector vv;
    vv.entries[a.id()] = kEntries;
    crdt::Hlc hlc{};
    if (!apply_remote_ops(db, testing::kSimVaultKey, local, updates, signers, vv, hlc,
                          {&clock, &os_random()}))
      std::abort();
    for (std::size_t i = 0; i < kEntries; ++i) {
      auto stmt = db.prepare("SELECT encrypted_blob FROM entries WHERE id = ?1");
      if (!stmt || !stmt->bind_text(1, entry_id(i).to_string()) || !*stmt->step()) std::abort();
      final_blobs.push_back(stmt->column_blob(0));
    }
    auto stmt = db.prepare("SELECT id, old_value FROM conflict_history ORDER BY resolved_at");
    if (!stmt) std::abort();
    while (*stmt->step()) {
      conflict_ids.push_back(stmt->column_text(0));
      conflict_values.push_back(stmt->column_blob(1));
    }
    if (conflict_values.size() != kUpdates) std::abort();
  }

  static store::Database open(const std::filesystem::path& path) {
    auto db = store::open_vault_db(path, testing::kSimVaultKey);
    if (!db) std::abort();
    return std::move(*db);
  }

  // A fresh copy of the starting database.
  store::Database fresh_copy(std::size_t n) {
    const auto path = dir.path() / ("run" + std::to_string(n) + ".db");
    std::filesystem::remove(path);
    std::filesystem::copy_file(template_db, path);
    return open(path);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ApplyRemoteUpdates(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::Database db = f.fresh_copy(run++);
    crdt::VersionVector vv;
    vv.entries[sim_uuid(0xa0, 1)] = kEntries;
    crdt::Hlc hlc{};
    state.ResumeTiming();
    for (std::size_t at = 0; at < kUpdates; at += kBatch) {
      const std::span<const Operation> batch(f.updates.data() + at, kBatch);
      auto out = apply_remote_ops(db, testing::kSimVaultKey, f.local, batch, f.signers, vv, hlc,
                                  {&f.clock, &os_random()});
      if (!out || out->applied != kBatch) state.SkipWithError("apply failed");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kUpdates));
}

void BM_DirectInsertRows(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::Database db = f.fresh_copy(run++);
    state.ResumeTiming();
    auto log = db.prepare(store::insert_sql(kOpLogRow));
    auto entry = db.prepare(
        "UPDATE entries SET encrypted_blob = ?1, hlc_wall = ?2, hlc_logical = ?3, hlc_device = ?4 "
        "WHERE id = ?5");
    auto conflict = db.prepare(
        "INSERT INTO conflict_history (id, entry_id, field_key, old_value, resolved_at, "
        "source_op) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!log || !entry || !conflict) std::abort();
    for (std::size_t at = 0; at < kUpdates; at += kBatch) {
      auto tx = store::Transaction::begin(db, store::Transaction::Mode::Immediate);
      if (!tx) std::abort();
      for (std::size_t i = at; i < at + kBatch; ++i) {
        const Operation& op = f.updates[i];
        const std::string entry_text = op.entry_id->to_string();
        bool ok = log->reset() && bind_op_log_row(*log, op) && log->run();
        ok = ok && entry->reset() && entry->bind_blob(1, f.final_blobs[i % kEntries]) &&
             entry->bind_int64(2, static_cast<std::int64_t>(op.hlc.wall_time)) &&
             entry->bind_int64(3, op.hlc.logical) && entry->bind_text(4, op.hlc.device_id.to_string()) &&
             entry->bind_text(5, entry_text) && entry->run();
        ok = ok && conflict->reset() && conflict->bind_text(1, f.conflict_ids[i]) &&
             conflict->bind_text(2, entry_text) && conflict->bind_text(3, *op.field_key) &&
             conflict->bind_blob(4, f.conflict_values[i]) &&
             conflict->bind_int64(5, static_cast<std::int64_t>(op.hlc.wall_time)) &&
             conflict->bind_text(6, op.tracking_id.to_string()) && conflict->run();
        if (!ok) std::abort();
      }
      if (!tx->commit()) std::abort();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kUpdates));
}

// The signature checks alone (verify_operation on each of the 10,000 operations): the share of
// the apply run that no storage layout can save.
void BM_VerifyOperationsOnly(benchmark::State& state) {
  Fixture& f = fixture();
  const auto& key = f.signers.at(sim_uuid(0xb0, 2));
  for (auto _ : state) {
    for (const Operation& op : f.updates) {
      if (!verify_operation(op, key)) state.SkipWithError("verify failed");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kUpdates));
}

BENCHMARK(BM_ApplyRemoteUpdates)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_DirectInsertRows)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_VerifyOperationsOnly)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime();

}  // namespace
}  // namespace kitewharf::sync
