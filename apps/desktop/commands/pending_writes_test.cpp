// The record of writes under way: an export killed at any step (a CSV export's plaintext, a
// backup, an agent audit export) leaves no copy past the next program start, whatever is
// exported afterwards and wherever.
#include "apps/desktop/commands/pending_writes.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "core/backup/backup_restore.h"
#include "core/common/crash_point.h"
#include "core/common/unique_fd.h"
#include "core/crypto/hex.h"
#include "core/search/entry_source.h"
#include "core/vault/create.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {
// Named, so that its helpers never meet a neighbour's of the same name in a unity batch.
namespace pending_writes_test {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary files of writes of `target` ("<name>.<16 hex>.tmp") in its folder.
std::vector<fs::path> temp_files_of(const fs::path& target) {
  std::vector<fs::path> found;
  const std::string prefix = target.filename().string() + ".";
  for (const auto& item : fs::directory_iterator(target.parent_path())) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) found.push_back(item.path());
  }
  return found;
}

class PendingWritesTest : public ::testing::Test {
 protected:
  fs::path config() const { return dir_.path() / "config" / "config.json"; }
  fs::path record() const { return dir_.path() / "config" / std::string(kPendingWritesFileName); }

  kitewharf::testing::TempDir dir_{"kw-pending-writes-"};
};

// One export to a user's file: the command, its arguments for a target, and a text its whole
// file holds (empty: a backup, whole when it opens with its passphrase).
struct ExportCase {
  std::string_view name;
  std::string_view command;
  std::function<json(const fs::path& target)> args;
  std::string_view whole_file_holds;
};

constexpr std::string_view kBackupPhrase = "backup phrase";

// A backup is made anew at every run (fresh salt and nonces, and the vault's own record of its
// last backup), so a whole one is one that opens, not one equal to the first.
bool opens_as_backup(const std::string& bytes) {
  return backup::open_backup_with_passphrase(
             {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
             {reinterpret_cast<const std::uint8_t*>(kBackupPhrase.data()), kBackupPhrase.size()})
      .has_value();
}

// A child process unlocks the vault and runs an export over an older file with the kill points
// armed; killed at each point in turn, it leaves at some of them its temporary file (for the
// CSV export with every password in clear). The next start (`clear_killed_writes`) takes it
// away, leaves the target old or whole, and then has nothing left to record. The same for
// every export to a user's file: the CSV export, the backup export, the agent audit export.
TEST_F(PendingWritesTest, KilledExportLeavesNoCopyPastTheNextStart) {
  const fs::path vault_folder = dir_.path() / "vault";
  std::string recovery_hex;
  {
    auto created = vault::init_vault(vault_folder, vault::testing::fixture_password(),
                                     vault::testing::cheap_kdf_params(), {});
    ASSERT_TRUE(created.has_value()) << format_vault_error(created.error());
    recovery_hex = crypto::hex_lower(created->recovery_key.span());
    const vault::FieldInput fields[] = {{"title", "mail"}, {"password", "the mail password"}};
    ASSERT_TRUE(vault::add_entry(created->vault, Uuid::random_v4(os_random()), fields).has_value());
  }
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);

  const ExportCase cases[] = {
      {"csv", "export_entries_to_file",
       [](const fs::path& t) {
         return json{{"path", t.string()}, {"format", "generic_csv"}};
       },
       "the mail password"},
      {"backup", "export_backup",
       [&](const fs::path& t) {
         return json{{"outputFilePath", t.string()},
                     {"backupPassphrase", std::string(kBackupPhrase)},
                     {"recoveryKeyInput", recovery_hex}};
       },
       ""},
      {"agent audit", "export_agent_audit",
       [](const fs::path& t) {
         return json{{"outputPath", t.string()}, {"format", "json"}};
       },
       "["},
  };
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const fs::path target = out / (std::string(c.name) + ".out");

    // Runs the export in a child killed at point `kill_at` (0: never); the points it passed.
    const auto export_in_child = [&](std::uint64_t kill_at) {
      std::ofstream(target) << "an older export";
      int pipe_fds[2];
      EXPECT_EQ(::pipe(pipe_fds), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(pipe_fds[0]);
        AppState state;
        Dispatcher dispatcher(state, [](std::function<void()> task) { task(); });
        CommandPlaces places{SettingsPlaces{config()}, EntryToolPlaces{}};
        places.auth.backup_kdf = vault::testing::cheap_kdf_params();
        add_all_commands(dispatcher, places);
        vault::Vault opened = vault::testing::open_fixture_vault(vault_folder, {});
        auto index = search::build_search_index(opened);
        if (!index) ::_exit(2);
        state.session.lock().contents().emplace(std::move(opened), std::move(*index), vault_folder);
        bool ok = false;
        arm_crash_points(kill_at);
        (void)dispatcher.invoke_handler(CommandCall{std::string(c.command), CommandPayload(c.args(target)),
                                                    [&](CommandAnswer a) { ok = a.ok; }});
        const std::uint64_t passed = crash_points_passed();
        (void)!::write(pipe_fds[1], &passed, sizeof passed);
        ::_exit(ok ? 0 : 1);
      }
      ::close(pipe_fds[1]);
      std::uint64_t passed = 0;
      const bool counted = ::read(pipe_fds[0], &passed, sizeof passed) == sizeof passed;
      ::close(pipe_fds[0]);
      int status = 0;
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      if (kill_at == 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && counted) << "the export failed";
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed at " << kill_at;
      }
      return passed;
    };

    const std::uint64_t points = export_in_child(0);
    ASSERT_GT(points, 0u);
    const std::string exported = read_text(target);
    ASSERT_NE(exported, "an older export");
    ASSERT_TRUE(c.whole_file_holds.empty() ? opens_as_backup(exported)
                                           : exported.find(c.whole_file_holds) != std::string::npos);
    EXPECT_TRUE(pending_writes(record()).empty());

    std::size_t left_a_copy = 0;
    for (std::uint64_t n = 1; n <= points; ++n) {
      SCOPED_TRACE("killed at point " + std::to_string(n) + " of " + std::to_string(points));
      export_in_child(n);
      const std::vector<fs::path> copies = temp_files_of(target);
      if (!copies.empty()) {
        ++left_a_copy;
        EXPECT_NE(pending_writes(record()), std::vector<fs::path>{}) << "a copy the record does not name";
      }
      clear_killed_writes(record());
      EXPECT_TRUE(temp_files_of(target).empty());
      const std::string now = read_text(target);
      const bool whole = c.whole_file_holds.empty() ? opens_as_backup(now) : now == exported;
      EXPECT_TRUE(now == "an older export" || whole) << now.substr(0, 200);
      EXPECT_TRUE(pending_writes(record()).empty());
    }
    EXPECT_GT(left_a_copy, 0u) << "no kill point left a temporary copy: the test shows nothing";
  }
}

