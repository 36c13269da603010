// The four join requests against a scripted host on 127.0.0.1: what each sends, and how each
// answer (expected, refused, of the wrong kind, malformed) becomes its result. Also the
// address helpers of the pairing host.

#include "sync_transport/pair_join_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto/base64url.h"
#include "sync_transport/pair_addr.h"
#include "sync_transport/testing/pair_test_peers.h"

namespace kitewharf::sync_transport {
namespace {

using crypto::base64url_encode;
using records::PairFrame;
using records::PairFrameResponse;

// Flattens an error to one string, so that a table row can state success and failure in the same
// column.
std::string text_of(const VaultError& error) { return format_vault_error(error); }

// The ids are drawn once per run and shared by the scripted answers and the expectations. Being
// random, they differ from each other, so a swap of vault and host device would show.
const Uuid kSession = Uuid::random_v4(os_random());
const Uuid kVault = Uuid::random_v4(os_random());
const Uuid kHostDevice = Uuid::random_v4(os_random());

// With no padding, 33 bytes give 44 characters and 32 bytes give 43. The default fill is non-zero,
// so a 32-byte challenge made with it passes the zero check.
std::string b64_of_size(std::size_t n, std::uint8_t fill = 7) {
  return base64url_encode(std::vector<std::uint8_t>(n, fill));
}

// The 1234 is the expiry that the get_join_info call of the table test expects back.
PairFrameResponse join_info(std::string spake_b64, std::string challenge_b64) {
  return {
      PairFrameResponse::JoinInfo{kVault, kHostDevice, std::move(spake_b64), std::move(challenge_b64), 1234}};
}

PairFrameResponse bundle_status(std::string status, std::optional<std::string> bundle) {
  return {PairFrameResponse::BundleStatus{std::move(status), std::move(bundle)}};
}

// The bytes are added whenever there are any. A bundle wrongly kept for "waiting" would read
// "waiting x" and fail its row.
std::string describe_outcome(const PairBundleBytesOutcome& outcome) {
  std::string text(pair::pair_bundle_status_text(outcome.status));
  if (!outcome.bundle.empty()) text += " " + std::string(outcome.bundle.begin(), outcome.bundle.end());
  return text;
}

// Runs a scripted host and a client connected to it for each test. The host's handler and the test
// body share next_, which mu_ guards. Member order matters: mu_ and next_ come before host_, whose
// handler uses them, and client_ comes last because it needs the host's peer id and address.
// Destruction runs the other way, so the handler's data outlives the host.
class PairJoinRequestsTest : public ::testing::Test {
 protected:
  // The answer the host gives to the next frame.
  void answer_with(PairFrameResponse response) {
    std::lock_guard lock(mu_);
    next_ = std::move(response);
  }

