/*
 * Checks handle_pair_frame by comparing its replies with whole expected frames, against a real
 * session store. The fixture gives each test its own store, random vault and device ids, and a
 * clock that the test moves by hand. Sessions are created through the store, because a
 * CreateSession frame is refused; frames then go through send, mostly as tables of steps played in
 * order. Steps of one table act on shared sessions, so a reply can depend on the steps before it.
 * The last test calls pair_error_response directly, for errors that no peer frame can cause.
 */
#include "core/pair/p2p_pair_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pair/testing/session_error_cases.h"
#include "core/records/testing/cbor_test_record.h"

namespace kitewharf::pair {
namespace {

using records::PairClientAuthPayload;
using records::PairFrame;
using records::PairFrameResponse;

// A fixed time in milliseconds, the unit of expires_at_ms, so expiry depends on a test changing
// now_ and not on the real clock.
constexpr std::uint64_t kStart = 1'700'000'000'000;

PairFrameResponse error(std::string code, std::string message) {
  return PairFrameResponse{PairFrameResponse::Error{std::move(code), std::move(message)}};
}
// Leaving out the bundle expects a reply without one, which does not compare equal to a reply with
// an empty bundle text.
PairFrameResponse status(std::string s, std::optional<std::string> bundle = std::nullopt) {
  return PairFrameResponse{PairFrameResponse::BundleStatus{std::move(s), std::move(bundle)}};
}
PairFrameResponse recorded(std::string side, bool accepted) {
  return PairFrameResponse{PairFrameResponse::ConfirmationRecorded{std::move(side), accepted}};
}
const PairFrameResponse kAck{PairFrameResponse::Ack{}};
// One reply for two causes: a token that the store refuses, and a host-only frame that the
// dispatcher refuses. A peer cannot tell them apart.
const PairFrameResponse kUnauthorized = error("unauthorized", "unauthorized");

// The leading :: is needed, since inside this namespace the plain name testing finds the project's
// own helper namespace.
class P2pPairHostTest : public ::testing::Test {
 protected:
  // Every call adds a session for the same vault_, so calls count toward kPairSessionsPerVault.
  // The vault must still have room, because the result is dereferenced whatever EXPECT_TRUE finds.
  records::PairSessionCreateResponse create() {
    auto created = store_->create_pair_session(vault_, host_device_, "host-msg", "challenge", 300000);
    EXPECT_TRUE(created.has_value());
    return *created;
  }
  PairFrameResponse send(PairFrame frame) { return handle_pair_frame(*store_, std::move(frame)); }

  struct Step {
    std::string name;
    PairFrame frame;
    PairFrameResponse want;
  };
  void run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      // The streamed description is evaluated only when the comparison fails, so a passing step
      // sends its frame once. That matters because frames such as ConsumeBundle change the
      // session.
      EXPECT_EQ(send(step.frame), step.want) << records::describe_pair_frame_response(send(step.frame));
    }
  }

  // The store's clock lambda reads this member at each call, so an assignment moves the store's
  // time at once. It is declared before store_ so that it has its value before the lambda can run.
  std::uint64_t now_ = kStart;
  std::shared_ptr<PairSessionStore> store_ = new_pair_session_store([this] { return now_; });
  Uuid vault_ = Uuid::random_v4(os_random());
  Uuid host_device_ = Uuid::random_v4(os_random());
  PairClientAuthPayload auth_{"client-msg", Uuid::random_v4(os_random()), "xk", "sk", "proof"};
};

