#include "core/vault/rotation.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/crypto/kdf.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/records/op_payloads.h"
#include "core/records/operation_record.h"
#include "core/rekey/rekey.h"
#include "core/sync/engine.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/open.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault/testing/rotation_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault {
namespace {

using testing::clear_vault_key;
using testing::fixture_master_key;
using testing::fixture_password;
using testing::make_filled_vault;
using testing::plaintexts;

std::int64_t count(store::Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt || !*stmt->step()) return -1;
  return stmt->column_int64(0);
}

// This device's operations after `after_seq`, as a peer would receive them.
std::vector<records::Operation> ops_of(Vault& vault, const Uuid& device, std::uint64_t after_seq) {
  std::vector<records::Operation> ops;
  auto stmt = vault.db.prepare(
      "SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, "
      "encrypted_delta, "
      "signature FROM op_log WHERE device_id = ?1 AND seq > ?2 ORDER BY seq");
  EXPECT_TRUE(stmt && stmt->bind_text(1, device.to_string()) &&
              stmt->bind_int64(2, static_cast<std::int64_t>(after_seq)));
  while (*stmt->step()) {
    records::Operation op;
    op.device_id = *Uuid::parse(stmt->column_text(0));
    op.seq = static_cast<std::uint64_t>(stmt->column_int64(1));
    op.tracking_id = *Uuid::parse(stmt->column_text(2));
    op.hlc = crdt::Hlc{static_cast<std::uint64_t>(stmt->column_int64(3)),
                       static_cast<std::uint32_t>(stmt->column_int64(4)), op.device_id};
    op.op_type = static_cast<records::OpType>(stmt->column_int64(5));
    if (!stmt->column_is_null(6)) op.entry_id = Uuid::parse(stmt->column_text(6));
    if (!stmt->column_is_null(7)) op.field_key = stmt->column_text(7);
    op.encrypted_delta = stmt->column_blob(8);
    op.signature = stmt->column_blob(9);
    ops.push_back(std::move(op));
  }
  return ops;
}

// Applies `from`'s own operations after `after_seq` to `to`, as a sync would (with the keys
// besides the current one that `to` holds).
sync::ApplyOutcome deliver(Vault& from, Vault& to, std::uint64_t after_seq) {
  const auto ops = ops_of(from, from.device_id, after_seq);
  auto signers = active_signers(to);
  auto vv = local_version_vector(to);
  auto fallback = payload_fallback_keys(to);
  EXPECT_TRUE(signers && vv && fallback);
  const auto key = clear_vault_key(to);
  sync::ApplyServices services;
  services.fallback_keys = *fallback;
  auto outcome = sync::apply_remote_ops(to.db, key, to.device_id, ops, *signers, *vv, to.clock, services);
  EXPECT_TRUE(outcome.has_value()) << format_vault_error(outcome.error());
  return outcome ? *outcome : sync::ApplyOutcome{};
}

