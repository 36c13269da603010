// Writing a file the user asked for through a final link, in folders other users write too:
// the user is uid 65533 and the other user uid 65534, both members of group 65532 (the team),
// each a child process made by the test, which runs as root to make them (otherwise it is
// skipped). The user is not root, so the kernel's own refusals hold for it.
#include "apps/desktop/commands/file_write.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "core/vault/testing/cheap_kdf.h"
#include "platform/credentials/testing/memory_credential_store.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {
// Named, so that its helpers never meet a neighbour's of the same name in a unity batch.
namespace linked_export {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uid_t kUser = 65533;
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kTeam = 65532;

// Runs `act` in a child process as `uid` (its group of the same number, and the team); what it
// answers, or nullopt when the child could not become that user or did not finish.
std::optional<std::string> as_user(uid_t uid, const std::function<std::string()>& act) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(1, &kTeam) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    const std::string answer = act();
    for (std::size_t done = 0; done < answer.size();) {
      const ssize_t n = ::write(pipe_fds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return answer;
}

// Plants a link at `link` to `to`, made by `owner`.
bool plant_link(uid_t owner, const fs::path& to, const fs::path& link) {
  return as_user(owner, [&] { return ::symlink(to.c_str(), link.c_str()) == 0 ? "" : "failed"; }) ==
         std::string();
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

struct stat entry_info(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What a write did with a link at its target.
enum class Outcome { Followed, Replaced, Refused };

class LinkedExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
    // Both users reach the test's folders, but only the user its private one.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    fs::create_directories(private_);
    ASSERT_EQ(::chown(private_.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(private_.c_str(), 0700), 0);
  }

  // A file of the user's with `text`.
  void users_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
  }

  // A folder of `owner` and group `group` with `mode` (01777 is /tmp's).
  fs::path shared_folder(const std::string& name, mode_t mode, uid_t owner, gid_t group) {
    const fs::path folder = dir_.path() / name;
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
  }

  // Checks what became of `link` (made to `target`, which held `old_text`) after a write of
  // `written` answered `answer`.
  void expect_outcome(Outcome want, const fs::path& link, const fs::path& target, std::string_view old_text,
                      std::string_view written, const std::set<std::string>& names_before,
                      const std::optional<std::string>& answer, const std::string& refusal) {
    const fs::path folder = link.parent_path();
    switch (want) {
      case Outcome::Followed:
        EXPECT_EQ(answer, std::string()) << "the write failed";
        EXPECT_EQ(read_text(target), written);
        EXPECT_EQ(fs::read_symlink(link), target);
        EXPECT_EQ(names_in(folder), names_before);
        break;
      case Outcome::Replaced: {
        EXPECT_EQ(answer, std::string()) << "the write failed";
        EXPECT_EQ(read_text(target), old_text);
        const struct stat info = entry_info(link);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link was not replaced";
        EXPECT_EQ(info.st_uid, kUser);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(read_text(link), written);
        EXPECT_EQ(names_in(folder), names_before);
        break;
      }
      case Outcome::Refused:
        EXPECT_EQ(answer, refusal);
        EXPECT_EQ(read_text(target), old_text);
        EXPECT_EQ(fs::read_symlink(link), target);
        EXPECT_EQ(entry_info(link).st_uid, kOtherUser);
        EXPECT_EQ(names_in(folder), names_before);  // no temporary file left either
        break;
    }
  }

  fs::path notes() const { return private_ / "notes.txt"; }

  kitewharf::testing::TempDir dir_{"kw-file-write-"};
  fs::path private_ = dir_.path() / "private";
};

// Only the user's own final link is followed. Another user's link is the name the new file
// takes where the folder lets the user replace it (a group folder, a world-writable one without
// the sticky bit), and where the kernel refuses that (a sticky folder: 3770, /tmp's 1777, even
// when the link's owner owns the folder) the write is refused with a clear error and nothing is
// written. A chain is judged link by link: the user's own link to another user's link in /tmp
// is refused too.
TEST_F(LinkedExportTest, OnlyTheUsersOwnFinalLinkIsFollowed) {
  struct Case {
    std::string name;
    mode_t mode;
    uid_t folder_owner;
    gid_t folder_group;
    uid_t link_owner;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"another member's link in a group folder (2775)", 02775, 0, kTeam, kOtherUser, Outcome::Replaced},
      {"another member's link in a sticky group folder (3770)", 03770, 0, kTeam, kOtherUser,
       Outcome::Refused},
      {"the user's own link in the sticky group folder", 03770, 0, kTeam, kUser, Outcome::Followed},
      {"the user's own link in the group folder", 02775, 0, kTeam, kUser, Outcome::Followed},
      {"another user's link in a sticky world-writable folder", 01777, 0, 0, kOtherUser, Outcome::Refused},
      {"a link of the sticky folder's owner", 01777, kOtherUser, kOtherUser, kOtherUser, Outcome::Refused},
      {"another user's link in a world-writable folder without the sticky bit", 0777, 0, 0, kOtherUser,
       Outcome::Replaced},
  };
  const std::string csv = "title,username,password\nmail,ann,secret\n";
  const std::string refusal(kForeignLinkText);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    users_file(notes(), "the user's notes");
    const fs::path folder =
        shared_folder("shared-" + std::to_string(&c - cases.data()), c.mode, c.folder_owner, c.folder_group);
    const fs::path link = folder / "kitewharf-entries.csv";
    ASSERT_TRUE(plant_link(c.link_owner, notes(), link));
    ASSERT_EQ(entry_info(link).st_uid, c.link_owner);
    const std::set<std::string> before = names_in(folder);

    const auto answer =
        as_user(kUser, [&] { return write_private_file(link, bytes_of(csv), std::nullopt).value_or(""); });
    expect_outcome(c.want, link, notes(), "the user's notes", csv, before, answer, refusal);
  }

