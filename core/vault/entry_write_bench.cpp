// The cost of one local write: `add_entry` with five fields (seal the content twice, sign the
// Create operation, op_log and entries rows, one transaction) beside a plain keyed SQLCipher
// insert of a row of the same size in its own transaction, on a database of the same kind
// (same library build, journal mode and synchronous setting, same file system), in the same run.
// The goal is add_entry within 1.3x of the plain insert; both are dominated by the commit's
// file syncs, so compare the medians of one run (--benchmark_enable_random_interleaving=true
// spreads machine load over both).
// Every keyed open turns SQLCipher's memory security on (store/db.h), so both sides run with
// it. BM_VaultRowsOnly shows how much of the difference the schema itself makes: the same two
// rows through the vault's tables and indexes, without any of add_entry's other steps;
// BM_VaultRowsThroughHeldFolder the same rows through a held folder descriptor, the road by
// which an open vault reaches its database (vault.h).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/store/db.h"
#include "core/store/descriptor_paths.h"
#include "core/vault/create.h"
#include "core/vault/entries.h"
#include "core/vault/testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault {
namespace {

constexpr FieldInput kFields[] = {
    {"title", "Example bank, main account"},
    {"username", "alice.smith@example.com"},
    {"password", "Tr0ub4dor&3-horse-battery"},
    {"url", "https://bank.example.com/login"},
    {"notes", "Security questions: first pet Rex, street Elm. PIN 4711."},
};

// A new vault in `folder` with cheap key-derivation costs (the write path does not derive).
Vault new_vault(const std::filesystem::path& folder) {
  constexpr std::string_view kPassword = "correct horse battery";
  auto created =
      init_vault(folder, {reinterpret_cast<const std::uint8_t*>(kPassword.data()), kPassword.size()},
                 testing::cheap_kdf_params());
  if (!created) std::abort();
  return std::move(created->vault);
}

std::int64_t entry_row_size(Vault& vault) {
  auto stmt = vault.db.prepare("SELECT length(encrypted_blob) FROM entries LIMIT 1");
  if (!stmt || !*stmt->step()) return 0;
  return stmt->column_int64(0);
}

void BM_AddEntryFiveFields(benchmark::State& state) {
  kitewharf::testing::TempDir dir("kw-write-bench-");
  Vault vault = new_vault(dir.path() / "vault");
  for (auto _ : state) {
    if (!add_entry(vault, Uuid::random_v4(os_random()), kFields)) state.SkipWithError("add_entry failed");
  }
  state.counters["row_bytes"] = static_cast<double>(entry_row_size(vault));
}

// The same row size as add_entry's entries row, measured from one real entry.
std::int64_t reference_row_size() {
  static const std::int64_t size = [] {
    kitewharf::testing::TempDir dir("kw-write-bench-");
    Vault vault = new_vault(dir.path() / "vault");
    if (!add_entry(vault, Uuid::random_v4(os_random()), kFields)) std::abort();
    return entry_row_size(vault);
  }();
  return size;
}

void BM_PlainKeyedInsert(benchmark::State& state) {
  const std::int64_t row_size = reference_row_size();
  kitewharf::testing::TempDir dir("kw-write-bench-");
  std::array<std::uint8_t, 32> key{};
  os_random().fill(key);
  // A vault database file (same open path, pragmas and schema), plus one plain table.
  auto db = store::open_vault_db(dir.path() / "plain.db", key);
  if (!db || !db->exec("CREATE TABLE plain (id TEXT PRIMARY KEY, blob BLOB NOT NULL)")) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<std::uint8_t> blob(static_cast<std::size_t>(row_size));
  for (auto _ : state) {
    os_random().fill(blob);
    auto tx = store::Transaction::begin(*db, store::Transaction::Mode::Immediate);
    auto insert = db->prepare("INSERT INTO plain (id, blob) VALUES (?1, ?2)");
    if (!tx || !insert || !insert->bind_text(1, Uuid::random_v4(os_random()).to_string()) ||
        !insert->bind_blob(2, blob) || !insert->run() || !tx->commit()) {
      state.SkipWithError("insert failed");
    }
  }
  state.counters["row_bytes"] = static_cast<double>(row_size);
}

// Where add_entry's time goes: the same two rows it stores (an entries row and an op_log row
// of the same sizes, through the vault schema with its indexes) without sealing, signing or
// any other step of add_entry, in a database opened at `db_path(folder)`.
void vault_rows_only(benchmark::State& state,
                     const std::function<std::filesystem::path(const std::filesystem::path&)>& db_path) {
  const std::int64_t row_size = reference_row_size();
  kitewharf::testing::TempDir dir("kw-write-bench-");
  std::array<std::uint8_t, 32> key{};
  os_random().fill(key);
  auto db = store::open_vault_db(db_path(dir.path()), key);
  if (!db) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<std::uint8_t> blob(static_cast<std::size_t>(row_size));
  std::vector<std::uint8_t> signature(64);
  const std::string device = Uuid::random_v4(os_random()).to_string();
  std::int64_t seq = 0;
  for (auto _ : state) {
    os_random().fill(blob);
    const std::string id = Uuid::random_v4(os_random()).to_string();
    ++seq;
    auto tx = store::Transaction::begin(*db, store::Transaction::Mode::Immediate);
    auto op = db->prepare(
        "INSERT INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, "
        "field_key, "
        "encrypted_delta, signature) VALUES (?1, ?2, ?3, ?4, 0, 0, ?5, NULL, ?6, ?7)");
    auto entry = db->prepare(
        "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) "
        "VALUES (?1, ?2, ?3, 0, ?4, ?3)");
    const bool ok = tx && op && entry && op->bind_text(1, device) && op->bind_int64(2, seq) &&
                    op->bind_text(3, Uuid::random_v4(os_random()).to_string()) &&
                    op->bind_int64(4, 1'700'000'000'000 + seq) && op->bind_text(5, id) &&
                    op->bind_blob(6, blob) && op->bind_blob(7, signature) && op->run() &&
                    entry->bind_text(1, id) && entry->bind_blob(2, blob) &&
                    entry->bind_int64(3, 1'700'000'000'000 + seq) && entry->bind_text(4, device) &&
                    entry->run() && tx->commit();
    if (!ok) state.SkipWithError("insert failed");
  }
}

void BM_VaultRowsOnly(benchmark::State& state) {
  vault_rows_only(state, [](const std::filesystem::path& folder) { return folder / "rows.db"; });
}

// The same, with the database and its journal reached through a held folder descriptor
// (/proc/self/fd/<n>), as an open vault reaches its own: what that road adds to a write.
void BM_VaultRowsThroughHeldFolder(benchmark::State& state) {
  store::keep_descriptor_paths();
  Fd held;
  vault_rows_only(state, [&held](const std::filesystem::path& folder) {
    auto opened = hold_folder(folder);
    if (!opened) std::abort();
    held = std::move(*opened);
    return descriptor_path(held.get()) / "rows.db";
  });
}

BENCHMARK(BM_VaultRowsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VaultRowsThroughHeldFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddEntryFiveFields)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainKeyedInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kitewharf::vault
