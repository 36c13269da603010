// The breach check against a loopback HTTPS double of the range service (a real libcurl
// client, TLS verified against a certificate the test makes).

#include "core/audit/breach_check.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/audit/testing/candidates.h"
#include "core/audit/testing/range_double.h"
#include "testing/temp_dir.h"

namespace kitewharf::audit {
namespace {

using namespace std::chrono_literals;
using testing::candidates_of;
using testing::id_of;
using testing::LoopbackCertificate;
using testing::RangeDouble;

using testing::sha1_hex;
std::string prefix_of(std::string_view password) { return sha1_hex(password).substr(0, 5); }
std::string suffix_of(std::string_view password) { return sha1_hex(password).substr(5); }

std::vector<std::optional<std::string>> distinct_passwords(int n) {
  std::vector<std::optional<std::string>> out;
  for (int i = 0; i < n; ++i) out.emplace_back("distinct-password-" + std::to_string(i));
  return out;
}

class BreachCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback only: an inherited proxy setting must not carry the requests elsewhere.
    ::setenv("no_proxy", "127.0.0.1", 1);
    folder_ = new kitewharf::testing::TempDir("kw-breach-");
    trusted_ = testing::make_loopback_certificate(folder_->path(), "trusted");
    untrusted_ = testing::make_loopback_certificate(folder_->path(), "untrusted");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(trusted_ && untrusted_) << "the openssl tool could not make a certificate";
  }

  static RangeDouble start(const std::string& mode, const std::map<std::string, std::string>& replies = {},
                           double delay_seconds = 0) {
    return RangeDouble(*trusted_, folder_->path(), mode, replies, delay_seconds);
  }
  static BreachService service_of(const RangeDouble& range) {
    return {range.base_url(), trusted_->cert.string()};
  }

  static inline kitewharf::testing::TempDir* folder_ = nullptr;
  static inline std::optional<LoopbackCertificate> trusted_;
  static inline std::optional<LoopbackCertificate> untrusted_;
};

// Bounds for checks whose lookups all answer or fail at once: generous, so that a loaded
// machine's slow accept or TLS handshake is not taken for a time-out. The time-out cases set
// their own.
constexpr BreachCheckConfig kQuick{4, 60s, 10s, 20s};

TEST_F(BreachCheck, OneRequestPerDistinctPasswordCarryingOnlyThePrefix) {
  const std::string shared = "correct horse battery staple";
  const std::string clean = "a password nobody has seen";
  std::vector<std::optional<std::string>> passwords(10, shared);
  passwords.emplace_back(clean);
  passwords.emplace_back(std::nullopt);
  RangeDouble range = start("answer", {{prefix_of(shared), "0018A45C4D1DEF81644B54AB7F969B88D65:2\r\n" +
                                                               suffix_of(shared) + ":1234\r\n"}});
  ASSERT_TRUE(range.running());
  const auto candidates = candidates_of(passwords);

  const auto outcome = check_breached_passwords(candidates, kQuick, service_of(range));
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_TRUE(outcome.complete);
  EXPECT_EQ(outcome.total_count, 2u);
  EXPECT_EQ(outcome.checked_count, 2u);
  EXPECT_EQ(outcome.failed_count, 0u);
  std::vector<BreachedEntry> want;
  for (std::uint8_t i = 0; i < 10; ++i) want.push_back({id_of(i), testing::title_of(i), 1234});
  EXPECT_EQ(outcome.breached, want) << "the ten sharers together, in candidate order";

  auto paths = range.paths();
  std::sort(paths.begin(), paths.end());
  auto want_paths = std::vector<std::string>{"/range/" + prefix_of(shared), "/range/" + prefix_of(clean)};
  std::sort(want_paths.begin(), want_paths.end());
  EXPECT_EQ(paths, want_paths) << "one request per distinct password, and only 5 digits of its digest";
}

TEST_F(BreachCheck, NothingToCheckSendsNoRequest) {
  RangeDouble range = start("answer");
  ASSERT_TRUE(range.running());

  const auto none =
      check_breached_passwords(candidates_of({std::nullopt, std::nullopt}), kQuick, service_of(range));
  EXPECT_TRUE(none.complete);
  EXPECT_EQ(none.error, std::nullopt);
  EXPECT_EQ(none.total_count, 0u);

  const auto zero =
      check_breached_passwords(candidates_of({"a", "b", "a"}), {4, 0s, 2s, 5s}, service_of(range));
  EXPECT_FALSE(zero.complete);
  EXPECT_EQ(zero.error, "HIBP check timed out before starting");
  EXPECT_EQ(zero.total_count, 2u);
  EXPECT_EQ(zero.checked_count + zero.failed_count, 0u);

  // A budget shorter than one request time-out: no request could finish in time.
  const auto short_budget =
      check_breached_passwords(candidates_of({"a", "b"}), {4, 2s, 1s, 5s}, service_of(range));
  EXPECT_FALSE(short_budget.complete);
  EXPECT_EQ(short_budget.error, "HIBP check timed out after checking 0 of 2 unique passwords");

  EXPECT_TRUE(range.paths().empty());
}

