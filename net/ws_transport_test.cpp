// WebSocket between two of our hosts over loopback: addresses, the upgrade to Noise and Yamux
// on top, requests larger than one Yamux window, and refusals of what is not a WebSocket.

#include "net/ws_transport.h"

#include <gtest/gtest.h>

#include "net/host.h"
#include "net/length_prefixed_codec.h"
#include "net/request_response.h"
#include "net/testing/memory_pipe.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::run_until;
using Rr = RequestResponse<LengthPrefixedCodec>;

TEST(WsAddress, TcpPartOfWebSocketAddresses) {
  struct Case {
    std::string_view address;
    std::string_view want;  // "" = refused
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001/ws", "/ip4/127.0.0.1/tcp/4001"},
      {"/ip4/127.0.0.1/tcp/4001/ws/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN",
       "/ip4/127.0.0.1/tcp/4001"},
      {"/ip6/::1/tcp/80/ws", "/ip6/::1/tcp/80"},
      {"/dns4/localhost/tcp/80/ws", "/dns4/localhost/tcp/80"},
      {"/ip4/127.0.0.1/tcp/4001", ""},
      {"/ip4/127.0.0.1/tcp/4001/wss", ""},
      {"/ip4/127.0.0.1/tcp/4001/tls/ws", ""},
      {"/ip4/127.0.0.1/udp/4001/ws", ""},
      {"/ip4/127.0.0.1/ws", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto tcp = ws_tcp_address(*Multiaddr::parse(c.address));
    if (c.want.empty()) {
      ASSERT_FALSE(tcp);
      EXPECT_EQ(tcp.error().code(), NetErrc::UnsupportedTransport);
    } else {
      ASSERT_TRUE(tcp) << tcp.error().text();
      EXPECT_EQ(tcp->to_string(), c.want);
    }
  }
}

class WsHostTest : public ::testing::Test {
 protected:
  std::shared_ptr<Host> make_host(HostConfig config = {}) {
    auto h = Host::create(io.get_executor(), Ed25519Keypair::generate(), std::move(config));
    h->subscribe([this, p = h.get()](const HostEvent& e) { events[p].push_back(e); });
    hosts.push_back(h);
    return h;
  }
  void TearDown() override {
    for (auto& h : hosts) h->shutdown();
    io.run_for(50ms);
  }
  asio::io_context io;
  std::vector<std::shared_ptr<Host>> hosts;
  std::map<Host*, std::vector<HostEvent>> events;
};

TEST_F(WsHostTest, UpgradesAndCarriesRequestsBothWays) {
  auto a = make_host();
  auto b = make_host();
  auto addr = a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws"));
  ASSERT_TRUE(addr) << addr.error().text();
  EXPECT_TRUE(addr->has(multiaddr_code::kWs));
  EXPECT_EQ(a->listen_addresses(), std::vector<Multiaddr>{*addr});
  auto dial = *addr;
  dial.push_p2p(a->local_peer_id());

  std::vector<std::uint8_t> got_request;
  std::weak_ptr<Rr> weak_server;
  auto server = Rr::create(a, {"/kw/ws/1.0.0"}, {}, {}, [&](Rr::Event e) {
    if (auto* r = std::get_if<Rr::RequestReceived>(&e)) {
      got_request = r->request;
      auto reply = r->request;
      std::reverse(reply.begin(), reply.end());
      if (auto s = weak_server.lock()) (void)s->send_response(std::move(r->channel), std::move(reply));
    }
  });
  weak_server = server;
  std::optional<std::vector<std::uint8_t>> response;
  auto client = Rr::create(b, {"/kw/ws/1.0.0"}, {}, {}, [&](Rr::Event e) {
    if (auto* r = std::get_if<Rr::ResponseReceived>(&e)) response = r->response;
    if (auto* f = std::get_if<Rr::OutboundFailure>(&e)) ADD_FAILURE() << f->error.text();
  });
  b->add_address(a->local_peer_id(), dial);
  std::vector<std::uint8_t> big(700'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  (void)client->send_request(a->local_peer_id(), big);
  ASSERT_TRUE(run_until(io, [&] { return response.has_value(); }));
  EXPECT_EQ(got_request, big);
  std::reverse(big.begin(), big.end());
  EXPECT_EQ(*response, big);

  // Both ends see a WebSocket address and each other's peer id.
  for (auto* h : {a.get(), b.get()}) {
    auto conns = h->connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_TRUE(conns[0]->info().remote_address.has(multiaddr_code::kWs))
        << conns[0]->info().remote_address.to_string();
    EXPECT_EQ(conns[0]->info().peer, (h == a.get() ? b : a)->local_peer_id());
  }
}

TEST_F(WsHostTest, RefusesWhatIsNotAWebSocket) {
  HostConfig quick;
  quick.upgrade_timeout = 1s;
  auto a = make_host(quick);
  auto addr = *a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws"));
  auto tcp = *ws_tcp_address(addr);

  // A plain libp2p TCP dialer (multistream-select where the HTTP upgrade should be) and a
  // WebSocket dialer to a plain TCP listener both fail their upgrade.
  auto b = make_host(quick);
  auto plain = run_task(io, b->connect(tcp));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  ASSERT_TRUE(run_until(io, [&] {
    for (const auto& e : events[a.get()])
      if (std::holds_alternative<host_event::IncomingConnectionError>(e)) return true;
    return false;
  }));

  auto c = make_host(quick);
  auto plain_addr = *c->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  auto ws_to_plain = run_task(io, b->connect(*Multiaddr::parse(plain_addr.to_string() + "/ws")));
  ASSERT_TRUE(ws_to_plain);
  ASSERT_FALSE(*ws_to_plain);

  // Secure WebSocket is not served: refused at once.
  auto wss = b->dial(*Multiaddr::parse("/ip4/127.0.0.1/tcp/1/wss"));
  ASSERT_FALSE(wss);
  EXPECT_EQ(wss.error().code(), NetErrc::UnsupportedTransport);
  EXPECT_FALSE(a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/wss")));
}

}  // namespace
}  // namespace kitewharf::net
