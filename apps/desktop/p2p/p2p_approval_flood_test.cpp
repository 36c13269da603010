// Another local user floods the shared approval folder of device a while a and b sync peer to
// peer: the requests of the vault's own agent, made before and after the flood, are listed on
// both devices; b holds no forged request, during the flood or once its files are deleted; and
// a command on a waits during the flooded sync no longer than twice what it waits during the
// same sync without the flood. Device a runs in this process (its daemon inside network
// namespace a, its commands through the real dispatcher); b is a p2p_peer process inside
// namespace b, started before the shared folder is set, so that only a has one.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "apps/desktop/p2p/p2p_daemon.h"
#include "apps/desktop/p2p/testing/peer_process.h"
#include "core/agent/approval_bus.h"
#include "core/agent/approval_files.h"
#include "core/common/random.h"
#include "core/search/entry_source.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/testing/approval_listing_time.h"
#include "net/testing/netns.h"
#include "testing/temp_dir.h"

namespace kitewharf::p2p {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

constexpr uid_t kOtherUser = 65534;  // nobody: another local user who can write the folder
constexpr int kForged = 1000;
// The exchanges b answers while the commands of one measurement run.
constexpr std::uint64_t kExchangesPerWindow = 3;

class P2pApprovalFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write files as another user";
    if (!ns_.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
    services_.diagnostics = &listing_lines_;
    {
      vault::Vault a = vault::testing::make_vault(dir_.path() / "a", services_);
      { vault::Vault b = vault::testing::make_second_device(a, dir_.path() / "b"); }
      device_id_ = a.device_id;
      vault_id_ = a.header.vault_id;
      auto index = search::build_search_index(a);
      ASSERT_TRUE(index);
      state_.session.lock().contents().emplace(std::move(a), std::move(*index), dir_.path() / "a");
    }
    app::add_all_commands(dispatcher_, app::CommandPlaces{app::SettingsPlaces{std::nullopt}, {}});
    b_ = std::make_unique<testing::Peer>(ns_.b(), dir_.path() / "b");
    // From here on this process (device a) has the shared folder; b never had it.
    ::setenv(std::string(agent::kApprovalBusDirEnv).c_str(), (dir_.path() / "bus").c_str(), 1);
    ::setenv(std::string(agent::kApprovalBusNamespaceEnv).c_str(), "team", 1);
    fs::create_directories(shared());
  }
  void TearDown() override {
    control_->halt();
    if (daemon_.joinable()) daemon_.join();
    b_.reset();
    ::unsetenv(std::string(agent::kApprovalBusDirEnv).c_str());
    ::unsetenv(std::string(agent::kApprovalBusNamespaceEnv).c_str());
  }

  // Both daemons; a asks b again at every tick, so that an exchange is always under way.
  void start_syncing() {
    DaemonInputs inputs;
    inputs.vault_id = vault_id_;
    inputs.device_id = device_id_;
    inputs.session = state_.session;
    inputs.shared = shared_;
    inputs.control = control_;
    inputs.timing = {.tick = 20ms, .request_interval = 0ms};
    inputs.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      daemon_lines_ += "  " + line + "\n";
    };
    daemon_ = std::thread([this, inputs = std::move(inputs)]() mutable {
      ASSERT_TRUE(net::testing::enter_namespace(ns_.a()));
      run_p2p_daemon_task(std::move(inputs));
    });
    ASSERT_TRUE(shared_->wait_for(20s, [](const P2pState& s) { return s.running; }));
    ASSERT_EQ(b_->ask("cmd start_p2p_sync {\"port\":0}"), "ok null");
  }

  fs::path shared() const { return dir_.path() / "bus" / "team"; }

  // A request in the shared folder, its file written by `owner` (this user: the vault's own
  // agent host), `back_dated` by a day when asked. The file is made beside the folder and
  // moved in once it is the owner's, as the owner's own writes would appear.
  fs::path put(const std::string& tool, std::uint64_t created_at, uid_t owner, bool back_dated) {
    agent::ApprovalRecord record;
    record.request.request_id = Uuid::random_v4(os_random());
    record.request.created_at_ms = created_at;
    record.request.expires_at_ms = UINT64_MAX;
    record.request.tool_name = tool;
    record.request.operation = "read";
    const fs::path name = agent::approval_file_name(record.request.request_id);
    return place(name, agent::write_approval_record_pretty(record), owner, back_dated);
  }
  fs::path place(const fs::path& name, const std::string& text, uid_t owner, bool back_dated) {
    const fs::path staged = dir_.path() / name;
    std::ofstream(staged) << text;
    if (back_dated) fs::last_write_time(staged, fs::file_time_type::clock::now() - 24h);
    EXPECT_EQ(::lchown(staged.c_str(), owner, owner), 0);
    fs::rename(staged, shared() / name);
    return shared() / name;
  }
  static std::uint64_t now_ms() { return static_cast<std::uint64_t>(system_clock().now_ms()); }

  // The tools of the requests pending on a (with the shared folder) or on b (its own folder).
  std::multiset<std::string> pending_on_a() {
    std::ostringstream lines;
    const agent::ApprovalBus bus(dir_.path() / "a", system_clock(), agent::process_approval_bus_environment,
                                 agent::ApprovalBusOptions{agent::kApprovalLockWait, &lines, {}});
    return tools_of(bus);
  }
  std::multiset<std::string> pending_on_b() {
    const agent::ApprovalBus bus(dir_.path() / "b", system_clock(),
                                 [] { return agent::ApprovalBusEnvironment{}; });
    return tools_of(bus);
  }
  static std::multiset<std::string> tools_of(const agent::ApprovalBus& bus) {
    auto pending = bus.pending_approval_requests();
    EXPECT_TRUE(pending);
    std::multiset<std::string> tools;
    if (pending)
      for (const agent::ApprovalRequest& r : *pending) tools.insert(r.tool_name);
    return tools;
  }

  // The exchanges b has answered (every request of a counts).
  std::uint64_t answered_by_b() { return b_->status()["sync_count"].get<std::uint64_t>(); }
  bool wait_for_b(const std::multiset<std::string>& want) {
    return b_->wait_for([&] { return pending_on_b() == want; }, 30s);
  }

  // The slowest of the list_entries commands on a run one after another while b answers
  // kExchangesPerWindow of a's requests: a command that comes while the daemon holds the session
  // waits for the rest of that hold.
  Millis slowest_command() {
    const std::uint64_t until = answered_by_b() + kExchangesPerWindow;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    Millis slowest{};
    while (answered_by_b() < until && std::chrono::steady_clock::now() < give_up) {
      for (int i = 0; i < 10; ++i) {
        app::CommandAnswer answer;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(dispatcher_.invoke_handler({"list_entries", app::CommandPayload(nlohmann::json::object()),
                                                [&](app::CommandAnswer a) { answer = std::move(a); }}));
        slowest = std::max<Millis>(slowest, std::chrono::steady_clock::now() - started);
        EXPECT_TRUE(answer.ok) << answer.json;
      }
    }
    EXPECT_GE(answered_by_b(), until) << "the exchanges stopped; a's log:\n" << daemon_log();
    return slowest;
  }
  std::string daemon_log() {
    std::lock_guard lock(mu_);
    return daemon_lines_;
  }

  net::testing::NamespacePair ns_{"p2pq", 86};
  kitewharf::testing::TempDir dir_;
  std::ostringstream listing_lines_;  // what a's own listings say of the flood
  vault::VaultServices services_;
  Uuid device_id_{}, vault_id_{};
  app::AppState state_;
  app::Dispatcher dispatcher_{state_, [](std::function<void()> task) { task(); }};
  std::unique_ptr<testing::Peer> b_;
  std::shared_ptr<P2pShared> shared_ = std::make_shared<P2pShared>();
  std::shared_ptr<DaemonControl> control_ = std::make_shared<DaemonControl>();
  std::thread daemon_;
  std::mutex mu_;
  std::string daemon_lines_;
};

