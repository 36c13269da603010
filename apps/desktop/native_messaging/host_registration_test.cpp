// The installer switches of the real program, with HOME pointing at a temporary folder.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "apps/desktop/native_messaging/host_registration.h"
#include "apps/desktop/testing/kitewharf_program.h"
#include "core/common/crash_point.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

namespace fs = std::filesystem;
using kitewharf::testing::ChildOptions;
using kitewharf::testing::ChildRun;
using kitewharf::testing::run_child;
using testing::kitewharf_executable;

// Reads raw bytes with no newline translation, as the comparisons are byte for byte. A file that
// can't be opened gives an empty string, so a missing manifest shows up as a mismatch and not as
// an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text is spelled out by hand instead of being built with manifest_text, so a change in key
// order, indentation or the lack of a final newline fails the tests. The helper path goes in
// without JSON escaping, which holds only while it contains no quote or backslash.
std::string expected_chromium(const std::string& helper) {
  return "{\n"
         "  \"allowed_origins\": [\n"
         "    \"chrome-extension://pmgkoabhcenjdlfipmgkoabhcenjdlfi/\",\n"
         "    \"chrome-extension://lhnaepgcobkfimdjlhnaepgcobkfimdj/\",\n"
         "    \"chrome-extension://dobifkmpaglenhcjdobifkmpaglenhcj/\"\n"
         "  ],\n"
         "  \"description\": \"Kitewharf Desktop - Password Manager Native Messaging Host\",\n"
         "  \"name\": \"com.kitewharf.desktop\",\n"
         "  \"path\": \"" +
         helper +
         "\",\n"
         "  \"type\": \"stdio\"\n"
         "}";
}

// Differs from the Chromium form in its first key alone: allowed_extensions with an extension id
// takes the place of allowed_origins with its URLs.
std::string expected_firefox(const std::string& helper) {
  return "{\n"
         "  \"allowed_extensions\": [\n"
         "    \"browser-extension@kitewharf.desktop\"\n"
         "  ],\n"
         "  \"description\": \"Kitewharf Desktop - Password Manager Native Messaging Host\",\n"
         "  \"name\": \"com.kitewharf.desktop\",\n"
         "  \"path\": \"" +
         helper +
         "\",\n"
         "  \"type\": \"stdio\"\n"
         "}";
}

// Each test gets a fresh home folder, so no installation carries over from one test to the next.
// The paths are written out here and not asked of the program, so a moved location makes the tests
// fail.
class Registration : public ::testing::Test {
 protected:
  kitewharf::testing::TempDir home_{"kw-home-"};
  fs::path host_dir() const { return home_.path() / ".local/share/Kitewharf/native-host"; }
  fs::path helper() const { return host_dir() / "bin/kitewharf-native-host"; }
  // The order matters, because tests pick entries by index: 1 is the Firefox copy in the data
  // folder, 2 is the google-chrome copy, and everything from 2 on lies in a browser's own folder.
  std::vector<std::pair<fs::path, bool>> manifests() const {  // path, firefox form
    const std::string name = "com.kitewharf.desktop.json";
    return {{host_dir() / "manifests/chromium" / name, false},
            {host_dir() / "manifests/firefox" / name, true},
            {home_.path() / ".config/google-chrome/NativeMessagingHosts" / name, false},
            {home_.path() / ".config/chromium/NativeMessagingHosts" / name, false},
            {home_.path() / ".config/microsoft-edge/NativeMessagingHosts" / name, false},
            {home_.path() / ".mozilla/native-messaging-hosts" / name, true}};
  }
  // HOME is assigned after env has been moved in, so a caller can't point the program at a real
  // home folder by mistake.
  ChildRun run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    ChildOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.env["HOME"] = home_.path().string();
    // Settings of the machine running the tests would otherwise move the folders or switch the
    // install off. EnvironmentOptOuts passes two of these names in env as well, so it relies on
    // run_child letting env win over unset_env.
    options.unset_env = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "KITEWHARF_DISABLE_NATIVE_HOST_INSTALL",
                         "APP_SANDBOX_CONTAINER_ID"};
    return run_child(kitewharf_executable(), options);
  }
};

