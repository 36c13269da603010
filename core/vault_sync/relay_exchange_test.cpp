/*
 * Runs exchange_with_relay against a relay double whose pages hold a single checkpoint, so three
 * small checkpoints are enough to exercise the backfill. The fixture registers the vault and
 * stores the checkpoints; the tests then compare what a run returns, and in one case the request
 * paths the double recorded, with what the paging should give. One test follows the undisturbed
 * course, the other ends the backfill early in four ways and checks that the run still succeeds
 * with what it had received.
 */
#include "core/vault_sync/relay_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/testing/error_text.h"
#include "core/crypto/hex.h"
#include "core/relay/testing/relay_double.h"
#include "core/sync/checkpoint.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {
namespace {

using records::Bytes;
using relay::testing::RelayDouble;

const Uuid kVault = *Uuid::parse("7a0c4e21-3b5d-4f68-9a1b-2c3d4e5f6071");
const Uuid kDevice = *Uuid::parse("0b7e4a52-5f0c-4a6e-9d2e-3c1f00a1b2c3");
constexpr std::array<std::uint8_t, 32> kKey = {7, 7, 7};

using kitewharf::testing::shown;

// The same timestamp gives the same bytes, so the tests can compare whole encoded checkpoints. The
// signature is filler of 64 bytes; the exchange decodes checkpoints but does not verify them.
Bytes checkpoint_at(std::uint64_t timestamp) {
  sync::Checkpoint cp;
  cp.device_id = kDevice;
  cp.version_vector.entries[kDevice] = timestamp;
  cp.timestamp = timestamp;
  cp.signature.assign(64, 1);
  return sync::encode_checkpoint(cp);
}

class RelayExchangeTest : public ::testing::Test {
 protected:
  // A relay that pages one checkpoint at a time and holds three of kDevice's.
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests dereference client_
    // without checking it.
    ASSERT_TRUE(relay_.running());
    relay::RelayHttpSettings settings;
    settings.request_timeout = std::chrono::milliseconds(5000);
    auto made = relay::new_authed_relay_client(relay_.base_url(), kVault, kKey, settings);
    ASSERT_TRUE(made);
    client_.emplace(std::move(*made));
    auto registered = relay_preflight(*client_);
    ASSERT_TRUE(registered) << shown(registered.error());
    EXPECT_TRUE(*registered);
    // One push per checkpoint, in rising time order, which is the order the tests expect them back
    // in.
    for (std::uint64_t ts : {100, 200, 300}) {
      const std::vector<Bytes> checkpoints{checkpoint_at(ts)};
      ASSERT_TRUE(relay::push_relay_ops(*client_, {}, checkpoints, std::nullopt, {}, {}));
    }
  }

  // Declared ahead of relay_, whose file lies in this directory: members are built in this order
  // and destroyed in reverse.
  kitewharf::testing::TempDir dir_;
  RelayDouble relay_{dir_.path() / "relay.json", 1};
  std::optional<relay::RelayClient> client_;
};

TEST_F(RelayExchangeTest, NothingToPushSendsNoPushAndBackfillPagesThroughEveryCheckpoint) {
  const std::size_t before = relay_.requests().size();
  vault_sync::RelayPushBatch nothing;
  // 50 lies below every stored time, so the first pull brings 100 and the two pages bring 200 and
  // 300.
  nothing.checkpoint_since = {{kDevice.to_string(), 50}};
  auto run = exchange_with_relay(*client_, nothing);
  ASSERT_TRUE(run) << shown(run.error());
  EXPECT_FALSE(run->counters.pushed);
  EXPECT_EQ(run->counters.backfill_pages, 2u);
  EXPECT_EQ(run->pulled.checkpoints,
            (std::vector<Bytes>{checkpoint_at(100), checkpoint_at(200), checkpoint_at(300)}));
  EXPECT_FALSE(run->pulled.checkpoints_has_more);

  // SetUp has already made requests, so this run's are counted and indexed from before.
  const auto seen = relay_.requests();
  ASSERT_EQ(seen.size(), before + 3) << "one pull and two backfill pages, no push";
  const std::string id = kDevice.to_string();
  const auto since_of = [&](std::uint64_t t) {
    // The percent-encoded form of the JSON object {"<id>":t}.
    return "checkpoint_since=%7B%22" + id + "%22%3A" + std::to_string(t) + "%7D";
  };
  EXPECT_NE(seen[before].path.find(since_of(50) + "&checkpoints_only=false"), std::string::npos)
      << seen[before].path;
  EXPECT_NE(seen[before + 1].path.find(since_of(100) + "&checkpoints_only=true"), std::string::npos);
  EXPECT_NE(seen[before + 2].path.find(since_of(200) + "&checkpoints_only=true"), std::string::npos);

  // With something to push, the push goes first and its count comes back.
  vault_sync::RelayPushBatch one;
  one.checkpoints = {checkpoint_at(400)};
  // 300 is the newest time stored so far, so the pull can bring back only the 400 this same run
  // pushed, which shows that the push came first.
  one.checkpoint_since = {{id, 300}};
  auto pushed = exchange_with_relay(*client_, one);
  ASSERT_TRUE(pushed) << shown(pushed.error());
  EXPECT_TRUE(pushed->counters.pushed);
  EXPECT_EQ(pushed->counters.accepted, 1u);
  EXPECT_EQ(pushed->pulled.checkpoints, std::vector<Bytes>{checkpoint_at(400)});
}

