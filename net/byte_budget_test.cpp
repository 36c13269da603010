#include "net/byte_budget.h"

#include <gtest/gtest.h>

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
// that presses for more and waits. A member within its share that needs room takes the stalled
// holding, never the large request, which keeps its room however long the others press. Only a newcomer that
// holds little may take it (a large request stalled by its sender must not keep small requests out).
TEST(ByteBudget, AMembersRequestPastItsShareIsNeverEvictedByTheOthersCharges) {
  auto budget = ByteBudget::create(1200);
  std::vector<std::string> evicted;
  const auto open = [&](const PeerId& peer, const char* name) {
    return budget->open(
        peer, [&evicted, name] { evicted.emplace_back(name); }, true);
  };
  const PeerId large = some_peer();
  auto request = open(large, "request");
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
  request.set_waiting(true);
  EXPECT_TRUE(b.charge(50));
  EXPECT_EQ(evicted, std::vector<std::string>{"stalled"});
  EXPECT_FALSE(c.charge(50)) << "nothing else may be taken";
  EXPECT_FALSE(c.press(50));
  EXPECT_TRUE(evicted.size() == 1 && !request.evicted());
  EXPECT_EQ(request.bytes(), 400u);
  auto small = open(some_peer(), "small");  // the share is now 240
  EXPECT_TRUE(small.charge(20));
  EXPECT_EQ(evicted, (std::vector<std::string>{"stalled", "request"}));
  EXPECT_LE(budget->peak(), 1200u);
}

// Once the high mark was reached, relief runs each time the high mark's worth came back and when
// what is held falls to the low mark; never without pressure.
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
  ASSERT_TRUE(two.charge(500));
  one.refund(300);
  EXPECT_EQ(reliefs, 0) << "still above the low mark";
  one.refund(200);
  EXPECT_EQ(reliefs, 1) << "the high mark's worth came back (under pressure)";
  two.refund(450);
  EXPECT_EQ(reliefs, 2) << "fell to the low mark";
  two.release();
  EXPECT_EQ(reliefs, 2) << "no pressure since";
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
