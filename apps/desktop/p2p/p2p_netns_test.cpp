// Peer-to-peer sync between separate processes in two network namespaces joined by a veth
// pair: discovery by multicast DNS, an entry created on one side reaching the other, the
// status each side reports, and peers that must learn nothing (another vault, a revoked
// device). Also the daemon's life in one process: listen addresses shown with port 0, stop,
// stop and start again, and the start refusals.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "apps/desktop/commands/p2p_sync.h"
#include "apps/desktop/p2p/p2p_daemon.h"
#include "apps/desktop/p2p/testing/device_daemon.h"
#include "apps/desktop/p2p/testing/peer_process.h"
#include "core/common/random.h"
#include "core/search/entry_source.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "net/host_thread.h"
#include "net/identity.h"
#include "net/mdns_packet.h"
#include "net/testing/netns.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace kitewharf::p2p {
namespace {

using namespace std::chrono_literals;
using kitewharf::testing::ChildProcess;
using kitewharf::testing::TempDir;
using net::testing::NamespacePair;
using testing::Peer;
using Json = nlohmann::json;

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
    // Devices of two vaults are outsiders to each other: whichever asks first is refused, and
    // the one that refused it asks it nothing more. A revoked device is asked nothing.
    const bool both_outsiders = c.name == "another vault";
    EXPECT_TRUE(x.wait_for(
        [&] {
          return x.log_lines("P2P: sync rejected by") > 0 ||
                 (both_outsiders && a.log_lines("P2P: sync rejected by") > 0);
        },
        10s));
    EXPECT_EQ(x.log_lines(": " + c.refusal), x.log_lines("P2P: sync rejected by"));
    if (both_outsiders) {
      EXPECT_EQ(a.log_lines(": " + c.refusal), a.log_lines("P2P: sync rejected by"));
    }
    EXPECT_EQ(x.ask("has " + secret_entry.to_string()), "no");
    const Json sa = a.status();
    EXPECT_EQ(sa["sync_count"], 0) << sa.dump();
    if (c.name == "another vault") {
      EXPECT_EQ(sa["connected_peers"], Json::array()) << sa.dump();
    }
  }
}

