// Multicast-DNS discovery between two hosts, each in a network namespace of its own that
// this test creates (a veth pair with 10.200.31.1/24 and 10.200.31.2/24, which exist only
// inside those namespaces). Each host's thread enters its namespace before making any
// socket, so nothing is ever sent on this machine's own interfaces. Skipped when namespaces
// cannot be made (not root, no iproute2).

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "net/host.h"
#include "net/host_thread.h"
#include "net/mdns.h"
#include "net/mdns_packet.h"
#include "net/testing/netns.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/multicast.hpp>

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;

using testing::enter_namespace;
using testing::NamespacePair;

MdnsConfig quick_config() {
  MdnsConfig config;
  config.ttl = 2s;
  config.query_interval = 300ms;
  return config;
}

struct Node {
  explicit Node(const char* name) : thread(name) {}
  HostThread thread;
  std::shared_ptr<Host> host;
  std::shared_ptr<MdnsDiscovery> mdns;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<PeerId, Multiaddr>> discovered;
  std::vector<PeerId> expired;

  void start(const std::string& ns, const std::string& ip, MdnsConfig config = quick_config()) {
    ASSERT_TRUE(thread.call([&] { return enter_namespace(ns); })) << "could not enter namespace " << ns;
    auto started = thread.call([&]() -> NetStatus {
      host = Host::create(thread.executor(), Ed25519Keypair::generate());
      auto bound = host->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
      if (!bound) return net_fail(bound.error());
      config.interface_ip = ip;
      auto m = MdnsDiscovery::start(
          thread.executor(), host->local_peer_id(), [h = host.get()] { return h->listen_addresses(); },
          config,
          [this](const MdnsEvent& e) {
            std::lock_guard lock(mu);
            for (const auto& [peer, addr] : e.peers) {
              if (e.kind == MdnsEvent::Kind::Discovered)
                discovered.emplace_back(peer, addr);
              else
                expired.push_back(peer);
            }
            cv.notify_all();
          });
      if (!m) return net_fail(m.error());
      mdns = *m;
      return {};
    });
    ASSERT_TRUE(started) << started.error().text();
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  void stop() {
    thread.call([&] {
      if (mdns) mdns->stop();
      if (host) host->shutdown();
    });
  }
  ~Node() {
    stop();
    thread.call([&] {
      mdns.reset();
      host.reset();
    });
  }
};

TEST(MdnsInNamespaces, TwoHostsDiscoverEachOtherAndExpire) {
  NamespacePair ns("md", 31);
  if (!ns.ok()) GTEST_SKIP() << testing::kNoNamespaces;
  Node a("kw-mdns-a"), b("kw-mdns-b");
  a.start(ns.a(), ns.ip_a());
  b.start(ns.b(), ns.ip_b());
  if (::testing::Test::HasFatalFailure()) return;
  const auto a_id = a.thread.call([&] { return a.host->local_peer_id(); });
  const auto b_id = b.thread.call([&] { return b.host->local_peer_id(); });

  ASSERT_TRUE(a.wait([&] { return !a.discovered.empty(); })) << "A did not discover B";
  ASSERT_TRUE(b.wait([&] { return !b.discovered.empty(); })) << "B did not discover A";
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.discovered[0].first, b_id);
    EXPECT_EQ(a.discovered[0].second.to_string().rfind("/ip4/10.200.31.2/tcp/", 0), 0u)
        << a.discovered[0].second.to_string();
    EXPECT_EQ(a.discovered[0].second.peer_id(), b_id);
    EXPECT_EQ(a.discovered.size(), 1u) << "repeated answers must not be reported again";
  }
  {
    std::lock_guard lock(b.mu);
    EXPECT_EQ(b.discovered[0].first, a_id);
  }
  // The discovered address connects.
  const auto addr = [&] {
    std::lock_guard lock(a.mu);
    return a.discovered[0].second;
  }();
  std::promise<bool> connected;
  asio::co_spawn(
      a.thread.executor(),
      [&]() -> awaitable<void> { connected.set_value(static_cast<bool>(co_await a.host->connect(addr))); },
      asio::detached);
  EXPECT_TRUE(connected.get_future().get());

  // B goes quiet: its address expires at A within its 2-second lifetime (plus a query round).
  b.stop();
  ASSERT_TRUE(a.wait([&] { return !a.expired.empty(); }, 6s)) << "B's record did not expire";
  std::lock_guard lock(a.mu);
  EXPECT_EQ(a.expired[0], b_id);
}

// B starts just after A answered its own start-up query, within A's answer interval of 30 s,
// and neither asks again for minutes: B is a querier A has not answered yet, so A answers it
// at once rather than when the interval ends.
TEST(MdnsInNamespaces, ANewPeerAskingWithinTheAnswerIntervalIsAnsweredAtOnce) {
  NamespacePair ns("mi", 33);
  if (!ns.ok()) GTEST_SKIP() << testing::kNoNamespaces;
  MdnsConfig config;
  config.ttl = 60s;
  config.query_interval = 600s;
  config.answer_interval = 30s;
  Node a("kw-mdns-a"), b("kw-mdns-b");
  a.start(ns.a(), ns.ip_a(), config);
  b.start(ns.b(), ns.ip_b(), config);
  if (::testing::Test::HasFatalFailure()) return;
  const auto a_id = a.thread.call([&] { return a.host->local_peer_id(); });
  ASSERT_TRUE(b.wait([&] { return !b.discovered.empty(); }, 15s))
      << "B waited for A's answer interval to end";
  std::lock_guard lock(b.mu);
  EXPECT_EQ(b.discovered[0].first, a_id);
}

