#include "net/byte_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kitewharf::net {
namespace {

PeerId some_peer() { return PeerId::from_public_key(Ed25519Keypair::generate().public_key()); }

// Twelve identities fill a 1200-byte budget with 100 bytes each; a thirteenth asking for its
// share (1200 / 13 = 92) gets it by evicting the largest holding of a peer over its share, and
// the total never passes 1200. A peer asking for more than its share is refused, and so is
// every later charge of an evicted holding.
TEST(ByteBudget, ANewcomerWithinItsShareEvictsThePeersOverTheirsAndTheTotalHolds) {
  auto budget = ByteBudget::create(1200);
  std::vector<int> evicted;
  std::vector<ByteBudget::Holding> holdings;
  for (int i = 0; i < 12; ++i) {
    holdings.push_back(budget->open(some_peer(), [&evicted, i] { evicted.push_back(i); }));
    ASSERT_TRUE(holdings.back().charge(100)) << i;
  }
  EXPECT_EQ(budget->held(), 1200u);
  const PeerId newcomer = some_peer();
  auto greedy = budget->open(newcomer, [] {});
  EXPECT_FALSE(greedy.charge(93)) << "over its share of 92";
  EXPECT_TRUE(evicted.empty());
  EXPECT_TRUE(greedy.charge(92));
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_TRUE(holdings[evicted[0]].evicted());
  EXPECT_EQ(holdings[evicted[0]].bytes(), 0u);
  EXPECT_FALSE(holdings[evicted[0]].charge(1)) << "an evicted holding takes nothing more";
  EXPECT_EQ(budget->held(), 1100u + 92u);
  EXPECT_LE(budget->peak(), 1200u);
  EXPECT_EQ(budget->held_by(newcomer), 92u);
  EXPECT_EQ(budget->evictions(), 1u);
}

// Four members at a share of 300 each: a crowd's stalled upload holds 350, a large request
// that is still arriving 400 (charged last). Another crowd member pressing past its share
// takes the stalled holding, not the larger one that is moving: the request keeps its room.
// (Evicting the largest holder first took the request, and the crowd's next press took back
// whatever the request had taken, until the request lost.)
TEST(ByteBudget, APressEvictsWhatSitsStalledBeforeALargerHoldingThatIsMoving) {
  auto budget = ByteBudget::create(1200);
  std::vector<std::string> evicted;
  const auto open = [&](const char* name) {
    return budget->open(
        some_peer(), [&evicted, name] { evicted.emplace_back(name); }, true);
  };
  auto stalled = open("stalled upload");
  auto idle = open("idle");
  auto request = open("request");
  auto presser = open("presser");
  ASSERT_TRUE(stalled.charge(350));
  ASSERT_TRUE(idle.charge(250));
  ASSERT_TRUE(request.charge(300));
  ASSERT_TRUE(presser.charge(200));
  ASSERT_TRUE(request.charge(100));  // the request's next bytes arrive
  ASSERT_EQ(budget->held(), 1200u);
  EXPECT_FALSE(presser.charge(150)) << "past its share";
  ASSERT_TRUE(presser.press(150));
  EXPECT_EQ(evicted, std::vector<std::string>{"stalled upload"});
  EXPECT_EQ(request.bytes(), 400u);
  EXPECT_EQ(budget->held(), 1000u);
}

// Four members at a share of 300: one of them has a stalled holding of 50 and a request of 400
// that waits for room past its share. Nothing the others do takes the request while it waits
// or while its peer waits on this host (credit held back), however many charges go by: a member
// within its share takes the stalled holding, a press past the share gets nothing, and a
// newcomer within its share takes room from the others over theirs. Only once its sender
// stalls (credit granted, nothing sent for a round) does the request go like any other.
TEST(ByteBudget, AWaitingRequestIsNeverEvictedWhileHeldBackOnlyOnceItsSenderStalls) {
  auto budget = ByteBudget::create(1200);
  std::vector<std::string> evicted;
  const auto open = [&](const PeerId& peer, const char* name) {
    return budget->open(
        peer, [&evicted, name] { evicted.emplace_back(name); }, true);
  };
  const PeerId large = some_peer();
  auto request = open(large, "request");
  bool credit_held_back = false;
  request.set_held_back([&credit_held_back] { return credit_held_back; });
  auto stalled = open(large, "stalled");
  auto a = open(some_peer(), "a");
  auto b = open(some_peer(), "b");
  auto c = open(some_peer(), "c");
  ASSERT_TRUE(request.charge(400));  // charged least recently of all
  ASSERT_TRUE(stalled.charge(50));
  ASSERT_TRUE(a.charge(240));
  ASSERT_TRUE(b.charge(250));
  ASSERT_TRUE(c.charge(260));
  ASSERT_EQ(budget->held(), 1200u);
  EXPECT_FALSE(request.press(100)) << "no one else is past the share: it waits";
  EXPECT_EQ(budget->in_line(), 1u);
  request.set_waiting(true);
  EXPECT_TRUE(b.charge(50));
  EXPECT_EQ(evicted, std::vector<std::string>{"stalled"});
  EXPECT_FALSE(c.charge(50)) << "past its share";
  EXPECT_FALSE(c.press(50)) << "nothing else may be taken";
  // The request's read now waits for credit the receive budget holds back: the others' charges
  // go by (more than a round), and a newcomer within its share (240) needs room.
  request.set_waiting(false);
  credit_held_back = true;
  for (int i = 0; i < 10; ++i) {
    b.refund(10);
    ASSERT_TRUE(b.charge(10));
  }
  auto small = open(some_peer(), "small");
  EXPECT_TRUE(small.charge(20));
  EXPECT_FALSE(request.evicted()) << "taken while held back by this host";
  EXPECT_EQ(evicted, (std::vector<std::string>{"stalled", "c"}));
  // Its sender stops while it has credit: the next charge that needs room takes it.
  credit_held_back = false;
  EXPECT_TRUE(small.charge(250));
  EXPECT_TRUE(request.evicted());
  EXPECT_EQ(budget->in_line(), 0u);
  EXPECT_LE(budget->peak(), 1200u);
}

// Three members' waiting requests of 150, a stranger's filler of 250 and an excess of 300
// share 1000 (200 each). The first request to ask past its share takes the turn and the
// excess's room; while its peer waits on this host the second waits in line and is refused even
// with room free, so that it stays within its share (250 now); a peer has one place in line.
// Once the first moves on credit it has, the second may ask, and the third once the second is
// done.
TEST(ByteBudget, WaitingRequestsGoPastTheirSharesOneAtATimeInTurn) {
  auto budget = ByteBudget::create(1000);
  int evictions = 0;
  const auto waiting = [&](const PeerId& peer, const bool* held_back) {
    auto h = budget->open(
        peer, [&evictions] { ++evictions; }, true);
    h.set_held_back([held_back] { return *held_back; });
    return h;
  };
  bool first_held_back = true;
  const bool never = false;
  const PeerId second_peer = some_peer();
  auto first = waiting(some_peer(), &first_held_back);
  auto second = waiting(second_peer, &never);
  auto second_too = waiting(second_peer, &never);
  auto third = waiting(some_peer(), &never);
  auto excess = budget->open(some_peer(), [&evictions] { ++evictions; });
  auto filler = budget->open(some_peer(), [&evictions] { ++evictions; });
  ASSERT_TRUE(first.charge(150));
  ASSERT_TRUE(second.charge(150));
  ASSERT_TRUE(third.charge(150));
  ASSERT_TRUE(excess.charge(300));
  ASSERT_TRUE(filler.charge(250));
  ASSERT_TRUE(first.press(100));
  EXPECT_TRUE(excess.evicted());
  EXPECT_FALSE(second.press(150)) << "not its turn, though room is free";
  EXPECT_FALSE(second_too.press(120)) << "its peer's other holding stays within the share";
  EXPECT_FALSE(third.charge(150));
  EXPECT_EQ(budget->in_line(), 3u) << "the first, the second, the third; one place per peer";
  EXPECT_EQ(budget->held(), 800u);
  first_held_back = false;  // its peer sends on the credit it has
  EXPECT_TRUE(second.press(150)) << "the first no longer asks";
  EXPECT_FALSE(third.charge(150)) << "the second's turn";
  EXPECT_EQ(budget->in_line(), 3u);
  second.release();
  EXPECT_TRUE(third.press(150)) << "its turn once the second is done";
  EXPECT_EQ(evictions, 1);
  EXPECT_LE(budget->peak(), 1000u);
}

// Four members' messages of 900 each into a budget of 1000. Each asks before it reads. The
// first, alone, is within its share: room for all of it is kept. The second, past its share,
// is first in line: it begins with what is free and takes the rest in its turn as it reads;
// the third waits in line holding nothing, and the second message of the third's peer is
// refused (one message of a peer waits in line at a time). So nothing a turn needs is held by
// a request waiting behind it (had each read its share first, 250 each held by requests in
// line, the turn had nothing to take and the line stood still). Nobody evicts the first while
// it moves; a message within its share begins where it fits, taking only the room kept for a
// peer past its share (a claim keeps nothing past the share); and when the senders stall,
// their kept room and the turn go on after kMovingFor, even while nothing else charges.
// Nothing is evicted and the total holds.
TEST(ByteBudget, MessagesBeginWhereTheyFitAndTheWaitingHoldNothing) {
  using Begin = ByteBudget::Holding::Begin;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto budget = ByteBudget::create(1000, [&now] { return now; });
  int evictions = 0;
  const bool never = false;
  const auto waiting = [&](const PeerId& peer) {
    auto h = budget->open(
        peer, [&evictions] { ++evictions; }, true);
    h.set_held_back([&never] { return never; });
    return h;
  };
  const PeerId third_peer = some_peer();
  auto first = waiting(some_peer());
  auto second = waiting(some_peer());
  auto third = waiting(third_peer);
  auto third_again = waiting(third_peer);
  auto small = waiting(some_peer());
  ASSERT_EQ(first.may_begin(900), Begin::Now);
  ASSERT_EQ(second.may_begin(900), Begin::Now) << "first in line, with the 100 that are free";
  EXPECT_EQ(third.may_begin(900), Begin::Wait);
  EXPECT_EQ(third_again.may_begin(900), Begin::Refused) << "its peer holds its place with another";
  EXPECT_EQ(budget->in_line(), 2u) << "the second, whose turn it is, and the third";
  EXPECT_EQ(small.may_begin(200), Begin::Now) << "within its share: the room the first keeps past its share";
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(first.press(100)) << "its kept room takes piece " << i;
  EXPECT_FALSE(first.press(100)) << "past what is kept for it, the rest waits for room";
  ASSERT_TRUE(second.charge(100));
  EXPECT_FALSE(second.press(100)) << "the first's room is kept while it moves";
  first.finished();
  first.release();  // the request is taken
  EXPECT_TRUE(second.press(100)) << "in its turn, beside the small one";
  EXPECT_EQ(budget->held(), 200u);
  now += ByteBudget::kMovingFor / 2;
  EXPECT_EQ(third.may_begin(900), Begin::Wait) << "the second sent a moment ago";
  now += ByteBudget::kMovingFor;
  EXPECT_EQ(third.may_begin(900), Begin::Now) << "the second's sender stalled: the third's turn";
  EXPECT_EQ(budget->in_line(), 1u) << "the third stays first in line until it is read";
  EXPECT_EQ(evictions, 0);
  EXPECT_LE(budget->peak(), 1000u);
}

// Three members' requests of 300 fill 900 and wait in line past their shares. A newcomer within
// its share (225 now) that finds nothing else takes what waits in line past the shrunken share
// while its peer sends nothing more: not the last in line, whose peer waits on this host, but
// the one before it; the first in line keeps its room and its turn.
TEST(ByteBudget, ANewcomerTakesFromTheLineOnlyWhatItsPeerNoLongerSends) {
  auto budget = ByteBudget::create(900);
  std::vector<std::string> evicted;
  const auto waiting = [&](const char* name, bool held_back) {
    auto h = budget->open(
        some_peer(), [&evicted, name] { evicted.emplace_back(name); }, true);
    h.set_held_back([held_back] { return held_back; });
    return h;
  };
  auto first = waiting("first", false);
  auto second = waiting("second", false);
  auto last = waiting("last", true);
  for (auto* h : {&first, &second, &last}) ASSERT_TRUE(h->charge(300));
  for (auto* h : {&first, &second, &last}) {
    EXPECT_FALSE(h->press(100));
    h->set_waiting(true);
  }
  ASSERT_EQ(budget->in_line(), 3u);
  auto newcomer = budget->open(
      some_peer(), [] {}, true);
  EXPECT_TRUE(newcomer.charge(100));
  EXPECT_EQ(evicted, std::vector<std::string>{"second"});
  EXPECT_EQ(budget->in_line(), 2u);
  EXPECT_LE(budget->peak(), 900u);
}

// A device's request and its answer to a request of ours arrive together while strangers hold a
// little each, so that both are past the device's share of the host's 80 MiB (5 MiB beside 15
// strangers, 811 KiB beside 100). Whichever came first begins in its turn; the other waits,
// holding nothing, however often it asks, and begins once the first is read; both are read in
// full and nothing is evicted. A second message of the kind that waits is still refused, so
// that a crowd's many messages do not wait on the host. (Before: the second of the two was
// refused, its stream reset.)
TEST(ByteBudget, ADevicesRequestAndItsAnswerToOursBothWaitWhateverStrangersHold) {
  using Begin = ByteBudget::Holding::Begin;
  using Message = ByteBudget::Message;
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
  struct Case {
    const char* name;
    int strangers;
    std::size_t each;
    Message first;
    std::size_t first_bytes, second_bytes;
  };
  const Case cases[] = {
      {"15 strangers of 256 KiB, the request first", 15, 256 * kKiB, Message::Request, 8 * kMiB, 2 * kMiB},
      {"15 strangers of 256 KiB, the answer first", 15, 256 * kKiB, Message::Answer, 8 * kMiB, 8 * kMiB},
      {"100 strangers of 4 KiB, the request first", 100, 4 * kKiB, Message::Request, 2 * kMiB, 8 * kMiB},
      {"100 strangers of 4 KiB, the answer first", 100, 4 * kKiB, Message::Answer, 2 * kMiB, 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto budget = ByteBudget::create(80 * kMiB, [&now] { return now; });
    int evictions = 0;
    std::vector<ByteBudget::Holding> crowd;
    for (int i = 0; i < c.strangers; ++i) {
      crowd.push_back(budget->open(some_peer(), [&evictions] { ++evictions; }));
      ASSERT_TRUE(crowd.back().charge(c.each));
    }
    const PeerId device = some_peer();
    bool held_back = true;  // its unread bytes wait on this host
    const auto message = [&](Message kind) {
      auto h = budget->open(
          device, [&evictions] { ++evictions; }, true, kind);
      h.set_held_back([&held_back] { return held_back; });
      return h;
    };
    const Message second_kind = c.first == Message::Request ? Message::Answer : Message::Request;
    auto first = message(c.first);
    auto second = message(second_kind);
    // Read as the stream reader reads: in pieces, each charged before it is taken, time moving.
    const auto read = [&](ByteBudget::Holding& h, std::size_t bytes) {
      for (std::size_t done = 0; done < bytes; done += 64 * kKiB) {
        now += std::chrono::milliseconds(1);
        if (!h.press(std::min(64 * kKiB, bytes - done))) return false;
      }
      return true;
    };
    ASSERT_EQ(first.may_begin(c.first_bytes), Begin::Now);
    EXPECT_EQ(second.may_begin(c.second_bytes), Begin::Wait) << "its peer's other message waits beside it";
    auto another = message(second_kind);
    EXPECT_EQ(another.may_begin(c.second_bytes), Begin::Refused) << "one waiting message of each kind";
    another.release();
    ASSERT_TRUE(read(first, c.first_bytes / 2));
    EXPECT_EQ(second.may_begin(c.second_bytes), Begin::Wait) << "asked again while the first is read";
    ASSERT_TRUE(read(first, c.first_bytes - c.first_bytes / 2)) << "the first is read in full";
    first.finished();
    ASSERT_EQ(second.may_begin(c.second_bytes), Begin::Now) << "the first is read: the second's turn";
    EXPECT_TRUE(read(second, c.second_bytes)) << "the second is read in full";
    second.finished();
    EXPECT_EQ(budget->held_by(device), c.first_bytes + c.second_bytes);
    EXPECT_EQ(evictions, 0);
    EXPECT_LE(budget->peak(), 80 * kMiB);
  }
}

// Relief runs when the high mark is reached, then each time the high mark's worth came back and
// when what is held falls to the low mark; never without pressure.
TEST(ByteBudget, ReliefRunsAsBytesComeBackAndWhenThePressureEnds) {
  auto budget = ByteBudget::create(1000);
  int reliefs = 0;
  budget->set_relief(500, 100, [&reliefs] { ++reliefs; });
  auto one = budget->open(some_peer(), [] {});
  auto two = budget->open(some_peer(), [] {});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(one.charge(400));
    one.refund();
  }
  EXPECT_EQ(reliefs, 0) << "the high mark was never reached";
  ASSERT_TRUE(one.charge(500));
  EXPECT_EQ(reliefs, 1) << "the pressure began";
  ASSERT_TRUE(two.charge(500));
  one.refund(300);
  EXPECT_EQ(reliefs, 1) << "still above the low mark";
  one.refund(200);
  EXPECT_EQ(reliefs, 2) << "the high mark's worth came back (under pressure)";
  two.refund(450);
  EXPECT_EQ(reliefs, 3) << "fell to the low mark";
  two.release();
  EXPECT_EQ(reliefs, 3) << "no pressure since";
}

TEST(ByteBudget, AnythingFitsAnEmptyBudgetAndEverythingComesBack) {
  auto budget = ByteBudget::create(100);
  const PeerId peer = some_peer();
  {
    auto alone = budget->open(peer, [] {});
    EXPECT_TRUE(alone.charge(500)) << "one item alone always fits";
    auto second = budget->open(peer, [] {});
    EXPECT_FALSE(second.charge(1)) << "the same peer is over its share";
    alone.refund();
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_TRUE(second.charge(100));
    EXPECT_TRUE(alone.charge(0));
  }
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->held_by(peer), 0u);
  EXPECT_EQ(budget->peak(), 500u);
}

}  // namespace
}  // namespace kitewharf::net
