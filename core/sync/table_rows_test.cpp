/*
 * Checks the row declarations against the tables of a newly opened in-memory database. For each
 * case, the declared column names are joined with a hand-written list of left-out ones, and the
 * result must equal the column names SQLite reports for that table. Both lists are sorted first,
 * so the test covers which columns exist, not their order, types or read modes.
 */
#include "core/sync/table_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/db.h"

namespace kitewharf::sync {
namespace {

template <class Decl>
std::vector<std::string> declared(const Decl& decl) {
  const auto names = store::column_names(decl);
  return {names.begin(), names.end()};
}

std::vector<std::string> schema_columns(store::Database& db, std::string_view table) {
  auto stmt = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_text(1, table).has_value());
  std::vector<std::string> names;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value());
    // Ends on the last row or on a failed step; the failure is already recorded above, and the
    // names read so far are returned.
    if (!row || !*row) return names;
    names.push_back(stmt->column_text(0));
  }
}

// Every column of a copied table is either declared or named here as staying with the
// device, so a column added to the schema fails until one of the two says what becomes of it.
TEST(TableRowsTest, DeclaredColumnsAndTheLeftOutOnesAreTheSchemaColumns) {
  struct Case {
    std::string_view name;
    std::string_view table;
    std::vector<std::string> declared;
    std::vector<std::string> left_out;
  };
  const std::vector<Case> cases = {
      {"snapshot entries",
       kEntryRow<records::SnapshotEntry>.table,
       declared(kEntryRow<records::SnapshotEntry>),
       {"favorite", "last_accessed", "password_changed_at"}},
      {"backup entries",
       kEntryRow<records::BackupEntry>.table,
       declared(kEntryRow<records::BackupEntry>),
       {"favorite", "last_accessed", "password_changed_at"}},
      {"snapshot devices", kSnapshotDeviceRow.table, declared(kSnapshotDeviceRow), {"name_enc"}},
      {"backup devices", kBackupDeviceRow.table, declared(kBackupDeviceRow), {"name_enc", "last_seen"}},
      {"snapshot agents", kSnapshotAgentRow.table, declared(kSnapshotAgentRow), {}},
      {"backup agents", kBackupAgentRow.table, declared(kBackupAgentRow), {"name_enc"}},
      {"snapshot policies",
       kPolicyRow<records::SnapshotPolicy>.table,
       declared(kPolicyRow<records::SnapshotPolicy>),
       {}},
      {"backup policies",
       kPolicyRow<records::BackupPolicy>.table,
       declared(kPolicyRow<records::BackupPolicy>),
       {}},
      {"op_log", kOpLogRow.table, declared(kOpLogRow), {}},
      {"checkpoints", kCheckpointRow.table, declared(kCheckpointRow), {"id"}},
  };
  auto db = store::open_memory_db(std::array<std::uint8_t, 32>{});
  ASSERT_TRUE(db.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> in_schema = schema_columns(*db, c.table);
    // SQLite gives no rows, not an error, for an unknown table, so a misspelt name shows up here
    // and stops the remaining cases.
    ASSERT_FALSE(in_schema.empty()) << "no table " << c.table;
    std::vector<std::string> accounted = c.declared;
    accounted.insert(accounted.end(), c.left_out.begin(), c.left_out.end());
    std::vector<std::string> want = in_schema;
    std::sort(accounted.begin(), accounted.end());
    std::sort(want.begin(), want.end());
    // Duplicates count: a column both declared and left out appears twice and fails. For backup
    // devices, four declared plus two left out must match six schema columns.
    EXPECT_EQ(accounted, want);
  }
}

}  // namespace
}  // namespace kitewharf::sync
