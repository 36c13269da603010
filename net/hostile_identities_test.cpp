// Hostile peers that spread over many identities and connections, against the host's one
// budget of held bytes (Host::held_bytes), and strangers against request-response's standing
// (request_response.h). The fixture (net/testing/hostile_peer_fixture.h) measures the target's
// heap and keeps an honest peer asking throughout.

#include <set>

#include <gtest/gtest.h>

#include "net/testing/hostile_peer_fixture.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const std::string kBigAnswer = "/kitewharf/big-answer/1.0.0";

// The bound on a crowd's uploads: a passing attack ends as soon as the last upload does (a few
// seconds; about 20 with three sanitized runs sharing one core), so it only tells a hang.
constexpr auto kAttackBound = 60s;
// The target's idle and request time-outs in the crowd attacks: longer than the attack's bound
// and the hold after it, so that only the budget takes back what the crowd made the target
// hold. With 10 s a slow machine's attack outlasted them: the holdings that came first were let
// go before the last came, and the peak stayed below what the attack must reach (4 to 8 MiB of
// 16 with three sanitized runs sharing one core).
constexpr auto kOutlastsTheAttack = 120s;

// Writes the 4-byte length `declared` and then `body`; true when all of it was taken.
awaitable<bool> upload(std::shared_ptr<Connection> conn, std::string protocol, std::uint32_t declared,
                       std::shared_ptr<const std::vector<std::uint8_t>> body,
                       std::shared_ptr<Stream>* opened) {
  std::vector<std::string> protocols(1, protocol);
  auto s = co_await conn->open_stream(std::move(protocols));
  if (!s) co_return false;
  *opened = *s;
  const std::uint8_t prefix[4] = {
      static_cast<std::uint8_t>(declared >> 24), static_cast<std::uint8_t>(declared >> 16),
      static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)};
  co_return co_await (*s)->write_all(std::span<const std::uint8_t>(prefix, 4)) &&
      co_await (*s)->write_all(*body);
}

struct CrowdCase {
  const char* name;
  bool quic;     // the crowd dials the target's QUIC listener (else TCP)
  bool answers;  // small requests whose big answers are never read (else stalled uploads)
};

// The attacker as a crowd of hosts on the attacker's io_context.
class HostileCrowd : public HostilePeer {
 protected:
  void TearDown() override {
    for (auto& h : crowd) h->shutdown();
    run_until(
        io, [] { return false; }, 100ms);
    crowd.clear();
    target_thread.call([&] { big_rr.reset(); });
    HostilePeer::TearDown();
  }

  std::shared_ptr<Host> join_crowd() {
    crowd.push_back(Host::create(io.get_executor(), Ed25519Keypair::generate(), {}));
    return crowd.back();
  }
  std::shared_ptr<Connection> connect(const std::shared_ptr<Host>& host, const Multiaddr& address) {
    auto r = run_task(io, host->connect(address));
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().text() : "");
    return r && *r ? **r : nullptr;
  }
  // `identities` new hosts with `per_identity` connections each.
  std::vector<std::shared_ptr<Connection>> connect_crowd(const Multiaddr& address, int identities,
                                                         int per_identity) {
    std::vector<std::shared_ptr<Connection>> conns;
    for (int i = 0; i < identities; ++i) {
      auto host = join_crowd();
      for (int j = 0; j < per_identity; ++j)
        if (auto conn = connect(host, address)) conns.push_back(std::move(conn));
    }
    return conns;
  }

  std::vector<std::shared_ptr<Host>> crowd;
  std::shared_ptr<Rr> big_rr;
};

class HostileIdentities : public HostileCrowd, public ::testing::WithParamInterface<CrowdCase> {};

