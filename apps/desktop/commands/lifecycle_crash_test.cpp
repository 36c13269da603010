// Kill-at-every-step tests of the vault lifecycle commands, in the spirit of SQLite's
// "fail at step N": a child process runs a command through the real dispatcher (or, for the
// key rotation, the vault store) with the kill points armed (core/common/crash_point.h: every
// step that writes a file, the database library's writes included through
// testing/crash_vfs.h), and is killed with SIGKILL at point n. The parent, a fresh process,
// then checks what is on disk: the target absent or complete, the source untouched, and
// nothing stuck (the next attempt of the same command succeeds or, for a complete vault,
// is refused as an existing vault).
//
// A first run counts the points of the command. CI kills at a deterministic sample of them
// (the first and last ones and an even spread); KW_CRASH_EVERY_POINT=1 kills at every one.
// Each scenario prints its count of points and of outcomes. Between the placing of a new vault
// and the command's answer the child is traced instead (testing/syscall_kill.h) and killed at
// every system call there, whatever it does: from the instant the placing call is done, through
// the answer, to the page's word that the person dismissed the display of the recovery key. A
// new vault whose key nobody was seen to dismiss must show a new recovery key at its next
// unlock, one that then recovers it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "apps/desktop/testing/cheap_commands.h"
#include "apps/desktop/testing/crash_vfs.h"
#include "apps/desktop/testing/syscall_kill.h"
#include "core/backup/backup_restore.h"
#include "core/common/crash_point.h"
#include "core/store/db.h"
#include "core/vault/create.h"
#include "core/vault/entries.h"
#include "core/vault/listings.h"
#include "core/vault/open.h"
#include "core/vault/rotation.h"
#include "core/vault/testing/cheap_kdf.h"
#include "platform/credentials/testing/memory_credential_store.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kPassword = "source password";
constexpr std::string_view kNewPassword = "the new password";
constexpr std::string_view kPassphrase = "old passphrase";
constexpr std::string_view kNewPassphrase = "new passphrase";
constexpr std::size_t kSourceEntries = 3;
constexpr std::size_t kImportedEntries = 4;
constexpr std::size_t kSampledPoints = 20;
// Points tried before the first sampled point that left a different state than the one before.
constexpr std::uint64_t kDecisivePoints = 10;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string csv_rows(std::size_t count, std::string_view prefix) {
  std::string csv = "title,username,password\n";
  for (std::size_t i = 0; i < count; ++i) {
    csv += std::string(prefix) + std::to_string(i) + ",user" + std::to_string(i) + ",pw" + std::to_string(i) +
           "\n";
  }
  return csv;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// In a child: where the answer of the command under test is announced (one byte), so that the
// parent knows whether a kill came before or after it. -1: not announced.
int g_answer_fd = -1;
// In a child: where the page's word that the person dismissed a shown recovery key is announced
// ('D'), right before it is sent; another descriptor of the same pipe, so that a trace can tell
// its write from the answer's. -1: not announced.
int g_dismiss_fd = -1;

// The commands of the test's own process; each answer is marked on the answer pipe as it
// arrives, so the parent knows that an answer came.
class Commands : public testing::CheapCommands {
 public:
  explicit Commands(const fs::path& config)
      : CheapCommands(config, [] {
          const char mark = 'A';
          if (g_answer_fd >= 0) (void)!::write(g_answer_fd, &mark, 1);
        }) {}
};

// What the page does once the person dismisses the display of a recovery key the answer `shown`
// carried (a RecoveryKeyInfo, or one inside a restore's result): the word is announced, then
// sent. Nothing without a key.
void dismiss_shown_key(Commands& commands, const CommandAnswer& shown) {
  if (!shown.ok) return;
  const json reply = json::parse(shown.json);
  if (!reply.is_object() || (!reply.contains("hex") && !reply.contains("new_recovery_key"))) return;
  const char mark = 'D';
  if (g_dismiss_fd >= 0) (void)!::write(g_dismiss_fd, &mark, 1);
  (void)commands.run("confirm_recovery_key_saved");
}

// What the parent finds in a vault folder.
struct FolderState {
  bool present = false;  // vault.header there: a folder holds a vault from its header's arrival
  std::optional<std::string> opened_with;
  std::size_t live_entries = 0;
  bool own_device_row = false;
  bool first_operation = false;
};

FolderState inspect(const fs::path& folder, std::initializer_list<std::string_view> passwords) {
  FolderState state;
  std::error_code ec;
  state.present = fs::exists(folder / "vault.header", ec);
  if (!state.present) return state;
  for (std::string_view password : passwords) {
    auto opened = vault::open_vault(folder, bytes_of(password));
    if (!opened) continue;
    state.opened_with = std::string(password);
    auto ids = vault::list_live_entry_ids(*opened);
    if (ids) state.live_entries = ids->size();
    const std::string device = opened->header.device_id.to_string();
    auto row = opened->db.prepare("SELECT COUNT(*) FROM devices WHERE device_id = ?1 AND revoked = 0");
    if (row && row->bind_text(1, device) && row->step().value_or(false)) {
      state.own_device_row = row->column_int64(0) == 1;
    }
    auto op = opened->db.prepare("SELECT COUNT(*) FROM op_log WHERE device_id = ?1 AND seq = 1");
    if (op && op->bind_text(1, device) && op->step().value_or(false)) {
      state.first_operation = op->column_int64(0) == 1;
    }
    break;
  }
  return state;
}

// The names in a folder (none for a missing one).
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// The names of `now` not in `before`, a build's link name (".vault.db.Ab3xYz") without its
// random part, so that equal states count as one outcome.
std::string added_names(const std::set<std::string>& now, const std::set<std::string>& before) {
  std::set<std::string> added;
  for (const std::string& name : now) {
    if (before.count(name) != 0) continue;
    const std::size_t last_dot = name.rfind('.');
    added.insert(name.starts_with('.') && last_dot > 0 ? name.substr(0, last_dot + 1) + "*" : name);
  }
  std::string text;
  for (const std::string& name : added) text += (text.empty() ? "" : " ") + name;
  return text;
}

// The temporary files of writes of `target` ("<name>.<16 hex>.tmp") in its folder.
std::size_t temp_files_of(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".";
  std::size_t count = 0;
  for (const std::string& name : names_in(target.parent_path())) {
    if (name.starts_with(prefix) && name.ends_with(".tmp")) ++count;
  }
  return count;
}

// A rollback journal SQLite would play back: one whose first byte is not zero (a journal's
// header is written with its magic only once its pages are on disk, before the database file
// changes).
bool sqlite_takes_for_hot_journal(const fs::path& journal) {
  const std::vector<std::uint8_t> bytes = file_bytes(journal);
  return !bytes.empty() && bytes.front() != 0;
}

// The build folders an interrupted create or restore may leave beside its target.
std::size_t staging_leftovers(const fs::path& parent) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".kw-build-") != std::string::npos) ++count;
  }
  return count;
}

