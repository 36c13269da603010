// The Secret Service backend against a real gnome-keyring-daemon on a private session bus
// (the ctest entry starts both, with_test_keyring.sh); skipped when no session bus is given.
#include <gtest/gtest.h>

#include "platform/credentials/libsecret_store.h"
#include "platform/credentials/testing/test_keyring.h"

namespace kitewharf::platform {
namespace {

TEST(LibsecretCredentialStore, RoundTripOnTheSessionKeyring) {
  if (!testing::test_keyring_available()) GTEST_SKIP() << "needs the dbus-run-session test entry";
  LibsecretCredentialStore store;
  const std::string account = "vault:/tmp/kw libsecret/ä";
  (void)store.remove("Kitewharf", account);
  ASSERT_EQ(store.read("Kitewharf", account).error().text, "No matching entry found in secure storage");
  ASSERT_TRUE(store.write("Kitewharf", account, "first secret").has_value());
  ASSERT_TRUE(store.write("Kitewharf", account, "second secret").has_value());
  EXPECT_EQ(store.read("Kitewharf", account).value(), "second secret");
  EXPECT_EQ(store.read("Kitewharf", account + "/").error().kind, CredentialErrorKind::NoEntry);
  EXPECT_EQ(store.read("Other", account).error().kind, CredentialErrorKind::NoEntry);
  ASSERT_TRUE(store.remove("Kitewharf", account).has_value());
  EXPECT_EQ(store.remove("Kitewharf", account).error().kind, CredentialErrorKind::NoEntry);
  EXPECT_EQ(store.read("Kitewharf", account).error().kind, CredentialErrorKind::NoEntry);
  EXPECT_EQ(store.write("Kitewharf", std::string(513, 'a'), "s").error().text,
            "Attribute 'username' is longer than platform limit of 512 chars");
}

// A locked keyring is told apart from a missing entry: the entry is neither read nor deleted
// while its keyring stays locked, and is all there once the keyring is unlocked again.
TEST(LibsecretCredentialStore, LockedKeyringIsNoMissingEntry) {
  if (!testing::test_keyring_available()) GTEST_SKIP() << "needs the dbus-run-session test entry";
  LibsecretCredentialStore store;
  const std::string account = "vault:/tmp/kw locked keyring";
  ASSERT_TRUE(store.write("Kitewharf", account, "kept secret").has_value());
  ASSERT_EQ(testing::lock_default_keyring(), "");
  const std::string locked =
      "Couldn't access platform secure storage: the keyring holding the entry is locked";
  const auto read = store.read("Kitewharf", account);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, CredentialErrorKind::NoStorageAccess);
  EXPECT_EQ(read.error().text, locked);
  const auto removed = store.remove("Kitewharf", account);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, CredentialErrorKind::NoStorageAccess);
  EXPECT_EQ(removed.error().text, locked);
  // An entry that does not exist is still missing while the keyring is locked.
  EXPECT_EQ(store.read("Kitewharf", account + " other").error().kind, CredentialErrorKind::NoEntry);
  EXPECT_EQ(store.remove("Kitewharf", account + " other").error().kind, CredentialErrorKind::NoEntry);

  ASSERT_EQ(testing::unlock_default_keyring(), "");
  EXPECT_EQ(store.read("Kitewharf", account).value(), "kept secret");
  ASSERT_TRUE(store.remove("Kitewharf", account).has_value());
  EXPECT_EQ(store.read("Kitewharf", account).error().kind, CredentialErrorKind::NoEntry);
}

}  // namespace
}  // namespace kitewharf::platform
