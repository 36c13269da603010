// Export and restore of whole vaults: the independent reader of the file, the round trip
// into a new folder, the recovery key of a restored vault, and a fault at every step.

#include "core/vault_sync/vault_backup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/backup/backup_export.h"
#include "core/backup/backup_restore.h"
#include "core/common/clock.h"
#include "core/crdt/entry_merge.h"
#include "core/crypto/hex.h"
#include "core/crypto/seal.h"
#include "core/crypto/sign.h"
#include "core/records/backup_records.h"
#include "core/store/testing/statement_faults.h"
#include "core/sync/state_hash.h"
#include "core/vault/create.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/listings.h"
#include "core/vault/open.h"
#include "core/vault/settings.h"
#include "core/vault/testing/cheap_kdf.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault/trash.h"
#include "core/vault/unshown_recovery_key.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/peer_batch.h"
#include "core/vault_sync/vault_snapshots.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {

using vault::add_entry;
using vault::authorize_device_via_pairing;
using vault::FieldInput;
using vault::get_entry_content;
using vault::init_vault;
using vault::list_live_entry_ids;
using vault::local_version_vector;
using vault::open_vault;
using vault::open_vault_with_key;
using vault::tombstone_entry;
using vault::unlock_vault_with_recovery_key;
using vault::Vault;
using vault::VaultServices;