struct Scenario {
  std::string name;
  // In the child, before the points are armed (unlocking, say).
  std::function<void(Commands&, const fs::path& run)> setup;
  // In the child, armed: the command under test; true when it succeeded.
  std::function<bool(Commands&, const fs::path& run)> act;
  // In the parent after the child ended: checks the folder and names the outcome.
  std::function<std::string(const fs::path& run)> check;
  // The command places a vault whose recovery key only its answer shows: a kill before the
  // page's word that the person dismissed the key must leave no vault, or one whose next
  // unlock shows a new recovery key.
  bool vault_needs_answer = false;
  // That vault's folder in a run.
  fs::path target;
};

constexpr std::string_view kShowsNewKey = "a vault whose next unlock showed a new recovery key";

class LifecycleCrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::install_crash_point_vfs(); }

  LifecycleCrashTest() {
    // The fixture every run starts from: a vault with entries and an older backup of it.
    Commands commands(dir_.path() / "template-config.json");
    const fs::path source = fixture() / "source";
    auto created = commands.run("create_vault", {{"path", source.string()}, {"password", kPassword}});
    EXPECT_TRUE(created.ok) << created.json;
    recovery_hex_ = json::parse(created.json)["hex"].get<std::string>();
    EXPECT_TRUE(commands.run("confirm_recovery_key_saved").ok);
    EXPECT_TRUE(commands
                    .run("import_entries",
                         {{"format", "generic_csv"}, {"content", csv_rows(kSourceEntries, "entry")}})
                    .ok);
    EXPECT_TRUE(commands
                    .run("export_backup", {{"outputFilePath", (fixture() / "old.kwbak").string()},
                                           {"backupPassphrase", kPassphrase},
                                           {"recoveryKeyInput", recovery_hex_}})
                    .ok);
    const CommandAnswer csv = commands.run("export_entries", {{"format", "generic_csv"}});
    EXPECT_TRUE(csv.ok) << csv.json;
    exported_csv_ = json::parse(csv.json).get<std::string>();
    std::ofstream(fixture() / "old.csv") << "an older export";
    EXPECT_TRUE(commands.run("lock").ok);
    fs::create_directories(fixture() / "shared");
    std::ofstream(fixture() / "shared" / "notes.txt") << "not a vault file";
    old_backup_ = file_bytes(fixture() / "old.kwbak");
    // A vault whose recovery key no command showed: made by the core alone, as by a create
    // killed before its answer.
    auto unshown =
        vault::init_vault(fixture() / "unshown", bytes_of(kNewPassword), vault::testing::cheap_kdf_params());
    EXPECT_TRUE(unshown.has_value());
    if (unshown) std::copy_n(unshown->recovery_key.data(), unshown_key_.size(), unshown_key_.begin());
  }

  fs::path fixture() const { return dir_.path() / "fixture"; }

  // A fresh copy of the fixture for one run.
  fs::path fresh_run(const std::string& name, std::uint64_t n) const {
    const fs::path run = dir_.path() / (name + "-" + std::to_string(n));
    fs::copy(fixture(), run, fs::copy_options::recursive);
    return run;
  }

  struct ChildRun {
    std::uint64_t points = 0;  // passed, when the command was not killed
    bool killed = false;
    bool dismissed = false;  // the page's word of a dismissed recovery key was sent
  };

  struct Child {
    pid_t pid = -1;
    int messages = -1;    // the read end of the child's messages
    int answer_fd = -1;   // the child's write end, where its answer is announced
    int dismiss_fd = -1;  // the child's other write end, where the dismissal word is announced
  };

  // Forks a child that runs the scenario's setup, then, either armed to die at point `kill_at`
  // (0: never) or stopped to be traced, the command under test. Its messages: 'A' when the
  // command answered, 'D' when the page's dismissal word is sent, then 'C' and the count of
  // points.
  Child start_child(const Scenario& s, const fs::path& run, std::uint64_t kill_at, bool traced) const {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const int dismiss_fd = ::dup(pipe_fds[1]);
    if (dismiss_fd < 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      int code = 2;
      {
        Commands commands(run / "config.json");
        s.setup(commands, run);
        g_answer_fd = pipe_fds[1];
        g_dismiss_fd = dismiss_fd;
        if (traced) {
          testing::stop_for_tracing();
        } else {
          arm_crash_points(kill_at);
        }
        code = s.act(commands, run) ? 0 : 1;
        const std::uint64_t passed = crash_points_passed();
        const char mark = 'C';
        if (::write(pipe_fds[1], &mark, 1) != 1 ||
            ::write(pipe_fds[1], &passed, sizeof passed) != sizeof passed)
          code = 3;
      }
      ::_exit(code);
    }
    ::close(pipe_fds[1]);
    ::close(dismiss_fd);
    return {pid, pipe_fds[0], pipe_fds[1], dismiss_fd};
  }

  // Whether the child's messages hold the dismissal word (before its count, whose bytes may be
  // anything).
  static bool dismissed_in(const std::string& got) {
    const std::size_t word = got.find('D');
    return word != std::string::npos && word < got.find('C');
  }

  static std::string messages_of(const Child& child) {
    std::string got;
    char buffer[64];
    for (ssize_t n; (n = ::read(child.messages, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    ::close(child.messages);
    return got;
  }

  // Runs the scenario in a child armed to die at point `kill_at` (0: never).
  ChildRun run_child(const Scenario& s, const fs::path& run, std::uint64_t kill_at) const {
    const Child child = start_child(s, run, kill_at, false);
    const std::string got = messages_of(child);
    ChildRun result;
    result.dismissed = dismissed_in(got);
    const std::size_t counted = got.find('C');
    const bool got_count = counted != std::string::npos && got.size() == counted + 1 + sizeof result.points;
    if (got_count) std::memcpy(&result.points, got.data() + counted + 1, sizeof result.points);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!result.killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && got_count)
          << s.name << " n=" << kill_at << ": the command failed without being killed";
    }
    return result;
  }

  // Runs the scenario in a traced child, killed at the `kill_at`-th system call between the
  // placing of its vault (the no-replace rename, or the link of its header) and the write that
  // announces the dismissal word. Also gives whether that word was announced.
  std::pair<testing::TraceResult, bool> run_traced(const Scenario& s, const fs::path& run,
                                                   std::uint64_t kill_at) const {
    const Child child = start_child(s, run, 0, true);
    const testing::SyscallWindow window{
        [](const testing::SyscallEntry& call) {
          return (call.number == SYS_renameat2 && (call.args[4] & RENAME_NOREPLACE) != 0) ||
                 (call.number == SYS_linkat && call.text_at(call.args[3]) == "vault.header");
        },
        [dismiss_fd = child.dismiss_fd](const testing::SyscallEntry& call) {
          return call.number == SYS_write && static_cast<int>(call.args[0]) == dismiss_fd;
        }};
    const testing::TraceResult traced = testing::trace_to_end(child.pid, window, kill_at);
    return {traced, dismissed_in(messages_of(child))};
  }

  // Kills the scenario at every system call between the placing of its vault and the page's
  // word that its recovery key was dismissed.
  void run_placing_window(const Scenario& s) {
    const fs::path counting = fresh_run(s.name + "-traced", 0);
    const auto [counted, dismissed] = run_traced(s, counting, 0);
    ASSERT_TRUE(counted.opened && counted.closed) << s.name << ": no placing, or no dismissal after it";
    EXPECT_TRUE(dismissed);
    EXPECT_EQ(s.check(counting), "new") << s.name << ": the uninterrupted command";
    EXPECT_EQ(next_unlock(counting / s.target), "shows none") << s.name << ": the uninterrupted command";
    // The calls between a few allocations or lock waits differ from run to run: the points
    // are tried until a run holds fewer than the one to kill at, and ends by itself.
    std::map<std::string, std::size_t> outcomes;
    std::uint64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE(s.name + " killed at system call " + std::to_string(n) + " after placing");
      ASSERT_LE(n, 2 * counted.calls_inside + 16) << "the window does not end";
      const fs::path run = fresh_run(s.name + "-traced", n);
      const auto [traced, killed_dismissed] = run_traced(s, run, n);
      const bool killed = WIFSIGNALED(traced.status) && WTERMSIG(traced.status) == SIGKILL;
      EXPECT_TRUE(killed || (traced.closed && n > traced.calls_inside && killed_dismissed));
      const std::string outcome = outcome_after_kill(s, run, killed_dismissed);
      EXPECT_TRUE(outcome == "absent" || outcome == "new" || outcome == kShowsNewKey) << outcome;
      std::error_code ec;
      fs::remove_all(run, ec);
      if (!killed) break;
      ++outcomes[outcome];
    }
    std::ostringstream line;
    line << "kill points " << s.name << " between placing and the dismissal word: " << n - 1
         << " system calls;";
    for (const auto& [outcome, count] : outcomes) line << " " << outcome << " " << count;
    std::cout << line.str() << std::endl;
  }

  void run_scenario(const Scenario& s) {
    const fs::path counting = fresh_run(s.name, 0);
    const ChildRun counted = run_child(s, counting, 0);
    const std::uint64_t points = counted.points;
    ASSERT_FALSE(counted.killed);
    ASSERT_GT(points, 0U) << s.name;
    EXPECT_EQ(s.check(counting), "new") << s.name << ": the uninterrupted command";

    std::set<std::uint64_t> chosen;
    const char* every = std::getenv("KW_CRASH_EVERY_POINT");
    if ((every != nullptr && std::string_view(every) == "1") || points <= kSampledPoints) {
      for (std::uint64_t n = 1; n <= points; ++n) chosen.insert(n);
    } else {
      for (std::uint64_t n = 1; n <= 3; ++n) chosen.insert(n);
      for (std::uint64_t n = points - 2; n <= points; ++n) chosen.insert(n);
      for (std::uint64_t i = 0; i < kSampledPoints - 6; ++i)
        chosen.insert(1 + (points - 1) * i / (kSampledPoints - 7));
    }
    std::map<std::uint64_t, std::string> outcome_at;
    const auto kill_at = [&](std::uint64_t n) {
      SCOPED_TRACE(s.name + " killed at point " + std::to_string(n) + " of " + std::to_string(points));
      const fs::path run = fresh_run(s.name, n);
      const ChildRun child = run_child(s, run, n);
      EXPECT_TRUE(child.killed);
      outcome_at[n] = outcome_after_kill(s, run, child.dismissed);
      std::error_code ec;
      fs::remove_all(run, ec);
    };
    for (const std::uint64_t n : chosen) kill_at(n);
    // Where two sampled points leave different states, the command's decisive step lies between
    // them (a vault or a file moved into place): the points just before the later one are
    // tried too, so that the sample never skips the moment the new state appears.
    std::vector<std::uint64_t> denser;
    for (auto it = outcome_at.begin(); std::next(it) != outcome_at.end(); ++it) {
      const auto later = std::next(it);
      if (it->second == later->second) continue;
      for (std::uint64_t n = later->first - 1; n > it->first && later->first - n <= kDecisivePoints; --n)
        denser.push_back(n);
    }
    for (const std::uint64_t n : denser) kill_at(n);

    std::map<std::string, std::vector<std::uint64_t>> outcomes;
    for (const auto& [n, outcome] : outcome_at) outcomes[outcome].push_back(n);
    std::ostringstream line;
    line << "kill points " << s.name << ": " << points << " in all, " << outcome_at.size() << " tried;";
    for (const auto& [outcome, at] : outcomes) line << " " << outcome << " " << at.size();
    std::cout << line.str() << std::endl;
    for (const auto& [outcome, at] : outcomes) {
      std::string where;
      for (const std::uint64_t n : at) where += " " + std::to_string(n);
      EXPECT_TRUE(outcome == "old" || outcome == "new" || outcome == "absent" || outcome == kShowsNewKey)
          << s.name << ": " << outcome << " at points" << where;
    }
  }

  // What the next unlock of a new vault shows: "shows none", or "shows a new recovery key" when
  // it answers one, which, once dismissed, then recovers the vault (the recovery unlock
  // answering none), after which a further unlock shows none either; else what went wrong.
  std::string next_unlock(const fs::path& folder) const {
    Commands c(dir_.path() / "unlock-config.json");
    const json unlock_args = {{"path", folder.string()}, {"password", kNewPassword}};
    const CommandAnswer first = c.run("unlock", unlock_args);
    if (!first.ok) return "does not unlock: " + first.json;
    if (first.json == "null") return "shows none";
    const json shown = json::parse(first.json);
    if (!shown.is_object() || shown.size() != 2 || !shown.contains("mnemonic") || !shown.contains("hex"))
      return "answers " + first.json;
    EXPECT_TRUE(c.run("confirm_recovery_key_saved").ok);
    EXPECT_TRUE(c.run("lock").ok);
    const CommandAnswer recovered =
        c.run("unlock_with_recovery_key",
              {{"path", folder.string()}, {"recoveryKeyInput", shown["hex"]}, {"newPassword", kNewPassword}});
    if (!recovered.ok) return "shows a recovery key that does not recover: " + recovered.json;
    if (recovered.json != "null") return "shows a recovery key, then another";
    EXPECT_TRUE(c.run("lock").ok);
    const CommandAnswer further = c.run("unlock", unlock_args);
    if (further.json != "null") return "shows a recovery key, then at a further unlock " + further.json;
    return "shows a new recovery key";
  }

  // The scenario's check after a kill; a whole new vault whose recovery key was not dismissed
  // (killed before the page's word, even after the answer) passes only when its next unlock
  // shows a new recovery key.
  std::string outcome_after_kill(const Scenario& s, const fs::path& run, bool dismissed) const {
    std::string outcome = s.check(run);
    if (!s.vault_needs_answer || dismissed || outcome != "new") return outcome;
    const std::string unlocked = next_unlock(run / s.target);
    if (unlocked == "shows a new recovery key") return std::string(kShowsNewKey);
    return "a vault whose key was not dismissed, whose next unlock " + unlocked;
  }

  // The source vault as the fixture made it, or with the command's change: "old" or "new".
  std::string check_source(const fs::path& run, std::string_view new_password = kNewPassword) const {
    const FolderState state = inspect(run / "source", {kPassword, new_password});
    if (!state.opened_with) return "source does not open";
    if (state.live_entries != kSourceEntries) return "source lost entries";
    return *state.opened_with == kPassword ? "old" : "new";
  }

  // A create or restore target: "absent", "new" when whole, else what is wrong with it.
  // Absent: no header, and a fresh open answers as for a folder without a vault. New: it opens
  // with every entry, its own device row and first operation. Either way the next attempt is not
  // blocked: it succeeds on an absent target and is refused as an existing vault on a whole
  // one, and then the folder holds the vault's four files besides what it held before, and no
  // build folder stays (the next attempt takes away what a killed build left).
  std::string check_target(const fs::path& run, const fs::path& sub, std::size_t want_entries,
                           const std::function<CommandAnswer(Commands&)>& again) const {
    const fs::path target = run / sub;
    const std::set<std::string> before = names_in(fixture() / sub);
    const FolderState state = inspect(target, {kNewPassword});
    std::string outcome;
    if (!state.present) {
      auto opened = vault::open_vault(target, bytes_of(kNewPassword));
      if (opened || opened.error().kind() != VaultError::Kind::Io)
        return "a folder without header opens differently";
      outcome = "absent";
    } else if (!state.opened_with) {
      return "target does not open";
    } else if (state.live_entries != want_entries) {
      return "target has " + std::to_string(state.live_entries) + " entries";
    } else if (!state.own_device_row || !state.first_operation) {
      return "target lacks its own device row or first operation";
    } else {
      outcome = "new";
    }
    Commands commands(dir_.path() / "check-config.json");
    const CommandAnswer second = again(commands);
    if (outcome == "absent" && !second.ok) return "stuck: " + second.json;
    if (outcome == "new" &&
        (second.ok || second.json.find("already contains an existing vault") == std::string::npos)) {
      return "a whole vault was not refused: " + second.json;
    }
    std::set<std::string> want = before;
    want.insert({"vault.header", "vault.db", "device.key", "device.exchange.key"});
    std::set<std::string> now = names_in(target);
    // A whole vault's database is written once more after the answer (the recovery key's mark
    // goes with the dismissal): a kill before that transaction synced its journal leaves a journal whose
    // header SQLite has not written yet, which every reader ignores (no database page was changed) and the
    // next write replaces.
    if (outcome == "new" && now.count("vault.db-journal") != 0 &&
        !sqlite_takes_for_hot_journal(target / "vault.db-journal")) {
      now.erase("vault.db-journal");
    }
    if (now != want) {
      return "stray files beside the vault: " + added_names(now, before);
    }
    if (staging_leftovers(target.parent_path()) != 0) return "build leftovers stay";
    return outcome;
  }

  Scenario create_scenario(const std::string& sub) {
    const auto create = [sub](Commands& c, const fs::path& run) {
      return c.run("create_vault", {{"path", (run / sub).string()}, {"password", kNewPassword}});
    };
    return {
        sub == "shared" ? "create_vault into a folder with other files" : "create_vault into a new folder",
        [](Commands&, const fs::path&) {},
        [create](Commands& c, const fs::path& run) {
          const CommandAnswer shown = create(c, run);
          dismiss_shown_key(c, shown);
          return shown.ok;
        },
        [this, create, sub](const fs::path& run) {
          if (sub == "shared" && !fs::exists(run / "shared" / "notes.txt")) return std::string("lost a file");
          if (check_source(run) != "old") return std::string("source changed");
          return check_target(run, sub, 0, [&](Commands& c) { return create(c, run); });
        },
        true,
        sub};
  }

  Scenario restore_scenario() {
    const auto restore = [](Commands& c, const fs::path& run) {
      return c.run("restore_vault", {{"path", (run / "restored").string()},
                                     {"password", kNewPassword},
                                     {"backupFilePath", (run / "old.kwbak").string()},
                                     {"backupPassphrase", kPassphrase},
                                     {"securityMode", true}});
    };
    return {"restore_vault",
            [](Commands&, const fs::path&) {},
            [restore](Commands& c, const fs::path& run) {
              const CommandAnswer shown = restore(c, run);
              dismiss_shown_key(c, shown);
              return shown.ok;
            },
            [this, restore](const fs::path& run) {
              if (file_bytes(run / "old.kwbak") != old_backup_) return std::string("backup changed");
              if (check_source(run) != "old") return std::string("source changed");
              return check_target(run, "restored", kSourceEntries,
                                  [&](Commands& c) { return restore(c, run); });
            },
            true,
            "restored"};
  }

  kitewharf::testing::TempDir dir_{"kw-lifecycle-crash-"};
  std::string recovery_hex_;
  std::string exported_csv_;  // what a CSV export of the fixture's vault writes
  std::vector<std::uint8_t> old_backup_;
  std::array<std::uint8_t, 32> unshown_key_{};  // the never shown recovery key of "unshown"
};

