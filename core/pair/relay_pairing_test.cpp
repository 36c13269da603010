/*
 * Pins down the text side of relay pairing without any network: the session code a user types, the
 * JSON replies read from the relay, and the JSON bodies sent to it. Inputs are literal texts, and
 * failures are compared with the complete error, so a reworded message or a different order of
 * checks shows up here. The tests share only two constant ids and build everything else
 * themselves, so they can run in any order.
 */
#include "core/pair/relay_pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/testing/error_text.h"
#include "core/crypto/base64url.h"

namespace kitewharf::pair {
namespace {

// Both ids are dereferenced unchecked during static initialization, so these literals must stay
// valid UUID texts.
const Uuid kSession = *Uuid::parse("0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0");
const Uuid kDevice = *Uuid::parse("11111111-2222-4333-8444-555555555555");

using kitewharf::testing::shown;

TEST(RelaySessionCodeTest, FormatAndParse) {
  // The token may itself hold a colon and is written as it is, with no escaping; the parser copes
  // by splitting at the first colon.
  EXPECT_EQ(format_relay_session_code(kSession, "tok:en"), "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0:tok:en");
  struct Good {
    std::string code, token;
  };
  // The spellings differ (upper case, braces, no dashes, blanks at the ends and after the colon)
  // but must all yield kSession. In the second case only the first colon separates, so
  // `tok:with:colons` survives whole while the blanks around it go.
  const Good good[] = {
      {"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0:tok", "tok"},
      {" \t0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0: tok:with:colons \n", "tok:with:colons"},
      {"{0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0}:t", "t"},
      {"0f1e2d3c4b5a49788796a5b4c3d2e1f0:t", "t"},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(c.code);
    auto parsed = parse_relay_session_code(c.code);
    ASSERT_TRUE(parsed.has_value()) << shown(parsed.error());
    EXPECT_EQ(parsed->session_id, kSession);
    EXPECT_EQ(parsed->join_token, c.token);
  }
  struct Bad {
    std::string code;
    VaultError::Kind kind;
    std::string text;
  };
  // A blank before the colon stays part of the id and spoils it, unlike one after the colon. A bad
  // id is a Serialization error, whereas a missing colon or a token of nothing but blanks is
  // InvalidHeader, and callers can tell the two apart by kind.
  const Bad bad[] = {
      {"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0 :tok", VaultError::Kind::Serialization,
       "serialization error: invalid session id: invalid UUID text"},
      {"urn:uuid:0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0:tok", VaultError::Kind::Serialization,
       "serialization error: invalid session id: invalid UUID text"},
      {"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0:  ", VaultError::Kind::InvalidHeader,
       "invalid header: join token cannot be empty"},
      {"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0", VaultError::Kind::InvalidHeader,
       "invalid header: invalid session code format"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.code);
    auto parsed = parse_relay_session_code(c.code);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), c.kind);
    EXPECT_EQ(shown(parsed.error()), c.text);
  }
}

