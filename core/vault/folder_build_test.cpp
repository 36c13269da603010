#include "core/vault/folder_build.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/records/header.h"
#include "core/vault/create.h"
#include "core/vault/open.h"
#include "core/vault/testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault {
namespace {

namespace fs = std::filesystem;
using kitewharf::testing::TempDir;

constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kExistingVault =
    "invalid header: create target already contains an existing vault";
const std::vector<std::string> kVaultFiles{"device.key", "device.exchange.key", "vault.db", "vault.header"};

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Result<CreatedVault> create(const fs::path& folder) {
  return init_vault(folder, bytes(kPassword), testing::cheap_kdf_params());
}

// A staging folder "<where>/.<name>.kw-build-<id>" as a build makes it - its marker, and in
// its vault folder a real vault's four files - whose build was killed.
fs::path leftover_build(const fs::path& where, const std::string& name, const std::string& id,
                        const fs::path& scratch) {
  {
    auto made = create(scratch);
    EXPECT_TRUE(made.has_value());
  }
  const fs::path staging = where / ("." + name + ".kw-build-" + id);
  fs::create_directories(staging);
  std::ofstream(staging / (".kw-build-" + id)) << build_marker_text(staging.filename().string());
  fs::rename(scratch, staging / "vault");
  return staging;
}

// A folder "shared" holding a notes file, into which a killed create had hard-linked `moved` of
// its files under their final names when it was killed.
struct KilledPlacement {
  KilledPlacement(const std::vector<std::string>& moved, const fs::path& root) : target(root / "shared") {
    fs::create_directories(target);
    std::ofstream(target / "notes.txt") << "not a vault file";
    staging = leftover_build(target, "shared", "Ab3xYz", root / "made");
    for (const std::string& file : moved) fs::create_hard_link(staging / "vault" / file, target / file);
  }
  fs::path target;
  fs::path staging;
};

// A commit killed before the header arrived leaves a folder that holds no vault: an open
// answers as for a folder without one and removes nothing (no clean-up on a failed open); the
// next create takes the killed build's files away and makes its vault. A file that is not the
// build's own is kept.
TEST(VaultFolderBuildTest, KilledPlacementIsNoVaultAndTheNextBuildClearsIt) {
  const std::vector<std::vector<std::string>> cases{
      {}, {"device.key", "device.exchange.key"}, {"device.key", "device.exchange.key", "vault.db"}};
  for (const auto& moved : cases) {
    SCOPED_TRACE(std::to_string(moved.size()) + " moved");
    TempDir dir("kw-folder-build-");
    const KilledPlacement killed(moved, dir.path());
    const std::set<std::string> before = names_in(killed.target);
    auto opened = open_vault(killed.target, bytes(kPassword));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), VaultError::Kind::Io);
    EXPECT_EQ(names_in(killed.target), before);

    auto created = create(killed.target);
    ASSERT_TRUE(created.has_value()) << format_vault_error(created.error());
    created->placed.finish();
    EXPECT_EQ(names_in(killed.target),
              (std::set<std::string>{"notes.txt", "device.key", "device.exchange.key", "vault.db",
                                     "vault.header"}));
  }

  // A vault.db of the folder's own (not the staging folder's file) is never taken.
  TempDir dir("kw-folder-build-");
  const KilledPlacement killed({"device.key"}, dir.path());
  fs::copy_file(killed.staging / "vault" / "vault.db", killed.target / "vault.db");
  auto refused = create(killed.target);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(format_vault_error(refused.error()), kExistingVault);
  EXPECT_EQ(names_in(killed.target), (std::set<std::string>{"notes.txt", "vault.db"}));
}