// The record holds at most its bound, newest kept; one end takes away one of two writes of the
// same target; a start keeps only a target whose temporary file a live write holds; a record
// that is not of its form reads as empty.
TEST_F(PendingWritesTest, RecordIsBoundedAndKeepsOnlyLiveWrites) {
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  for (std::size_t i = 0; i < kMaxPendingWrites + 8; ++i) {
    begin_pending_write(record(), out / ("file-" + std::to_string(i)));
  }
  std::vector<fs::path> listed = pending_writes(record());
  ASSERT_EQ(listed.size(), kMaxPendingWrites);
  EXPECT_EQ(listed.front(), out / "file-8");
  EXPECT_EQ(listed.back(), out / ("file-" + std::to_string(kMaxPendingWrites + 7)));

  const fs::path twice = out / "twice.csv";
  begin_pending_write(record(), twice);
  begin_pending_write(record(), twice);
  end_pending_write(record(), twice);
  listed = pending_writes(record());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), twice), 1);

  // A live write of `twice` holds its temporary file; the other targets have none.
  const fs::path live = out / "twice.csv.0123456789abcdef.tmp";
  const Fd held(::open(live.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_GE(held.get(), 0);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const fs::path killed = out / "file-20.fedcba9876543210.tmp";
  std::ofstream(killed) << "left by a killed write";
  clear_killed_writes(record());
  EXPECT_EQ(pending_writes(record()), std::vector<fs::path>{twice});
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(killed));

  std::ofstream(record(), std::ios::trunc) << "relative/path" << '\0';
  EXPECT_TRUE(pending_writes(record()).empty());
  begin_pending_write(record(), twice);
  EXPECT_EQ(pending_writes(record()), std::vector<fs::path>{twice});
}

}  // namespace pending_writes_test
}  // namespace
}  // namespace kitewharf::app