TEST_F(LifecycleCrashTest, CreateLeavesNoVaultOrAWholeOne) {
  for (const std::string& sub : std::vector<std::string>{"new/vault", "shared"})
    run_scenario(create_scenario(sub));
}

TEST_F(LifecycleCrashTest, RestoreLeavesNoVaultOrAWholeOne) { run_scenario(restore_scenario()); }

// A kill at any system call between the placing of a new vault and the page's word that the
// person dismissed its recovery key - not only at the steps that write, in the instant the
// placing call is done, and after the answer - must not leave a vault whose recovery key nobody
// was seen to dismiss without its mark: the mark is placed with the vault, goes only with that
// word, and the next unlock of a marked vault shows a new key.
TEST_F(LifecycleCrashTest, NoVaultIsLeftWhoseKeyWasNotDismissed) {
  for (const std::string& sub : std::vector<std::string>{"new/vault", "shared"}) {
    run_placing_window(create_scenario(sub));
  }
  run_placing_window(restore_scenario());
}

// The unlock that shows a new recovery key in place of one never dismissed, killed at every
// step up to the dismissal: the old key with the mark (the next unlock shows a new one), a new
// key, answered or not, with the mark (likewise), or the new key dismissed.
TEST_F(LifecycleCrashTest, UnlockShowingANewKeyKeepsTheMarkUntilItIsDismissed) {
  const auto unlock = [](Commands& c, const fs::path& run) {
    return c.run("unlock", {{"path", (run / "unshown").string()}, {"password", kNewPassword}});
  };
  run_scenario({"unlock of a vault whose recovery key was never shown", [](Commands&, const fs::path&) {},
                [unlock](Commands& c, const fs::path& run) {
                  const CommandAnswer shown = unlock(c, run);
                  dismiss_shown_key(c, shown);
                  return shown.ok;
                },
                [this](const fs::path& run) {
                  const fs::path folder = run / "unshown";
                  if (!inspect(folder, {kNewPassword}).opened_with) return std::string("does not open");
                  if (auto by_old = vault::unlock_vault_with_recovery_key(folder, unshown_key_); !by_old) {
                    if (by_old.error().kind() != VaultError::Kind::RecoveryKeyMismatch)
                      return "recovery unlock fails: " + format_vault_error(by_old.error());
                    return std::string("new");
                  }
                  const std::string unlocked = next_unlock(folder);
                  if (unlocked != "shows a new recovery key")
                    return "the old key, and the next unlock " + unlocked;
                  return std::string("old");
                },
                true, "unshown"});
}

