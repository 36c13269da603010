// The host's operation log handed to a joining device: what the joined device keeps of it, and
// the logs it refuses whole.
#include "core/vault_sync/join_log.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/records/operation_record.h"
#include "core/store/statement_cache.h"
#include "core/sync/revocation.h"
#include "core/sync/state_hash.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/sync/testing/sim_devices.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/peer_batch.h"
#include "core/vault_sync/testing/hand_over.h"
#include "core/vault_sync/testing/joined_device.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {
namespace join_log_cases {

using vault::Vault;

using testing::entry_title;
using testing::hand_over_ops;

struct Devices {
  kitewharf::testing::TempDir dir;
  ManualClock clock{1'700'000'000'000};
  sync::testing::FixedNonceRandom random{3};
  vault::VaultServices services{.clock = &clock, .monotonic = &clock, .random = &random};
};

// a holds b's edit of c's entry without the entry (b's operations reached a, c's did not):
// logged and held until the Create comes. j joins from a; when c's Create reaches both, j must
// show b's edit as a does, although j's log took the edit in without running it.
TEST(JoinLog, AJoinedDeviceHoldsTheEditsItsHostHoldsUntilTheirEntryComes) {
  Devices d;
  Vault a = vault::testing::make_vault(d.dir.path() / "a", d.services);
  Vault b = vault::testing::make_second_device(a, d.dir.path() / "b", d.services);
  Vault c = vault::testing::make_second_device(a, d.dir.path() / "c", d.services);
  ASSERT_NO_FATAL_FAILURE(hand_over_ops(a, a.device_id, b));  // b learns of c
  const Uuid entry = Uuid::random_v4(os_random());
  const std::array<vault::FieldInput, 1> made = {{{"title", "by c"}}};
  ASSERT_TRUE(vault::add_entry(c, entry, made));
  ASSERT_NO_FATAL_FAILURE(hand_over_ops(c, c.device_id, b));
  d.clock.advance_ms(1'000);
  const std::array<vault::FieldInput, 1> edit = {{{"title", "by b"}}};
  ASSERT_TRUE(vault::edit_entry(b, entry, edit));
  ASSERT_NO_FATAL_FAILURE(hand_over_ops(b, b.device_id, a));
  ASSERT_EQ(entry_title(a, entry), "(no row)");

  Vault j = testing::make_joined_device(a, d.dir.path() / "j", d.services);
  ASSERT_NO_FATAL_FAILURE(hand_over_ops(c, c.device_id, a));
  ASSERT_NO_FATAL_FAILURE(hand_over_ops(c, c.device_id, j));

  EXPECT_EQ(entry_title(a, entry), "by b");
  EXPECT_EQ(entry_title(j, entry), "by b");
  EXPECT_EQ(sync::compute_state_hash(j.db).value(), sync::compute_state_hash(a.db).value());
}

std::int64_t count_of(Vault& v, std::string_view sql) { return sync::testing::query_int(v.db, sql); }

// a holds b's revocation of x without x's admission (c admitted x; c's operations have not
// reached a): the revocation is recorded, x has no row yet. j joins from a, whose snapshot has
// no row to carry the revocation in; j must record it from the logged operation, so that x's
// admission, arriving later, leaves x revoked on j as on a.
TEST(JoinLog, AJoinedDeviceRecordsARevocationOfADeviceItsHostDoesNotKnowYet) {
  Devices d;
  Vault a = vault::testing::make_vault(d.dir.path() / "a", d.services);
  Vault b = vault::testing::make_second_device(a, d.dir.path() / "b", d.services);
  Vault c = vault::testing::make_second_device(a, d.dir.path() / "c", d.services);
  Vault x = vault::testing::make_second_device(c, d.dir.path() / "x", d.services);
  ASSERT_NO_FATAL_FAILURE(hand_over_ops(a, a.device_id, b));  // b learns of c
  ASSERT_NO_FATAL_FAILURE(hand_over_ops(c, c.device_id, b));  // and of x
  d.clock.advance_ms(1'000);
  ASSERT_TRUE(vault::revoke_device(b, x.device_id));
  ASSERT_NO_FATAL_FAILURE(hand_over_ops(b, b.device_id, a));
  const std::string x_row =
      "SELECT COUNT(*) FROM devices WHERE device_id = '" + x.device_id.to_string() + "'";
  ASSERT_EQ(count_of(a, x_row), 0);
  const auto on_a = [&] {
    store::StatementCache sql(a.db);
    return sync::load_revocation(sql, x.device_id);
  }();
  ASSERT_TRUE(on_a && *on_a);

  Vault j = testing::make_joined_device(a, d.dir.path() / "j", d.services);
  {
    store::StatementCache sql(j.db);
    const auto on_j = sync::load_revocation(sql, x.device_id);
    ASSERT_TRUE(on_j);
    EXPECT_EQ(*on_j, *on_a);
  }
  ASSERT_NO_FATAL_FAILURE(hand_over_ops(c, c.device_id, a));
  ASSERT_NO_FATAL_FAILURE(hand_over_ops(c, c.device_id, j));
  const std::string x_revoked = x_row + " AND revoked = 1";
  EXPECT_EQ(count_of(a, x_revoked), 1);
  EXPECT_EQ(count_of(j, x_revoked), 1);
  EXPECT_EQ(sync::compute_state_hash(j.db).value(), sync::compute_state_hash(a.db).value());
}

// A log that fails a check changes nothing on the joined device, even when the operations before
// the failing one passed; the host's own log is then kept whole.
TEST(JoinLog, ARefusedLogLeavesTheJoinedDeviceAsItWas) {
  Devices d;
  Vault a = vault::testing::make_vault(d.dir.path() / "a", d.services);
  Vault x = vault::testing::make_second_device(a, d.dir.path() / "x", d.services);
  const std::array<vault::FieldInput, 1> fields = {{{"title", "t"}}};
  ASSERT_TRUE(vault::add_entry(x, Uuid::random_v4(os_random()), fields));
  ASSERT_NO_FATAL_FAILURE(hand_over_ops(x, x.device_id, a));
  Vault j = testing::make_joined_device(a, d.dir.path() / "j", d.services, testing::HostLog::Withheld);
  auto exported = export_join_log(a);
  ASSERT_TRUE(exported) << format_vault_error(exported.error());
  const JoinLog good = *exported;
  ASSERT_GE(good.size(), 4u);
  const crdt::VersionVector floor = vault::local_version_vector(j).value();

  // One operation of each kind of refusal.
  Vault stranger = vault::testing::make_vault(d.dir.path() / "z", d.services);
  const records::Operation strangers = ops_of_device(stranger, stranger.device_id).value().front();
  ASSERT_TRUE(vault::add_entry(a, Uuid::random_v4(os_random()), fields));
  const std::uint64_t a_counter = crdt::version_vector_counter(floor, a.device_id);
  const records::Operation after_join = ops_of_device(a, a.device_id, a_counter).value().front();
  records::Operation last = records::decode_operation(good.back()).value();
  const std::string last_at = last.device_id.to_string() + ":" + std::to_string(last.seq);
  last.signature[0] ^= 0x01;
  records::Operation claimed_by_j = records::decode_operation(good.front()).value();
  claimed_by_j.device_id = j.device_id;
  const std::vector<std::uint8_t> not_an_op = {0x01};

  const auto with = [&](std::vector<std::vector<std::uint8_t>> more, bool drop_last = false) {
    JoinLog log = good;
    if (drop_last) log.pop_back();
    for (auto& bytes : more) log.push_back(std::move(bytes));
    return log;
  };
  const auto at = [](const records::Operation& op) {
    return op.device_id.to_string() + ":" + std::to_string(op.seq);
  };
  struct Case {
    const char* name;
    JoinLog log;
    std::string want;
  };
  const Case cases[] = {
      {"bytes that are no operation", with({not_an_op}),
       "serialization error: join op decode: " + records::decode_operation(not_an_op).error().to_string()},
      {"a changed signature on the last operation", with({records::encode_operation(last)}, true),
       "invalid header: join op " + last_at + ": invalid signature"},
      {"an operation of a device the vault does not know", with({records::encode_operation(strangers)}),
       "invalid header: join op " + at(strangers) + ": unknown device"},
      {"an operation the snapshot's vector does not count", with({records::encode_operation(after_join)}),
       "invalid header: join op " + at(after_join) + ": seq outside the snapshot's version vector"},
      {"an operation given as the joined device's", with({records::encode_operation(claimed_by_j)}),
       "invalid header: join op " + at(claimed_by_j) + ": made by this device"},
      {"the same operation twice", with({good.front()}),
       "invalid header: join op " + at(records::decode_operation(good.front()).value()) + ": repeated"},
      {"more bytes than the bound", JoinLog{std::vector<std::uint8_t>(kMaxJoinLogBytes + 1)},
       "invalid header: join log: 1 operations, " + std::to_string(kMaxJoinLogBytes + 1) +
           " bytes is more than " + std::to_string(kMaxJoinLogOps) + " or " +
           std::to_string(kMaxJoinLogBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = keep_join_log(j, c.log, floor);
    ASSERT_FALSE(kept);
    EXPECT_EQ(format_vault_error(kept.error()), c.want);
    EXPECT_EQ(count_of(j, "SELECT COUNT(*) FROM op_log"), 0);
    EXPECT_EQ(count_of(j, "SELECT COUNT(*) FROM isolated_ops"), 0);
  }

  ASSERT_TRUE(keep_join_log(j, good, floor));
  auto kept = ops_since(j, crdt::VersionVector{});
  ASSERT_TRUE(kept);
  JoinLog encoded;
  for (const records::Operation& op : *kept) encoded.push_back(records::encode_operation(op));
  EXPECT_EQ(encoded, good);
}

}  // namespace join_log_cases
}  // namespace kitewharf::vault_sync
