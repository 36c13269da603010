// Hostile peers that spread over many identities and connections, against the host's one
// budget of held bytes (Host::held_bytes), and strangers against request-response's standing
// (request_response.h). The fixture (net/testing/hostile_peer_fixture.h) measures the target's
// heap and keeps an honest peer asking throughout.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <csignal>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "net/testing/hostile_peer_fixture.h"
#include "sync_transport/sync_behaviour.h"
#include "testing/resident_memory.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using kitewharf::testing::peak_resident_bytes;
using kitewharf::testing::reset_peak_resident;
using kitewharf::testing::resident_bytes;
using kitewharf::testing::resident_memory_is_meaningful;

const std::string kBigAnswer = "/kitewharf/big-answer/1.0.0";

std::vector<std::uint8_t> length_of(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// The bound on a crowd's uploads: a passing attack ends as soon as the last upload does (a few
// seconds; about 20 with three sanitized runs sharing one core), so it only tells a hang.
constexpr auto kAttackBound = 60s;
// The target's idle and request time-outs in the crowd attacks: longer than the attack's bound
// and the hold after it, so that only the budget takes back what the crowd made the target
// hold. With 10 s a slow machine's attack outlasted them: the holdings that came first were let
// go before the last came, and the peak stayed below what the attack must reach (4 to 8 MiB of
// 16 with three sanitized runs sharing one core).
constexpr auto kOutlastsTheAttack = 120s;

// Writes the 4-byte length `declared` and then `body`, `repeats` times; true when all of it was
// taken.
awaitable<bool> upload(std::shared_ptr<Connection> conn, std::string protocol, std::uint32_t declared,
                       std::shared_ptr<const std::vector<std::uint8_t>> body, std::shared_ptr<Stream>* opened,
                       std::size_t repeats = 1) {
  std::vector<std::string> protocols(1, protocol);
  auto s = co_await conn->open_stream(std::move(protocols));
  if (!s) co_return false;
  *opened = *s;
  const std::uint8_t prefix[4] = {
      static_cast<std::uint8_t>(declared >> 24), static_cast<std::uint8_t>(declared >> 16),
      static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)};
  if (!co_await (*s)->write_all(std::span<const std::uint8_t>(prefix, 4))) co_return false;
  for (std::size_t i = 0; i < repeats; ++i)
    if (!co_await (*s)->write_all(*body)) co_return false;
  co_return true;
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

// Twelve identities with two connections each: three uploads per connection that declare
// 15 MiB and stall after 1 MiB (each begins only where it fits, an identity's others wait in
// line one at a time or are refused), or two small requests per connection whose 4 MiB answers
// are never read. The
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
  // An upload declaring 15 MiB begins only where it fits and waits otherwise, one per identity
  // in line (the others are refused), holding nothing: the attack stands once an upload is
  // being read (or, for small requests, all were sent).
  const auto held = [&] { return target_thread.call([&] { return target->held_bytes()->held(); }); };
  EXPECT_TRUE(run_attack([&] { return c.answers ? *finished == streams.size() : held() >= (1u << 20); },
                         kAttackBound))
      << *finished << " of " << streams.size() << " sent, holding " << held();
  // The crowd's hosts keep running (their connections stay live) but nothing reads.
  EXPECT_FALSE(run_attack([] { return false; }, 2s));
  const std::size_t peak = target_thread.call([&] { return target->held_bytes()->peak(); });
  RecordProperty("host_budget_peak_bytes", std::to_string(peak));
  EXPECT_LE(peak, std::size_t{16} << 20);
  EXPECT_GE(peak, std::size_t{1} << 20) << "the attack did not reach the budget";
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

// A device's request and its answer to the target's request, both in flight while fifteen
// strangers hold 250 KiB each of the target's 80 MiB: the device's share is 5 MiB. Its 8 MiB
// request begins in its turn and stops after 1 MiB (its sender pauses); the target asks the
// device meanwhile, and the device's 2 MiB answer, past the share its own request uses, waits
// for the request instead of being refused. Once the device sends the rest, both complete.
// (Before: the answer's stream was reset, "inbound request bytes over the host's budget",
// because a peer could wait with one message only.)
TEST_F(HostileCrowd, ADevicesRequestAndItsAnswerBothCompleteWhileStrangersShrinkItsShare) {
  const std::string kAnswer = "/kitewharf/answer/1.0.0";
  constexpr std::size_t kKiB = 1024;
  const auto members = std::make_shared<std::set<PeerId>>();  // target thread only
  RequestResponseConfig rr = echo_config();
  rr.request_timeout = kOutlastsTheAttack;
  rr.standing = [members](const PeerId& peer) {
    return members->contains(peer) ? PeerStanding::Member : PeerStanding::Stranger;
  };
  HostConfig config = target_config();
  config.idle_timeout = kOutlastsTheAttack;
  start_target(config, rr);
  const auto device = join_crowd();
  const PeerId device_id = device->local_peer_id();
  target_thread.call([&] {
    members->insert(honest->local_peer_id());
    members->insert(device_id);
  });
  const auto held_by = [&](const PeerId& peer) {
    return target_thread.call([&] { return target->held_bytes()->held_by(peer); });
  };

  std::vector<std::shared_ptr<Stream>> strangers(15);
  const auto part = std::make_shared<const std::vector<std::uint8_t>>(249 * kKiB, 7);
  for (auto& stream : strangers)
    asio::co_spawn(io, upload(connect(join_crowd(), target_addr), kEcho, 250 * kKiB, part, &stream),
                   asio::detached);
  ASSERT_TRUE(run_attack(
      [&] { return target_thread.call([&] { return target->held_bytes()->held(); }) >= 15 * 249 * kKiB; },
      kAttackBound))
      << "the strangers' uploads did not arrive: the target holds "
      << target_thread.call([&] { return target->held_bytes()->held(); });

  // The device serves the target's requests with 2 MiB answers.
  std::shared_ptr<Rr> device_rr;
  device_rr = Rr::create(device, {kAnswer}, {}, {}, [&](Rr::Event e) {
    if (auto* req = std::get_if<Rr::RequestReceived>(&e))
      (void)device_rr->send_response(std::move(req->channel), std::vector<std::uint8_t>(2u << 20, 0x44));
  });
  // Its request: 8 MiB declared, the first MiB sent. It holds less than its share, and the room
  // kept for the rest of it fills the share.
  const auto first = std::make_shared<const std::vector<std::uint8_t>>(1u << 20, 0x29);
  std::shared_ptr<Stream> request;
  bool first_sent = false;
  asio::co_spawn(io, upload(connect(device, target_addr), kEcho, 8u << 20, first, &request),
                 [&](std::exception_ptr, bool ok) { first_sent = ok; });
  ASSERT_TRUE(run_attack([&] { return first_sent && held_by(device_id) >= (1u << 20); }, kAttackBound))
      << "the device's request did not begin; it holds " << held_by(device_id);

  std::shared_ptr<Rr> asking;
  std::optional<std::string> answer;  // under `mu`
  target_thread.call([&] {
    asking = Rr::create(target, {kAnswer}, {}, rr, [&](Rr::Event e) {
      std::lock_guard lock(mu);
      if (auto* r = std::get_if<Rr::ResponseReceived>(&e))
        answer = r->response.size() == (2u << 20) ? "" : "a wrong answer";
      if (auto* f = std::get_if<Rr::OutboundFailure>(&e)) answer = f->error.text();
    });
    (void)asking->send_request(device_id, {1});
  });
  const auto answered = [&] {
    std::lock_guard lock(mu);
    return answer;
  };
  // The answer's first bytes wait unread at the target (or, refused, its stream is reset).
  EXPECT_TRUE(run_attack(
      [&] {
        return answered() ||
               target_thread.call([&] { return target->receive_bytes()->held_by(device_id); }) >= 64 * kKiB;
      },
      kAttackBound));
  EXPECT_EQ(answered().value_or(""), "") << "the answer was refused beside the request";

  bool echoed = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        const std::vector<std::uint8_t> rest((7u << 20), 0x29);
        if (!co_await request->write_all(rest) || !request->close_write()) co_return;
        auto back = co_await read_length_prefixed(*request, 16u << 20);
        echoed = back && back->size() == (8u << 20);
      },
      asio::detached);
  EXPECT_TRUE(run_attack([&] { return echoed && answered(); }, kAttackBound));
  EXPECT_TRUE(echoed) << "the device's request was not answered";
  EXPECT_EQ(answered(), std::optional<std::string>("")) << "the device's answer was not read";
  target_thread.call([&] { asking.reset(); });
}

