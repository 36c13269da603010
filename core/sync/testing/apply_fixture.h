#pragma once
// Test support only: a fresh vault database that knows two simulated devices (a, b), the
// batch state a caller keeps (version vector, device clock, a manual wall clock at kNow), and
// `apply` running a batch through the engine.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.h"
#include "core/sync/engine.h"
#include "core/sync/testing/sim_devices.h"
#include "testing/temp_dir.h"

namespace kitewharf::sync::testing {

inline constexpr std::uint64_t kNow = 1'700'000'000'000;

// The rows each query gives, as text: a row's columns each followed by "|", one row per line,
// and "--" after each query's rows. Fails the test on a query that does not run.
inline std::string dump_rows(store::Database& db, std::initializer_list<std::string_view> queries) {
  std::string dump;
  for (const std::string_view sql : queries) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt);
    while (stmt) {
      auto row = stmt->step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      for (int i = 0; i < stmt->column_count(); ++i) dump += stmt->column_text(i) + "|";
      dump += "\n";
    }
    dump += "--\n";
  }
  return dump;
}

class ApplyFixture : public ::testing::Test {
 protected:
  Result<ApplyOutcome> apply(const std::vector<records::Operation>& ops) {
    return apply_with(ops, default_handlers());
  }
  Result<ApplyOutcome> apply_with(const std::vector<records::Operation>& ops, const HandlerTable& table) {
    const ApplyServices services{&clock, &os_random()};
    return apply_remote_ops(db, kSimVaultKey, local, ops, signers, vv, device_clock, services, table);
  }
  // Applies and fails the test on an error.
  ApplyOutcome apply_ok(const std::vector<records::Operation>& ops) {
    auto out = apply(ops);
    EXPECT_TRUE(out) << format_vault_error(out.error());
    return out ? std::move(*out) : ApplyOutcome{};
  }
  std::int64_t count(std::string_view table) {
    return query_int(db, "SELECT COUNT(*) FROM " + std::string(table));
  }
  std::string isolated_reason(const records::Operation& op) {
    auto stmt = db.prepare("SELECT reason FROM isolated_ops WHERE tracking_id = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, op.tracking_id.to_string()));
    auto row = stmt->step();
    return row && *row ? stmt->column_text(0) : std::string("<none>");
  }

  kitewharf::testing::TempDir dir;
  SimDevice a{sim_uuid(0xa0, 1), 0xa1};
  SimDevice b{sim_uuid(0xb0, 2), 0xb2};
  Uuid local = sim_uuid(0x10, 9);
  store::Database db = fresh_vault_db(dir.path() / "vault.db", {&a, &b});
  SignerMap signers = signers_of({&a, &b});
  ManualClock clock{static_cast<std::int64_t>(kNow)};
  crdt::VersionVector vv;
  crdt::Hlc device_clock{kNow - 10'000, 0, local};
};

}  // namespace kitewharf::sync::testing