TEST(VaultRotation, ForcedRotationAnnouncesTheNewKeyOnceAndRewritesTheDeviceFiles) {
  kitewharf::testing::TempDir dir("kw-rotate-");
  auto filled = make_filled_vault(dir.path() / "v", 3);
  Vault& v = filled.vault;
  const auto old_key = clear_vault_key(v);
  const std::uint64_t n = v.last_seq;

  auto result = rotate_vault_key(v, fixture_password(), std::nullopt);
  ASSERT_TRUE(result.has_value()) << format_vault_error(result.error());
  ASSERT_TRUE(result->has_value());
  const auto new_key = clear_vault_key(v);
  EXPECT_NE(new_key, old_key);

  // The RekeyComplete operation: seq n + 1, no entry, empty delta, the payload in the field key.
  ASSERT_EQ(count(v.db, "SELECT COUNT(*) FROM op_log WHERE op_type = 8"), 1);
  const auto ops = ops_of(v, v.device_id, n);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].seq, n + 1);
  EXPECT_FALSE(ops[0].entry_id.has_value());
  EXPECT_TRUE(ops[0].encrypted_delta.empty());
  ASSERT_TRUE(ops[0].field_key.has_value());
  EXPECT_EQ(
      ops[0].field_key->rfind(
          "{\"rekey_epoch\":" + std::to_string(v.header.rekey_epoch) + ",\"wrapped_new_vault_key\":[", 0),
      0u);
  const auto payload = records::read_rekey_complete_payload(*ops[0].field_key);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->recovery_wrapped_vk, v.header.recovery_wrapped_vk);
  auto opened = crypto::open_sealed(old_key, payload->wrapped_new_vault_key,
                                    crypto::label_bytes(crypto::kRekeyWrapLabel));
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::equal(new_key.begin(), new_key.end(), opened->data()));
  EXPECT_EQ(count(v.db, "SELECT CAST(value AS INTEGER) FROM vault_meta WHERE key = 'rekey_epoch'"),
            static_cast<std::int64_t>(v.header.rekey_epoch));

  EXPECT_TRUE(read_device_key_file(v.folder, new_key).has_value());
  auto exchange = read_exchange_key_file(v.folder, new_key);
  EXPECT_TRUE(exchange.has_value() && exchange->has_value());
  EXPECT_FALSE(std::filesystem::exists(rekey::rekey_journal_path(v.header_path())));

  // The folder opens with the password and with the new recovery key to the same key.
  v.db.close();
  auto reopened = open_vault(v.folder, fixture_password());
  ASSERT_TRUE(reopened.has_value()) << format_vault_error(reopened.error());
  EXPECT_EQ(clear_vault_key(*reopened), new_key);
  reopened->db.close();
  std::array<std::uint8_t, 32> recovery{};
  std::copy_n((*result)->data(), 32, recovery.begin());
  auto by_recovery = unlock_vault_with_recovery_key(v.folder, recovery);
  ASSERT_TRUE(by_recovery.has_value()) << format_vault_error(by_recovery.error());
  EXPECT_EQ(clear_vault_key(*by_recovery), new_key);
}

// The rotation in a child process that stops at its n-th persisted step and waits; the parent
// SIGKILLs it there. Returns the number of steps the child reported before it was killed, or,
// with `kill_at` < 0, lets it run to the end and returns the number of steps it had.
int run_child_rotation(const std::filesystem::path& folder, const std::array<std::uint8_t, 32>& recovery,
                       int kill_at) {
  int report[2];
  int resume[2];
  if (::pipe(report) != 0 || ::pipe(resume) != 0) std::abort();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::close(report[0]);
    ::close(resume[1]);
    auto stop_here = [&] {
      const char byte = 's';
      char go = 0;
      if (::write(report[1], &byte, 1) != 1 || ::read(resume[0], &go, 1) != 1) ::_exit(3);
    };
    auto vault = open_vault(folder, fixture_password());
    if (!vault) ::_exit(2);
    stop_here();  // step 0: nothing of the rotation written yet
    auto rotated = rotate_vault_key(*vault, fixture_password(), rekey::Key(recovery), stop_here);
    ::_exit(rotated ? 0 : 1);
  }
  ::close(report[1]);
  ::close(resume[0]);
  int seen = 0;
  char byte = 0;
  while (::read(report[0], &byte, 1) == 1) {
    ++seen;
    if (kill_at >= 0 && seen == kill_at + 1) {
      ::kill(child, SIGKILL);
      break;
    }
    if (::write(resume[1], "g", 1) != 1) break;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(report[0]);
  ::close(resume[1]);
  if (kill_at >= 0) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return seen - 1;
}

void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

TEST(VaultRotation, AKilledRotationIsFinishedOrRolledBackByEitherSecret) {
  kitewharf::testing::TempDir dir("kw-rotate-crash-");
  const std::filesystem::path original = dir.path() / "original";
  std::array<std::uint8_t, 32> recovery{};
  std::map<std::string, std::string> contents;
  std::uint64_t epoch = 0;
  {
    // 150 entries: two batches in each of the entry and operation phases.
    auto filled = make_filled_vault(original, 150);
    recovery = filled.recovery_key;
    contents = plaintexts(filled.vault.db, clear_vault_key(filled.vault));
    epoch = filled.vault.header.rekey_epoch;
  }
  const std::filesystem::path work = dir.path() / "work";
  copy_folder(original, work);
  const int steps = run_child_rotation(work, recovery, -1);
  ASSERT_GT(steps, 8);

  for (int k = 0; k <= steps; ++k) {
    SCOPED_TRACE("killed after step " + std::to_string(k));
    copy_folder(original, work);
    EXPECT_EQ(run_child_rotation(work, recovery, k), k);

    // Every way in, in turn; the first one also takes the rotation up.
    const bool recovery_first = k % 2 == 1;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool by_recovery = (attempt == 0) == recovery_first;
      SCOPED_TRACE(by_recovery ? "recovery key" : "password");
      auto vault =
          by_recovery ? unlock_vault_with_recovery_key(work, recovery) : open_vault(work, fixture_password());
      ASSERT_TRUE(vault.has_value()) << format_vault_error(vault.error());
      EXPECT_FALSE(vault->header.rekey_in_progress);
      EXPECT_EQ(vault->header.rekey_epoch, k == 0 ? epoch : epoch + 1);
      EXPECT_EQ(plaintexts(vault->db, clear_vault_key(*vault)), contents);
      EXPECT_EQ(count(vault->db, "SELECT COUNT(*) FROM op_log WHERE op_type = 8"), k == 0 ? 0 : 1);
      EXPECT_FALSE(std::filesystem::exists(rekey::rekey_journal_path(vault->header_path())));
      EXPECT_TRUE(read_device_key_file(work, clear_vault_key(*vault)).has_value());
    }
  }
}