// Twelve identities with two connections each: three uploads per connection that stall after
// 1 MiB, or two small requests per connection whose 4 MiB answers are never read. The
// per-connection and per-peer budgets (16 and 24 MiB) alone would let them hold 72 MiB of
// uploads or 96 MiB of answers; the host's one budget of 16 MiB holds for all of them
// together, over TCP and QUIC alike, and the honest peer (a thirteenth identity, within its
// share) is answered throughout. Bound: the budget's peak 16 MiB; the heap 64 MiB, the 16 MiB
// in request buffers that may have doubled plus what the streams' windows (256 KiB each) let
// wait unread. (Before: no total over peers; in the field twelve identities took
// +1,435 MB of TCP uploads, +1,151 MB over QUIC, +988 MB of unread answers.)
TEST_P(HostileIdentities, ManyIdentitiesAndConnectionsShareOneHostWideBudget) {
  const CrowdCase& c = GetParam();
  HostConfig config = target_config();
  config.idle_timeout = kOutlastsTheAttack;  // stalled streams move nothing; only the budget may end them
  config.max_held_bytes = 16u << 20;
  RequestResponseConfig rr = echo_config();
  rr.request_timeout = kOutlastsTheAttack;
  rr.max_inbound_bytes_per_connection = rr.max_answer_bytes_per_connection = 16u << 20;
  rr.max_inbound_bytes_per_peer = rr.max_answer_bytes_per_peer = 24u << 20;
  start_target(config, rr);
  target_thread.call([&] {
    big_rr = Rr::create(target, {kBigAnswer}, {}, rr, [this](Rr::Event e) {
      if (auto* req = std::get_if<Rr::RequestReceived>(&e))
        (void)big_rr->send_response(std::move(req->channel), std::vector<std::uint8_t>(4u << 20, 0x33));
    });
  });
  Multiaddr address = target_addr;
  if (c.quic) {
    address = target_thread.call(
        [&] { return *target->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); });
    address.push_p2p(target->local_peer_id());
  }
  const auto conns = connect_crowd(address, 12, 2);
  ASSERT_EQ(conns.size(), 24u);
  target_thread.call([&] { target->held_bytes()->reset_peak(); });
  meter.reset_peak();

  const int per_connection = c.answers ? 2 : 3;
  const auto body = std::make_shared<const std::vector<std::uint8_t>>(
      c.answers ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>(1u << 20, 0x42));
  const std::uint32_t declared = c.answers ? 1u : 15u << 20;
  const std::string protocol = c.answers ? kBigAnswer : kEcho;
  std::vector<std::shared_ptr<Stream>> streams(conns.size() * per_connection);
  auto finished = std::make_shared<std::size_t>(0);
  for (std::size_t i = 0; i < streams.size(); ++i)
    asio::co_spawn(io, upload(conns[i % conns.size()], protocol, declared, body, &streams[i]),
                   [finished, answers = c.answers, s = &streams[i]](std::exception_ptr, bool sent) {
                     ++*finished;
                     // A small request is ended at once; its answer is then never read.
                     if (answers && sent && *s) (void)(*s)->close_write();
                   });
  EXPECT_TRUE(run_attack([&] { return *finished == streams.size(); }, kAttackBound));
  // The crowd's hosts keep running (their connections stay live) but nothing reads.
  EXPECT_FALSE(run_attack([] { return false; }, 2s));
  const std::size_t peak = target_thread.call([&] { return target->held_bytes()->peak(); });
  RecordProperty("host_budget_peak_bytes", std::to_string(peak));
  EXPECT_LE(peak, std::size_t{16} << 20);
  EXPECT_GT(peak, std::size_t{8} << 20) << "the attack did not reach the budget";
  EXPECT_LT(target_growth(), 64 * kMiB);
  EXPECT_TRUE(honest_round_trip());
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, HostileIdentities,
    ::testing::Values(CrowdCase{"TcpUploads", false, false}, CrowdCase{"QuicUploads", true, false},
                      CrowdCase{"TcpUnreadAnswers", false, true}, CrowdCase{"QuicUnreadAnswers", true, true}),
    [](const ::testing::TestParamInfo<CrowdCase>& param) { return std::string(param.param.name); });

