// The record of writes under way: a CSV export killed at any step leaves no plaintext copy
// past the next program start, whatever is exported afterwards and wherever.
#include "apps/desktop/commands/pending_writes.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "core/common/crash_point.h"
#include "core/common/unique_fd.h"
#include "core/search/entry_source.h"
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

// A child process unlocks the vault and exports the CSV over an older file with the kill
// points armed; killed at each point in turn, it leaves at some of them the temporary file
// with every password in clear. The next start (`clear_killed_writes`) takes it away, leaves
// the target old or whole, and then has nothing left to record.
TEST_F(PendingWritesTest, KilledCsvExportLeavesNoPlaintextCopyPastTheNextStart) {
  const fs::path vault_folder = dir_.path() / "vault";
  {
    vault::Vault created = vault::testing::make_vault(vault_folder);
    const vault::FieldInput fields[] = {{"title", "mail"}, {"password", "the mail password"}};
    ASSERT_TRUE(vault::add_entry(created, Uuid::random_v4(os_random()), fields).has_value());
  }
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  const fs::path target = out / "entries.csv";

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
      add_all_commands(dispatcher, CommandPlaces{SettingsPlaces{config()}, EntryToolPlaces{}});
      vault::Vault opened = vault::testing::open_fixture_vault(vault_folder, {});
      auto index = search::build_search_index(opened);
      if (!index) ::_exit(2);
      state.session.lock().contents().emplace(std::move(opened), std::move(*index), vault_folder);
      bool ok = false;
      arm_crash_points(kill_at);
      (void)dispatcher.invoke_handler(
          CommandCall{"export_entries_to_file",
                      CommandPayload(json{{"path", target.string()}, {"format", "generic_csv"}}),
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
  ASSERT_NE(exported.find("the mail password"), std::string::npos);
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
    EXPECT_TRUE(now == "an older export" || now == exported) << now;
    EXPECT_TRUE(pending_writes(record()).empty());
  }
  EXPECT_GT(left_a_copy, 0u) << "no kill point left a temporary copy: the test shows nothing";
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