TEST(VaultRotation, InterruptedStartsAreRolledBackOrTakenUpWithTheRecoveryKeyInHand) {
  kitewharf::testing::TempDir dir("kw-rotate-resume-");
  auto filled = make_filled_vault(dir.path() / "v", 120);
  const std::filesystem::path folder = filled.vault.folder;
  const auto old_key = clear_vault_key(filled.vault);
  const auto contents = plaintexts(filled.vault.db, old_key);
  const std::uint64_t epoch = filled.vault.header.rekey_epoch;
  const records::VaultHeader unmarked = filled.vault.header;

  // Stopped between the journal and the header: the rotation never started.
  {
    records::VaultHeader header = unmarked;
    ASSERT_TRUE(rekey::begin_rekey(header, filled.vault.header_path(), old_key, fixture_master_key(header),
                                   std::nullopt));
    ASSERT_TRUE(records::write_vault_header(unmarked, filled.vault.header_path()));
    ASSERT_TRUE(std::filesystem::exists(rekey::rekey_journal_path(filled.vault.header_path())));
  }
  filled.vault.db.close();
  {
    auto vault = open_vault(folder, fixture_password());
    ASSERT_TRUE(vault.has_value()) << format_vault_error(vault.error());
    EXPECT_EQ(vault->header, unmarked);
    EXPECT_EQ(clear_vault_key(*vault), old_key);
    EXPECT_FALSE(std::filesystem::exists(rekey::rekey_journal_path(vault->header_path())));

    // Stopped after one batch of a rotation that drew a recovery key nobody has seen.
    auto drawn = rekey::begin_rekey(vault->header, vault->header_path(), old_key,
                                    fixture_master_key(vault->header), std::nullopt);
    ASSERT_TRUE(drawn.has_value() && drawn->has_value());
    records::MasterKeyOfPassword password(fixture_password());
    auto new_key = rekey::recover_rotation_keys(vault->header, vault->header_path(), {&password, {}});
    ASSERT_TRUE(new_key.has_value() && new_key->has_value());
    std::array<std::uint8_t, 32> next{};
    std::copy_n((*new_key)->new_key.data(), 32, next.begin());
    ASSERT_EQ(rekey::rekey_reencrypt_batches(vault->header, vault->header_path(), vault->db, old_key, next),
              Result<bool>(false));
  }
  auto by_key = open_vault_with_key(folder, old_key);
  ASSERT_FALSE(by_key.has_value());
  EXPECT_EQ(format_vault_error(by_key.error()), "rekey in progress (phase 2)");

  auto taken_up = unlock_vault_with_recovery_key(folder, filled.recovery_key);
  ASSERT_TRUE(taken_up.has_value()) << format_vault_error(taken_up.error());
  EXPECT_EQ(taken_up->header.rekey_epoch, epoch + 1);
  EXPECT_FALSE(taken_up->header.rekey_in_progress);
  EXPECT_EQ(plaintexts(taken_up->db, clear_vault_key(*taken_up)), contents);
  // The recovery key the user holds still opens the vault.
  EXPECT_TRUE(records::unwrap_vault_key_with_recovery_key(taken_up->header, filled.recovery_key).has_value());
  EXPECT_EQ(count(taken_up->db, "SELECT COUNT(*) FROM op_log WHERE op_type = 8"), 1);
}