namespace {

using kitewharf::testing::TempDir;
using vault::testing::cheap_kdf_params;
using vault::testing::fixture_password;

constexpr std::string_view kPassphrase = "staple gun 42";
constexpr std::string_view kNewPassword = "restored password";
const std::string kPolicyConfig = R"({"read_mode":"allow"})";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string error_text(const VaultError& error) { return format_vault_error(error); }

template <class T>
std::string error_text(const Result<T>& result) {
  return result ? "ok" : format_vault_error(result.error());
}

void exec(store::Database& db, std::string_view sql, const std::vector<std::string>& texts = {}) {
  auto stmt = db.prepare(sql);
  ASSERT_TRUE(stmt.has_value()) << error_text(stmt.error());
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_TRUE(stmt->bind_text(static_cast<int>(i + 1), texts[i]));
  ASSERT_TRUE(stmt->run()) << sql;
}

std::int64_t count(store::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return stmt->column_int64(0);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const std::uint8_t, 32> span32(const crypto::SecretBytes& key) {
  return std::span<const std::uint8_t, 32>(key.data(), 32);
}

sync::StateHash backup_state_hash(Vault& vault) {
  auto hash = sync::compute_state_hash(vault.db);
  EXPECT_TRUE(hash.has_value()) << error_text(hash);
  return hash.value_or(sync::StateHash{});
}

// The decrypted fields of one entry, by name.
std::map<std::string, std::string> fields_of(Vault& vault, const Uuid& id) {
  auto content = get_entry_content(vault, id);
  EXPECT_TRUE(content.has_value() && content->has_value()) << error_text(content);
  std::map<std::string, std::string> out;
  if (!content || !*content) return out;
  for (const char* name : {"title", "username", "password"}) {
    if (auto value = crdt::entry_field_string(**content, name)) out[name] = *value;
  }
  return out;
}

// A vault holding a row in every table a backup carries: three live entries and one in the
// trash, a second and a revoked device, an active agent with its policy (a real sealed
// configuration), and checkpoints without an audit anchor, with only its hash and with both.
struct SourceVault {
  std::optional<Vault> vault;
  crypto::SecretBytes recovery_key;
  std::vector<Uuid> live;
  Uuid trashed{};

  Vault& v() { return *vault; }
  std::span<const std::uint8_t, 32> recovery() const { return span32(recovery_key); }
};

SourceVault make_source(const std::filesystem::path& folder, const VaultServices& services = {}) {
  SourceVault source;
  auto created = init_vault(folder, fixture_password(), cheap_kdf_params(), services);
  if (!created) {
    ADD_FAILURE() << error_text(created.error());
    std::abort();
  }
  source.vault.emplace(std::move(created->vault));
  source.recovery_key = std::move(created->recovery_key);
  Vault& v = source.v();
  const char* titles[] = {"mail", "bank", "forum", "old router"};
  for (const char* title : titles) {
    const Uuid id = Uuid::random_v4(os_random());
    const std::string password = std::string(title) + "-pw";
    const FieldInput fields[] = {{"title", title}, {"username", "ada"}, {"password", password}};
    EXPECT_TRUE(add_entry(v, id, fields));
    source.live.push_back(id);
  }
  source.trashed = source.live.back();
  source.live.pop_back();
  EXPECT_TRUE(tombstone_entry(v, source.trashed));

  const crypto::SigningKey peer_signing = crypto::generate_signing_key();
  const crypto::ExchangeKeypair peer_exchange = crypto::generate_exchange_keypair();
  EXPECT_TRUE(authorize_device_via_pairing(v, Uuid::random_v4(os_random()), peer_exchange.public_key,
                                           peer_signing.public_key()));
  exec(v.db,
       "INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) "
       "VALUES ('0b7c9e52-4d1a-4e8f-9a61-3c2d5e7f8a90', x'11', x'22', 5, 1)");

  const auto key = vault::testing::clear_vault_key(v);
  const auto sealed = crypto::seal_xchacha(key, bytes_of(kPolicyConfig), {});
  EXPECT_TRUE(sealed.has_value());
  exec(v.db,
       "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at) VALUES ('pol-1', "
       "'Default', x'" +
           crypto::hex_lower(*sealed) + "', 10, 20)");
  exec(v.db,
       "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status) "
       "VALUES ('agent-1', x'aa', 'cli', 'pol-1', 'ada', 30, 'active')");

  EXPECT_TRUE(create_local_checkpoint(v).has_value());
  const std::string me = v.device_id.to_string();
  exec(v.db,
       "INSERT INTO checkpoints (device_id, version_vector, state_hash, timestamp, prev_hash, signature, "
       "audit_anchor_hash, audit_anchor_timestamp) VALUES (?1, x'a0', x'01', 7, x'02', x'03', NULL, NULL)",
       {me});
  exec(v.db,
       "INSERT INTO checkpoints (device_id, version_vector, state_hash, timestamp, prev_hash, signature, "
       "audit_anchor_hash, audit_anchor_timestamp) VALUES (?1, x'a0', x'01', 8, x'02', x'03', x'0405', NULL)",
       {me});
  exec(v.db,
       "INSERT INTO checkpoints (device_id, version_vector, state_hash, timestamp, prev_hash, signature, "
       "audit_anchor_hash, audit_anchor_timestamp) VALUES (?1, x'a0', x'01', 9, x'02', x'03', x'0607', 99)",
       {me});
  return source;
}

class VaultBackupTest : public ::testing::Test {
 protected:
  VaultBackupTest() : source_(make_source(dir_.path() / "source")) {}

  std::vector<std::uint8_t> export_cheaply() {
    auto file =
        export_backup_with_params(source_.v(), bytes_of(kPassphrase), source_.recovery(), cheap_kdf_params());
    EXPECT_TRUE(file.has_value()) << error_text(file);
    return file.value_or(std::vector<std::uint8_t>{});
  }

  TempDir dir_;
  SourceVault source_;
};

// The independent reader (core/backup/testing/read_backup.py, cbor2 + argon2 + nacl) opens our
// file with the passphrase and with the recovery key, reaches the bundle and vault key we
// wrote, and finds the byte layout of the format (it checks key orders and forms itself).
TEST_F(VaultBackupTest, IndependentReaderOpensTheFileBothWaysAndChecksItsLayout) {
  const crypto::KdfParams two_lanes{64, 2, 2};
  auto file = export_backup_with_params(source_.v(), bytes_of(kPassphrase), source_.recovery(), two_lanes);
  ASSERT_TRUE(file.has_value()) << error_text(file);
  const auto path = dir_.path() / "vault.kwbackup";
  ASSERT_TRUE(backup::write_backup_file(path, *file));

  std::ifstream script(std::string(KW_SOURCE_DIR) + "/core/backup/testing/read_backup.py");
  const std::string text{std::istreambuf_iterator<char>(script), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(text.empty());
  const auto run =
      kitewharf::testing::run_python3(text, {"'" + path.string() + "'", "'" + std::string(kPassphrase) + "'",
                                             crypto::hex_lower(source_.recovery())});
  ASSERT_EQ(run.exit_status, 0) << run.output;
  const auto report = nlohmann::json::parse(run.output);

  auto opened = backup::open_backup_with_recovery_key(*file, source_.recovery());
  ASSERT_TRUE(opened.has_value()) << error_text(opened);
  EXPECT_EQ(report["vault_key"], crypto::hex_lower(vault::testing::clear_vault_key(source_.v())));
  EXPECT_EQ(report["vault_key"], crypto::hex_lower(opened->vault_key.span()));
  EXPECT_EQ(report["bundle"], crypto::hex_lower(records::encode_backup_bundle(opened->bundle)));
  EXPECT_EQ(report["entries"], 4);
  EXPECT_EQ(report["null_deleted_at"], 3);  // the live entries; the trashed one has a time
  EXPECT_GE(report["null_entry_id"], 1);    // DeviceAuth operations carry no entry id
  const std::vector<int> sizes = report["checkpoint_sizes"];
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 8), 1);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 9), 1);
  EXPECT_GE(std::count(sizes.begin(), sizes.end(), 7), 1);
}

