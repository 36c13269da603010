#include "net/quic_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "net/host.h"
#include "net/length_prefixed_codec.h"
#include "net/request_response.h"
#include "net/testing/host_fixture.h"
#include "net/testing/memory_pipe.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::run_until;
using Rr = RequestResponse<LengthPrefixedCodec>;

const char* kSyncProtocol = "/kitewharf/sync/3.0.0";
const char* kEcho = "/kitewharf/test-echo/1.0.0";
const char* kSized = "/kitewharf/test-sized/1.0.0";

std::uint8_t pattern_byte(std::uint32_t size, std::size_t i) {
  return static_cast<std::uint8_t>(i * 131 + size);
}

// Serves kSized as request-response does: reads a 4-byte big-endian length (not waiting for
// the request's end), answers that many pattern bytes in pieces, ends its side and lets go.
void serve_sized(asio::io_context& io, const std::shared_ptr<Host>& h) {
  h->set_stream_handler(kSized, [&io](std::shared_ptr<Stream> s) {
    asio::co_spawn(
        io,
        [s]() -> awaitable<void> {
          std::vector<std::uint8_t> request(4);
          for (std::size_t got = 0; got < request.size();) {
            auto n = co_await s->read_some(std::span(request).subspan(got));
            if (!n || *n == 0) co_return;
            got += *n;
          }
          const std::uint32_t size = (std::uint32_t{request[0]} << 24) | (std::uint32_t{request[1]} << 16) |
                                     (std::uint32_t{request[2]} << 8) | request[3];
          std::vector<std::uint8_t> reply(size);
          for (std::size_t i = 0; i < size; ++i) reply[i] = pattern_byte(size, i);
          constexpr std::size_t kPiece = 64 * 1024;
          for (std::size_t at = 0; at < size; at += kPiece) {
            const auto piece = std::span(reply).subspan(at, std::min(kPiece, size - at));
            if (!co_await s->write_all(piece)) co_return;
          }
          (void)s->close_write();
        },
        asio::detached);
  });
}

// Asks for `size` bytes on a new stream and checks that exactly those bytes arrive, then the end.
// Unless `end_request_first`, the request side ends only after the whole response: the
// responder letting go of its stream must not have stopped it.
awaitable<NetStatus> fetch_sized(std::shared_ptr<Connection> conn, std::uint32_t size,
                                 bool end_request_first) {
  std::vector<std::string> protocols{kSized};
  auto s = co_await conn->open_stream(std::move(protocols));
  if (!s) co_return net_fail(s.error());
  const std::vector<std::uint8_t> request{
      static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
      static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  NET_CO_TRY(co_await (*s)->write_all(request));
  if (end_request_first) NET_CO_TRY((*s)->close_write());
  std::vector<std::uint8_t> buf(32 * 1024);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await (*s)->read_some(buf);
    if (!n) co_return net_fail(n.error());
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i, ++got)
      if (got >= size || buf[i] != pattern_byte(size, got))
        co_return net_fail(NetErrc::InvalidData, "wrong byte at " + std::to_string(got));
  }
  if (got != size) co_return net_fail(NetErrc::InvalidData, "ended after " + std::to_string(got) + " bytes");
  if (!end_request_first) NET_CO_TRY((*s)->close_write());
  co_return NetStatus{};
}

