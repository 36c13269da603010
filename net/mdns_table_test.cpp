// The multicast-DNS peer table and answer pacing on an injected time: floods from one sender
// cannot push out the peers of another, every record pushed out is reported, and answers stay
// within their bound while a newly started querier is answered at once.

#include "net/mdns_table.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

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

// What a user that follows the events holds: each event applied in order, an expiry only of a
// pair it holds.
struct EventFollower {
  std::map<PeerId, std::set<std::string>> held;
  void apply(const std::vector<MdnsEvent>& events) {
    for (const auto& e : events) {
      for (const auto& [peer, address] : e.peers) {
        if (e.kind == MdnsEvent::Kind::Discovered) {
          EXPECT_TRUE(held[peer].insert(address.to_string()).second) << "discovered twice";
          continue;
        }
        auto found = held.find(peer);
        ASSERT_TRUE(found != held.end() && found->second.erase(address.to_string()) == 1)
            << "expired before it was discovered: " << address.to_string();
        if (found->second.empty()) held.erase(found);
      }
    }
  }
  void expect_same_as(const MdnsTable& table) const {
    EXPECT_EQ(held.size(), table.peers());
    for (const auto& [peer, addresses] : held) {
      EXPECT_TRUE(table.holds(peer));
      std::set<std::string> kept;
      for (const auto& a : table.addresses_of(peer)) kept.insert(a.to_string());
      EXPECT_EQ(kept, addresses);
    }
  }
};

std::vector<MdnsAddress> forged_packet(int peers, int first_port) {
  std::vector<MdnsAddress> packet;
  for (int i = 0; i < peers; ++i) packet.push_back(table_address(table_peer(), first_port + i));
  return packet;
}

// Copies of one vault folder share a peer id: a record of this peer's own id is one of its own
// addresses heard back, or another copy's address, which is kept like any peer's.
TEST(MdnsTable, ThisPeersOwnIdIsKeptOnlyAtAnAddressNotItsOwn) {
  MdnsTable table({.max_ttl = 60s, .max_peers = 16, .max_peers_per_source = 8, .max_addresses_per_peer = 4});
  const auto t0 = Clock::now();
  const PeerId local = table_peer();
  const MdnsAddress mine = table_address(local, 9);
  const MdnsAddress copy{local, *Multiaddr::parse("/ip4/10.0.0.7/tcp/9/p2p/" + local.to_base58()), 15};
  const std::vector<Multiaddr> own{mine.address.without_trailing_p2p()};
  EXPECT_TRUE(table.hear_packet({mine}, "10.0.0.9", local, t0, &own).empty());
  EXPECT_TRUE(table.addresses_of(local).empty());
  const auto events = table.hear_packet({mine, copy}, "10.0.0.7", local, t0, &own);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, MdnsEvent::Kind::Discovered);
  ASSERT_EQ(events[0].peers.size(), 1u);
  EXPECT_EQ(events[0].peers[0].second, copy.address);
  EXPECT_EQ(table.addresses_of(local), std::vector<Multiaddr>{copy.address});
}

// A packet with more new peers than its sender's share pushes out some of its own: each is
// reported discovered before it is reported expired, so a follower of the events holds exactly
// what the table holds, packet after packet.
TEST(MdnsTable, APacketsEventsComeInTheOrderTheTableChanged) {
  MdnsTable table({.max_ttl = 60s, .max_peers = 16, .max_peers_per_source = 8, .max_addresses_per_peer = 2});
  const auto t0 = Clock::now();
  const PeerId local = table_peer();
  EventFollower follower;
  follower.apply(
      table.hear_packet({table_address(table_peer(), 1), table_address(local, 9)}, "10.0.0.2", local, t0));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("packet " + std::to_string(round));
    auto packet = forged_packet(20, 2000 + 100 * round);
    packet.push_back(table_address(local, 9));  // this peer's own address is never kept
    const auto events = table.hear_packet(packet, "10.0.0.66", local, t0 + 1ms * round);
    follower.apply(events);
    follower.expect_same_as(table);
    EXPECT_EQ(table.peers(), 9u) << "the other sender's peer and the flood's share";
  }
  follower.apply({{MdnsEvent::Kind::Expired, table.expire(t0 + 61s)}});
  EXPECT_TRUE(follower.held.empty());
}