// The restored vault: new identity, the same decrypted entries (trash included), agents
// revoked, only this device, and - in security mode - a vault key of its own.
void expect_restored_content(SourceVault& source, Vault& restored) {
  EXPECT_NE(restored.header.vault_id, source.v().header.vault_id);
  EXPECT_NE(restored.device_id, source.v().device_id);
  for (const Uuid& id : source.live) EXPECT_EQ(fields_of(restored, id), fields_of(source.v(), id));
  auto live = list_live_entry_ids(restored);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->size(), source.live.size());
  EXPECT_EQ(count(restored.db, "SELECT COUNT(*) FROM entries WHERE deleted = 1 AND deleted_at IS NOT NULL"),
            1);
  EXPECT_EQ(count(restored.db, "SELECT COUNT(*) FROM devices"), 1);
  EXPECT_EQ(count(restored.db, "SELECT COUNT(*) FROM agents WHERE status = 'revoked' AND name_enc IS NULL"),
            1);
  // Its own DeviceAuth alone: in security mode the rotation to the epoch above the backup's
  // is announced to no one, as the restored vault knows no other device.
  const bool rotated = restored.header.rekey_epoch == source.v().header.rekey_epoch + 1;
  EXPECT_TRUE(rotated || restored.header.rekey_epoch == source.v().header.rekey_epoch);
  EXPECT_EQ(count(restored.db, "SELECT COUNT(*) FROM op_log"), 1);
  EXPECT_EQ(count(restored.db, "SELECT COUNT(*) FROM op_log WHERE op_type = 8"), 0);
  EXPECT_EQ(count(restored.db, "SELECT COUNT(*) FROM checkpoints"), 1);

  auto stmt = restored.db.prepare("SELECT config_enc FROM policies WHERE policy_id = 'pol-1'");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value_or(false));
  const auto key = vault::testing::clear_vault_key(restored);
  auto config = crypto::open_sealed(key, stmt->column_blob(0), {});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(std::string(config->span().begin(), config->span().end()), kPolicyConfig);
}

void expect_old_key_opens_nothing(SourceVault& source, const std::filesystem::path& folder) {
  const auto old_key = vault::testing::clear_vault_key(source.v());
  auto with_key = open_vault_with_key(folder, old_key);
  ASSERT_FALSE(with_key.has_value());
  EXPECT_EQ(with_key.error().kind(), VaultError::Kind::WrongPasswordOrTampered);
  auto raw = store::open_keyed_db((folder / "vault.db").string(), old_key);
  ASSERT_TRUE(raw.has_value());
  EXPECT_FALSE(raw->exec("SELECT count(*) FROM sqlite_master;").has_value());
}