// Opens an echo stream, sends one byte and reads until the stream ends.
awaitable<NetResult<std::vector<std::uint8_t>>> echo_once(std::shared_ptr<Connection> conn,
                                                          std::uint8_t byte) {
  std::vector<std::string> protocols{kEcho};
  auto s = co_await conn->open_stream(std::move(protocols));
  if (!s) co_return net_fail(s.error());
  const std::vector<std::uint8_t> out{byte};
  NET_CO_TRY(co_await (*s)->write_all(out));
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(16);
  for (;;) {
    auto n = co_await (*s)->read_some(buf);
    if (!n) co_return net_fail(n.error());
    if (*n == 0) co_return got;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

class QuicHostTest : public testing::HostFixtureBase {
 protected:
  // A host whose certificate extension names its own key but is signed by another one.
  std::shared_ptr<Host> make_forger() {
    HostConfig config;
    config.quic_extension_signer_for_testing = std::make_shared<Ed25519Keypair>(Ed25519Keypair::generate());
    return make_host(std::move(config));
  }
  Multiaddr listen_quic(const std::shared_ptr<Host>& h) {
    auto addr = h->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_TRUE(addr) << addr.error().text();
    addr->push_p2p(h->local_peer_id());
    return *addr;
  }
};

TEST_F(QuicHostTest, ConnectsInBothDirectionsAndEachSideProvesItsPeerId) {
  auto a = make_host();
  auto b = make_host();
  const auto addr_a = listen_quic(a);
  const auto addr_b = listen_quic(b);
  EXPECT_NE(addr_a.to_string().find("/udp/"), std::string::npos);

  auto b_to_a = connect(b, addr_a);
  ASSERT_TRUE(b_to_a) << b_to_a.error().text();
  EXPECT_EQ((*b_to_a)->info().peer, a->local_peer_id());
  auto a_to_b = connect(a, addr_b);
  ASSERT_TRUE(a_to_b) << a_to_b.error().text();
  EXPECT_EQ((*a_to_b)->info().peer, b->local_peer_id());

  ASSERT_TRUE(run_until(io, [&] {
    return events_of<host_event::Connected>(a.get()).size() == 2 &&
           events_of<host_event::Connected>(b.get()).size() == 2;
  }));
  for (auto [h, other] : {std::pair{a, b}, std::pair{b, a}}) {
    for (const auto& c : events_of<host_event::Connected>(h.get()))
      EXPECT_EQ(c.connection.peer, other->local_peer_id());
  }
  // The listener learned the dialer's peer id from the dialer's certificate alone.
  const auto inbound = events_of<host_event::Connected>(a.get());
  EXPECT_TRUE(std::any_of(inbound.begin(), inbound.end(), [&](const auto& c) {
    return c.connection.endpoint == Endpoint::Listener && c.connection.peer == b->local_peer_id();
  }));

  b->disconnect(a->local_peer_id());
  ASSERT_TRUE(run_until(io, [&] { return !events_of<host_event::Disconnected>(a.get()).empty(); }));
}

TEST_F(QuicHostTest, RefusesTheWrongPeerAndCertificatesSignedByAnotherKey) {
  auto honest = make_host();
  auto forger = make_forger();
  auto third = make_host();
  // Dialer checks the listener: a forged listener certificate, and the wrong expected id.
  const auto forged_addr = listen_quic(forger);
  auto r = connect(honest, forged_addr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), NetErrc::HandshakeFailed) << r.error().text();
  auto wrong = listen_quic(third).without_trailing_p2p();
  wrong.push_p2p(honest->local_peer_id() == forger->local_peer_id() ? third->local_peer_id()
                                                                    : forger->local_peer_id());
  r = connect(honest, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), NetErrc::PeerIdMismatch) << r.error().text();

  // Listener checks the dialer: the forger's dial is refused and never reported as connected.
  const auto honest_addr = listen_quic(honest);
  r = connect(forger, honest_addr);
  EXPECT_FALSE(r && (*r)->is_open() &&
               run_until(
                   io, [&] { return !events_of<host_event::Connected>(honest.get()).empty(); }, 1s));
  EXPECT_TRUE(events_of<host_event::Connected>(honest.get()).empty());
  EXPECT_TRUE(honest->connections().empty());

  // The honest pair still connects.
  ASSERT_TRUE(connect(third, honest_addr));
}