TEST(RelayPairingRepliesTest, JoinDetails) {
  std::array<std::uint8_t, 32> challenge{};
  challenge.fill(0xab);
  // Only the challenge varies between bodies, so a refusal of one built here can be traced to it.
  // `QUJD` is base64url for the bytes ABC.
  auto body = [](std::string challenge_b64) {
    return R"({"vault_id":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","host_device_id":"11111111-2222-4333-8444-555555555555",)"
           R"("host_spake_msg_b64":"QUJD","challenge_b64":")" +
           challenge_b64 + R"(","expires_at_ms":42})";
  };
  auto good = read_pair_join_details(body(crypto::base64url_encode(challenge)));
  ASSERT_TRUE(good.has_value()) << shown(good.error());
  EXPECT_EQ(*good, (PairJoinDetails{kSession, kDevice, {'A', 'B', 'C'}, challenge, 42}));

  // The first text decodes cleanly but to the wrong length; the second has the right length and is
  // refused for its value, which shows that the two checks are separate.
  const std::string short_challenge = crypto::base64url_encode(std::vector<std::uint8_t>(31, 1));
  const std::string zero_challenge = crypto::base64url_encode(std::vector<std::uint8_t>(32, 0));
  // 43 characters carry 258 bits for 256 bits of data. The letter x has the value 49, binary
  // 110001, so its two lowest bits are not both zero and the strict decoder must refuse it.
  std::string trailing_bits = crypto::base64url_encode(challenge);
  trailing_bits.back() = 'x';  // the last character of 32 bytes carries 2 unused bits
  struct Case {
    std::string name, body;
    VaultError want;
  };
  // 32 bytes encode to 43 characters at offsets 0 to 42, so an appended `=` is the character at
  // offset 43. In the last case column 13 is the digit 1 itself, after 12 characters of brace,
  // name and colon.
  const Case cases[] = {
      {"31-byte challenge", body(short_challenge), VaultError::invalid_key_length(32, 31)},
      {"zero challenge", body(zero_challenge), VaultError::invalid_header("challenge must not be zero")},
      {"padding", body(crypto::base64url_encode(challenge) + "="),
       VaultError::serialization("challenge decode: invalid character at offset 43")},
      {"non-zero trailing bits", body(trailing_bits),
       VaultError::serialization("challenge decode: non-zero trailing bits")},
      {"not the record", R"({"vault_id":1})",
       VaultError::serialization(
           "pair join info decode: invalid type: integer `1`, expected UUID at line 1 column 13")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto details = read_pair_join_details(c.body);
    ASSERT_FALSE(details.has_value());
    EXPECT_EQ(details.error(), c.want) << shown(details.error());
  }
}

