/*
 * Builds vaults in temporary folders with cheap key-derivation costs and checks what creation
 * writes, what each way of opening returns or refuses, and what happens to files and their modes.
 * The fixture creates a vault, keeps its device id, vault key and recovery key, and lets the
 * creating handle close, so a test starts from a closed folder and opens it itself. Helpers
 * snapshot a folder as a map from name to bytes, which lets a test show that a refused open
 * changed nothing. Tests that need their own folder, umask or modes stand outside the fixture and
 * build their own services. Error texts are compared word for word, so a reworded message has to
 * be changed here too.
 */
#include "core/vault/open.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/protected_key.h"
#include "core/store/schema.h"
#include "core/sync/signed_op.h"
#include "core/vault/create.h"
#include "core/vault/device_keys.h"
#include "core/vault/rotation.h"
#include "core/vault/testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault {
namespace {

namespace fs = std::filesystem;
using FileBytes = std::vector<char>;
using kitewharf::testing::TempDir;

// The span borrows the text's storage, so the text must outlive it; the callers here pass string
// literals or a constant.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// 21 bytes, well over the minimum of 8, so a refusal in these tests never comes from its length.
constexpr std::string_view kOpenPassword = "correct horse battery";

// A file that cannot be opened reads as empty, so a comparison of two reads does not tell a
// missing file from an empty one; tests that care check existence separately.
FileBytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, closed at the end of the statement, so the bytes have left its buffer
// before the next line opens the vault.
void write_bytes(const fs::path& path, const FileBytes& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Every file of a folder with its bytes.
std::map<std::string, FileBytes> folder_contents(const fs::path& folder) {
  std::map<std::string, FileBytes> files;
  // Keyed by name, so the order of the directory listing does not matter, and comparing two maps
  // catches added and removed files as well as changed bytes.
  for (const auto& item : fs::directory_iterator(folder))
    files[item.path().filename().string()] = read_bytes(item.path());
  return files;
}

// The open vault holds its key masked; this copies it out in plain form so that it can be compared
// or passed to open_vault_with_key.
std::array<std::uint8_t, 32> unmasked(const Vault& vault) {
  std::array<std::uint8_t, 32> key{};
  crypto::unmask_vault_key(vault.key, key);
  return key;
}

// Runs a query whose first row holds an integer in column 0. Uses EXPECT because ASSERT needs a
// function returning void, so a bad query is recorded as a failure before the statement is used.
std::int64_t count_rows(store::Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(*stmt->step());
  return stmt->column_int64(0);
}

// A vault made once per test with cheap key-derivation costs and a manual clock.
class VaultFolderTest : public ::testing::Test {
 protected:
  // One manual clock serves as both wall and monotonic time, so a single advance moves both. Its
  // start value is in milliseconds and comes back as the wall time of the first operation.
  VaultFolderTest() : clock_(1'700'000'000'000) {
    services_.clock = &clock_;
    services_.monotonic = &clock_;
  }

  void SetUp() override {
    // Set before init_vault, so that warnings from the creation land in the same stream as those
    // of later opens.
    services_.diagnostics = &diagnostics_;
    auto created = init_vault(folder(), text_bytes(kOpenPassword), testing::cheap_kdf_params(), services_);
    ASSERT_TRUE(created.has_value()) << format_vault_error(created.error());
    // Everything a test needs is copied out here, because created goes out of scope at the end of
    // SetUp and takes the open vault with it.
    device_id_ = created->vault.device_id;
    vault_key_ = unmasked(created->vault);
    std::copy(created->recovery_key.span().begin(), created->recovery_key.span().end(),
              recovery_key_.begin());
  }

  // A subfolder of the temporary directory, so init_vault has to create it.
  [[nodiscard]] fs::path folder() const { return dir_.path() / "vault"; }

  TempDir dir_{"kw-vault-"};
  ManualClock clock_;
  std::ostringstream diagnostics_;
  // Holds pointers to clock_ and diagnostics_. A vault opened in a test body is destroyed before
  // these members are, so the pointers stay valid for its whole life.
  VaultServices services_;
  Uuid device_id_;
  std::array<std::uint8_t, 32> vault_key_{};
  std::array<std::uint8_t, 32> recovery_key_{};
};

TEST_F(VaultFolderTest, CreationWritesFourFilesAndEveryWayInReopensTheSameDevice) {
  // The exact count also proves that no temporary file or journal is left over from the creation.
  EXPECT_EQ(folder_contents(folder()).size(), 4u);
  for (const char* name : {"vault.header", "vault.db", "device.key", "device.exchange.key"}) {
    EXPECT_TRUE(fs::is_regular_file(folder() / name)) << name;
  }
  struct stat info {};
  ASSERT_EQ(::stat((folder() / "device.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Each way is a closure, so its open runs inside the loop and the vault of one round is closed
  // before the next round opens the folder.
  struct Way {
    const char* name;
    std::function<Result<Vault>()> open;
  };
  const Way ways[] = {
      {"password", [&] { return open_vault(folder(), text_bytes(kOpenPassword), services_); }},
      {"vault key", [&] { return open_vault_with_key(folder(), vault_key_, services_); }},
      {"recovery key", [&] { return unlock_vault_with_recovery_key(folder(), recovery_key_, services_); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    auto vault = way.open();
    ASSERT_TRUE(vault.has_value()) << format_vault_error(vault.error());
    EXPECT_EQ(vault->device_id, device_id_);
    EXPECT_EQ(vault->header.device_id, device_id_);
    // The creation wrote operation 1. The value stays 1 through all three rounds, so an open adds
    // no operation of its own.
    EXPECT_EQ(vault->last_seq, 1u);
    EXPECT_EQ(unmasked(*vault), vault_key_);
    EXPECT_EQ(vault->clock.device_id, device_id_);
    EXPECT_EQ(vault->inactivity_timeout, std::chrono::nanoseconds(std::chrono::seconds(300)));
    EXPECT_EQ(count_rows(vault->db, "SELECT count(*) FROM devices WHERE revoked = 0"), 1);
    // Counted with and without revoked rows: both give 1, so reopening neither registers a second
    // device nor leaves a revoked one behind.
    EXPECT_EQ(count_rows(vault->db, "SELECT count(*) FROM devices"), 1);
  }
  // Covers the creation and all three opens, since they share the fixture's stream.
  EXPECT_EQ(diagnostics_.str(), "");
}

// The first operation is this device's DeviceAuth, seq 1, and verifies with the key that the
// device row publishes.
TEST_F(VaultFolderTest, FirstOperationIsTheSignedSelfAuthorization) {
  auto vault = open_vault_with_key(folder(), vault_key_, services_);
  ASSERT_TRUE(vault.has_value());
  // The join brings in the keys that the devices table publishes for the author, so the signature
  // is checked against the stored row and not against the key in memory.
  auto stmt = vault->db.prepare(
      "SELECT o.device_id, o.seq, o.tracking_id, o.hlc_wall, o.hlc_logical, o.op_type, o.entry_id, "
      "o.field_key, "
      "o.encrypted_delta, o.signature, d.signing_key, d.exchange_key, d.last_seen "
      "FROM op_log o JOIN devices d ON d.device_id = o.device_id");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(*stmt->step());
  // The operation is rebuilt column by column from the log, so the verification below covers what
  // was stored.
  records::Operation op;
  op.device_id = *Uuid::parse(stmt->column_text(0));
  op.seq = static_cast<std::uint64_t>(stmt->column_int64(1));
  op.tracking_id = *Uuid::parse(stmt->column_text(2));
  // The clock value has no device column of its own; its third part is the author's id, read
  // above.
  op.hlc = {static_cast<std::uint64_t>(stmt->column_int64(3)),
            static_cast<std::uint32_t>(stmt->column_int64(4)), op.device_id};
  op.op_type = *records::op_type_from_code(stmt->column_int64(5));
  // A device authorization concerns no entry, so entry_id and field_key are NULL in the row.
  EXPECT_TRUE(stmt->column_is_null(6));
  EXPECT_TRUE(stmt->column_is_null(7));
  op.encrypted_delta = stmt->column_blob(8);
  op.signature = stmt->column_blob(9);
  const auto signing_key = stmt->column_blob(10);

  EXPECT_EQ(op.device_id, device_id_);
  EXPECT_EQ(op.seq, 1u);
  EXPECT_EQ(op.op_type, records::OpType::DeviceAuth);
  EXPECT_EQ(op.hlc.wall_time, 1'700'000'000'000u);
  EXPECT_TRUE(op.encrypted_delta.empty());
  EXPECT_EQ(stmt->column_blob(11).size(), 32u);
  EXPECT_EQ(stmt->column_int64(12), 1'700'000'000'000);
  ASSERT_EQ(signing_key.size(), 32u);
  // Ties the published key to the signing key that the open loaded; a row holding some other valid
  // key would fail here.
  EXPECT_TRUE(std::equal(signing_key.begin(), signing_key.end(), vault->signing_key.public_key().begin()));
  EXPECT_TRUE(sync::verify_operation(op, signing_key).has_value());
  // No second row: the log of a new vault holds this one operation.
  EXPECT_FALSE(*stmt->step());
}

TEST_F(VaultFolderTest, WrongSecretsAreRefusedAndLeaveEveryFileByteIdentical) {
  const auto before = folder_contents(folder());
  std::array<std::uint8_t, 32> wrong_key = vault_key_;
  // A single flipped bit is enough. The vault key differs in its first byte and the recovery key
  // in its last, so a check that covered just part of a key would show.
  wrong_key[0] ^= 0x01;
  std::array<std::uint8_t, 32> wrong_recovery = recovery_key_;
  wrong_recovery[31] ^= 0x80;

  // The expected texts show what a caller can tell apart: a wrong password and a wrong vault key
  // give the same message, while a wrong recovery key has its own. The real vault key is no
  // substitute for the recovery key.
  struct Case {
    const char* name;
    std::function<Result<Vault>()> open;
    std::string_view want;
  };
  const Case cases[] = {
      {"wrong password",
       [&] { return open_vault(folder(), text_bytes("correct horse battery!"), services_); },
       "incorrect master password or header tampered"},
      {"wrong vault key", [&] { return open_vault_with_key(folder(), wrong_key, services_); },
       "incorrect master password or header tampered"},
      {"wrong recovery key",
       [&] { return unlock_vault_with_recovery_key(folder(), wrong_recovery, services_); },
       "recovery key does not match this vault"},
      {"vault key as recovery key",
       [&] { return unlock_vault_with_recovery_key(folder(), vault_key_, services_); },
       "recovery key does not match this vault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vault = c.open();
    ASSERT_FALSE(vault.has_value());
    EXPECT_EQ(format_vault_error(vault.error()), c.want);
    // Compared after every case, so a change made by one refused open is reported under that
    // case's name.
    EXPECT_EQ(folder_contents(folder()), before);
  }
}

TEST_F(VaultFolderTest, DeviceKeyFilesDecideTheOpen) {
  // Another vault's exchange-key box, sealed under a different vault key.
  TempDir other_dir("kw-vault-");
  auto other =
      init_vault(other_dir.path(), text_bytes(kOpenPassword), testing::cheap_kdf_params(), services_);
  ASSERT_TRUE(other.has_value());
  // Same password and costs as the fixture's vault, yet this box must not open there, because the
  // two vaults have different keys.
  const FileBytes foreign_exchange = read_bytes(other_dir.path() / "device.exchange.key");
  const FileBytes own_exchange = read_bytes(folder() / "device.exchange.key");

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string_view want;  // empty: opens
  };
  // The exchange key may be missing but not wrong; the device key must be present and right. The
  // third case uses a box sealed under this very vault key, so what refuses it is its purpose and
  // not the key.
  const Case cases[] = {
      {"exchange key deleted", [&] { fs::remove(folder() / "device.exchange.key"); }, ""},
      {"exchange key of another vault",
       [&] { write_bytes(folder() / "device.exchange.key", foreign_exchange); },
       "incorrect master password or header tampered"},
      {"exchange box as device key (labels differ)",
       [&] { write_bytes(folder() / "device.key", own_exchange); },
       "incorrect master password or header tampered"},
      {"device key deleted", [&] { fs::remove(folder() / "device.key"); },
       "invalid header: device key not found: No such file or directory"},
  };
  const auto pristine = folder_contents(folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case first. Rewriting all files also brings back a deleted one, so the
    // cases do not depend on their order.
    for (const auto& [name, content] : pristine) write_bytes(folder() / name, content);
    c.damage();
    auto vault = open_vault_with_key(folder(), vault_key_, services_);
    if (c.want.empty()) {
      ASSERT_TRUE(vault.has_value()) << format_vault_error(vault.error());
      // The open succeeds without the exchange key and does not write a new one in its place.
      EXPECT_FALSE(fs::exists(folder() / "device.exchange.key"));
    } else {
      ASSERT_FALSE(vault.has_value());
      EXPECT_EQ(format_vault_error(vault.error()), c.want);
    }
  }
}

TEST_F(VaultFolderTest, MissingDatabaseIsCreatedEmptyWithTheFullSchema) {
  // The header and key files stay, so the password still opens the vault; just the stored data is
  // gone.
  fs::remove(folder() / "vault.db");
  auto vault = open_vault(folder(), text_bytes(kOpenPassword), services_);
  ASSERT_TRUE(vault.has_value()) << format_vault_error(vault.error());
  // 0 where the fixture's vault had 1: the new database has no operations, and the open does not
  // write the first one again.
  EXPECT_EQ(vault->last_seq, 0u);
  EXPECT_EQ(*vault->db.user_version(), store::kSchemaVersion);
  EXPECT_EQ(
      count_rows(vault->db,
                 "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
      16);
}

TEST_F(VaultFolderTest, InactivityTimeoutCountsEqualAsWithin) {
  auto vault = open_vault_with_key(folder(), vault_key_, services_);
  ASSERT_TRUE(vault.has_value());
  // Exactly the timeout of 300 seconds since the vault was opened: still unlocked. One nanosecond
  // more locks it.
  clock_.advance(std::chrono::seconds(300));
  EXPECT_TRUE(check_auto_lock(*vault).has_value());
  clock_.advance(std::chrono::nanoseconds(1));
  const auto locked = check_auto_lock(*vault);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(format_vault_error(locked.error()), "vault auto-locked due to inactivity");
  // Restarts the idle period at the current clock value, so the same check passes again with no
  // time taken back.
  vault->touch();
  EXPECT_TRUE(check_auto_lock(*vault).has_value());
  // Without a timeout the vault does not lock, even after 24 idle hours.
  vault->inactivity_timeout.reset();
  clock_.advance(std::chrono::hours(24));
  EXPECT_TRUE(check_auto_lock(*vault).has_value());
}

TEST_F(VaultFolderTest, PendingRekeyStepDoesNothingWhenNoneIsPending) {
  auto vault = open_vault(folder(), text_bytes(kOpenPassword), services_);
  ASSERT_TRUE(vault.has_value());
  const auto header_before = read_bytes(folder() / "vault.header");
  // A copy from before the call, so that a change to the header in memory shows as well as one to
  // the file.
  const records::VaultHeader in_memory = vault->header;

  records::MasterKeyOfPassword password(text_bytes(kOpenPassword));
  auto adopted = finish_pending_rekey(*vault, password);
  ASSERT_TRUE(adopted.has_value()) << format_vault_error(adopted.error());
  // False means that no new key was adopted; it is a normal result and not an error.
  EXPECT_FALSE(*adopted);
  EXPECT_EQ(vault->header, in_memory);
  EXPECT_EQ(unmasked(*vault), vault_key_);
  EXPECT_EQ(read_bytes(folder() / "vault.header"), header_before);
  // Only the mark of the recovery key no command showed (the fixture is made by the core alone).
  EXPECT_EQ(count_rows(vault->db, "SELECT count(*) FROM vault_meta WHERE key <> 'recovery_key_unshown'"), 0);

  // A pending epoch without its key rows fails the opening before any file changes.
  ASSERT_TRUE(
      vault->db.exec("INSERT INTO vault_meta (key, value) VALUES ('rekey_pending_epoch', '1')").has_value());
  // Closed before the reopen, so the second open reads the planted row from the file and shares
  // nothing with this connection.
  vault->db.close();
  auto reopened = open_vault(folder(), text_bytes(kOpenPassword), services_);
  ASSERT_FALSE(reopened.has_value());
  // The password is right and the header intact, so the kind must be Database and not
  // WrongPasswordOrTampered.
  EXPECT_EQ(reopened.error().kind(), VaultError::Kind::Database);
  EXPECT_EQ(read_bytes(folder() / "vault.header"), header_before);
}

TEST_F(VaultFolderTest, ForgottenPasswordIsResetWithTheRecoveryKey) {
  const auto header_before = read_bytes(folder() / "vault.header");
  // The recovery key is right, but the new password has 7 bytes and the minimum is 8. The refusal
  // comes before the header is rewritten.
  auto short_password =
      open_vault_with_recovery_key(folder(), recovery_key_, text_bytes("7 bytes"), services_);
  ASSERT_FALSE(short_password.has_value());
  EXPECT_EQ(format_vault_error(short_password.error()), "master password must be at least 8 characters");
  EXPECT_EQ(read_bytes(folder() / "vault.header"), header_before);

  auto reset = open_vault_with_recovery_key(folder(), recovery_key_, text_bytes("a new password"), services_);
  ASSERT_TRUE(reset.has_value()) << format_vault_error(reset.error());
  // The header handed back is the one on disk, so the caller does not go on with the state from
  // before the reset.
  EXPECT_EQ(reset->header, *records::read_vault_header(folder() / "vault.header"));
  reset->db.close();

  // The reset replaces the password: the old one stops working and the new one opens. The recovery
  // key itself stays valid and could be used again.
  EXPECT_EQ(open_vault(folder(), text_bytes(kOpenPassword), services_).error().kind(),
            VaultError::Kind::WrongPasswordOrTampered);
  EXPECT_TRUE(open_vault(folder(), text_bytes("a new password"), services_).has_value());
  EXPECT_TRUE(unlock_vault_with_recovery_key(folder(), recovery_key_, services_).has_value());
}

TEST_F(VaultFolderTest, FailedKeyFileWriteKeepsTheOldFile) {
  const FileBytes before = read_bytes(folder() / "device.key");
  // A non-empty folder where the temporary file must go makes the write fail before the rename.
  fs::create_directories(folder() / "device.key.tmp" / "blocker");
  // The blocked temporary path does not disturb an open, which just reads device.key.
  auto vault = open_vault_with_key(folder(), vault_key_, services_);
  ASSERT_TRUE(vault.has_value());
  const auto other_key = crypto::generate_signing_key();
  const auto written = write_device_key_file(folder(), vault_key_, other_key);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), VaultError::Kind::Io);
  EXPECT_EQ(read_bytes(folder() / "device.key"), before);

  fs::remove_all(folder() / "device.key.tmp");
  // The same call succeeds once the path is free, so the failure above came from the blocker and
  // not from the key.
  ASSERT_TRUE(write_device_key_file(folder(), vault_key_, other_key).has_value());
  auto reread = read_device_key_file(folder(), vault_key_);
  ASSERT_TRUE(reread.has_value());
  // Read back through the reader under the same vault key, which proves that the new box can be
  // opened and holds the new key.
  EXPECT_EQ(reread->public_key(), other_key.public_key());
  EXPECT_FALSE(fs::exists(folder() / "device.key.tmp"));
}

TEST(InitVaultTest, RefusesShortPasswordsAndExistingVaults) {
  TempDir dir("kw-vault-");
  const fs::path never = dir.path() / "never-created";
  // Seven bytes, one short. The folder must not appear, so the length is checked before anything
  // is created.
  auto too_short = init_vault(never, text_bytes("seven b"), testing::cheap_kdf_params());
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(format_vault_error(too_short.error()), "master password must be at least 8 characters");
  EXPECT_FALSE(fs::exists(never));

  // Four two-byte letters are eight bytes: accepted.
  const fs::path unrelated = dir.path() / "unrelated";
  fs::create_directories(unrelated);
  // A folder with other files in it is a valid target; what rules a folder out is the vault files
  // tested below.
  write_bytes(unrelated / "notes.txt", {'h', 'i'});
  EXPECT_TRUE(
      init_vault(unrelated, text_bytes("\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f"), testing::cheap_kdf_params())
          .has_value());

  // Either file alone is enough to refuse, even when empty, so the check goes by the name and not
  // by the content.
  for (const char* leftover : {"vault.db", "vault.header"}) {
    SCOPED_TRACE(leftover);
    const fs::path earlier = dir.path() / (std::string("earlier-") + leftover);
    fs::create_directories(earlier);
    write_bytes(earlier / leftover, {});
    auto refused = init_vault(earlier, text_bytes(kOpenPassword), testing::cheap_kdf_params());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(format_vault_error(refused.error()),
              "invalid header: create target already contains an existing vault");
    // Still just the leftover: the refusal wrote nothing beside it.
    EXPECT_EQ(folder_contents(earlier).size(), 1u);
  }
}

// Uses lstat, so a symbolic link would report its own mode. The mask 07777 keeps the setgid bit,
// which the shared-folder test needs to compare 02775.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A new vault is the owner's alone, whatever the umask; an existing one opened with wider
// modes is narrowed with one warning line, and the next open has nothing to say.
TEST(CheckVaultDirTest, VaultFolderAndFilesAreOwnerOnly) {
  TempDir dir("kw-vault-");
  const fs::path folder = dir.path() / "vault";
  const mode_t old_umask = ::umask(0);  // the widest a process could ask for
  auto created = init_vault(folder, text_bytes(kOpenPassword), testing::cheap_kdf_params());
  ::umask(old_umask);
  // Checked after the umask is restored, because a failed ASSERT leaves the test at once and would
  // leave the wide mask to later tests.
  ASSERT_TRUE(created.has_value()) << format_vault_error(created.error());
  EXPECT_EQ(mode_of(folder), 0700u);
  for (const char* name : {"vault.db", "vault.header", "device.key", "device.exchange.key"}) {
    EXPECT_EQ(mode_of(folder / name), 0600u) << name;
  }
  // The rollback journal takes the database's mode while a write is under way.
  ASSERT_TRUE(created->vault.db.exec("BEGIN IMMEDIATE; DELETE FROM op_log").has_value());
  // The journal exists while the transaction has unsaved changes, so it is checked between the
  // DELETE and the ROLLBACK, which also keeps the first operation.
  EXPECT_EQ(mode_of(folder / "vault.db-journal"), 0600u);
  ASSERT_TRUE(created->vault.db.exec("ROLLBACK").has_value());
  // Copied out before the vault is closed, since the later opens need the key.
  const auto vault_key = unmasked(created->vault);
  { const Vault closing = std::move(created->vault); }  // closes the vault

  // Each of these modes gives the group some access. vault.header and device.exchange.key stay at
  // 0600 and so must be absent from the warning.
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(folder / "vault.db", fs::perms(0664));
  fs::permissions(folder / "device.key", fs::perms(0640));
  std::ostringstream diagnostics;
  VaultServices services;
  services.diagnostics = &diagnostics;
  {
    auto opened = open_vault_with_key(folder, vault_key, services);
    ASSERT_TRUE(opened.has_value()) << format_vault_error(opened.error());
  }
  // One line for the whole open; the dot stands for the vault folder itself.
  EXPECT_EQ(diagnostics.str(),
            "vault permission self-check warning (mode): narrowed to owner-only access: ., vault.db, "
            "device.key\n");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "vault.db"), 0600u);
  EXPECT_EQ(mode_of(folder / "device.key"), 0600u);

  // Emptied so that the second open is judged alone: with the modes already narrowed it has
  // nothing to report.
  diagnostics.str("");
  ASSERT_TRUE(open_vault_with_key(folder, vault_key, services).has_value());
  EXPECT_EQ(diagnostics.str(), "");
}

TEST(CheckVaultDirTest, FolderThatCannotBeCreatedOnlyWarns) {
  TempDir dir("kw-vault-");
  // A regular file where a parent folder should be gives "Not a directory", which does not depend
  // on the rights of the user running the test.
  write_bytes(dir.path() / "file", {'x'});
  std::ostringstream diagnostics;
  check_vault_dir_permissions(dir.path() / "file" / "vault", diagnostics);
  EXPECT_EQ(diagnostics.str(), "vault permission self-check warning (dir): io error: Not a directory\n");

  VaultServices services;
  services.diagnostics = &diagnostics;
  // The permission check by itself just warns; the open of the same path is what fails, with Io.
  auto vault = open_vault(dir.path() / "file" / "vault", text_bytes(kOpenPassword), services);
  ASSERT_FALSE(vault.has_value());
  EXPECT_EQ(vault.error().kind(), VaultError::Kind::Io);
}

// No way of opening makes the folder it is given: a name that no folder has (mistyped, or the
// old name of a folder the user renamed) stays free, and the open fails with Io.
TEST(CheckVaultDirTest, AnOpenMakesNoFolder) {
  TempDir dir("kw-vault-");
  // Two levels are missing, so the last check would also notice if just the parent had been made.
  const std::filesystem::path missing = dir.path() / "renamed-away" / "vault";
  std::ostringstream diagnostics;
  VaultServices services;
  services.diagnostics = &diagnostics;
  const std::array<std::uint8_t, 32> key{};
  // The opens run while the array is built; the loop below just looks at their results.
  const std::pair<std::string, Result<Vault>> opens[] = {
      {"password", open_vault(missing, text_bytes(kOpenPassword), services)},
      {"vault key", open_vault_with_key(missing, key, services)},
      {"recovery key", open_vault_with_recovery_key(missing, key, text_bytes(kOpenPassword), services)},
  };
  for (const auto& [way, opened] : opens) {
    SCOPED_TRACE(way);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), VaultError::Kind::Io);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "renamed-away"));
}

// A failed open of a folder that holds no vault takes no access from anyone: a group's shared
// folder (setgid, group-writable) with files named like a vault's keeps every mode, whichever
// way in, with no header and with a header that does not decode.
TEST(CheckVaultDirTest, FailedOpenOfAFolderWithoutVaultKeepsItsModes) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> header;  // the bytes of vault.header, none: absent
    VaultError::Kind want;
  };
  const Case cases[] = {
      {"no header", std::nullopt, VaultError::Kind::Io},
      {"a header that does not decode", "not a vault header", VaultError::Kind::InvalidHeader}};
  const std::array<std::uint8_t, 32> key{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kw-vault-");
    const fs::path team = dir.path() / "team";
    fs::create_directories(team);
    // The wanted modes, used twice: to set up the folder and to compare after the opens.
    std::map<fs::path, mode_t> modes = {
        {team, 02775}, {team / "device.key", 0644}, {team / "vault.db", 0664}};
    write_bytes(team / "device.key", {'k'});
    write_bytes(team / "vault.db", {'d'});
    if (c.header) {
      write_bytes(team / "vault.header", FileBytes(c.header->begin(), c.header->end()));
      modes[team / "vault.header"] = 0644;
    }
    // Set with chmod after the files are written, because modes given at creation would pass
    // through the umask.
    for (const auto& [path, mode] : modes) ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;

    std::ostringstream diagnostics;
    VaultServices services;
    services.diagnostics = &diagnostics;
    // Includes the password reset with a password that is long enough, so its length is not what
    // refuses it.
    const std::function<Result<Vault>()> opens[] = {
        [&] { return open_vault(team, text_bytes(kOpenPassword), services); },
        [&] { return open_vault_with_key(team, key, services); },
        [&] { return unlock_vault_with_recovery_key(team, key, services); },
        [&] { return open_vault_with_recovery_key(team, key, text_bytes("a new password"), services); }};
    // All four run on the same folder without a reset in between, so a mode changed by one of them
    // is still visible in the check below.
    for (const auto& open : opens) {
      auto opened = open();
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind(), c.want) << format_vault_error(opened.error());
    }
    for (const auto& [path, mode] : modes) EXPECT_EQ(mode_of(path), mode) << path;
    EXPECT_EQ(diagnostics.str(), "");
  }
}

}  // namespace
}  // namespace kitewharf::vault
