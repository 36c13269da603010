// Hostile peers on loopback against one target host; the fixture (net/testing/hostile_peer_fixture.h) says
// how the target's heap is measured and the honest peer served.

#include <gtest/gtest.h>

#include "net/testing/hostile_peer_fixture.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using tcp = asio::ip::tcp;

// Bound: 1 MiB. (Before: every ACK value was kept, 10^6 of them in a set.)
TEST_F(HostilePeer, AMillionUnsolicitedPingAcksAreDropped) {
  start_target();
  const auto identity = Ed25519Keypair::generate();
  const auto attacker_peer = PeerId::from_public_key(identity.public_key());
  auto channel = run_task(io, secure_raw(target_addr, identity));
  ASSERT_TRUE(channel && *channel) << (channel && !*channel ? channel->error().text() : "");
  constexpr std::uint32_t kBatch = 100'000;
  std::vector<std::uint8_t> acks(kBatch * kYamuxHeaderSize);
  for (int round = 0; round < 10; ++round) {
    for (std::uint32_t i = 0; i < kBatch; ++i)
      encode_yamux_header({YamuxType::Ping, yamux_flag::kAck, 0, round * kBatch + i + 1000},
                          acks.data() + i * kYamuxHeaderSize);
    auto sent = run_task(io, (**channel)->write_all(acks));
    ASSERT_TRUE(sent && *sent);
    EXPECT_TRUE(honest_round_trip());
  }
  // A ping of ours: its answer comes after the target has taken every ACK.
  std::vector<std::uint8_t> ping(kYamuxHeaderSize);
  encode_yamux_header({YamuxType::Ping, yamux_flag::kSyn, 0, 7}, ping.data());
  ASSERT_TRUE(run_task(io, (**channel)->write_all(ping)));
  std::vector<std::uint8_t> reply(kYamuxHeaderSize);
  auto got = run_task(io, read_exact(***channel, reply));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(
      *decode_yamux_header(std::span<const std::uint8_t, kYamuxHeaderSize>(reply.data(), kYamuxHeaderSize)),
      (YamuxHeader{YamuxType::Ping, yamux_flag::kAck, 0, 7}));
  EXPECT_LT(target_growth(), 1 * kMiB);
  // Quiet from now on: the idle time-out ends the connection.
  auto closed = run_task(io, drain_until_closed(**channel), 4s);
  EXPECT_TRUE(closed && *closed);
  EXPECT_TRUE(wait_disconnected(attacker_peer, 10s));
  EXPECT_TRUE(honest_round_trip());
}