  SCOPED_TRACE("the user's own link to another user's link in a sticky world-writable folder");
  users_file(notes(), "the user's notes");
  const fs::path tmp = shared_folder("tmp", 01777, 0, 0);
  const fs::path planted = tmp / "vault.kwbackup";
  ASSERT_TRUE(plant_link(kOtherUser, notes(), planted));
  const fs::path own = private_ / "my-backup.kwbackup";
  ASSERT_TRUE(plant_link(kUser, planted, own));
  const auto answer =
      as_user(kUser, [&] { return write_private_file(own, bytes_of(csv), std::nullopt).value_or(""); });
  expect_outcome(Outcome::Refused, planted, notes(), "the user's notes", csv, {"vault.kwbackup"}, answer,
                 refusal);
  EXPECT_EQ(fs::read_symlink(own), planted);
}

// Through the commands, run by the user on a vault of its own: another member's links at the
// export dialog's names in a 2775 and a 3770 group folder, aimed at the user's notes and at
// another vault's header, get neither the plaintext CSV, nor the backup, nor the agent audit;
// beside them the user's own links are still written through.
TEST_F(LinkedExportTest, ExportsNeverWriteThroughAnotherMembersLink) {
  const fs::path other_header = private_ / "other-vault" / "vault.header";
  fs::create_directories(other_header.parent_path());
  ASSERT_EQ(::chown(other_header.parent_path().c_str(), kUser, kUser), 0);
  users_file(other_header, "the other vault's header");
  users_file(notes(), "the user's notes");
  const fs::path own_csv = private_ / "entries.csv";
  const fs::path own_backup = private_ / "vault.kwbackup";
  users_file(own_csv, "an older export");
  users_file(own_backup, "an older backup");

  struct Folder {
    std::string name;
    mode_t mode;
    Outcome want;
  };
  const std::vector<Folder> folders = {{"team-2775", 02775, Outcome::Replaced},
                                       {"team-3770", 03770, Outcome::Refused}};
  std::vector<std::set<std::string>> before;
  for (const Folder& f : folders) {
    const fs::path folder = shared_folder(f.name, f.mode, 0, kTeam);
    ASSERT_TRUE(plant_link(kOtherUser, notes(), folder / "kitewharf-entries.csv"));
    ASSERT_TRUE(plant_link(kOtherUser, other_header, folder / "vault.kwbackup"));
    ASSERT_TRUE(plant_link(kOtherUser, notes(), folder / "kitewharf-audit.json"));
    ASSERT_TRUE(plant_link(kUser, own_csv, folder / "mine.csv"));
    ASSERT_TRUE(plant_link(kUser, own_backup, folder / "mine.kwbackup"));
    before.push_back(names_in(folder));
  }

  // The user's side: a vault with one password, then both exports into each folder, at the
  // other member's names and at the user's own links. Answers: one JSON text per line.
  const fs::path home = private_ / "vault";
  const auto answers = as_user(kUser, [&] {
    AppState state;
    Dispatcher dispatcher(state, [](std::function<void()> task) { task(); });
    AuthPlaces auth;
    auth.kdf = vault::testing::cheap_kdf_params();
    auth.backup_kdf = vault::testing::cheap_kdf_params();
    auth.credentials = std::make_shared<platform::testing::MemoryCredentialStore>();
    add_all_commands(dispatcher, CommandPlaces{SettingsPlaces{std::nullopt}, {}, std::move(auth)});
    const auto run = [&](std::string name, json args) {
      CommandAnswer answer{false, "\"no answer\""};
      (void)dispatcher.invoke_handler(CommandCall{std::move(name), CommandPayload(std::move(args)),
                                                  [&](CommandAnswer a) { answer = std::move(a); }});
      return (answer.ok ? "ok " : "error ") + answer.json + "\n";
    };
    const CommandAnswer created = [&] {
      CommandAnswer answer;
      (void)dispatcher.invoke_handler(CommandCall{
          "create_vault", CommandPayload(json{{"path", home.string()}, {"password", "pw pw pw pw"}}),
          [&](CommandAnswer a) { answer = std::move(a); }});
      return answer;
    }();
    if (!created.ok) return "create: " + created.json + "\n";
    const std::string hex = json::parse(created.json)["hex"];
    std::string out = run("create_entry", {{"entry", {{"title", "mail"}, {"password", "hunter2-secret"}}}});
    for (const Folder& f : folders) {
      const fs::path folder = dir_.path() / f.name;
      for (const char* name : {"kitewharf-entries.csv", "mine.csv"}) {
        out += run("export_entries_to_file", {{"path", (folder / name).string()}, {"format", "generic_csv"}});
      }
      for (const char* name : {"vault.kwbackup", "mine.kwbackup"}) {
        out += run("export_backup", {{"outputFilePath", (folder / name).string()},
                                     {"backupPassphrase", "backup words"},
                                     {"recoveryKeyInput", hex}});
      }
      out += run("export_agent_audit",
                 {{"outputPath", (folder / "kitewharf-audit.json").string()}, {"format", "json"}});
    }
    return out;
  });
  ASSERT_TRUE(answers.has_value());
  std::istringstream lines(*answers);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  ASSERT_TRUE(line.starts_with("ok ")) << *answers;

  const std::string refusal(kForeignLinkText);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    SCOPED_TRACE(folders[i].name);
    const fs::path folder = dir_.path() / folders[i].name;
    const fs::path csv_link = folder / "kitewharf-entries.csv";
    const fs::path backup_link = folder / "vault.kwbackup";
    const fs::path audit_link = folder / "kitewharf-audit.json";
    std::string csv_answer, own_csv_answer, backup_answer, own_backup_answer, audit_answer;
    ASSERT_TRUE(std::getline(lines, csv_answer) && std::getline(lines, own_csv_answer) &&
                std::getline(lines, backup_answer) && std::getline(lines, own_backup_answer) &&
                std::getline(lines, audit_answer))
        << *answers;
    const bool refused = folders[i].want == Outcome::Refused;
    if (refused) {
      // The commands' own texts around the refusal.
      EXPECT_EQ(csv_answer, "error " + json("write " + csv_link.string() + ": " + refusal).dump());
      EXPECT_EQ(
          backup_answer,
          "error " + json("Failed to write backup file " + backup_link.string() + ": " + refusal).dump());
      EXPECT_EQ(audit_answer, "error " + json("write export file: " + refusal).dump());
    } else {
      for (const std::string& answer : {csv_answer, backup_answer, audit_answer}) {
        EXPECT_TRUE(answer.starts_with("ok ")) << answer;
      }
    }
    EXPECT_TRUE(own_csv_answer.starts_with("ok ")) << own_csv_answer;
    EXPECT_TRUE(own_backup_answer.starts_with("ok ")) << own_backup_answer;

    // The user's notes and the other vault's header are as they were, whatever happened.
    EXPECT_EQ(read_text(notes()), "the user's notes");
    EXPECT_EQ(read_text(other_header), "the other vault's header");
    EXPECT_EQ(names_in(folder), before[i]);
    if (refused) {
      EXPECT_EQ(fs::read_symlink(csv_link), notes());
      EXPECT_EQ(fs::read_symlink(backup_link), other_header);
      EXPECT_EQ(fs::read_symlink(audit_link), notes());
    } else {
      for (const fs::path& replaced : {csv_link, backup_link, audit_link}) {
        const struct stat info = entry_info(replaced);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << replaced;
        EXPECT_EQ(info.st_uid, kUser) << replaced;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << replaced;
      }
      EXPECT_NE(read_text(csv_link).find("hunter2-secret"), std::string::npos);
    }
    // The user's own links are written through and stay links.
    EXPECT_EQ(fs::read_symlink(folder / "mine.csv"), own_csv);
    EXPECT_EQ(fs::read_symlink(folder / "mine.kwbackup"), own_backup);
  }
  EXPECT_NE(read_text(own_csv).find("hunter2-secret"), std::string::npos);
  EXPECT_NE(read_text(own_backup), "an older backup");
}

}  // namespace linked_export
}  // namespace
}  // namespace kitewharf::app