// Takes one session from join info to the handed-out bundle, with wrong tokens and repeats mixed
// in to show that a refused frame leaves the session usable.
TEST_F(P2pPairHostTest, AJoinerDrivesASessionToTheBundle) {
  const auto s = create();
  const Uuid other = Uuid::random_v4(os_random());
  const PairFrameResponse join_info{
      PairFrameResponse::JoinInfo{vault_, host_device_, "host-msg", "challenge", s.expires_at_ms}};
  // The order carries the meaning. The second client auth sends the same payload, so it is refused
  // for being a repeat, and the first one still stands, as the later upload succeeds. Polling
  // gives "waiting" both before any step and after both confirmations, because only the upload
  // makes the bundle ready.
  run({
      {"join info for an unknown session",
       {PairFrame::GetJoinInfo{other, s.join_token}},
       error("not_found", "pair session not found or expired")},
      {"join info with the host token", {PairFrame::GetJoinInfo{s.session_id, s.host_token}}, kUnauthorized},
      {"join info", {PairFrame::GetJoinInfo{s.session_id, s.join_token}}, join_info},
      {"bundle before anything", {PairFrame::ConsumeBundle{s.session_id, s.join_token}}, status("waiting")},
      {"client auth", {PairFrame::SubmitClientAuth{s.session_id, s.join_token, auth_}}, kAck},
      {"client auth again",
       {PairFrame::SubmitClientAuth{s.session_id, s.join_token, auth_}},
       error("client_auth_already_submitted",
             "pair client auth already submitted; create a new session to retry join")},
      {"confirmation with the host token",
       {PairFrame::SubmitConfirmation{s.session_id, s.host_token, true}},
       recorded("host", true)},
      {"confirmation with the join token",
       {PairFrame::SubmitConfirmation{s.session_id, s.join_token, true}},
       recorded("join", true)},
      {"confirmation with another token",
       {PairFrame::SubmitConfirmation{s.session_id, "nope", true}},
       kUnauthorized},
      {"bundle not uploaded yet", {PairFrame::ConsumeBundle{s.session_id, s.join_token}}, status("waiting")},
  });
  // The host's own command uploads the bundle through the store.
  ASSERT_TRUE(store_->upload_pair_bundle(s.session_id, s.host_token, "the-bundle").has_value());
  // The poll with the host token comes first to show that it does not use up the bundle: the next
  // poll still gets "ready". That one hands the bundle out, and from then on the session is
  // consumed. The token "nope", answered with unauthorized in the table above, now gets the
  // consumed error, so the session's state is judged before the confirmation's token.
  run({
      {"bundle with the host token", {PairFrame::ConsumeBundle{s.session_id, s.host_token}}, kUnauthorized},
      {"bundle ready", {PairFrame::ConsumeBundle{s.session_id, s.join_token}}, status("ready", "the-bundle")},
      {"bundle again", {PairFrame::ConsumeBundle{s.session_id, s.join_token}}, status("consumed")},
      {"join info after the hand-over",
       {PairFrame::GetJoinInfo{s.session_id, s.join_token}},
       error("consumed", "pair session already consumed")},
      {"confirmation after the hand-over, any token",
       {PairFrame::SubmitConfirmation{s.session_id, "nope", false}},
       error("consumed", "pair session already consumed")},
  });
}

TEST_F(P2pPairHostTest, RejectionAndExpiry) {
  const auto s = create();
  // One side's rejection is enough: the host never confirms here. The same state then reaches the
  // peer in two forms, as a status for a bundle poll and as an error for join info.
  run({
      {"client auth", {PairFrame::SubmitClientAuth{s.session_id, s.join_token, auth_}}, kAck},
      {"joiner rejects",
       {PairFrame::SubmitConfirmation{s.session_id, s.join_token, false}},
       recorded("join", false)},
      {"bundle after rejection", {PairFrame::ConsumeBundle{s.session_id, s.join_token}}, status("rejected")},
      {"join info after rejection",
       {PairFrame::GetJoinInfo{s.session_id, s.join_token}},
       error("rejected", "pair session rejected")},
  });
  const auto live = create();
  // One millisecond past the expiry, so the case does not rest on how the exact expiry instant is
  // treated. The first request finds the session expired and the second no longer finds it, so
  // these two steps cannot be swapped. A bundle poll reports a missing session as the status
  // "expired", not as the not_found error.
  now_ = live.expires_at_ms + 1;
  run({
      {"expired session",
       {PairFrame::GetJoinInfo{live.session_id, live.join_token}},
       error("expired", "pair session expired")},
      {"then gone",
       {PairFrame::GetJoinInfo{live.session_id, live.join_token}},
       error("not_found", "pair session not found or expired")},
      {"bundle poll of a gone session",
       {PairFrame::ConsumeBundle{live.session_id, live.join_token}},
       status("expired")},
  });
}