TEST_F(LifecycleCrashTest, ExportOverAnOlderBackupKeepsOneWholeBackup) {
  const auto unlock = [](Commands& c, const fs::path& run) {
    EXPECT_TRUE(c.run("unlock", {{"path", (run / "source").string()}, {"password", kPassword}}).ok);
  };
  const auto export_backup = [this](Commands& c, const fs::path& run) {
    return c.run("export_backup", {{"outputFilePath", (run / "old.kwbak").string()},
                                   {"backupPassphrase", kNewPassphrase},
                                   {"recoveryKeyInput", recovery_hex_}});
  };
  run_scenario({"export_backup over an older backup", unlock,
                [export_backup](Commands& c, const fs::path& run) { return export_backup(c, run).ok; },
                [&, unlock, export_backup](const fs::path& run) {
                  if (check_source(run) != "old") return std::string("source changed");
                  const std::vector<std::uint8_t> bytes = file_bytes(run / "old.kwbak");
                  std::string outcome;
                  if (bytes == old_backup_) {
                    outcome = "old";
                  } else if (auto opened =
                                 backup::open_backup_with_passphrase(bytes, bytes_of(kNewPassphrase))) {
                    if (opened->bundle.entries.size() != kSourceEntries)
                      return std::string("backup lost entries");
                    outcome = "new";
                  } else {
                    return std::string("backup torn");
                  }
                  Commands c(dir_.path() / "check-config.json");
                  unlock(c, run);
                  if (!export_backup(c, run).ok) return std::string("stuck");
                  if (temp_files_of(run / "old.kwbak") != 0) return std::string("temporary files stay");
                  return outcome;
                }});
}

