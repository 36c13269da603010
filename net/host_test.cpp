#include "net/host.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <utility>

#include "net/host_thread.h"
#include "net/length_prefixed_codec.h"
#include "net/multistream.h"
#include "net/noise_channel.h"
#include "net/request_response.h"
#include "net/testing/host_fixture.h"
#include "net/testing/memory_pipe.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::run_until;
using Rr = RequestResponse<LengthPrefixedCodec>;

const char* kProto = "/kitewharf/test/1.0.0";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> reversed(std::vector<std::uint8_t> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

class HostTest : public testing::HostFixtureBase {
 protected:
  Multiaddr listen(const std::shared_ptr<Host>& h) {
    auto addr = h->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    EXPECT_TRUE(addr) << addr.error().text();
    addr->push_p2p(h->local_peer_id());
    return *addr;
  }
  // An echo-reversing responder on `h`.
  std::shared_ptr<Rr> serve(const std::shared_ptr<Host>& h, LengthPrefixedCodec codec = {},
                            RequestResponseConfig cfg = {}) {
    std::weak_ptr<Rr>* self = new std::weak_ptr<Rr>();
    auto rr = Rr::create(h, {kProto}, codec, cfg, [this, self](Rr::Event e) {
      if (auto* req = std::get_if<Rr::RequestReceived>(&e)) {
        if (auto me = self->lock()) (void)me->send_response(std::move(req->channel), reversed(req->request));
      } else if (auto* f = std::get_if<Rr::InboundFailure>(&e)) {
        inbound_failures.push_back(f->error);
      }
    });
    *self = rr;
    owned_weak.emplace_back(self);
    return rr;
  }
  std::shared_ptr<Rr> client(const std::shared_ptr<Host>& h, LengthPrefixedCodec codec = {},
                             RequestResponseConfig cfg = {}) {
    return Rr::create(h, {kProto}, codec, cfg, [this](Rr::Event e) {
      if (auto* r = std::get_if<Rr::ResponseReceived>(&e)) responses[r->id] = r->response;
      if (auto* f = std::get_if<Rr::OutboundFailure>(&e)) outbound_failures.emplace(f->id, f->error);
    });
  }
  std::map<RequestId, std::vector<std::uint8_t>> responses;
  std::map<RequestId, NetError> outbound_failures;
  std::vector<NetError> inbound_failures;
  std::vector<std::unique_ptr<std::weak_ptr<Rr>>> owned_weak;
};

TEST_F(HostTest, ConnectsAndBothSidesSeeTheOthersPeerId) {
  auto a = make_host();
  auto b = make_host();
  const auto addr = listen(a);
  auto conn = connect(b, addr);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->info().peer, a->local_peer_id());
  ASSERT_TRUE(run_until(io, [&] {
    return !events_of<host_event::Connected>(a.get()).empty() &&
           !events_of<host_event::Connected>(b.get()).empty();
  }));
  EXPECT_EQ(events_of<host_event::Connected>(a.get())[0].connection.peer, b->local_peer_id());
  EXPECT_EQ(events_of<host_event::Connected>(a.get())[0].connection.endpoint, Endpoint::Listener);
  EXPECT_EQ(events_of<host_event::Connected>(b.get())[0].connection.peer, a->local_peer_id());
  EXPECT_EQ(events_of<host_event::NewListenAddr>(a.get()).size(), 1u);
  auto rtt = run_task(io, (*conn)->ping());
  ASSERT_TRUE(rtt && *rtt);

  b->disconnect(a->local_peer_id());
  ASSERT_TRUE(run_until(io, [&] { return !events_of<host_event::Disconnected>(a.get()).empty(); }));
  EXPECT_EQ(events_of<host_event::Disconnected>(a.get())[0].connection.peer, b->local_peer_id());
}

TEST_F(HostTest, ExchangesAThousandRequestsAndResponses) {
  auto a = make_host();
  auto b = make_host();
  auto server = serve(a);
  auto rr = client(b);
  b->add_address(a->local_peer_id(), listen(a).without_trailing_p2p());  // dialed on first use
  std::map<RequestId, std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 1000; ++i) {
    auto req = bytes_of("request number " + std::to_string(i));
    sent[rr->send_request(a->local_peer_id(), req)] = req;
  }
  ASSERT_TRUE(run_until(
      io, [&] { return responses.size() + outbound_failures.size() == 1000; }, 60s));
  EXPECT_TRUE(outbound_failures.empty()) << outbound_failures.begin()->second.text();
  for (const auto& [id, req] : sent) EXPECT_EQ(responses[id], reversed(req)) << id;
  EXPECT_EQ(b->connections().size(), 1u);  // every request shared the one connection
}

