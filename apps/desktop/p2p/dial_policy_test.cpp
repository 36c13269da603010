// The daemon's dial and log rules on an injected time: how often one address is dialed, the
// backoff after failures, the shared budget of peers not known as devices, and the log rate.

#include "apps/desktop/p2p/dial_policy.h"

#include <gtest/gtest.h>

namespace kitewharf::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

DialPolicy::Target unknown_target(const std::string& address, const std::string& ip = "10.0.0.4",
                                  const std::string& peer = "x") {
  return {address, ip, peer, false};
}

// Forged answers name one third host under a new peer id each, as fast as they like: over
// ten minutes it is dialed at most three times a minute, and after failures in a row ever less.
TEST(DialPolicy, OneAddressIsDialedAFewTimesAMinuteWhoeverIsSaidToLiveThere) {
  DialPolicy policy({.unknown_rate = 1000, .unknown_burst = 1000});
  const auto t0 = Clock::now();
  std::vector<Clock::time_point> dials;
  for (int ms = 0; ms < 600'000; ms += 100) {
    const auto now = t0 + std::chrono::milliseconds(ms);
    const auto target = unknown_target("/ip4/10.0.0.4/tcp/22", "10.0.0.4", "fake" + std::to_string(ms));
    if (!policy.try_start(target, now)) continue;
    dials.push_back(now);
    policy.finish(target, false, now + 50ms);
  }
  ASSERT_GE(dials.size(), 3u);
  for (std::size_t i = 3; i < dials.size(); ++i) EXPECT_GE(dials[i] - dials[i - 3], 60s) << "dial " << i;
  // Backoff 5, 10, 20, 40, then 60 s: 14 or so dials in ten minutes, not 30.
  EXPECT_LE(dials.size(), 14u);
  // A dial that connects clears the backoff; the window still holds.
  const auto later = t0 + 700s;
  const auto target = unknown_target("/ip4/10.0.0.4/tcp/22");
  ASSERT_TRUE(policy.try_start(target, later));
  policy.finish(target, true, later);
  EXPECT_TRUE(policy.try_start(target, later + 1s));
  policy.finish(target, true, later + 1s);
  EXPECT_TRUE(policy.try_start(target, later + 2s));
  policy.finish(target, true, later + 2s);
  EXPECT_FALSE(policy.try_start(target, later + 3s)) << "three in the window";
}

TEST(DialPolicy, UnknownPeersShareABoundedBudget) {
  DialPolicy policy({.unknown_rate = 2.0, .unknown_burst = 4, .max_unknown_in_flight = 3});
  const auto t0 = Clock::now();
  auto target = [](int i) {
    return unknown_target("/ip4/10.0.1." + std::to_string(i) + "/tcp/1", "10.0.1." + std::to_string(i));
  };
  // Three at once (the in-flight cap), the fourth waits for one to end.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(policy.try_start(target(i), t0)) << i;
  EXPECT_FALSE(policy.try_start(target(3), t0));
  policy.finish(target(0), false, t0);
  EXPECT_TRUE(policy.try_start(target(3), t0));
  policy.finish(target(3), false, t0);
  // The burst of four is spent: the next token comes after half a second.
  EXPECT_FALSE(policy.try_start(target(4), t0 + 100ms));
  EXPECT_TRUE(policy.try_start(target(4), t0 + 600ms));
  // One dial under way per remote IP address: a silent host holds one slot only.
  policy.finish(target(1), false, t0 + 600ms);
  policy.finish(target(2), false, t0 + 600ms);
  policy.finish(target(4), false, t0 + 600ms);
  const auto later = t0 + 10s;
  EXPECT_TRUE(policy.try_start(unknown_target("/ip4/10.0.2.1/tcp/1", "10.0.2.1"), later));
  EXPECT_FALSE(policy.try_start(unknown_target("/ip4/10.0.2.1/tcp/2", "10.0.2.1"), later));
  EXPECT_TRUE(policy.try_start(unknown_target("/ip4/10.0.2.2/tcp/1", "10.0.2.2"), later));
  // Over a minute of steady demand: about two dials a second, plus the burst.
  DialPolicy steady({.unknown_rate = 2.0, .unknown_burst = 4});
  int started = 0;
  for (int ms = 0; ms < 60'000; ms += 10) {
    const auto t = unknown_target("/ip4/10.1.0.1/tcp/" + std::to_string(ms),
                                  "10.1." + std::to_string(ms % 200) + ".1", "forged" + std::to_string(ms));
    if (steady.try_start(t, t0 + std::chrono::milliseconds(ms))) {
      ++started;
      steady.finish(t, false, t0 + std::chrono::milliseconds(ms));
    }
  }
  EXPECT_LE(started, 2 * 60 + 4 + 1);
  EXPECT_GE(started, 2 * 60 - 1);
  EXPECT_LE(steady.addresses_remembered(), 1024u);
}