// Answers to the target's own requests. `answerers` crowd hosts serve kBigAnswer: each
// declares 64 MiB - 1 and sends up to `sent` bytes of it, never the end. The target asks every
// one of them and, meanwhile, the honest peer, whose answer (within its share) must come through.
struct AnswerCase {
  const char* name;
  int answerers;
  bool strangers;  // the target takes the answerers for strangers (else every peer is a member)
};

class HostileAnswers : public HostileCrowd, public ::testing::WithParamInterface<AnswerCase> {
 protected:
  // Within the honest peer's share of the 16 MiB, beside 16 answerers too (16 / 17 MiB).
  static constexpr std::size_t kHonestAnswer = 768u << 10;

  // Serves kBigAnswer on `host`: the request is read, then the stalled answer written; counts
  // the answers begun and the bytes the target took.
  void serve_stalled_answers(const std::shared_ptr<Host>& host, std::size_t sent) {
    host->set_stream_handler(kBigAnswer, [this, sent, ex = io.get_executor()](std::shared_ptr<Stream> s) {
      asio::co_spawn(
          ex,
          [this, s, sent]() -> awaitable<void> {
            (void)co_await read_length_prefixed(*s, 1024);
            ++answers_begun;
            const std::uint8_t prefix[4] = {0x03, 0xff, 0xff, 0xff};
            if (!co_await s->write_all(std::span<const std::uint8_t>(prefix, 4))) co_return;
            const std::vector<std::uint8_t> chunk(256u << 10, 0x6b);
            for (std::size_t at = 0; at < sent; at += chunk.size()) {
              if (!co_await s->write_all(chunk)) co_return;
              answer_bytes_taken += chunk.size();
            }
            held_open.push_back(s);  // stalled: never ended
          },
          asio::detached);
    });
  }

