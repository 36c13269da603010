// Dial candidates (a table of address texts), dialing through them on a real host, and
// listening on every transport with ports free and taken (loopback only).

#include "sync_transport/dial_listen.h"

#include <gtest/gtest.h>

#include "net/testing/memory_pipe.h"

namespace kitewharf::sync_transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

const std::string kId = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";

TEST(DialCandidates, Table) {
  struct Case {
    std::string name;
    std::string address;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"tcp gives ws and quic",
       "/ip4/192.168.1.20/tcp/4001",
       {"/ip4/192.168.1.20/tcp/4001", "/ip4/192.168.1.20/tcp/4001/ws", "/ip4/192.168.1.20/udp/4001/quic-v1"}},
      {"quic gives itself only",
       "/ip4/192.168.1.20/udp/4001/quic-v1",
       {"/ip4/192.168.1.20/udp/4001/quic-v1"}},
      {"ws keeps its tail in the quic form",
       "/ip4/10.0.0.2/tcp/4001/ws",
       {"/ip4/10.0.0.2/tcp/4001/ws", "/ip4/10.0.0.2/udp/4001/quic-v1/ws"}},
      {"wss counts as ws",
       "/ip4/10.0.0.2/tcp/443/wss",
       {"/ip4/10.0.0.2/tcp/443/wss", "/ip4/10.0.0.2/udp/443/quic-v1/wss"}},
      {"peer id after the port",
       "/ip4/10.0.0.2/tcp/4001/p2p/" + kId,
       {"/ip4/10.0.0.2/tcp/4001/p2p/" + kId, "/ip4/10.0.0.2/tcp/4001/p2p/" + kId + "/ws",
        "/ip4/10.0.0.2/udp/4001/quic-v1/p2p/" + kId}},
      {"quic without tcp: no candidate besides itself",
       "/ip4/10.0.0.2/udp/4001/quic/p2p/" + kId,
       {"/ip4/10.0.0.2/udp/4001/quic/p2p/" + kId}},
      {"quic with tcp: ws only",
       "/ip4/10.0.0.2/tcp/4001/quic-v1",
       {"/ip4/10.0.0.2/tcp/4001/quic-v1", "/ip4/10.0.0.2/tcp/4001/quic-v1/ws"}},
      {"port text not digits: no quic (the name 'tcp' comes first)",
       "/dns4/tcp/tcp/80",
       {"/dns4/tcp/tcp/80", "/dns4/tcp/tcp/80/ws"}},
      {"no tcp at all", "/ip4/10.0.0.2/udp/53", {"/ip4/10.0.0.2/udp/53"}},
      {"unparsable port: every form dropped", "/ip4/10.0.0.2/tcp/99999", {}},
      {"unknown protocol in the tail: every form dropped", "/ip4/10.0.0.2/tcp/4001/bogus", {}},
      {"the address and its quic form drop, its /ws form parses (a zone named ws)",
       "/ip4/10.0.0.2/tcp/4001/ip6zone",
       {"/ip4/10.0.0.2/tcp/4001/ip6zone/ws"}},
      {"non-digit port, unparsable: nothing", "/ip4/10.0.0.2/tcp/40x1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& m : dial_candidates_of_text(c.address)) got.push_back(m.to_string());
    EXPECT_EQ(got, c.want);
    if (auto parsed = net::Multiaddr::parse(c.address)) {
      std::vector<std::string> again;
      for (const auto& m : dial_candidates(*parsed)) again.push_back(m.to_string());
      EXPECT_EQ(again, got);
    }
  }
}

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override { host = net::Host::create(io.get_executor(), net::Ed25519Keypair::generate()); }
  void TearDown() override {
    host->shutdown();
    io.run_for(50ms);
  }
  asio::io_context io;
  std::shared_ptr<net::Host> host;
};