TEST_F(BreachCheck, FailedLookupsAreReportedNotThrown) {
  struct Case {
    std::string name;
    std::optional<std::string> mode;  // nullopt: nothing listens on the port
    std::string want_prefix;
    bool untrusted = false;
  };
  const Case cases[] = {
      {"refused port", std::nullopt, "HIBP request failed: "},
      {"error status", "status:503", "HIBP request failed: HTTP status 503"},
      {"redirects are not followed", "status:302", "HIBP request failed: HTTP status 302"},
      {"certificate not trusted: TLS verification is on", "answer",
       "HIBP request failed: SSL certificate problem", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BreachService service;
    std::optional<RangeDouble> range;
    if (c.mode) {
      range.emplace(c.untrusted ? *untrusted_ : *trusted_, folder_->path(), *c.mode);
      ASSERT_TRUE(range->running());
      service = service_of(*range);
    } else {
      service = {"https://127.0.0.1:" + std::to_string(testing::unused_loopback_port()),
                 trusted_->cert.string()};
    }
    const auto outcome = check_breached_passwords(candidates_of({"one", "two", "one"}), kQuick, service);
    EXPECT_FALSE(outcome.complete);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->rfind(c.want_prefix, 0), 0u) << *outcome.error;
    EXPECT_EQ(outcome.failed_count, 2u);
    EXPECT_EQ(outcome.checked_count, 0u);
    EXPECT_TRUE(outcome.breached.empty());
  }
}

TEST_F(BreachCheck, OneBadReplyAmongGoodOnes) {
  auto passwords = distinct_passwords(6);
  const std::string bad = *passwords[3];
  std::map<std::string, std::string> replies;
  replies[prefix_of(bad)] = suffix_of(bad) + ":lots\n";
  replies[prefix_of(*passwords[1])] = suffix_of(*passwords[1]) + ":3\n";
  RangeDouble range = start("answer", replies);
  ASSERT_TRUE(range.running());

  const auto outcome = check_breached_passwords(candidates_of(passwords), kQuick, service_of(range));
  EXPECT_EQ(outcome.error, "parse count: invalid digit found in string")
      << "the failure, not the time-out text";
  EXPECT_EQ(outcome.failed_count, 1u);
  EXPECT_EQ(outcome.checked_count, 5u);
  EXPECT_FALSE(outcome.complete);
  EXPECT_EQ(outcome.breached, (std::vector<BreachedEntry>{{id_of(1), testing::title_of(1), 3}}));
}

TEST_F(BreachCheck, ADeadlineBeyondTheClockFallsBackToFiveMinutes) {
  RangeDouble range = start("answer");
  ASSERT_TRUE(range.running());
  ManualClock clock;
  clock.advance(std::chrono::nanoseconds::max() - 400s);  // a budget of "forever" cannot be added
  const auto outcome = check_breached_passwords(
      candidates_of({"a", "b"}), {4, std::chrono::nanoseconds::max(), 2s, 5s}, service_of(range), clock);
  EXPECT_TRUE(outcome.complete) << outcome.error.value_or("");
  EXPECT_EQ(range.paths().size(), 2u);
}

TEST_F(BreachCheck, AReplyOverTheSizeLimitIsNotRead) {
  const std::string password = "big reply";
  RangeDouble range = start("answer", {{prefix_of(password), std::string(kMaxRangeReplyBytes + 1, 'A')}});
  ASSERT_TRUE(range.running());
  const auto outcome = check_breached_passwords(candidates_of({password}), kQuick, service_of(range));
  EXPECT_EQ(outcome.error, "HIBP read failed: the reply is larger than 10485760 bytes");
  EXPECT_EQ(outcome.failed_count, 1u);
}

TEST_F(BreachCheck, AServiceThatNeverAnswersEndsWithinTheBudget) {
  RangeDouble range = start("silent");
  ASSERT_TRUE(range.running());
  const BreachCheckConfig config{2, 2500ms, 1s, 1s};
  const auto started = std::chrono::steady_clock::now();
  const auto outcome =
      check_breached_passwords(candidates_of(distinct_passwords(8)), config, service_of(range));
  const auto took = std::chrono::steady_clock::now() - started;

  // Every request ends by its own time-out, so the check ends (a request without one would
  // wait on the silent service for ever); the bound only tells that from a hang, with room for
  // a loaded machine, whose slowness can only make the requests fewer.
  EXPECT_LT(took, config.budget + 30s);
  EXPECT_FALSE(outcome.complete);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->rfind("HIBP request failed: ", 0), 0u) << *outcome.error;
  // Two workers, 1 s per request, 2.5 s: each worker starts requests at about 0 s and 1 s and
  // none at 2 s, where less than a request's time-out is left (starting one there would make
  // six): two requests each at most, whatever the machine's speed.
  EXPECT_GE(outcome.failed_count, 2u);
  EXPECT_LE(outcome.failed_count, 4u) << "no request may start that could outlive the budget";
  EXPECT_EQ(outcome.checked_count, 0u);
}

TEST_F(BreachCheck, WorkerThreadsAreCapped) {
  struct Case {
    std::uint64_t workers;
    int passwords;
    int want_most;  // the most requests the double may see at once
  };
  const Case cases[] = {{0, 3, 1}, {100, 3, 3}, {100, 24, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    RangeDouble range = start("answer", {}, 0.3);
    ASSERT_TRUE(range.running());
    const auto outcome = check_breached_passwords(candidates_of(distinct_passwords(c.passwords)),
                                                  {c.workers, 60s, 10s, 20s}, service_of(range));
    EXPECT_TRUE(outcome.complete) << outcome.error.value_or("");
    EXPECT_EQ(outcome.checked_count, static_cast<std::uint64_t>(c.passwords));
    const int most = range.max_concurrent();
    EXPECT_LE(most, c.want_most);
    if (c.want_most == 1) {
      EXPECT_EQ(most, 1);
    } else {
      EXPECT_GE(most, 2) << "the workers run side by side";
    }
  }
}

}  // namespace
}  // namespace kitewharf::audit