// A kill after the header arrived leaves a whole vault and a staging folder holding further
// names of its files. After the header is rewritten (a password change: a new file) the staging
// folder's header is no longer the target's, yet the database and keys still are the staging
// folder's files: clearing the leftover must keep every one of them.
TEST(VaultFolderBuildTest, LeftoverBesideAWholeVaultKeepsTheVault) {
  TempDir dir("kw-folder-build-");
  const KilledPlacement killed(kVaultFiles, dir.path());
  const std::string old_header = read_text(killed.target / "vault.header");
  {
    auto opened = open_vault(killed.target, bytes(kPassword));
    ASSERT_TRUE(opened.has_value()) << format_vault_error(opened.error());
    ASSERT_TRUE(records::rewrap_vault_key(opened->header, opened->header_path(), opened->key,
                                          bytes("another password")));
  }
  // A staging folder as the kill left it (the successful open cleared the first one).
  EXPECT_FALSE(fs::exists(killed.staging));
  fs::create_directories(killed.staging / "vault");
  std::ofstream(killed.staging / ".kw-build-Ab3xYz") << build_marker_text(killed.staging.filename().string());
  for (const char* file : {"device.key", "device.exchange.key", "vault.db"})
    fs::create_hard_link(killed.target / file, killed.staging / "vault" / file);
  std::ofstream(killed.staging / "vault" / "vault.header", std::ios::binary) << old_header;

  auto refused = create(killed.target);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(format_vault_error(refused.error()), kExistingVault);
  EXPECT_FALSE(fs::exists(killed.staging));
  auto reopened = open_vault(killed.target, bytes("another password"));
  EXPECT_TRUE(reopened.has_value()) << format_vault_error(reopened.error());
}

// The decisive step never replaces a name: whatever took a vault file's name between begin and
// commit (another build's vault, a user's file) fails the commit with the existing-vault text,
// stays as it was, and what this commit had placed is taken back. The same for a target that
// did not exist at begin and was made meanwhile.
TEST(VaultFolderBuildTest, CommitNeverReplacesANameAndTakesBackWhatItPlaced) {
  TempDir dir("kw-folder-build-");
  {
    auto source = create(dir.path() / "source");
    ASSERT_TRUE(source.has_value());
  }
  const auto staged_build = [&](const fs::path& target) {
    auto build = VaultFolderBuild::begin(target, "create target already contains an existing vault");
    EXPECT_TRUE(build.has_value());
    for (const std::string& file : kVaultFiles)
      fs::copy_file(dir.path() / "source" / file, build->staging() / file);
    return std::move(*build);
  };
  for (const std::string& taken : kVaultFiles) {
    SCOPED_TRACE(taken);
    const fs::path target = dir.path() / ("shared-" + taken);
    fs::create_directories(target);
    std::ofstream(target / "notes.txt") << "not a vault file";
    VaultFolderBuild build = staged_build(target);
    std::ofstream(target / taken) << "someone else's";
    const Status committed = build.commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(format_vault_error(committed.error()), kExistingVault);
    build.discard();
    EXPECT_EQ(names_in(target), (std::set<std::string>{"notes.txt", taken}));
    EXPECT_EQ(read_text(target / taken), "someone else's");
  }

  const fs::path target = dir.path() / "made-meanwhile";
  VaultFolderBuild build = staged_build(target);
  fs::create_directories(target);
  std::ofstream(target / "theirs") << "someone else's";
  const Status committed = build.commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(format_vault_error(committed.error()), kExistingVault);
  build.discard();
  EXPECT_EQ(names_in(target), std::set<std::string>{"theirs"});
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"source", "made-meanwhile", "shared-device.key",
                                   "shared-device.exchange.key", "shared-vault.db", "shared-vault.header"}));
}