TEST_F(Registration, InstallWritesByteExactManifestsAndTheHelperAndUninstallRemovesThem) {
  auto installed = run({"--install-native-host"});
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.out, "native host registration updated\n");
  EXPECT_EQ(installed.err, "");

  for (const auto& [path, firefox] : manifests()) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(read_file(path),
              firefox ? expected_firefox(helper().string()) : expected_chromium(helper().string()));
  }
  EXPECT_EQ(fs::file_size(helper()), fs::file_size(kitewharf_executable()));
  // The helper carries the program's modification time and not the time of the copy; the
  // stale-helper test below depends on this as well.
  EXPECT_EQ(fs::last_write_time(helper()), fs::last_write_time(kitewharf_executable()));
  EXPECT_TRUE((fs::status(helper()).permissions() & fs::perms::owner_exec) != fs::perms::none);

  // The helper is a host by its name: with an empty input it ends at once, writing nothing.
  auto host = run_child(helper(), {});
  EXPECT_EQ(host.exit_code, 0);
  EXPECT_EQ(host.out, "");

  // Nothing changed: nothing is rewritten, not even the file times.
  const auto manifest_time = fs::last_write_time(manifests()[2].first);
  // The inode is compared because the time can't reveal a new copy of the helper: a fresh one
  // would be given the program's time again. A file put in its place while the old one still
  // exists has another inode.
  const auto helper_inode = [&] {
    struct stat st {};
    ::stat(helper().c_str(), &st);
    return st.st_ino;
  };
  const auto inode_before = helper_inode();
  ASSERT_EQ(run({"--install-native-host"}).exit_code, 0);
  EXPECT_EQ(fs::last_write_time(manifests()[2].first), manifest_time);
  EXPECT_EQ(helper_inode(), inode_before);

  auto removed = run({"--uninstall-native-host"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "native host registration removed\n");
  for (const auto& [path, firefox] : manifests()) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(helper()));
  EXPECT_TRUE(fs::is_directory(host_dir() / "bin"));  // the folders stay, empty

  // With nothing left to remove, uninstalling still succeeds and prints the same line, so the
  // switch can be repeated.
  auto again = run({"--uninstall-native-host"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "native host registration removed\n");
}

TEST_F(Registration, ChangedManifestIsRewrittenAndStaleHelperReplaced) {
  ASSERT_EQ(run({"--install-native-host"}).exit_code, 0);
  const fs::path chrome = manifests()[2].first;
  {
    std::ofstream out(chrome, std::ios::binary | std::ios::trunc);
    // One trailing blank leaves the JSON meaning the same, so the rewrite expected below has to
    // come from a difference in the text, not in the parsed values.
    out << expected_chromium(helper().string()) << ' ';
  }
  // Same size, older than the program: replaced (and given the program's time).
  fs::resize_file(helper(), 0);
  // Cutting the file to 0 and growing it again fills it with zero bytes: the size matches the
  // program while the content is gone. The resize also sets the current time, so the next line has
  // to move it back, to one hour before the program's.
  fs::resize_file(helper(), fs::file_size(kitewharf_executable()));
  fs::last_write_time(helper(), fs::last_write_time(kitewharf_executable()) - std::chrono::hours(1));
  ASSERT_EQ(run({"--install-native-host"}).exit_code, 0);
  EXPECT_EQ(read_file(chrome), expected_chromium(helper().string()));
  EXPECT_EQ(fs::last_write_time(helper()), fs::last_write_time(kitewharf_executable()));
  // Size and time alone would also fit a file of zeros that merely had its time corrected. The
  // first four bytes show that the content was copied again.
  std::ifstream copied(helper(), std::ios::binary);
  char head[4] = {};
  copied.read(head, 4);
  // Two literals are needed because E is a hexadecimal digit: written as one, the escape would
  // take it in as part of its number.
  EXPECT_EQ(std::string(head, 4),
            "\x7f"
            "ELF");
}

TEST_F(Registration, ManifestThatIsNotUtf8FailsTheInstall) {
  const fs::path firefox = manifests()[1].first;
  // Nothing has been installed yet in this home, so the folder must be created before the bad
  // manifest can be planted.
  fs::create_directories(firefox.parent_path());
  {
    std::ofstream out(firefox, std::ios::binary);
    // The byte 0xff can't occur in UTF-8, so reading the existing manifest fails. The install must
    // then end with exit code 1 and name the file, instead of treating it as merely changed.
    out << "\xff\xfe";
  }
  auto installed = run({"--install-native-host"});
  EXPECT_EQ(installed.exit_code, 1);
  EXPECT_EQ(installed.out, "");
  EXPECT_EQ(installed.err, "native host install failed: read manifest " + firefox.string() +
                               ": stream did not contain valid UTF-8\n");
}

