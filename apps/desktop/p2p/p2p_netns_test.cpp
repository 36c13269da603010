// Peer-to-peer sync between separate processes in two network namespaces joined by a veth
// pair: discovery by multicast DNS, an entry created on one side reaching the other, the
// status each side reports, and peers that must learn nothing (another vault, a revoked
// device). Also the daemon's life in one process: listen addresses shown with port 0, stop,
// stop and start again, and the start refusals.

#include <array>
#include <chrono>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "apps/desktop/commands/p2p_sync.h"
#include "apps/desktop/p2p/p2p_daemon.h"
#include "core/common/random.h"
#include "core/search/entry_source.h"
#include "core/testing/temp_dir.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "net/testing/child_process.h"
#include "net/testing/netns.h"

namespace kitewharf::p2p {
namespace {

using namespace std::chrono_literals;
using kitewharf::testing::TempDir;
using net::testing::ChildProcess;
using net::testing::NamespacePair;
using Json = nlohmann::json;

// One p2p_peer process on a vault folder inside a namespace.
class Peer {
 public:
  Peer(const std::string& ns, const std::filesystem::path& folder)
      : log_(folder / "daemon.log"),
        child_({KW_P2P_PEER, ns, folder.string(), std::string(vault::testing::kFixturePassword),
                log_.string()}) {
    EXPECT_EQ(child_.read_line(20s).value_or("<none>"), "ready");
  }
  std::string ask(const std::string& line) {
    if (!child_.write_line(line)) return "<gone>";
    return child_.read_line(30s).value_or("<no answer>");
  }
  Json status() {
    const std::string answer = ask("cmd get_p2p_status {}");
    if (!answer.starts_with("ok ")) return Json();
    return Json::parse(answer.substr(3));
  }
  // Polls `check` every 100 ms until it holds or `limit` passed.
  template <class F>
  bool wait_for(F check, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  std::size_t log_lines(const std::string& text) { return std::stoul("0" + ask("log " + text)); }

 private:
  std::filesystem::path log_;
  ChildProcess child_;
};

void revoke(vault::Vault& v, const Uuid& device) {
  auto stmt = v.db.prepare("UPDATE devices SET revoked = 1 WHERE device_id = ?1");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_text(1, device.to_string()));
  ASSERT_TRUE(stmt->run());
}

TEST(P2pNamespaces, EntryReachesTheOtherProcessAndStatusListsThePeer) {
  NamespacePair ns("p2px", 71);
  if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
  TempDir dir;
  {
    vault::Vault a = vault::testing::make_vault(dir.path() / "a");
    vault::Vault b = vault::testing::make_second_device(a, dir.path() / "b");
  }
  Peer a(ns.a(), dir.path() / "a");
  Peer b(ns.b(), dir.path() / "b");
  ASSERT_EQ(a.ask("cmd start_p2p_sync {\"port\":0}"), "ok null");
  const std::string id = a.ask("add created-on-a");
  ASSERT_EQ(b.ask("has " + id), "no");
  const auto created = std::chrono::steady_clock::now();
  ASSERT_EQ(b.ask("cmd start_p2p_sync {\"port\":0}"), "ok null");
  EXPECT_TRUE(b.wait_for([&] { return b.ask("has " + id) == "yes"; }, 10s)) << "the entry did not reach b";
  const auto took = std::chrono::steady_clock::now() - created;
  std::cout << "entry reached the other namespace in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  Json sa = a.status(), sb = b.status();
  EXPECT_EQ(sa["running"], true);
  EXPECT_EQ(sa["nat_status"], "lan");
  EXPECT_EQ(sa["listen_addrs"],
            Json::parse(R"(["/ip4/0.0.0.0/tcp/0","/ip4/0.0.0.0/udp/0/quic-v1","/ip4/0.0.0.0/tcp/0/ws"])"));
  EXPECT_TRUE(
      a.wait_for([&] { return a.status()["connected_peers"] == Json::array({sb["local_peer_id"]}); }, 10s))
      << a.status().dump();
  EXPECT_GT(a.status()["sync_count"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(b.status()["connected_peers"], Json::array({sa["local_peer_id"]}));
  EXPECT_GT(b.status()["sync_count"].get<std::uint64_t>(), 0u);
  // The vault's stored identity seed: the same peer id after a restart.
  ASSERT_EQ(b.ask("cmd stop_p2p_sync {}"), "ok null");
  EXPECT_EQ(b.status()["running"], false);
  EXPECT_EQ(b.status()["connected_peers"], Json::array());
  EXPECT_TRUE(b.wait_for([&] { return b.ask("daemons") == "0"; }, 3s))
      << "the daemon did not stop within 3 s";
  EXPECT_EQ(b.log_lines("P2P"), 0u) << "a plain exchange prints nothing";
}

// Peers that must get nothing of A's vault: another vault, and a revoked device of it.
TEST(P2pNamespaces, OutsidersLearnNothing) {
  struct Case {
    std::string name;
    std::string refusal;  // what the outsider's daemon is told
  };
  for (const Case& c :
       {Case{"another vault", "vault ID mismatch"}, Case{"revoked device", "peer not authorized"}}) {
    SCOPED_TRACE(c.name);
    NamespacePair ns(c.name == "another vault" ? "p2pv" : "p2pr", c.name == "another vault" ? 72 : 73);
    if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
    TempDir dir;
    Uuid secret_entry{};
    {
      vault::Vault a = vault::testing::make_vault(dir.path() / "a");
      if (c.name == "another vault") {
        vault::Vault other = vault::testing::make_vault(dir.path() / "x");
      } else {
        vault::Vault x = vault::testing::make_second_device(a, dir.path() / "x");
        revoke(a, x.device_id);
      }
      // Written after the copy that made the revoked device, so only a has it.
      secret_entry = Uuid::random_v4(os_random());
      const std::array<vault::FieldInput, 1> fields = {{{"title", "only for a"}}};
      ASSERT_TRUE(vault::add_entry(a, secret_entry, fields));
    }
    Peer a(ns.a(), dir.path() / "a");
    Peer x(ns.b(), dir.path() / "x");
    ASSERT_EQ(a.ask("cmd start_p2p_sync {\"port\":0}"), "ok null");
    ASSERT_EQ(x.ask("cmd start_p2p_sync {\"port\":0}"), "ok null");
    EXPECT_TRUE(x.wait_for([&] { return x.log_lines("P2P: sync rejected by") > 0; }, 10s));
    EXPECT_EQ(x.log_lines(": " + c.refusal), x.log_lines("P2P: sync rejected by"));
    EXPECT_EQ(x.ask("has " + secret_entry.to_string()), "no");
    const Json sa = a.status();
    EXPECT_EQ(sa["sync_count"], 0) << sa.dump();
    if (c.name == "another vault") {
      EXPECT_EQ(sa["connected_peers"], Json::array()) << sa.dump();
    }
  }
}

// The daemon in this process, inside a namespace of its own (multicast DNS never runs on this
// machine's interfaces). The commands run on a thread that entered the namespace, and the
// daemon thread they start inherits it.
class P2pDaemonLife : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
    auto opened = vault::testing::make_vault(dir_.path() / "a");
    auto index = search::build_search_index(opened);
    ASSERT_TRUE(index);
    auto guard = state_.session.lock();
    guard.contents().emplace(std::move(opened), std::move(*index), dir_.path() / "a");
  }
  void TearDown() override {
    if (ns_.ok()) in_namespace([&] { state_.p2p.reset(); });
  }
  template <class F>
  void in_namespace(F fn) {
    std::thread t([&] {
      ASSERT_TRUE(net::testing::enter_namespace(ns_.a()));
      fn();
    });
    t.join();
  }
  app::CommandAnswer call(const std::string& name, Json args = Json::object()) {
    app::CommandAnswer answer;
    in_namespace([&] {
      EXPECT_TRUE(
          dispatcher_.invoke_handler({name, std::move(args), [&](app::CommandAnswer a) { answer = a; }}));
    });
    return answer;
  }
  Json status() { return Json::parse(call("get_p2p_status").json); }
  bool wait_running(bool running, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (status()["running"] != running || (running && running_daemon_count() != 1)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  NamespacePair ns_{"p2pl", 74};
  TempDir dir_;
  app::AppState state_;
  app::Dispatcher dispatcher_{state_, [](std::function<void()> task) { task(); }};
  bool added_ = [this] {
    app::add_p2p_sync_commands(dispatcher_);
    return true;
  }();
};

TEST_F(P2pDaemonLife, StartStatusStopAndRestart) {
  EXPECT_EQ(
      call("get_p2p_status").json,
      R"({"running":false,"local_peer_id":"","listen_addrs":[],"connected_peers":[],"nat_status":"","sync_count":0})");
  EXPECT_EQ(call("stop_p2p_sync").json, "null");
  ASSERT_EQ(
      call("start_p2p_sync", {{"port", 0}, {"peer", "not an address"}, {"relay", "https://r.example"}}).json,
      "null");
  ASSERT_TRUE(wait_running(true));
  const Json first = status();
  EXPECT_EQ(first["listen_addrs"][0], "/ip4/0.0.0.0/tcp/0");
  EXPECT_EQ(first["nat_status"], "lan");
  EXPECT_FALSE(first["local_peer_id"].get<std::string>().empty());
  EXPECT_EQ(call("start_p2p_sync", {{"port", 0}}),
            (app::CommandAnswer{false, "\"P2P daemon is already running\""}));
  EXPECT_EQ(status(), first);

  // Stop: the status changes at once and the daemon ends within 3 s.
  const auto stop_at = std::chrono::steady_clock::now();
  EXPECT_EQ(call("stop_p2p_sync").json, "null");
  EXPECT_EQ(status()["running"], false);
  while (running_daemon_count() != 0 && std::chrono::steady_clock::now() - stop_at < 3s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running_daemon_count(), 0u) << "the daemon did not end within 3 s";
  EXPECT_EQ(status()["nat_status"], "lan");

  // Stop and start again at once, then twice in a row: one daemon, under the vault's own id.
  ASSERT_EQ(call("start_p2p_sync", {{"port", 0}}).json, "null");
  ASSERT_TRUE(wait_running(true));
  EXPECT_EQ(call("stop_p2p_sync").json, "null");
  ASSERT_EQ(call("start_p2p_sync", {{"port", 0}}).json, "null");
  // A second start before the new daemon listens replaces it; once it listens, it is refused.
  const std::string again = call("start_p2p_sync", {{"port", 0}}).json;
  EXPECT_TRUE(again == "null" || again == "\"P2P daemon is already running\"") << again;
  ASSERT_TRUE(wait_running(true));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(running_daemon_count(), 1u);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status()["local_peer_id"], first["local_peer_id"]);
}

TEST_F(P2pDaemonLife, StartWithTheVaultLockedClearsTheStatusAndStartsNothing) {
  ASSERT_EQ(call("start_p2p_sync", {{"port", 0}}).json, "null");
  ASSERT_TRUE(wait_running(true));
  EXPECT_EQ(call("stop_p2p_sync").json, "null");
  state_.session.lock().contents().reset();
  EXPECT_EQ(call("start_p2p_sync", {{"port", 0}}), (app::CommandAnswer{false, "\"Vault is locked\""}));
  EXPECT_EQ(
      call("get_p2p_status").json,
      R"({"running":false,"local_peer_id":"","listen_addrs":[],"connected_peers":[],"nat_status":"","sync_count":0})");
}

}  // namespace
}  // namespace kitewharf::p2p