  std::size_t answers_begun = 0;       // attacker's thread only
  std::size_t answer_bytes_taken = 0;  // attacker's thread only
  std::vector<std::shared_ptr<Stream>> held_open;
};

// Before: the answer was read on the bare stream, outside every budget, its buffer growing with
// what arrived (in the field 8 answerers made a daemon hold about 1 GB). Now:
//  - strangers' answers are read within a stranger's cap: a declared 64 MiB is refused after
//    its length field, so the target holds nothing of them;
//  - members' answers count in the host's budget (16 MiB here): 8 or 16 of them sending 8 MiB
//    each hold at most that, and the honest peer's answer still comes through;
//  - once the answerers are gone, everything held is given back.
TEST_P(HostileAnswers, AnswersToTheHostsOwnRequestsStayWithinItsBudget) {
  const AnswerCase& c = GetParam();
  HostConfig config = target_config();
  config.idle_timeout = kOutlastsTheAttack;
  config.max_held_bytes = 16u << 20;
  RequestResponseConfig rr = echo_config();
  rr.request_timeout = kOutlastsTheAttack;
  rr.max_stranger_request_bytes = 64u << 10;
  rr.max_stranger_bytes = 1u << 20;
  const auto member = std::make_shared<PeerId>();  // target thread only, once set
  if (c.strangers)
    rr.standing = [member](const PeerId& peer) {
      return peer == *member ? PeerStanding::Member : PeerStanding::Stranger;
    };
  start_target(config, rr);
  target_thread.call([&] { *member = honest->local_peer_id(); });
  // The honest peer serves a 4 MiB answer.
  std::shared_ptr<Rr> honest_big;
  honest_thread.call([&] {
    honest_big = Rr::create(honest, {kBigAnswer}, {}, {}, [&honest_big](Rr::Event e) {
      if (auto* req = std::get_if<Rr::RequestReceived>(&e))
        (void)honest_big->send_response(std::move(req->channel),
                                        std::vector<std::uint8_t>(kHonestAnswer, 0x44));
    });
  });
  const Multiaddr honest_addr = honest_thread.call([&] {
    auto a = *honest->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    a.push_p2p(honest->local_peer_id());
    return a;
  });

  std::atomic<int> failed{0}, answered{0};
  std::atomic<bool> honest_answered{false};
  const PeerId honest_peer = honest->local_peer_id();
  target_thread.call([&] {
    LengthPrefixedCodec codec;
    codec.max_response_bytes = 64u << 20;
    big_rr = Rr::create(target, {kBigAnswer}, codec, rr, [&](Rr::Event e) {
      if (auto* r = std::get_if<Rr::ResponseReceived>(&e)) {
        if (r->peer == honest_peer && r->response.size() == kHonestAnswer) honest_answered = true;
        ++answered;
      }
      if (std::get_if<Rr::OutboundFailure>(&e)) ++failed;
    });
  });
  const std::size_t sent = 8u << 20;
  std::vector<std::pair<PeerId, Multiaddr>> crowd_addrs;
  for (int i = 0; i < c.answerers; ++i) {
    auto host = join_crowd();
    serve_stalled_answers(host, sent);
    auto a = *host->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    crowd_addrs.emplace_back(host->local_peer_id(), a);
  }
  target_thread.call([&] {
    target->held_bytes()->reset_peak();
    for (const auto& [peer, a] : crowd_addrs) {
      target->add_address(peer, a);
      (void)big_rr->send_request(peer, {1});
    }
  });
  meter.reset_peak();
  // The attack is under way once every answerer has begun its answer and the target holds what
  // it will (strangers: nothing; members: an answer at a time, each begun where it fits).
  const auto holds = [&] { return target_thread.call([&] { return target->held_bytes()->held(); }); };
  EXPECT_TRUE(run_attack(
      [&] {
        if (answers_begun < static_cast<std::size_t>(c.answerers)) return false;
        return c.strangers ? failed.load() == c.answerers : holds() >= (4u << 20);
      },
      kAttackBound))
      << answers_begun << " answers begun, " << failed.load() << " failed, holding " << holds();
  target_thread.call([&] {
    target->add_address(honest_peer, honest_addr);
    (void)big_rr->send_request(honest_peer, {2});
  });
  EXPECT_TRUE(run_attack([&] { return honest_answered.load(); }, kAttackBound))
      << "the honest answer did not come";
  const std::size_t peak = target_thread.call([&] { return target->held_bytes()->peak(); });
  RecordProperty("host_budget_peak_bytes", std::to_string(peak));
  EXPECT_LE(peak, std::size_t{16} << 20);
  const std::int64_t growth = target_growth();
  if (c.strangers) {
    // Refused after the length field: only the window's worth each can have been sent.
    EXPECT_LE(answer_bytes_taken, static_cast<std::size_t>(c.answerers) * (512u << 10));
    EXPECT_LT(growth, 16 * kMiB);
  } else {
    EXPECT_LT(growth, 40 * kMiB);
  }
  // The answerers leave: what they made the target hold goes back.
  held_open.clear();
  for (auto& h : crowd) h->shutdown();
  EXPECT_TRUE(run_attack([&] { return holds() == 0; }, kAttackBound)) << "still held: " << holds();
  honest_thread.call([&] { honest_big.reset(); });
}