// A killed CSV export leaves the older file or the whole new one, and its temporary file (a
// plaintext copy of every password) lasts only until the next export to the same file.
TEST_F(LifecycleCrashTest, CsvExportKeepsOneWholeFileAndNoPlaintextCopy) {
  const auto unlock = [](Commands& c, const fs::path& run) {
    EXPECT_TRUE(c.run("unlock", {{"path", (run / "source").string()}, {"password", kPassword}}).ok);
  };
  const auto export_csv = [](Commands& c, const fs::path& run) {
    return c.run("export_entries_to_file", {{"path", (run / "old.csv").string()}, {"format", "generic_csv"}});
  };
  run_scenario({"export_entries_to_file over an older export", unlock,
                [export_csv](Commands& c, const fs::path& run) { return export_csv(c, run).ok; },
                [&, unlock, export_csv](const fs::path& run) {
                  const std::vector<std::uint8_t> bytes = file_bytes(run / "old.csv");
                  const std::string text(bytes.begin(), bytes.end());
                  std::string outcome;
                  if (text == "an older export") {
                    outcome = "old";
                  } else if (text == exported_csv_) {
                    outcome = "new";
                  } else {
                    return std::string("export torn");
                  }
                  Commands c(dir_.path() / "check-config.json");
                  unlock(c, run);
                  if (!export_csv(c, run).ok) return std::string("stuck");
                  if (temp_files_of(run / "old.csv") != 0) return std::string("plaintext copy stays");
                  return outcome;
                }});
}