TEST_F(VaultBackupTest, SecurityRestoreWithPassphraseHasNewKeysAndANewRecoveryKey) {
  const auto file = export_cheaply();
  const auto folder = dir_.path() / "restored" / "nested";
  auto restored = restore_vault_from_backup_passphrase(folder, bytes_of(kNewPassword), file,
                                                       bytes_of(kPassphrase), true, cheap_kdf_params());
  ASSERT_TRUE(restored.has_value()) << error_text(restored);
  ASSERT_TRUE(restored->new_recovery_key.has_value());
  ASSERT_EQ(restored->new_recovery_key->size(), 32u);
  // The drawn key is shown by the caller: until then the vault carries the mark of it.
  EXPECT_TRUE(vault::recovery_key_unshown(restored->vault).value_or(false));
  expect_restored_content(source_, restored->vault);
  EXPECT_EQ(restored->vault.header.rekey_epoch, source_.v().header.rekey_epoch + 1);
  const auto new_recovery = crypto::SecretBytes::from(restored->new_recovery_key->span());
  restored->vault.db.close();

  auto by_password = open_vault(folder, bytes_of(kNewPassword));
  ASSERT_TRUE(by_password.has_value()) << error_text(by_password);
  expect_restored_content(source_, *by_password);
  by_password->db.close();
  auto by_recovery = unlock_vault_with_recovery_key(folder, span32(new_recovery));
  ASSERT_TRUE(by_recovery.has_value()) << error_text(by_recovery);
  for (const Uuid& id : source_.live) EXPECT_EQ(fields_of(*by_recovery, id), fields_of(source_.v(), id));
  by_recovery->db.close();
  EXPECT_EQ(unlock_vault_with_recovery_key(folder, source_.recovery()).error().kind(),
            VaultError::Kind::RecoveryKeyMismatch);
  expect_old_key_opens_nothing(source_, folder);
}

TEST_F(VaultBackupTest, SecurityRestoreWithRecoveryKeyKeepsThatRecoveryKey) {
  const auto file = export_cheaply();
  const auto folder = dir_.path() / "restored";
  auto restored = restore_vault_from_backup_recovery_key(folder, bytes_of(kNewPassword), file,
                                                         source_.recovery(), true, cheap_kdf_params());
  ASSERT_TRUE(restored.has_value()) << error_text(restored);
  EXPECT_FALSE(restored->new_recovery_key.has_value());
  EXPECT_FALSE(vault::recovery_key_unshown(restored->vault).value_or(true));
  expect_restored_content(source_, restored->vault);
  restored->vault.db.close();
  auto by_recovery = unlock_vault_with_recovery_key(folder, source_.recovery());
  ASSERT_TRUE(by_recovery.has_value()) << error_text(by_recovery);
  by_recovery->db.close();
  expect_old_key_opens_nothing(source_, folder);
}

// The security-mode restore goes through the vault-key rotation but announces the new key to
// no one: the restored vault knows no other device, and an announcement would be sealed under
// the backup's key. A vault still under that key (restored outside security mode) that
// authorizes the restoring device and takes up its whole log learns nothing of the new key:
// no RekeyComplete, no pending re-key, its own key and epoch at its next opening.
TEST_F(VaultBackupTest, SecurityRestoreAnnouncesItsRotationToNoDeviceUnderTheBackupsKey) {
  const auto file = export_cheaply();
  auto rotated = restore_vault_from_backup_recovery_key(dir_.path() / "rotated", bytes_of(kNewPassword), file,
                                                        source_.recovery(), true, cheap_kdf_params());
  ASSERT_TRUE(rotated.has_value()) << error_text(rotated);
  Vault& r = rotated->vault;
  auto behind = restore_vault_from_backup_recovery_key(dir_.path() / "behind", bytes_of(kNewPassword), file,
                                                       source_.recovery(), false, cheap_kdf_params());
  ASSERT_TRUE(behind.has_value()) << error_text(behind);
  Vault& b = behind->vault;
  ASSERT_EQ(vault::testing::clear_vault_key(b), vault::testing::clear_vault_key(source_.v()));
  ASSERT_NE(vault::testing::clear_vault_key(r), vault::testing::clear_vault_key(b));
  ASSERT_GT(r.header.rekey_epoch, b.header.rekey_epoch);

  auto keys = r.db.prepare("SELECT exchange_key FROM devices WHERE device_id = ?1");
  ASSERT_TRUE(keys.has_value());
  ASSERT_TRUE(keys->bind_text(1, r.device_id.to_string()));
  ASSERT_TRUE(keys->step().value_or(false));
  const std::vector<std::uint8_t> exchange = keys->column_blob(0);
  ASSERT_EQ(exchange.size(), 32u);
  ASSERT_TRUE(authorize_device_via_pairing(
      b, r.device_id, std::span<const std::uint8_t, 32>(exchange.data(), 32), r.signing_key.public_key()));

  auto ops = ops_since(r, {});
  ASSERT_TRUE(ops.has_value()) << error_text(ops);
  for (const records::Operation& op : *ops) EXPECT_NE(op.op_type, records::OpType::RekeyComplete);
  auto declared = local_version_vector(r);
  ASSERT_TRUE(declared.has_value());
  auto applied = apply_peer_op_batch(b, *ops, *declared, "p2p:" + r.device_id.to_string());
  ASSERT_TRUE(applied.has_value()) << error_text(applied);
  EXPECT_TRUE(applied->rejected.empty()) << applied->rejected.front().reason;
  EXPECT_EQ(applied->applied, 1u) << "the DeviceAuth alone";
  auto pending = b.db.prepare("SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey_pending%'");
  ASSERT_TRUE(pending && pending->step().value_or(false));
  EXPECT_EQ(pending->column_int64(0), 0);

  const std::uint64_t epoch = b.header.rekey_epoch;
  b.db.close();
  auto reopened = open_vault(b.folder, bytes_of(kNewPassword));
  ASSERT_TRUE(reopened.has_value()) << error_text(reopened);
  EXPECT_EQ(reopened->header.rekey_epoch, epoch);
  EXPECT_EQ(vault::testing::clear_vault_key(*reopened), vault::testing::clear_vault_key(source_.v()));
}