// Anyone on the link can name a peer's id with addresses of their own choosing. Such claims
// from other senders never push out the addresses the peer announced itself, which come one in
// each turn of the senders, however fast the claims come; and an address a connection confirmed stays
// even against claims from the peer's own sender address, while its lifetime still ends it.
TEST(MdnsTable, ClaimsNamingAPeerNeverPushOutWhatItOrAConnectionShowed) {
  MdnsTable table({.max_ttl = 60s, .max_addresses_per_peer = 8, .max_addresses_per_source = 3});
  const auto t0 = Clock::now();
  const PeerId local = table_peer(), device = table_peer();
  const std::vector<MdnsAddress> own = {table_address(device, 1), table_address(device, 3),
                                        table_address(device, 5)};
  (void)table.hear_packet(own, "10.0.0.2", local, t0);
  // Where each of `ports` stands in the order to dial.
  const auto expect_at = [&](const std::vector<std::pair<std::size_t, int>>& places) {
    const auto kept = table.addresses_of(device);
    for (const auto& [place, port] : places) {
      ASSERT_LT(place, kept.size());
      EXPECT_EQ(kept[place], table_address(device, port).address) << "place " << place;
    }
  };
  for (int i = 0; i < 300; ++i) {
    const auto at = t0 + 1ms * (i + 1);
    if (i % 100 == 99) (void)table.hear_packet(own, "10.0.0.2", local, at);  // its own next answer
    const char* forger = i % 2 ? "10.0.0.66" : "10.0.0.67";
    for (const auto& e : table.hear_packet({table_address(device, 2000 + i)}, forger, local, at)) {
      if (e.kind != MdnsEvent::Kind::Expired) continue;
      for (const auto& [peer, address] : e.peers)
        EXPECT_TRUE(address.to_string().find("/tcp/2") != std::string::npos)
            << "pushed out: " << address.to_string();
    }
    ASSERT_LE(table.addresses_of(device).size(), 8u);
  }
  expect_at({{0, 1}, {3, 3}, {6, 5}});  // one of each of the three senders in turn

  // Claims from the device's own sender address push out its unconfirmed addresses only.
  table.confirm(device, table_address(device, 3).address);
  for (int i = 0; i < 10; ++i)
    (void)table.hear_packet({table_address(device, 3000 + i)}, "10.0.0.2", local, t0 + 1s + 1ms * i);
  expect_at({{0, 3}});
  const auto kept = table.addresses_of(device);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), table_address(device, 1).address), 0);
  EXPECT_EQ(table.expire(t0 + 61s).size(), kept.size()) << "a confirmed address still expires";
  EXPECT_FALSE(table.holds(device));
}

// A device its user verified is protected: another sender's answers, or forged ones from its
// own address, never push it out, while its lifetime still ends it; and a newcomer that could
// push out only protected peers is not kept at all.
TEST(MdnsTable, AProtectedPeerIsNeverPushedOutButStillExpires) {
  MdnsTable table({.max_ttl = 60s, .max_peers = 4, .max_peers_per_source = 2, .max_addresses_per_peer = 2});
  const auto t0 = Clock::now();
  const PeerId local = table_peer(), device = table_peer(), second = table_peer();
  (void)table.hear_packet({table_address(device, 1, 60)}, "10.0.0.66", local, t0);
  table.protect(device);
  for (int round = 0; round < 10; ++round) {
    for (const auto& e :
         table.hear_packet(forged_packet(20, 2000 + 100 * round), "10.0.0.66", local, t0 + 1ms * round)) {
      for (const auto& [peer, address] : e.peers) EXPECT_NE(peer, device);
    }
    ASSERT_TRUE(table.holds(device)) << "pushed out by packet " << round;
  }
  EXPECT_EQ(table.peers(), 3u) << "the device and the sender's share";

  // The total bound filled with protected peers: a newcomer gives nothing and is not kept.
  (void)table.hear_packet({table_address(second, 3, 60)}, "10.0.0.3", local, t0 + 1s);
  table.protect(second);
  const auto third = table_peer(), fourth = table_peer();
  (void)table.hear_packet({table_address(third, 4, 60), table_address(fourth, 5, 60)}, "10.0.0.4", local,
                          t0 + 2s);
  for (const auto& p : {third, fourth}) table.protect(p);
  ASSERT_EQ(table.peers(), 4u);
  EXPECT_TRUE(table.hear_packet({table_address(table_peer(), 6)}, "10.0.0.5", local, t0 + 3s).empty());
  EXPECT_EQ(table.peers(), 4u);

  // Lifetimes still end: the forged peers (15 s) first, then the protected ones (60 s).
  (void)table.expire(t0 + 20s);
  EXPECT_TRUE(table.holds(device));
  EXPECT_EQ(table.expire(t0 + 63s).size(), 4u);
  EXPECT_FALSE(table.holds(device));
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