TEST_F(LifecycleCrashTest, PasswordChangesKeepTheVault) {
  const auto unlock = [](Commands& c, const fs::path& run) {
    EXPECT_TRUE(c.run("unlock", {{"path", (run / "source").string()}, {"password", kPassword}}).ok);
  };
  run_scenario({"change_master_password", unlock,
                [](Commands& c, const fs::path&) {
                  return c
                      .run("change_master_password",
                           {{"currentPassword", kPassword}, {"newPassword", kNewPassword}})
                      .ok;
                },
                [&](const fs::path& run) { return check_source(run); }});
  run_scenario({"unlock_with_recovery_key", [](Commands&, const fs::path&) {},
                [this](Commands& c, const fs::path& run) {
                  return c
                      .run("unlock_with_recovery_key", {{"path", (run / "source").string()},
                                                        {"recoveryKeyInput", recovery_hex_},
                                                        {"newPassword", kNewPassword}})
                      .ok;
                },
                [&](const fs::path& run) { return check_source(run); }});
}

TEST_F(LifecycleCrashTest, ImportIsAllOrNothing) {
  run_scenario(
      {"import_entries",
       [](Commands& c, const fs::path& run) {
         EXPECT_TRUE(c.run("unlock", {{"path", (run / "source").string()}, {"password", kPassword}}).ok);
       },
       [](Commands& c, const fs::path&) {
         return c
             .run("import_entries",
                  {{"format", "generic_csv"}, {"content", csv_rows(kImportedEntries, "imported")}})
             .ok;
       },
       [](const fs::path& run) {
         const FolderState state = inspect(run / "source", {kPassword});
         if (!state.opened_with) return std::string("source does not open");
         if (state.live_entries == kSourceEntries) return std::string("old");
         if (state.live_entries == kSourceEntries + kImportedEntries) return std::string("new");
         return "partly imported: " + std::to_string(state.live_entries);
       }});
}