// The target serves kEcho to members (the honest peer), refuses one peer, and takes every
// other identity for a stranger (cap 64 KiB per request, 1 MiB for all strangers together).
//  - The refused peer's request stream is reset before a byte of it is read.
//  - A stranger that declares 1 MiB is refused after its 4 length bytes.
//  - Twelve strangers with two streams each, stalled after 48 KiB of a declared 60 KiB,
//    hold at most the strangers' 1 MiB (without the standing: all 1.1 MiB of them, and with
//    larger requests whatever the member budgets allow), while a newcomer's small request,
//    a stranger's too, is answered.
TEST_F(HostileCrowd, StrangersAreReadOnlyWithinTheirCapAndARefusedPeerNotAtAll) {
  const auto refused = std::make_shared<std::set<PeerId>>();
  const auto members = std::make_shared<std::set<PeerId>>();  // target thread only
  RequestResponseConfig rr = echo_config();
  rr.request_timeout = kOutlastsTheAttack;
  rr.max_stranger_request_bytes = 64u << 10;
  rr.max_stranger_bytes = 1u << 20;
  rr.standing = [refused, members](const PeerId& peer) {
    if (refused->contains(peer)) return PeerStanding::Refused;
    return members->contains(peer) ? PeerStanding::Member : PeerStanding::Stranger;
  };
  HostConfig config = target_config();
  config.idle_timeout = kOutlastsTheAttack;
  start_target(config, rr);
  target_thread.call([&] { members->insert(honest->local_peer_id()); });
  const auto peak_for = [&](auto attempt) {
    target_thread.call([&] { target->held_bytes()->reset_peak(); });
    attempt();
    return target_thread.call([&] { return target->held_bytes()->peak(); });
  };
  const auto one_upload = [&](const std::shared_ptr<Host>& host, std::uint32_t declared, std::size_t sent) {
    auto conn = connect(host, target_addr);
    ASSERT_TRUE(conn);
    std::shared_ptr<Stream> stream;
    asio::co_spawn(
        io,
        upload(conn, kEcho, declared, std::make_shared<const std::vector<std::uint8_t>>(sent, 7), &stream),
        asio::detached);
    EXPECT_TRUE(run_until(
        io, [&] { return stream && !stream->writable(); }, 10s))
        << "the stream was not reset";
  };

  const auto outcast = join_crowd();
  target_thread.call([&] { refused->insert(outcast->local_peer_id()); });
  EXPECT_EQ(peak_for([&] { one_upload(outcast, 100, 100); }), 0u) << "a refused peer's bytes were read";
  EXPECT_EQ(peak_for([&] { one_upload(join_crowd(), 1u << 20, 1u << 20); }), 4u)
      << "more than the length field was read";

  const auto conns = connect_crowd(target_addr, 12, 2);
  ASSERT_EQ(conns.size(), 24u);
  std::vector<std::shared_ptr<Stream>> streams(conns.size());
  auto finished = std::make_shared<std::size_t>(0);
  const auto stalled = std::make_shared<const std::vector<std::uint8_t>>(48u << 10, 9);
  for (std::size_t i = 0; i < conns.size(); ++i)
    asio::co_spawn(io, upload(conns[i], kEcho, 60u << 10, stalled, &streams[i]),
                   [finished](std::exception_ptr, bool) { ++*finished; });
  EXPECT_TRUE(run_attack([&] { return *finished == conns.size(); }, kAttackBound));
  EXPECT_TRUE(newcomer_round_trip()) << "a stranger's small request was not answered";
  EXPECT_FALSE(run_attack([] { return false; }, 1s));
  const std::size_t strangers_peak = target_thread.call([&] { return echo->stranger_bytes().peak(); });
  RecordProperty("strangers_budget_peak_bytes", std::to_string(strangers_peak));
  EXPECT_LE(strangers_peak, std::size_t{1} << 20);
  EXPECT_GT(strangers_peak, std::size_t{512} << 10) << "the attack did not reach the budget";
  EXPECT_TRUE(honest_round_trip());
}

}  // namespace
}  // namespace kitewharf::net