// Another program on the link that listens on TCP and never speaks (what forged answers
// point the daemons at): counts the connections it accepts and holds them open.
class SilentListener {
 public:
  SilentListener(const std::string& ns, const std::string& ip, std::uint16_t port) : thread_("kw-silent") {
    ok_ = thread_.call([&] {
      if (!net::testing::enter_namespace(ns)) return false;
      boost::system::error_code ec;
      acceptor_ = std::make_unique<net::asio::ip::tcp::acceptor>(thread_.executor());
      acceptor_->open(net::asio::ip::tcp::v4(), ec);
      if (!ec) acceptor_->bind({net::asio::ip::make_address_v4(ip), port}, ec);
      if (!ec) acceptor_->listen(64, ec);
      if (ec) return false;
      accept();
      return true;
    });
  }
  ~SilentListener() {
    thread_.call([&] {
      acceptor_.reset();
      held_.clear();
    });
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept() {
    acceptor_->async_accept([this](boost::system::error_code ec, net::asio::ip::tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      held_.push_back(std::make_unique<net::asio::ip::tcp::socket>(std::move(socket)));
      accept();
    });
  }
  net::HostThread thread_;
  std::unique_ptr<net::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::unique_ptr<net::asio::ip::tcp::socket>> held_;
  std::atomic<std::size_t> accepted_{0};
  bool ok_ = false;
};

// One forged answer naming several peers, each with its own address: the answer for the first
// peer, with the other peers' "dnsaddr" strings added to its TXT record.
std::vector<std::uint8_t> forged_answer(const std::vector<std::pair<net::PeerId, std::string>>& peers) {
  auto out = net::build_mdns_response("forged", peers[0].first, {*net::Multiaddr::parse(peers[0].second)}, 4);
  const std::size_t first =
      std::string("dnsaddr=" + peers[0].second + "/p2p/" + peers[0].first.to_base58()).size();
  const std::size_t length_at = out.size() - first - 1 - 2;  // the TXT record's data length
  std::size_t length = (std::size_t{out[length_at]} << 8) | out[length_at + 1];
  for (std::size_t i = 1; i < peers.size(); ++i) {
    const std::string txt = "dnsaddr=" + peers[i].second + "/p2p/" + peers[i].first.to_base58();
    out.push_back(static_cast<std::uint8_t>(txt.size()));
    out.insert(out.end(), txt.begin(), txt.end());
    length += 1 + txt.size();
  }
  out[length_at] = static_cast<std::uint8_t>(length >> 8);
  out[length_at + 1] = static_cast<std::uint8_t>(length);
  return out;
}

// Anyone on the link (at `from`, an address of namespace B) multicasts forged answers for peers
// that do not exist, with a short lifetime, each peer naming one address: half of them the
// silent program at `victim`, half closed ports of the sender. It runs until stopped, at
// `per_second` answers a second of `peers_per_answer` peers each (about 150 bytes a peer).
// Each answer names the `claimed` ids first, each with such an address (real devices' ids with
// addresses of the sender's choosing), then forged peers to make up the count.
class ForgedAnswers {
 public:
  ForgedAnswers(const std::string& ns, const std::string& from, const std::string& victim, int per_second,
                int peers_per_answer = 1, std::size_t max_answers = 1'000'000,
                std::vector<net::PeerId> claimed = {})
      : thread_([=, this] {
          if (!net::testing::enter_namespace(ns)) return;
          net::asio::io_context io;
          net::asio::ip::udp::socket socket(io);
          const auto source = net::asio::ip::make_address_v4(from);
          boost::system::error_code ec;
          socket.open(net::asio::ip::udp::v4(), ec);
          socket.set_option(net::asio::socket_base::reuse_address(true), ec);
          socket.bind({source, net::kMdnsPort}, ec);
          socket.set_option(net::asio::ip::multicast::outbound_interface(source), ec);
          if (ec) return;
          const net::asio::ip::udp::endpoint group(
              net::asio::ip::make_address_v4(std::string(net::kMdnsGroup)), net::kMdnsPort);
          const auto period = std::chrono::microseconds(1'000'000 / per_second);
          auto next = std::chrono::steady_clock::now();
          for (int i = 0; !stop_.load() && answers_ < max_answers; ++answers_) {
            std::vector<net::PeerId> ids = claimed;
            while (ids.size() < static_cast<std::size_t>(std::max(peers_per_answer, 1)))
              ids.push_back(net::PeerId::from_public_key(net::Ed25519Keypair::generate().public_key()));
            std::vector<std::pair<net::PeerId, std::string>> peers;
            for (auto& id : ids) {
              peers.emplace_back(std::move(id), (i + answers_) % 2 ? "/ip4/" + victim + "/tcp/7777"
                                                                   : "/ip4/" + from + "/tcp/" +
                                                                         std::to_string(20'000 + i % 20'000));
              ++i;
            }
            const auto packet = forged_answer(peers);
            socket.send_to(net::asio::buffer(packet), group, 0, ec);
            sent_.fetch_add(packet.size());
            next += period;
            std::this_thread::sleep_until(next);  // the flood's own pace
          }
        }) {}
  ~ForgedAnswers() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::size_t bytes_sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::size_t answers_ = 0;  // the sending thread's own
  std::thread thread_;
};

// A flood of forged multicast-DNS answers (KW_MDNS_FLOOD_SECONDS long at the least, 10 s
// unless set; KW_MDNS_FLOOD_RATE answers a second, 500 unless set) while two devices of one
// vault start: they still sync during it, the program the forged answers name gets a few
// connections only, and once the flood ends each daemon's peer table holds the other device
// alone and the daemons dial nothing and print nothing more.
TEST(P2pNamespaces, AnMdnsFloodNeitherStopsSyncNorSteersTheDaemons) {
  NamespacePair ns("p2pf", 76);
  if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
  const std::string attacker = "10.200.76.3", victim = "10.200.76.4";
  ASSERT_TRUE(ns.add_address_b(attacker) && ns.add_address_b(victim));
  const auto env = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::max(1, std::atoi(v)) : fallback;
  };
  const auto flood_for = std::chrono::seconds(env("KW_MDNS_FLOOD_SECONDS", 10));
  TempDir dir;
  {
    vault::Vault a = vault::testing::make_vault(dir.path() / "a");
    vault::Vault b = vault::testing::make_second_device(a, dir.path() / "b");
  }
  SilentListener silent(ns.b(), victim, 7777);
  ASSERT_TRUE(silent.ok());
  Peer a(ns.a(), dir.path() / "a");
  Peer b(ns.b(), dir.path() / "b");
  ASSERT_EQ(a.ask("cmd start_p2p_sync {\"port\":0}"), "ok null");
  const std::string id = a.ask("add created-during-the-flood");