// Pings as fast as the socket takes them, reading nothing: the owed ACKs pile up past the
// backlog and the owed-reply allowance (512 KiB), the session fails with Go Away and the
// socket is closed (by the write time-out if the Go Away cannot be delivered). Bound: 4 MiB
// (the queue, the batch being written and their vectors' spare capacity).
TEST_F(HostilePeer, APeerThatPingsWithoutReadingIsCutOff) {
  start_target();
  const auto identity = Ed25519Keypair::generate();
  const auto attacker_peer = PeerId::from_public_key(identity.public_key());
  auto channel = run_task(io, secure_raw(target_addr, identity));
  ASSERT_TRUE(channel && *channel) << (channel && !*channel ? channel->error().text() : "");
  // Shared with the flood, which may outlive this body when a check fails.
  auto pings = std::make_shared<std::vector<std::uint8_t>>(100'000 * kYamuxHeaderSize);
  for (std::uint32_t i = 0; i < 100'000; ++i)
    encode_yamux_header({YamuxType::Ping, yamux_flag::kSyn, 0, i}, pings->data() + i * kYamuxHeaderSize);
  auto flood_end = std::make_shared<std::optional<NetStatus>>();
  asio::co_spawn(
      io,
      [c = **channel, pings, flood_end]() -> awaitable<void> {
        for (;;) {
          auto st = co_await c->write_all(*pings);
          if (!st) {
            *flood_end = st;
            co_return;
          }
        }
      },
      asio::detached);
  // The flood ends when the target has closed the socket.
  EXPECT_TRUE(run_attack([&] { return flood_end->has_value(); }, 10s));
  EXPECT_TRUE(wait_disconnected(attacker_peer, 10s));
  EXPECT_LT(target_growth(), 4 * kMiB);
  EXPECT_TRUE(honest_round_trip());
}

// 200 streams each declare a 16 MiB request and stall after the length. 100 get a request
// slot, the rest are reset. Bound: 8 MiB (before: the declared length was zero-filled at
// once, 1.6 GB for the 100 admitted).
TEST_F(HostilePeer, StalledRequestsDeclaringSixteenMebibytesCostOnlyWhatArrived) {
  start_target();
  HostConfig quick;
  quick.tcp.nodelay = true;  // the attacker's own choice; it only makes the test faster
  make_attacker(quick);
  auto conn = attacker_connect();
  ASSERT_TRUE(conn);
  const std::uint8_t prefix[4] = {0x01, 0x00, 0x00, 0x00};  // 16 MiB
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> protocols(1, kEcho);
    auto s = run_task(io, conn->open_stream(std::move(protocols)));
    ASSERT_TRUE(s && *s) << (s && !*s ? s->error().text() : "");
    // Streams past the target's 100 request slots may be reset before the write.
    auto written = run_task(io, (**s)->write_all(prefix));
    if (i < 100) {
      ASSERT_TRUE(written && *written) << i;
    }
    streams.push_back(**s);
    if (i % 50 == 0) {
      EXPECT_TRUE(honest_round_trip());
    }
  }
  // Nothing moves: the idle time-out (1 s) ends the connection, streams or not.
  EXPECT_TRUE(run_attack([&] { return !conn->is_open(); }, 6s));
  EXPECT_LT(target_growth(), 8 * kMiB);
  EXPECT_TRUE(wait_disconnected(attacker->local_peer_id(), 10s));
  EXPECT_TRUE(honest_round_trip());
}

// The attacker grants a 512 MiB window on a bulk stream and then reads nothing at all (its
// io_context is not run). Bound: 8 MiB (before: up to the whole window was queued).
TEST_F(HostilePeer, APeerThatGrantsAHugeWindowAndNeverReadsIsCutOffByTheWriteTimeout) {
  start_target();
  HostConfig greedy;
  greedy.yamux.receive_window = 512u << 20;
  greedy.yamux.max_receive_window = 512u << 20;
  make_attacker(greedy);
  auto conn = attacker_connect();
  ASSERT_TRUE(conn);
  std::vector<std::string> protocols(1, kBulk);
  auto s = run_task(io, conn->open_stream(std::move(protocols)));
  ASSERT_TRUE(s && *s);
  // From here the attacker's thread reads nothing.
  EXPECT_TRUE(wait_disconnected(attacker->local_peer_id(), 1s + 4s));
  EXPECT_LT(target_growth(), 8 * kMiB);
  EXPECT_TRUE(honest_round_trip());
}

// Eight bulk streams are read for a while (their windows grow), then left unread while the
// attacker's connection stays up. Bound: 8 MiB. The time-outs are 5 s here: while the attacker
// still reads, a 1 s stall of its thread on a busy machine would end the connection early.
TEST_F(HostilePeer, APeerThatStopsReadingMidResponseIsClosedWhenNothingMoves) {
  HostConfig config = target_config();
  config.idle_timeout = 5s;
  config.write_timeout = 5s;
  start_target(config);
  make_attacker();
  auto conn = attacker_connect();
  ASSERT_TRUE(conn);
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::string> protocols(1, kBulk);
    auto s = run_task(io, conn->open_stream(std::move(protocols)));
    ASSERT_TRUE(s && *s);
    std::vector<std::uint8_t> part(4u << 20);
    auto got = run_task(io, read_exact(***s, part));
    ASSERT_TRUE(got && *got) << i << ": " << (got && !*got ? got->error().text() : "");
    streams.push_back(**s);
  }
  EXPECT_TRUE(run_attack([&] { return !conn->is_open(); }, 5s + 20s));
  EXPECT_LT(target_growth(), 8 * kMiB);
  EXPECT_TRUE(wait_disconnected(attacker->local_peer_id(), 10s));
  EXPECT_TRUE(honest_round_trip());
}