TEST_F(P2pPairHostTest, HostOnlyFramesFromAPeerAreRefusedAndChangeNothing) {
  const auto s = create();
  // Client auth and both confirmations are in place, so the store would accept an upload now. The
  // refusals below therefore cannot come from a step still to be done.
  ASSERT_TRUE(store_->submit_pair_client_auth(s.session_id, s.join_token, auth_).has_value());
  ASSERT_TRUE(store_->record_pair_confirmation(s.session_id, s.host_token, true).has_value());
  ASSERT_TRUE(store_->record_pair_confirmation(s.session_id, s.join_token, true).has_value());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(send({PairFrame::CreateSession{vault_, host_device_, "m", "c", 300000}}), kUnauthorized);
  }
  // Only the session from create is in the table; the five refused frames added none.
  EXPECT_EQ(store_->size(), 1u);
  // Even with the right host token: the host polls and uploads through the store itself.
  EXPECT_EQ(send({PairFrame::PollClientAuth{s.session_id, s.host_token}}), kUnauthorized);
  EXPECT_EQ(send({PairFrame::UploadBundle{s.session_id, s.host_token, "peer-bundle"}}), kUnauthorized);
  // The refused upload had the right host token and a session ready for it. "waiting" shows that
  // "peer-bundle" was not stored, and the host's upload below would otherwise fail as already
  // uploaded.
  EXPECT_EQ(send({PairFrame::ConsumeBundle{s.session_id, s.join_token}}), status("waiting"));
  // The host's own upload still works.
  EXPECT_TRUE(store_->upload_pair_bundle(s.session_id, s.host_token, "host-bundle").has_value());
}

TEST_F(P2pPairHostTest, EveryStoreErrorBecomesItsErrorFrame) {
  using Kind = PairSessionError::Kind;
  for (const auto& c : testing::session_error_cases()) {
    SCOPED_TRACE(std::string(c.code));
    EXPECT_EQ(pair_error_response(c.error), error(std::string(c.code), std::string(c.text)));
  }
  // NotFound byte for byte: "result" "error", then code, then message.
  using namespace records::testing;
  // Comparing bytes also fixes the order of the keys on the wire, which comparing reply values
  // would not. The first byte opens a CBOR map of three pairs, and the six text items are their
  // keys and values.
  EXPECT_EQ(records::write_pair_frame_response(pair_error_response(PairSessionError(Kind::NotFound))),
            cat({{0xa3},
                 text_item("result"),
                 text_item("error"),
                 text_item("code"),
                 text_item("not_found"),
                 text_item("message"),
                 text_item("pair session not found or expired")}));

  // The errors that only the host's own operations meet, as the store gives them.
  const auto s = create();
  // Neither client auth nor a confirmation exists yet, and the answer names the client auth, so
  // that check comes before the one for confirmations. Each later upload gets one step further.
  EXPECT_EQ(pair_error_response(store_->upload_pair_bundle(s.session_id, s.host_token, "b").error()),
            error("client_auth_missing", "pair client auth not submitted"));
  ASSERT_TRUE(store_->submit_pair_client_auth(s.session_id, s.join_token, auth_).has_value());
  EXPECT_EQ(pair_error_response(store_->upload_pair_bundle(s.session_id, s.host_token, "b").error()),
            error("sas_pending", "pair SAS confirmation pending"));
  ASSERT_TRUE(store_->record_pair_confirmation(s.session_id, s.host_token, true).has_value());
  ASSERT_TRUE(store_->record_pair_confirmation(s.session_id, s.join_token, true).has_value());
  ASSERT_TRUE(store_->upload_pair_bundle(s.session_id, s.host_token, "b").has_value());
  // The text is the same as in the accepted upload, so even an identical repeat is refused.
  EXPECT_EQ(pair_error_response(store_->upload_pair_bundle(s.session_id, s.host_token, "b").error()),
            error("bundle_already_uploaded", "pair bundle already uploaded"));
  // Starts at 1 because the session above still counts after its upload. With the limit of 64, 63
  // more calls fill the vault and the next creation is refused.
  for (std::size_t i = 1; i < kPairSessionsPerVault; ++i) create();
  EXPECT_EQ(pair_error_response(store_->create_pair_session(vault_, host_device_, "m", "c", 300000).error()),
            error("too_many", "too many active pair sessions for vault (max=64)"));
}

}  // namespace
}  // namespace kitewharf::pair