TEST_F(LifecycleCrashTest, KeyRotationFinishesOrRollsBack) {
  std::vector<std::uint8_t> key_before;
  run_scenario({"rotate_vault_key", [](Commands&, const fs::path&) {},
                [this](Commands&, const fs::path& run) {
                  auto opened = vault::open_vault(run / "source", bytes_of(kPassword));
                  if (!opened) return false;
                  std::array<std::uint8_t, 32> recovery{};
                  for (std::size_t i = 0; i < recovery.size(); ++i) {
                    recovery[i] =
                        static_cast<std::uint8_t>(std::stoi(recovery_hex_.substr(2 * i, 2), nullptr, 16));
                  }
                  auto rotated = vault::rotate_vault_key(*opened, bytes_of(kPassword), rekey::Key(recovery));
                  return rotated.has_value();
                },
                [&](const fs::path& run) {
                  auto opened = vault::open_vault(run / "source", bytes_of(kPassword));
                  if (!opened) return "source does not open: " + format_vault_error(opened.error());
                  auto ids = vault::list_live_entry_ids(*opened);
                  if (!ids || ids->size() != kSourceEntries) return std::string("source lost entries");
                  for (const Uuid& id : *ids) {
                    auto content = vault::get_entry_content(*opened, id);
                    if (!content || !*content) return std::string("an entry does not decrypt");
                  }
                  return std::string(opened->header.rekey_epoch > 0 ? "new" : "old");
                }});
}

}  // namespace
}  // namespace kitewharf::app
