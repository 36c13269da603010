#pragma once
// Test support only (never linked into vault-core): a real vault database in a fresh folder,
// and rows of `agent_audit_log` and `agents` written the way another writer (the agent host,
// a restore) could leave them, with each column's storage class chosen by the test.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/store/db.h"
#include "testing/temp_dir.h"

namespace kitewharf::agent::testing {

// One stored value: NULL, INTEGER, TEXT or BLOB.
using Stored = std::variant<std::monostate, std::int64_t, std::string, std::vector<std::uint8_t>>;

inline const Stored kNull{};

inline Stored text(std::string value) { return Stored(std::move(value)); }
inline Stored integer(std::int64_t value) { return Stored(value); }
inline Stored blob(std::vector<std::uint8_t> value) { return Stored(std::move(value)); }

inline void bind_stored(store::Statement& stmt, int index, const Stored& value) {
  Status bound;
  if (std::holds_alternative<std::monostate>(value)) bound = stmt.bind_null(index);
  if (const auto* i = std::get_if<std::int64_t>(&value)) bound = stmt.bind_int64(index, *i);
  if (const auto* t = std::get_if<std::string>(&value)) bound = stmt.bind_text(index, *t);
  if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&value)) bound = stmt.bind_blob(index, *b);
  ASSERT_TRUE(bound.has_value());
}

// The 14 columns of one audit row, in table order.
struct AuditRow {
  Stored id;
  Stored timestamp = integer(0);
  Stored agent_id = text("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  Stored session_id = text("16fd2706-8baf-433b-82eb-8c7fada847da");
  Stored action = text("read");
  Stored entry_id;
  Stored fields_accessed;
  Stored purpose;
  Stored approval_method;
  Stored approved_by;
  Stored result;
  Stored process_info;
  Stored ip_source;
  Stored prev_hash;
};

// The seven columns of one agent row, in table order.
struct AgentRow {
  Stored agent_id;
  Stored name_enc;
  Stored agent_type = text("mcp");
  Stored policy_id = text("9a1b2c3d-0000-4000-8000-000000000001");
  Stored created_by = text("9a1b2c3d-0000-4000-8000-000000000002");
  Stored created_at = integer(1'700'000'000'000);
  Stored status = text("active");
};

// A vault database (vault.db, keyed and migrated) in its own temporary folder.
class VaultDb {
 public:
  static constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                        12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                        23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

  VaultDb() {
    auto db = store::open_vault_db(dir_.path() / "vault.db", kKey);
    if (!db)
      ADD_FAILURE() << "cannot open the test vault database";
    else
      db_ = std::move(*db);
  }

  [[nodiscard]] store::Database& db() { return db_; }

  void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql).has_value()) << sql; }

  void insert(const AuditRow& row) {
    auto stmt = db_.prepare(
        "INSERT INTO agent_audit_log (id, timestamp, agent_id, session_id, action, entry_id, "
        "fields_accessed, "
        "purpose, approval_method, approved_by, result, process_info, ip_source, prev_hash) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    ASSERT_TRUE(stmt.has_value());
    const std::array<const Stored*, 14> values = {
        &row.id,       &row.timestamp,       &row.agent_id,  &row.session_id,      &row.action,
        &row.entry_id, &row.fields_accessed, &row.purpose,   &row.approval_method, &row.approved_by,
        &row.result,   &row.process_info,    &row.ip_source, &row.prev_hash};
    for (int i = 0; i < 14; ++i) bind_stored(*stmt, i + 1, *values[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(stmt->run().has_value());
  }

  void insert(const AgentRow& row) {
    auto stmt = db_.prepare(
        "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ASSERT_TRUE(stmt.has_value());
    const std::array<const Stored*, 7> values = {&row.agent_id,  &row.name_enc,   &row.agent_type,
                                                 &row.policy_id, &row.created_by, &row.created_at,
                                                 &row.status};
    for (int i = 0; i < 7; ++i) bind_stored(*stmt, i + 1, *values[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(stmt->run().has_value());
  }

 private:
  kitewharf::testing::TempDir dir_;
  store::Database db_;
};

}  // namespace kitewharf::agent::testing