TEST_F(P2pApprovalFlood, AnotherUsersFloodHidesNoRequestAndHoldsUpNoCommand) {
  (void)put("before", now_ms() - 2000, ::geteuid(), false);
  start_syncing();
  ASSERT_TRUE(wait_for_b({"before"})) << "b never got the request; a's log:\n" << daemon_log();
  // Two windows without the flood and three with it: the slower without, the fastest with, so
  // that a thread of the daemon put off the processor while it holds the session (a loaded
  // machine) does not decide the outcome. A daemon that holds the session while it reads the
  // folder makes a command in every window wait for a whole listing.
  const Millis without = std::max(slowest_command(), slowest_command());

  // Forged requests of another user, back-dated by their files and newer than any other by
  // their own time, and junk, then the agent's next request.
  std::vector<fs::path> flood;
  for (int i = 0; i < kForged; ++i) flood.push_back(put("forged", now_ms() + 1000 + i, kOtherUser, true));
  for (int i = 0; i < 20; ++i)
    flood.push_back(place("junk-" + std::to_string(i) + ".json", "junk", kOtherUser, false));
  (void)put("after", now_ms(), ::geteuid(), false);
  const Millis one_listing = vault_sync::testing::one_approval_listing(dir_.path() / "a");
  Millis with = slowest_command();
  for (int window = 0; window < 2; ++window) with = std::min(with, slowest_command());
  std::cout << "slowest list_entries during the sync: " << without.count() << " ms without the flood, "
            << with.count() << " ms with it; one listing of the flooded folder " << one_listing.count()
            << " ms\n";
  // Below a tenth of one listing, a difference is the machine's, not the daemon's: the floor.
  EXPECT_LT(with, 2 * std::max(without, one_listing / 10))
      << "a command waited " << with.count() << " ms during the flooded sync, " << without.count()
      << " ms without the flood; one listing of the flooded folder takes " << one_listing.count() << " ms";

  const std::multiset<std::string> own = {"after", "before"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "flooded" : "the flood deleted");
    EXPECT_TRUE(wait_for_b(own)) << "b holds other requests; a's log:\n" << daemon_log();
    const std::uint64_t later = answered_by_b() + 3;
    EXPECT_TRUE(b_->wait_for([&] { return answered_by_b() >= later; }, 30s));
    EXPECT_EQ(pending_on_b(), own) << "b holds a forged request";
    const std::multiset<std::string> on_a = pending_on_a();
    EXPECT_EQ(on_a.count("before") + on_a.count("after"), 2u);
    for (const fs::path& path : flood) fs::remove(path);
  }
  EXPECT_EQ(pending_on_a(), own);
}

}  // namespace
}  // namespace kitewharf::p2p
