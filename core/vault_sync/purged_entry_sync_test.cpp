// A purge removes entry rows but keeps their operations. An operation made elsewhere that
// brings such an entry back (a restore, an edit newer than the deletion) must leave this
// device with the row that a device which never purged holds: the same content, creation
// time and deletion state, so the same state hash.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/sync/state_hash.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault/trash.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/peer_batch.h"
#include "core/vault_sync/testing/joined_device.h"
#include "core/vault_sync/vault_snapshots.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {

using vault::add_entry;
using vault::edit_entry;
using vault::FieldInput;
using vault::get_entry_content;
using vault::local_version_vector;
using vault::purge_expired_trash;
using vault::restore_deleted_entry;
using vault::revoke_device;
using vault::tombstone_entry;
using vault::Vault;
using vault::VaultServices;

namespace {

constexpr std::int64_t kPurgeStart = 1'700'000'000'000;

// One clock and one random source for every device of a test, with fixed nonces so that
// equal contents seal to equal blobs.
struct FixedServices {
  ManualClock clock{kPurgeStart};
  sync::testing::FixedNonceRandom random{7};
  VaultServices services{.clock = &clock, .monotonic = &clock, .random = &random};
};

// Hands `to` every logged operation of `from` that it lacks, as a peer exchange does.
void send(Vault& from, Vault& to) {
  auto known = local_version_vector(to);
  ASSERT_TRUE(known);
  auto ops = ops_since(from, *known);
  ASSERT_TRUE(ops) << format_vault_error(ops.error());
  auto declared = local_version_vector(from);
  ASSERT_TRUE(declared);
  auto applied = apply_peer_op_batch(to, *ops, *declared, "p2p:" + from.device_id.to_string());
  ASSERT_TRUE(applied) << format_vault_error(applied.error());
  EXPECT_TRUE(applied->rejected.empty()) << applied->rejected.front().reason;
}

struct Row {
  bool present = false;
  std::int64_t deleted = 0;
  std::int64_t created_at = 0;
  std::map<std::string, std::string> fields;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << (row.present ? "" : "absent ") << "deleted=" << row.deleted << " created_at=" << row.created_at;
  for (const auto& [name, value] : row.fields) *out << " " << name << "=" << value;
}

Row row_of(Vault& v, const Uuid& id) {
  Row row;
  auto stmt = v.db.prepare("SELECT COALESCE(deleted, 0), created_at FROM entries WHERE id = ?1");
  EXPECT_TRUE(stmt && stmt->bind_text(1, id.to_string()));
  if (!stmt || !*stmt->step()) return row;
  row.present = true;
  row.deleted = stmt->column_int64(0);
  row.created_at = stmt->column_int64(1);
  auto content = get_entry_content(v, id);
  if (content && *content) {
    for (const auto& [name, field] : (*content)->fields)
      row.fields[name] = std::string(field.value.span().begin(), field.value.span().end());
  }
  return row;
}

// Purges `v`'s trash, which holds the one tombstoned entry `id`; its row is gone after.
void purge_the_tombstone(Vault& v, const Uuid& id) {
  auto purged = purge_expired_trash(v, 1, 2);
  ASSERT_TRUE(purged);
  ASSERT_EQ(purged->permanent, 1u);
  ASSERT_FALSE(row_of(v, id).present);
}

// Devices a and b of one vault on one set of services, and an entry a made and sent to b.
struct TwoDevicesWithAnEntry {
  kitewharf::testing::TempDir dir;
  FixedServices fixed;
  Vault a = vault::testing::make_vault(dir.path() / "a", fixed.services);
  Vault b = vault::testing::make_second_device(a, dir.path() / "b", fixed.services);
  const Uuid id = Uuid::random_v4(os_random());