TEST_F(QuicHostTest, RunsTheSyncRequestResponseProtocolOverQuic) {
  auto a = make_host();
  auto b = make_host();
  std::weak_ptr<Rr> server_weak;
  std::vector<std::uint8_t> seen_request;
  PeerId seen_from;
  auto server = Rr::create(a, {kSyncProtocol}, {}, {}, [&](Rr::Event e) {
    if (auto* req = std::get_if<Rr::RequestReceived>(&e)) {
      seen_request = req->request;
      seen_from = req->peer;
      std::vector<std::uint8_t> reply(req->request.rbegin(), req->request.rend());
      if (auto s = server_weak.lock()) (void)s->send_response(std::move(req->channel), std::move(reply));
    }
  });
  server_weak = server;
  std::map<RequestId, std::vector<std::uint8_t>> responses;
  std::vector<NetError> failures;
  auto client = Rr::create(b, {kSyncProtocol}, {}, {}, [&](Rr::Event e) {
    if (auto* r = std::get_if<Rr::ResponseReceived>(&e)) responses[r->id] = r->response;
    if (auto* f = std::get_if<Rr::OutboundFailure>(&e)) failures.push_back(f->error);
  });
  b->add_address(a->local_peer_id(), listen_quic(a).without_trailing_p2p());

  // One small request, then one far larger than the initial stream window.
  std::vector<std::uint8_t> small = {1, 2, 3, 4, 5};
  std::vector<std::uint8_t> large(3 * 1024 * 1024);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const auto id_small = client->send_request(a->local_peer_id(), small);
  ASSERT_TRUE(run_until(io, [&] { return responses.size() + failures.size() == 1; }));
  ASSERT_TRUE(failures.empty()) << failures[0].text();
  EXPECT_EQ(seen_request, small);
  EXPECT_EQ(seen_from, b->local_peer_id());
  EXPECT_EQ(responses[id_small], (std::vector<std::uint8_t>{5, 4, 3, 2, 1}));
  const auto id_large = client->send_request(a->local_peer_id(), large);
  ASSERT_TRUE(run_until(
      io, [&] { return responses.size() + failures.size() == 2; }, 30s));
  ASSERT_TRUE(failures.empty()) << failures[0].text();
  EXPECT_EQ(responses[id_large], std::vector<std::uint8_t>(large.rbegin(), large.rend()));
  ASSERT_EQ(b->connections().size(), 1u);
  EXPECT_NE(b->connections()[0]->info().remote_address.to_string().find("/quic-v1"), std::string::npos);
}

TEST_F(QuicHostTest, StreamsEndCleanlyOrByResetAsTheOtherSideChose) {
  auto a = make_host();
  auto b = make_host();
  a->set_stream_handler(kEcho, [&](std::shared_ptr<Stream> s) {
    asio::co_spawn(
        io,
        [s]() -> awaitable<void> {
          std::vector<std::uint8_t> first(1);
          auto n = co_await s->read_some(first);
          if (!n || *n == 0) co_return;
          if (first[0] == 'r') {
            s->reset();  // the client must see a reset, not an end of stream
            co_return;
          }
          (void)co_await s->write_all(first);
          (void)s->close_write();
        },
        asio::detached);
  });
  const auto addr = listen_quic(a);
  auto conn = connect(b, addr);
  ASSERT_TRUE(conn);
  auto echoed = run_task(io, echo_once(*conn, 'e'));
  ASSERT_TRUE(echoed && *echoed) << (*echoed).error().text();
  EXPECT_EQ(**echoed, std::vector<std::uint8_t>{'e'});
  auto reset = run_task(io, echo_once(*conn, 'r'));
  ASSERT_TRUE(reset);
  ASSERT_FALSE(*reset);
  EXPECT_EQ(reset->error().code(), NetErrc::StreamReset);
  // Both streams are forgotten on both sides once they ended.
  ASSERT_TRUE(run_until(io, [&] { return (*conn)->stream_count() == 0; }));
}

