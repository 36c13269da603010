/*
 * Checks the session table against a clock moved by hand: lifetime arithmetic, the expiry
 * boundary, both limits, and the order in which operations refuse. The fixture's store reads now_
 * as its time, so a test moves time by assigning to it. The answer overloads turn results into
 * short texts, which lets tables of steps be compared with what they should answer. Ids and tokens
 * are random, so tests take them from what create returned. The last test compares error codes and
 * texts and needs no store.
 */
#include "core/pair/pair_session_store.h"

#include "core/pair/testing/session_error_cases.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kitewharf::pair {
namespace {

// A fixed start makes expiry times exact sums: a session from a plain create ends at kStoreStart +
// 300000.
constexpr std::uint64_t kStoreStart = 1'700'000'000'000;

// GoogleTest builds a new fixture for each test, so every table starts empty and the size checks
// can use exact counts.
class PairSessionStoreTest : public ::testing::Test {
 protected:
  records::PairSessionCreateResponse create(const Uuid& vault, std::uint64_t ttl_ms = 300000) {
    auto created = store_->create_pair_session(vault, host_device_, "host-msg", "challenge", ttl_ms);
    // EXPECT, because ASSERT leaves with a bare return, which a function that returns a value
    // can't have.
    EXPECT_TRUE(created.has_value()) << format_pair_session_error(created.error());
    return *created;
  }
  // The device id is new at each call, so two payloads with the same tag still differ. Plain words
  // do for the other fields because the store doesn't decode them.
  records::PairClientAuthPayload auth(std::string tag = "a") {
    return {"spake-" + tag, Uuid::random_v4(os_random()), "exchange", "signing", "proof"};
  }

