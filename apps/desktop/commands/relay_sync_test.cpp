// The relay sync commands through the dispatcher: two folders of one vault, each with its own
// program state, converging through the loopback relay double; the gate's waiting line and
// order; the run's failure texts.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "core/agent/approval_bus.h"
#include "core/relay/testing/relay_double.h"
#include "core/search/entry_source.h"
#include "core/sync/signed_op.h"
#include "core/vault/devices.h"
#include "core/vault/open.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/approval_folders.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/relay_push.h"
#include "core/vault_sync/testing/approval_listing_time.h"
#include "core/vault_sync/vault_snapshots.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

using nlohmann::json;

// Log lines, from any thread.
class LogLines {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

relay::RelayHttpSettings quick_http() {
  relay::RelayHttpSettings http;
  http.connect_timeout = std::chrono::milliseconds(3000);
  http.request_timeout = std::chrono::milliseconds(5000);
  return http;
}

// One program: its state, its dispatcher with every built group, its log.
struct Program {
  explicit Program(std::function<void(std::string_view)> during_step = {},
                   Dispatcher::TaskSpawner spawn = {}) {
    CommandPlaces places{SettingsPlaces{std::nullopt}, EntryToolPlaces{}};
    places.relay_sync.spawn = std::move(spawn);
    places.relay_sync.log = [this](const std::string& line) { log.add(line); };
    places.relay_sync.http = quick_http();
    places.relay_sync.during_step = std::move(during_step);
    add_all_commands(dispatcher, places);
  }
  void open(vault::Vault opened, const std::filesystem::path& folder) {
    auto index = search::build_search_index(opened);
    ASSERT_TRUE(index);
    state.session.lock().contents().emplace(std::move(opened), std::move(*index), folder);
  }
  CommandAnswer run(std::string name, json args = json::object()) {
    CommandAnswer answer;
    EXPECT_TRUE(dispatcher.invoke_handler(CommandCall{std::move(name), CommandPayload(std::move(args)),
                                                      [&](CommandAnswer a) { answer = std::move(a); }}));
    return answer;
  }

  AppState state;
  Dispatcher dispatcher{state, [](std::function<void()> task) { task(); }};
  LogLines log;
};

bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

class RelaySyncCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.running());
    auto first = vault::testing::make_vault(dir_.path() / "a");
    auto second = vault::testing::make_second_device(first, dir_.path() / "b");
    a_.open(std::move(first), dir_.path() / "a");
    b_.open(std::move(second), dir_.path() / "b");
  }
  json sync(Program& p, std::string url = "") {
    const CommandAnswer answer = p.run("sync_now", {{"relayUrl", url.empty() ? relay_.base_url() : url}});
    EXPECT_TRUE(answer.ok) << answer.json;
    return json::parse(answer.json);
  }
  json failure(Program& p) {
    const CommandAnswer answer = p.run("sync_now", {{"relayUrl", relay_.base_url()}});
    EXPECT_FALSE(answer.ok) << answer.json;
    return json::parse(answer.json);
  }
  static std::vector<std::string> titles(Program& p) {
    std::vector<std::string> out;
    for (const auto& row : json::parse(p.run("list_entries").json)) out.push_back(row["title"]);
    return out;
  }

  kitewharf::testing::TempDir dir_{"kw-relay-sync-"};
  relay::testing::RelayDouble relay_{dir_.path() / "relay.json"};
  Program a_, b_;
};

