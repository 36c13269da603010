// One pairing through the loopback relay double over real HTTP, against a real vault: the
// host opens the session, the joiner fetches the join information and submits its client
// authentication, the host checks it and both compare the words and confirm, the host
// uploads the bundle and the joiner collects it, once. Then the same road with the relay
// swapping in its own device keys and re-signing the challenge: the host refuses and writes
// no device.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/common/testing/error_text.h"
#include "core/crypto/sign.h"
#include "core/pair/joiner_check.h"
#include "core/pair/pin_pairing.h"
#include "core/pair/relay_pairing.h"
#include "core/records/pairing_bundle.h"
#include "core/relay/pair_relay_client.h"
#include "core/relay/relay_client.h"
#include "core/relay/testing/relay_double.h"
#include "core/vault/devices.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/vault_snapshots.h"
#include "testing/temp_dir.h"

namespace kitewharf::pair {
namespace {

using relay::PairRelayClient;

relay::RelayHttpSettings quick() {
  relay::RelayHttpSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(2000);
  settings.request_timeout = std::chrono::milliseconds(5000);
  return settings;
}

using kitewharf::testing::shown;

// The joining device: its new identity and its join.
struct JoiningDevice {
  Uuid device_id = Uuid::random_v4(os_random());
  crypto::SigningKey signing = crypto::generate_signing_key();
  crypto::ExchangeKeypair exchange = crypto::generate_exchange_keypair();
  std::optional<PairingClient> client;
  SasWords words;
  RelaySessionCode code;
  PairJoinDetails details;

  // The joining side's prepare step: health check, code, join information, PIN pairing,
  // client authentication.
  void prepare(const std::string& relay_url, const std::string& typed_code, std::string_view pin) {
    auto health = relay::new_relay_client(relay_url, Uuid{}, quick());
    ASSERT_TRUE(health.has_value());
    ASSERT_TRUE(relay::check_relay_health(*health));
    auto parsed = parse_relay_session_code(typed_code);
    ASSERT_TRUE(parsed.has_value()) << shown(parsed.error());
    code = *parsed;
    auto relay = relay::new_pair_relay_client(relay_url, quick());
    ASSERT_TRUE(relay.has_value());
    auto fetched = relay::fetch_pair_join_info(*relay, code.session_id, code.join_token);
    ASSERT_TRUE(fetched.has_value()) << shown(fetched.error());
    details = *fetched;
    client.emplace(start_client_spake(pin));
    ASSERT_TRUE(finish_client_spake(*client, details.host_spake_msg));
    words = client_sas_words(*client).value();
    auto proof = sign_pairing_proof(*client, signing, device_id, exchange.public_key, details.challenge);
    ASSERT_TRUE(proof.has_value());
    const PairClientAuth auth{{client->outbound_msg().begin(), client->outbound_msg().end()},
                              device_id,
                              {exchange.public_key.begin(), exchange.public_key.end()},
                              {signing.public_key().begin(), signing.public_key().end()},
                              {proof->begin(), proof->end()}};
    ASSERT_TRUE(relay::submit_relay_client_auth(*relay, code.session_id, code.join_token, auth));
  }
};

class RelayPairingRoadTest : public ::testing::Test {
 protected:
  // The host's start step: register the vault's relay token, open the session with the
  // host's SPAKE2 message and a fresh challenge, show the code.
  void SetUp() override {
    ASSERT_TRUE(relay_double_.running());
    host_.emplace(new_pairing_host(vault_.device_id, host_clock_));
    const Spake2Message message = start_host_spake(*host_).value();
    const auto vault_key = vault::testing::clear_vault_key(vault_);
    relay_token_ = relay::derive_relay_auth_token(vault_key, vault_.header.vault_id);
    auto relay = host_relay();
    ASSERT_TRUE(relay::register_pair_vault_token(relay, vault_.header.vault_id, relay_token_));
    auto created = relay::create_relay_pair_session(relay, vault_.header.vault_id, vault_.device_id, message,
                                                    challenge_, 300000, relay_token_);
    ASSERT_TRUE(created.has_value()) << shown(created.error());
    session_ = *created;
    code_ = format_relay_session_code(session_.session_id, session_.join_token);
  }

  PairRelayClient host_relay() {
    return relay::new_pair_relay_client(relay_double_.base_url(), quick()).value();
  }
  std::size_t device_count() { return vault::list_devices(vault_).value().size(); }

  // The host's status refresh: the joiner's client authentication as the relay gives it.
  PairClientAuth polled_client_auth() {
    auto relay = host_relay();
    auto status = relay::poll_relay_client_auth(relay, session_.session_id, session_.host_token);
    EXPECT_TRUE(status.has_value() && status->client_auth.has_value());
    if (!status || !status->client_auth) return {};
    EXPECT_FALSE(status->rejected);
    return *status->client_auth;
  }