// Anyone on the link, as a raw socket in namespace B: a flood of records of peers that do
// not exist, with the longest lifetime the wire allows, and a flood of queries. A keeps at
// most its bound of peers, lets the flood expire within its lifetime cap, and answers the
// queries at most once per interval.
TEST(MdnsInNamespaces, FloodsOfRecordsAndQueriesAreBounded) {
  NamespacePair ns("mf", 32);
  if (!ns.ok()) GTEST_SKIP() << testing::kNoNamespaces;
  Node a("kw-mdns-a");
  MdnsConfig config = quick_config();
  config.max_peers = 16;
  config.max_ttl = 2s;
  config.answer_interval = 1s;
  a.start(ns.a(), ns.ip_a(), config);
  if (::testing::Test::HasFatalFailure()) return;
  const auto a_id = a.thread.call([&] { return a.host->local_peer_id(); });

  HostThread attacker("kw-mdns-x");
  ASSERT_TRUE(attacker.call([&] { return enter_namespace(ns.b()); }));
  auto socket = attacker.call([&] {
    auto s = std::make_unique<asio::ip::udp::socket>(attacker.executor());
    const auto iface = asio::ip::make_address_v4(ns.ip_b());
    s->open(asio::ip::udp::v4());
    s->set_option(asio::socket_base::reuse_address(true));
    s->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), kMdnsPort));
    s->set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(std::string(kMdnsGroup)), iface));
    s->set_option(asio::ip::multicast::outbound_interface(iface));
    return s;
  });
  const asio::ip::udp::endpoint group(asio::ip::make_address_v4(std::string(kMdnsGroup)), kMdnsPort);

  constexpr int kFakes = 400;
  attacker.call([&] {
    for (int i = 0; i < kFakes; ++i) {
      const auto fake = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
      const auto packet = build_mdns_response(
          "fake" + std::to_string(i), fake,
          {*Multiaddr::parse("/ip4/10.200.32.2/tcp/" + std::to_string(1000 + i))}, 0xFFFFFFFFu);
      boost::system::error_code ec;
      socket->send_to(asio::buffer(packet), group, 0, ec);
    }
  });
  ASSERT_TRUE(a.wait([&] { return a.discovered.size() >= 16; })) << "A heard none of the flood";
  const std::size_t kept = a.thread.call([&] { return a.mdns->peers_kept(); });
  EXPECT_LE(kept, 8u) << "one sender's share of the table";
  // Their lifetime is taken as at most 2 s: what is kept expires within a few query rounds.
  const auto expiry_limit = std::chrono::steady_clock::now() + 10s;
  while (a.thread.call([&] { return a.mdns->peers_kept(); }) != 0 &&
         std::chrono::steady_clock::now() < expiry_limit)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a.thread.call([&] { return a.mdns->peers_kept(); }), 0u) << "records kept past the lifetime cap";
  {
    // Every record the flood left, pushed out by the bound or expired, was reported as gone.
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.expired.size(), a.discovered.size());
  }

  // Queries as fast as the socket takes them; A's answers are counted for as long as they
  // took plus one interval.
  const auto answers_of_a = [&](std::chrono::milliseconds listen, int queries) {
    return attacker.call([&] {
      const auto query = build_mdns_query();
      boost::system::error_code ec;
      // What the socket took in before the window (A's answers from the flood above, which a
      // loaded machine may leave unread until now) is dropped, so that only the answers to
      // these queries are counted.
      std::vector<std::uint8_t> stale(9000);
      asio::ip::udp::endpoint stale_from;
      while (socket->available(ec) > 0 && !ec) socket->receive_from(asio::buffer(stale), stale_from, 0, ec);
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < queries; ++i) socket->send_to(asio::buffer(query), group, 0, ec);
      const auto until = std::chrono::steady_clock::now() + listen;
      int answers = 0;
      std::vector<std::uint8_t> buf(9000);
      // Blocking reads that give up after 50 ms, so that the window is kept.
      const timeval read_limit{0, 50'000};
      ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
      while (std::chrono::steady_clock::now() < until) {
        asio::ip::udp::endpoint from;
        const std::size_t n = socket->receive_from(asio::buffer(buf), from, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) break;
        auto packet = parse_mdns_packet(std::span<const std::uint8_t>(buf.data(), n));
        if (packet && packet->is_response && !packet->addresses.empty() && packet->addresses[0].peer == a_id)
          ++answers;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return std::make_pair(answers, seconds);
    });
  };
  const auto [answers, seconds] = answers_of_a(1500ms, 2000);
  EXPECT_GE(answers, 1) << "A must still answer";
  EXPECT_LE(answers, static_cast<int>(seconds / 1.0) + 2) << answers << " answers in " << seconds << " s";
  attacker.call([&] { socket.reset(); });
}

}  // namespace
}  // namespace kitewharf::net