// 300 connections, each with a stream the target has finished but the attacker never closes.
// The target keeps at most its per-address cap of them, a newcomer still gets in, and the
// idle time-out closes them all. Bound: 16 MiB.
TEST_F(HostilePeer, HalfClosedIdleConnectionsAreCappedAndClosed) {
  HostConfig config = target_config();
  config.idle_timeout = 3s;
  start_target(config);
  make_attacker();
  std::vector<std::shared_ptr<Stream>> held;
  std::size_t refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto task = [&]() -> awaitable<bool> {
      auto conn = co_await attacker->connect(target_addr);
      if (!conn) co_return false;
      std::vector<std::string> protocols(1, kEcho);
      auto s = co_await (*conn)->open_stream(std::move(protocols));
      const std::vector<std::uint8_t> body = {9, 9};
      if (!s || !co_await write_length_prefixed(**s, body, 16)) co_return false;
      auto answer = co_await read_length_prefixed(**s, 16);  // the target has sent FIN; we never do
      if (!answer) co_return false;
      held.push_back(*s);
      co_return true;
    };
    auto ok = run_task(io, task());
    if (!ok || !*ok) ++refused;
    if (i % 25 == 0) {
      EXPECT_TRUE(honest_round_trip());
    }
  }
  EXPECT_LE(target_inbound_connections(), target_config_.limits.max_inbound_per_ip);
  run_until(
      io, [] { return false; }, 300ms);  // every attacker connection is quiet now
  EXPECT_TRUE(newcomer_round_trip());
  EXPECT_TRUE(run_attack([&] { return attacker->connections().empty(); }, 3s + 3s));
  EXPECT_LT(target_growth(), 16 * kMiB);
  EXPECT_TRUE(honest_round_trip());
  RecordProperty("attacker_connections_refused", static_cast<int>(refused));
}

// 500 sockets connect and never send a byte. The target keeps at most its per-address cap of
// them in the handshake, a newcomer gets in, and all are closed by pruning or the upgrade
// time-out. Bound: 4 MiB.
TEST_F(HostilePeer, SilentSocketsCannotLockOutNewcomers) {
  start_target();
  const auto target_tcp = *tcp_target(target_addr);
  const tcp::endpoint endpoint(asio::ip::make_address(target_tcp.host), target_tcp.port);
  std::vector<std::unique_ptr<tcp::socket>> silent;
  // Shared with the read handlers, which may run after this body when a check fails.
  auto closed = std::make_shared<std::size_t>(0);
  auto sink = std::make_shared<std::vector<std::uint8_t>>(500);
  for (std::size_t i = 0; i < 500; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(endpoint);
    s->async_read_some(asio::buffer(sink->data() + i, 1),
                       [closed, sink](const boost::system::error_code& ec, std::size_t) {
                         if (ec) ++*closed;  // the target sends nothing before our header: any end is a close
                       });
    silent.push_back(std::move(s));
  }
  run_until(
      io, [] { return false; }, 100ms);
  EXPECT_TRUE(newcomer_round_trip());
  EXPECT_TRUE(run_attack([&] { return *closed == silent.size(); }, 2s + 3s));
  EXPECT_LT(target_growth(), 4 * kMiB);
  EXPECT_TRUE(honest_round_trip());
}

