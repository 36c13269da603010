/*
 * Sends signed RekeyComplete operations of device a through the apply path and checks the verdict,
 * the op log and the rekey rows of vault_meta. One test goes through the forms of field_key, one
 * reads back the stored values, and one passes fallback keys to tell an announcement of a held key
 * from any other. The table-driven tests run their cases on one database, so a case first clears
 * what the one before it left.
 */
#include "core/sync/rekey_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/records/op_payloads.h"
#include "core/sync/testing/apply_fixture.h"

namespace kitewharf::sync {
namespace {

using records::Operation;
using records::OpType;
using testing::kNow;
using testing::kSimVaultKey;
using testing::query_int;

using RekeyHandler = testing::ApplyFixture;

// Seals `key_size` bytes of 0x42 under the vault key the fixture applies with, at epoch 7. The
// arguments pick the check that refuses: another label keeps the wrap from opening, 31 bytes open
// but fail the size check, and an empty `recovery` fails beside it.
std::string complete_payload(std::size_t key_size, std::string_view label,
                             std::vector<std::uint8_t> recovery) {
  const std::vector<std::uint8_t> new_key(key_size, 0x42);
  auto wrapped = crypto::seal_xchacha(kSimVaultKey, new_key, crypto::label_bytes(label));
  EXPECT_TRUE(wrapped);
  return records::write_rekey_complete_payload({7, *wrapped, std::move(recovery)});
}

// The batch's one operation applied and logged, or, when `refusal` is not empty, refused with
// it and not logged; `logged` is the op log's row count after the batch.
template <class Outcome>
void expect_verdict(const Outcome& out, const std::string& refusal, std::int64_t logged) {
  if (refusal.empty()) {
    EXPECT_EQ(out.applied, 1u);
    EXPECT_EQ(logged, 1);
  } else {
    // The fatal form keeps rejected[0] from being read when nothing was refused. It leaves this
    // helper only, so the caller's later checks still run.
    ASSERT_EQ(out.rejected.size(), 1u);
    EXPECT_EQ(out.rejected[0].reason, refusal);
    EXPECT_EQ(logged, 0);
  }
}

TEST_F(RekeyHandler, FieldKeyForms) {
  const std::string full = complete_payload(32, crypto::kRekeyWrapLabel, {1, 2, 3});
  struct Case {
    std::string_view name;
    std::optional<std::string> field_key;
    std::string refusal;  // empty: applied
    std::int64_t meta_rows;
  };
  // A bare epoch writes rekey_epoch alone; a whole payload writes it and three rekey_pending rows,
  // hence 4. "42x" is no whole decimal, so it is read as a payload and fails there.
  const std::vector<Case> cases = {
      {"no field key", std::nullopt, "", 0},
      {"bare epoch", "42", "", 1},
      {"epoch with a plus", "+42", "", 1},
      {"whole payload", full, "", 4},
      {"not a payload", "42x", "invalid rekey complete payload", 0},
      {"wrapped under another label", complete_payload(32, crypto::kAgentNameLabel, {1}),
       "invalid rekey wrapped key payload", 0},
      {"wrapped key of 31 bytes", complete_payload(31, crypto::kRekeyWrapLabel, {1}),
       "invalid rekey payload key material", 0},
      {"empty recovery wrap", complete_payload(32, crypto::kRekeyWrapLabel, {}),
       "invalid rekey payload key material", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log, version vector and seq counter go back together: the device then signs seq 1 again, and
    // that has to be the next seq expected of it.
    ASSERT_TRUE(db.exec("DELETE FROM vault_meta WHERE key LIKE 'rekey%'; DELETE FROM op_log;"));
    vv.entries.clear();
    a.set_last_seq(0);
    const Operation op = a.sign(a.stamp(kNow - 10), OpType::RekeyComplete, std::nullopt, c.field_key, {});
    auto out = apply({op});
    ASSERT_TRUE(out) << format_vault_error(out.error());
    expect_verdict(*out, c.refusal, count("op_log"));
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey%'"), c.meta_rows);
  }
}

TEST_F(RekeyHandler, EpochAloneSetsOnlyTheEpochAndAPayloadLeavesTheRotationPending) {
  auto out = apply({a.sign(a.stamp(kNow - 20), OpType::RekeyComplete, std::nullopt, std::string("42"), {})});
  ASSERT_TRUE(out);
  EXPECT_EQ(query_int(db, "SELECT value FROM vault_meta WHERE key = 'rekey_epoch'"), 42);
  // query_int would read 42 from a text or an integer alike, so the stored type is checked
  // separately.
  EXPECT_EQ(query_int(db, "SELECT typeof(value) = 'text' FROM vault_meta WHERE key = 'rekey_epoch'"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey_pending%'"), 0);

  const std::string payload = complete_payload(32, crypto::kRekeyWrapLabel, {9, 8, 7});
  ASSERT_TRUE(apply({a.sign(a.stamp(kNow - 10), OpType::RekeyComplete, std::nullopt, payload, {})}));
  // This operation follows the first without a reset, so its epoch 7 replaces the 42 in the same
  // row.
  EXPECT_EQ(query_int(db, "SELECT value FROM vault_meta WHERE key = 'rekey_epoch'"), 7);
  EXPECT_EQ(query_int(db, "SELECT value FROM vault_meta WHERE key = 'rekey_pending_epoch'"), 7);
  EXPECT_EQ(
      query_int(db,
                "SELECT value = x'090807' FROM vault_meta WHERE key = 'rekey_pending_recovery_wrapped_vk'"),
      1);
  // complete_payload does not hand out the sealed bytes, so the expected wrap is read back from
  // the payload. The match shows that the key is stored still sealed, as received.
  const auto read = records::read_rekey_complete_payload(payload);
  ASSERT_TRUE(read);
  auto stmt = db.prepare("SELECT value FROM vault_meta WHERE key = 'rekey_pending_wrapped_new_vault_key'");
  ASSERT_TRUE(stmt && stmt->step());
  EXPECT_EQ(stmt->column_blob(0), read->wrapped_new_vault_key);
}

// After a rotation every adopting device announces the key again, so announcements reach
// devices that already hold the key (the rotator, which keeps the key it replaced among its
// fallback keys; a device that adopted it from an earlier announcement). Such an announcement
// is logged and changes nothing else; a wrap that opens under a held key to a key this device
// does not hold, or under no held key at all, is still refused.
TEST_F(RekeyHandler, AnAnnouncementOfAKeyAlreadyHeldIsLoggedAndChangesNothing) {
  const std::vector<std::uint8_t> retired(32, 0x11);  // the key the current one replaced
  const std::vector<std::uint8_t> older(32, 0x22);    // the one before it
  const std::vector<std::uint8_t> unknown(32, 0x33);
  const std::vector<std::uint8_t> current(kSimVaultKey.begin(), kSimVaultKey.end());
  std::vector<crypto::SecretBytes> fallback;
  fallback.push_back(crypto::SecretBytes::from(retired));
  fallback.push_back(crypto::SecretBytes::from(older));
  auto announcement = [](std::span<const std::uint8_t> under, std::span<const std::uint8_t> key,
                         std::uint64_t epoch) {
    auto wrapped = crypto::seal_xchacha(std::span<const std::uint8_t, 32>(under.data(), 32), key,
                                        crypto::label_bytes(crypto::kRekeyWrapLabel));
    EXPECT_TRUE(wrapped);
    return records::write_rekey_complete_payload({epoch, *wrapped, {4, 5, 6}});
  };
  struct Case {
    std::string_view name;
    std::string field_key;
    std::string refusal;  // empty: applied
  };
  // None of these wraps opens under the vault key, so the fallback keys decide. The first opens
  // under `retired` to the vault key, the second under `older` to `retired`, another fallback key.
  // The third opens too, but to a key that matches neither, and the fourth does not open at all;
  // both end in the same refusal.
  const std::vector<Case> cases = {
      {"the current key, wrapped under the retired one", announcement(retired, current, 7), ""},
      {"the retired key, wrapped under the older one", announcement(older, retired, 6), ""},
      {"a key not held, wrapped under the retired one", announcement(retired, unknown, 8),
       "invalid rekey wrapped key payload"},
      {"the current key, wrapped under a key not held", announcement(unknown, current, 7),
       "invalid rekey wrapped key payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.exec("DELETE FROM vault_meta WHERE key LIKE 'rekey%'; DELETE FROM op_log;"));
    // The seeded row makes a change visible: a stored epoch 6 or 8 would replace the 7, and
    // pending rows would raise the count above 1, which also covers the cases that announce 7
    // itself.
    ASSERT_TRUE(db.exec("INSERT INTO vault_meta (key, value) VALUES ('rekey_epoch', '7')"));
    vv.entries.clear();
    a.set_last_seq(0);
    const Operation op = a.sign(a.stamp(kNow - 10), OpType::RekeyComplete, std::nullopt, c.field_key, {});
    // The operation goes to apply_remote_ops directly, so that the batch can be given the fallback
    // keys.
    const ApplyServices services{&clock, &os_random(), fallback};
    auto out = apply_remote_ops(db, kSimVaultKey, local, std::vector<Operation>{op}, signers, vv,
                                device_clock, services);
    ASSERT_TRUE(out) << format_vault_error(out.error());
    expect_verdict(*out, c.refusal, count("op_log"));
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey%'"), 1);
    EXPECT_EQ(query_int(db, "SELECT value FROM vault_meta WHERE key = 'rekey_epoch'"), 7);
  }
}

}  // namespace
}  // namespace kitewharf::sync