INSTANTIATE_TEST_SUITE_P(
    Answerers, HostileAnswers,
    ::testing::Values(AnswerCase{"EightMembers", 8, false}, AnswerCase{"SixteenMembers", 16, false},
                      AnswerCase{"EightStrangers", 8, true}, AnswerCase{"SixteenStrangers", 16, true}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) { return std::string(param.param.name); });

struct MixCase {
  const char* name;
  const char* listen;  // the target's listener the crowd dials (empty: its TCP one)
};

// The sybil crowd in a child process: twelve identities with two connections each to
// `address`, 50 streams per connection, half of them uploads that declare 15 MiB and send all
// of it, half one-byte requests for a 4 MiB answer followed by 256 KiB, and nothing read. It
// runs until leave(); started before anything else in the test forks, on the test's thread
// alone (the child uses none of the parent's threads, and ends with _exit).
class CrowdProcess {
 public:
  explicit CrowdProcess(const Multiaddr& address) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0) return;
    if (::pipe(from_child) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::_exit(run(address, to_child[0], from_child[1]));
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
    if (pid_ < 0) leave();
  }
  CrowdProcess(const CrowdProcess&) = delete;
  CrowdProcess& operator=(const CrowdProcess&) = delete;
  ~CrowdProcess() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    (void)leave();
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // True once the child said every stream is open (polled, never blocks).
  [[nodiscard]] bool opened() {
    if (!opened_ && from_child_ >= 0) {
      pollfd p{from_child_, POLLIN, 0};
      char c = 0;
      if (::poll(&p, 1, 0) == 1 && ::read(from_child_, &c, 1) == 1) opened_ = c == 'o';
    }
    return opened_;
  }
  // Tells the crowd to leave (its hosts shut down, the process ends) and gives its exit code.
  int leave() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    to_child_ = from_child_ = -1;
    int status = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    return -1;
  }

 private:
  static int run(const Multiaddr& address, int commands, int reports) {
    auto* io = new asio::io_context();  // never freed: the process ends with _exit
    std::vector<std::shared_ptr<Host>> crowd;
    std::vector<std::shared_ptr<Connection>> conns;
    for (int i = 0; i < 12; ++i) {
      crowd.push_back(Host::create(io->get_executor(), Ed25519Keypair::generate(), {}));
      for (int j = 0; j < 2; ++j) {
        auto r = run_task(*io, crowd.back()->connect(address));
        if (!r || !*r) return 2;
        conns.push_back(**r);
      }
    }
    constexpr std::size_t kPerConnection = 50;
    const auto upload_body = std::make_shared<const std::vector<std::uint8_t>>(1u << 20, 0x42);
    const auto trailing = std::make_shared<const std::vector<std::uint8_t>>(1 + (256u << 10), 0x17);
    auto streams = std::make_shared<std::vector<std::shared_ptr<Stream>>>(conns.size() * kPerConnection);
    for (std::size_t i = 0; i < streams->size(); ++i) {
      const bool answers = i % 2 == 1;
      asio::co_spawn(*io,
                     upload(conns[i % conns.size()], answers ? kBigAnswer : kEcho, answers ? 1u : 15u << 20,
                            answers ? trailing : upload_body, &(*streams)[i], answers ? 1 : 15),
                     asio::detached);
    }
    if (!run_until(
            *io,
            [&] {
              return std::all_of(streams->begin(), streams->end(),
                                 [](const auto& st) { return st != nullptr; });
            },
            60s))
      return 3;
    if (::write(reports, "o", 1) != 1) return 4;
    // Until the parent closes its end: the crowd keeps its connections and reads nothing.
    boost::asio::posix::stream_descriptor parent(*io, commands);
    char byte = 0;
    bool left = false;
    parent.async_read_some(asio::buffer(&byte, 1),
                           [&](const boost::system::error_code&, std::size_t) { left = true; });
    run_until(
        *io, [&] { return left; }, 600s);
    streams->clear();
    for (auto& h : crowd) h->shutdown();
    run_until(
        *io, [] { return false; }, 100ms);
    return 0;
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool opened_ = false;
};