// Many responses at once on streams the dialer opened: every one must arrive whole and end,
// also when they wait on the dialer's connection-wide receive window, not only a stream's;
// half the requests end before their response, half after it.
TEST_F(QuicHostTest, ConcurrentResponsesOfMixedSizesAllArriveAndEnd) {
  struct Case {
    const char* name;
    int streams;
    int rounds;
    std::uint64_t dialer_connection_window;  // 0: the default
  };
  const Case cases[] = {
      {"8 streams", 8, 2, 0},
      {"32 streams", 32, 1, 0},
      {"8 streams, 256 KiB connection window", 8, 2, 256 * 1024},
  };
  const std::uint32_t kSizes[] = {0, 200 * 1024, 3 * 1024 * 1024};
  std::mt19937 rng(32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostConfig dialer_config;
    if (c.dialer_connection_window != 0) {
      dialer_config.quic.initial_connection_window = c.dialer_connection_window;
      dialer_config.quic.max_window = c.dialer_connection_window;
    }
    auto a = make_host();
    auto b = make_host(dialer_config);
    serve_sized(io, a);
    auto conn = connect(b, listen_quic(a));
    ASSERT_TRUE(conn) << conn.error().text();
    for (int round = 0; round < c.rounds; ++round) {
      std::vector<std::uint32_t> sizes;
      for (int i = 0; i < c.streams; ++i) {
        const std::uint32_t kind = kSizes[rng() % 3];
        sizes.push_back(kind == 0 ? static_cast<std::uint32_t>(rng() % 100) : kind);
      }
      // Shared: a fetch that never ended still finishes after this test when the hosts stop.
      auto shared = std::make_shared<std::vector<std::optional<NetStatus>>>(sizes.size());
      auto& results = *shared;
      for (std::size_t i = 0; i < sizes.size(); ++i)
        asio::co_spawn(io, fetch_sized(*conn, sizes[i], i % 2 == 0),
                       [shared, i](std::exception_ptr e, NetStatus r) {
                         if (e) std::rethrow_exception(e);
                         (*shared)[i] = std::move(r);
                       });
      (void)run_until(
          io,
          [&] {
            return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
          },
          120s);  // returns when all have ended; generous for a busy machine
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_TRUE(results[i].has_value()) << "round " << round << ": the response of " << sizes[i]
                                            << " bytes on stream " << i << " never ended";
        ASSERT_TRUE(*results[i]) << sizes[i] << " bytes: " << results[i]->error().text();
      }
    }
  }
}

// An echo responder on kEcho: each stream's first byte back, then its end.
void serve_echo(asio::io_context& io, const std::shared_ptr<Host>& h) {
  h->set_stream_handler(kEcho, [&io](std::shared_ptr<Stream> s) {
    asio::co_spawn(
        io,
        [s]() -> awaitable<void> {
          std::vector<std::uint8_t> first(1);
          auto n = co_await s->read_some(first);
          if (!n || *n == 0) co_return;
          (void)co_await s->write_all(first);
          (void)s->close_write();
        },
        asio::detached);
  });
}

TEST_F(QuicHostTest, ShutdownStopsListening) {
  auto a = make_host();
  const auto addr = listen_quic(a);
  ASSERT_TRUE(connect(make_host(), addr));
  a->shutdown();
  HostConfig quick;
  quick.upgrade_timeout = 1s;
  auto r = connect(make_host(quick), addr);
  EXPECT_FALSE(r) << "a handshake completed after shutdown";
}

// The dialer's first datagram (its Initial) as it left, from real dials to a socket that
// never answers; each names a connection id of its own, so that each starts a handshake.
std::vector<std::vector<std::uint8_t>> capture_initials(asio::io_context& io, std::size_t count) {
  asio::ip::udp::socket trap(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto tls = QuicTls::create(Ed25519Keypair::generate());
  EXPECT_TRUE(tls);
  const auto nobody = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  auto target =
      *Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(trap.local_endpoint().port()) + "/quic-v1");
  target.push_p2p(nobody);
  QuicConfig config;
  config.handshake_timeout = 3s;
  for (std::size_t i = 0; i < count; ++i)
    asio::co_spawn(io, quic_dial(io.get_executor(), target, *tls, nobody, config), asio::detached);
  std::map<std::string, std::vector<std::uint8_t>> by_id;  // destination connection id -> datagram
  std::vector<std::uint8_t> buf(2048);
  asio::ip::udp::endpoint from;
  bool waiting = false;
  std::function<void()> receive = [&] {
    waiting = true;
    trap.async_receive_from(asio::buffer(buf), from, [&](const boost::system::error_code& ec, std::size_t n) {
      waiting = false;
      // Long header: flags, version (4), destination id length, destination id.
      if (!ec && n > 6 && (buf[0] & 0x80) && n >= 6u + buf[5])
        by_id.emplace(std::string(buf.begin() + 6, buf.begin() + 6 + buf[5]),
                      std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
      if (!ec && by_id.size() < count) receive();
    });
  };
  receive();
  run_until(
      io, [&] { return by_id.size() >= count; }, 10s);
  trap.close();
  run_until(
      io, [&] { return !waiting; }, 1s);
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& [id, d] : by_id) out.push_back(std::move(d));
  return out;
}

