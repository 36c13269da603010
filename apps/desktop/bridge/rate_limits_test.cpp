#include "apps/desktop/bridge/rate_limits.h"

#include <gtest/gtest.h>

namespace kitewharf::bridge {
namespace {

int admit_all(RpcRateLimits& limits, std::string_view method, int tries) {
  int admitted = 0;
  for (int i = 0; i < tries; ++i) admitted += limits.check(method) ? 0 : 1;
  return admitted;
}

TEST(RpcRateLimits, SlidingWindowPerMethod) {
  ManualClock clock(1'700'000'000'000);
  RpcRateLimits limits(clock);
  EXPECT_EQ(admit_all(limits, "get_totp", 200), 120);
  EXPECT_EQ(admit_all(limits, "get_entry", 200), 120);  // each method has its own queue
  EXPECT_EQ(admit_all(limits, "consume_browser_fill_ticket", 300), 240);
  EXPECT_EQ(admit_all(limits, "ping", 1000), 1000);
  EXPECT_EQ(limits.check("get_totp"), "rate limit exceeded for method 'get_totp' (max 120/60s)");
  EXPECT_EQ(limits.check("consume_browser_fill_ticket"),
            "rate limit exceeded for method 'consume_browser_fill_ticket' (max 240/60s)");

  // A time equal to now - 60,000 still counts; one millisecond later it has aged out.
  clock.advance_ms(60'000);
  EXPECT_EQ(admit_all(limits, "get_totp", 1), 0);
  clock.advance_ms(1);
  EXPECT_EQ(admit_all(limits, "get_totp", 200), 120);
}

TEST(RpcRateLimits, RefusedRequestsAreNotRecorded) {
  ManualClock clock(1'700'000'000'000);
  RpcRateLimits limits(clock);
  EXPECT_EQ(admit_all(limits, "save_credentials", 30), 30);
  clock.advance_ms(30'000);
  EXPECT_EQ(limits.check("save_credentials"),
            "rate limit exceeded for method 'save_credentials' (max 30/60s)");
  clock.advance_ms(30'001);  // the first thirty have aged out; the refusal left nothing behind
  EXPECT_EQ(admit_all(limits, "save_credentials", 31), 30);
}

TEST(RpcRateLimits, ClockBeforeTheEpochCountsAsZero) {
  ManualClock clock(-5'000);
  RpcRateLimits limits(clock);
  EXPECT_EQ(admit_all(limits, "get_entry", 121), 120);
}

}  // namespace
}  // namespace kitewharf::bridge
