// Creating and restoring a vault on a nearly full file system: a small tmpfs of the test's own,
// mounted in a mount namespace of a child process (as root; skipped where no namespace can be
// made), filled up to a few levels of free space. Whatever step runs out of room, the answer
// says the disk is full and never blames the password.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/testing/cheap_commands.h"
#include "core/common/unique_fd.h"
#include "core/vault/create.h"
#include "core/vault/open.h"
#include "core/vault/testing/cheap_kdf.h"
#include "core/vault/unshown_recovery_key.h"
#include "platform/credentials/testing/memory_credential_store.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {
// Named, so that its helpers never meet a neighbour's of the same name in a unity batch.
namespace full_disk {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kNoNamespace = 77;

using Commands = testing::CheapCommands;

// Mounts a 4 MiB tmpfs at `point` and fills it until `free_bytes` are left; false when the
// mount or the filling fails.
bool mount_nearly_full(const fs::path& point, std::uint64_t free_bytes) {
  std::error_code ec;
  fs::create_directories(point, ec);
  if (ec || ::mount("kw-full", point.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) return false;
  struct statvfs room {};
  if (::statvfs(point.c_str(), &room) != 0) return false;
  const std::uint64_t available = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
  if (available <= free_bytes) return true;
  const Fd filler(::open((point / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return filler.get() >= 0 &&
         ::posix_fallocate(filler.get(), 0, static_cast<off_t>(available - free_bytes)) == 0;
}

bool names_the_disk(const std::string& text) {
  return text.find("disk is full") != std::string::npos ||
         text.find("No space left on device") != std::string::npos ||
         text.find("disk I/O error") != std::string::npos;
}

// At each level of free space a create and a restore on a fresh nearly full tmpfs: each either
// succeeds or answers with the disk's error, never the password's. With room enough both
// succeed, and at the lower levels both fail (else the test would show nothing).
TEST(FullDiskTest, CreateAndRestoreOnANearlyFullDiskNameTheDisk) {
  kitewharf::testing::TempDir dir("kw-full-disk-");
  const fs::path backup = dir.path() / "vault.kwbackup";
  {
    Commands commands(dir.path() / "config.json");
    const CommandAnswer created = commands.run(
        "create_vault", {{"path", (dir.path() / "source").string()}, {"password", "source password"}});
    ASSERT_TRUE(created.ok) << created.json;
    std::string csv = "title,username,password,notes\n";
    for (int i = 0; i < 200; ++i) {
      csv += "entry" + std::to_string(i) + ",user" + std::to_string(i) + ",pw" + std::to_string(i) + "," +
             std::string(200, 'n') + "\n";
    }
    ASSERT_TRUE(commands.run("import_entries", {{"format", "generic_csv"}, {"content", csv}}).ok);
    const CommandAnswer exported =
        commands.run("export_backup", {{"outputFilePath", backup.string()},
                                       {"backupPassphrase", "backup passphrase"},
                                       {"recoveryKeyInput", json::parse(created.json)["hex"]}});
    ASSERT_TRUE(exported.ok) << exported.json;
  }

  const std::vector<std::uint64_t> levels_kib = {0, 8, 64, 160, 280, 320, 360, 400, 440, 520, 640, 900, 3000};
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    json answers = json::array();
    int index = 0;
    for (const std::uint64_t kib : levels_kib) {
      for (const std::string command : {"create_vault", "restore_vault"}) {
        const fs::path point = dir.path() / ("mount-" + std::to_string(index++));
        if (!mount_nearly_full(point, kib * 1024)) ::_exit(kNoNamespace);
        Commands commands(dir.path() / ("config-" + std::to_string(index) + ".json"));
        json args = {{"path", (point / "vault").string()}, {"password", "the new password"}};
        if (command == "restore_vault") {
          args["backupFilePath"] = backup.string();
          args["backupPassphrase"] = "backup passphrase";
          args["securityMode"] = true;
        }
        const CommandAnswer answer = commands.run(command, args);
        answers.push_back({{"command", command}, {"kib", kib}, {"ok", answer.ok}, {"answer", answer.json}});
        (void)commands.run("lock");
      }
    }
    const std::string text = answers.dump();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace and tmpfs here (needs root)";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::map<std::string, std::size_t> failed;
  for (const json& row : json::parse(text)) {
    const std::string command = row["command"];
    const std::string answer = row["answer"];
    SCOPED_TRACE(command + " with " + std::to_string(row["kib"].get<std::uint64_t>()) +
                 " KiB free: " + answer);
    if (row["kib"] == levels_kib.back()) {
      EXPECT_TRUE(row["ok"].get<bool>()) << "fails with room enough";
    }
    if (row["ok"].get<bool>()) continue;
    ++failed[command];
    EXPECT_TRUE(names_the_disk(answer));
    EXPECT_EQ(answer.find("password"), std::string::npos);
  }
  EXPECT_GE(failed["create_vault"], 3u);
  EXPECT_GE(failed["restore_vault"], 3u);
}

// Fills the file system of `point` to the last byte with the file "filler" in it.
bool fill_up(const fs::path& point) {
  struct statvfs room {};
  if (::statvfs(point.c_str(), &room) != 0) return false;
  const std::uint64_t available = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
  const Fd filler(::open((point / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return filler.get() >= 0 && ::posix_fallocate(filler.get(), 0, static_cast<off_t>(available)) == 0;
}

// A vault whose recovery key was never shown, on a disk without room for a new header: the
// unlock opens it all the same, shows no key (none could be kept) and keeps the mark; once there
// is room again, the next unlock shows a new key.
TEST(FullDiskTest, VaultWithAnUnshownKeyUnlocksOnAFullDiskAndKeepsItsMark) {
  kitewharf::testing::TempDir dir("kw-full-disk-");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    const fs::path point = dir.path() / "mount";
    std::error_code ec;
    fs::create_directories(point, ec);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kw-full", point.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      ::_exit(kNoNamespace);
    }
    const fs::path folder = point / "vault";
    const std::string password = "the vault password";
    const std::span<const std::uint8_t> password_bytes(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                       password.size());
    {
      auto created = vault::init_vault(folder, password_bytes, vault::testing::cheap_kdf_params());
      if (!created || !vault::mark_recovery_key_unshown(created->vault.db)) ::_exit(1);
    }
    if (!fill_up(point)) ::_exit(kNoNamespace);
    Commands commands(dir.path() / "config.json");
    const json args = {{"path", folder.string()}, {"password", password}};
    const CommandAnswer full = commands.run("unlock", args);
    (void)commands.run("lock");
    bool marked = false;
    if (auto reopened = vault::open_vault(folder, password_bytes)) {
      auto mark = vault::recovery_key_unshown(*reopened);
      marked = mark && *mark;
    }
    fs::remove(point / "filler", ec);
    const CommandAnswer roomy = commands.run("unlock", args);
    const std::string text = json{
        {"full_ok", full.ok},
        {"full", full.json},
        {"marked", marked},
        {"roomy_ok", roomy.ok},
        {"roomy", roomy.json}}.dump();
    const bool sent = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace and tmpfs here (needs root)";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const json got = json::parse(text);
  EXPECT_TRUE(got["full_ok"].get<bool>()) << got["full"];
  EXPECT_EQ(got["full"], "null");
  EXPECT_TRUE(got["marked"].get<bool>());
  EXPECT_TRUE(got["roomy_ok"].get<bool>()) << got["roomy"];
  EXPECT_TRUE(json::parse(got["roomy"].get<std::string>()).contains("hex")) << got["roomy"];
}

}  // namespace full_disk
}  // namespace
}  // namespace kitewharf::app