// The honest member's requests go over the program's own sync protocol: the target reads them
// with the daemon's sync codec through its stream adapter (sync_transport::NetSyncStream), as
// the daemon does, and answers with the length of the operations it read.
using SyncRr = sync_transport::SyncRequestResponse;

class SybilMixes : public HostileCrowd, public ::testing::WithParamInterface<MixCase> {
 protected:
  void TearDown() override {
    target_thread.call([&] { sink_rr.reset(); });
    HostileCrowd::TearDown();
  }
  std::shared_ptr<SyncRr> sink_rr;
  std::string sink_failures;  // why the target failed honest requests (under `mu`)

  static records::SyncResponse length_answer(const records::SyncRequest& request) {
    std::size_t bytes = 0;
    for (const auto& op : request.ops) bytes += op.size();
    records::SyncResponse answer;
    answer.version_vector = length_of(bytes);
    answer.accepted = true;
    return answer;
  }

  // One sync request carrying `bytes` of operations from an honest device; true once the
  // target's answer (their length) came. The device is a host of its own with nothing else in
  // flight to the target, as a device of the vault has one request at a time with a peer,
  // while the fixture's honest peer goes on asking beside it.
  bool honest_request_of(std::size_t bytes) {
    std::promise<bool> done;
    auto future = done.get_future();
    std::shared_ptr<Host> device;
    std::shared_ptr<SyncRr> rr;
    std::string failure;
    records::SyncRequest request;
    request.ops.emplace_back(bytes, 0x29);
    honest_thread.call([&] {
      device = Host::create(honest_thread.executor(), Ed25519Keypair::generate(), honest_config());
      device->add_address(target->local_peer_id(), target_addr);
      rr = SyncRr::create(device, {std::string(sync_transport::kSyncProtocol)}, {}, {}, [&](SyncRr::Event e) {
        if (auto* r = std::get_if<SyncRr::ResponseReceived>(&e))
          done.set_value(r->response.version_vector == length_of(bytes));
        if (auto* f = std::get_if<SyncRr::OutboundFailure>(&e)) {
          failure = f->error.text();
          done.set_value(false);
        }
      });
      (void)rr->send_request(target->local_peer_id(), std::move(request));
    });
    bool ok = false;
    EXPECT_TRUE(run_attack([&] { return future.wait_for(0s) == std::future_status::ready; }, kAttackBound));
    if (future.wait_for(0s) == std::future_status::ready) ok = future.get();
    honest_thread.call([&] {
      rr.reset();
      device->shutdown();
    });
    if (!ok) {
      std::lock_guard lock(mu);
      ADD_FAILURE() << "the honest request failed: " << failure << " (the target: " << sink_failures << ")";
    }
    return ok;
  }
};