  const auto flood_start = std::chrono::steady_clock::now();
  auto flood = std::make_unique<ForgedAnswers>(ns.b(), attacker, victim, env("KW_MDNS_FLOOD_RATE", 500));
  ASSERT_EQ(b.ask("cmd start_p2p_sync {\"port\":0}"), "ok null");
  EXPECT_TRUE(b.wait_for([&] { return b.ask("has " + id) == "yes"; }, 60s))
      << "no sync during the flood; a's log:\n"
      << a.p2p_log() << "b's log:\n"
      << b.p2p_log();
  const auto synced = std::chrono::steady_clock::now() - flood_start;
  while (std::chrono::steady_clock::now() - flood_start < flood_for) std::this_thread::sleep_for(100ms);
  const double flood_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  flood->stop();
  std::cout << "synced " << std::chrono::duration_cast<std::chrono::milliseconds>(synced).count()
            << " ms into a flood of " << flood->bytes_sent() / flood_seconds / 1000
            << " KB/s; the silent program got " << silent.accepted() << " connections in " << flood_seconds
            << " s; dials: a " << a.stats().second << ", b " << b.stats().second << "\n";
  // Three dials of one address a minute, from each of the two daemons.
  const std::size_t minutes = static_cast<std::size_t>(flood_seconds / 60) + 1;
  EXPECT_LE(silent.accepted(), 2 * 3 * minutes);

  // The forged records live 4 s: each table soon holds the other device alone.
  for (Peer* p : {&a, &b})
    EXPECT_TRUE(p->wait_for([&] { return p->stats().first == 1; }, 30s)) << p->stats().first;
  // Idle: over the next 8 s (a tick and a request interval), no dial and no line.
  const auto dials_a = a.stats().second, dials_b = b.stats().second;
  const auto lines_a = a.log_lines("P2P"), lines_b = b.log_lines("P2P");
  std::this_thread::sleep_for(8s);  // a window in which nothing may happen
  EXPECT_EQ(a.stats().second, dials_a);
  EXPECT_EQ(b.stats().second, dials_b);
  EXPECT_EQ(a.log_lines("P2P"), lines_a);
  EXPECT_EQ(b.log_lines("P2P"), lines_b);
  EXPECT_EQ(a.stats().first, 1u);
  std::cout << "log lines: a " << lines_a << ", b " << lines_b << "\n";
}

