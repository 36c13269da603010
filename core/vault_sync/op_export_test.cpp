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

// The logged copies of every seq where theirs differ, and from the first of those on of every
// seq they hold alike too; none where no seq differs.
TEST_F(TwoLogs, ForksAreTheLoggedCopiesFromTheFirstSeqWhereTheirsDiffer) {
  // A row of `a` far above the others, so that it is read apart from them.
  constexpr std::uint64_t kFar = 500;
  auto far = b.db.prepare(
      "INSERT INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, "
      "encrypted_delta, signature) SELECT device_id, ?1, ?2, hlc_wall, hlc_logical, op_type, entry_id, "
      "field_key, encrypted_delta, signature FROM op_log WHERE device_id = ?3 AND seq = 1");
  ASSERT_TRUE(far);
  ASSERT_TRUE(far->bind_int64(1, kFar));
  ASSERT_TRUE(far->bind_text(2, Uuid::random_v4(os_random()).to_string()));
  ASSERT_TRUE(far->bind_text(3, a.device_id.to_string()));
  ASSERT_TRUE(far->run());
  auto mine = ops_of_device(b, a.device_id);
  ASSERT_TRUE(mine) << op_error_text(mine);
  ASSERT_GE(mine->size(), 3u);
  ASSERT_EQ(mine->back().seq, kFar);

  const auto tampered = [](records::Operation op) {
    op.signature[0] ^= 1;
    return op;
  };
  records::Operation unlogged = tampered(mine->front());
  unlogged.seq = kFar - 100;
  // In no order: seq 1 both as logged and otherwise (apart), seq 2 otherwise (twice), the far one
  // otherwise, one of another device, one at a seq the log lacks, the rest as logged.
  std::vector<records::Operation> theirs = {tampered((*mine)[1]), mine->back(), unlogged, (*mine)[0]};
  theirs.push_back(tampered(mine->back()));
  for (std::size_t i = 2; i + 1 < mine->size(); ++i) theirs.push_back((*mine)[i]);
  auto of_b = ops_of_device(b, b.device_id);
  ASSERT_TRUE(of_b && !of_b->empty());
  theirs.push_back(tampered(of_b->front()));
  theirs.push_back(tampered((*mine)[0]));
  theirs.push_back(tampered((*mine)[1]));

  auto forks = logged_forks_of(b, a.device_id, theirs);
  ASSERT_TRUE(forks) << op_error_text(forks);
  std::vector<std::uint64_t> seqs;
  for (const records::Operation& op : *forks) {
    seqs.push_back(op.seq);
    EXPECT_EQ(op.device_id, a.device_id);
    EXPECT_EQ(op.signature, (*mine)[op.seq == kFar ? mine->size() - 1 : op.seq - 1].signature) << op.seq;
  }
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, kFar}));

  auto alike = logged_forks_of(b, a.device_id, *mine);
  ASSERT_TRUE(alike) << op_error_text(alike);
  EXPECT_TRUE(alike->empty());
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