TEST_F(Registration, EnvironmentOptOuts) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // Opting out isn't an error: exit code and output are the same either way, so the presence of
    // the helper is what tells the cases apart.
    bool disabled;
  };
  // The switch is matched without regard to case or surrounding blanks. "no" doesn't disable the
  // install, but a sandbox id beside it does, while an id of blanks alone counts as unset.
  const Case cases[] = {
      {"TRUE with blanks", {{"KITEWHARF_DISABLE_NATIVE_HOST_INSTALL", "  TRUE \t"}}, true},
      {"on", {{"KITEWHARF_DISABLE_NATIVE_HOST_INSTALL", "on"}}, true},
      {"0", {{"KITEWHARF_DISABLE_NATIVE_HOST_INSTALL", "0"}}, false},
      {"no, then a sandbox id",
       {{"KITEWHARF_DISABLE_NATIVE_HOST_INSTALL", "no"}, {"APP_SANDBOX_CONTAINER_ID", "x"}},
       true},
      {"blank sandbox id", {{"APP_SANDBOX_CONTAINER_ID", "   "}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the helper left by the case before. Without this, the sandbox case, which follows the
    // enabled "0" case, would find that helper and fail.
    fs::remove_all(home_.path() / ".local");
    auto installed = run({"--install-native-host"}, c.env);
    EXPECT_EQ(installed.exit_code, 0);
    EXPECT_EQ(installed.out, "native host registration updated\n");
    EXPECT_EQ(fs::exists(helper()), !c.disabled);
  }
}

TEST_F(Registration, BothInstallerSwitchesPerformTheInstallOnly) {
  // Uninstall stands first on purpose: the outcome must not depend on the order of the switches.
  // The --native-messaging between them must not start the host either.
  auto installed = run({"--uninstall-native-host", "--native-messaging", "--install-native-host"});
  EXPECT_EQ(installed.exit_code, 0);
  EXPECT_EQ(installed.out, "native host registration updated\n");
  EXPECT_TRUE(fs::exists(helper()));
}

TEST_F(Registration, UninstallWithoutLocalDataFolderFailsAfterTheBrowserCopies) {
  ASSERT_EQ(run({"--install-native-host"}).exit_code, 0);
  // Called directly in the test process, because the places can then be filled in by hand. Only
  // the browser folders are set; the local data folder keeps its default, which the uninstall
  // reports as unavailable.
  NativeHostPlaces places;
  const std::string_view names[] = {"google-chrome", "chromium", "microsoft-edge"};
  for (std::size_t i = 0; i < 3; ++i) {
    places.browsers[i] = {names[i], false, home_.path() / ".config" / names[i] / "NativeMessagingHosts"};
  }
  places.browsers[3] = {"firefox", true, home_.path() / ".mozilla/native-messaging-hosts"};
  auto removed = uninstall_native_host(places);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "data_local_dir unavailable");
  // Starts at 2 to skip the two copies in the data folder, which this uninstall can't locate. The
  // error thus comes after part of the work is done: browser copies gone, helper still there.
  for (std::size_t i = 2; i < manifests().size(); ++i) EXPECT_FALSE(fs::exists(manifests()[i].first));
  EXPECT_TRUE(fs::exists(helper()));
}

// A browser reads the manifest whenever it starts the host: a rewrite killed at any step
// (the kill points of the file layer, in a child process) leaves the old manifest or the new
// one, never a truncated one.
TEST(ManifestRewrite, KilledAtAnyStepLeavesTheOldOrTheNewManifest) {
  kitewharf::testing::TempDir dir("kw-manifest-");
  const fs::path path = dir.path() / "com.kitewharf.desktop.json";
  const std::string old_text = manifest_text(chromium_manifest("/old/kitewharf-native-host"));
  const nlohmann::json new_manifest = chromium_manifest("/new/kitewharf-native-host");
  // Rewrites the old manifest in a child killed at point `kill_at` (0: never); the child's
  // status: killed, or exited with the count of points it passed (255: the write failed).
  const auto rewrite = [&](std::uint64_t kill_at) {
    // Puts the old text back first, since the round before may have left the new one. Every round
    // then passes the same kill points.
    EXPECT_TRUE(write_manifest_if_changed(path, chromium_manifest("/old/kitewharf-native-host")));
    const pid_t pid = ::fork();
    // The child leaves through _exit in every case, so it never runs the destructor of dir, which
    // would delete the folder the parent is still using.
    if (pid == 0) {
      // Armed after the fork, so only the child can be killed and the parent's own writes are
      // unaffected.
      arm_crash_points(kill_at);
      // The count is capped at 254 because an exit status carries eight bits and 255 is reserved
      // for a failed write; 300 points would come back as 254.
      const bool ok = write_manifest_if_changed(path, new_manifest).has_value();
      ::_exit(ok ? static_cast<int>(std::min<std::uint64_t>(crash_points_passed(), 254)) : 255);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  };
  // A first run without a kill counts the points, and the loop below then dies once at each of
  // them.
  const int whole = rewrite(0);
  ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) != 255);
  const int points = WEXITSTATUS(whole);
  ASSERT_GT(points, 0) << "the rewrite passes no kill point";
  EXPECT_EQ(read_file(path), manifest_text(new_manifest));
  std::set<std::string> seen;
  for (int n = 1; n <= points; ++n) {
    SCOPED_TRACE("killed at point " + std::to_string(n) + " of " + std::to_string(points));
    const int status = rewrite(static_cast<std::uint64_t>(n));
    // A child that exits normally never reached point n, so the count from the first run would no
    // longer hold.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::string bytes = read_file(path);
    if (bytes == manifest_text(new_manifest)) {
      seen.insert("new");
    } else {
      EXPECT_EQ(bytes, old_text);
      seen.insert("old");
    }
  }
  // Both outcomes must turn up. If every kill left the old text, no point would lie after the
  // switch to the new file, and that half would go untested.
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

}  // namespace
}  // namespace kitewharf::app