// Floods of forged answers, one after the other, while two devices of one vault run: 20 forged
// peers in each answer (more than one sender's share of the discovery table, so each answer
// pushes out some of its own peers), then one forged peer an answer from the address of device
// b itself. Once a flood ends the devices sync again within a few seconds, and each daemon's
// peer table soon holds the other device alone, with no dial and no line after that.
TEST(P2pNamespaces, AfterAnMdnsFloodTheDevicesSyncAndTheDaemonsFallIdle) {
  NamespacePair ns("p2pm", 81);
  if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
  const std::string third = "10.200.81.3", victim = "10.200.81.4";
  ASSERT_TRUE(ns.add_address_b(third) && ns.add_address_b(victim));
  TempDir dir;
  {
    vault::Vault a = vault::testing::make_vault(dir.path() / "a");
    vault::Vault b = vault::testing::make_second_device(a, dir.path() / "b");
  }
  SilentListener silent(ns.b(), victim, 7777);
  ASSERT_TRUE(silent.ok());
  Peer a(ns.a(), dir.path() / "a");
  Peer b(ns.b(), dir.path() / "b");
  ASSERT_EQ(a.ask("cmd start_p2p_sync {\"port\":0}"), "ok null");
  ASSERT_EQ(b.ask("cmd start_p2p_sync {\"port\":0}"), "ok null");
  const std::string before = a.ask("add before-the-floods");
  ASSERT_TRUE(b.wait_for([&] { return b.ask("has " + before) == "yes"; }, 15s)) << b.p2p_log();

  struct Case {
    std::string name;
    std::string from;
    int per_second;
    int peers_per_answer;
  };
  const Case cases[] = {
      {"20 forged peers an answer", third, 10, 20},
      {"from the address of device b", ns.ip_b(), 33, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto flood = std::make_unique<ForgedAnswers>(ns.b(), c.from, victim, c.per_second, c.peers_per_answer);
    std::this_thread::sleep_for(5s);  // the flood's length
    flood->stop();
    const auto flood_end = std::chrono::steady_clock::now();
    const std::string after = a.ask("add after-the-flood");
    EXPECT_TRUE(b.wait_for([&] { return b.ask("has " + after) == "yes"; }, 15s))
        << "no sync after the flood; a's log:\n"
        << a.p2p_log() << "b's log:\n"
        << b.p2p_log();
    std::cout << c.name << ": " << flood->bytes_sent() / 5000 << " KB/s for 5 s; synced "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       flood_end)
                     .count()
              << " ms after it; the silent program got " << silent.accepted() << " connections so far\n";

    // The forged records live 4 s: each table soon holds the other device alone.
    for (Peer* p : {&a, &b})
      EXPECT_TRUE(p->wait_for([&] { return p->stats().first == 1; }, 20s)) << p->stats().first;
    const auto dials_a = a.stats().second, dials_b = b.stats().second;
    const auto lines_a = a.log_lines("P2P"), lines_b = b.log_lines("P2P");
    std::this_thread::sleep_for(8s);  // a window in which nothing may happen
    EXPECT_EQ(a.stats(), std::make_pair(std::size_t{1}, dials_a));
    EXPECT_EQ(b.stats(), std::make_pair(std::size_t{1}, dials_b));
    EXPECT_EQ(a.log_lines("P2P"), lines_a);
    EXPECT_EQ(b.log_lines("P2P"), lines_b);
  }
}