TEST_F(HostTest, CarriesMessagesLargerThanTheYamuxWindow) {
  auto a = make_host();
  auto b = make_host();
  auto server = serve(a);
  auto rr = client(b);
  b->add_address(a->local_peer_id(), listen(a));
  std::vector<std::uint8_t> big(1024 * 1024 + 17);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  const auto id = rr->send_request(a->local_peer_id(), big);
  ASSERT_TRUE(run_until(io, [&] { return responses.contains(id) || outbound_failures.contains(id); }));
  EXPECT_EQ(responses[id], reversed(big));
}

TEST_F(HostTest, AProtocolNeitherSideSpeaksFailsOnlyThatStream) {
  auto a = make_host();
  auto b = make_host();
  auto server = serve(a);
  auto conn = connect(b, listen(a));
  ASSERT_TRUE(conn);
  auto s = run_task(io, (*conn)->open_stream({"/kitewharf/unknown/1.0.0"}));
  ASSERT_TRUE(s);
  ASSERT_FALSE(*s);
  EXPECT_EQ(s->error().code(), NetErrc::UnsupportedProtocol);
  EXPECT_EQ(s->error().text(), "protocol not supported by the peer: /kitewharf/unknown/1.0.0");
  auto ok = run_task(io, (*conn)->open_stream({"/kitewharf/unknown/1.0.0", kProto}));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((**ok)->protocol(), kProto);
}

TEST_F(HostTest, RefusesAPeerWhoseNoiseSignatureDoesNotMatchItsKey) {
  auto a = make_host();
  auto liar_key = std::make_shared<Ed25519Keypair>(Ed25519Keypair::generate());
  HostConfig liar_config;
  liar_config.noise_payload_for_testing = [liar_key](std::span<const std::uint8_t>) {
    // A signature over a static key other than the one in the handshake.
    std::vector<std::uint8_t> msg(kNoiseStaticKeyPrefix.begin(), kNoiseStaticKeyPrefix.end());
    msg.resize(msg.size() + 32, 0x42);
    const auto sig = liar_key->sign(msg);
    return encode_noise_payload({liar_key->public_key().to_protobuf(), {sig.begin(), sig.end()}});
  };
  auto liar = make_host(liar_config);
  auto r = connect(liar, listen(a));
  ASSERT_FALSE(r);
  ASSERT_TRUE(
      run_until(io, [&] { return !events_of<host_event::IncomingConnectionError>(a.get()).empty(); }));
  const auto err = events_of<host_event::IncomingConnectionError>(a.get())[0].error;
  EXPECT_EQ(err.code(), NetErrc::HandshakeFailed);
  EXPECT_EQ(err.text(), "noise: remote identity signature does not match its key");
  EXPECT_TRUE(events_of<host_event::Connected>(a.get()).empty());

  // And as a listener: the dialer refuses it.
  auto honest = make_host();
  auto r2 = connect(honest, listen(liar));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().code(), NetErrc::HandshakeFailed);
}

TEST_F(HostTest, RefusesAListenerWithAnotherPeerId) {
  auto a = make_host();
  auto b = make_host();
  auto addr = listen(a).without_trailing_p2p();
  const auto stranger = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  addr.push_p2p(stranger);
  auto r = connect(b, addr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), NetErrc::PeerIdMismatch);
  ASSERT_TRUE(
      run_until(io, [&] { return !events_of<host_event::OutgoingConnectionError>(b.get()).empty(); }));
  EXPECT_EQ(events_of<host_event::OutgoingConnectionError>(b.get())[0].peer, stranger);
}

