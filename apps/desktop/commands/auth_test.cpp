// The vault lifecycle commands on real vaults in a temporary folder, driven only through the
// dispatcher, with cheap key-derivation costs and injected clocks.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "core/vault/create.h"
#include "core/vault/open.h"
#include "core/vault/testing/cheap_kdf.h"
#include "platform/credentials/testing/memory_credential_store.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Fixture that gives a test its own temporary folder, hand-moved clocks, an in-memory credential
// store, and one application state behind a dispatcher that runs its tasks inline. A test calls
// `run`, `ok` or `err`, which push a command through the dispatcher and hand back its answer as
// raw text, parsed JSON or error text. The open session lives in `state_`, so it carries over from
// one command to the next and also across a further `build`, which replaces the dispatcher alone.
class AuthCommandsTest : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so the clocks, the store and the state that `build` hands
  // on already exist although they are declared further down.
  AuthCommandsTest() { build({}); }

  // May be called again in the middle of a test to arm fault hooks. The new dispatcher is bound to
  // the same `state_` and `credentials_`, so a vault opened before stays open and filed
  // credentials stay filed.
  void build(LifecycleFaultHook hook, std::function<Status(AtomicWriteStep)> write_hook = {}) {
    // Tasks run on the calling thread before the runner returns. `run` relies on this: its reply
    // callback writes into a local variable, which must still exist when the answer comes.
    dispatcher_ = std::make_unique<Dispatcher>(state_, [](std::function<void()> task) { task(); });
    AuthPlaces auth;
    auth.kdf = vault::testing::cheap_kdf_params();
    auth.backup_kdf = vault::testing::cheap_kdf_params();
    // Raw pointers into the fixture: an open vault reads `wall_` for time stamps and `idle_` for
    // the inactivity limit, so both clocks must outlive any session held in `state_`.
    auth.services = vault::VaultServices{&wall_, &idle_, &os_random(), &diagnostics_};
    auth.fail_at = std::move(hook);
    auth.after_write_step = std::move(write_hook);
    // Shared with the fixture so that a test can look at what a command filed, or plant a damaged
    // secret behind its back.
    auth.credentials = credentials_;
    add_all_commands(*dispatcher_,
                     CommandPlaces{SettingsPlaces{dir_.path() / "config.json"}, {}, std::move(auth)});
  }

  // Hands back the answer unparsed, so that a test can compare the exact text, field order
  // included. If no handler takes the call, the expectation fails and a default answer is
  // returned.
  CommandAnswer run(std::string name, json args = json::object()) {
    CommandAnswer answer;
    EXPECT_TRUE(dispatcher_->invoke_handler(CommandCall{std::move(name), CommandPayload(std::move(args)),
                                                        [&](CommandAnswer a) { answer = std::move(a); }}));
    return answer;
  }
  // For answers whose content matters more than their spelling: `nlohmann::json` keeps object keys
  // sorted, so a parsed value can no longer show in which order the command wrote its fields. Such
  // checks compare the text from `run` instead.
  json ok(const std::string& name, json args = json::object()) {
    const CommandAnswer a = run(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return json::parse(a.json);
  }
  // An error answer is a JSON string, so the quotes and escapes are taken off before the text is
  // compared. An answer of another JSON type makes `get` throw, which also fails the test.
  std::string err(const std::string& name, json args = json::object()) {
    const CommandAnswer a = run(name, std::move(args));
    EXPECT_FALSE(a.ok) << name;
    return json::parse(a.json).get<std::string>();
  }
  // Builds the path only and creates nothing, so the commands meet folders that do not exist yet.
  // The same spelling has to be used throughout a test when the credential account is checked,
  // since the account name holds the path as given.
  std::string folder(std::string_view name) const { return (dir_.path() / name).string(); }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // dispatcher goes first, then the state with any open vault, then the clocks that vault points
  // to, and the folder holding its files goes last.
  kitewharf::testing::TempDir dir_{"kw-auth-commands-"};
  // An arbitrary fixed moment in epoch milliseconds. It comes back unchanged as `last_backup_ms`
  // in the expected answers, because no test moves this clock.
  ManualClock wall_{1'700'000'000'000};
  ManualClock idle_{0};
  std::ostringstream diagnostics_;
  std::shared_ptr<platform::testing::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::testing::MemoryCredentialStore>();
  AppState state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Takes one vault through its life in a single run, so the steps build on each other: the password
// goes from first to second to third, while the recovery key from the creation stays valid to the
// end and is what the export is given.
TEST_F(AuthCommandsTest, RoadOfOneVault) {
  // Neither `a` nor `a/b` exists, so the creation has to make the parent folders as well.
  const std::string home = folder("a/b/home");
  const CommandAnswer created = run("create_vault", {{"path", home}, {"password", "first password"}});
  ASSERT_TRUE(created.ok) << created.json;
  const json info = json::parse(created.json);
  const std::string hex = info["hex"];
  ASSERT_EQ(hex.size(), 64u);
  // Compared as text to pin the field order, mnemonic before hex, which a comparison of parsed
  // objects would let pass in either order.
  EXPECT_EQ(created.json,
            R"({"mnemonic":")" + info["mnemonic"].get<std::string>() + R"(","hex":")" + hex + "\"}");
  // The words with blanks in front and a line break behind must give the same pair as the creation
  // did, so both the trimming and the conversion from words to hex are covered.
  EXPECT_EQ(ok("normalize_recovery_key", {{"input", "  " + info["mnemonic"].get<std::string>() + "\n"}}),
            info);
  EXPECT_EQ(run("is_unlocked").json, "true");
  // Needed for what follows: without it the next unlock would answer a new key instead of null,
  // and `hex` would no longer recover the vault or serve the export.
  EXPECT_EQ(run("confirm_recovery_key_saved").json, "null");  // the person dismissed the key

  EXPECT_EQ(run("lock").json, "null");
  EXPECT_EQ(run("is_unlocked").json, "false");
  EXPECT_EQ(err("unlock", {{"path", home}, {"password", "wrong password"}}),
            "Failed to unlock vault: incorrect master password or header tampered");
  EXPECT_EQ(run("unlock", {{"path", home}, {"password", "first password"}}).json, "null");

  // Forgotten password: the recovery key sets a new one.
  EXPECT_EQ(run("unlock_with_recovery_key",
                {{"path", home}, {"recoveryKeyInput", hex}, {"newPassword", "second pw!"}})
                .json,
            "null");
  EXPECT_EQ(err("unlock", {{"path", home}, {"password", "first password"}}),
            "Failed to unlock vault: incorrect master password or header tampered");
  // The vault is already open from the recovery just before. Opening it again is allowed and
  // replaces that session.
  EXPECT_EQ(run("unlock", {{"path", home}, {"password", "second pw!"}}).json, "null");

  EXPECT_EQ(
      err("change_master_password", {{"currentPassword", "nope nope"}, {"newPassword", "third password"}}),
      "Current master password is incorrect");
  EXPECT_EQ(
      run("change_master_password", {{"currentPassword", "second pw!"}, {"newPassword", "third password"}})
          .json,
      "null");

  // Before the first backup the time fields are left out altogether, not written as null or 0.
  EXPECT_EQ(run("get_backup_reminder_status").json, R"({"needs_backup":true})");
  // The folder `out/dir` is not made by the test, so the export must create it.
  const std::string backup = folder("out/dir/vault.kwbak");
  // The passphrase has blanks around it, and the restore below gives it without them. That restore
  // succeeds only if surrounding blanks do not count as part of the passphrase.
  const CommandAnswer exported =
      run("export_backup",
          {{"outputFilePath", backup}, {"backupPassphrase", "  backup words  "}, {"recoveryKeyInput", hex}});
  ASSERT_TRUE(exported.ok) << exported.json;
  const std::uint64_t size = fs::file_size(backup);
  // `bytes_written` must equal the size of the finished file, and the time is the injected wall
  // clock. As that clock stands still, the reminder right after reports 0 days since the backup.
  EXPECT_EQ(exported.json,
            R"({"bytes_written":)" + std::to_string(size) + R"(,"last_backup_ms":1700000000000})");
  EXPECT_EQ(run("get_backup_reminder_status").json,
            R"({"needs_backup":false,"last_backup_ms":1700000000000,"days_since_backup":0})");

  const std::string restored_home = folder("restored");
  // `securityMode` is false here, yet the answer below must say mode "security" with a forced
  // rekey: the argument does not weaken the restore.
  const CommandAnswer restored = run("restore_vault", {{"path", restored_home},
                                                       {"password", "restored pw"},
                                                       {"backupFilePath", backup},
                                                       {"backupPassphrase", "backup words"},
                                                       {"securityMode", false}});
  ASSERT_TRUE(restored.ok) << restored.json;
  const json result = json::parse(restored.json);
  const json fresh = result["new_recovery_key"];
  EXPECT_EQ(restored.json,
            R"({"entries_recovered":0,"devices_restored":1,"mode":"security","forced_rekey":true,)"
            R"("new_recovery_key":{"mnemonic":")" +
                fresh["mnemonic"].get<std::string>() + R"(","hex":")" + fresh["hex"].get<std::string>() +
                "\"}}");
  EXPECT_NE(fresh["hex"], hex);
  // The restore has put its own session in place of the first vault's, so this word goes to the
  // restored vault. It lets the recovery below answer null instead of drawing another key.
  EXPECT_EQ(run("confirm_recovery_key_saved").json, "null");
  EXPECT_EQ(
      run("unlock_with_recovery_key",
          {{"path", restored_home}, {"recoveryKeyInput", fresh["mnemonic"]}, {"newPassword", "fourth pw!"}})
          .json,
      "null");
  // The restored vault's key must not open the vault the backup came from, although both hold the
  // same content.
  EXPECT_EQ(err("unlock_with_recovery_key",
                {{"path", home}, {"recoveryKeyInput", fresh["hex"]}, {"newPassword", "fifth pw!!"}}),
            "Failed to recover vault access: recovery key does not match this vault");
}

