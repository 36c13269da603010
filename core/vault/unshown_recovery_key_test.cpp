// The mark of a recovery key never shown, on real vault folders: a create sets it, an unlock's
// replacement of the key leaves it until it is cleared, and a vault without it is left alone.
#include "core/vault/unshown_recovery_key.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/vault/create.h"
#include "core/vault/open.h"
#include "core/vault/testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkPassword = "mark test password";

std::span<const std::uint8_t> password_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(kMarkPassword.data()), kMarkPassword.size()};
}

std::span<const std::uint8_t, 32> span_of(const crypto::SecretBytes& key) {
  return std::span<const std::uint8_t, 32>(key.data(), 32);
}

std::vector<char> header_bytes(const fs::path& folder) {
  std::ifstream in(folder / records::kVaultHeaderFileName, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UnshownRecoveryKeyTest, ANewVaultKeepsItsMarkUntilTheShownKeyIsCleared) {
  kitewharf::testing::TempDir dir{"kw-unshown-key-"};
  const fs::path folder = dir.path() / "vault";
  crypto::SecretBytes created_key;
  {
    auto created = init_vault(folder, password_bytes(), testing::cheap_kdf_params());
    ASSERT_TRUE(created.has_value()) << format_vault_error(created.error());
    EXPECT_TRUE(recovery_key_unshown(created->vault).value_or(false));
    created_key = std::move(created->recovery_key);
  }

  // An unlock's replacement: the new key is on disk, the old one opens nothing, the mark stays.
  crypto::SecretBytes fresh_key;
  {
    auto opened = open_vault(folder, password_bytes());
    ASSERT_TRUE(opened.has_value()) << format_vault_error(opened.error());
    EXPECT_TRUE(recovery_key_unshown(*opened).value_or(false));
    auto fresh = replace_unshown_recovery_key(*opened);
    ASSERT_TRUE(fresh.has_value() && fresh->has_value());
    fresh_key = std::move(**fresh);
    EXPECT_TRUE(recovery_key_unshown(*opened).value_or(false));
  }
  auto stale = unlock_vault_with_recovery_key(folder, span_of(created_key));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), VaultError::Kind::RecoveryKeyMismatch);
  {
    auto recovered = unlock_vault_with_recovery_key(folder, span_of(fresh_key));
    ASSERT_TRUE(recovered.has_value()) << format_vault_error(recovered.error());
    EXPECT_TRUE(recovery_key_unshown(*recovered).value_or(false));
    ASSERT_TRUE(clear_recovery_key_unshown(*recovered));
  }

  // Cleared: nothing is replaced any more, the header stays byte for byte.
  const std::vector<char> before = header_bytes(folder);
  auto opened = open_vault(folder, password_bytes());
  ASSERT_TRUE(opened.has_value()) << format_vault_error(opened.error());
  EXPECT_FALSE(recovery_key_unshown(*opened).value_or(true));
  auto none = replace_unshown_recovery_key(*opened);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(header_bytes(folder), before);
}

}  // namespace
}  // namespace kitewharf::vault
