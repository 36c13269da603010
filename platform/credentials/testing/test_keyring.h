#pragma once
// Test support: locking and unlocking the default keyring of the private gnome-keyring-daemon
// that the keyring test entries start (with_test_keyring.sh), so that a test can watch the
// credential store and the secure unlock commands with the keyring in either state. Unlocking
// uses the daemon's own password unlock, so no prompt is shown.

#include <string>
#include <string_view>

namespace kitewharf::platform::testing {

// The test keyring's password (with_test_keyring.sh unlocks the login keyring with it).
inline constexpr std::string_view kTestKeyringPassword = "kw-test-keyring";

// Whether the test entry's private keyring is there (KW_KEYRING_TEST is set).
[[nodiscard]] bool test_keyring_available();

// Lock / unlock the default collection; an empty text on success, else what failed.
[[nodiscard]] std::string lock_default_keyring();
[[nodiscard]] std::string unlock_default_keyring(std::string_view password = kTestKeyringPassword);

}  // namespace kitewharf::platform::testing