TEST_F(HostFixture, DialThroughCandidates) {
  auto peer = net::Host::create(io.get_executor(), net::Ed25519Keypair::generate());
  auto ws = *peer->listen(*net::Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws"));
  ws.push_p2p(peer->local_peer_id());
  // The address itself is accepted: one dial, and it connects.
  ASSERT_TRUE(dial_peer_candidates(*host, ws));
  ASSERT_TRUE(net::testing::run_until(io, [&] { return host->is_connected(peer->local_peer_id()); }));
  peer->shutdown();

  // A candidate this stack cannot dial at all is refused at once.
  auto no_transport = *net::Multiaddr::parse("/ip4/127.0.0.1/udp/4001");
  auto refused = dial_peer_candidates(*host, no_transport);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind(
                "dial failed across TCP/QUIC/WebSocket candidates: /ip4/127.0.0.1/udp/4001: ", 0),
            0u)
      << refused.error().message;
  // The own peer id at the host's own listening addresses: each of the three candidates is
  // refused with its own text. (The own id elsewhere is another copy of the host's identity,
  // which a dial may reach.)
  const auto tcp = host->listen(*net::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(tcp);
  const std::string port = tcp->to_string().substr(tcp->to_string().rfind('/') + 1);
  ASSERT_TRUE(host->listen(*net::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + port + "/ws")));
  ASSERT_TRUE(host->listen(*net::Multiaddr::parse("/ip4/127.0.0.1/udp/" + port + "/quic-v1")));
  auto self = *net::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + port);
  self.push_p2p(host->local_peer_id());
  auto own = dial_peer_candidates(*host, self);
  ASSERT_FALSE(own);
  const auto id = host->local_peer_id().to_base58();
  const std::string at = "/ip4/127.0.0.1/tcp/" + port + "/p2p/" + id;
  EXPECT_EQ(own.error().message, "dial failed across TCP/QUIC/WebSocket candidates: " + at +
                                     ": cannot dial this host itself; " + at +
                                     "/ws: cannot dial this host itself; /ip4/127.0.0.1/udp/" + port +
                                     "/quic-v1/p2p/" + id + ": cannot dial this host itself");
}

// A peer whose TCP and WebSocket ports are closed and that listens on QUIC only. A TCP dial
// to a closed port is accepted and fails later, so dial_peer_candidates itself ends with the
// TCP candidate; the peer is reached through the derived QUIC candidate once the candidates
// are the peer's known addresses (as the daemon hands them to the behaviour).
TEST_F(HostFixture, ReachesAPeerOverTheDerivedQuicCandidate) {
  auto peer = net::Host::create(io.get_executor(), net::Ed25519Keypair::generate());
  auto quic = peer->listen(*net::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  ASSERT_TRUE(quic) << quic.error().text();
  const auto port = (*quic).components()[1].value_text();
  auto tcp = *net::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + port);
  tcp.push_p2p(peer->local_peer_id());

  std::vector<net::HostEvent> seen;
  const auto subscription = host->subscribe([&](const net::HostEvent& e) { seen.push_back(e); });
  ASSERT_TRUE(dial_peer_candidates(*host, tcp));
  auto failed = [&](const net::Multiaddr& a) {
    for (const auto& e : seen)
      if (auto* f = std::get_if<net::host_event::OutgoingConnectionError>(&e); f && f->address == a)
        return true;
    return false;
  };
  ASSERT_TRUE(net::testing::run_until(io, [&] { return failed(tcp); }));
  EXPECT_FALSE(host->is_connected(peer->local_peer_id()));

  const auto candidates = dial_candidates(tcp);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[2].to_string(),
            "/ip4/127.0.0.1/udp/" + port + "/quic-v1/p2p/" + peer->local_peer_id().to_base58());
  for (const auto& c : candidates) host->add_address(peer->local_peer_id(), c);
  auto conn = net::testing::run_task(io, host->connection_to(peer->local_peer_id()));
  ASSERT_TRUE(conn && *conn) << (conn ? (*conn).error().text() : std::string("timeout"));
  EXPECT_EQ((**conn)->info().remote_address, candidates[2]);
  host->unsubscribe(subscription);
  peer->shutdown();
}