// The 300-second lock on an injected clock, and polls that never hold it off.
TEST_F(AuthCommandsTest, IdleLockIgnoresPolls) {
  const std::string home = folder("idle");
  ASSERT_TRUE(run("create_vault", {{"path", home}, {"password", "idle password"}}).ok);
  // One millisecond short of the limit. The two polls made here must not restart the count: if
  // either did, only 1 ms would have passed at the next check and the vault would still be open.
  // With 299,999 + 1 = 300,000 ms the session is idle, so the limit itself already locks.
  idle_.advance_ms(299'999);
  EXPECT_EQ(run("is_unlocked").json, "true");
  EXPECT_TRUE(run("get_backup_reminder_status").ok);
  idle_.advance_ms(1);
  EXPECT_EQ(run("is_unlocked").json, "false");

  // Only polls for 300 s: still locked at the end.
  ASSERT_TRUE(run("unlock", {{"path", home}, {"password", "idle password"}}).ok);
  // 75 rounds of 4,000 ms make exactly 300,000 ms. Answers inside the loop are ignored because the
  // last round already polls at the limit, where the status command is refused.
  for (int i = 0; i < 75; ++i) {
    idle_.advance_ms(4'000);
    (void)run("get_backup_reminder_status");
    (void)run("is_unlocked");
  }
  EXPECT_EQ(run("is_unlocked").json, "false");
}

// Commands that work on the open vault apply the idle test: an idle session is dropped.
TEST_F(AuthCommandsTest, IdleSessionRefusedByVaultCommands) {
  const std::string home = folder("idle2");
  const json info = ok("create_vault", {{"path", home}, {"password", "idle password"}});
  const std::string hex = info["hex"];
  // The arguments are well formed on purpose, since passwords and passphrases are checked before
  // the session is. `hex` goes stale at the first unlock in the loop, because its display was
  // never confirmed. The expected text therefore also shows that the idle test comes before the
  // recovery key is looked at.
  const std::pair<std::string, json> calls[] = {
      {"change_master_password", {{"currentPassword", "idle password"}, {"newPassword", "another password"}}},
      {"export_backup",
       {{"outputFilePath", folder("x.kwbak")}, {"backupPassphrase", "pp"}, {"recoveryKeyInput", hex}}},
      {"get_backup_reminder_status", json::object()},
      {"enable_biometric_unlock", json::object()},
      {"disable_biometric_unlock", json::object()},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    // Opened anew for each command, since the one before has dropped the session. The opening sets
    // the activity time, so the advance below counts from here.
    ASSERT_TRUE(run("unlock", {{"path", home}, {"password", "idle password"}}).ok);
    idle_.advance_ms(300'000);
    EXPECT_EQ(err(name, args), "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity");
    EXPECT_EQ(run("is_unlocked").json, "false");
  }
  // The refused export and the refused enabling must have left nothing behind, neither a file nor
  // a credential.
  EXPECT_FALSE(fs::exists(folder("x.kwbak")));
  EXPECT_FALSE(credentials_->stored("Kitewharf", "vault:" + home));
}

// Files the vault key, opens the vault with it, then swaps the filed secret for damaged ones. The
// order matters at the end: disabling works on an open vault, so the password has to open it after
// the last planted secret has failed.
TEST_F(AuthCommandsTest, SecureUnlock) {
  const std::string home = folder("secure");
  const std::string account = "vault:" + home;
  ASSERT_TRUE(run("create_vault", {{"path", home}, {"password", "secure password"}}).ok);
  // Without this word the opening through the credential would answer a new recovery key, not the
  // null expected below.
  ASSERT_EQ(run("confirm_recovery_key_saved").json, "null");
  EXPECT_EQ(run("biometric_status", {{"vaultPath", home}}).json, R"({"configured":false})");
  EXPECT_EQ(err("unlock_with_biometric", {{"path", home}}),
            "No secure unlock credential found: No matching entry found in secure storage");
  EXPECT_EQ(run("enable_biometric_unlock").json, "null");
  const std::string stored = credentials_->stored("Kitewharf", account).value();
  // 32 bytes in base64 take 11 groups of 4 characters, the last group ending in a single "=".
  EXPECT_EQ(stored.size(), 44u);
  EXPECT_EQ(run("biometric_status", {{"vaultPath", home}}).json, R"({"configured":true})");
  // The path is not normalised before the lookup. With a slash added, the same folder has a
  // different account name and counts as not configured.
  EXPECT_EQ(run("biometric_status", {{"vaultPath", home + "/"}}).json, R"({"configured":false})");
  ASSERT_EQ(run("lock").json, "null");
  EXPECT_EQ(run("unlock_with_biometric", {{"path", home}}).json, "null");
  EXPECT_EQ(run("is_unlocked").json, "true");

  // An empty `want` means that the vault opens. Otherwise `want` is the beginning of the error
  // text, because a key that decodes but does not fit is followed by a detail that is not pinned
  // here.
  struct Case {
    std::string name;
    std::string secret;
    std::string want;
  };
  const std::string key31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";  // 31 bytes
  // The edits follow from the 44-character form. Cutting to 43 takes away the "=", so the error
  // points at 43. The symbol at 42 carries four bits of the key and two spare ones; "B" has the
  // value 1, which sets a spare bit, so it is refused at 42. Forty-four symbols without padding
  // decode cleanly, but to 33 bytes.
  const Case cases[] = {
      {"surrounded by white space", "\n  " + stored + " \t\n", ""},
      {"missing padding", stored.substr(0, 43),
       "Invalid secure unlock credential encoding: invalid padding length at 43"},
      {"stray symbol", "*" + stored.substr(1),
       "Invalid secure unlock credential encoding: invalid symbol at 0"},
      {"trailing bits", stored.substr(0, 42) + "B=",
       "Invalid secure unlock credential encoding: non-zero trailing bits at 42"},
      {"31 bytes", key31, "Invalid secure unlock credential key length"},
      {"33 bytes", std::string(44, 'A'), "Invalid secure unlock credential key length"},
      // Another valid key: what a vault whose key was rotated since leaves in the store.
      {"rotated key",
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "Failed to unlock with secure unlock credential: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what the round before left in the store. The lock after it makes each round start
    // without a session.
    credentials_->plant("Kitewharf", account, c.secret);
    ASSERT_EQ(run("lock").json, "null");
    const CommandAnswer answer = run("unlock_with_biometric", {{"path", home}});
    // The status reports whether a well-formed 32-byte key is filed, not whether it fits the
    // vault. So the rotated key still counts as configured although opening with it fails.
    const bool decodes = c.want.empty() || c.want.starts_with("Failed to unlock");
    EXPECT_EQ(run("biometric_status", {{"vaultPath", home}}).json,
              decodes ? R"({"configured":true})" : R"({"configured":false})");
    if (c.want.empty()) {
      EXPECT_TRUE(answer.ok) << answer.json;
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_TRUE(json::parse(answer.json).get<std::string>().starts_with(c.want)) << answer.json;
    }
  }
  ASSERT_TRUE(run("unlock", {{"path", home}, {"password", "secure password"}}).ok);
  EXPECT_EQ(run("disable_biometric_unlock").json, "null");
  // The second call finds no credential left and must still succeed.
  EXPECT_EQ(run("disable_biometric_unlock").json, "null");
  EXPECT_FALSE(credentials_->stored("Kitewharf", account));
  ASSERT_EQ(run("lock").json, "null");
  // With no vault open there is no key to file: the command is refused, and the store must stay
  // empty.
  EXPECT_EQ(err("enable_biometric_unlock"), "Vault is locked");
  EXPECT_FALSE(credentials_->stored("Kitewharf", account));
}

// No vault is ever opened here, so the expected texts also fix the order of the checks. A bad
// argument is named first, and "Vault is locked" appears only once the arguments have passed.
TEST_F(AuthCommandsTest, RefusedArguments) {
  struct Case {
    std::string name;
    json args;
    std::string want;
  };
  const std::string home = folder("args");
  // The right number of words, and each of them is in the BIP-39 list, so the checksum is what is
  // left to refuse them.
  const std::string words24 =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon";
  // Some rows need a word. The blank password mixes in U+00A0 and U+3000, so Unicode spaces count
  // as blank too. A single space selects the reading as words, hence 64 hex digits split in half
  // are reported as 2 words. Positions count from 0, so the "x" of "0x" is at 1. 63 digits fail as
  // an odd count, while 62 decode to 31 bytes and fail on length. An empty recovery key next to a
  // bad new password is reported as the password's fault.
  const Case cases[] = {
      {"create_vault",
       {{"path", home}, {"password", " \t\u00a0  \u3000  "}},
       "Master password cannot be empty"},
      {"create_vault",
       {{"path", home}, {"password", "seven77"}},
       "Master password must be at least 8 characters"},
      {"unlock_with_recovery_key",
       {{"path", home}, {"recoveryKeyInput", ""}, {"newPassword", "   "}},
       "New master password cannot be empty"},
      {"unlock_with_recovery_key",
       {{"path", home}, {"recoveryKeyInput", ""}, {"newPassword", "seven77"}},
       "New master password must be at least 8 characters"},
      {"normalize_recovery_key", {{"input", " \n "}}, "Recovery key cannot be empty"},
      {"normalize_recovery_key",
       {{"input", std::string(32, 'a') + " " + std::string(32, 'b')}},
       "Invalid recovery key mnemonic: invalid header: mnemonic must be 24 words, got 2"},
      {"normalize_recovery_key",
       {{"input", words24}},
       "Invalid recovery key mnemonic: invalid header: mnemonic checksum verification failed"},
      {"normalize_recovery_key",
       {{"input", "0x" + std::string(64, 'a')}},
       "Invalid recovery key hex: Invalid character 'x' at position 1"},
      {"normalize_recovery_key",
       {{"input", std::string(63, 'a')}},
       "Invalid recovery key hex: Odd number of digits"},
      {"normalize_recovery_key",
       {{"input", std::string(62, 'a')}},
       "Recovery key must be 32 bytes (64 hex chars or 24 mnemonic words)"},
      {"change_master_password",
       {{"currentPassword", " "}, {"newPassword", "whatever1"}},
       "Current master password cannot be empty"},
      {"change_master_password",
       {{"currentPassword", "x"}, {"newPassword", "short"}},
       "Master password must be at least 8 characters"},
      {"change_master_password",
       {{"currentPassword", "x"}, {"newPassword", "long enough"}},
       "Vault is locked"},
      {"export_backup",
       {{"outputFilePath", "f"}, {"backupPassphrase", "  "}, {"recoveryKeyInput", ""}},
       "Backup passphrase cannot be empty"},
      {"get_backup_reminder_status", json::object(), "Vault is locked"},
      {"restore_vault",
       {{"path", home},
        {"password", "restore pw"},
        {"backupFilePath", folder("missing")},
        {"securityMode", true}},
       "Failed to read backup file " + folder("missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(err(c.name, c.args), c.want);
  }
  EXPECT_EQ(run("lock").json, "null");
}

// A vault survives a failed create or restore only when its recovery key was answered.
TEST_F(AuthCommandsTest, FaultAtEveryStepNeverLosesTheRecoveryKey) {
  // A backup to restore from.
  ASSERT_TRUE(run("create_vault", {{"path", folder("source")}, {"password", "source password"}}).ok);
  // This creation takes the place of the first vault's session, so the export below works on
  // `source2` and must be given the key of `source2`.
  const json source_key = ok("create_vault", {{"path", folder("source2")}, {"password", "source password"}});
  const std::string backup = folder("b.kwbak");
  ASSERT_TRUE(
      run("export_backup",
          {{"outputFilePath", backup}, {"backupPassphrase", "pp"}, {"recoveryKeyInput", source_key["hex"]}})
          .ok);
  ASSERT_TRUE(run("lock").ok);

  // The two commands that write a new vault, each with the arguments for a given target folder.
  struct Road {
    std::string command;
    std::function<json(const std::string&)> args;
  };
  const Road roads[] = {
      {"create_vault",
       [](const std::string& p) {
         return json{{"path", p}, {"password", "new password"}};
       }},
      {"restore_vault",
       [&](const std::string& p) {
         return json{{"path", p},
                     {"password", "new password"},
                     {"backupFilePath", backup},
                     {"backupPassphrase", "pp"},
                     {"securityMode", true}};
       }},
  };
  for (const Road& road : roads) {
    // Round n lets the step with number n fail. Once n is larger than the number of steps, nothing
    // fails, the command succeeds and the loop ends. A step added to a command is thus covered
    // without a change here.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(road.command + " n=" + std::to_string(n));
      // The hooks hold references to these locals, which last for one round. Every round therefore
      // has to call `build` before it runs a command.
      int step = 0;
      bool armed = true;
      // Command steps and the restore's file-write steps share one count.
      build([&](std::string_view) { return armed && ++step == n; },
            [&](AtomicWriteStep) -> Status {
              // A write step fails as an ordinary I/O error, the way a full or broken disk would
              // reach the restore. When `armed` is false the count stands still as well.
              if (armed && ++step == n)
                return tl::unexpected(VaultError::io(std::make_error_code(std::errc::io_error)));
              return {};
            });
      // The parent folder is new in each round too, so the check below can tell whether a failed
      // command also took away the folders it had made.
      const std::string target = folder(road.command + "-" + std::to_string(n) + "/vault");
      // Starts from an empty slot, so that `is_unlocked` answering false after a failure proves
      // that the failed command installed no session.
      ASSERT_EQ(run("lock").json, "null");
      const CommandAnswer answer = run(road.command, road.args(target));
      // The commands after the answer must not run into the fault, or they would fail for a reason
      // that has nothing to do with the vault.
      armed = false;
      if (!answer.ok) {
        EXPECT_FALSE(fs::exists(target)) << answer.json;
        EXPECT_FALSE(fs::exists(fs::path(target).parent_path()));
        EXPECT_EQ(run("is_unlocked").json, "false");
        continue;
      }
      const json reply = json::parse(answer.json);
      // A creation answers the key itself, a restore wraps it in a larger result.
      const json key = road.command == "create_vault" ? reply : reply["new_recovery_key"];
      EXPECT_EQ(run("confirm_recovery_key_saved").json, "null");
      EXPECT_EQ(run("lock").json, "null");
      EXPECT_EQ(run("unlock_with_recovery_key",
                    {{"path", target}, {"recoveryKeyInput", key["hex"]}, {"newPassword", "later password"}})
                    .json,
                "null");
      // Guards against an empty test: if the hooks were no longer called, the first round would
      // succeed at once. A creation must fail at 4 steps or more before it succeeds, a restore at
      // 9 or more.
      EXPECT_GE(n, road.command == "create_vault" ? 5 : 10);
      break;
    }
  }
}

// A vault whose recovery key was never shown (made by the core alone, as by a create killed
// before its answer): the next unlock, by either road, answers a new recovery key in the form
// create_vault answers one, which then recovers the vault; the old key recovers nothing. A key
// answered but never dismissed (the page ended on it) is drawn again at the next unlock, and
// the one answered before stops recovering; once dismissed, a further unlock shows none.
TEST_F(AuthCommandsTest, UnlockShowsANewKeyForOneNeverShown) {
  // The two ways in. The recovery road sets the same password the vault already has, so the rest
  // of the loop can use one password for both.
  struct Road {
    std::string command;
    std::function<json(const std::string& path, const std::string& created_hex)> args;
  };
  const Road roads[] = {
      {"unlock",
       [](const std::string& p, const std::string&) {
         return json{{"path", p}, {"password", "never shown"}};
       }},
      {"unlock_with_recovery_key",
       [](const std::string& p, const std::string& hex) {
         return json{{"path", p}, {"recoveryKeyInput", hex}, {"newPassword", "never shown"}};
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.command);
    const std::string home = folder("unshown-" + road.command);
    const std::string password = "never shown";
    // Filled inside the block below, so that the result of `init_vault` is gone before a command
    // opens the same folder. The text is what remains.
    std::string created_hex;
    {
      auto created =
          vault::init_vault(home, {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()},
                            vault::testing::cheap_kdf_params());
      ASSERT_TRUE(created.has_value()) << format_vault_error(created.error());
      static constexpr char kDigits[] = "0123456789abcdef";
      // High half of the byte first, so 0x3f becomes "3f", the order in which the commands read
      // hex.
      for (const std::uint8_t b : created->recovery_key.span()) {
        created_hex.push_back(kDigits[b >> 4]);
        created_hex.push_back(kDigits[b & 0x0f]);
      }
    }
    const CommandAnswer shown = run(road.command, road.args(home, created_hex));
    ASSERT_TRUE(shown.ok) << shown.json;
    const json info = json::parse(shown.json);
    // A null here would mean that the vault opened without telling anyone that its key had never
    // been shown.
    ASSERT_TRUE(info.is_object()) << shown.json;
    const std::string hex = info["hex"];
    EXPECT_EQ(shown.json,
              R"({"mnemonic":")" + info["mnemonic"].get<std::string>() + R"(","hex":")" + hex + "\"}");
    EXPECT_NE(hex, created_hex);
    EXPECT_EQ(run("is_unlocked").json, "true");
    ASSERT_EQ(run("lock").json, "null");
    // The first drawn key has replaced the one from the creation on disk already, before any
    // confirmation. From this point only the answered key can recover the vault.
    EXPECT_EQ(err("unlock_with_recovery_key",
                  {{"path", home}, {"recoveryKeyInput", created_hex}, {"newPassword", password}}),
              "Failed to recover vault access: recovery key does not match this vault");
    // Not dismissed: the recovery unlock with the answered key draws yet another.
    const CommandAnswer again = run("unlock_with_recovery_key",
                                    {{"path", home}, {"recoveryKeyInput", hex}, {"newPassword", password}});
    ASSERT_TRUE(again.ok) << again.json;
    const json replacing = json::parse(again.json);
    ASSERT_TRUE(replacing.is_object()) << again.json;
    EXPECT_NE(replacing["hex"], hex);
    // Ends the chain of replacements: the key in `replacing` is now the lasting one, and the
    // openings below by key and by password must both answer null.
    EXPECT_EQ(run("confirm_recovery_key_saved").json, "null");
    ASSERT_EQ(run("lock").json, "null");
    EXPECT_EQ(err("unlock_with_recovery_key",
                  {{"path", home}, {"recoveryKeyInput", hex}, {"newPassword", password}}),
              "Failed to recover vault access: recovery key does not match this vault");
    EXPECT_EQ(run("unlock_with_recovery_key",
                  {{"path", home}, {"recoveryKeyInput", replacing["hex"]}, {"newPassword", password}})
                  .json,
              "null");
    ASSERT_EQ(run("lock").json, "null");
    EXPECT_EQ(run("unlock", {{"path", home}, {"password", password}}).json, "null");
    ASSERT_EQ(run("lock").json, "null");
  }
}

// The answer that shows a new vault's recovery key is not the person's having seen it: only the
// page's word does, given while that vault is open. A lock before it leaves the mark, and the
// next unlock draws a key in place of the one answered, which then recovers nothing.
TEST_F(AuthCommandsTest, ARecoveryKeyCountsAsSeenOnlyOnceDismissed) {
  const std::string home = folder("home");
  const json answered = ok("create_vault", {{"path", home}, {"password", "first password"}});
  ASSERT_EQ(run("lock").json, "null");
  // With no session there is no vault the word could belong to. It is refused, and the mark stays,
  // as the key drawn by the next unlock shows.
  EXPECT_EQ(err("confirm_recovery_key_saved"), "Vault is locked");
  const json drawn = ok("unlock", {{"path", home}, {"password", "first password"}});
  ASSERT_TRUE(drawn.is_object()) << drawn;
  EXPECT_NE(drawn["hex"], answered["hex"]);
  EXPECT_EQ(run("confirm_recovery_key_saved").json, "null");
  ASSERT_EQ(run("lock").json, "null");
  // The first answered key may have been written down, but the replacement has taken its place and
  // it must not recover the vault any more.
  EXPECT_EQ(err("unlock_with_recovery_key",
                {{"path", home}, {"recoveryKeyInput", answered["hex"]}, {"newPassword", "second password"}}),
            "Failed to recover vault access: recovery key does not match this vault");
  EXPECT_EQ(run("unlock", {{"path", home}, {"password", "first password"}}).json, "null");
  EXPECT_EQ(run("confirm_recovery_key_saved").json, "null");  // nothing left to clear: no error
}

// The words left on screen past the idle time, then dismissed: the word still counts, the
// vault locks as idle, and the next unlock draws no new key, so the key written down recovers
// the vault. For each answer that shows a key: a create's, an unlock's that draws one, a
// restore's.
TEST_F(AuthCommandsTest, ARecoveryKeyDismissedAfterTheIdleTimeStaysTheVaultsKey) {
  const std::string backup = folder("idle.kwbak");
  // `show` brings about one kind of answer that displays a key and returns that key, leaving the
  // vault in `home` open and the key not yet confirmed.
  struct Road {
    std::string_view name;
    std::string home;
    std::function<json()> show;  // the shown key
  };
  const std::string drawn_home = folder("drawn");
  const Road roads[] = {
      {"create", folder("created"),
       [&] {
         return ok("create_vault", {{"path", folder("created")}, {"password", "first password"}});
       }},
      {"unlock drawing a key", drawn_home,
       [&] {
         ok("create_vault", {{"path", drawn_home}, {"password", "first password"}});
         // Locking without a confirmation keeps the mark, which is what makes the unlock below
         // draw a key.
         run("lock");
         return ok("unlock", {{"path", drawn_home}, {"password", "first password"}});
       }},
      {"restore", folder("restored"),
       [&] {
         // A separate source vault, confirmed before its export. The later confirmation in the
         // loop concerns the restored vault, whose session has replaced this one.
         const json key = ok("create_vault", {{"path", folder("source")}, {"password", "first password"}});
         ok("confirm_recovery_key_saved");
         ok("export_backup", {{"outputFilePath", backup},
                              {"backupPassphrase", "backup words"},
                              {"recoveryKeyInput", key["hex"]}});
         return ok("restore_vault", {{"path", folder("restored")},
                                     {"password", "first password"},
                                     {"backupFilePath", backup},
                                     {"backupPassphrase", "backup words"},
                                     {"securityMode", true}})["new_recovery_key"];
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const json shown = road.show();
    ASSERT_TRUE(shown.is_object() && shown.contains("hex")) << shown;
    // Twice the limit of 300,000 ms, so the session is certainly idle when the word arrives.
    idle_.advance_ms(600'000);  // ten minutes writing the words down
    // The command reports the automatic lock as an error and yet takes the word. The proof comes
    // with the next unlock: had the mark stayed, it would answer a new key and not null.
    EXPECT_EQ(err("confirm_recovery_key_saved"), "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity");
    EXPECT_EQ(run("is_unlocked").json, "false");
    EXPECT_EQ(run("unlock", {{"path", road.home}, {"password", "first password"}}).json, "null")
        << "the unlock replaced the key shown";
    run("lock");
    // Uses the words, the form a person would have copied from the screen.
    EXPECT_EQ(run("unlock_with_recovery_key", {{"path", road.home},
                                               {"recoveryKeyInput", shown["mnemonic"]},
                                               {"newPassword", "second password"}})
                  .json,
              "null");
    run("lock");
  }
}

// The four vault files and their bytes, to show a folder's vault was left alone.
std::map<std::string, std::string> vault_files_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const char* name : {"vault.header", "vault.db", "device.key", "device.exchange.key"}) {
    std::ifstream in(folder / name, std::ios::binary);
    // A missing file gets a text of its own. As an empty string it would look the same as a file
    // that was emptied, and a deletion could pass the comparison.
    files[name] = in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(missing)";
  }
  return files;
}

// Creating and restoring never remove a vault that was there: not in a folder whose mode the
// process cannot change (another user's), not with an empty path (the working folder).
TEST_F(AuthCommandsTest, CreateAndRestoreLeaveAnExistingVaultAlone) {
  const std::string home = folder("shared");
  const json key = ok("create_vault", {{"path", home}, {"password", "first password"}});
  ok("confirm_recovery_key_saved");
  const std::string backup = folder("b.kwbak");
  ASSERT_TRUE(run("export_backup",
                  {{"outputFilePath", backup}, {"backupPassphrase", "pp"}, {"recoveryKeyInput", key["hex"]}})
                  .ok);
  ASSERT_EQ(run("lock").json, "null");
  const auto before = vault_files_of(home);
  const json restore_args = {{"password", "other password"},
                             {"backupFilePath", backup},
                             {"backupPassphrase", "pp"},
                             {"securityMode", true}};
  // Works on a copy, so `restore_args` can serve for both targets.
  const auto restore_into = [&](const std::string& path) {
    json args = restore_args;
    args["path"] = path;
    return args;
  };

  {
    SCOPED_TRACE("the working folder through an empty path");
    // The working folder belongs to the whole process, so it is kept here and put back at the end
    // of the block, before later steps and the removal of the temporary folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(home);
    // Taken as a relative path, the empty text would lead to the vault in the working folder. The
    // command has to stop before it touches a file there, which the comparison of the bytes below
    // confirms.
    EXPECT_EQ(err("create_vault", {{"path", ""}, {"password", "other password"}}),
              "Cannot create directory : No such file or directory");
    EXPECT_EQ(err("restore_vault", restore_into("")),
              "Restore failed with passphrase: io error: No such file or directory");
    fs::current_path(cwd);
    EXPECT_EQ(vault_files_of(home), before);
  }

  SCOPED_TRACE("a folder of another user, writable by this one");
  // Skipping leaves the test at this point, so the part with the empty path has been checked for
  // ordinary users too.
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  // The other user gets every right needed to reach the folder, write into it and read the backup.
  // A refusal can then come only from the vault being there, not from a lack of permission.
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(backup.c_str(), 0644), 0);  // the backup is the owner's alone otherwise
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A process that has given up root cannot take it back, so a child does it and the parent can go
  // on checking. The child sees the fixture as a copy, and the inline task runner means that its
  // commands need no other thread.
  const pid_t child = ::fork();
  // Failed expectations in the child would not reach the parent's test result, so the answers go
  // back through the pipe. The child leaves with `_exit`, which skips destructors; the shared
  // temporary folder is therefore not removed under the parent.
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string answers;
    // The group has to change first, since after `setuid` the process no longer has the right to
    // do it. If either call fails, the answers stay empty and the comparison in the parent fails.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      answers = run("create_vault", {{"path", home}, {"password", "other password"}}).json + "\n" +
                run("restore_vault", restore_into(home)).json;
    }
    (void)!::write(pipe_fds[1], answers.data(), answers.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answers;
  char buffer[512];
  // Reads until the end of the pipe, which comes only when no write end is open. That is why the
  // parent closes its own before this loop; otherwise it would wait forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answers.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Raw answers, so the JSON quotes belong to the expected text. Both commands must notice the
  // existing vault before they write.
  EXPECT_EQ(answers,
            "\"Failed to create vault: invalid header: create target already contains an existing vault\"\n"
            "\"Restore failed with passphrase: invalid header: restore target already contains an existing "
            "vault\"");
  EXPECT_EQ(vault_files_of(home), before);
  // The parent can still open the vault with its first password, and it answers null because the
  // key was confirmed near the start.
  EXPECT_EQ(run("unlock", {{"path", home}, {"password", "first password"}}).json, "null");
}

// A backup or CSV export aimed at one of the open vault's own files is refused, however the
// path is spelt, also once the user has renamed the open vault's folder (when an unlock by the
// old name makes no folder there either), and the vault still opens.
TEST_F(AuthCommandsTest, ExportsRefuseTheVaultsOwnFiles) {
  const std::string home = folder("home");
  const json key = ok("create_vault", {{"path", home}, {"password", "first password"}});
  ok("confirm_recovery_key_saved");
  const auto before = vault_files_of(home);
  // A link outside the vault folder with a harmless name: a check of the spelling alone would let
  // the export overwrite the device key through it.
  fs::create_symlink(fs::path(home) / "device.key", folder("looks-harmless.kwbak"));
  // Tries the three exporting commands on one target. The refusal repeats the path as the caller
  // spelt it, not the resolved one; the audit export names no path at all.
  const auto expect_refused = [&](const std::string& target) {
    SCOPED_TRACE(target);
    EXPECT_EQ(err("export_backup",
                  {{"outputFilePath", target}, {"backupPassphrase", "pp"}, {"recoveryKeyInput", key["hex"]}}),
              "Failed to write backup file " + target + ": the target is one of the open vault's own files");
    EXPECT_EQ(err("export_entries_to_file", {{"path", target}, {"format", "generic_csv"}}),
              "write " + target + ": the target is one of the open vault's own files");
    EXPECT_EQ(err("export_agent_audit", {{"outputPath", target}, {"format", "json"}}),
              "write export file: the target is one of the open vault's own files");
  };
  // Besides the plain name these are a path with a "." part, a link, and the name SQLite uses for
  // its rollback journal. The journal need not exist at that moment, so the refusal cannot depend
  // on finding a file there.
  for (const std::string& target :
       std::vector<std::string>{home + "/vault.header", home + "/./vault.db", folder("looks-harmless.kwbak"),
                                home + "/vault.db-journal"}) {
    expect_refused(target);
  }
  const std::string renamed = folder("renamed");
  // The session was opened under the old name and stays open. The check must recognise the vault's
  // files at their new place, where comparing with the path given at unlock would find nothing.
  fs::rename(home, renamed);
  for (const std::string& target :
       std::vector<std::string>{renamed + "/vault.header", renamed + "/vault.db"}) {
    expect_refused(target);
  }
  // An unlock by the old name fails and makes no folder there.
  EXPECT_FALSE(run("unlock", {{"path", home}, {"password", "first password"}}).ok);
  // A folder made here would stand in the way of the rename back below, and would look like an
  // empty vault location to the user.
  EXPECT_FALSE(fs::exists(home));
  EXPECT_EQ(vault_files_of(renamed), before);
  fs::rename(renamed, home);
  EXPECT_EQ(vault_files_of(home), before);
  EXPECT_EQ(run("lock").json, "null");
  EXPECT_EQ(run("unlock", {{"path", home}, {"password", "first password"}}).json, "null");
}

// An export to a symbolic link writes the file the link names (on another disk, say) and
// leaves the link in place: absolute and relative links, a chain of two, and a link whose
// file does not exist yet. No temporary file stays on either side.
TEST_F(AuthCommandsTest, ExportsThroughALinkWriteTheFileItNames) {
  const json key = ok("create_vault", {{"path", folder("home")}, {"password", "first password"}});
  // One entry, so that the CSV export has a name to look for in the file it wrote.
  ASSERT_TRUE(
      run("import_entries", {{"format", "generic_csv"}, {"content", "title,password\nmail,secret\n"}}).ok);
  // Two folders play the two sides of a link: `disk` holds the real files, `out` holds the links.
  // Both are searched for leftovers at the end.
  const fs::path disk = folder("disk");
  const fs::path out = folder("out");
  fs::create_directories(disk);
  fs::create_directories(out);
  struct Case {
    std::string name;
    fs::path link_to;  // as written into the link
    bool existing;
  };
  // A relative link counts from the folder it lies in, so `../disk/relative` inside `out` means
  // `disk/relative`. The chain runs from `link-chain` to `chain-middle` to `disk/chain`.
  const std::vector<Case> cases = {{"absolute", disk / "absolute", true},
                                   {"relative", fs::path("..") / "disk" / "relative", true},
                                   {"chain", out / "chain-middle", true},
                                   {"not yet there", disk / "new", false}};
  fs::create_symlink(disk / "chain", out / "chain-middle");
  for (const char* command : {"export_backup", "export_entries_to_file", "export_agent_audit"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + ", " + c.name);
      const fs::path link = out / ("link-" + c.name);
      fs::path file = c.link_to.is_absolute() ? c.link_to : out / c.link_to;
      // For the chain, `link_to` names the middle link, so the file at its end has to be set by
      // hand.
      if (c.name == "chain") file = disk / "chain";
      // Each command starts afresh. `fs::remove` takes away the link and not its target, and does
      // nothing when the path is not there.
      fs::remove(link);
      fs::remove(file);
      if (c.existing) std::ofstream(file) << "the older copy";
      fs::create_symlink(c.link_to, link);
      CommandAnswer answer;
      if (std::string_view(command) == "export_backup") {
        answer = run(command, {{"outputFilePath", link.string()},
                               {"backupPassphrase", "pp"},
                               {"recoveryKeyInput", key["hex"]}});
      } else if (std::string_view(command) == "export_entries_to_file") {
        answer = run(command, {{"path", link.string()}, {"format", "generic_csv"}});
      } else {
        answer = run(command, {{"outputPath", link.string()}, {"format", "json"}});
      }
      ASSERT_TRUE(answer.ok) << answer.json;
      // Renaming a finished temporary file over the given path would turn the link into a regular
      // file and leave the real file as it was. This and the content check below catch both halves
      // of that mistake.
      ASSERT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), c.link_to);
      std::ifstream in(file, std::ios::binary);
      const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_FALSE(written.empty());
      EXPECT_NE(written, "the older copy");
      if (std::string_view(command) == "export_entries_to_file") {
        EXPECT_NE(written.find("mail"), std::string::npos);
      }
      // Owner-only also where an older file with wider rights was replaced, since that file was
      // made with the usual permissions of a new stream.
      EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  for (const fs::path& where : {disk, out}) {
    for (const auto& item : fs::directory_iterator(where)) {
      EXPECT_EQ(item.path().filename().string().find(".tmp"), std::string::npos) << item.path();
    }
  }
}

// Every file the lifecycle and export commands write is the owner's alone, also under a
// permissive umask and over an existing file that others could read, and no temporary file
// stays behind.
TEST_F(AuthCommandsTest, EveryWrittenFileIsOwnerOnly) {
  // The umask holds for the whole process, so the former value is put back once the commands are
  // done. With 022 a file would come out as 0644 and a folder as 0755 unless the commands set the
  // mode themselves.
  const mode_t old_umask = ::umask(022);
  const std::string home = folder("made/home");
  const json key = ok("create_vault", {{"path", home}, {"password", "first password"}});
  ASSERT_TRUE(
      run("import_entries", {{"format", "generic_csv"}, {"content", "title,password\nmail,secret\n"}}).ok);
  ASSERT_TRUE(run("change_master_password",
                  {{"currentPassword", "first password"}, {"newPassword", "second password"}})
                  .ok);
  fs::create_directories(folder("out"));
  // Existing targets that everybody can read. Writing into them in place would keep 0644, so the
  // exports over them must end with the narrower mode.
  for (const char* name : {"old.kwbak", "old.csv", "old.json"}) {
    std::ofstream(folder("out") + "/" + name) << "readable by all";
    fs::permissions(folder("out") + "/" + name, fs::perms(0644));
  }
  for (const char* name : {"new.kwbak", "old.kwbak"}) {
    ASSERT_TRUE(run("export_backup", {{"outputFilePath", folder("out") + "/" + name},
                                      {"backupPassphrase", "pp"},
                                      {"recoveryKeyInput", key["hex"]}})
                    .ok);
  }
  for (const char* name : {"new.csv", "old.csv"}) {
    ASSERT_TRUE(
        run("export_entries_to_file", {{"path", folder("out") + "/" + name}, {"format", "generic_csv"}}).ok);
  }
  for (const char* name : {"new.json", "old.json"}) {
    ASSERT_TRUE(
        run("export_agent_audit", {{"outputPath", folder("out") + "/" + name}, {"format", "json"}}).ok);
  }
  // Reads the export that went over the older file, which also shows that nothing of the former
  // content spoils the backup.
  ASSERT_TRUE(run("restore_vault", {{"path", folder("restored/home")},
                                    {"password", "restored password"},
                                    {"backupFilePath", folder("out") + "/old.kwbak"},
                                    {"backupPassphrase", "pp"},
                                    {"securityMode", true}})
                  .ok);
  // Closes the open vault before its folder is walked, so the files are checked in their settled
  // state.
  ASSERT_EQ(run("lock").json, "null");
  ::umask(old_umask);

  std::size_t files = 0;
  // The vault folders themselves are 0700, which the walk below does not cover because it skips
  // whatever is not a regular file.
  for (const fs::path& vault_folder : {fs::path(home), fs::path(folder("restored/home"))}) {
    EXPECT_EQ(fs::status(vault_folder).permissions(), fs::perms::owner_all) << vault_folder;
  }
  for (const auto& item : fs::recursive_directory_iterator(dir_.path())) {
    // The configuration file (the last vault's path, no secret) is made 0644 on purpose.
    if (!item.is_regular_file() || item.path().filename() == "config.json") continue;
    ++files;
    const std::string name = item.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << item.path();
    EXPECT_EQ(name.find(".kw-build-"), std::string::npos) << item.path();
    EXPECT_EQ(item.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << item.path();
  }
  // Keeps the loop from passing on an empty or half-filled folder: 2 × 4 + 6 = 14. It is a lower
  // bound, so further files are allowed as long as they met the checks above.
  EXPECT_GE(files, 14u);  // two vaults of four files, six exports
}

}  // namespace
}  // namespace kitewharf::app
