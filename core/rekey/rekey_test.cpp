/*
 * Exercises a local vault-key rotation against a filled temporary vault, comparing what each key
 * opens before and after. One pair of tests drives the whole rotation through `run_rekey`, with
 * and without a given recovery key. Another starts it with `begin_rekey` and takes the steps by
 * hand to count them per phase, and the last checks that refused starts leave the header alone.
 * Header and database are shared through the fixture's vault, so the old key and the old
 * plaintexts must be captured before a rotation starts.
 */
#include "core/rekey/rekey.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/records/header.h"
#include "core/sync/signed_op.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault/testing/rotation_fixture.h"
#include "core/vault_sync/op_export.h"
#include "testing/temp_dir.h"

namespace kitewharf::rekey {
namespace {

using vault::testing::clear_vault_key;
using vault::testing::fixture_master_key;
using vault::testing::fixture_password;
using vault::testing::make_filled_vault;
using vault::testing::plaintexts;

// Must match the text `plaintexts` gives for a value its key does not open. With a different
// string the check before the rotation would pass for unreadable values too.
constexpr const char* kOtherKey = "<sealed under another key>";

// Uses EXPECT because ASSERT macros need a void function. A failed read is recorded and yields an
// empty list, which the callers' size checks then catch.
std::vector<records::Operation> logged_ops(vault::Vault& v) {
  auto ops = vault_sync::ops_of_device(v, v.device_id);
  EXPECT_TRUE(ops.has_value());
  return ops.value_or(std::vector<records::Operation>{});
}

// Gives key bytes a type that compares with == and converts to the fixed-size `Key` span. The
// source must hold at least 32 bytes, since the copy does not look at its size.
std::array<std::uint8_t, 32> to_array(const crypto::SecretBytes& key) {
  std::array<std::uint8_t, 32> out{};
  std::copy_n(key.data(), 32, out.begin());
  return out;
}

TEST(Rekey, RunRekeyMovesEveryValueTheDatabaseAndTheWrapsToTheNewKey) {
  kitewharf::testing::TempDir dir("kw-rekey-");
  auto filled = make_filled_vault(dir.path() / "v", 250);
  vault::Vault& v = filled.vault;
  const auto old_key = clear_vault_key(v);
  const std::uint64_t epoch = v.header.rekey_epoch;
  const auto before = plaintexts(v.db, old_key);
  // 250 entries, 2 conflict values, 1 policy, 2 agents, 1 device name.
  ASSERT_EQ(before.size(), 256u);
  const auto logged_before = logged_ops(v);
  ASSERT_EQ(logged_before.size(), 251u);  // the DeviceAuth and 250 Creates
  // A value unreadable already at this point would carry the marker before and after, and the
  // comparison under the new key would pass without proving anything.
  for (const auto& [where, text] : before) ASSERT_NE(text, kOtherKey) << where;

  auto drawn = run_rekey(v.header, v.header_path(), v.db, old_key, fixture_master_key(v.header),
                         Key(filled.recovery_key));
  ASSERT_TRUE(drawn.has_value()) << format_vault_error(drawn.error());
  EXPECT_FALSE(drawn->has_value());  // a recovery key was given

  // Read back from disk, so the equality below shows that the caller's header and the stored one
  // ended in the same state.
  const auto stored = records::read_vault_header(v.header_path());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, v.header);
  EXPECT_EQ(stored->rekey_epoch, epoch + 1);
  EXPECT_FALSE(stored->rekey_in_progress);
  EXPECT_EQ(stored->rekey_phase, 0);
  EXPECT_TRUE(stored->new_vault_key_enc.empty());
  EXPECT_TRUE(stored->new_recovery_wrapped_vk.empty());
  auto new_key = records::unwrap_vault_key(*stored, fixture_password());
  ASSERT_TRUE(new_key.has_value());
  auto by_recovery = records::unwrap_vault_key_with_recovery_key(*stored, filled.recovery_key);
  ASSERT_TRUE(by_recovery.has_value());
  const auto new_array = to_array(*new_key);
  // The password wrap and the recovery wrap are separate boxes, so both are opened to show that
  // they hold the same key.
  EXPECT_EQ(to_array(*by_recovery), new_array);
  EXPECT_NE(new_array, old_key);

  // Every value opens under the new key to what it said before, and none under the old one.
  EXPECT_EQ(plaintexts(v.db, new_array), before);
  for (const auto& [where, text] : plaintexts(v.db, old_key)) EXPECT_EQ(text, kOtherKey) << where;

  // The logged operations keep the bytes their author signed: each still verifies.
  const auto logged_after = logged_ops(v);
  ASSERT_EQ(logged_after.size(), logged_before.size());
  for (std::size_t i = 0; i < logged_after.size(); ++i) {
    SCOPED_TRACE(logged_after[i].seq);
    EXPECT_EQ(logged_after[i].encrypted_delta, logged_before[i].encrypted_delta);
    EXPECT_TRUE(sync::verify_operation(logged_after[i], v.signing_key.public_key()));
  }