TEST_F(HostTest, RefusesARequestOverTheSizeLimit) {
  auto a = make_host();
  auto b = make_host();
  auto server = serve(a, LengthPrefixedCodec{.max_request_bytes = 1024});
  auto rr = client(b);
  b->add_address(a->local_peer_id(), listen(a));
  const auto id = rr->send_request(a->local_peer_id(), std::vector<std::uint8_t>(2048, 1));
  ASSERT_TRUE(run_until(io, [&] { return outbound_failures.contains(id) && !inbound_failures.empty(); }));
  EXPECT_EQ(inbound_failures[0].code(), NetErrc::FrameTooLarge);
  EXPECT_EQ(inbound_failures[0].text(), "message too large: 2048 > 1024");
  EXPECT_EQ(outbound_failures.at(id).code(), NetErrc::StreamReset);
  // The connection survives: a request within the limit still works.
  const auto ok = rr->send_request(a->local_peer_id(), bytes_of("small"));
  ASSERT_TRUE(run_until(io, [&] { return responses.contains(ok); }));
}

TEST_F(HostTest, TimesOutARequestThatIsNeverAnswered) {
  auto a = make_host();
  auto b = make_host();
  ASSERT_TRUE(connect(b, listen(a)));  // the time-outs below then cover the exchange only
  // Each side's time-out on its own: the other side waits far longer.
  struct Side {
    std::vector<Rr::ResponseChannel> held;
    std::vector<NetError> inbound;
    std::map<RequestId, NetError> outbound;
  };
  auto make_pair = [&](const std::string& proto, std::chrono::milliseconds server_timeout,
                       std::chrono::milliseconds client_timeout, Side& side) {
    auto server = Rr::create(a, {proto}, {}, {.request_timeout = server_timeout}, [&side](Rr::Event e) {
      if (auto* req = std::get_if<Rr::RequestReceived>(&e)) side.held.push_back(std::move(req->channel));
      if (auto* f = std::get_if<Rr::InboundFailure>(&e)) side.inbound.push_back(f->error);
    });
    auto cli = Rr::create(b, {proto}, {}, {.request_timeout = client_timeout}, [&side](Rr::Event e) {
      if (auto* f = std::get_if<Rr::OutboundFailure>(&e)) side.outbound.emplace(f->id, f->error);
    });
    return std::pair(server, cli);
  };
  Side out_side;
  auto [s1, c1] = make_pair("/kitewharf/test/outbound-timeout", 60s, 500ms, out_side);
  const auto id = c1->send_request(a->local_peer_id(), bytes_of("hello"));
  ASSERT_TRUE(run_until(
      io, [&] { return out_side.outbound.contains(id); }, 10s));
  EXPECT_EQ(out_side.outbound.at(id).code(), NetErrc::Timeout);
  EXPECT_EQ(out_side.outbound.at(id).text(), "request timed out after 500 ms");

  Side in_side;
  auto [s2, c2] = make_pair("/kitewharf/test/inbound-timeout", 500ms, 60s, in_side);
  (void)c2->send_request(a->local_peer_id(), bytes_of("hello"));
  ASSERT_TRUE(run_until(
      io, [&] { return !in_side.inbound.empty(); }, 10s));
  EXPECT_EQ(in_side.inbound[0].code(), NetErrc::Timeout);
  ASSERT_EQ(in_side.held.size(), 1u);
  EXPECT_FALSE(in_side.held[0].is_open());
  auto back = s2->send_response(std::move(in_side.held[0]), bytes_of("late"));
  ASSERT_TRUE(back);  // the late answer is handed back
  EXPECT_EQ(*back, bytes_of("late"));
  ASSERT_TRUE(run_until(
      io, [&] { return !in_side.outbound.empty(); }, 10s));
  EXPECT_EQ(in_side.outbound.begin()->second.code(), NetErrc::StreamReset);  // the requester learns of it
}

TEST_F(HostTest, LimitsConcurrentRequestStreamsPerConnection) {
  auto a = make_host();
  auto b = make_host();
  RequestResponseConfig cfg{.max_concurrent_streams = 2};
  std::vector<Rr::ResponseChannel> held;
  std::size_t most_held = 0;
  std::weak_ptr<Rr> weak_server;
  auto server = Rr::create(a, {kProto}, {}, cfg, [&](Rr::Event e) {
    if (auto* req = std::get_if<Rr::RequestReceived>(&e)) {
      held.push_back(std::move(req->channel));
      most_held = std::max(most_held, held.size());
    }
  });
  auto rr = client(b, {}, cfg);
  b->add_address(a->local_peer_id(), listen(a));
  for (int i = 0; i < 5; ++i) rr->send_request(a->local_peer_id(), bytes_of("r"));
  while (responses.size() < 5) {
    ASSERT_TRUE(run_until(
        io, [&] { return held.size() == 2 || held.size() + responses.size() == 5; }, 10s));
    run_until(
        io, [] { return false; }, 100ms);  // a third request would arrive now if it could
    EXPECT_LE(held.size(), 2u);
    for (auto& ch : held) (void)server->send_response(std::move(ch), bytes_of("ok"));
    const auto want = responses.size() + held.size();
    held.clear();
    ASSERT_TRUE(run_until(
        io, [&] { return responses.size() == want; }, 10s));
  }
  EXPECT_EQ(most_held, 2u);
  EXPECT_TRUE(outbound_failures.empty());
}