  std::uint64_t now_ = kStoreStart;
  // The lambda captures the fixture and not the number, so the store's next call sees a new now_.
  std::shared_ptr<PairSessionStore> store_ = new_pair_session_store([this] { return now_; });
  Uuid vault_ = Uuid::random_v4(os_random());
  Uuid host_device_ = Uuid::random_v4(os_random());
};

// What one step answered: "ok", the refusal's code, or the bundle outcome ("ready:<bundle>").
template <class T>
std::string answer(const PairSessionResult<T>& result) {
  // Join info, submit, confirm and upload results land here. The overloads below are plain
  // functions, which win over a template on an equal match.
  if (!result) return std::string(result.error().code());
  return "ok";
}
// Refusals and outcomes both become text: a wrong join token gives the error's code
// "unauthorized", while a missing session gives the status "expired".
std::string answer(const PairSessionResult<PairBundleOutcome<std::string>>& result) {
  if (!result) return std::string(result.error().code());
  std::string text(pair_bundle_status_text(result->status));
  return result->status == PairBundleStatus::Ready ? text + ":" + result->bundle : text;
}
// The flags follow in a fixed order: after both confirmations it reads "auth host join", and after
// a host confirmation and a rejection "none host rejected".
std::string answer(const PairSessionResult<PairClientAuthPollResult>& result) {
  if (!result) return std::string(result.error().code());
  return std::string(result->client_auth ? "auth" : "none") + (result->host_confirmed ? " host" : "") +
         (result->join_confirmed ? " join" : "") + (result->rejected ? " rejected" : "");
}

// Rows sit on either side of each bound: 299999 is raised to 300000, 300001 is kept, 1800001 is
// cut to 1800000. The last three are at the top of the 64-bit range: kMax - 299999 plus 300000
// would pass it by one and is held at kMax, while kMax - 300000 reaches it exactly.
TEST_F(PairSessionStoreTest, LifetimeIsClampedThenRaisedToTheDefaultAndSaturates) {
  struct Case {
    std::uint64_t now, ttl, expires;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {kStoreStart, 0, kStoreStart + 300000},
      {kStoreStart, 1000, kStoreStart + 300000},
      {kStoreStart, 200000, kStoreStart + 300000},
      {kStoreStart, 299999, kStoreStart + 300000},
      {kStoreStart, 300001, kStoreStart + 300001},
      {kStoreStart, 600000, kStoreStart + 600000},
      {kStoreStart, 1800000, kStoreStart + 1800000},
      {kStoreStart, 1800001, kStoreStart + 1800000},
      {kStoreStart, 3600000, kStoreStart + 1800000},
      {kStoreStart, kMax, kStoreStart + 1800000},
      {kMax - 299999, 0, kMax},
      {kMax - 300000, 0, kMax},
      {kMax - 1000, kMax, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("now " + std::to_string(c.now) + ", ttl " + std::to_string(c.ttl));
    now_ = c.now;
    auto created = store_->create_pair_session(Uuid::random_v4(os_random()), host_device_, "m", "c", c.ttl);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->expires_at_ms, c.expires);
    EXPECT_EQ(created->host_token.size(), 43u);
    EXPECT_EQ(created->join_token.size(), 43u);
    // With equal tokens the joiner would pass for the host, because record_pair_confirmation tries
    // the host token first.
    EXPECT_NE(created->host_token, created->join_token);
  }
}

// Every operation in the millisecond of the expiry, then one millisecond later: the first
// call answers Expired and removes the session, the next NotFound (the bundle poll: Expired
// both times).
TEST_F(PairSessionStoreTest, ExpiryAtItsMillisecondAndOneLater) {
  using Step = std::function<std::string(const records::PairSessionCreateResponse&)>;
  struct Case {
    std::string name;
    Step step;
    std::string at_expiry, after, again;
  };
  PairSessionStore& store = *store_;
  // The upload row expects client_auth_missing at the expiry: that refusal comes after the lookup,
  // so it still proves the session was found live.
  const Case cases[] = {
      {"join info", [&](auto& s) { return answer(store.get_pair_join_info(s.session_id, s.join_token)); },
       "ok", "expired", "not_found"},
      {"submit",
       [&](auto& s) { return answer(store.submit_pair_client_auth(s.session_id, s.join_token, auth())); },
       "ok", "expired", "not_found"},
      {"poll", [&](auto& s) { return answer(store.poll_pair_client_auth(s.session_id, s.host_token)); },
       "none", "expired", "not_found"},
      {"confirm",
       [&](auto& s) { return answer(store.record_pair_confirmation(s.session_id, s.host_token, true)); },
       "ok", "expired", "not_found"},
      {"upload", [&](auto& s) { return answer(store.upload_pair_bundle(s.session_id, s.host_token, "b")); },
       "client_auth_missing", "expired", "not_found"},
      {"bundle poll", [&](auto& s) { return answer(store.consume_pair_bundle(s.session_id, s.join_token)); },
       "waiting", "expired", "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = kStoreStart;
    const auto session = create(vault_);
    now_ = session.expires_at_ms;
    EXPECT_EQ(c.step(session), c.at_expiry);
    // Read after the call at the expiry, so the drop by one belongs to the later call alone.
    const std::size_t before = store.size();
    now_ = session.expires_at_ms + 1;
    EXPECT_EQ(c.step(session), c.after);
    EXPECT_EQ(store.size(), before - 1) << "the expired session is removed";
    EXPECT_EQ(c.step(session), c.again);
  }
}

// Follows the quota of one vault: 64 sessions fill it, a rejection leaves it full, a hand-over
// brings it to 63, so one more create fits and the next is refused again.
TEST_F(PairSessionStoreTest, SixtyFifthSessionOfAVaultIsRefused) {
  std::vector<records::PairSessionCreateResponse> sessions;
  for (int i = 0; i < 64; ++i) sessions.push_back(create(vault_));
  const std::string limit = "too many active pair sessions for vault (max=64)";
  auto refused = store_->create_pair_session(vault_, host_device_, "m", "c", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), PairSessionError::Kind::TooMany);
  EXPECT_EQ(refused.error().code(), "too_many");
  EXPECT_EQ(format_pair_session_error(refused.error()), limit);
  create(Uuid::random_v4(os_random()));  // another vault is not affected

  // A rejected session still counts.
  ASSERT_TRUE(store_->record_pair_confirmation(sessions[0].session_id, sessions[0].join_token, false));
  EXPECT_EQ(format_pair_session_error(store_->create_pair_session(vault_, host_device_, "m", "c", 0).error()),
            limit);

  // A consumed one does not.
  const auto& s = sessions[1];
  // Only the full road gives a consumed session, and the submit must come first because it clears
  // confirmations.
  ASSERT_TRUE(store_->submit_pair_client_auth(s.session_id, s.join_token, auth()));
  ASSERT_TRUE(store_->record_pair_confirmation(s.session_id, s.join_token, true));
  ASSERT_TRUE(store_->record_pair_confirmation(s.session_id, s.host_token, true));
  ASSERT_TRUE(store_->upload_pair_bundle(s.session_id, s.host_token, "bundle"));
  ASSERT_EQ(answer(store_->consume_pair_bundle(s.session_id, s.join_token)), "ready:bundle");
  create(vault_);
  EXPECT_FALSE(store_->create_pair_session(vault_, host_device_, "m", "c", 0).has_value());
}

// 64 short sessions and 31 vaults of 64 make 64 + 1984 = 2048. Spreading them keeps each vault
// within its own limit.
TEST_F(PairSessionStoreTest, FullTableIsPurgedOfExpiredSessionsFirst) {
  for (int i = 0; i < 64; ++i) create(vault_, 0);  // expire at kStoreStart + 300000
  // Less than 300000 later, so the first batch is still live when the table fills up; the long
  // sessions end at kStoreStart + 1801000.
  now_ = kStoreStart + 1000;
  for (int v = 0; v < 31; ++v) {
    const Uuid vault = Uuid::random_v4(os_random());
    for (int i = 0; i < 64; ++i) create(vault, 1800000);
  }
  ASSERT_EQ(store_->size(), 2048u);
  auto full = store_->create_pair_session(Uuid::random_v4(os_random()), host_device_, "m", "c", 0);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(format_pair_session_error(full.error()), "pair session capacity reached (max=2048); retry later");
  EXPECT_EQ(store_->size(), 2048u) << "a refused create inserts nothing";

  // One millisecond past the first batch's expiry: create purges those 64, leaves 1984 and adds
  // its own, 1985 in all.
  now_ = kStoreStart + 300001;
  create(Uuid::random_v4(os_random()));
  EXPECT_EQ(store_->size(), 2048u - 64 + 1);
}

// One session driven through a script of steps; each row names the step and what it must
// answer. The rows follow the order rules of each operation.
TEST_F(PairSessionStoreTest, OperationsCheckStateAndTokensInTheirOwnOrder) {
  struct Step {
    std::string what;
    std::string want;
  };
  struct Scenario {
    std::string name;
    std::vector<Step> steps;
  };
  // Steps: "info", "submit", "poll", "upload", "bundle" with the right token, the same with
  // ":host" / ":join" / ":other" for another token, "confirm host|join|other yes|no".
  const Scenario scenarios[] = {
      {"happy road, joiner confirms first",
       {{"info", "ok"},
        {"submit", "ok"},
        {"poll", "auth"},
        {"upload", "sas_pending"},
        {"confirm join yes", "ok"},
        {"upload", "sas_pending"},
        {"confirm host yes", "ok"},
        {"poll", "auth host join"},
        {"bundle", "waiting"},
        {"upload", "ok"},
        {"upload", "bundle_already_uploaded"},
        {"bundle:host", "unauthorized"},
        {"bundle", "ready:bundle"},
        {"bundle", "consumed"},
        {"info", "consumed"},
        {"submit", "consumed"},
        {"confirm host yes", "consumed"},
        {"confirm other yes", "consumed"},
        {"upload", "consumed"},
        {"poll", "auth host join"}}},
      {"second client authentication",
       {{"submit", "ok"}, {"submit", "client_auth_already_submitted"}, {"submit:host", "unauthorized"}}},
      {"host confirms before the client authentication",
       {{"confirm host yes", "ok"},
        {"poll", "none host"},
        {"submit", "ok"},
        {"poll", "auth"},
        {"confirm join yes", "ok"},
        {"upload", "sas_pending"},
        {"confirm host yes", "ok"},
        {"upload", "ok"}}},
      {"no client authentication is checked before the confirmations",
       {{"confirm host yes", "ok"}, {"confirm join yes", "ok"}, {"upload", "client_auth_missing"}}},
      {"joiner rejects",
       {{"submit", "ok"},
        {"confirm host yes", "ok"},
        {"confirm join no", "ok"},
        {"poll", "none host rejected"},
        {"bundle", "rejected"},
        {"upload", "rejected"},
        {"info", "rejected"},
        {"submit", "rejected"},
        {"confirm host yes", "rejected"},
        {"confirm other yes", "rejected"},
        {"bundle:other", "unauthorized"}}},
      {"host rejects after the upload",
       {{"submit", "ok"},
        {"confirm join yes", "ok"},
        {"confirm host yes", "ok"},
        {"upload", "ok"},
        {"confirm host no", "ok"},
        {"bundle", "rejected"},
        {"poll", "none host join rejected"}}},
      {"wrong tokens on a live session",
       {{"info:host", "unauthorized"},
        {"info:other", "unauthorized"},
        {"poll:join", "unauthorized"},
        {"upload:join", "unauthorized"},
        {"confirm other yes", "unauthorized"},
        {"confirm other no", "unauthorized"},
        {"poll", "none"}}},
  };

  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    const auto s = create(vault_);
    // A suffix picks the token to send; without one, own names the side the operation belongs to.
    // "upload:join" thus sends the joiner's token where the host's is due.
    auto token = [&](std::string_view what, std::string_view own) -> std::string {
      if (what.ends_with(":host")) return s.host_token;
      if (what.ends_with(":join")) return s.join_token;
      if (what.ends_with(":other")) return "not-a-token-of-this-session";
      return std::string(own == "host" ? s.host_token : s.join_token);
    };
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(step.what);
      std::string got;
      const std::string_view what = step.what;
      if (what.starts_with("confirm")) {
        const bool accepted = what.ends_with("yes");
        // Skips the 8 characters of "confirm " and reads up to the next space: in "confirm host
        // yes" that is at index 12, so 12 - 8 = 4 characters, "host".
        const std::string side = step.what.substr(8, step.what.find(' ', 8) - 8);
        const std::string t = side == "host" ? s.host_token : side == "join" ? s.join_token : "other";
        auto result = store_->record_pair_confirmation(s.session_id, t, accepted);
        got = answer(result);
        // A side exists only on success. The "other" token is expected to be refused, so a side
        // that isn't host means the joiner here.
        if (result) {
          EXPECT_EQ(*result, side == "host" ? PairSide::Host : PairSide::Join);
        }
      } else if (what.starts_with("info")) {
        got = answer(store_->get_pair_join_info(s.session_id, token(what, "join")));
      } else if (what.starts_with("submit")) {
        got = answer(store_->submit_pair_client_auth(s.session_id, token(what, "join"), auth()));
      } else if (what.starts_with("poll")) {
        got = answer(store_->poll_pair_client_auth(s.session_id, token(what, "host")));
      } else if (what.starts_with("upload")) {
        got = answer(store_->upload_pair_bundle(s.session_id, token(what, "host"), "bundle"));
      } else if (what.starts_with("bundle")) {
        got = answer(store_->consume_pair_bundle(s.session_id, token(what, "join")));
      } else {
        // FAIL returns from the whole test, so a mistyped step name can't go unnoticed.
        FAIL() << "unknown step";
      }
      EXPECT_EQ(got, step.want);
    }
  }
}

