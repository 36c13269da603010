// Secure unlock through the dispatcher against the real Secret Service: a private
// gnome-keyring-daemon that the ctest entry starts (with_test_keyring.sh), with the login
// keyring unlocked, locked, and holding no credential. Skipped outside that entry.
#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "core/vault/testing/cheap_kdf.h"
#include "platform/credentials/testing/test_keyring.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

using nlohmann::json;

class SecureUnlockOnKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::test_keyring_available()) GTEST_SKIP() << "needs the keyring test entry";
    AuthPlaces auth;  // no credential store given: the Secret Service
    auth.kdf = vault::testing::cheap_kdf_params();
    auth.backup_kdf = vault::testing::cheap_kdf_params();
    add_all_commands(dispatcher_, CommandPlaces{SettingsPlaces{std::nullopt}, {}, std::move(auth)});
  }

  CommandAnswer run(std::string name, json args = json::object()) {
    CommandAnswer answer;
    EXPECT_TRUE(dispatcher_.invoke_handler(CommandCall{std::move(name), CommandPayload(std::move(args)),
                                                       [&](CommandAnswer a) { answer = std::move(a); }}));
    return answer;
  }
  std::string err(std::string name, json args = json::object()) {
    const CommandAnswer a = run(std::move(name), std::move(args));
    EXPECT_FALSE(a.ok) << a.json;
    return json::parse(a.json).get<std::string>();
  }

  kitewharf::testing::TempDir dir_{"kw-secure-unlock-"};
  AppState state_;
  Dispatcher dispatcher_{state_, [](std::function<void()> task) { task(); }};
};

TEST_F(SecureUnlockOnKeyring, UnlockedLockedAndAbsent) {
  const std::string home = (dir_.path() / "vault").string();
  const json path = {{"path", home}};
  ASSERT_TRUE(run("create_vault", {{"path", home}, {"password", "keyring password"}}).ok);
  ASSERT_EQ(run("confirm_recovery_key_saved").json, "null");  // the person saw the key

  // Absent: disabling is no error, unlocking names the missing entry.
  EXPECT_EQ(run("disable_biometric_unlock").json, "null");
  EXPECT_EQ(err("unlock_with_biometric", path),
            "No secure unlock credential found: No matching entry found in secure storage");

  // Unlocked keyring: stored, then opens the vault without the password.
  ASSERT_EQ(run("enable_biometric_unlock").json, "null");
  EXPECT_EQ(run("biometric_status", {{"vaultPath", home}}).json, R"({"configured":true})");
  ASSERT_EQ(run("lock").json, "null");
  ASSERT_EQ(run("unlock_with_biometric", path).json, "null");

  // Locked keyring: disabling fails and claims nothing; the credential is kept.
  ASSERT_EQ(platform::testing::lock_default_keyring(), "");
  const std::string locked =
      "Couldn't access platform secure storage: the keyring holding the entry is locked";
  EXPECT_EQ(err("disable_biometric_unlock"), "Failed to clear secure unlock credential: " + locked);
  EXPECT_EQ(run("biometric_status", {{"vaultPath", home}}).json, R"({"configured":false})");
  ASSERT_EQ(run("lock").json, "null");
  EXPECT_EQ(err("unlock_with_biometric", path), "No secure unlock credential found: " + locked);

  // Unlocked again: the credential that could not be cleared still opens the vault.
  ASSERT_EQ(platform::testing::unlock_default_keyring(), "");
  ASSERT_EQ(run("unlock_with_biometric", path).json, "null");
  EXPECT_EQ(run("disable_biometric_unlock").json, "null");
  EXPECT_EQ(run("biometric_status", {{"vaultPath", home}}).json, R"({"configured":false})");
  ASSERT_EQ(run("lock").json, "null");
  EXPECT_EQ(err("unlock_with_biometric", path),
            "No secure unlock credential found: No matching entry found in secure storage");
}

}  // namespace
}  // namespace kitewharf::app