  // The database file itself: the new key opens it, the old one does not.
  v.db.close();
  EXPECT_TRUE(store::open_vault_db(v.db_path(), new_array).has_value());
  auto with_old = store::open_vault_db(v.db_path(), old_key);
  ASSERT_FALSE(with_old.has_value());
  EXPECT_EQ(with_old.error().kind(), VaultError::Kind::WrongPasswordOrTampered);
}

TEST(Rekey, WithoutARecoveryKeyANewOneIsDrawnAndWrapsTheNewKey) {
  kitewharf::testing::TempDir dir("kw-rekey-");
  auto filled = make_filled_vault(dir.path() / "v", 0);
  vault::Vault& v = filled.vault;
  auto drawn = run_rekey(v.header, v.header_path(), v.db, clear_vault_key(v), fixture_master_key(v.header),
                         std::nullopt);
  ASSERT_TRUE(drawn.has_value() && drawn->has_value());
  // Checked before `to_array`, which copies 32 bytes regardless.
  ASSERT_EQ((*drawn)->size(), 32u);
  const auto recovery = to_array(**drawn);
  auto opened = records::unwrap_vault_key_with_recovery_key(v.header, recovery);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_array(*opened), to_array(*records::unwrap_vault_key(v.header, fixture_password())));
  // The earlier recovery key must stop opening the vault once a drawn one has replaced it.
  EXPECT_FALSE(records::unwrap_vault_key_with_recovery_key(v.header, filled.recovery_key).has_value());
}

TEST(Rekey, BatchesOfOneHundredRowsSetTheStepsPerPhase) {
  struct Case {
    int entries;
    int entry_steps;  // phase 2
  };
  // A phase ends on a batch that is not full. 250 rows go as 100, 100 and 50, three steps; exactly
  // 100 need a second step that finds no rows; an empty table still takes one.
  for (const Case& c : {Case{0, 1}, Case{100, 2}, Case{250, 3}}) {
    SCOPED_TRACE(c.entries);
    kitewharf::testing::TempDir dir("kw-rekey-");
    auto filled = make_filled_vault(dir.path() / "v", c.entries);
    vault::Vault& v = filled.vault;
    const auto old_key = clear_vault_key(v);
    ASSERT_TRUE(begin_rekey(v.header, v.header_path(), old_key, fixture_master_key(v.header),
                            Key(filled.recovery_key)));
    // `begin_rekey` does not return the new key, so it is opened from the header's new wrap. The
    // associated data comes from the header after the start, when it already carries the new epoch
    // that wrap belongs to.
    const auto new_key = to_array(*crypto::open_sealed(
        to_array(*crypto::derive_master_key(fixture_password(), v.header.salt, v.header.kdf_params)),
        v.header.new_vault_key_enc, records::vault_key_associated_data(v.header)));

    std::map<int, int> steps;  // phase -> steps taken in it
    while (true) {
      // Read before the call, because the step that finishes a phase also advances the header; the
      // last entry batch would otherwise be counted under phase 3.
      const int phase = v.header.rekey_phase;
      auto done = rekey_reencrypt_batches(v.header, v.header_path(), v.db, old_key, new_key);
      ASSERT_TRUE(done.has_value()) << format_vault_error(done.error());
      ++steps[phase];
      // The stored header changes only when a phase ends.
      const auto stored = records::read_vault_header(v.header_path());
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->rekey_phase, v.header.rekey_phase);
      if (*done) break;
    }
    EXPECT_EQ(steps[2], c.entry_steps);
    EXPECT_EQ(steps[3], 1) << "the operation payloads are left as they were signed";
    EXPECT_EQ(steps[4], 1);
    EXPECT_EQ(steps[5], 1);
    EXPECT_EQ(steps[6], 1);
    // Nothing left to do: the next call touches nothing.
    EXPECT_EQ(rekey_reencrypt_batches(v.header, v.header_path(), v.db, old_key, new_key), Result<bool>(true));
  }
}

TEST(Rekey, StartsAreRefusedWithoutChangingTheHeader) {
  kitewharf::testing::TempDir dir("kw-rekey-");
  auto filled = make_filled_vault(dir.path() / "v", 0);
  vault::Vault& v = filled.vault;
  const auto key = clear_vault_key(v);
  v.header.rekey_epoch = 5;
  ASSERT_TRUE(records::write_vault_header(v.header, v.header_path()));
  const records::VaultHeader at_five = v.header;

  // Equal epochs are the boundary: 5 against 5 is refused, as only a higher remote epoch counts as
  // newer. The key and wrap arguments are mere fillers here, since the epoch decides.
  auto same = adopt_remote_rekey(v.header, v.header_path(), key, fixture_master_key(v.header), 5, key,
                                 filled.recovery_key);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(format_vault_error(same.error()),
            "invalid header: remote rekey epoch 5 is not newer than local 5");
  EXPECT_EQ(v.header, at_five);
  EXPECT_EQ(*records::read_vault_header(v.header_path()), at_five);
  // The outer result is the read, the inner optional the file: a refused start must not leave a
  // journal behind.
  EXPECT_FALSE(read_rekey_journal(v.header_path())->has_value());

  // Set in memory only, which is enough because the refusal goes by the header passed in. Phase 3
  // is chosen to reappear in the error text.
  v.header.rekey_in_progress = true;
  v.header.rekey_phase = 3;
  const records::VaultHeader marked = v.header;
  auto again = begin_rekey(v.header, v.header_path(), key, fixture_master_key(v.header), std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(format_vault_error(again.error()), "rekey in progress (phase 3)");
  EXPECT_EQ(v.header, marked);
}

}  // namespace
}  // namespace kitewharf::rekey