  // Makes the entry on a and sends it to b.
  void add_the_entry() {
    const std::vector<FieldInput> fields = {{"title", "t"}, {"username", "u"}};
    ASSERT_TRUE(add_entry(a, id, fields));
    send(a, b);
  }
};

TEST(PurgedEntrySync, AnOperationFromElsewhereRebuildsTheRowFromEveryLoggedOperation) {
  struct Case {
    const char* name;
    // What b does to the entry while a's tombstone of it is purged on a.
    std::function<void(Vault& b, const Uuid& id)> elsewhere;
    std::map<std::string, std::string> fields;
  };
  const std::vector<Case> cases = {
      {"restored elsewhere",
       [](Vault& b, const Uuid& id) {
         ASSERT_TRUE(tombstone_entry(b, id));
         ASSERT_TRUE(restore_deleted_entry(b, id));
       },
       // b's restore carries the username b knew; a's later edit still wins it.
       {{"title", "t"}, {"username", "edited on a"}}},
      {"edited elsewhere after the deletion",
       [](Vault& b, const Uuid& id) {
         const std::vector<FieldInput> edit = {{"title", "edited on b"}};
         ASSERT_TRUE(edit_entry(b, id, edit));
       },
       {{"title", "edited on b"}, {"username", "edited on a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDevicesWithAnEntry devices;
    ASSERT_NO_FATAL_FAILURE(devices.add_the_entry());
    auto& [dir, fixed, a, b, id] = devices;
    ManualClock& clock = fixed.clock;
    // a edits and deletes; b hears of neither before a purges the tombstone.
    clock.advance_ms(1'000);
    const std::vector<FieldInput> edit = {{"username", "edited on a"}};
    ASSERT_TRUE(edit_entry(a, id, edit));
    clock.advance_ms(1'000);
    ASSERT_TRUE(tombstone_entry(a, id));
    clock.advance_ms(10);
    ASSERT_NO_FATAL_FAILURE(purge_the_tombstone(a, id));

    clock.advance_ms(1'000);
    c.elsewhere(b, id);
    if (::testing::Test::HasFatalFailure()) return;
    send(b, a);
    send(a, b);

    const Row on_a = row_of(a, id);
    EXPECT_TRUE(on_a.present);
    EXPECT_EQ(on_a.deleted, 0);
    EXPECT_EQ(on_a.fields, c.fields);
    EXPECT_EQ(on_a.created_at, kPurgeStart) << "the entry's first Create, not the one that brought it back";
    EXPECT_EQ(on_a, row_of(b, id));
    EXPECT_EQ(sync::compute_state_hash(a.db).value(), sync::compute_state_hash(b.db).value());
  }
}

// A lost device's deletion reached b, which purged the entry; the revocation's cut-off then
// takes the deletion back. b must hold the entry again as a, which never saw the deletion,
// holds it.
TEST(PurgedEntrySync, ATakenBackDeletionBringsBackTheRowItPurged) {
  TwoDevicesWithAnEntry devices;
  auto& [dir, fixed, a, b, id] = devices;
  ManualClock& clock = fixed.clock;
  Vault x = vault::testing::make_second_device(a, dir.path() / "x", fixed.services);
  ASSERT_NO_FATAL_FAILURE(devices.add_the_entry());
  send(a, x);
  clock.advance_ms(1'000);
  ASSERT_TRUE(tombstone_entry(x, id));
  send(x, b);  // b takes x's deletion, a never does
  clock.advance_ms(10);
  ASSERT_NO_FATAL_FAILURE(purge_the_tombstone(b, id));

  clock.advance_ms(1'000);
  ASSERT_TRUE(revoke_device(a, x.device_id));  // a holds nothing of x: the cut-off is below the deletion
  send(a, b);

  const Row on_b = row_of(b, id);
  EXPECT_TRUE(on_b.present);
  EXPECT_EQ(on_b.deleted, 0);
  EXPECT_EQ(on_b, row_of(a, id));
  EXPECT_EQ(sync::compute_state_hash(a.db).value(), sync::compute_state_hash(b.db).value());
}

// a purged the entry before j joined from it: j's rows come from a's snapshot, which no
// longer holds the entry, while its sync floor counts the Create and the deletion, so neither
// comes to j again. b, which never heard of the deletion, then edits the entry; a rebuilds it
// from its log, and j, which holds that log from the join, must hold the same row.
TEST(PurgedEntrySync, ADeviceThatJoinedAfterThePurgeTakesTheEntryALaterEditBringsBack) {
  TwoDevicesWithAnEntry devices;
  ASSERT_NO_FATAL_FAILURE(devices.add_the_entry());
  auto& [dir, fixed, a, b, id] = devices;
  ManualClock& clock = fixed.clock;
  clock.advance_ms(1'000);
  ASSERT_TRUE(tombstone_entry(a, id));
  clock.advance_ms(10);
  ASSERT_NO_FATAL_FAILURE(purge_the_tombstone(a, id));
  Vault j = testing::make_joined_device(a, dir.path() / "j", fixed.services);

  clock.advance_ms(1'000);
  const std::vector<FieldInput> edit = {{"title", "edited on b"}};
  ASSERT_TRUE(edit_entry(b, id, edit));
  send(b, a);
  send(b, j);

  const Row on_a = row_of(a, id);
  ASSERT_TRUE(on_a.present);
  EXPECT_EQ(on_a.deleted, 0);
  EXPECT_EQ(row_of(j, id), on_a);
}

// b never heard of a's deletion when it made its snapshot; a purged the entry meanwhile. The
// snapshot's live row must not bring the entry back on a, whose log deletes it, and a later
// edit from b that does outlive the deletion must still rebuild it there as b holds it.
TEST(PurgedEntrySync, ASnapshotThatMissedTheDeletionLeavesThePurgedEntryToItsLog) {
  TwoDevicesWithAnEntry devices;
  ASSERT_NO_FATAL_FAILURE(devices.add_the_entry());
  auto& [dir, fixed, a, b, id] = devices;
  ManualClock& clock = fixed.clock;
  clock.advance_ms(1'000);
  ASSERT_TRUE(tombstone_entry(a, id));
  clock.advance_ms(10);
  ASSERT_NO_FATAL_FAILURE(purge_the_tombstone(a, id));

  auto snapshot = create_local_snapshot(b);
  ASSERT_TRUE(snapshot) << format_vault_error(snapshot.error());
  const auto applied = verify_snapshot_signer(a, *snapshot);
  ASSERT_TRUE(applied) << format_vault_error(applied.error());
  EXPECT_FALSE(row_of(a, id).present) << "the snapshot brought back an entry a's log deletes";

  clock.advance_ms(1'000);
  const std::vector<FieldInput> edit = {{"title", "edited on b"}};
  ASSERT_TRUE(edit_entry(b, id, edit));
  send(b, a);
  send(a, b);
  const Row on_a = row_of(a, id);
  EXPECT_TRUE(on_a.present);
  EXPECT_EQ(on_a.deleted, 0);
  const std::map<std::string, std::string> want = {{"title", "edited on b"}, {"username", "u"}};
  EXPECT_EQ(on_a.fields, want);
  EXPECT_EQ(on_a, row_of(b, id));
  EXPECT_EQ(sync::compute_state_hash(a.db).value(), sync::compute_state_hash(b.db).value());
}

}  // namespace
}  // namespace kitewharf::vault_sync