TEST(RelayPairingRepliesTest, ClientAuthPoll) {
  // The byte fields decode to A, E, S and P, one distinct letter each, so swapping two fields in
  // the reader would fail the comparison. The device id is written without dashes and must still
  // equal kDevice.
  const std::string wire = R"({"client_spake_msg_b64":"QQ","device_id":"11111111222243338444555555555555",)"
                           R"("exchange_key_b64":"RQ","signing_key_b64":"Uw","proof_signature_b64":"UA"})";
  // `host_confirmed` and `rejected` are absent here and must read as false; only `ready` is
  // required.
  auto ready =
      read_pair_client_auth_status(R"({"ready":true,"join_confirmed":true,"client_auth":)" + wire + "}");
  ASSERT_TRUE(ready.has_value()) << shown(ready.error());
  EXPECT_EQ(*ready,
            (PairClientAuthStatus{PairClientAuth{{'A'}, kDevice, {'E'}, {'S'}, {'P'}}, false, true, false}));

  // When `ready` is false, even a well-formed payload is dropped, yet the rejection flag still
  // comes through.
  auto not_ready =
      read_pair_client_auth_status(R"({"ready":false,"rejected":true,"client_auth":)" + wire + "}");
  ASSERT_TRUE(not_ready.has_value());
  EXPECT_EQ(*not_ready, (PairClientAuthStatus{std::nullopt, false, false, true}));

  struct Case {
    std::string name, body, text;
  };
  std::string bad_key = wire;
  // `+` belongs to the standard base64 alphabet but not to base64url. The replaced length of 4
  // counts the quotes, and the bad character ends up at offset 1 of the decoded text.
  bad_key.replace(bad_key.find("\"RQ\""), 4, "\"R+\"");
  // A null payload counts as a missing one. For the absent `ready`, column 24 is the closing
  // brace, the point at which the reader knows that the field will not come. One undecodable key
  // fails the whole reply.
  const Case cases[] = {
      {"ready without payload", R"({"ready":true})",
       "serialization error: pair client auth marked ready but payload missing"},
      {"ready with null payload", R"({"ready":true,"client_auth":null})",
       "serialization error: pair client auth marked ready but payload missing"},
      {"no ready", R"({"host_confirmed": true})",
       "serialization error: pair client auth decode: missing field `ready` at line 1 column 24"},
      {"bad exchange key", R"({"ready":true,"client_auth":)" + bad_key + "}",
       "serialization error: exchange_key decode: invalid character at offset 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = read_pair_client_auth_status(c.body);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(shown(status.error()), c.text);
  }
}

TEST(RelayPairingRepliesTest, BundleOutcome) {
  struct Good {
    std::string body;
    PairBundleStatus status;
    std::vector<std::uint8_t> bundle;
  };
  // A bundle is handed on only with `ready`: the waiting reply also carries `Zm9v` (foo), and the
  // outcome must still be empty.
  const Good good[] = {
      {R"({"status":"waiting","bundle_b64":"Zm9v"})", PairBundleStatus::Waiting, {}},
      {R"({"status":"consumed"})", PairBundleStatus::Consumed, {}},
      {R"({"status":"rejected"})", PairBundleStatus::Rejected, {}},
      {R"({"status":"expired","bundle_b64":null})", PairBundleStatus::Expired, {}},
      {R"({"status":"ready","bundle_b64":"Zm9v"})", PairBundleStatus::Ready, {'f', 'o', 'o'}},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(c.body);
    auto outcome = read_pair_bundle_outcome(c.body);
    ASSERT_TRUE(outcome.has_value()) << shown(outcome.error());
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_EQ(outcome->bundle, c.bundle);
  }
  struct Bad {
    std::string body, text;
  };
  // Status names are matched by exact case, so `Ready` is unknown even with a payload beside it.
  // `Zm9v` fills offsets 0 to 3, which puts the refused padding at offset 4.
  const Bad bad[] = {
      {R"({"status":"Ready","bundle_b64":"Zm9v"})",
       "serialization error: pair consume bundle unknown status: Ready"},
      {R"({"status":"done"})", "serialization error: pair consume bundle unknown status: done"},
      {R"({"status":"ready"})", "serialization error: pair consume bundle marked ready but payload missing"},
      {R"({"status":"ready","bundle_b64":"Zm9v="})",
       "serialization error: bundle decode: invalid character at offset 4"},
      {R"({"status":1})",
       "serialization error: pair consume bundle decode: invalid type: integer `1`, expected a string at "
       "line 1 "
       "column 11"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.body);
    auto outcome = read_pair_bundle_outcome(c.body);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(shown(outcome.error()), c.text);
  }
}

TEST(RelayPairingBodiesTest, BytesTravelAsBase64url) {
  std::array<std::uint8_t, 32> challenge{};
  challenge.fill(0xff);
  // Runs of 0xff and 0xfb encode to `_` and `-`, the characters in which base64url differs from
  // standard base64, so a body built with the wrong alphabet would not match.
  const std::vector<std::uint8_t> message(33, 0xfb);
  // The comparison is on the whole text, so field order and the absence of spaces are fixed too.
  EXPECT_EQ(
      pair_session_create_body(kSession, kDevice, message, challenge, 300000),
      R"({"vault_id":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","host_device_id":"11111111-2222-4333-8444-555555555555",)"
      R"("host_spake_msg_b64":")" +
          crypto::base64url_encode(message) + R"(","challenge_b64":")" + crypto::base64url_encode(challenge) +
          R"(","ttl_ms":300000})");
  // Ten groups of 3 bytes give 40 characters and the last 2 bytes give 3 more, with no padding.
  EXPECT_EQ(crypto::base64url_encode(challenge).size(), 43u);
  // The record is nested under `client_auth`, and the id is written in its dashed form although
  // the reader also takes the undashed one.
  EXPECT_EQ(
      pair_client_auth_submit_body({{0x41}, kDevice, {0x45}, {0x53}, {0x50}}),
      R"({"client_auth":{"client_spake_msg_b64":"QQ","device_id":"11111111-2222-4333-8444-555555555555",)"
      R"("exchange_key_b64":"RQ","signing_key_b64":"Uw","proof_signature_b64":"UA"}})");
  EXPECT_EQ(pair_confirm_body(true), R"({"accepted":true})");
  EXPECT_EQ(pair_bundle_upload_body(std::vector<std::uint8_t>{'f', 'o', 'o'}), R"({"bundle_b64":"Zm9v"})");
}

}  // namespace
}  // namespace kitewharf::pair