// Twelve identities at the host's default budget (80 MiB), over TCP, WebSocket and QUIC, from
// a process of their own (CrowdProcess): uploads that send all of their declared 15 MiB, and
// small requests whose 4 MiB answers are never read. The budget counts what the request
// buffers hold (capacity, their spare room included) and the receive buffers of Yamux and
// QUIC, so the heap stays within 200 MB above idle whatever the mix; an honest member's 8 MiB
// sync request (read as the daemon reads it: SybilMixes above), past its share of 80 / 14 MiB, waits its turn
// in line, takes room from the identities over theirs, waits for the rest and is answered, never reset; once
// the identities leave, the heap is back within 50 MB of idle, and so, in a build without the sanitizers, is
// this process's resident memory (the heap trimmed when the budget's pressure ended), which stays within 200
// MB above idle throughout. (Before the trim: 90-140 MB still resident after the crowd left.)
TEST_P(SybilMixes, TheHeapStaysWithinTheBudgetWhateverTheMixAndComesBack) {
  const MixCase& c = GetParam();
  HostConfig config = target_config();
  config.idle_timeout = kOutlastsTheAttack;
  RequestResponseConfig rr = echo_config();
  rr.request_timeout = kOutlastsTheAttack;
  start_target(config, rr);
  target_thread.call([&] {
    big_rr = Rr::create(target, {kBigAnswer}, {}, rr, [this](Rr::Event e) {
      if (auto* req = std::get_if<Rr::RequestReceived>(&e))
        (void)big_rr->send_response(std::move(req->channel), std::vector<std::uint8_t>(4u << 20, 0x33));
    });
    sink_rr =
        SyncRr::create(target, {std::string(sync_transport::kSyncProtocol)}, {}, rr, [this](SyncRr::Event e) {
          if (auto* req = std::get_if<SyncRr::RequestReceived>(&e))
            (void)sink_rr->send_response(std::move(req->channel), length_answer(req->request));
          if (auto* f = std::get_if<SyncRr::InboundFailure>(&e)) {
            std::lock_guard lock(mu);
            sink_failures += f->error.text() + "; ";
          }
        });
  });
  Multiaddr address = target_addr;
  if (*c.listen) {
    address = target_thread.call([&] { return *target->listen(*Multiaddr::parse(c.listen)); });
    address.push_p2p(target->local_peer_id());
  }
  // The crowd runs in a process of its own (crowd_process), so that this process's resident
  // memory is the target's and the honest peer's; it tells when its streams are open.
  const std::int64_t idle_resident = resident_bytes();
  ASSERT_TRUE(reset_peak_resident());
  meter.reset_peak();
  CrowdProcess crowd_process(address);
  ASSERT_TRUE(crowd_process.started());
  // The attack is under way once every stream is open and the budget has been nearly full
  // (uploads that fit are read and answered, so what is held at one moment comes and goes).
  const auto peak_held = [&] { return target_thread.call([&] { return target->held_bytes()->peak(); }); };
  const auto holds = [&] { return target_thread.call([&] { return target->held_bytes()->held(); }); };
  EXPECT_TRUE(run_attack([&] { return crowd_process.opened() && peak_held() >= (64u << 20); }, kAttackBound))
      << (crowd_process.opened() ? "" : "the crowd's streams did not open; ") << "peak held " << peak_held();
  EXPECT_FALSE(run_attack([] { return false; }, 1s));
  // One try: the request is neither reset by the target's Yamux session (credit is granted
  // only for room the receive budget reserved) nor evicted by the crowd's charges (past its
  // share it waits in line holding nothing, and once begun it is kept while it moves).
  EXPECT_TRUE(honest_request_of(8u << 20)) << "the honest member's 8 MiB request was not answered";
  const std::int64_t during = target_growth();
  EXPECT_LT(during, 200 * kMiB);
  const std::size_t peak = target_thread.call([&] { return target->held_bytes()->peak(); });
  RecordProperty("host_budget_peak_bytes", std::to_string(peak));
  EXPECT_LE(peak, std::size_t{80} << 20);
  const std::int64_t resident_during = peak_resident_bytes() - idle_resident;
  RecordProperty("resident_growth_during_bytes", std::to_string(resident_during));

  // The identities leave: everything they made the target hold is given back, and once the
  // budget's pressure has ended the target gives the freed memory back to the system.
  EXPECT_EQ(crowd_process.leave(), 0) << "the crowd's process failed";
  EXPECT_TRUE(run_attack([&] { return holds() == 0 && target_inbound_connections() <= 1; }, kAttackBound))
      << "still held: " << holds();
  EXPECT_TRUE(run_attack(
      [&] {
        return target_thread.call(
            [&] { return !target->memory_relief().pending() && target->memory_relief().runs() > 0; });
      },
      kAttackBound))
      << "the heap was never trimmed";
  target_thread.call([&] { sink_rr.reset(); });
  const std::int64_t after = meter.live() - baseline;
  RecordProperty("target_heap_after_bytes", std::to_string(after));
  EXPECT_LT(after, 50 * kMiB);
  const std::int64_t resident_after = resident_bytes() - idle_resident;
  RecordProperty("resident_growth_after_bytes", std::to_string(resident_after));
  const std::size_t receive_peak = target_thread.call([&] { return target->receive_bytes()->peak(); });
  std::printf(
      "resident growth: %lld MiB during, %lld MiB after; heap %lld MiB during; peaks: held %zu MiB, "
      "receive %zu MiB\n",
      static_cast<long long>(resident_during / kMiB), static_cast<long long>(resident_after / kMiB),
      static_cast<long long>(during / kMiB), peak >> 20, receive_peak >> 20);
  if (resident_memory_is_meaningful()) {
    EXPECT_LT(resident_during, 200 * kMiB);
    EXPECT_LT(resident_after, 50 * kMiB);
  }
}

INSTANTIATE_TEST_SUITE_P(Mixes, SybilMixes,
                         ::testing::Values(MixCase{"Tcp", ""},
                                           MixCase{"WebSocket", "/ip4/127.0.0.1/tcp/0/ws"},
                                           MixCase{"Quic", "/ip4/127.0.0.1/udp/0/quic-v1"}),
                         [](const ::testing::TestParamInfo<MixCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace kitewharf::net