std::uint16_t free_port(asio::io_context& io) {
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST_F(HostFixture, ListenOnEveryTransport) {
  // Port 0: each transport gets a port of its own, in the order TCP, QUIC, WebSocket.
  auto any = listen_all_transports_on(*host, "127.0.0.1", 0);
  ASSERT_TRUE(any) << any.error().message;
  ASSERT_EQ(any->size(), 3u);
  EXPECT_EQ((*any)[0].to_string().rfind("/ip4/127.0.0.1/tcp/", 0), 0u);
  EXPECT_FALSE((*any)[0].has(net::multiaddr_code::kWs));
  EXPECT_EQ((*any)[1].to_string().rfind("/ip4/127.0.0.1/udp/", 0), 0u);
  EXPECT_NE((*any)[1].to_string().find("/quic-v1"), std::string::npos);
  EXPECT_TRUE((*any)[2].has(net::multiaddr_code::kWs));

  // A free port: TCP and WebSocket share it (one socket), QUIC takes the UDP port, and every
  // form connects.
  const auto port = free_port(io);
  const auto p = std::to_string(port);
  auto all = listen_all_transports_on(*host, "127.0.0.1", port);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].to_string(), "/ip4/127.0.0.1/tcp/" + p);
  EXPECT_EQ((*all)[1].to_string(), "/ip4/127.0.0.1/udp/" + p + "/quic-v1");
  EXPECT_EQ((*all)[2].to_string(), "/ip4/127.0.0.1/tcp/" + p + "/ws");
  for (auto address : *all) {
    SCOPED_TRACE(address.to_string());
    auto dialer = net::Host::create(io.get_executor(), net::Ed25519Keypair::generate());
    address.push_p2p(host->local_peer_id());
    auto connected = net::testing::run_task(io, dialer->connect(address));
    ASSERT_TRUE(connected);
    ASSERT_TRUE(*connected) << connected->error().text();
    EXPECT_EQ((**connected)->info().remote_address.has(net::multiaddr_code::kWs),
              address.has(net::multiaddr_code::kWs));
    dialer->shutdown();
  }
}

TEST_F(HostFixture, ListenWithThePortTaken) {
  // Another program holds the TCP port: TCP and WebSocket fail, QUIC (UDP) alone starts.
  asio::ip::tcp::acceptor other(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto q = std::to_string(other.local_endpoint().port());
  auto quic_only = listen_all_transports_on(*host, "127.0.0.1", other.local_endpoint().port());
  ASSERT_TRUE(quic_only) << quic_only.error().message;
  ASSERT_EQ(quic_only->size(), 1u);
  EXPECT_EQ((*quic_only)[0].to_string(), "/ip4/127.0.0.1/udp/" + q + "/quic-v1");

  // The host holds the port itself: a second call finds every transport taken, and the
  // error lists each address with its failure.
  const auto port = free_port(io);
  const auto p = std::to_string(port);
  ASSERT_TRUE(listen_all_transports_on(*host, "127.0.0.1", port));
  auto none = listen_all_transports_on(*host, "127.0.0.1", port);
  ASSERT_FALSE(none);
  const std::string& m = none.error().message;
  EXPECT_EQ(
      m.rfind("failed to listen on TCP/QUIC/WebSocket: /ip4/127.0.0.1/tcp/" + p +
                  ": listen on /ip4/127.0.0.1/tcp/" + p + ": already listening there; /ip4/127.0.0.1/udp/" +
                  p + "/quic-v1: QUIC listen /ip4/127.0.0.1/udp/" + p + "/quic-v1: ",
              0),
      0u)
      << m;
  EXPECT_NE(m.find("; /ip4/127.0.0.1/tcp/" + p + "/ws: listen on /ip4/127.0.0.1/tcp/" + p +
                   "/ws: already listening there"),
            std::string::npos)
      << m;
}

}  // namespace
}  // namespace kitewharf::sync_transport