// What a silent socket and an idle authenticated connection cost the target, measured on 16
// of each (within the caps). Before: about 260 KB and 570 KB (buffers allocated up front
// and sized for bulk transfers).
TEST_F(HostilePeer, SilentSocketsAndIdleConnectionsCostLittle) {
  HostConfig config = target_config();
  config.idle_timeout = 30s;
  config.upgrade_timeout = 30s;
  start_target(config);
  constexpr int kEach = 16;
  const auto target_tcp = *tcp_target(target_addr);
  const tcp::endpoint endpoint(asio::ip::make_address(target_tcp.host), target_tcp.port);
  std::vector<std::unique_ptr<tcp::socket>> silent;
  for (int i = 0; i < kEach; ++i) {
    silent.push_back(std::make_unique<tcp::socket>(io));
    silent.back()->connect(endpoint);
  }
  // The target has accepted them all once it answers a newcomer's request after them.
  EXPECT_TRUE(honest_round_trip());
  run_until(
      io, [] { return false; }, 200ms);
  const std::int64_t per_silent = (meter.live() - baseline) / kEach;
  RecordProperty("bytes_per_silent_socket", std::to_string(per_silent));
  EXPECT_LT(per_silent, 16 * 1024);

  const std::int64_t before = meter.live();
  make_attacker();
  std::vector<std::shared_ptr<Connection>> idle;
  for (int i = 0; i < kEach; ++i) {
    idle.push_back(attacker_connect());
    ASSERT_TRUE(idle.back());
    auto rtt = run_task(io, idle.back()->ping());  // the connection has carried a frame
    ASSERT_TRUE(rtt && *rtt);
  }
  run_until(
      io, [] { return false; }, 200ms);
  const std::int64_t per_idle = (meter.live() - before) / kEach;
  RecordProperty("bytes_per_idle_connection", std::to_string(per_idle));
  EXPECT_LT(per_idle, 96 * 1024);
}