  // The bundle the host uploads on acceptance.
  std::vector<std::uint8_t> bundle_bytes(std::span<const std::uint8_t, 32> vault_key) {
    records::PairingBundle bundle;
    bundle.vault_id = vault_.header.vault_id;
    bundle.host_device_id = vault_.device_id;
    bundle.encrypted_vault_key = seal_vault_key_for_joiner(*host_, vault_key).value();
    std::ifstream header_file(vault_.header_path(), std::ios::binary);
    bundle.header_data.assign(std::istreambuf_iterator<char>(header_file), {});
    records::encode_pairing_snapshot(vault_sync::create_local_snapshot(vault_).value(), bundle.snapshot_data);
    std::vector<std::uint8_t> bytes;
    records::encode_pairing_bundle(bundle, bytes);
    return bytes;
  }

  kitewharf::testing::TempDir dir_;
  relay::testing::RelayDouble relay_double_{dir_.path() / "relay.json"};
  vault::Vault vault_ = vault::testing::make_vault(dir_.path() / "host");
  ManualClock host_clock_{0};
  std::optional<PairingHost> host_;
  std::array<std::uint8_t, 32> challenge_ = crypto::random_bytes_32();
  std::string relay_token_;
  records::PairSessionCreateResponse session_;
  std::string code_;
};

TEST_F(RelayPairingRoadTest, HostAndJoinerPairAndTheBundleIsHandedOutOnce) {
  JoiningDevice joiner;
  joiner.prepare(relay_double_.base_url(), "  " + code_ + "\n", std::string(host_->pin()));
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(joiner.details.vault_id, vault_.header.vault_id);
  EXPECT_EQ(joiner.details.host_device_id, vault_.device_id);
  EXPECT_TRUE(
      std::equal(joiner.details.challenge.begin(), joiner.details.challenge.end(), challenge_.begin()));

  auto accepted = accept_joiner_client_auth(*host_, challenge_, polled_client_auth());
  ASSERT_TRUE(accepted.has_value()) << shown(accepted.error());
  EXPECT_EQ(accepted->device_id, joiner.device_id);
  EXPECT_TRUE(sas_words_equal(accepted->words, joiner.words));

  // The joiner confirms and starts polling before the host has decided.
  auto joiner_relay = relay::new_pair_relay_client(relay_double_.base_url(), quick()).value();
  ASSERT_TRUE(relay::submit_relay_pair_confirmation(joiner_relay, joiner.code.session_id,
                                                    joiner.code.join_token, true));
  auto waiting =
      relay::consume_relay_pair_bundle(joiner_relay, joiner.code.session_id, joiner.code.join_token);
  ASSERT_TRUE(waiting.has_value()) << shown(waiting.error());
  EXPECT_EQ(waiting->status, PairBundleStatus::Waiting);

  // The host accepts: the device row, the bundle, then its confirmation. The relay takes the
  // bundle only once both sides have confirmed.
  auto relay = host_relay();
  ASSERT_TRUE(vault::authorize_device_via_pairing(vault_, accepted->device_id, accepted->exchange_key,
                                                  accepted->signing_key));
  const auto vault_key = vault::testing::clear_vault_key(vault_);
  const std::vector<std::uint8_t> bundle = bundle_bytes(vault_key);
  auto early = relay::upload_relay_pair_bundle(relay, session_.session_id, session_.host_token, bundle);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(shown(early.error()),
            "serialization error: pair upload bundle: http 409: pair SAS confirmation pending");
  ASSERT_TRUE(relay::submit_relay_pair_confirmation(relay, session_.session_id, session_.host_token, true));
  ASSERT_TRUE(relay::upload_relay_pair_bundle(relay, session_.session_id, session_.host_token, bundle));
  auto status = relay::poll_relay_client_auth(relay, session_.session_id, session_.host_token);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->host_confirmed && status->join_confirmed && !status->rejected);