// 64 unfinished handshakes from one source address (127.0.0.2) fill the listener's 64
// handshake slots. That source holds at most its own share; an honest dialer from another
// address still connects. (Before: every slot was taken and honest dials timed out.)
TEST_F(QuicHostTest, AHandshakeFloodFromOneAddressLeavesRoomForOthers) {
  // The listener holds an unfinished handshake for 120 s, so the flood's slots stay taken for
  // the whole of the honest dial below.
  HostConfig holding;
  holding.upgrade_timeout = 120s;
  auto a = make_host(holding);
  serve_echo(io, a);
  const auto addr = listen_quic(a);
  const auto initials = capture_initials(io, 64);
  ASSERT_EQ(initials.size(), 64u);
  asio::ip::udp::socket flood(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  const auto port = static_cast<unsigned short>(std::stoul(addr.components()[1].value_text()));
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  // The honest dialer's Initial queues behind all of them on the listener's socket.
  for (const auto& d : initials) flood.send_to(asio::buffer(d), target);
  // Without the per-source share every slot stays taken and this dial times out; 30 s leaves a
  // busy machine room to finish the handshake.
  HostConfig patient;
  patient.upgrade_timeout = 30s;
  auto honest = connect(make_host(patient), addr);
  ASSERT_TRUE(honest) << honest.error().text();
  auto echoed = run_task(io, echo_once(*honest, 'h'));
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ(**echoed, std::vector<std::uint8_t>{'h'});
}

// Unfinished handshakes from 64 source addresses (127.0.0.2 to 127.0.0.65), one each, held by
// the listener for 120 s, with an honest dialer from 127.0.0.1 after them. Under pressure the
// listener answers Initials without a token with a stateless Retry, so the flood (which does
// not answer) takes 16 slots at most; with Retry off, the 64 hold one slot each, and the
// newcomer takes the oldest one's. Either way the honest dial gets through. (Before: 64
// sources holding one slot each locked every newcomer out until their handshakes expired; in
// the field 64 Initials a second kept honest dials out for 58 s of every 60.)
TEST_F(QuicHostTest, AnInitialFloodFromSixtyFourAddressesLeavesRoomForAnHonestDial) {
  struct Case {
    const char* name;
    std::size_t max_unvalidated;
    std::size_t retries_at_least;  // Retry packets the flood's sources receive
  };
  for (const Case& c : {Case{"retry under pressure", 16, 48}, Case{"retry off", 1000, 0}}) {
    SCOPED_TRACE(c.name);
    HostConfig holding;
    holding.upgrade_timeout = 120s;
    holding.quic.max_unvalidated_handshakes = c.max_unvalidated;
    auto a = make_host(holding);
    serve_echo(io, a);
    const auto addr = listen_quic(a);
    const auto initials = capture_initials(io, 64);
    ASSERT_EQ(initials.size(), 64u);
    const auto port = static_cast<unsigned short>(std::stoul(addr.components()[1].value_text()));
    const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
    std::vector<std::unique_ptr<asio::ip::udp::socket>> sources;
    for (std::size_t i = 0; i < initials.size(); ++i) {
      const auto ip = asio::ip::make_address_v4(0x7f000002u + static_cast<std::uint32_t>(i));
      sources.push_back(std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(ip, 0)));
      sources.back()->send_to(asio::buffer(initials[i]), target);
    }
    HostConfig patient;
    patient.upgrade_timeout = 30s;
    const auto started = std::chrono::steady_clock::now();
    auto honest = connect(make_host(patient), addr);
    ASSERT_TRUE(honest) << honest.error().text();
    RecordProperty(std::string("honest_dial_ms_") + (c.max_unvalidated == 16 ? "retry" : "evict"),
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count()));
    auto echoed = run_task(io, echo_once(*honest, 'h'));
    ASSERT_TRUE(echoed && *echoed);
    EXPECT_EQ(**echoed, std::vector<std::uint8_t>{'h'});
    // A Retry is a long-header packet of type 3.
    std::size_t retries = 0;
    std::vector<std::uint8_t> buf(2048);
    for (auto& s : sources) {
      boost::system::error_code ec;
      while (s->available(ec) > 0 && !ec) {
        asio::ip::udp::endpoint from;
        const std::size_t n = s->receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec && n > 0 && (buf[0] & 0xf0) == 0xf0) ++retries;
      }
    }
    EXPECT_GE(retries, c.retries_at_least);
    if (c.retries_at_least == 0) {
      EXPECT_EQ(retries, 0u);
    }
    a->shutdown();
  }
}

