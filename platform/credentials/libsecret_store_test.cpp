// The Secret Service backend against a real gnome-keyring-daemon on a private session bus
// (the ctest entry starts both); skipped when no session bus is given.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/credentials/libsecret_store.h"

namespace kitewharf::platform {
namespace {

TEST(LibsecretCredentialStore, RoundTripOnTheSessionKeyring) {
  if (std::getenv("KW_KEYRING_TEST") == nullptr) GTEST_SKIP() << "needs the dbus-run-session test entry";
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

}  // namespace
}  // namespace kitewharf::platform