TEST_F(RelayExchangeTest, ABackfillThatMeetsABoundEndsAndTheRunKeepsWhatCame) {
  const auto hex = [](std::string_view text) {
    return crypto::hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  const Bytes all[] = {checkpoint_at(100), checkpoint_at(200), checkpoint_at(300)};
  struct Case {
    std::string_view name;
    std::string kind, arg;
    std::size_t max_pages;
    std::size_t kept;  // the first checkpoints received, the relay's first ones in order
    std::uint64_t cut = 0;
    std::size_t max_bytes = kMaxRunCheckpointBytes;
  };
  // A budget the first two checkpoints fill exactly: the second still fits, since the limit is
  // inclusive, and the third finds no room and is counted as cut.
  const std::size_t two_checkpoints = all[0].size() + all[1].size();
  const Case cases[] = {
      // Old checkpoints again and again, has-more set: no cursor moves.
      {"stale pages", "stale_backfill", "-", kMaxBackfillPages, 1},
      {"empty page with has-more", "body", hex(R"({"ops":[],"checkpoints_has_more":true})"),
       kMaxBackfillPages, 1},
      // Every page moves on, but the run may pull only so many.
      {"page cap", "", "", 1, 2},
      // Pages that each move on, but hold more bytes than one run keeps: the third of the
      // relay's three checkpoints goes past a budget of two.
      {"byte budget", "", "", kMaxBackfillPages, 2, 1, two_checkpoints},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.kind.empty()) {
      // The fault matches only backfill requests, so the first pull is answered normally and
      // brings checkpoint 100 in each case.
      ASSERT_TRUE(relay_.fault(c.kind, c.arg, "checkpoints_only=true"));
    }
    // The empty batch pushes nothing and sends no since times, so each case starts from checkpoint
    // 100 with the relay's store unchanged.
    auto run = exchange_with_relay(*client_, {}, c.max_pages, c.max_bytes);
    ASSERT_TRUE(run) << shown(run.error());
    // Two routes lead to this flag: in the first three cases the last reply still says has-more,
    // while under the byte budget the cut checkpoint alone is enough to set it.
    EXPECT_TRUE(run->pulled.cut.checkpoints_left);
    EXPECT_EQ(run->pulled.cut.checkpoints, c.cut);
    // At least, not exactly: a stale page's checkpoints are appended before the lack of progress
    // ends the loop. The check also keeps the iterator range below within bounds.
    ASSERT_GE(run->pulled.checkpoints.size(), c.kept);
    EXPECT_EQ(std::vector<Bytes>(run->pulled.checkpoints.begin(), run->pulled.checkpoints.begin() + c.kept),
              std::vector<Bytes>(std::begin(all), std::begin(all) + c.kept));
    // A fault left in place would spoil the cases after it and the unbounded run at the end.
    ASSERT_TRUE(relay_.clear());
  }
  // Without a bound the three come and nothing is left.
  auto whole = exchange_with_relay(*client_, {});
  // The same relay gives up all three here, so the shortfalls above came from the bounds and
  // faults, not from what it holds.
  ASSERT_TRUE(whole) << shown(whole.error());
  EXPECT_EQ(whole->pulled.checkpoints, std::vector<Bytes>(std::begin(all), std::end(all)));
  EXPECT_FALSE(whole->pulled.cut.checkpoints_left);
}

}  // namespace
}  // namespace kitewharf::vault_sync
