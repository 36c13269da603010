// Writing a file the user asked for through a final link, on the kernel's terms for links in
// shared folders: the links are planted by another local user, a child process that runs as
// uid and gid 65534 (the test runs as root to make one; otherwise it is skipped).
#include "apps/desktop/commands/file_write.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "core/search/entry_source.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {
// Named, so that its helpers never meet a neighbour's of the same name in a unity batch.
namespace linked_export {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uid_t kOtherUser = 65534;

// Runs `act` in a child process as the other user; true when it ran and answered true.
bool as_other_user(const std::function<bool()>& act) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const bool done =
        ::setgroups(0, nullptr) == 0 && ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0 && act();
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

uid_t link_owner(const fs::path& link) {
  struct stat info {};
  EXPECT_EQ(::lstat(link.c_str(), &info), 0) << link;
  return info.st_uid;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class LinkedExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
    // The other user reaches the test's folders, but not the user's private one.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    fs::create_directories(private_);
    ASSERT_EQ(::chmod(private_.c_str(), 0700), 0);
    std::ofstream(notes()) << "the user's notes";
  }

  // A folder of `owner` and group `group` with `mode` (01777 is /tmp's).
  fs::path shared_folder(const std::string& name, mode_t mode, uid_t owner, gid_t group) {
    const fs::path folder = dir_.path() / name;
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
  }

  fs::path notes() const { return private_ / "notes.txt"; }

  kitewharf::testing::TempDir dir_{"kw-file-write-"};
  fs::path private_ = dir_.path() / "private";
};

// A final link is followed as the kernel's protected links allow: another user's link in a
// sticky world-writable folder is refused with nothing written (its target, the link and the
// folder as they were); the user's own link there, a link of the folder's owner, and another
// user's link in a folder that is not both sticky and world-writable are followed. A chain is
// judged link by link: the user's own link leading to another user's in /tmp is refused too.
TEST_F(LinkedExportTest, FinalLinkIsFollowedOnlyOnTheKernelsTerms) {
  struct Case {
    std::string name;
    mode_t mode;
    uid_t folder_owner;
    gid_t folder_group;
    bool other_plants;  // else the user's own link
    bool followed;
  };
  const std::vector<Case> cases = {
      {"another user's link in a sticky world-writable folder", 01777, 0, 0, true, false},
      {"the user's own link there", 01777, 0, 0, false, true},
      {"a link of the folder's owner", 01777, kOtherUser, kOtherUser, true, true},
      {"another user's link in a world-writable folder without the sticky bit", 0777, 0, 0, true, true},
      {"another user's link in a sticky folder only its group writes", 01775, 0, kOtherUser, true, true},
  };
  const std::string csv = "title,username,password\nmail,ann,secret\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(notes()) << "the user's notes";
    const fs::path folder =
        shared_folder("shared-" + std::to_string(&c - cases.data()), c.mode, c.folder_owner, c.folder_group);
    const fs::path link = folder / "kitewharf-entries.csv";
    if (c.other_plants) {
      ASSERT_TRUE(as_other_user([&] { return ::symlink(notes().c_str(), link.c_str()) == 0; }));
      ASSERT_EQ(link_owner(link), kOtherUser);
    } else {
      fs::create_symlink(notes(), link);
    }
    const std::set<std::string> before = names_in(folder);

    const auto failed = write_private_file(link, bytes_of(csv), std::nullopt);
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), notes());
    EXPECT_EQ(names_in(folder), before);
    EXPECT_EQ(names_in(private_), std::set<std::string>{"notes.txt"});
    if (c.followed) {
      EXPECT_EQ(failed, std::nullopt);
      EXPECT_EQ(read_text(notes()), csv);
    } else {
      EXPECT_EQ(failed, std::string(kForeignLinkText));
      EXPECT_EQ(read_text(notes()), "the user's notes");
    }
  }

  SCOPED_TRACE("the user's own link to another user's link in a shared folder");
  std::ofstream(notes()) << "the user's notes";
  const fs::path tmp = shared_folder("tmp", 01777, 0, 0);
  ASSERT_TRUE(
      as_other_user([&] { return ::symlink(notes().c_str(), (tmp / "vault.kwbackup").c_str()) == 0; }));
  const fs::path own = dir_.path() / "my-backup.kwbackup";
  fs::create_symlink(tmp / "vault.kwbackup", own);
  EXPECT_EQ(write_private_file(own, bytes_of(csv), std::nullopt), std::string(kForeignLinkText));
  EXPECT_EQ(read_text(notes()), "the user's notes");
  EXPECT_EQ(names_in(tmp), std::set<std::string>{"vault.kwbackup"});
}

// Through the commands: another user's link at the export dialog's default name in /tmp's kind
// of folder gets neither the plaintext CSV nor the audit, and the answer says why.
TEST_F(LinkedExportTest, ExportCommandsRefuseAnotherUsersLink) {
  AppState state;
  Dispatcher dispatcher(state, [](std::function<void()> task) { task(); });
  add_all_commands(dispatcher, CommandPlaces{SettingsPlaces{std::nullopt}, EntryToolPlaces{}});
  std::ostringstream diagnostics;
  vault::VaultServices services;
  services.diagnostics = &diagnostics;
  auto opened = vault::testing::make_vault(dir_.path() / "vault", services);
  auto index = search::build_search_index(opened);
  ASSERT_TRUE(index.has_value());
  state.session.lock().contents().emplace(std::move(opened), std::move(*index), dir_.path() / "vault");
  const auto run = [&](std::string name, json args) {
    CommandAnswer answer;
    EXPECT_TRUE(dispatcher.invoke_handler(CommandCall{std::move(name), CommandPayload(std::move(args)),
                                                      [&](CommandAnswer a) { answer = std::move(a); }}));
    return answer;
  };

  const fs::path tmp = shared_folder("tmp", 01777, 0, 0);
  const fs::path link = tmp / "kitewharf-entries.csv";
  ASSERT_TRUE(as_other_user([&] { return ::symlink(notes().c_str(), link.c_str()) == 0; }));
  const CommandAnswer csv =
      run("export_entries_to_file", {{"path", link.string()}, {"format", "generic_csv"}});
  EXPECT_FALSE(csv.ok);
  EXPECT_EQ(json::parse(csv.json), "write " + link.string() + ": " + std::string(kForeignLinkText));
  const CommandAnswer audit = run("export_agent_audit", {{"outputPath", link.string()}, {"format", "json"}});
  EXPECT_FALSE(audit.ok);
  EXPECT_EQ(json::parse(audit.json), "write export file: " + std::string(kForeignLinkText));
  EXPECT_EQ(read_text(notes()), "the user's notes");
  EXPECT_EQ(names_in(tmp), std::set<std::string>{"kitewharf-entries.csv"});
}

}  // namespace linked_export
}  // namespace
}  // namespace kitewharf::app