// A folder the user made is filled, never replaced: it keeps its inode and its extended
// attributes. A user's own device key file in it is never replaced: the folder is refused as
// one holding a vault's file, and the file keeps its bytes.
TEST(VaultFolderBuildTest, UserFolderIsFilledAndItsKeyFilesAreNeverReplaced) {
  TempDir dir("kw-folder-build-");
  const fs::path mine = dir.path() / "mine";
  fs::create_directories(mine);
  const bool with_xattr = ::setxattr(mine.c_str(), "user.kitewharf-test", "kept", 4, 0) == 0;
  struct stat before {};
  ASSERT_EQ(::stat(mine.c_str(), &before), 0);
  {
    auto created = create(mine);
    ASSERT_TRUE(created.has_value()) << format_vault_error(created.error());
  }
  struct stat after {};
  ASSERT_EQ(::stat(mine.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(names_in(mine), std::set<std::string>(kVaultFiles.begin(), kVaultFiles.end()));
  if (with_xattr) {
    char value[8] = {};
    EXPECT_EQ(::getxattr(mine.c_str(), "user.kitewharf-test", value, sizeof value), 4);
    EXPECT_EQ(std::string_view(value, 4), "kept");
  }
  EXPECT_TRUE(open_vault(mine, bytes(kPassword)).has_value());

  for (const char* file : {"device.key", "device.exchange.key"}) {
    SCOPED_TRACE(file);
    const fs::path folder = dir.path() / ("with-" + std::string(file));
    fs::create_directories(folder);
    std::ofstream(folder / file) << "the user's own key";
    auto refused = create(folder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(format_vault_error(refused.error()), kExistingVault);
    EXPECT_EQ(names_in(folder), std::set<std::string>{file});
    EXPECT_EQ(read_text(folder / file), "the user's own key");
  }
}

// An empty folder that is a mount point cannot be renamed over: the vault is built inside it.
// The mount lives in a mount namespace of a child process of its own.
TEST(VaultFolderBuildTest, VaultIsCreatedOntoAnEmptyMountPoint) {
  TempDir dir("kw-folder-build-");
  const fs::path point = dir.path() / "mounted";
  fs::create_directories(point);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kw-test", point.c_str(), "tmpfs", 0, "mode=0700") != 0) {
      ::_exit(77);
    }
    struct stat mounted {};
    ::stat(point.c_str(), &mounted);
    int code = 0;
    {
      auto created = create(point);
      if (!created) {
        code = 1;
      } else {
        created->placed.finish();
        struct stat header {};
        if (::stat((point / "vault.header").c_str(), &header) != 0 || header.st_dev != mounted.st_dev)
          code = 2;
        if (names_in(point) != std::set<std::string>(kVaultFiles.begin(), kVaultFiles.end())) code = 3;
      }
    }
    if (code == 0 && !open_vault(point, bytes(kPassword))) code = 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: create failed, 2: not on the mount, 3: other files, 4: no open";
}

// Only this program's own marked staging folders are ever removed, and only after an open that
// succeeded: a folder of the staging name without the marker (a user's own, or one another
// user renamed to it) stays with its files; a failed open removes nothing.
TEST(VaultFolderBuildTest, ClearsOnlyMarkedLeftoversAndOnlyAfterAnOpen) {
  TempDir dir("kw-folder-build-");
  const fs::path vault = dir.path() / "vault";
  {
    auto created = create(vault);
    ASSERT_TRUE(created.has_value());
  }
  // Unmarked: the user's photos under the staging name, beside the vault and inside it.
  std::vector<fs::path> unmarked;
  for (const fs::path& where : {dir.path(), vault}) {
    const fs::path photos = where / ".vault.kw-build-photos";
    fs::create_directories(photos / "2024");
    std::ofstream(photos / "a.jpg") << "a";
    std::ofstream(photos / "2024" / "b.jpg") << "b";
    std::ofstream(photos / ".kw-build-other") << "a marker of another name";
    unmarked.push_back(photos);
  }
  const fs::path marked = leftover_build(dir.path(), "vault", "Zq81kd", dir.path() / "scratch");

  EXPECT_FALSE(open_vault(vault, bytes("a wrong password")).has_value());
  EXPECT_TRUE(fs::exists(marked / "vault" / "vault.db"));

  EXPECT_TRUE(open_vault(vault, bytes(kPassword)).has_value());
  EXPECT_FALSE(fs::exists(marked));
  for (const fs::path& photos : unmarked) {
    EXPECT_EQ(read_text(photos / "a.jpg"), "a") << photos;
    EXPECT_EQ(read_text(photos / "2024" / "b.jpg"), "b") << photos;
  }
}

// Another user who can write a shared folder (a group share) makes one of the victim's
// folders look like a leftover build: it renames a file of the victim's in it to the marker's
// name and the folder to a staging name. The victim's next open takes nothing of it: a file of
// the marker's name is not this program's marker, and the files below stay.
TEST(VaultFolderBuildTest, AnotherUsersPlantedMarkerTakesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TempDir dir("kw-folder-build-");
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared / "docs" / "sub" / "deep");
  {
    auto created = create(shared / "vault");
    ASSERT_TRUE(created.has_value());
  }
  std::ofstream(shared / "docs" / "x.txt") << "x";
  std::ofstream(shared / "docs" / "sub" / "y.txt") << "y";
  std::ofstream(shared / "docs" / "sub" / "deep" / "z.txt") << "z";
  for (const fs::path& folder : {dir.path(), shared, shared / "docs"})
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const fs::path renamed = shared / ".vault.kw-build-AbCdEf";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on, as the user nobody.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    if (::rename((shared / "docs" / "x.txt").c_str(), (shared / "docs" / ".kw-build-AbCdEf").c_str()) != 0)
      ::_exit(3);
    ::_exit(::rename((shared / "docs").c_str(), renamed.c_str()) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's renames failed";

  EXPECT_TRUE(open_vault(shared / "vault", bytes(kPassword)).has_value());
  EXPECT_EQ(read_text(renamed / ".kw-build-AbCdEf"), "x");
  EXPECT_EQ(read_text(renamed / "sub" / "y.txt"), "y");
  EXPECT_EQ(read_text(renamed / "sub" / "deep" / "z.txt"), "z");
}

// A link is never followed while a leftover is removed: not a leftover's name that is a link
// to a marked folder elsewhere, not a link inside a leftover, and not a link another user swaps
// in for the leftover while it is being removed. The files elsewhere all stay. The swap runs
// for KW_FOLDER_SWAP_ROUNDS rounds (default 60).
TEST(VaultFolderBuildTest, RemovalNeverFollowsALink) {
  TempDir dir("kw-folder-build-");
  const fs::path shared = dir.path() / "shared";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(shared);
  const auto fill_outside = [&] {
    fs::create_directories(outside / "vault");
    // Marked as the leftovers below are, so that a removal that followed a link would take it.
    std::ofstream(outside / ".kw-build-Lnk001") << build_marker_text(".vault.kw-build-Lnk001");
    std::ofstream(outside / ".kw-build-Swp001") << build_marker_text(".vault.kw-build-Swp001");
    for (int i = 0; i < 10; ++i) {
      std::ofstream(outside / ("f" + std::to_string(i))) << i;
      std::ofstream(outside / "vault" / ("g" + std::to_string(i))) << i;
    }
  };
  const auto outside_whole = [&] {
    for (int i = 0; i < 10; ++i) {
      if (!fs::exists(outside / ("f" + std::to_string(i))) ||
          !fs::exists(outside / "vault" / ("g" + std::to_string(i))))
        return false;
    }
    return true;
  };
  fill_outside();
  const fs::path target = shared / "vault";

  // A leftover's name that is a link to a marked folder, and a leftover whose vault folder is
  // a link.
  fs::create_directory_symlink(outside, shared / ".vault.kw-build-Lnk001");
  const fs::path staging = shared / ".vault.kw-build-Lnk002";
  fs::create_directories(staging);
  std::ofstream(staging / ".kw-build-Lnk002") << build_marker_text(staging.filename().string());
  fs::create_directory_symlink(outside / "vault", staging / "vault");
  clear_interrupted_builds(target);
  EXPECT_TRUE(outside_whole());
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  EXPECT_TRUE(fs::is_symlink(shared / ".vault.kw-build-Lnk001"));
  fs::remove(shared / ".vault.kw-build-Lnk001");

  // A real leftover, swapped with a link to `outside` over and over while it is cleared.
  int rounds = 60;
  if (const char* knob = std::getenv("KW_FOLDER_SWAP_ROUNDS")) rounds = std::max(1, std::atoi(knob));
  const fs::path name = shared / ".vault.kw-build-Swp001";
  const fs::path aside = shared / "aside";
  const fs::path link = shared / "link";
  int removed = 0;  // rounds in which the real leftover went
  for (int round = 0; round < rounds; ++round) {
    fs::create_directories(name / "vault");
    std::ofstream(name / ".kw-build-Swp001") << build_marker_text(name.filename().string());
    for (int i = 0; i < 5; ++i) std::ofstream(name / "vault" / ("g" + std::to_string(i))) << i;
    fs::create_directory_symlink(outside, link);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load()) {
        // The real folder out, the link in, and back; a step that fails (the folder is gone)
        // just goes on.
        if (::rename(name.c_str(), aside.c_str()) == 0) {
          ::rename(link.c_str(), name.c_str());
          ::rename(name.c_str(), link.c_str());
          ::rename(aside.c_str(), name.c_str());
        }
      }
    });
    for (int i = 0; i < 20; ++i) clear_interrupted_builds(target);
    stop = true;
    swapper.join();
    ASSERT_TRUE(outside_whole()) << "round " << round;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(name, ec)) && !fs::is_directory(fs::symlink_status(aside, ec))) {
      ++removed;
    }
    for (const fs::path& p : {name, aside, link}) {
      if (fs::is_symlink(fs::symlink_status(p, ec)))
        fs::remove(p, ec);
      else
        fs::remove_all(p, ec);
    }
  }
  EXPECT_GT(removed, 0);  // the swaps raced real removals
}

