/*
 * Runs the batch queries and the row readers together on a fresh vault database: paging by key,
 * the rows that the queries leave out, and a wrong column type that fails a batch. The tests
 * insert raw rows, bind a start position and a limit where the query takes them, and read through
 * collect_rows. A statement used again is reset before it is bound, since SQLite refuses to bind
 * one that has been stepped and not reset.
 */
#include "core/sync/rekey_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sync/testing/sim_devices.h"
#include "testing/temp_dir.h"

namespace kitewharf::sync {
namespace {

using Bytes = std::vector<std::uint8_t>;

class RekeyRows : public ::testing::Test {
 protected:
  // A failed assertion leaves this helper only; the test that called it goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; }
  store::Statement prepare(std::string_view sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt);
    return std::move(*stmt);
  }

  // `dir` is declared first because `db` lives inside it: members are destroyed in reverse order,
  // so the database goes before its directory.
  kitewharf::testing::TempDir dir;
  store::Database db = testing::fresh_vault_db(dir.path() / "vault.db", {});
};

TEST_F(RekeyRows, EntryBatchesInKeyOrderAndPastTheEnd) {
  // Inserted out of order to show that the query sorts. The empty blob of 'c' is still returned,
  // as this query has no length filter.
  exec(
      "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) VALUES "
      "('b', x'0102', 1, 0, 'd', 1), ('a', x'03', 1, 0, 'd', 1), ('c', x'', 1, 0, 'd', 1);");
  store::Statement stmt = prepare(kEntryBlobBatchSql);
  ASSERT_TRUE(stmt.bind_text(1, "") && stmt.bind_int64(2, 2));
  auto first = collect_rows(stmt, &next_entry_blob_row);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<EntryBlobRow>{{"a", Bytes{3}}, {"b", Bytes{1, 2}}}));

  // The last id of one page is the start of the next: after "b" only "c" is left, fewer than the
  // limit of 2.
  ASSERT_TRUE(stmt.reset() && stmt.bind_text(1, "b") && stmt.bind_int64(2, 2));
  auto rest = collect_rows(stmt, &next_entry_blob_row);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (std::vector<EntryBlobRow>{{"c", Bytes{}}}));

  // Past the last id the result is a success with no rows, not an error.
  ASSERT_TRUE(stmt.reset() && stmt.bind_text(1, "c") && stmt.bind_int64(2, 2));
  auto past = collect_rows(stmt, &next_entry_blob_row);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
}

TEST_F(RekeyRows, QueriesLeaveOutRowsWithNothingToReseal) {
  exec(
      "INSERT INTO conflict_history (id, entry_id, field_key, old_value) VALUES ('1', 'e', 'f', NULL), "
      "('2', 'e', 'f', x'aa'), ('3', 'e', 'f', x'');");
  exec(
      "INSERT INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, encrypted_delta, "
      "signature) "
      "VALUES ('d1', 1, 't1', 0, 0, 2, x'', x'00'), ('d1', 2, 't2', 0, 0, 1, x'bb', x'00'), "
      "('d0', 7, 't3', 0, 0, 1, x'cc', x'00');");
  exec(
      "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at) VALUES "
      "('p1', 'n', x'dd', 0, 0), ('p2', 'n', x'', 0, 0);");

  store::Statement conflicts = prepare(kConflictValueBatchSql);
  ASSERT_TRUE(conflicts.bind_text(1, "") && conflicts.bind_int64(2, 10));
  EXPECT_EQ(collect_rows(conflicts, &next_conflict_value_row).value(),
            (std::vector<ConflictValueRow>{{"2", Bytes{0xaa}}}));

  store::Statement ops = prepare(kOpDeltaBatchSql);
  ASSERT_TRUE(ops.bind_text(1, "") && ops.bind_int64(2, 0) && ops.bind_int64(3, 10));
  EXPECT_EQ(collect_rows(ops, &next_op_delta_row).value(),
            (std::vector<OpDeltaRow>{{"d0", 7, Bytes{0xcc}}, {"d1", 2, Bytes{0xbb}}}));
  // The position is the pair of device id and seq: after (d0, 7) the row (d1, 2) still follows,
  // although 2 is below 7, because d1 sorts after d0.
  ASSERT_TRUE(ops.reset() && ops.bind_text(1, "d0") && ops.bind_int64(2, 7) && ops.bind_int64(3, 10));
  EXPECT_EQ(collect_rows(ops, &next_op_delta_row).value(), (std::vector<OpDeltaRow>{{"d1", 2, Bytes{0xbb}}}));

  store::Statement policies = prepare(kPolicyConfigSql);
  EXPECT_EQ(collect_rows(policies, &next_keyed_blob_row).value(),
            (std::vector<KeyedBlobRow>{{"p1", Bytes{0xdd}}}));
  store::Statement agents = prepare(kAgentNameSql);
  EXPECT_TRUE(collect_rows(agents, &next_keyed_blob_row).value().empty());
}

TEST_F(RekeyRows, AValueOfTheWrongTypeFailsTheWholeBatch) {
  // 'two' cannot be converted to a number, so SQLite keeps it as text in seq. The sound row of d1
  // comes first in query order and is dropped with the batch.
  exec(
      "INSERT INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, encrypted_delta, "
      "signature) "
      "VALUES ('d1', 1, 't1', 0, 0, 1, x'aa', x'00'), ('d2', 'two', 't2', 0, 0, 1, x'bb', x'00');");
  // The text in name_enc has a length above 0, so it passes the query's filter and it is the
  // reader that refuses it.
  exec(
      "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at) VALUES "
      "('g1', x'01', 'mcp', '', 'd', 0), ('g2', 'text', 'mcp', '', 'd', 0);");
  store::Statement ops = prepare(kOpDeltaBatchSql);
  ASSERT_TRUE(ops.bind_text(1, "") && ops.bind_int64(2, 0) && ops.bind_int64(3, 10));
  auto op_rows = collect_rows(ops, &next_op_delta_row);
  ASSERT_FALSE(op_rows);
  EXPECT_EQ(op_rows.error().kind(), VaultError::Kind::Database);
  EXPECT_NE(format_vault_error(op_rows.error()).find("op_log.seq: invalid column type Text at index 1"),
            std::string::npos)
      << format_vault_error(op_rows.error());

  store::Statement agents = prepare(kAgentNameSql);
  // This query has no ORDER BY, so the check rests on the error alone and not on which agent is
  // read first.
  auto agent_rows = collect_rows(agents, &next_keyed_blob_row);
  ASSERT_FALSE(agent_rows);
  EXPECT_EQ(agent_rows.error().kind(), VaultError::Kind::Database);
}

}  // namespace
}  // namespace kitewharf::sync