// A flood of forged multicast-DNS answers from two other hosts of the link at 20, 100 and 200
// answers a second in all, with the 4 s lifetime of the forged records: each answer names both
// devices' own peer ids (which stay the same whenever a device runs, so anyone on the link knows
// them) with addresses of the sender's choosing (closed ports, a program that never speaks), and
// forged peers, 4 peers an answer. Both daemons run with the product's own timing and identity
// and start during the flood, one and then the other. b gets a's entry within a few seconds of
// both running, during the flood, and daemon a (across the link from the senders, one address,
// so it hears each answer once) spends a small share of one core on it, by the CPU time of its
// thread (the daemon's whole work runs there). (Before: the claims pushed each device's own
// addresses out of the other's table, a failed dial of a claimed address made the device wait a
// request interval, and a dial of the silent program held back both the device's other addresses
// and its request over the connection the other device had made, so the devices stayed apart;
// earlier still, 180 answers a second kept a daemon at one full core.) CTest runs each rate
// once; scripts/stress_mdns_flood.sh runs each 16 times (KW_MDNS_FLOOD_RUNS), each run starting
// the daemons in another order and at other points of the flood.
TEST(P2pNamespaces, AnMdnsFloodFromTwoSourcesCostsASmallShareOfACore) {
  NamespacePair ns("p2pc", 93);
  if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
  const std::string first = "10.200.93.3", second = "10.200.93.4", victim = "10.200.93.5";
  ASSERT_TRUE(ns.add_address_b(first) && ns.add_address_b(second) && ns.add_address_b(victim));
  SilentListener silent(ns.b(), victim, 7777);
  ASSERT_TRUE(silent.ok());
  const char* runs_env = std::getenv("KW_MDNS_FLOOD_RUNS");
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 1;
  std::vector<int> rates;
  for (int run = 0; run < runs; ++run) rates.insert(rates.end(), {20, 100, 200});
  for (std::size_t i = 0; i < rates.size(); ++i) {
    const int per_second = rates[i];
    const std::size_t run = i / 3;
    // Where in the flood each daemon starts: the first after 0 to 1.5 s, the second 1 to 2.5 s
    // after it; a first in odd-numbered runs, b first in the others (the first run: a at once).
    const auto first_after = 500ms * static_cast<int>(run % 4),
               second_after = 1s + 500ms * static_cast<int>(run / 4 % 4);
    const bool a_first = run % 2 == 0;
    SCOPED_TRACE("run " + std::to_string(run + 1) + ", " + std::to_string(per_second) + " answers a second");
    TempDir dir;
    vault::Vault a = vault::testing::make_vault(dir.path() / "a");
    vault::Vault b = vault::testing::make_second_device(a, dir.path() / "b");
    const Uuid entry = Uuid::random_v4(os_random());
    const std::array<vault::FieldInput, 1> fields = {{{"title", "written before the flood"}}};
    ASSERT_TRUE(vault::add_entry(a, entry, fields));
    // The devices' peer ids, which the vaults keep: a sender on the link has heard them before.
    const std::vector<net::PeerId> claimed = {testing::DeviceDaemon::peer_id_of(a),
                                              testing::DeviceDaemon::peer_id_of(b)};
    const auto start = std::chrono::steady_clock::now();
    ForgedAnswers from_first(ns.b(), first, victim, per_second / 2, 4, 1'000'000, claimed);
    ForgedAnswers from_second(ns.b(), second, victim, per_second / 2, 4, 1'000'000, claimed);
    std::optional<testing::DeviceDaemon> daemon_a, daemon_b;
    const auto start_a = [&] {
      daemon_a.emplace(std::move(a), dir.path() / "a", ns.a(), DaemonTiming{}, 0,
                       testing::DeviceDaemon::Identity::Vaults);
    };
    const auto start_b = [&] {
      daemon_b.emplace(std::move(b), dir.path() / "b", ns.b(), DaemonTiming{}, 0,
                       testing::DeviceDaemon::Identity::Vaults);
    };
    std::this_thread::sleep_until(start + first_after);  // a point of the flood
    a_first ? start_a() : start_b();
    const auto first_started = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(first_started + second_after);  // another point of the flood
    a_first ? start_b() : start_a();
    const auto both_started = std::chrono::steady_clock::now();
    const auto cpu_a = daemon_a->cpu_time();
    EXPECT_EQ(daemon_b->peer_id(), claimed[1].to_base58());
    EXPECT_TRUE(daemon_b->wait_for_entry(entry, 4s)) << "no sync within 4 s during the flood; a's log:\n"
                                                     << daemon_a->log_text() << "b's log:\n"
                                                     << daemon_b->log_text();
    const auto took = std::chrono::steady_clock::now() - both_started;
    std::this_thread::sleep_until(both_started + 4s);  // the rest of the flood
    from_first.stop();
    from_second.stop();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - both_started).count();
    const double share_a = std::chrono::duration<double>(daemon_a->cpu_time() - cpu_a).count() / wall;
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << per_second << " answers a second from two sources, " << (a_first ? "a" : "b") << " started "
              << ms(first_started - start) << " ms and " << (a_first ? "b" : "a") << " "
              << ms(both_started - start) << " ms into the flood: daemon a used " << share_a * 100
              << " % of a core; b had a's entry " << ms(took) << " ms after both started\n";
    RecordProperty("cpu_share_a_" + std::to_string(per_second), std::to_string(share_a));
    EXPECT_LT(share_a, 0.5);  // under the sanitizers at -O0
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