TEST_F(HostTest, ClosesIdleConnections) {
  auto a = make_host(HostConfig{.idle_timeout = 200ms});
  auto b = make_host(HostConfig{.idle_timeout = 10s});
  auto conn = connect(b, listen(a));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run_until(
      io, [&] { return !events_of<host_event::Disconnected>(b.get()).empty(); }, 5s));
  EXPECT_FALSE(b->is_connected(a->local_peer_id()));
}

// A request that waits for room in the answering host's budget keeps its connection in use:
// both hosts have a 1 s idle time-out, the budget is held in full by another member's
// message that is being read, and the request waits there for three idle times without either
// end closing the connection (the answering host pings across it); once the room comes back it
// is answered on the same connection. (Before, the answering host's idle time-out closed it
// while the request waited: "Go Away: normal".)
TEST_F(HostTest, ARequestWaitingForRoomKeepsItsConnectionPastTheIdleTime) {
  HostConfig quick;
  quick.idle_timeout = 1s;
  quick.max_held_bytes = 64 * 1024;
  auto a = make_host(quick);
  auto b = make_host(quick);
  auto server = serve(a);
  auto rr = client(b);
  const auto addr = listen(a);
  b->add_address(a->local_peer_id(), addr);
  // The other member's message: begun, read and held back by this host, so never evicted.
  auto blocker = a->held_bytes()->open(PeerId::from_public_key(Ed25519Keypair::generate().public_key()), {},
                                       /*member=*/true);
  blocker.set_held_back([] { return true; });
  ASSERT_EQ(blocker.may_begin(quick.max_held_bytes), ByteBudget::Holding::Begin::Now);
  ASSERT_TRUE(blocker.charge(quick.max_held_bytes));
  const auto id = rr->send_request(a->local_peer_id(), bytes_of("waits for room"));
  EXPECT_FALSE(run_until(
      io, [&] { return responses.contains(id) || outbound_failures.contains(id); }, 3 * quick.idle_timeout))
      << (outbound_failures.contains(id) ? outbound_failures.at(id).text() : "answered without room")
      << (inbound_failures.empty() ? "" : inbound_failures.front().text());
  EXPECT_TRUE(events_of<host_event::Disconnected>(a.get()).empty());
  EXPECT_TRUE(events_of<host_event::Disconnected>(b.get()).empty());
  blocker.release();
  ASSERT_TRUE(run_until(
      io, [&] { return responses.contains(id) || outbound_failures.contains(id); }, 10s));
  EXPECT_EQ(responses[id], bytes_of("moor rof stiaw"));
  EXPECT_TRUE(events_of<host_event::Disconnected>(b.get()).empty());
  // With nothing waiting any more, the idle time-out takes the connection as before.
  EXPECT_TRUE(run_until(
      io, [&] { return !events_of<host_event::Disconnected>(b.get()).empty(); }, 10s));
}