  auto first = relay::consume_relay_pair_bundle(joiner_relay, joiner.code.session_id, joiner.code.join_token);
  ASSERT_TRUE(first.has_value()) << shown(first.error());
  ASSERT_EQ(first->status, PairBundleStatus::Ready);
  EXPECT_EQ(first->bundle, bundle);
  auto received = records::decode_pairing_bundle(first->bundle);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->vault_id, joiner.details.vault_id);
  auto opened = open_vault_key_from_host(*joiner.client, received->encrypted_vault_key);
  ASSERT_TRUE(opened.has_value()) << shown(opened.error());
  EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), vault_key.begin(), vault_key.end()));

  for (int again = 0; again < 2; ++again) {
    auto later =
        relay::consume_relay_pair_bundle(joiner_relay, joiner.code.session_id, joiner.code.join_token);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->status, PairBundleStatus::Consumed);
    EXPECT_TRUE(later->bundle.empty());
  }
  const auto devices = vault::list_devices(vault_).value();
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_TRUE(std::any_of(devices.begin(), devices.end(),
                          [&](const auto& d) { return d.device_id == joiner.device_id && !d.revoked; }));

  // Every call carried the protocol header and the token its side holds; the relay token
  // went only to register and create.
  const std::string host_bearer = "Bearer " + session_.host_token;
  const std::string join_bearer = "Bearer " + session_.join_token;
  const std::string relay_bearer = "Bearer " + relay_token_;
  const std::string session_path = "/pair/sessions/" + session_.session_id.to_string();
  std::vector<std::string> seen;
  for (const auto& request : relay_double_.requests()) {
    if (request.path == "/health") {
      EXPECT_FALSE(request.authorization.has_value());
      continue;
    }
    EXPECT_EQ(request.protocol, "3") << request.path;
    seen.push_back(request.method + " " + request.path + " " + request.authorization.value_or(""));
  }
  const std::vector<std::string> expected = {
      "POST /vault/" + vault_.header.vault_id.to_string() + "/register " + relay_bearer,
      "POST /pair/sessions " + relay_bearer,
      "GET " + session_path + "/join " + join_bearer,
      "POST " + session_path + "/client-auth " + join_bearer,
      "GET " + session_path + "/client-auth " + host_bearer,
      "POST " + session_path + "/confirm " + join_bearer,
      "GET " + session_path + "/bundle " + join_bearer,
      "POST " + session_path + "/bundle " + host_bearer,
      "POST " + session_path + "/confirm " + host_bearer,
      "POST " + session_path + "/bundle " + host_bearer,
      "GET " + session_path + "/client-auth " + host_bearer,
      "GET " + session_path + "/bundle " + join_bearer,
      "GET " + session_path + "/bundle " + join_bearer,
      "GET " + session_path + "/bundle " + join_bearer,
  };
  EXPECT_EQ(seen, expected);
}

// The relay passes the host's and the joiner's SPAKE2 messages through unchanged (so both
// screens show the same words) and replaces the joiner's device id and keys with its own,
// signing the challenge with its own key, which a proof over the challenge alone would let
// through.
TEST_F(RelayPairingRoadTest, RelaySwapOfTheJoinersKeysIsRefusedAndNoDeviceIsWritten) {
  ASSERT_TRUE(relay_double_.pairing("swap on"));
  JoiningDevice joiner;
  joiner.prepare(relay_double_.base_url(), code_, std::string(host_->pin()));
  ASSERT_FALSE(HasFailure());

  const PairClientAuth swapped = polled_client_auth();
  EXPECT_NE(swapped.device_id, joiner.device_id);
  EXPECT_NE(swapped.signing_key, std::vector<std::uint8_t>(joiner.signing.public_key().begin(),
                                                           joiner.signing.public_key().end()));
  EXPECT_EQ(swapped.client_spake_msg, std::vector<std::uint8_t>(joiner.client->outbound_msg().begin(),
                                                                joiner.client->outbound_msg().end()));
  EXPECT_TRUE(crypto::ed25519_verify(swapped.signing_key, challenge_, swapped.proof_signature))
      << "the relay's proof is a valid signature of the challenge under its own key";

  auto accepted = accept_joiner_client_auth(*host_, challenge_, swapped);
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().kind(), VaultError::Kind::SignatureInvalid);
  // The exchange itself went through untouched: the words alone would not have shown it.
  EXPECT_TRUE(sas_words_equal(host_sas_words(*host_).value(), joiner.words));
  EXPECT_EQ(device_count(), 1u);

  // The host rejects; the joiner's poll learns it and the relay holds no bundle for it.
  auto relay = host_relay();
  ASSERT_TRUE(relay::submit_relay_pair_confirmation(relay, session_.session_id, session_.host_token, false));
  auto joiner_relay = relay::new_pair_relay_client(relay_double_.base_url(), quick()).value();
  auto outcome =
      relay::consume_relay_pair_bundle(joiner_relay, joiner.code.session_id, joiner.code.join_token);
  ASSERT_TRUE(outcome.has_value()) << shown(outcome.error());
  EXPECT_EQ(outcome->status, PairBundleStatus::Rejected);
  EXPECT_EQ(device_count(), 1u);
}

}  // namespace
}  // namespace kitewharf::pair