// A NAT between dialer and listener that remaps the dialer's port in the middle of the
// connection (its old mapping is gone). The listener validates the new path and moves there,
// and the connection goes on. (Before: the listener kept answering the old port.)
TEST_F(QuicHostTest, AConnectionFollowsItsPeerToANewAddressAfterValidatingIt) {
  auto a = make_host();
  serve_echo(io, a);
  const auto addr = listen_quic(a);
  const auto port = static_cast<unsigned short>(std::stoul(addr.components()[1].value_text()));
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);

  // The NAT: the dialer talks to `inside`; `outside` (replaced on a remap) talks to the listener.
  struct Nat {
    explicit Nat(asio::io_context& io) : io(io), inside(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
    asio::io_context& io;
    asio::ip::udp::socket inside;
    std::shared_ptr<asio::ip::udp::socket> outside;
    asio::ip::udp::endpoint dialer;
    std::vector<std::uint8_t> in_buf = std::vector<std::uint8_t>(2048);
    asio::ip::udp::endpoint server;
    void pump_inside() {
      inside.async_receive_from(asio::buffer(in_buf), dialer,
                                [this](const boost::system::error_code& ec, std::size_t n) {
                                  if (ec) return;
                                  boost::system::error_code ignored;
                                  outside->send_to(asio::buffer(in_buf.data(), n), server, 0, ignored);
                                  pump_inside();
                                });
    }
    void remap() {
      if (outside) outside->close();
      outside = std::make_shared<asio::ip::udp::socket>(
          io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      pump_outside(outside, std::make_shared<std::vector<std::uint8_t>>(2048));
    }
    void pump_outside(std::shared_ptr<asio::ip::udp::socket> s,
                      std::shared_ptr<std::vector<std::uint8_t>> buf) {
      auto from = std::make_shared<asio::ip::udp::endpoint>();
      s->async_receive_from(asio::buffer(*buf), *from,
                            [this, s, buf, from](const boost::system::error_code& ec, std::size_t n) {
                              if (ec) return;
                              boost::system::error_code ignored;
                              inside.send_to(asio::buffer(buf->data(), n), dialer, 0, ignored);
                              pump_outside(s, buf);
                            });
    }
  };
  Nat nat(io);
  nat.server = server;
  nat.remap();
  nat.pump_inside();
  auto via_nat = *Multiaddr::parse("/ip4/127.0.0.1/udp/" +
                                   std::to_string(nat.inside.local_endpoint().port()) + "/quic-v1");
  via_nat.push_p2p(a->local_peer_id());
  auto conn = connect(make_host(), via_nat);
  ASSERT_TRUE(conn) << conn.error().text();
  auto before = run_task(io, echo_once(*conn, 'b'));
  ASSERT_TRUE(before && *before);

  nat.remap();
  auto after = run_task(io, echo_once(*conn, 'a'), 10s);
  ASSERT_TRUE(after && *after) << (after && !*after ? after->error().text() : "");
  EXPECT_EQ(**after, std::vector<std::uint8_t>{'a'});
  nat.inside.close();
  nat.outside->close();
  run_until(
      io, [] { return false; }, 50ms);
}

}  // namespace
}  // namespace kitewharf::net
