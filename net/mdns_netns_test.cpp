// Multicast-DNS discovery between two hosts, each in a network namespace of its own that
// this test creates (a veth pair with 10.200.31.1/24 and 10.200.31.2/24, which exist only
// inside those namespaces). Each host's thread enters its namespace before making any
// socket, so nothing is ever sent on this machine's own interfaces. Skipped when namespaces
// cannot be made (not root, no iproute2).

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "net/host.h"
#include "net/host_thread.h"
#include "net/mdns.h"
#include "net/testing/netns.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;

using testing::enter_namespace;
using testing::NamespacePair;

struct Node {
  explicit Node(const char* name) : thread(name) {}
  HostThread thread;
  std::shared_ptr<Host> host;
  std::shared_ptr<MdnsDiscovery> mdns;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<PeerId, Multiaddr>> discovered;
  std::vector<PeerId> expired;

  void start(const std::string& ns, const std::string& ip) {
    ASSERT_TRUE(thread.call([&] { return enter_namespace(ns); })) << "could not enter namespace " << ns;
    auto started = thread.call([&]() -> NetStatus {
      host = Host::create(thread.executor(), Ed25519Keypair::generate());
      auto bound = host->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
      if (!bound) return net_fail(bound.error());
      MdnsConfig config;
      config.interface_ip = ip;
      config.ttl = 2s;
      config.query_interval = 300ms;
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

}  // namespace
}  // namespace kitewharf::net
