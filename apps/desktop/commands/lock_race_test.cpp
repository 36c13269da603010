// A lock that comes while a command that opens a vault is still deriving its key wins: the
// opening installs no session, whichever road it takes. The opening runs on a thread of its
// own, as on the program's runtime, and is held inside its slow part (at its first reading of
// the vault's monotonic clock, once the key is derived and the database open) until the test
// has locked; no sleep decides the order.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "core/session/session.h"
#include "core/vault/testing/cheap_kdf.h"
#include "platform/credentials/testing/memory_credential_store.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A monotonic clock that, once armed, holds the first other thread that reads it until the test
// lets it go.
class HoldingClock final : public MonotonicClock {
 public:
  [[nodiscard]] std::chrono::nanoseconds now() const override {
    std::unique_lock lock(mutex_);
    if (armed_ && std::this_thread::get_id() != owner_) {
      armed_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    }
    return std::chrono::nanoseconds(0);
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool armed_ = false;
  mutable bool held_ = false;
};

class LockDuringUnlock : public ::testing::Test {
 protected:
  LockDuringUnlock() {
    dispatcher_ = std::make_unique<Dispatcher>(
        state_, [this](std::function<void()> task) { workers_.emplace_back(std::move(task)); });
    AuthPlaces auth;
    auth.kdf = vault::testing::cheap_kdf_params();
    auth.backup_kdf = vault::testing::cheap_kdf_params();
    auth.services = vault::VaultServices{&wall_, &clock_, &os_random(), &diagnostics_};
    auth.credentials = std::make_shared<platform::testing::MemoryCredentialStore>();
    add_all_commands(*dispatcher_,
                     CommandPlaces{SettingsPlaces{dir_.path() / "config.json"}, {}, std::move(auth)});
  }
  ~LockDuringUnlock() override {
    for (std::thread& worker : workers_) worker.join();
  }

  // Sends the call; the future gets its answer on whichever thread gives it.
  std::future<CommandAnswer> send(std::string name, json args = json::object()) {
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    std::future<CommandAnswer> future = answer->get_future();
    EXPECT_TRUE(
        dispatcher_->invoke_handler(CommandCall{std::move(name), CommandPayload(std::move(args)),
                                                [answer](CommandAnswer a) { answer->set_value(a); }}));
    return future;
  }
  CommandAnswer run(std::string name, json args = json::object()) {
    return send(std::move(name), args).get();
  }
  json ok(std::string name, json args = json::object()) {
    const CommandAnswer a = run(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return a.ok ? json::parse(a.json) : json();
  }
  std::string folder(std::string_view name) const { return (dir_.path() / name).string(); }

  kitewharf::testing::TempDir dir_{"kw-lock-race-"};
  ManualClock wall_{1'700'000'000'000};
  HoldingClock clock_;
  std::ostringstream diagnostics_;
  AppState state_;
  std::vector<std::thread> workers_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(LockDuringUnlock, TheLockWinsOnEveryRoadThatOpensAVault) {
  // A vault with a saved recovery key and a secure-unlock credential, and a backup of it.
  const std::string home = folder("home");
  const json key = ok("create_vault", {{"path", home}, {"password", "home password"}});
  ok("confirm_recovery_key_saved");
  ok("enable_biometric_unlock");
  const std::string backup = folder("home.kwbak");
  ok("export_backup",
     {{"outputFilePath", backup}, {"backupPassphrase", "pp"}, {"recoveryKeyInput", key["hex"]}});
  ok("lock");

  // An unlock says that the vault opened and was locked meanwhile, not that what the person gave
  // was refused; a create or a restore, whose vault is taken away again, that the vault is
  // locked.
  const std::string overtaken = json(session::kLockedWhileOpeningText).dump();
  const std::string locked = json(session::kVaultLockedText).dump();
  struct Road {
    std::string command;
    json args;
    std::string made;  // a folder the command makes, gone again after the lock won
    std::string answer;
  };
  const Road roads[] = {
      {"unlock", {{"path", home}, {"password", "home password"}}, "", overtaken},
      {"unlock_with_recovery_key",
       {{"path", home}, {"recoveryKeyInput", key["hex"]}, {"newPassword", "home password"}},
       "",
       overtaken},
      {"unlock_with_biometric", {{"path", home}}, "", overtaken},
      {"create_vault",
       {{"path", folder("created")}, {"password", "new password"}},
       folder("created"),
       locked},
      {"restore_vault",
       {{"path", folder("restored")},
        {"password", "new password"},
        {"backupFilePath", backup},
        {"backupPassphrase", "pp"},
        {"securityMode", true}},
       folder("restored"),
       locked},
  };
  // Each road twice: with nothing open, and with another vault open, which the lock closes.
  for (const bool other_open : {false, true}) {
    for (const Road& road : roads) {
      SCOPED_TRACE(road.command + (other_open ? " with another vault open" : " with nothing open"));
      if (other_open) ok("unlock", {{"path", home}, {"password", "home password"}});
      clock_.arm();
      std::future<CommandAnswer> answer = send(road.command, road.args);
      clock_.wait_until_held();
      EXPECT_EQ(run("lock").json, "null");
      clock_.release();
      const CommandAnswer got = answer.get();
      EXPECT_FALSE(got.ok) << got.json;
      EXPECT_EQ(got.json, road.answer);
      EXPECT_EQ(run("is_unlocked").json, "false");
      if (!road.made.empty()) {
        EXPECT_FALSE(fs::exists(road.made));
      }
      // The road itself is not stuck: without a lock it opens.
      const CommandAnswer again = run(road.command, road.args);
      EXPECT_TRUE(again.ok) << again.json;
      EXPECT_EQ(run("is_unlocked").json, "true");
      if (!road.made.empty()) {
        ok("lock");
        fs::remove_all(road.made);
      }
      ok("lock");
    }
  }
}

// A lock that came before the call does not count against it, and one opening replacing another
// is no lock.
TEST_F(LockDuringUnlock, OnlyALockAfterTheCallCounts) {
  const std::string home = folder("home");
  ok("create_vault", {{"path", home}, {"password", "home password"}});
  ok("confirm_recovery_key_saved");
  ok("lock");
  ok("lock");
  clock_.arm();
  std::future<CommandAnswer> first = send("unlock", {{"path", home}, {"password", "home password"}});
  clock_.wait_until_held();
  EXPECT_EQ(run("unlock", {{"path", home}, {"password", "home password"}}).json, "null");
  clock_.release();
  EXPECT_EQ(first.get().json, "null");
  EXPECT_EQ(run("is_unlocked").json, "true");
}

}  // namespace
}  // namespace kitewharf::app
