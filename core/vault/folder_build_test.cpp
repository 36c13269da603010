#include "core/vault/folder_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/records/header.h"
#include "core/testing/temp_dir.h"
#include "core/vault/create.h"
#include "core/vault/open.h"
#include "core/vault/testing/cheap_kdf.h"

namespace kitewharf::vault {
namespace {

namespace fs = std::filesystem;
using kitewharf::testing::TempDir;

constexpr std::string_view kPassword = "correct horse battery";
const std::vector<std::string> kVaultFiles{"device.key", "device.exchange.key", "vault.db", "vault.header"};

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

// A folder "shared" holding a notes file, beside which a killed create left its staging
// folder: a real vault's four files, `moved` of them already linked into "shared" under their
// final names and the rest under the build's link names.
struct KilledPlacement {
  explicit KilledPlacement(const std::vector<std::string>& moved, const fs::path& root)
      : target(root / "shared") {
    fs::create_directories(target);
    std::ofstream(target / "notes.txt") << "not a vault file";
    {
      auto made = init_vault(root / "made", bytes(kPassword), testing::cheap_kdf_params());
      EXPECT_TRUE(made.has_value());
    }
    staging = root / ".shared.kw-build-Ab3xYz";
    fs::rename(root / "made", staging);
    for (const std::string& file : kVaultFiles) {
      const bool in_place = std::find(moved.begin(), moved.end(), file) != moved.end();
      fs::create_hard_link(staging / file, target / (in_place ? file : "." + file + ".Ab3xYz"));
    }
  }
  fs::path target;
  fs::path staging;
};

// A commit killed before the header arrived leaves a folder that holds no vault: the next open
// answers as for a folder without one, the next create makes one; either way the killed build's
// files are gone and the folder's own file stays. A file that is not the build's own is kept.
TEST(VaultFolderBuildTest, KilledPlacementIsNoVaultAndTheNextWayInClearsIt) {
  struct Case {
    std::string name;
    std::vector<std::string> moved;
    bool create_next;  // else open
  };
  const std::vector<Case> cases{
      {"nothing moved, open", {}, false},
      {"keys moved, open", {"device.key", "device.exchange.key"}, false},
      {"all but the header moved, open", {"device.key", "device.exchange.key", "vault.db"}, false},
      {"all but the header moved, create", {"device.key", "device.exchange.key", "vault.db"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kw-folder-build-");
    const KilledPlacement killed(c.moved, dir.path());
    if (c.create_next) {
      auto created = init_vault(killed.target, bytes(kPassword), testing::cheap_kdf_params());
      ASSERT_TRUE(created.has_value()) << format_vault_error(created.error());
      EXPECT_EQ(names_in(killed.target),
                (std::set<std::string>{"notes.txt", "device.key", "device.exchange.key", "vault.db",
                                       "vault.header"}));
    } else {
      auto opened = open_vault(killed.target, bytes(kPassword));
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind(), VaultError::Kind::Io);
      EXPECT_EQ(names_in(killed.target), std::set<std::string>{"notes.txt"});
    }
    EXPECT_FALSE(fs::exists(killed.staging));
  }

  // A vault.db of the folder's own (not the staging folder's file) is never taken.
  TempDir dir("kw-folder-build-");
  const KilledPlacement killed({"device.key"}, dir.path());
  fs::copy_file(killed.staging / "vault.db", killed.target / "vault.db");
  EXPECT_FALSE(open_vault(killed.target, bytes(kPassword)).has_value());
  EXPECT_EQ(names_in(killed.target), (std::set<std::string>{"notes.txt", "vault.db"}));
  auto refused = init_vault(killed.target, bytes(kPassword), testing::cheap_kdf_params());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(format_vault_error(refused.error()),
            "invalid header: create target already contains an existing vault");
}

// A kill after the header arrived leaves a whole vault and a staging folder holding further
// names of the vault's files. After the header is rewritten (a password change: a new file), the
// staging folder's header is no longer the target's, yet the vault's database and keys still
// are the staging folder's files: clearing the leftover must keep every one of them.
TEST(VaultFolderBuildTest, LeftoverBesideAWholeVaultKeepsTheVault) {
  TempDir dir("kw-folder-build-");
  const KilledPlacement killed(kVaultFiles, dir.path());
  std::ifstream old_header(killed.target / "vault.header", std::ios::binary);
  const std::string old_header_bytes{std::istreambuf_iterator<char>(old_header), {}};
  {
    auto opened = open_vault(killed.target, bytes(kPassword));
    ASSERT_TRUE(opened.has_value()) << format_vault_error(opened.error());
    ASSERT_TRUE(records::rewrap_vault_key(opened->header, opened->header_path(), opened->key,
                                          bytes("another password")));
  }
  // A staging folder as the kill left it (the open may have cleared the first one already).
  fs::remove_all(killed.staging);
  fs::create_directories(killed.staging);
  for (const char* file : {"device.key", "device.exchange.key", "vault.db"})
    fs::create_hard_link(killed.target / file, killed.staging / file);
  std::ofstream(killed.staging / "vault.header", std::ios::binary) << old_header_bytes;

  auto refused = init_vault(killed.target, bytes(kPassword), testing::cheap_kdf_params());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(format_vault_error(refused.error()),
            "invalid header: create target already contains an existing vault");
  EXPECT_FALSE(fs::exists(killed.staging));
  auto reopened = open_vault(killed.target, bytes("another password"));
  EXPECT_TRUE(reopened.has_value()) << format_vault_error(reopened.error());
}

// A commit whose move into a folder with other files fails part-way (here a folder in the way of
// one key file's name) takes back the files it had placed: the folder is as it was.
TEST(VaultFolderBuildTest, FailedPlacementTakesBackWhatItPlaced) {
  TempDir dir("kw-folder-build-");
  const fs::path target = dir.path() / "shared";
  fs::create_directories(target / "device.exchange.key");
  std::ofstream(target / "device.exchange.key" / "inside") << "in the way";
  std::ofstream(target / "notes.txt") << "not a vault file";

  auto created = init_vault(target, bytes(kPassword), testing::cheap_kdf_params());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), VaultError::Kind::Io);
  EXPECT_EQ(names_in(target), (std::set<std::string>{"device.exchange.key", "notes.txt"}));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"shared"});
}

}  // namespace
}  // namespace kitewharf::vault
