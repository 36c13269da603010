// The multicast-DNS peer table and answer pacing on an injected time: floods from one sender
// cannot push out the peers of another, every record pushed out is reported, and answers stay
// within their bound while a newly started querier is answered at once.

#include "net/mdns_table.h"

#include <optional>

#include <gtest/gtest.h>

#include "net/identity.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

MdnsAddress table_address(const PeerId& peer, int port, std::uint32_t ttl = 15) {
  return {peer, *Multiaddr::parse("/ip4/10.0.0.9/tcp/" + std::to_string(port) + "/p2p/" + peer.to_base58()),
          ttl};
}
PeerId table_peer() { return PeerId::from_public_key(Ed25519Keypair::generate().public_key()); }

TEST(MdnsTable, AFloodFromOneSenderPushesOutOnlyItsOwnPeersAndReportsThem) {
  MdnsTable table({.max_ttl = 60s, .max_peers = 16, .max_peers_per_source = 4, .max_addresses_per_peer = 2});
  const auto t0 = Clock::now();
  const PeerId honest = table_peer();
  ASSERT_TRUE(table.remember(table_address(honest, 1), "10.0.0.2", t0).is_new);
  std::size_t dropped = 0;
  for (int i = 0; i < 100; ++i) {
    auto heard =
        table.remember(table_address(table_peer(), 2000 + i, 0xFFFFFFFFu), "10.0.0.66", t0 + 1ms * i);
    EXPECT_TRUE(heard.is_new);
    for (const auto& [peer, address] : heard.dropped) EXPECT_NE(peer, honest);
    dropped += heard.dropped.size();
  }
  EXPECT_EQ(table.peers(), 5u) << "the honest peer and the flood's share";
  EXPECT_EQ(dropped, 96u) << "every record pushed out is reported";
  // Heard again: not new. A third address pushes out the stalest one of that peer, reported.
  EXPECT_FALSE(table.remember(table_address(honest, 1), "10.0.0.2", t0 + 1s).is_new);
  EXPECT_TRUE(table.remember(table_address(honest, 2), "10.0.0.2", t0 + 2s).dropped.empty());
  const auto third = table.remember(table_address(honest, 3), "10.0.0.2", t0 + 3s);
  ASSERT_EQ(third.dropped.size(), 1u);
  EXPECT_EQ(third.dropped[0].second, table_address(honest, 1).address);
  // Lifetimes: the flood's is capped at 60 s, the honest peer's 15 s runs out first.
  EXPECT_EQ(table.expire(t0 + 16s).size(), 0u);
  EXPECT_EQ(table.expire(t0 + 18s).size(), 2u);
  EXPECT_EQ(table.expire(t0 + 61s).size(), 4u);
  EXPECT_EQ(table.peers(), 0u);
}

// A host with several addresses answers from each of them, and a forger can repeat any id it
// heard: a peer also announced from another source is not part of the flooding source's share,
// whichever source announced it last.
TEST(MdnsTable, APeerHeardFromSeveralSourcesIsNotPushedOutByOneOfThem) {
  MdnsTable table({.max_ttl = 60s, .max_peers = 16, .max_peers_per_source = 4, .max_addresses_per_peer = 4});
  const auto t0 = Clock::now();
  const PeerId honest = table_peer();
  for (const char* last : {"10.0.0.66", "10.0.0.2"}) {
    SCOPED_TRACE(last);
    ASSERT_TRUE(table
                    .remember(table_address(honest, 1),
                              last == std::string("10.0.0.2") ? "10.0.0.66" : "10.0.0.2", t0)
                    .is_new);
    (void)table.remember(table_address(honest, 2), last, t0 + 1ms);
    for (int i = 0; i < 50; ++i) {
      auto heard = table.remember(table_address(table_peer(), 2000 + i), "10.0.0.66", t0 + 2ms + 1ms * i);
      for (const auto& [peer, address] : heard.dropped) EXPECT_NE(peer, honest);
    }
    EXPECT_EQ(table.peers(), 5u) << "the honest peer and the flood's share";
    EXPECT_EQ(table.expire(t0 + 61s).size(), 6u);
  }
}

TEST(MdnsTable, ManySendersShareTheTotalBound) {
  MdnsTable table({.max_peers = 8, .max_peers_per_source = 8});
  const auto t0 = Clock::now();
  std::size_t dropped = 0;
  for (int i = 0; i < 40; ++i)
    dropped += table.remember(table_address(table_peer(), i), "10.0.1." + std::to_string(i), t0 + 1ms * i)
                   .dropped.size();
  EXPECT_EQ(table.peers(), 8u);
  EXPECT_EQ(dropped, 32u);
}

TEST(MdnsAnswerPacer, NewQueriersAreAnsweredAtOnceWithinTheBound) {
  using V = MdnsAnswerPacer::Verdict;
  MdnsAnswerPacer pacer({.interval = 1000ms, .new_querier_answers = 2, .querier_memory = 60s});
  const auto t0 = Clock::now();
  struct Step {
    const char* source;
    std::chrono::milliseconds at;
    V want;
  };
  const Step steps[] = {
      {"self", 0ms, V::AnswerNow},    // the interval starts
      {"self", 100ms, V::HoldUntil},  // a known querier waits for the interval's end
      {"b", 200ms, V::AnswerNow},     // a new one does not
      {"b", 300ms, V::AlreadyHeld},   // ... once
      {"c", 400ms, V::AnswerNow},     // the second extra answer of this interval
      {"d", 500ms, V::AlreadyHeld},   // the bound is spent: the held answer covers it
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.source) + " at " + std::to_string(s.at.count()) + " ms");
    const auto d = pacer.on_query(s.source, t0 + s.at);
    EXPECT_EQ(d.verdict, s.want);
    if (d.verdict == V::HoldUntil) {
      EXPECT_EQ(d.hold_until, t0 + 1000ms);
    }
  }
  pacer.held_answer_sent(t0 + 1000ms);
  // The next interval has a fresh allowance; "d" was answered by the held answer, so it is
  // known now.
  EXPECT_EQ(pacer.on_query("d", t0 + 1100ms).verdict, V::HoldUntil);
  EXPECT_EQ(pacer.on_query("e", t0 + 1200ms).verdict, V::AnswerNow);
}

TEST(MdnsAnswerPacer, AQueryFloodFromSpoofedSendersStaysWithinTheBound) {
  MdnsAnswerPacer pacer({.interval = 1000ms, .new_querier_answers = 4});
  const auto t0 = Clock::now();
  int answers = 0;
  std::optional<Clock::time_point> held;  // the held answer's timer
  for (int i = 0; i < 10'000; ++i) {      // 10 s of queries, each from another sender
    const auto now = t0 + 1ms * i;
    if (held && now >= *held) {
      pacer.held_answer_sent(*held);
      ++answers;
      held.reset();
    }
    const auto d = pacer.on_query("10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256), now);
    if (d.verdict == MdnsAnswerPacer::Verdict::AnswerNow) ++answers;
    if (d.verdict == MdnsAnswerPacer::Verdict::HoldUntil) held = d.hold_until;
  }
  EXPECT_LE(answers, 10 * (1 + 4) + 1);
  EXPECT_GE(answers, 10);
}

}  // namespace
}  // namespace kitewharf::net