// Outside security mode the vault key stays, but the recovery wrap is sealed for the new
// vault id, so the recovery key really opens the restored vault; without the recovery key
// there is no way to make that wrap, and the restore is refused before anything is written.
TEST_F(VaultBackupTest, RestoreOutsideSecurityModeRewrapsForTheNewVaultId) {
  const auto file = export_cheaply();
  const auto folder = dir_.path() / "plain";
  auto refused = restore_vault_from_backup_passphrase(folder, bytes_of(kNewPassword), file,
                                                      bytes_of(kPassphrase), false, cheap_kdf_params());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text(refused.error()),
            "invalid header: restore outside security mode needs the recovery key");
  EXPECT_FALSE(std::filesystem::exists(folder));

  auto restored = restore_vault_from_backup_recovery_key(folder, bytes_of(kNewPassword), file,
                                                         source_.recovery(), false, cheap_kdf_params());
  ASSERT_TRUE(restored.has_value()) << error_text(restored);
  EXPECT_FALSE(restored->new_recovery_key.has_value());
  EXPECT_EQ(vault::testing::clear_vault_key(restored->vault), vault::testing::clear_vault_key(source_.v()));
  expect_restored_content(source_, restored->vault);
  restored->vault.db.close();
  auto by_recovery = unlock_vault_with_recovery_key(folder, source_.recovery());
  ASSERT_TRUE(by_recovery.has_value()) << error_text(by_recovery);
}