// A build killed between making its marker and writing the marker's text leaves a private
// staging folder holding nothing but an empty marker: the next clean-up takes it away. The
// same folder holding anything besides stays.
TEST(VaultFolderBuildTest, FolderWithAnUnwrittenMarkerIsCleared) {
  TempDir dir("kw-folder-build-");
  const fs::path target = dir.path() / "restored";
  struct Case {
    std::string_view name;
    bool other_file;
    bool cleared;
  };
  constexpr Case kCases[] = {{"only the empty marker", false, true}, {"and another file", true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path staging = dir.path() / ".restored.kw-build-Kd93mA";
    fs::create_directories(staging);
    ASSERT_EQ(::chmod(staging.c_str(), 0700), 0);
    std::ofstream(staging / ".kw-build-Kd93mA").flush();
    if (c.other_file) std::ofstream(staging / "keep.txt") << "the user's";
    clear_interrupted_builds(target);
    EXPECT_EQ(fs::exists(staging), !c.cleared);
    if (c.other_file) {
      EXPECT_EQ(read_text(staging / "keep.txt"), "the user's");
    }
    fs::remove_all(staging);
  }
}

// Without the process file system no folder can be held by its descriptor: a create and an
// open say so, and the create leaves nothing. /proc is hidden in a mount namespace of a child.
TEST(VaultFolderBuildTest, WithoutProcTheCauseIsNamed) {
  TempDir dir("kw-folder-build-");
  const fs::path existing = dir.path() / "existing";
  ASSERT_TRUE(create(existing).has_value());
  const fs::path target = dir.path() / "new";
  const std::string want = format_vault_error(VaultError::io(process_files_unavailable()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kw-no-proc", "/proc", "tmpfs", 0, "mode=0555") != 0) {
      ::_exit(77);
    }
    auto created = create(target);
    if (created || format_vault_error(created.error()) != want) ::_exit(1);
    auto opened = open_vault(existing, bytes(kPassword));
    if (opened || format_vault_error(opened.error()) != want) ::_exit(2);
    ::_exit(names_in(dir.path()) == std::set<std::string>{"existing"} ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: create, 2: open answered otherwise, 3: the create left files";
}

}  // namespace
}  // namespace kitewharf::vault
