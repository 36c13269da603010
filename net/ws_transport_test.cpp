// WebSocket between two of our hosts over loopback: addresses, the upgrade to Noise and Yamux
// on top, requests larger than one Yamux window, refusals of what is not a WebSocket, and the
// closing handshake against Beast's own WebSocket end in either role.

#include "net/ws_transport.h"

#include <gtest/gtest.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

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

// A failed upgrade is reported with the address of the transport it failed on: the /ws one
// for a broken WebSocket handshake, also on a port that serves TCP and WebSocket together
// (before: the plain TCP address there, as the socket was taken before its first byte told
// which it was), and the plain one for a broken libp2p TCP opening.
TEST_F(WsHostTest, AFailedUpgradeIsReportedWithTheTransportsAddress) {
  struct Case {
    const char* name;
    bool shared_port;
    std::string_view bytes;
    bool want_ws;
  };
  const Case cases[] = {
      {"not an upgrade request, shared port", true, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"not an upgrade request, WebSocket port", false, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"not a multistream opening, shared port", true, "\003ab\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostConfig quick;
    quick.upgrade_timeout = 2s;
    auto a = make_host(quick);
    auto ws = *a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws"));
    auto tcp = *ws_tcp_address(ws);
    if (c.shared_port) {
      ASSERT_TRUE(a->listen(tcp));
    }
    const auto target = *tcp_target(tcp);
    asio::ip::tcp::socket raw(io);
    raw.connect({asio::ip::make_address(target.host), target.port});
    asio::write(raw, asio::buffer(c.bytes.data(), c.bytes.size()));
    std::optional<Multiaddr> reported;
    ASSERT_TRUE(run_until(io, [&] {
      for (const auto& e : events[a.get()])
        if (auto* f = std::get_if<host_event::IncomingConnectionError>(&e)) reported = f->remote_address;
      return reported.has_value();
    }));
    EXPECT_EQ(reported->has(multiaddr_code::kWs), c.want_ws) << reported->to_string();
    EXPECT_EQ(reported->to_string().find("/tcp/" + std::to_string(raw.local_endpoint().port())) !=
                  std::string::npos,
              true)
        << reported->to_string();
    a->shutdown();
  }
}

// Our WsStream against an independent end (a Beast WebSocket stream driven directly), ours as
// server and as client. Whichever side closes, a close frame goes each way: when we close,
// the other end reads our close frame (code 1000) and its answer ends our wait well before
// the fallback time; when it closes, its close completes, which needs our answering frame,
// and our read ends cleanly.
TEST(WsClose, CloseFramesGoBothWays) {
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  struct Case {
    const char* name;
    bool ours_is_server;
    bool we_close;
  };
  const Case cases[] = {{"our server closes", true, true},
                        {"their client closes", true, false},
                        {"our client closes", false, true},
                        {"their server closes", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    websocket::stream<tcp::socket> theirs(io);
    std::shared_ptr<WsStream> ours;
    auto opened = run_task(io, [&]() -> awaitable<bool> {
      boost::system::error_code ec;
      if (c.ours_is_server) {
        auto listener =
            *WsListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws"), {});
        const auto port = tcp_target(*ws_tcp_address(listener->local_address()))->port;
        co_await theirs.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                   asio::redirect_error(asio::use_awaitable, ec));
        asio::co_spawn(io, theirs.async_handshake("127.0.0.1", "/", asio::use_awaitable), asio::detached);
        auto raw = co_await listener->accept_connection();
        if (!raw) co_return false;
        ours = std::dynamic_pointer_cast<WsStream>(*raw);
        listener->close();
      } else {
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = acceptor.local_endpoint().port();
        auto dialed =
            co_await ws_dial(*Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/ws"), {}, 5s);
        if (!dialed) co_return false;
        ours = *dialed;
        co_await acceptor.async_accept(theirs.next_layer(), asio::redirect_error(asio::use_awaitable, ec));
        asio::co_spawn(io, theirs.async_accept(asio::use_awaitable), asio::detached);
      }
      co_return !ec && (co_await ours->handshake()).has_value();
    }());
    ASSERT_TRUE(opened && *opened);
    theirs.binary(true);

    auto closed = run_task(io, [&]() -> awaitable<std::string> {
      boost::system::error_code ec;
      boost::beast::flat_buffer buffer;
      if (c.we_close) {
        const auto start = std::chrono::steady_clock::now();
        ours->close();
        co_await theirs.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec != websocket::error::closed) co_return "their read ended with " + ec.message();
        if (theirs.reason().code != websocket::close_code::normal) co_return "close code not 1000";
        // Their answer reached us: the socket is torn down without waiting for the fallback.
        asio::steady_timer poll(io);
        while (theirs.next_layer().is_open() || ours->socket_open()) {
          if (std::chrono::steady_clock::now() - start > kWebSocketCloseWait / 2)
            co_return "closing took too long";
          poll.expires_after(10ms);
          co_await poll.async_wait(asio::use_awaitable);
        }
        co_return "";
      }
      std::array<std::uint8_t, 16> out{};
      std::optional<NetResult<std::size_t>> read;
      asio::co_spawn(
          io, [&]() -> awaitable<void> { read = co_await ours->read_some(out); }, asio::detached);
      co_await theirs.async_close(websocket::close_code::normal,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return "their close failed: " + ec.message();
      asio::steady_timer poll(io);
      while (!read) {
        poll.expires_after(10ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
      if (!*read || **read != 0) co_return "our read did not end cleanly";
      co_return "";
    }());
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, "");
  }
}

}  // namespace
}  // namespace kitewharf::net