TEST_F(VaultBackupTest, RefusalsBeforeAnythingIsWritten) {
  const auto file = export_cheaply();
  const auto existing = dir_.path() / "has-db";
  std::filesystem::create_directories(existing);
  std::ofstream(existing / "vault.db") << "keep me";
  std::ofstream(existing / "notes.txt") << "mine";

  struct Case {
    std::string_view name;
    std::filesystem::path folder;
    std::string_view password;
    std::string_view passphrase;
    std::string want;
  };
  const Case cases[] = {
      {"short password", dir_.path() / "a", "1234567", kPassphrase,
       "master password must be at least 8 characters"},
      {"existing vault.db", existing, kNewPassword, kPassphrase,
       "invalid header: restore target already contains an existing vault"},
      {"existing vault.header", dir_.path() / "source", kNewPassword, kPassphrase,
       "invalid header: restore target already contains an existing vault"},
      {"wrong passphrase", dir_.path() / "b", kNewPassword, "staple gun 43",
       "incorrect master password or header tampered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existed = std::filesystem::exists(c.folder);
    auto restored = restore_vault_from_backup_passphrase(c.folder, bytes_of(c.password), file,
                                                         bytes_of(c.passphrase), true, cheap_kdf_params());
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(error_text(restored.error()), c.want);
    EXPECT_EQ(std::filesystem::exists(c.folder), existed);
  }
  EXPECT_EQ(read_file(existing / "vault.db").size(), 7u);
  auto reopened = open_vault(dir_.path() / "source", fixture_password());
  EXPECT_TRUE(reopened.has_value()) << error_text(reopened);
}

TEST_F(VaultBackupTest, ExportNeedsThisVaultsRecoveryKey) {
  std::array<std::uint8_t, 32> other{};
  other[0] = 1;
  auto file = export_backup_with_params(source_.v(), bytes_of(kPassphrase), other, cheap_kdf_params());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(error_text(file.error()), "recovery key does not match this vault");
}

// Fault at every step: the export (its statements and the file write over an earlier backup)
// and the restore (its statements, on every connection it opens, and its file writes) fail
// at step n = 1, 2, ... until a run completes. After each failed export the earlier backup is
// byte for byte what it was - or, when the failure came after the rename, a whole new backup
// that opens - and the vault's state hash is unchanged. After each failed restore the target
// folder holds nothing that looks like a vault (it is gone, as it did not exist before), and
// the next run into it can succeed.
TEST_F(VaultBackupTest, ExportFailingAtEveryStepKeepsTheEarlierBackup) {
  const auto path = dir_.path() / "backups" / "vault.kwbackup";
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(backup::write_backup_file(path, export_cheaply()));
  const auto earlier = read_file(path);
  const auto hash_before = backup_state_hash(source_.v());

  int failed_runs = 0;
  bool completed = false;
  for (int n = 1; n < 200; ++n) {
    SCOPED_TRACE("failing step " + std::to_string(n));
    store::testing::FaultCounter counter(n);
    Status outcome;
    {
      store::testing::StatementFaults faults(counter);
      store::testing::StatementFaults::watch(source_.v().db.handle());
      auto file = export_backup_with_params(source_.v(), bytes_of(kPassphrase), source_.recovery(),
                                            cheap_kdf_params());
      if (!file) {
        outcome = fail(file.error());
      } else {
        AtomicWriteOptions options;
        options.after_step = counter.write_step_hook();
        outcome = backup::write_backup_file(path, *file, options);
      }
    }
    EXPECT_EQ(backup_state_hash(source_.v()), hash_before);
    if (outcome.has_value()) {
      completed = true;
      break;
    }
    EXPECT_TRUE(counter.fired()) << error_text(outcome.error());
    ++failed_runs;
    EXPECT_FALSE(std::filesystem::exists(atomic_temp_path(path)));
    const auto now = read_file(path);
    if (now != earlier) {
      auto opened = backup::open_backup_with_passphrase(now, bytes_of(kPassphrase));
      EXPECT_TRUE(opened.has_value()) << "a changed backup must be a whole new one: " << error_text(opened);
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_EQ(failed_runs, 12);  // the seven statements and the five steps of the file write
  EXPECT_NE(read_file(path), earlier);
}

TEST_F(VaultBackupTest, RestoreFailingAtEveryStepLeavesNoVaultBehind) {
  const auto file = export_cheaply();
  const auto hash_before = backup_state_hash(source_.v());
  const auto folder = dir_.path() / "target" / "vault";

  int failed_runs = 0;
  bool completed = false;
  for (int n = 1; n < 400; ++n) {
    SCOPED_TRACE("failing step " + std::to_string(n));
    store::testing::FaultCounter counter(n);
    RestoreOptions options;
    options.after_write_step = counter.write_step_hook();
    Result<RestoredVault> restored = fail(VaultError::invalid_header("not run"));
    {
      store::testing::StatementFaults faults(counter);
      restored = restore_vault_from_backup_passphrase(
          folder, bytes_of(kNewPassword), file, bytes_of(kPassphrase), true, cheap_kdf_params(), options);
    }
    EXPECT_EQ(backup_state_hash(source_.v()), hash_before);
    if (restored.has_value()) {
      expect_restored_content(source_, restored->vault);
      completed = true;
      break;
    }
    EXPECT_TRUE(counter.fired()) << error_text(restored);
    ++failed_runs;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "target")) << error_text(restored);
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(failed_runs, 20);
}

}  // namespace
}  // namespace kitewharf::vault_sync