// Three small requests whose 1 MiB answers the attacker never reads, while it pings so that
// its connection never looks idle and its socket keeps moving. Each answer is cut off when the
// request time-out (2 s) passes, and after the third the connection goes. The requests are
// small so that they are all read well within the time-out however loaded the machine: a
// request still being read when it times out is not an answer left untaken. Bound: 8 MiB
// (before: the time-out stopped at the answer, which was held for as long as the peer kept
// pinging).
TEST_F(HostilePeer, APeerThatNeverTakesItsAnswersLosesTheConnection) {
  start_target();
  const std::string big = "/kitewharf/big-answer/1.0.0";
  std::shared_ptr<Rr> big_rr;
  target_thread.call([&] {
    big_rr = Rr::create(target, {big}, {}, echo_config(), [&big_rr](Rr::Event e) {
      if (auto* req = std::get_if<Rr::RequestReceived>(&e))
        (void)big_rr->send_response(std::move(req->channel), std::vector<std::uint8_t>(1u << 20, 0x33));
    });
  });
  make_attacker();
  auto conn = attacker_connect();
  ASSERT_TRUE(conn);
  std::vector<std::shared_ptr<Stream>> unread;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> protocols(1, big);
    auto s = run_task(io, conn->open_stream(std::move(protocols)));
    ASSERT_TRUE(s && *s);
    const std::vector<std::uint8_t> request = {1};
    auto sent = run_task(io, write_length_prefixed(***s, request, 16));
    ASSERT_TRUE(sent && *sent);
    ASSERT_TRUE((**s)->close_write());
    unread.push_back(**s);
  }
  asio::co_spawn(
      io,
      [conn]() -> awaitable<void> {
        asio::steady_timer pace(co_await asio::this_coro::executor);
        while (conn->is_open()) {
          if (!co_await conn->ping()) co_return;
          pace.expires_after(100ms);
          co_await pace.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  EXPECT_TRUE(run_attack([&] { return !conn->is_open(); }, 2s + 8s));
  EXPECT_TRUE(wait_disconnected(attacker->local_peer_id(), 10s));
  EXPECT_LT(target_growth(), 8 * kMiB);
  EXPECT_TRUE(honest_round_trip());
  target_thread.call([&] { big_rr.reset(); });
}

// Requests of 1 MiB each that never end, on two connections of one peer: 96 MiB sent where
// the budgets allow 16 MiB per connection and 24 MiB for the peer. Streams past the budget are
// reset (at least 73 of the 96). Bound: 64 MiB, the 24 MiB charged in buffers that may have
// doubled (before: every byte sent was held, some 190 MiB here; 100 streams of 15 MiB took
// 1.85 GB).
TEST_F(HostilePeer, InboundRequestBytesAreBudgetedPerConnectionAndPerPeer) {
  RequestResponseConfig rr = echo_config();
  rr.request_timeout = 10s;  // the streams outlive the attack; only the budgets end them
  rr.max_inbound_bytes_per_connection = 16u << 20;
  rr.max_inbound_bytes_per_peer = 24u << 20;
  HostConfig config = target_config();
  config.idle_timeout = 10s;
  start_target(config, rr);
  make_attacker();
  std::vector<std::shared_ptr<Connection>> conns = {attacker_connect(), attacker_connect()};
  ASSERT_TRUE(conns[0] && conns[1]);
  ASSERT_NE(conns[0]->info().id, conns[1]->info().id);
  std::vector<std::uint8_t> request(1u << 20, 0x42);
  const std::uint8_t prefix[4] = {0x00, 0xF0, 0x00, 0x00};  // 15 MiB declared, 1 MiB sent
  std::vector<std::shared_ptr<Stream>> streams;
  int refused = 0;
  for (int i = 0; i < 96; ++i) {
    std::vector<std::string> protocols(1, kEcho);
    auto s = run_task(io, conns[i % 2]->open_stream(std::move(protocols)));
    ASSERT_TRUE(s && *s) << i;
    auto sent = run_task(io,
                         [](std::shared_ptr<Stream> st, const std::uint8_t* head,
                            std::span<const std::uint8_t> body) -> awaitable<bool> {
                           co_return co_await st->write_all(std::span<const std::uint8_t>(head, 4)) &&
                               co_await st->write_all(body);
                         }(**s, prefix, request));
    if (!sent || !*sent) ++refused;
    streams.push_back(**s);
    if (i % 16 == 0) {
      EXPECT_TRUE(honest_round_trip());
    }
  }
  // At most 23 requests (of 1 MiB and 4 bytes) fit the peer's 24 MiB: the target resets every
  // other stream once it has read what the budgets allow. (Whether the attacker is still
  // writing when its reset arrives depends on timing, so `refused` is only recorded.)
  constexpr int kMaxHeld = (24 << 20) / ((1 << 20) + 4);
  const auto reset_streams = [&] {
    return std::count_if(streams.begin(), streams.end(), [](const auto& st) { return !st->writable(); });
  };
  EXPECT_TRUE(run_until(
      io, [&] { return reset_streams() >= 96 - kMaxHeld; }, 10s))
      << reset_streams() << " streams reset";
  EXPECT_LT(target_growth(), 64 * kMiB);
  EXPECT_TRUE(honest_round_trip());
  RecordProperty("attacker_streams_refused", refused);
}

// 12 small requests, each answered with 8 MiB, whose answers the attacker never reads (its
// host takes the first 256 KiB of each into the stream's window, then nothing). The answers
// being written are budgeted at 16 MiB for the connection (24 MiB for the peer): past that the
// target drops them and resets their streams, until the request time-out ends the rest.
// Bound: 48 MiB (before: every answer was held, 96 MiB here; +1 GB in the field).
TEST_F(HostilePeer, AnswersThePeerNeverReadsAreBudgetedPerConnection) {
  RequestResponseConfig rr = echo_config();
  rr.max_answer_bytes_per_connection = 16u << 20;
  rr.max_answer_bytes_per_peer = 24u << 20;
  start_target(target_config(), rr);
  const std::string big = "/kitewharf/big-answer/1.0.0";
  auto failures = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Rr> big_rr;
  target_thread.call([&] {
    big_rr = Rr::create(target, {big}, {}, rr, [&big_rr, failures](Rr::Event e) {
      if (auto* req = std::get_if<Rr::RequestReceived>(&e))
        (void)big_rr->send_response(std::move(req->channel), std::vector<std::uint8_t>(8u << 20, 0x33));
      if (auto* f = std::get_if<Rr::InboundFailure>(&e); f && f->error.code() == NetErrc::LimitReached)
        ++*failures;
    });
  });
  make_attacker();
  auto conn = attacker_connect();
  ASSERT_TRUE(conn);
  // All requests at once, so that they all go out well before the first answer's time-out.
  std::vector<std::shared_ptr<Stream>> unread;
  int asked = 0;
  constexpr int kRequests = 12;
  for (int i = 0; i < kRequests; ++i)
    asio::co_spawn(
        io,
        [](std::shared_ptr<Connection> c, std::string protocol) -> awaitable<std::shared_ptr<Stream>> {
          std::vector<std::string> protocols(1, protocol);
          auto s = co_await c->open_stream(std::move(protocols));
          if (!s) co_return nullptr;
          const std::vector<std::uint8_t> request = {1};
          auto sent = co_await write_length_prefixed(**s, request, 16);
          if (!sent || !(*s)->close_write()) co_return nullptr;
          co_return *s;
        }(conn, big),
        [&](std::exception_ptr, std::shared_ptr<Stream> s) {
          ++asked;
          if (s) unread.push_back(std::move(s));
        });
  ASSERT_TRUE(run_until(
      io, [&] { return asked == kRequests; }, 10s));
  EXPECT_EQ(unread.size(), static_cast<std::size_t>(kRequests));
  // The attacker's host keeps running (its connection is live) but nothing reads the streams;
  // the request time-out (2 s) ends what the budget let through.
  EXPECT_TRUE(run_attack([&] { return failures->load() > 0; }, 20s));
  EXPECT_FALSE(run_attack([] { return false; }, 3s));
  EXPECT_LT(target_growth(), 48 * kMiB);
  EXPECT_TRUE(honest_round_trip());
  RecordProperty("answers_refused", failures->load());
  target_thread.call([&] { big_rr.reset(); });
}

// Over QUIC: 32 bulk streams whose reader never reads, so that the attacker's flow-control
// windows stay shut (its QUIC stack still acknowledges every packet). What the target queues
// is bounded by those windows and its per-connection bound. Bound: 48 MiB, measured about
// 33 MB (before: each stream queued up to 5 MiB whatever the window, some 160 MiB here; 1.3 GB
// in the field).
TEST_F(HostilePeer, QuicWritesQueueOnlyWhatThePeersWindowAllows) {
  HostConfig config = target_config();
  config.idle_timeout = 10s;  // nothing moves once the windows are full; the attack needs the connection
  start_target(config);
  auto quic_addr =
      target_thread.call([&] { return *target->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); });
  quic_addr.push_p2p(target->local_peer_id());
  // A connection window with room for every stream's, so that each stream's own window is
  // what holds the data back.
  HostConfig roomy;
  roomy.quic.initial_connection_window = 64u << 20;
  roomy.quic.max_window = 64u << 20;
  make_attacker(roomy);
  auto r = run_task(io, attacker->connect(quic_addr));
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().text() : "");
  auto conn = **r;
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 32; ++i) {
    std::vector<std::string> protocols(1, kBulk);
    auto s = run_task(io, conn->open_stream(std::move(protocols)));
    ASSERT_TRUE(s && *s) << i << ": " << (s && !*s ? s->error().text() : "");
    streams.push_back(**s);
  }
  // The attacker's stack keeps acknowledging while its windows fill and stay full.
  EXPECT_FALSE(run_attack([] { return false; }, 2s));
  EXPECT_LT(target_growth(), 48 * kMiB);
  EXPECT_TRUE(honest_round_trip());
}

}  // namespace
}  // namespace kitewharf::net
