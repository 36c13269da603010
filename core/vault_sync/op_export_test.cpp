#include "core/vault_sync/op_export.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/sync/signed_op.h"
#include "core/vault/entries.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {

using vault::active_signers;
using vault::add_entry;
using vault::FieldInput;
using vault::local_version_vector;
using vault::Vault;

namespace {

using kitewharf::testing::TempDir;

std::string op_error_text(const auto& result) { return result ? "ok" : format_vault_error(result.error()); }

void add(Vault& vault, std::string_view title) {
  const std::array<FieldInput, 1> fields = {{{"title", title}}};
  ASSERT_TRUE(add_entry(vault, Uuid::random_v4(os_random()), fields));
}

// Two devices with a few operations each; the second has also received the first's log.
struct TwoLogs : ::testing::Test {
  TempDir dir;
  Vault a = vault::testing::make_vault(dir.path() / "a");
  Vault b = [this] {
    add(a, "one");
    return vault::testing::make_second_device(a, dir.path() / "b");
  }();
  void SetUp() override {
    add(b, "two");
    add(b, "three");
  }
};

TEST_F(TwoLogs, EmptyPeerVectorGivesWholeLogGroupedByAscendingDevice) {
  auto ops = ops_since(b, {});
  ASSERT_TRUE(ops) << op_error_text(ops);
  auto local = local_version_vector(b);
  ASSERT_TRUE(local);
  std::size_t expected = 0;
  for (const auto& [device, counter] : local->entries) expected += counter;
  ASSERT_EQ(ops->size(), expected);
  for (std::size_t i = 1; i < ops->size(); ++i) {
    const auto& prev = (*ops)[i - 1];
    const auto& cur = (*ops)[i];
    EXPECT_TRUE(prev.device_id < cur.device_id || (prev.device_id == cur.device_id && prev.seq < cur.seq));
  }
  // Read back exactly as signed: every operation still verifies under its author's key.
  auto signers = active_signers(b);
  ASSERT_TRUE(signers);
  for (const auto& op : *ops) {
    ASSERT_TRUE(signers->contains(op.device_id));
    EXPECT_TRUE(sync::verify_operation(op, signers->at(op.device_id))) << op.seq;
    EXPECT_EQ(op.hlc.device_id, op.device_id);
  }
}

TEST_F(TwoLogs, PeerVectorTrimsPerDevice) {
  // The peer has everything of `a` and the first own operation of `b`.
  crdt::VersionVector peer;
  peer.entries[a.device_id] = a.last_seq;
  peer.entries[b.device_id] = 1;
  auto ops = ops_since(b, peer);
  ASSERT_TRUE(ops) << op_error_text(ops);
  ASSERT_EQ(ops->size(), b.last_seq - 1);
  for (const auto& op : *ops) {
    EXPECT_EQ(op.device_id, b.device_id);
    EXPECT_GT(op.seq, 1u);
  }
  // A covering vector gives nothing.
  auto local = local_version_vector(b);
  ASSERT_TRUE(local);
  auto none = ops_since(b, *local);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(TwoLogs, CorruptRowsFailTheRead) {
  const struct {
    const char* name;
    const char* sql;
  } cases[] = {
      {"op type out of range", "UPDATE op_log SET op_type = 10"},
      {"entry id not a uuid", "UPDATE op_log SET entry_id = 'x' WHERE entry_id IS NOT NULL"},
      {"text signature", "UPDATE op_log SET signature = 'sig'"},
      {"text delta", "UPDATE op_log SET encrypted_delta = 'abc'"},
      {"tracking id not a uuid",
       "UPDATE op_log SET tracking_id = 'nope' WHERE rowid = (SELECT MIN(rowid) FROM op_log)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(b.db.exec("SAVEPOINT t"));
    ASSERT_TRUE(b.db.exec(c.sql));
    auto ops = ops_of_device(b, a.device_id);
    EXPECT_FALSE(ops);
    if (!ops) {
      EXPECT_EQ(ops.error().kind(), VaultError::Kind::Database);
    }
    ASSERT_TRUE(b.db.exec("ROLLBACK TO t; RELEASE t"));
  }
}

}  // namespace
}  // namespace kitewharf::vault_sync