TEST_F(PairSessionStoreTest, JoinInfoAndPollCarryWhatWasGiven) {
  const auto s = create(vault_);
  auto info = store_->get_pair_join_info(s.session_id, s.join_token);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (records::PairSessionJoinInfoResponse{vault_, host_device_, "host-msg", "challenge",
                                                         s.expires_at_ms}));
  // Kept in a variable for the comparison below: a second auth("x") would carry another device id
  // and not be equal.
  const auto payload = auth("x");
  ASSERT_TRUE(store_->submit_pair_client_auth(s.session_id, s.join_token, payload));
  auto polled = store_->poll_pair_client_auth(s.session_id, s.host_token);
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->client_auth, payload);
  // The lookup goes by id before any token is compared, so a valid join token doesn't help with an
  // unknown id.
  EXPECT_EQ(answer(store_->consume_pair_bundle(Uuid::random_v4(os_random()), s.join_token)), "expired");
  EXPECT_EQ(answer(store_->get_pair_join_info(Uuid::random_v4(os_random()), s.join_token)), "not_found");
}

// The expected codes and texts come from a shared case table, so a reworded message needs its row
// there changed too.
TEST(PairSessionErrorTest, CodesAndTexts) {
  for (const auto& c : testing::session_error_cases()) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(format_pair_session_error(c.error), c.text);
  }
}

}  // namespace
}  // namespace kitewharf::pair