  std::mutex mu_;
  PairFrameResponse next_{PairFrameResponse::Ack{}};
  testing::ScriptedPairHost host_{[this](const PairFrame&) {
    std::lock_guard lock(mu_);
    // Hands out a copy, so the same answer stays in place until answer_with replaces it.
    return std::optional<PairFrameResponse>(next_);
  }};
  PairJoinClient client_ = spawn_pair_join_client(host_.peer_id(), host_.address()).value();
};

// Runs a table in which each row sets the host's answer, makes one call and compares the result as
// text. All rows share one client, so the rows after a refused or malformed answer also show that
// the client is still usable.
TEST_F(PairJoinRequestsTest, EachAnswerBecomesItsResult) {
  using Call = std::function<std::string(PairJoinClient&)>;
  // The ids and the expiry are checked inside the call; the size of the host message and the first
  // challenge byte go into the text. For 33 bytes and a challenge filled with 9 it reads "ok spake
  // 33 challenge 9".
  const Call get_join_info = [](PairJoinClient& c) {
    auto got = p2p_get_join_info(c, kSession, "join-token");
    if (!got) return text_of(got.error());
    EXPECT_EQ(got->vault_id, kVault);
    EXPECT_EQ(got->host_device_id, kHostDevice);
    EXPECT_EQ(got->expires_at_ms, 1234u);
    return "ok spake " + std::to_string(got->host_spake_msg.size()) + " challenge " +
           std::to_string(got->challenge[0]);
  };
  const Call consume = [](PairJoinClient& c) {
    auto got = p2p_consume_bundle(c, kSession, "join-token");
    return got ? describe_outcome(*got) : text_of(got.error());
  };
  // Sends false each time, while the rows answer with the host's side and true, or the join side
  // and false. Both must give "ok", since the recorded values are not compared with what was sent.
  const Call confirm = [](PairJoinClient& c) {
    auto got = p2p_submit_confirmation(c, kSession, "either-token", false);
    return got ? std::string("ok") : text_of(got.error());
  };
  // Any values will do here, as only the handling of the answer is tested; the next test checks
  // the content of the frame.
  const Call submit_auth = [](PairJoinClient& c) {
    auto got = p2p_submit_client_auth(c, kSession, "join-token", {{1}, kSession, {2}, {3}, {4}});
    return got ? std::string("ok") : text_of(got.error());
  };
  struct Case {
    std::string name;
    PairFrameResponse answer;
    Call call;
    std::string want;
  };
  // The refusal's code and message both appear in the expected text. Three rows use it, one for
  // each of join info, client auth and bundle.
  const std::string not_found = "serialization error: pair p2p not_found: pair session not found or expired";
  const PairFrameResponse refused{PairFrameResponse::Error{"not_found", "pair session not found or expired"}};
  // The padded host message has 44 valid characters at offsets 0 to 43, so the "=" is reported at
  // 44. Its challenge is malformed too, at the space, which proves that the host message is
  // decoded first. The "Ready" row carries a decodable bundle, so the capital letter alone can
  // cause its error.
  const std::vector<Case> cases = {
      {"join info", join_info(b64_of_size(33), b64_of_size(32, 9)), get_join_info, "ok spake 33 challenge 9"},
      {"join info refused", refused, get_join_info, not_found},
      {"challenge of 31 bytes", join_info(b64_of_size(33), b64_of_size(31)), get_join_info,
       "invalid key length: expected 32, got 31"},
      {"challenge of 32 zero bytes", join_info(b64_of_size(33), b64_of_size(32, 0)), get_join_info,
       "invalid header: challenge must not be zero"},
      {"padded host message, before the challenge is looked at",
       join_info(b64_of_size(33) + "=", "bad challenge"), get_join_info,
       "serialization error: pair p2p decode host_spake_msg: invalid character at offset 44"},
      {"bad challenge text", join_info(b64_of_size(33), "a b"), get_join_info,
       "serialization error: pair p2p decode challenge: invalid character at offset 1"},
      {"ack to get_join_info",
       {PairFrameResponse::Ack{}},
       get_join_info,
       "serialization error: pair p2p unexpected response: Ack"},
      {"submit client auth", {PairFrameResponse::Ack{}}, submit_auth, "ok"},
      {"submit client auth refused", refused, submit_auth, not_found},
      {"confirmation as host, accepted",
       {PairFrameResponse::ConfirmationRecorded{"host", true}},
       confirm,
       "ok"},
      {"confirmation as join, declined",
       {PairFrameResponse::ConfirmationRecorded{"join", false}},
       confirm,
       "ok"},
      {"confirmation answered with ack",
       {PairFrameResponse::Ack{}},
       confirm,
       "serialization error: pair p2p unexpected response: Ack"},
      {"waiting", bundle_status("waiting", std::nullopt), consume, "waiting"},
      {"waiting with a bundle", bundle_status("waiting", base64url_encode(std::vector<std::uint8_t>{'x'})),
       consume, "waiting"},
      {"expired", bundle_status("expired", std::nullopt), consume, "expired"},
      {"consumed", bundle_status("consumed", std::nullopt), consume, "consumed"},
      {"rejected", bundle_status("rejected", std::nullopt), consume, "rejected"},
      {"ready", bundle_status("ready", base64url_encode(std::vector<std::uint8_t>{'b', 'n', 'd'})), consume,
       "ready bnd"},
      {"ready without bundle", bundle_status("ready", std::nullopt), consume,
       "serialization error: pair p2p ready without bundle"},
      {"Ready with a capital", bundle_status("Ready", "YQ"), consume,
       "serialization error: pair p2p unknown bundle status: Ready"},
      {"ready with a bundle that does not decode", bundle_status("ready", "YR"), consume,
       "serialization error: pair p2p decode bundle: non-zero trailing bits"},
      {"consume refused", refused, consume, not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer has to be in place before the call, which blocks until the host replies.
    answer_with(c.answer);
    EXPECT_EQ(c.call(client_), c.want);
  }
}

// Makes the four calls in turn and compares the frames the host received with the ones expected.
// Each call gets an answer of its own kind and is asserted, because a failed call would make the
// comparison pointless.
TEST_F(PairJoinRequestsTest, FramesCarryTheCallersValues) {
  answer_with({PairFrameResponse::Ack{}});
  // The bytes 0xFB 0xFF split into the six-bit values 62, 63 and 60, written "-_8"; the first two
  // are where the URL alphabet differs from the standard one. The other fields have three, two and
  // one bytes, so every remainder of a length divided by three occurs.
  const pair::PairClientAuth auth{{0xFB, 0xFF}, kHostDevice, {1, 2, 3}, {4, 5}, {6}};
  ASSERT_TRUE(p2p_submit_client_auth(client_, kSession, "join-token", auth));
  answer_with({PairFrameResponse::ConfirmationRecorded{"join", true}});
  ASSERT_TRUE(p2p_submit_confirmation(client_, kSession, "host-or-join", true));
  answer_with(bundle_status("waiting", std::nullopt));
  ASSERT_TRUE(p2p_consume_bundle(client_, kSession, "join-token"));
  answer_with(join_info(b64_of_size(33), b64_of_size(32)));
  ASSERT_TRUE(p2p_get_join_info(client_, kSession, "join-token"));

  const std::vector<PairFrame> want = {
      {PairFrame::SubmitClientAuth{kSession, "join-token", {"-_8", kHostDevice, "AQID", "BAU", "Bg"}}},
      {PairFrame::SubmitConfirmation{kSession, "host-or-join", true}},
      {PairFrame::ConsumeBundle{kSession, "join-token"}},
      {PairFrame::GetJoinInfo{kSession, "join-token"}},
  };
  // Compares the whole list, so order, number and content of the frames must all match.
  EXPECT_EQ(host_.received(), want);
}

// Checks the decoder through the field name "f", which must appear in each error text.
TEST(DecodePairB64Field, StrictUnpaddedBase64url) {
  struct Case {
    std::string value;
    std::string want;  // the bytes as text, or the error
  };
  // In "YR" the two characters carry 12 bits: eight make the byte "a" and the last four are 0001,
  // hence the refusal, while "YQ" leaves 0000. "YWJjZ" has one character beyond a group of four,
  // and its six bits cannot fill a byte. "+/8" is the standard alphabet's spelling of "-_8".
  const std::vector<Case> cases = {
      {"YWJj", "abc"},
      {"", ""},
      {"YQ", "a"},
      {"YQ==", "serialization error: pair p2p decode f: invalid character at offset 2"},
      {"Y Q", "serialization error: pair p2p decode f: invalid character at offset 1"},
      {"+/8", "serialization error: pair p2p decode f: invalid character at offset 0"},
      {"YWJjZ", "serialization error: pair p2p decode f: invalid length 5"},
      {"YR", "serialization error: pair p2p decode f: non-zero trailing bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = decode_pair_b64_field("f", c.value);
    EXPECT_EQ(got ? std::string(got->begin(), got->end()) : text_of(got.error()), c.want);
  }
}

TEST(PairAddresses, AdvertisedAndDialAddresses) {
  const Ipv4Address lan{{192, 168, 1, 20}};
  // The parse result is dereferenced unchecked, so only well-formed addresses may be passed in.
  auto addr = [](const std::string& text) { return *net::Multiaddr::parse(text); };
  EXPECT_EQ(advertised_pair_addr_with(addr("/ip4/127.0.0.1/tcp/40123"), lan),
            addr("/ip4/192.168.1.20/tcp/40123"));
  EXPECT_EQ(advertised_pair_addr_with(addr("/ip4/0.0.0.0/tcp/5"), lan), addr("/ip4/192.168.1.20/tcp/5"));
  EXPECT_EQ(advertised_pair_addr_with(addr("/ip4/10.0.0.1/udp/9/quic-v1"), lan),
            addr("/ip4/10.0.0.1/udp/9/quic-v1"));

  const net::PeerId peer = net::PeerId::from_public_key(net::Ed25519Keypair::generate().public_key());
  const net::PeerId other = net::PeerId::from_public_key(net::Ed25519Keypair::generate().public_key());
  const std::string base = "/ip4/127.0.0.1/tcp/4001";
  const std::string p = "/p2p/" + peer.to_base58();
  const std::string o = "/p2p/" + other.to_base58();
  struct Case {
    std::string address, want;
  };
  // The peer id is added to a bare address and also after another peer's id. It is not added
  // twice, even where the address goes on after it with "/p2p-circuit".
  for (const Case& c : std::vector<Case>{{base, base + p},
                                         {base + p, base + p},
                                         {base + o, base + o + p},
                                         {base + p + "/p2p-circuit", base + p + "/p2p-circuit"}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(with_p2p_suffix(addr(c.address), peer).to_string(), c.want);
  }
}

}  // namespace
}  // namespace kitewharf::sync_transport
