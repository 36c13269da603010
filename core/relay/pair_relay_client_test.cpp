// The relay pairing calls' failures against the loopback relay double: the relay token's
// checks, the two forms of a 401, every call's context on a refused status, a transport
// failure and an unreadable reply. The successful road is in core/pair/relay_pairing_road_test.cpp.

#include "core/relay/pair_relay_client.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/common/testing/error_text.h"
#include "core/relay/relay_error_texts.h"
#include "core/relay/testing/client_settings.h"
#include "core/relay/testing/relay_double.h"
#include "testing/temp_dir.h"

namespace kitewharf::relay {
namespace {

using testing::RelayDouble;

using testing::kVault;
const Uuid kHost = *Uuid::parse("0b7e4a52-5f0c-4a6e-9d2e-3c1f00a1b2c3");
const std::string kRelayToken = "a3f1c2d4e5b6a7980112233445566778899aabbccddeeff00112233445566778";
// The bytes not listed are zero: 29 of them here, 24 in the challenge below.
constexpr std::array<std::uint8_t, 33> kHostMessage = {0x41, 7, 7, 7};
constexpr std::array<std::uint8_t, 32> kChallenge = {1, 2, 3, 4, 5, 6, 7, 8};

using kitewharf::testing::shown;

using testing::quick;

// A call that succeeds against expectation yields "(no error)", so the comparison fails with
// readable text instead of reading an error that is not there.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("(no error)") : shown(result.error());
}

class PairRelayClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a double that did not start.
  void SetUp() override { ASSERT_TRUE(relay_.running()); }

  PairRelayClient client() { return new_pair_relay_client(relay_.base_url(), quick()).value(); }

  // A registered vault with one open session.
  records::PairSessionCreateResponse open_session() {
    auto c = client();
    // Registration comes first because it ties `kVault` to `kRelayToken` at the relay; the
    // refusals of another token rest on it.
    EXPECT_TRUE(register_pair_vault_token(c, kVault, kRelayToken));
    auto created = create_relay_pair_session(c, kVault, kHost, kHostMessage, kChallenge, 300000, kRelayToken);
    EXPECT_TRUE(created.has_value()) << error_text(created);
    // EXPECT does not stop the helper, so a failed create returns an empty response here and the
    // test goes on to report its own failures.
    return created.value_or(records::PairSessionCreateResponse{});
  }

  // Declared before `relay_`, whose initialiser uses its path; members are destroyed in reverse,
  // so the directory also outlives the double.
  kitewharf::testing::TempDir dir_;
  RelayDouble relay_{dir_.path() / "relay.json"};
};

TEST_F(PairRelayClientTest, RelayTokenIsTrimmedAndABlankOneSendsNothing) {
  auto c = client();
  for (const std::string blank : {"", "   ", " \t\r\n "}) {
    EXPECT_EQ(error_text(register_pair_vault_token(c, kVault, blank)),
              "invalid header: relay auth token cannot be empty");
    EXPECT_EQ(
        error_text(create_relay_pair_session(c, kVault, kHost, kHostMessage, kChallenge, 300000, blank)),
        "invalid header: relay auth token cannot be empty");
  }
  // Checked after the whole loop: three blanks through two calls each, and none of the six reached
  // the relay.
  EXPECT_TRUE(relay_.requests().empty());

  ASSERT_TRUE(register_pair_vault_token(c, kVault, "  " + kRelayToken + "\n"));
  auto created =
      create_relay_pair_session(c, kVault, kHost, kHostMessage, kChallenge, 300000, "\t" + kRelayToken);
  ASSERT_TRUE(created.has_value()) << error_text(created);
  const auto seen = relay_.requests();
  // Exactly one request per call with a usable token. Both must carry the same header, though one
  // token had spaces and a newline around it and the other a leading tab.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) EXPECT_EQ(request.authorization, "Bearer " + kRelayToken);
}