TEST(VaultRotation, ASecondDeviceAdoptsTheAnnouncedKeyAndBothKeepSyncing) {
  kitewharf::testing::TempDir dir("kw-rotate-pair-");
  auto filled = make_filled_vault(dir.path() / "a", 2);
  Vault& a = filled.vault;
  std::optional<Vault> b = testing::make_second_device(a, dir.path() / "b");
  const std::uint64_t a_seen = a.last_seq;  // b's copy of the database holds these

  ASSERT_TRUE(rotate_vault_key(a, fixture_password(), rekey::Key(filled.recovery_key)).has_value());
  const auto new_key = clear_vault_key(a);

  const auto outcome = deliver(a, *b, a_seen);
  EXPECT_EQ(outcome.applied, 1u);
  EXPECT_TRUE(outcome.rejected.empty());
  // Held pending until b opens with its password.
  EXPECT_NE(clear_vault_key(*b), new_key);
  EXPECT_EQ(count(b->db, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey_pending_%'"), 3);
  const std::filesystem::path b_folder = b->folder;
  const std::uint64_t b_seen = b->last_seq;
  b.reset();

  auto reopened = open_vault(b_folder, fixture_password());
  ASSERT_TRUE(reopened.has_value()) << format_vault_error(reopened.error());
  b.emplace(std::move(*reopened));
  EXPECT_EQ(clear_vault_key(*b), new_key);
  EXPECT_EQ(b->header.rekey_epoch, a.header.rekey_epoch);
  EXPECT_EQ(count(b->db, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey_pending_%'"), 0);
  EXPECT_EQ(count(b->db, "SELECT CAST(value AS INTEGER) FROM vault_meta WHERE key = 'rekey_epoch'"),
            static_cast<std::int64_t>(a.header.rekey_epoch));
  // b's re-sealed values open under the shared new key.
  for (const auto& [where, text] : plaintexts(b->db, new_key))
    EXPECT_NE(text, "<sealed under another key>") << where;
  auto by_recovery = records::unwrap_vault_key_with_recovery_key(b->header, filled.recovery_key);
  ASSERT_TRUE(by_recovery.has_value());

  // Both ways, under the new key.
  const Uuid from_a = Uuid::random_v4(os_random());
  const Uuid from_b = Uuid::random_v4(os_random());
  const std::uint64_t a_before = a.last_seq;
  const FieldInput a_fields[] = {{"title", "made on a"}};
  const FieldInput b_fields[] = {{"title", "made on b"}};
  ASSERT_TRUE(add_entry(a, from_a, a_fields).has_value());
  ASSERT_TRUE(add_entry(*b, from_b, b_fields).has_value());
  EXPECT_EQ(deliver(a, *b, a_before).applied, 1u);
  // b's stream carries its own announcement of the key ahead of its entry; a, which holds
  // that key already, logs it.
  const auto b_ops = ops_of(*b, b->device_id, b_seen);
  ASSERT_EQ(b_ops.size(), 2u);
  EXPECT_EQ(b_ops[0].op_type, records::OpType::RekeyComplete);
  const auto from_b_outcome = deliver(*b, a, b_seen);
  EXPECT_EQ(from_b_outcome.applied, 2u);
  EXPECT_TRUE(from_b_outcome.rejected.empty());
  EXPECT_EQ(count(a.db, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey_pending_%'"), 0);
  EXPECT_EQ(clear_vault_key(a), new_key);
  for (Vault* device : {&a, &*b}) {
    const auto values = plaintexts(device->db, new_key);
    for (const Uuid& id : {from_a, from_b}) {
      const auto value = values.find("entries:" + id.to_string());
      ASSERT_NE(value, values.end());
      EXPECT_NE(value->second.find(id == from_a ? "made on a" : "made on b"), std::string::npos);
    }
  }
}

// b's RekeyComplete operations and what each announces: the epoch and the key its wrap opens
// to under `old_key`.
std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 32>>> announcements_of(
    Vault& b, const std::array<std::uint8_t, 32>& old_key) {
  std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 32>>> out;
  for (const records::Operation& op : ops_of(b, b.device_id, 0)) {
    if (op.op_type != records::OpType::RekeyComplete) continue;
    const auto payload = records::read_rekey_complete_payload(op.field_key.value_or(""));
    EXPECT_TRUE(payload);
    if (!payload) continue;
    auto opened = crypto::open_sealed(old_key, payload->wrapped_new_vault_key,
                                      crypto::label_bytes(crypto::kRekeyWrapLabel));
    EXPECT_TRUE(opened && opened->size() == 32);
    std::array<std::uint8_t, 32> key{};
    if (opened && opened->size() == 32) std::copy_n(opened->data(), 32, key.begin());
    out.emplace_back(payload->rekey_epoch, key);
  }
  return out;
}

// Argon2id is the cost of every password step: a forced rotation and an unlock that adopts
// another device's rotation each derive the master key once and reuse it for every wrap they
// seal or open (the salt and costs stay the same throughout).
TEST(VaultRotation, ARotationAnAdoptingUnlockAndAnAdoptingRecoveryResetEachDeriveTheMasterKeyOnce) {
  kitewharf::testing::TempDir dir("kw-rotate-kdf-");
  auto filled = make_filled_vault(dir.path() / "a", 2);
  Vault& a = filled.vault;
  std::optional<Vault> b = testing::make_second_device(a, dir.path() / "b");
  const std::uint64_t a_seen = a.last_seq;

  std::uint64_t before = crypto::master_key_derivation_count();
  ASSERT_TRUE(rotate_vault_key(a, fixture_password(), std::nullopt).has_value());
  EXPECT_EQ(crypto::master_key_derivation_count() - before, 1u);
  const auto new_key = clear_vault_key(a);
  ASSERT_EQ(deliver(a, *b, a_seen).applied, 1u);
  const std::filesystem::path b_folder = b->folder;
  b.reset();
  const std::filesystem::path reset_folder = dir.path() / "b-reset";
  std::filesystem::copy(b_folder, reset_folder, std::filesystem::copy_options::recursive);

  before = crypto::master_key_derivation_count();
  auto adopted = open_vault(b_folder, fixture_password());
  EXPECT_EQ(crypto::master_key_derivation_count() - before, 1u);
  ASSERT_TRUE(adopted.has_value()) << format_vault_error(adopted.error());
  EXPECT_EQ(adopted->header.rekey_epoch, a.header.rekey_epoch);
  EXPECT_EQ(clear_vault_key(*adopted), new_key);

  // A reset through the recovery key that adopts the same rotation: the new password's key
  // seals the vault key and the adopted one.
  const std::string new_password = "a new password";
  const auto new_password_bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(new_password.data()), new_password.size());
  {
    before = crypto::master_key_derivation_count();
    auto reset = open_vault_with_recovery_key(reset_folder, filled.recovery_key, new_password_bytes);
    EXPECT_EQ(crypto::master_key_derivation_count() - before, 1u);
    ASSERT_TRUE(reset.has_value()) << format_vault_error(reset.error());
    EXPECT_EQ(reset->header.rekey_epoch, a.header.rekey_epoch);
    EXPECT_EQ(clear_vault_key(*reset), new_key);
  }
  auto reopened = open_vault(reset_folder, new_password_bytes);
  ASSERT_TRUE(reopened.has_value()) << format_vault_error(reopened.error());
  EXPECT_EQ(clear_vault_key(*reopened), new_key);
}

// An adoption cut short (after its header was written, or after the values were moved to the
// new key) is taken up at the next opening, which announces the adopted key exactly once, as
// an adoption that ran whole does; later openings announce nothing more.
TEST(VaultRotation, AnAdoptionIsAnnouncedOnceWhetherItRanWholeOrWasCutShort) {
  enum class Stop { Never, AfterHeader, AfterValues };
  for (const Stop stop : {Stop::Never, Stop::AfterHeader, Stop::AfterValues}) {
    SCOPED_TRACE("stop " + std::to_string(static_cast<int>(stop)));
    kitewharf::testing::TempDir dir("kw-rotate-adopt-");
    auto filled = make_filled_vault(dir.path() / "a", 2);
    Vault& a = filled.vault;
    std::optional<Vault> b = testing::make_second_device(a, dir.path() / "b");
    const std::uint64_t a_seen = a.last_seq;
    const auto old_key = clear_vault_key(a);
    ASSERT_TRUE(rotate_vault_key(a, fixture_password(), rekey::Key(filled.recovery_key)).has_value());
    const auto new_key = clear_vault_key(a);
    ASSERT_EQ(deliver(a, *b, a_seen).applied, 1u);
    const std::filesystem::path b_folder = b->folder;

    if (stop != Stop::Never) {
      // The steps the opening runs, up to the point where the process dies.
      ASSERT_TRUE(rekey::adopt_remote_rekey(b->header, b->header_path(), old_key,
                                            fixture_master_key(b->header), a.header.rekey_epoch, new_key,
                                            a.header.recovery_wrapped_vk, os_random()));
      if (stop == Stop::AfterValues) {
        ASSERT_TRUE(rekey::finish_reencryption(b->header, b->header_path(), b->db, old_key, new_key, {},
                                               os_random()));
      }
    }
    b.reset();
    for (int opening = 0; opening < 2; ++opening) {
      SCOPED_TRACE("opening " + std::to_string(opening));
      auto reopened = open_vault(b_folder, fixture_password());
      ASSERT_TRUE(reopened.has_value()) << format_vault_error(reopened.error());
      b.emplace(std::move(*reopened));
      EXPECT_EQ(clear_vault_key(*b), new_key);
      EXPECT_FALSE(std::filesystem::exists(rekey::rekey_journal_path(b->header_path())));
      EXPECT_EQ(count(b->db, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey_pending_%'"), 0);
      EXPECT_EQ(count(b->db, "SELECT CAST(value AS INTEGER) FROM vault_meta WHERE key = 'rekey_epoch'"),
                static_cast<std::int64_t>(a.header.rekey_epoch));
      const auto announced = announcements_of(*b, old_key);
      ASSERT_EQ(announced.size(), 1u);
      EXPECT_EQ(announced[0].first, a.header.rekey_epoch);
      EXPECT_EQ(announced[0].second, new_key);
      b.reset();
    }
  }
}

// Retired keys handed to another holder of the vault key (as a pairing hands them to a
// joining device) read back there as the same chain, newest first, whatever order they came
// in; the plain form the hand-over seals carries them whole and a cut one is refused.
TEST(VaultRotation, RetiredKeysKeptOnAnotherDeviceReadBackAsTheSameChain) {
  kitewharf::testing::TempDir dir("kw-retired-");
  Vault a = testing::make_vault(dir.path() / "a");
  Vault other = testing::make_second_device(a, dir.path() / "other");  // so that a keeps its old keys
  const auto first_key = clear_vault_key(a);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rotate_vault_key(a, fixture_password(), std::nullopt));
  const auto listing = [](Vault& v) {
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> out;
    auto keys = retired_vault_keys(v);
    EXPECT_TRUE(keys.has_value());
    if (!keys) return out;
    for (const RetiredVaultKey& k : *keys)
      out.emplace_back(k.epoch, std::vector<std::uint8_t>(k.key.span().begin(), k.key.span().end()));
    return out;
  };
  const auto listed = listing(a);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_GT(listed[0].first, listed[1].first);
  EXPECT_EQ(listed[1].second, std::vector<std::uint8_t>(first_key.begin(), first_key.end()));

  // A device made now holds the current key; its copied retired rows are taken away first.
  Vault joined = testing::make_second_device(a, dir.path() / "joined");
  ASSERT_TRUE(joined.db.exec("DELETE FROM vault_meta WHERE key LIKE 'retired_vault_key:%'"));
  ASSERT_TRUE(listing(joined).empty());
  auto keys = retired_vault_keys(a);
  ASSERT_TRUE(keys.has_value());
  auto carried = decode_retired_vault_keys(encode_retired_vault_keys(*keys).span());
  ASSERT_TRUE(carried.has_value()) << format_vault_error(carried.error());
  std::reverse(carried->begin(), carried->end());
  ASSERT_TRUE(keep_retired_vault_keys(joined, *carried));
  EXPECT_EQ(listing(joined), listed);
  auto token_key = relay_token_key(joined);
  ASSERT_TRUE(token_key.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(token_key->span().begin(), token_key->span().end()),
            std::vector<std::uint8_t>(first_key.begin(), first_key.end()));

  for (const std::size_t size : {std::size_t{79}, std::size_t{41}}) {
    auto refused = decode_retired_vault_keys(std::vector<std::uint8_t>(size, 7));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "retired vault keys: " + std::to_string(size) + " bytes is not a whole number of keys");
  }
}

}  // namespace
}  // namespace kitewharf::vault