// Answers that name one peer's id with ever new addresses, known device or not: its dials start
// a burst at once (so that the address it answers at is found among the claimed ones), then at
// the peer's own rate, never at the rate of the claims.
TEST(DialPolicy, OnePeersDialsStayWithinItsOwnRateWhateverAddressesItIsGiven) {
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known ? "known device" : "unknown peer");
    DialPolicy policy(
        {.unknown_rate = 1000, .unknown_burst = 1000, .per_peer_rate = 1.0, .per_peer_burst = 8});
    const auto t0 = Clock::now();
    int at_once = 0, started = 0;
    for (int ms = 0; ms < 60'000; ms += 10) {
      const DialPolicy::Target t{"/ip4/10.2.0.1/tcp/" + std::to_string(ms),
                                 "10.2." + std::to_string(ms % 200) + ".1", "claimed", known};
      if (!policy.try_start(t, t0 + std::chrono::milliseconds(ms))) continue;
      ++started;
      if (ms == 0) at_once = 1;
      policy.finish(t, false, t0 + std::chrono::milliseconds(ms));
    }
    EXPECT_EQ(at_once, 1);
    EXPECT_LE(started, 60 + 8 + 1);
    EXPECT_GE(started, 60 + 8 - 1);
    // Another peer is not held back by it.
    EXPECT_TRUE(policy.try_start({"/ip4/10.3.0.1/tcp/1", "10.3.0.1", "other", known}, t0 + 60s));
  }
}

// A device of the vault is dialed on its own count: forged peers at its address, or a spent
// unknown budget, do not hold it back.
TEST(DialPolicy, AKnownDeviceIsNotHeldBackByForgedPeersAtItsAddress) {
  DialPolicy policy({.unknown_rate = 1.0, .unknown_burst = 1});
  const auto t0 = Clock::now();
  const std::string address = "/ip4/10.0.0.2/tcp/4001";
  for (int i = 0; i < 3; ++i) {
    const auto fake = unknown_target(address, "10.0.0.2", "fake" + std::to_string(i));
    if (policy.try_start(fake, t0 + std::chrono::seconds(i)))
      policy.finish(fake, false, t0 + std::chrono::seconds(i));
  }
  EXPECT_FALSE(policy.try_start(unknown_target(address, "10.0.0.2", "another"), t0 + 3s));
  const DialPolicy::Target device{address, "10.0.0.2", "device", true};
  EXPECT_TRUE(policy.try_start(device, t0 + 3s));
  policy.finish(device, false, t0 + 3s);
  EXPECT_FALSE(policy.try_start(device, t0 + 4s)) << "its own backoff still holds";
  EXPECT_TRUE(policy.try_start(device, t0 + 8s));
}

TEST(LogLimiter, AKindIsPrintedInBurstsAndThenAtItsPace) {
  LogLimiter limiter(3, 2s);
  const auto t0 = Clock::now();
  std::size_t left_out = 0;
  int printed = 0;
  for (int i = 0; i < 1000; ++i)
    printed += limiter.admit("P2P: sync with {} failed: {}", t0 + 1ms * i, left_out);
  EXPECT_EQ(printed, 3);
  // Another kind has its own budget.
  EXPECT_TRUE(limiter.admit("P2P: sync rejected by {}: {}", t0 + 1s, left_out));
  EXPECT_EQ(left_out, 0u);
  // The next line of the first kind tells how many were left out before it.
  EXPECT_FALSE(limiter.admit("P2P: sync with {} failed: {}", t0 + 1500ms, left_out));
  ASSERT_TRUE(limiter.admit("P2P: sync with {} failed: {}", t0 + 2500ms, left_out));
  EXPECT_EQ(left_out, 998u);
  // Six minutes of one line every 10 ms: one line every 2 s.
  printed = 0;
  for (int i = 0; i < 36'000; ++i)
    printed += limiter.admit("P2P: build request for {}: {}", t0 + 10s + 10ms * i, left_out);
  EXPECT_LE(printed, 3 + 360 / 2 + 1);
}

}  // namespace
}  // namespace kitewharf::p2p