// A 401 to the vault's own token means another device holds this vault id on the relay:
// the untrusted-relay message. A 401 to a session token is a plain refused status.
TEST_F(PairRelayClientTest, A401IsTheUntrustedRelayOnlyForTheVaultToken) {
  const auto session = open_session();
  auto c = client();
  // Differs from the registered token and from both session tokens, so it serves the register,
  // create and confirmation cases alike.
  const std::string other = "0000000000000000000000000000000000000000000000000000000000000000";
  const std::string untrusted = std::string(kUntrustedRelayMessage);
  const auto id = session.session_id;
  struct Case {
    std::string name;
    // Held as a function so that the request is made inside the loop, under the trace naming its
    // case.
    std::function<std::string()> call;
    std::string expected;
  };
  const Case cases[] = {
      {"register with another token", [&] { return error_text(register_pair_vault_token(c, kVault, other)); },
       "serialization error: pair register vault token: " + untrusted},
      {"create with another token",
       [&] {
         return error_text(
             create_relay_pair_session(c, kVault, kHost, kHostMessage, kChallenge, 300000, other));
       },
       "serialization error: pair create session: " + untrusted},
      {"join info with the host token",
       [&] { return error_text(fetch_pair_join_info(c, id, session.host_token)); },
       "serialization error: pair join info: http 401: unauthorized"},
      {"client auth poll with the join token",
       [&] { return error_text(poll_relay_client_auth(c, id, session.join_token)); },
       "serialization error: pair get client auth: http 401: unauthorized"},
      {"confirmation with neither token",
       [&] { return error_text(submit_relay_pair_confirmation(c, id, other, true)); },
       "serialization error: pair submit confirmation: http 401: unauthorized"},
      {"bundle poll with the host token",
       [&] { return error_text(consume_relay_pair_bundle(c, id, session.host_token)); },
       "serialization error: pair consume bundle: http 401: unauthorized"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string text = item.call();
    EXPECT_EQ(text, item.expected);
    // The expected classification is derived from the expected text: true for the register and
    // create cases, false for the session calls. It checks that a wrong session token is not taken
    // for an untrusted relay.
    EXPECT_EQ(is_untrusted_relay_error(text), item.expected.find(untrusted) != std::string::npos);
  }
}

TEST_F(PairRelayClientTest, EveryCallNamesItselfWhenRefused) {
  // The session has to be opened before any fault is set, since the fault would refuse register
  // and create as well.
  const auto session = open_session();
  auto c = client();
  const auto id = session.session_id;
  const pair::PairClientAuth auth{{0x42, 1}, kHost, {2}, {3}, {4}};
  const std::vector<std::uint8_t> bundle = {0xA5, 0x01};
  const std::vector<std::pair<std::string, std::function<std::string()>>> calls = {
      {"pair register vault token",
       [&] { return error_text(register_pair_vault_token(c, kVault, kRelayToken)); }},
      {"pair create session",
       [&] {
         return error_text(
             create_relay_pair_session(c, kVault, kHost, kHostMessage, kChallenge, 300000, kRelayToken));
       }},
      {"pair join info", [&] { return error_text(fetch_pair_join_info(c, id, session.join_token)); }},
      {"pair submit client auth",
       [&] { return error_text(submit_relay_client_auth(c, id, session.join_token, auth)); }},
      {"pair get client auth", [&] { return error_text(poll_relay_client_auth(c, id, session.host_token)); }},
      {"pair submit confirmation",
       [&] { return error_text(submit_relay_pair_confirmation(c, id, session.host_token, true)); }},
      {"pair upload bundle",
       [&] { return error_text(upload_relay_pair_bundle(c, id, session.host_token, bundle)); }},
      {"pair consume bundle",
       [&] { return error_text(consume_relay_pair_bundle(c, id, session.join_token)); }},
  };
  // The fault stays on for the whole loop, so valid tokens and bodies make no difference and only
  // the context varies between the expected texts.
  ASSERT_TRUE(relay_.fault("status", "503"));
  for (const auto& [context, call] : calls) {
    EXPECT_EQ(call(), "serialization error: " + context + ": http 503: relay fault 503");
  }
  // A redirect is refused like any other status, and never followed with the token.
  ASSERT_TRUE(relay_.fault("redirect", std::to_string(relay_.port())));
  // Index 2 is the join info call, so the order of the list above matters. The reply has no body,
  // which leaves the text ending in a space after the status.
  EXPECT_EQ(calls[2].second(), "serialization error: pair join info: http 302: ");
  ASSERT_TRUE(relay_.clear());

  // A relay that stopped answering: the transport's text after the context.
  int port = 0;
  {
    // A second double, so that `relay_` keeps running. Its port is read while it lives; leaving
    // the block stops it and nothing answers there any more.
    RelayDouble stopped(dir_.path() / "stopped.json");
    port = stopped.port();
  }
  // Making the client succeeds with nobody listening; the failure shows only at the first call.
  auto gone = new_pair_relay_client("http://127.0.0.1:" + std::to_string(port), quick()).value();
  const std::string text = error_text(fetch_pair_join_info(gone, id, session.join_token));
  // rfind with position 0 tests for a prefix. The transport's own wording is left open, as it is
  // not this client's to fix.
  EXPECT_EQ(text.rfind("serialization error: pair join info: ", 0), 0u) << text;
  // Without "http " the text cannot be a refused status, so the failure came from the transport.
  EXPECT_EQ(text.find("http "), std::string::npos) << text;
}

TEST_F(PairRelayClientTest, UnreadableRepliesCarryTheirDecodeContext) {
  const auto session = open_session();
  auto c = client();
  const auto id = session.session_id;
  ASSERT_TRUE(relay_.fault("body", "7b7d"));  // "{}"
  // Unlike the lists of functions above, these calls run while the list is built, so the fault
  // must already be set.
  const std::vector<std::pair<std::string, std::string>> results = {
      {error_text(create_relay_pair_session(c, kVault, kHost, kHostMessage, kChallenge, 300000, kRelayToken)),
       "serialization error: pair create response decode: "},
      {error_text(fetch_pair_join_info(c, id, session.join_token)),
       "serialization error: pair join info decode: "},
      {error_text(poll_relay_client_auth(c, id, session.host_token)),
       "serialization error: pair client auth decode: "},
      {error_text(consume_relay_pair_bundle(c, id, session.join_token)),
       "serialization error: pair consume bundle decode: "},
  };
  // "{}" parses as JSON, so each reader gets as far as looking for its members. The prefix stops
  // at the backtick, leaving open which field is missed first.
  for (const auto& [text, prefix] : results) EXPECT_EQ(text.rfind(prefix + "missing field `", 0), 0u) << text;
  // The calls whose reply is not read succeed on it.
  EXPECT_TRUE(register_pair_vault_token(c, kVault, kRelayToken));
  EXPECT_TRUE(submit_relay_pair_confirmation(c, id, session.host_token, true));
}

TEST_F(PairRelayClientTest, JoinInfoCarriesWhatTheHostPublished) {
  const auto session = open_session();
  auto c = client();
  auto details = fetch_pair_join_info(c, session.session_id, session.join_token);
  ASSERT_TRUE(details.has_value()) << error_text(details);
  EXPECT_EQ(details->vault_id, kVault);
  EXPECT_EQ(details->host_device_id, kHost);
  EXPECT_EQ(details->host_spake_msg, std::vector<std::uint8_t>(kHostMessage.begin(), kHostMessage.end()));
  EXPECT_EQ(details->challenge, kChallenge);
  // Compared with the expiry the create reply gave, not with a clock plus the 300000 ms asked for,
  // so the test does not depend on timing.
  EXPECT_EQ(details->expires_at_ms, session.expires_at_ms);

  // Expired sessions: a call is refused with the relay's status, the bundle poll answers
  // the outcome.
  ASSERT_TRUE(relay_.pairing("expire"));
  // A 410 is not a 401, so the text comes from `relay_http_error`, here with the relay's body
  // quoted.
  EXPECT_EQ(error_text(fetch_pair_join_info(c, session.session_id, session.join_token)),
            "serialization error: pair join info: http 410: pair session expired");
  // The same expired session is a success here, with the expiry in the outcome. A caller therefore
  // has to look at `status` as well as at `has_value()`.
  auto outcome = consume_relay_pair_bundle(c, session.session_id, session.join_token);
  ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
  EXPECT_EQ(outcome->status, pair::PairBundleStatus::Expired);
}

}  // namespace
}  // namespace kitewharf::relay