TEST_F(HostTest, AYamuxFrameOverTheWindowEndsTheConnection) {
  auto a = make_host();
  const auto addr = listen(a);
  auto peer_key = Ed25519Keypair::generate();
  // A hand-driven client: real TCP, multistream, Noise and multistream, then raw Yamux bytes.
  auto reply = run_task(io, [&]() -> awaitable<NetResult<std::vector<std::uint8_t>>> {
    auto raw = co_await tcp_dial(addr, {}, 5s);
    if (!raw) co_return net_fail(raw.error());
    std::vector<std::string> noise_proto(1, "/noise");
    NET_CO_TRY(co_await multistream_select(**raw, noise_proto));
    auto sec = co_await noise_secure(*raw, NoiseRole::Initiator, peer_key, a->local_peer_id());
    if (!sec) co_return net_fail(sec.error());
    std::vector<std::string> yamux_proto(1, "/yamux/1.0.0");
    NET_CO_TRY(co_await multistream_select(*sec->channel, yamux_proto));
    std::vector<std::uint8_t> frames(2 * kYamuxHeaderSize);
    encode_yamux_header({YamuxType::WindowUpdate, yamux_flag::kSyn, 1, 0}, frames.data());
    encode_yamux_header({YamuxType::Data, 0, 1, 300 * 1024}, frames.data() + kYamuxHeaderSize);
    NET_CO_TRY(co_await sec->channel->write_all(frames));
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(1024);
    for (;;) {
      auto n = co_await sec->channel->read_some(buf);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return got;
  }());
  ASSERT_TRUE(reply && *reply) << (*reply).error().text();
  // The listener acknowledged the stream, then went away with the protocol-error code.
  ASSERT_EQ((*reply)->size(), 2 * kYamuxHeaderSize);
  auto go_away = decode_yamux_header(
      std::span<const std::uint8_t, kYamuxHeaderSize>((*reply)->data() + kYamuxHeaderSize, kYamuxHeaderSize));
  ASSERT_TRUE(go_away);
  EXPECT_EQ(go_away->type, YamuxType::GoAway);
  EXPECT_EQ(go_away->length, static_cast<std::uint32_t>(YamuxGoAwayCode::ProtocolError));
  ASSERT_TRUE(run_until(io, [&] { return !events_of<host_event::Disconnected>(a.get()).empty(); }));
  EXPECT_EQ(events_of<host_event::Disconnected>(a.get())[0].cause.code(), NetErrc::ProtocolViolation);
}

TEST_F(HostTest, ReportsThePeersGoAwayCodeWhenItLeaves) {
  auto a = make_host();
  const auto addr = listen(a);
  auto peer_key = Ed25519Keypair::generate();
  auto done = run_task(io, [&]() -> awaitable<NetStatus> {
    auto raw = co_await tcp_dial(addr, {}, 5s);
    if (!raw) co_return net_fail(raw.error());
    std::vector<std::string> noise_proto(1, "/noise");
    NET_CO_TRY(co_await multistream_select(**raw, noise_proto));
    auto sec = co_await noise_secure(*raw, NoiseRole::Initiator, peer_key, a->local_peer_id());
    if (!sec) co_return net_fail(sec.error());
    std::vector<std::string> yamux_proto(1, "/yamux/1.0.0");
    NET_CO_TRY(co_await multistream_select(*sec->channel, yamux_proto));
    std::vector<std::uint8_t> go_away(kYamuxHeaderSize);
    encode_yamux_header({YamuxType::GoAway, 0, 0, static_cast<std::uint32_t>(YamuxGoAwayCode::InternalError)},
                        go_away.data());
    NET_CO_TRY(co_await sec->channel->write_all(go_away));
    co_return sec->channel->close_write();
  }());
  ASSERT_TRUE(done && *done);
  ASSERT_TRUE(run_until(io, [&] { return !events_of<host_event::Disconnected>(a.get()).empty(); }));
  const auto cause = events_of<host_event::Disconnected>(a.get())[0].cause;
  EXPECT_NE(cause.text().find("Go Away: internal error"), std::string::npos) << cause.text();
}

// Two inbound connections per address at most: a third prunes the quietest one when it has
// been quiet long enough, and is refused otherwise.
TEST_F(HostTest, CapsInboundConnectionsPerAddress) {
  struct Case {
    const char* name;
    std::chrono::milliseconds min_quiet;
    bool newcomer_admitted;
  };
  const Case cases[] = {{"prunes the quietest", 0ms, true}, {"refuses the newcomer", 60s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostConfig config;
    config.limits.max_inbound_per_ip = 2;
    config.limits.min_quiet_to_prune = c.min_quiet;
    auto a = make_host(config);
    const auto addr = listen(a);
    std::vector<std::shared_ptr<Connection>> conns;
    for (int i = 0; i < 3; ++i) {
      auto conn = connect(make_host(), addr);
      ASSERT_TRUE(conn) << conn.error().text();
      conns.push_back(*conn);
      run_until(
          io, [] { return false; }, 20ms);  // the first connection is the quietest
    }
    // The dialer's side of a refused or pruned connection is closed by the listener.
    ASSERT_TRUE(
        run_until(io, [&] { return !conns[0]->accepts_new_streams() || !conns[2]->accepts_new_streams(); }));
    EXPECT_EQ(conns[2]->accepts_new_streams(), c.newcomer_admitted);
    EXPECT_EQ(conns[0]->accepts_new_streams(), !c.newcomer_admitted);
    EXPECT_TRUE(conns[1]->accepts_new_streams());
    if (!c.newcomer_admitted) {
      ASSERT_TRUE(
          run_until(io, [&] { return !events_of<host_event::IncomingConnectionError>(a.get()).empty(); }));
      EXPECT_EQ(events_of<host_event::IncomingConnectionError>(a.get())[0].error.code(),
                NetErrc::LimitReached);
    }
  }
}

// Two sockets per address in their upgrade at most: a third closes the oldest.
TEST_F(HostTest, CapsSocketsInTheirUpgradePerAddress) {
  HostConfig config;
  config.limits.max_pending_per_ip = 2;
  auto a = make_host(config);
  const auto target = *tcp_target(listen(a));
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(target.host), target.port);
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
  // Shared with the read handlers, which may run after this body when a check fails.
  auto closed = std::make_shared<std::array<bool, 3>>();
  auto sink = std::make_shared<std::array<std::uint8_t, 3>>();
  for (std::size_t i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    silent.back()->connect(endpoint);
    silent.back()->async_read_some(
        asio::buffer(sink->data() + i, 1),
        [closed, sink, i](const boost::system::error_code& ec, std::size_t) { (*closed)[i] = bool(ec); });
    run_until(
        io, [] { return false; }, 20ms);  // accepted in this order
  }
  ASSERT_TRUE(run_until(
      io, [&] { return (*closed)[0]; }, 2s));
  run_until(
      io, [] { return false; }, 50ms);
  EXPECT_FALSE((*closed)[1]);
  EXPECT_FALSE((*closed)[2]);
}

TEST_F(HostTest, RefusesAtOnceWhatItCannotDial) {
  auto a = make_host();
  auto self_addr = listen(a);
  auto ws = a->dial(*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001/wss"));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().code(), NetErrc::UnsupportedTransport);
  EXPECT_FALSE(a->dial(*Multiaddr::parse("/ip4/127.0.0.1/udp/4001")));  // UDP without QUIC
  EXPECT_FALSE(a->dial(self_addr));
  const auto stranger = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  auto none = run_task(io, a->connection_to(stranger));
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_EQ(none->error().code(), NetErrc::NoAddresses);
  // A dial that is accepted but fails reports its failure as an event.
  auto b = make_host();
  ASSERT_TRUE(b->dial(*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")));
  ASSERT_TRUE(
      run_until(io, [&] { return !events_of<host_event::OutgoingConnectionError>(b.get()).empty(); }));
  EXPECT_EQ(events_of<host_event::OutgoingConnectionError>(b.get())[0].error.code(), NetErrc::Io);
}

// Copies of one vault folder on two hosts share one identity: they connect like any two
// peers, while a dial of this host's own listener under another of its addresses is still
// refused on both ends.
TEST_F(HostTest, MeetsItsOwnPeerIdOnlyOnAnotherHost) {
  std::array<std::uint8_t, kEd25519SeedSize> seed{};
  seed.fill(7);
  const auto with_seed = [&] {
    auto h = Host::create(io.get_executor(), Ed25519Keypair::from_seed(seed), {});
    h->subscribe([this, h = h.get()](const HostEvent& e) { events[h].push_back(e); });
    hosts.push_back(h);
    return h;
  };
  auto a = with_seed();
  auto b = with_seed();
  ASSERT_EQ(a->local_peer_id(), b->local_peer_id());
  const auto to_b = listen(b);
  auto conn = connect(a, to_b);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->info().peer, a->local_peer_id());
  ASSERT_TRUE(run_until(io, [&] { return !events_of<host_event::Connected>(b.get()).empty(); }));
  EXPECT_EQ(events_of<host_event::Connected>(b.get())[0].connection.endpoint, Endpoint::Listener);
  auto rtt = run_task(io, (*conn)->ping());
  ASSERT_TRUE(rtt && *rtt);

  // Listening on every interface, dialed at the loopback address: the id and the address
  // differ from what it listens at, only the sockets show it is itself.
  auto all = a->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
  ASSERT_TRUE(all) << all.error().text();
  const auto port = all->to_string().substr(std::string("/ip4/0.0.0.0").size());
  auto loop = *Multiaddr::parse("/ip4/127.0.0.1" + port);
  loop.push_p2p(a->local_peer_id());
  auto itself = connect(a, loop);
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().text(), "connected to this host itself");
  // The listening end fails too: refused alike, or closed under it by the dialing end.
  ASSERT_TRUE(
      run_until(io, [&] { return !events_of<host_event::IncomingConnectionError>(a.get()).empty(); }));
  EXPECT_EQ(events_of<host_event::Connected>(a.get()).size(), 1u) << "only the connection to b";
  auto at_own = *all;
  at_own.push_p2p(a->local_peer_id());
  EXPECT_FALSE(a->dial(at_own));
}

// Junk addresses under a peer's id: listeners that take the connection and then say nothing,
// so that each would hold a dial for the whole upgrade time-out. Thirty of them were added
// before the peer's real address: the book keeps eight, the newest (the real one among them)
// is dialed first, and further junk cannot displace an address that has worked.
TEST_F(HostTest, JunkAddressesCannotHoldAPeersRealAddressBack) {
  HostConfig patient;
  patient.upgrade_timeout = 20s;  // one junk dial alone would outlast the check below
  auto a = make_host(patient);
  auto b = make_host();
  const auto real = listen(b);
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> silent;
  const auto junk_address = [&] {
    silent.push_back(std::make_unique<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(silent.back()->local_endpoint().port()));
  };
  for (int i = 0; i < 30; ++i) a->add_address(b->local_peer_id(), junk_address());
  a->add_address(b->local_peer_id(), real.without_trailing_p2p());
  const auto started = std::chrono::steady_clock::now();
  auto conn = run_task(io, a->connection_to(b->local_peer_id()), 15s);
  ASSERT_TRUE(conn && *conn) << (conn && !*conn ? conn->error().text() : "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  a->disconnect(b->local_peer_id());
  ASSERT_TRUE(run_until(io, [&] { return !a->is_connected(b->local_peer_id()); }));

  // Once it worked, more junk (newer, and more than the book holds) neither evicts it nor
  // goes before it.
  for (int i = 0; i < 12; ++i) a->add_address(b->local_peer_id(), junk_address());
  auto again = run_task(io, a->connection_to(b->local_peer_id()), 15s);
  ASSERT_TRUE(again && *again) << (again && !*again ? again->error().text() : "");
  EXPECT_EQ((**again)->info().remote_address.without_trailing_p2p(), real.without_trailing_p2p());
}

// Addresses that accept and then never answer, each allowed 20 s for its upgrade: the dial of
// the peer as a whole still ends with its budget, and a later dial may try again.
TEST_F(HostTest, APeersDialEndsWithinItsBudgetWhateverItsAddresses) {
  HostConfig patient;
  patient.upgrade_timeout = 20s;
  patient.peer_dial_budget = 500ms;
  auto a = make_host(patient);
  const auto b = Ed25519Keypair::generate();
  const auto peer = PeerId::from_public_key(b.public_key());
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    a->add_address(peer, *Multiaddr::parse("/ip4/127.0.0.1/tcp/" +
                                           std::to_string(silent.back()->local_endpoint().port())));
  }
  for (int round = 0; round < 2; ++round) {
    auto conn = run_task(io, a->connection_to(peer), 10s);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(*conn);
    EXPECT_EQ(conn->error().code(), NetErrc::Timeout) << conn->error().text();
    EXPECT_NE(conn->error().text().find("gave up after 500 ms"), std::string::npos) << conn->error().text();
  }
}

TEST(HostThreadTest, StartHookRunsOnTheOwnedThreadBeforeAnyWork) {
  std::atomic<std::thread::id> hook_thread{};
  std::atomic<bool> hook_done{false};
  HostThread thread("kw-hook", [&] {
    hook_thread = std::this_thread::get_id();
    hook_done = true;
  });
  const auto seen = thread.call([&] { return std::make_pair(std::this_thread::get_id(), hook_done.load()); });
  EXPECT_EQ(seen.first, hook_thread.load());
  EXPECT_NE(seen.first, std::this_thread::get_id());
  EXPECT_TRUE(seen.second);
}

}  // namespace
}  // namespace kitewharf::net