TEST_F(RelaySyncCommands, TwoFoldersConvergeThroughSyncNowAlone) {
  ASSERT_TRUE(a_.run("create_entry", {{"entry", {{"title", "mail"}, {"password", "pw-1"}}}}).ok);
  ASSERT_TRUE(b_.run("create_entry", {{"entry", {{"title", "bank"}, {"password", "pw-2"}}}}).ok);

  // Blanks around the URL are dropped, in the log and towards the relay. The first pull
  // brings back a's own operations once as the relay holds them (so that a folder put back
  // from a copy finds out): duplicates here; later pulls ask above them.
  const json first = sync(a_, "  " + relay_.base_url() + " \t");
  EXPECT_EQ(first["applied"], 0);
  EXPECT_EQ(first["superseded"], 0);
  EXPECT_GE(first["duplicates"].get<std::uint64_t>(), 1u);
  EXPECT_TRUE(first["rejected"].empty());
  const json pulled = sync(b_);
  EXPECT_GE(pulled["applied"].get<std::uint64_t>(), 1u);
  EXPECT_TRUE(pulled["rejected"].empty());
  const json again = sync(a_);
  EXPECT_GE(again["applied"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(again["duplicates"], 0) << "a's own operations are pulled back once only";
  EXPECT_EQ(titles(a_), titles(b_));
  EXPECT_EQ(titles(a_).size(), 2u);
  // The search index was rebuilt with the pulled entry.
  EXPECT_EQ(json::parse(b_.run("search_entries", {{"query", "mail"}}).json).size(), 1u);

  const auto lines = a_.log.all();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[Kitewharf] relay sync start: " + relay_.base_url());
  EXPECT_TRUE(starts_with(lines[1], "[Kitewharf] relay sync succeeded in ")) << lines[1];
  EXPECT_NE(lines[1].find("ms: 0 applied, 0 superseded, " + first["duplicates"].dump() + " duplicates"),
            std::string::npos)
      << lines[1];
}

// a revokes b while whoever holds b revokes a; both revocations stand. After the runs that
// carry them, a's sync_now says that a was revoked, by whom and what to do with no device left,
// and names the two devices that revoked each other; a's edits are refused with the revoked error.
TEST_F(RelaySyncCommands, ARevokedDeviceIsToldBySyncNowAndItsEditsAreHeld) {
  const auto id_of = [](Program& p) { return p.state.session.lock().contents()->vault().device_id; };
  const Uuid a = id_of(a_);
  const Uuid b = id_of(b_);
  ASSERT_TRUE(vault::revoke_device(a_.state.session.lock().contents()->vault(), b));
  ASSERT_TRUE(vault::revoke_device(b_.state.session.lock().contents()->vault(), a));
  (void)sync(a_);
  (void)sync(b_);
  const json told = sync(a_);

  const bool a_low = a.bytes < b.bytes;
  // No device of the vault is left active: the backup is the way out.
  const std::string none_left =
      " (none is left: export a backup and restore it in security mode (a new vault), then pair the other "
      "devices to it)";
  const std::vector<std::string> want = {
      "this device was revoked from the vault by " + b.to_string() +
          "; pair this device again from a device still in the vault" + none_left,
      "a revoked device still writes to the relay: the relay token cannot be changed, so 2 revoked devices "
      "keep read and write access to it: they read every change synced through the relay, even after a "
      "vault-key rotation, and can hold back changes from devices that sync only through it; to get past it, "
      "sync the devices peer to peer, or export a backup and restore it in security mode (a new vault whose "
      "relay token no earlier device can derive), then pair the other devices to it again",
      "devices " + (a_low ? a : b).to_string() + " and " + (a_low ? b : a).to_string() +
          " revoked each other: both stay revoked, and what each did before its revocation of the other is "
          "kept; pair the one you hold again from a device still in the vault" +
          none_left};
  EXPECT_EQ(told["notices"], json(want));
  const CommandAnswer edit = a_.run("create_entry", {{"entry", {{"title", "after the revocation"}}}});
  EXPECT_FALSE(edit.ok);
  EXPECT_NE(edit.json.find("device revoked: " + a.to_string()), std::string::npos) << edit.json;
  EXPECT_TRUE(titles(a_).empty());
}

// What a run pushed and the relay accepted is recorded: the push after it carries neither the
// approval record again (it has not changed) nor a's checkpoints but the newest, which goes again.
TEST_F(RelaySyncCommands, WhatARunPushedIsLeftOutOfTheNextPush) {
  const std::filesystem::path folder = dir_.path() / "a";
  const agent::ApprovalBus bus(folder, system_clock(), [] { return agent::ApprovalBusEnvironment{}; });
  agent::ApprovalRecord record;
  record.request.request_id = *Uuid::parse("33333333-3333-4333-8333-333333333333");
  record.request.created_at_ms = static_cast<std::uint64_t>(system_clock().now_ms());
  record.request.expires_at_ms = record.request.created_at_ms + 3'600'000;
  record.request.tool_name = "get_secret";
  record.request.operation = "read";
  ASSERT_TRUE(bus.write_approval_record(record));
  const auto next_push = [&] {
    auto guard = a_.state.session.lock();
    vault::Vault& v = guard.contents()->vault();
    auto listed = vault_sync::list_sync_approvals(folder, v.services);
    EXPECT_TRUE(listed) << format_vault_error(listed.error());
    auto batch = vault_sync::build_relay_push(
        v, listed ? std::move(*listed) : std::vector<agent::ApprovalRecord>{}, false);
    EXPECT_TRUE(batch) << format_vault_error(batch.error());
    return batch ? std::move(*batch) : vault_sync::RelayPushBatch{};
  };
  {
    auto guard = a_.state.session.lock();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(vault_sync::create_local_checkpoint(guard.contents()->vault()));
  }
  const vault_sync::RelayPushBatch before = next_push();
  ASSERT_EQ(before.approvals.size(), 1u);
  ASSERT_GE(before.checkpoints.size(), 2u);

  (void)sync(a_);
  const vault_sync::RelayPushBatch after = next_push();
  EXPECT_TRUE(after.approvals.empty());
  ASSERT_EQ(after.checkpoints.size(), 1u);
  EXPECT_EQ(after.checkpoints.front(), before.checkpoints.back());
}

TEST_F(RelaySyncCommands, ASecondRunWaitsAtTheGateAndRunsAfterTheFirst) {
  std::thread second;
  std::atomic<bool> started_second{false};
  Program p([&](std::string_view step) {
    if (step != "preflight" || started_second.exchange(true)) return;
    second = std::thread([&] { (void)sync(p); });
    // The second run has drawn its ticket once the gate counts two.
    while (p.state.sync_gate.queued() < 2) std::this_thread::yield();
  });
  auto folder = dir_.path() / "c";
  p.open(vault::testing::make_vault(folder), folder);
  (void)sync(p);
  second.join();

  const auto lines = p.log.all();
  ASSERT_EQ(lines.size(), 5u);
  const std::string url = relay_.base_url();
  EXPECT_EQ(lines[0], "[Kitewharf] relay sync start: " + url);
  EXPECT_EQ(lines[1], "[Kitewharf] relay sync waiting for in-flight sync to finish: " + url);
  EXPECT_TRUE(starts_with(lines[2], "[Kitewharf] relay sync succeeded in ")) << lines[2];
  EXPECT_EQ(lines[3], "[Kitewharf] relay sync start: " + url);
  EXPECT_TRUE(starts_with(lines[4], "[Kitewharf] relay sync succeeded in ")) << lines[4];
  EXPECT_EQ(p.state.sync_gate.queued(), 0u);
}

TEST_F(RelaySyncCommands, FailuresCarryTheirTextCodeAndLogLine) {
  const std::size_t before = relay_.requests().size();
  a_.state.session.lock().contents().reset();
  const json locked = failure(a_);
  EXPECT_EQ(locked, json::parse(R"({"error_category":"sync_runtime","error_code":"SYNC_FAILED",
                                    "join_required":false,"message":"Vault is locked"})"));
  EXPECT_EQ(relay_.requests().size(), before) << "no relay request for a locked vault";
  const auto lines = a_.log.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(starts_with(lines[1], "[Kitewharf] relay sync failed in ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("ms: Vault is locked (SYNC_FAILED)")) << lines[1];

  // A backfill page with no checkpoint that still claims more ends the backfill, not the run.
  ASSERT_TRUE(relay_.fault("body",
                           "7b226f7073223a5b5d2c22636865636b706f696e74735f6861735f6d6f7265223a747275657d",
                           "checkpoints_only"));
  sync(b_);
  EXPECT_TRUE(starts_with(b_.log.all().back(), "[Kitewharf] relay sync succeeded in "))
      << b_.log.all().back();
  ASSERT_TRUE(relay_.clear());

  // The relay down: the health check's bracketed code.
  const json down = json::parse(b_.run("sync_now", {{"relayUrl", "http://127.0.0.1:1"}}).json);
  EXPECT_EQ(down["error_code"], "SYNC_RELAY_HEALTH_UNREACHABLE") << down.dump();
  EXPECT_EQ(down["error_category"], "relay_health");
  EXPECT_TRUE(down["message"].get<std::string>().starts_with("sync: ")) << down.dump();
}

TEST_F(RelaySyncCommands, AnotherVaultOpenedDuringThePreflightStopsTheRun) {
  const auto other = dir_.path() / "other";
  Program* self = nullptr;
  Program p([&](std::string_view step) {
    if (step != "preflight") return;
    self->state.session.lock().contents().reset();
    self->open(vault::testing::make_vault(other), other);
  });
  self = &p;
  p.open(vault::testing::make_vault(dir_.path() / "c"), dir_.path() / "c");
  const CommandAnswer answer = p.run("sync_now", {{"relayUrl", relay_.base_url()}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(json::parse(answer.json)["message"], "vault context changed during relay sync; retry");
}

TEST(SyncNowWithMode, ModesOtherThanRelayAreRefusedUnrun) {
  Program p;
  struct Case {
    json args;
    std::string message;
  };
  const Case cases[] = {
      {{{"mode", "relay"}}, "relay_url is required for mode=relay"},
      {{{"mode", "p2p"}, {"relayUrl", "x"}},
       "P2P sync is driven by start_p2p_sync / stop_p2p_sync, not sync_now_with_mode"},
      {{{"mode", " Relay "}, {"relayUrl", "x"}},
       "unknown sync transport mode 'Relay' (expected 'relay' or 'p2p')"},
      // A valid mode runs: the vault is locked, so the run itself answers.
      {{{"mode", " relay "}, {"relayUrl", "x"}}, "Vault is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const CommandAnswer answer = p.run("sync_now_with_mode", c.args);
    ASSERT_FALSE(answer.ok);
    const json error = json::parse(answer.json);
    EXPECT_EQ(error["message"], c.message);
    EXPECT_EQ(error["error_code"], "SYNC_FAILED");
  }
  EXPECT_EQ(p.log.all().size(), 2u) << "only the run logs";
}

// Decisions through resolve_approval: the decision file, the approver, the follow-up only with
// a stored relay URL, and the first decision standing.
TEST_F(RelaySyncCommands, ResolveApprovalRecordsTheDecisionAndSyncsOnlyWithARelayUrl) {
  std::vector<std::function<void()>> followups;
  const auto folder = dir_.path() / "c";
  Program p({}, [&](std::function<void()> task) { followups.push_back(std::move(task)); });
  p.open(vault::testing::make_vault(folder), folder);
  const agent::ApprovalBus bus(folder, system_clock(), [] { return agent::ApprovalBusEnvironment{}; });
  auto request = [&](std::string_view id) {
    agent::ApprovalRecord record;
    record.request.request_id = *Uuid::parse(id);
    record.request.created_at_ms = static_cast<std::uint64_t>(system_clock().now_ms());
    record.request.expires_at_ms = record.request.created_at_ms + 3'600'000;
    record.request.tool_name = "get_secret";
    record.request.operation = "read";
    EXPECT_TRUE(bus.write_approval_record(record));
    return record.request.request_id;
  };
  const Uuid first = request("11111111-1111-4111-8111-111111111111");
  const Uuid second = request("22222222-2222-4222-8222-222222222222");
  const json pending = json::parse(p.run("list_pending_approvals").json);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["tool_name"], "get_secret");
  EXPECT_EQ(pending[0]["purpose"], nullptr);

  // No relay URL stored: no follow-up.
  CommandAnswer answer =
      p.run("resolve_approval", {{"requestId", first.to_string()}, {"approved", true}, {"approver", "  "}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_TRUE(followups.empty());
  auto decided = bus.load_approval_record(first);
  ASSERT_TRUE(decided && *decided && (*decided)->decision);
  EXPECT_EQ((*decided)->decision->approver, "desktop-user");
  EXPECT_EQ((*decided)->decision->channel, "desktop_channel");
  EXPECT_EQ((*decided)->decision->kind, agent::ApprovalDecisionKind::Approved);
  EXPECT_TRUE(std::filesystem::exists(bus.local_approval_path(first)));

  // A second decision on the same request leaves the first in place.
  answer = p.run("resolve_approval",
                 {{"requestId", first.to_string()}, {"approved", false}, {"approver", "mallory"}});
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(bus.load_approval_record(first).value().value().decision->approver, "desktop-user");

  // With a relay URL stored the follow-up is started (and then runs a full relay sync).
  ASSERT_TRUE(vault::store_relay_url(p.state.session.lock().contents()->vault(), relay_.base_url()));
  answer = p.run("resolve_approval",
                 {{"requestId", second.to_string()}, {"approved", false}, {"approver", "desktop-approver"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(bus.load_approval_record(second).value().value().decision->approver, "desktop-approver");
  ASSERT_EQ(followups.size(), 1u);
  followups[0]();
  const auto lines = p.log.all();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[Kitewharf] approval follow-up relay sync start: " + relay_.base_url());
  EXPECT_EQ(lines[3], "[Kitewharf] approval follow-up relay sync finished");
  EXPECT_TRUE(json::parse(p.run("list_pending_approvals").json).empty());

  const json bad = json::parse(p.run("resolve_approval", {{"requestId", "nope"}, {"approved", true}}).json);
  EXPECT_TRUE(bad.get<std::string>().starts_with("invalid request UUID: ")) << bad;
  const json missing = json::parse(
      p.run("resolve_approval", {{"requestId", "33333333-3333-4333-8333-333333333333"}, {"approved", true}})
          .json);
  EXPECT_EQ(
      missing,
      "approval resolve: invalid header: approval request not found: 33333333-3333-4333-8333-333333333333");
}

// Eight threads issue relay syncs, entry edits, locks and unlocks at random against one vault
// and the relay double for KW_SYNC_STRESS_SECONDS (3 s by default; the long-run ctest entry
// sets 30). Seeded per thread. Afterwards the vault opens and every logged operation verifies.
TEST_F(RelaySyncCommands, StressSyncEditAndLockFromEightThreads) {
  const char* configured = std::getenv("KW_SYNC_STRESS_SECONDS");
  const auto duration = std::chrono::seconds(configured ? std::atoi(configured) : 3);
  const auto folder = dir_.path() / "stress";
  Program p;
  p.open(vault::testing::make_vault(folder), folder);
  const auto until = std::chrono::steady_clock::now() + duration;
  std::atomic<int> synced{0}, edited{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(0x5eed0000u + static_cast<unsigned>(t));
      int round = 0;
      while (std::chrono::steady_clock::now() < until) {
        ++round;
        switch (random() % 10) {
          case 0:
          case 1:
          case 2:
            synced += p.run("sync_now", {{"relayUrl", relay_.base_url()}}).ok;
            break;
          case 3:
            (void)p.run("lock");
            break;
          case 4:
            (void)p.run("unlock", {{"path", folder.string()},
                                   {"password", std::string(vault::testing::kFixturePassword)}});
            break;
          case 5: {
            const CommandAnswer rows = p.run("list_entries");
            if (rows.ok) {
              const json list = json::parse(rows.json);
              if (!list.empty())
                (void)p.run("delete_entry", {{"entryId", list[random() % list.size()]["id"]}});
            }
            break;
          }
          default:
            edited +=
                p.run("create_entry", {{"entry",
                                        {{"title", "t" + std::to_string(t) + "-" + std::to_string(round)},
                                         {"password", "pw"}}}})
                    .ok;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(p.state.sync_gate.queued(), 0u);
  std::cout << "stress: " << synced << " syncs and " << edited << " entry creations succeeded\n";

  p.state.session.lock().contents().reset();
  auto reopened = vault::open_vault(folder, vault::testing::fixture_password());
  ASSERT_TRUE(reopened) << format_vault_error(reopened.error());
  auto signers = vault::active_signers(*reopened);
  ASSERT_TRUE(signers);
  auto ops = vault_sync::ops_since(*reopened, crdt::VersionVector{});
  ASSERT_TRUE(ops);
  std::map<Uuid, std::uint64_t> last_seq;
  for (const records::Operation& op : *ops) {
    EXPECT_EQ(sync::verify_received_operation(op, *signers), std::nullopt) << op.seq;
    EXPECT_EQ(op.seq, last_seq[op.device_id] + 1) << "gap in the log of " << op.device_id.to_string();
    last_seq[op.device_id] = op.seq;
  }
  EXPECT_GT(ops->size(), 0u);
}

// ---- Outside text and the shared approval folder --------------------------------------------

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// A relay's error body that tries to end the failure line and forge a success line reaches the
// log as part of one escaped line.
TEST_F(RelaySyncCommands, ARelayBodyReachesTheLogAsOneEscapedLine) {
  const std::string body = "busy\n\x1b[1A\x1b[2K[Kitewharf] relay sync succeeded in 1ms: 9 applied";
  ASSERT_TRUE(relay_.fault("status_body", "503:" + hex_of(body)));
  const json failed = failure(a_);
  EXPECT_NE(failed["message"].get<std::string>().find(body), std::string::npos) << failed.dump();
  const auto lines = a_.log.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(starts_with(lines[1], "[Kitewharf] relay sync failed in ")) << lines[1];
  EXPECT_NE(lines[1].find("busy\\n\\x1B[1A\\x1B[2K[Kitewharf] relay sync succeeded in 1ms: 9 applied"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[1].find_first_of("\n\r\x1b"), std::string::npos) << lines[1];
}

// The shared approval folder of these tests: <temp>/bus/team, through the process environment
// as the commands read it.
class SharedApprovalFolder : public RelaySyncCommands {
 protected:
  void SetUp() override {
    RelaySyncCommands::SetUp();
    ::setenv(std::string(agent::kApprovalBusDirEnv).c_str(), (dir_.path() / "bus").c_str(), 1);
    ::setenv(std::string(agent::kApprovalBusNamespaceEnv).c_str(), "team", 1);
    std::filesystem::create_directories(shared_);
  }
  void TearDown() override {
    ::unsetenv(std::string(agent::kApprovalBusDirEnv).c_str());
    ::unsetenv(std::string(agent::kApprovalBusNamespaceEnv).c_str());
  }
  Uuid request(std::string_view id) {
    agent::ApprovalRecord record;
    record.request.request_id = *Uuid::parse(id);
    record.request.created_at_ms = static_cast<std::uint64_t>(system_clock().now_ms());
    record.request.expires_at_ms = record.request.created_at_ms + 3'600'000;
    record.request.tool_name = "get_secret";
    record.request.operation = "read";
    EXPECT_TRUE(
        agent::write_approval_file(shared_ / agent::approval_file_name(record.request.request_id), record));
    return record.request.request_id;
  }
  std::filesystem::path shared_ = dir_.path() / "bus" / "team";
};

TEST_F(SharedApprovalFolder, BrokenFilesLeaveTheListingAndRelaySyncWorking) {
  const Uuid id = request("44444444-4444-4444-8444-444444444444");
  { std::ofstream(shared_ / "broken.json") << R"({"request":{"request_id":"x"}})"; }
  ASSERT_EQ(::mkfifo((shared_ / "pipe.json").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir_.path() / "a" / "vault.header", shared_ / "link.json");

  const CommandAnswer pending = a_.run("list_pending_approvals");
  ASSERT_TRUE(pending.ok) << pending.json;
  const json rows = json::parse(pending.json);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["request_id"], id.to_string());

  const json synced = sync(a_);
  EXPECT_TRUE(synced.is_object()) << synced.dump();
  const auto lines = a_.log.all();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(starts_with(lines.back(), "[Kitewharf] relay sync succeeded in ")) << lines.back();
  (void)sync(b_);  // the other device merges the exported approval past the same files
  EXPECT_TRUE(starts_with(b_.log.all().back(), "[Kitewharf] relay sync succeeded in "))
      << b_.log.all().back();
}

// A process that holds the shared folder's lock and never lets go: resolve_approval waits for
// it without the session lock (list_entries answers meanwhile) and fails with the clear error
// once its wait is over.
TEST_F(SharedApprovalFolder, AForeignLockStallsNeitherTheSessionNorResolveBeyondItsWait) {
  const Uuid id = request("55555555-5555-4555-8555-555555555555");
  const int holder = ::open(shared_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, shared_.c_str(), IN_OPEN), 0);

  const auto started = std::chrono::steady_clock::now();
  auto resolving = std::async(std::launch::async, [&] {
    return a_.run("resolve_approval", {{"requestId", id.to_string()}, {"approved", true}});
  });
  // The decider opens the folder to lock it: from then on it waits on the lock.
  pollfd opened{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&opened, 1, 60'000), 1) << "resolve_approval never reached the folder";
  auto listing = std::async(std::launch::async, [&] { return a_.run("list_entries"); });
  const bool answered = listing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool resolve_still_waiting = resolving.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  if (!answered) ::close(holder);  // let a stalled run end before failing
  ASSERT_TRUE(answered) << "list_entries waited for the approval folder's lock";
  EXPECT_TRUE(listing.get().ok);
  EXPECT_TRUE(resolve_still_waiting);

  const CommandAnswer resolved = resolving.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  ASSERT_FALSE(resolved.ok);
  EXPECT_EQ(json::parse(resolved.json), "approval resolve: invalid header: approval folder busy: " +
                                            shared_.string() + " is locked by another process");
  ::close(watch);
  ::close(holder);
}

// Another local user floods the shared folder: a relay sync reads it without the session
// lock, so a command during the flooded sync waits for the session no longer than twice what
// it waits during the same sync without the flood, or with no sync at all (all measured in
// this run, so the machine's speed does not matter). The wait measured is the one for the
// session slot, which every synchronous command takes first; each round then runs a command.
TEST_F(SharedApprovalFolder, ACommandDuringAFloodedSyncWaitsNoLongerThanWithoutTheFlood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write files as another user";
  (void)request("66666666-6666-4666-8666-666666666666");
  (void)sync(a_);  // the relay registers the vault and holds the request
  // The slowest wait for the session while one sync runs, and how many rounds ran; with no
  // sync, the slowest of as many rounds (the slowest of many is slower than that of a few).
  struct Slowest {
    std::chrono::steady_clock::duration time{};
    std::size_t count = 0;
  };
  const auto slowest_of = [&](const std::function<bool()>& more) {
    Slowest slowest;
    do {
      const auto started = std::chrono::steady_clock::now();
      { const auto guard = a_.state.session.lock(); }
      slowest.time = std::max(slowest.time, std::chrono::steady_clock::now() - started);
      ++slowest.count;
      EXPECT_TRUE(a_.run("list_entries").ok);
    } while (more());
    return slowest;
  };
  const auto slowest_during_sync = [&] {
    auto run = std::async(std::launch::async, [&] {
      return a_.run("sync_now", {{"relayUrl", relay_.base_url()}});
    });
    const Slowest slowest =
        slowest_of([&] { return run.wait_for(std::chrono::seconds(0)) != std::future_status::ready; });
    const CommandAnswer answer = run.get();
    EXPECT_TRUE(answer.ok) << answer.json;
    return slowest;
  };
  // Two runs without the flood and three with it: the slower without, the fastest with, so
  // that a thread of the run put off the processor while it holds the session (a loaded
  // machine) does not decide the outcome. A run that holds the session while it reads the
  // folder makes every one of them wait.
  const auto slower = [](const Slowest& a, const Slowest& b) { return a.time > b.time ? a : b; };
  const Slowest without = slower(slowest_during_sync(), slowest_during_sync());

  const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  for (int i = 0; i < 1000; ++i) {
    agent::ApprovalRecord record;
    record.request.request_id = Uuid::random_v4(os_random());
    record.request.created_at_ms = static_cast<std::uint64_t>(system_clock().now_ms()) + 1000;
    record.request.expires_at_ms = UINT64_MAX;
    record.request.tool_name = "forged";
    record.request.operation = "read";
    const auto path = shared_ / agent::approval_file_name(record.request.request_id);
    std::ofstream(path) << agent::write_approval_record_pretty(record);
    std::filesystem::last_write_time(path, long_ago);
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  }
  // One listing of the flooded folder, timed here: a sync that held the session while it read
  // the folder would make a command wait that long. Below a tenth of it, a difference is the
  // machine's (a thread put off the processor), not the sync's: the floor of the baseline.
  const auto one_listing = vault_sync::testing::one_approval_listing(dir_.path() / "a");
  const auto started = std::chrono::steady_clock::now();
  Slowest with = slowest_during_sync();
  for (int round = 0; round < 2; ++round) {
    const Slowest next = slowest_during_sync();
    if (next.time < with.time) with = next;
  }
  const auto flooded_run = std::chrono::steady_clock::now() - started;
  std::size_t left = with.count;
  const Slowest idle = slowest_of([&] { return --left > 0; });
  const auto baseline = std::max({without.time, idle.time, one_listing / 10});
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  EXPECT_LT(with.time, 2 * baseline) << "with the flood " << ms(with.time) << " ms, without "
                                     << ms(without.time) << " ms, with no sync " << ms(idle.time) << " ms ("
                                     << with.count << " calls); the flooded run took " << ms(flooded_run)
                                     << " ms, one listing of the flooded folder " << ms(one_listing) << " ms";
}

}  // namespace
}  // namespace kitewharf::app
