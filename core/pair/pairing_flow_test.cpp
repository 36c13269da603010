// One pairing end to end through the pairing session table (which stands where the relay
// stands: between host and joiner, trusted with nothing), against a real vault: the honest
// road hands the vault key over once and authorizes the joiner; a man in the middle that
// passes the SPAKE2 messages through but announces its own device is refused and no device
// is written.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/crypto/base64url.h"
#include "core/crypto/sign.h"
#include "core/pair/joiner_check.h"
#include "core/pair/pair_session_store.h"
#include "core/pair/pin_pairing.h"
#include "core/records/pairing_bundle.h"
#include "core/vault/devices.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/vault_snapshots.h"
#include "testing/temp_dir.h"

namespace kitewharf::pair {
namespace {

using crypto::base64url_decode;
using crypto::base64url_encode;

std::vector<std::uint8_t> decoded(const std::string& text) {
  auto bytes = base64url_decode(text);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes.value_or(std::vector<std::uint8_t>{});
}

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const std::vector<std::uint8_t>& bytes) {
  return std::span<const std::uint8_t, N>(bytes.data(), N);
}

// A joining device: its new identity and the pairing client of its join.
struct FlowJoiner {
  Uuid device_id = Uuid::random_v4(os_random());
  crypto::SigningKey signing = crypto::generate_signing_key();
  crypto::ExchangeKeypair exchange = crypto::generate_exchange_keypair();
  std::optional<PairingClient> client;
  SasWords words;

  // Reads the join information, runs the joining side and gives its client authentication.
  records::PairClientAuthPayload join(const records::PairSessionJoinInfoResponse& info,
                                      std::string_view pin) {
    client.emplace(start_client_spake(pin));
    EXPECT_TRUE(finish_client_spake(*client, decoded(info.host_spake_msg_b64)));
    words = client_sas_words(*client).value();
    const auto challenge = decoded(info.challenge_b64);
    const auto proof =
        sign_pairing_proof(*client, signing, device_id, exchange.public_key, fixed<32>(challenge));
    EXPECT_TRUE(proof.has_value());
    return {base64url_encode(client->outbound_msg()), device_id, base64url_encode(exchange.public_key),
            base64url_encode(signing.public_key()), base64url_encode(*proof)};
  }
};

// The host's side of taking up a client authentication from the table: its byte fields
// decoded, then the host's check (key lengths, SPAKE2 finish, the proof, the words).
Result<AcceptedJoiner> accept_joiner(PairingHost& host, std::span<const std::uint8_t, 32> challenge,
                                     const records::PairClientAuthPayload& auth) {
  const PairClientAuth bytes{decoded(auth.client_spake_msg_b64), auth.device_id,
                             decoded(auth.exchange_key_b64), decoded(auth.signing_key_b64),
                             decoded(auth.proof_signature_b64)};
  return accept_joiner_client_auth(host, challenge, bytes);
}

class PairingFlowTest : public ::testing::Test {
 protected:
  // The host starts a session in the table; the join token reaches the joiner in the code.
  void SetUp() override {
    host_.emplace(new_pairing_host(vault_.device_id, host_clock_));
    const Spake2Message message = start_host_spake(*host_).value();
    auto created =
        store_->create_pair_session(vault_.header.vault_id, vault_.device_id, base64url_encode(message),
                                    base64url_encode(challenge_), 300000);
    ASSERT_TRUE(created.has_value());
    session_ = *created;
  }

  std::size_t device_count() { return vault::list_devices(vault_).value().size(); }

  kitewharf::testing::TempDir dir_;
  vault::Vault vault_ = vault::testing::make_vault(dir_.path() / "host");
  ManualClock host_clock_{0};
  std::uint64_t now_ms_ = 1'700'000'000'000;
  std::shared_ptr<PairSessionStore> store_ = new_pair_session_store([this] { return now_ms_; });
  std::optional<PairingHost> host_;
  std::array<std::uint8_t, 32> challenge_ = crypto::random_bytes_32();
  records::PairSessionCreateResponse session_;
};

TEST_F(PairingFlowTest, HonestJoinerGetsTheVaultKeyOnceAndIsAuthorized) {
  FlowJoiner joiner;
  auto info = store_->get_pair_join_info(session_.session_id, session_.join_token);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->vault_id, vault_.header.vault_id);
  ASSERT_TRUE(store_->submit_pair_client_auth(session_.session_id, session_.join_token,
                                              joiner.join(*info, host_->pin())));

  auto polled = store_->poll_pair_client_auth(session_.session_id, session_.host_token);
  ASSERT_TRUE(polled.has_value() && polled->client_auth.has_value());
  auto accepted = accept_joiner(*host_, challenge_, *polled->client_auth);
  ASSERT_TRUE(accepted.has_value()) << format_vault_error(accepted.error());
  EXPECT_TRUE(sas_words_equal(accepted->words, joiner.words));

  // Both users compare the words and confirm; the host hands over.
  ASSERT_TRUE(store_->record_pair_confirmation(session_.session_id, session_.join_token, true));
  ASSERT_TRUE(store_->record_pair_confirmation(session_.session_id, session_.host_token, true));
  ASSERT_TRUE(vault::authorize_device_via_pairing(vault_, accepted->device_id, accepted->exchange_key,
                                                  accepted->signing_key));
  const auto vault_key = vault::testing::clear_vault_key(vault_);
  records::PairingBundle bundle;
  bundle.vault_id = vault_.header.vault_id;
  bundle.host_device_id = vault_.device_id;
  bundle.encrypted_vault_key = seal_vault_key_for_joiner(*host_, vault_key).value();
  std::ifstream header_file(vault_.header_path(), std::ios::binary);
  bundle.header_data.assign(std::istreambuf_iterator<char>(header_file), {});
  records::encode_pairing_snapshot(vault_sync::create_local_snapshot(vault_).value(), bundle.snapshot_data);
  std::vector<std::uint8_t> bundle_bytes;
  records::encode_pairing_bundle(bundle, bundle_bytes);
  ASSERT_TRUE(
      store_->upload_pair_bundle(session_.session_id, session_.host_token, base64url_encode(bundle_bytes)));

  auto first = store_->consume_pair_bundle(session_.session_id, session_.join_token);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, PairBundleStatus::Ready);
  auto received = records::decode_pairing_bundle(decoded(first->bundle));
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, bundle);
  auto opened = open_vault_key_from_host(*joiner.client, received->encrypted_vault_key);
  ASSERT_TRUE(opened.has_value()) << format_vault_error(opened.error());
  EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), vault_key.begin(), vault_key.end()));

  auto second = store_->consume_pair_bundle(session_.session_id, session_.join_token);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, PairBundleStatus::Consumed);
  EXPECT_TRUE(second->bundle.empty());

  const auto devices = vault::list_devices(vault_).value();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(std::any_of(devices.begin(), devices.end(),
                          [&](const auto& d) { return d.device_id == joiner.device_id && !d.revoked; }));
}

// The man in the middle passes the join information and the joiner's SPAKE2 message
// through unchanged (so both screens show the same words) and rewrites the rest of the
// client authentication in its favour.
TEST_F(PairingFlowTest, RelaySwapOfTheJoinersKeysIsRefusedAndNoDeviceIsWritten) {
  struct Attacker {
    Uuid device_id = Uuid::random_v4(os_random());
    crypto::SigningKey signing = crypto::generate_signing_key();
    crypto::X25519PublicKey exchange = crypto::generate_exchange_keypair().public_key;
  };
  using Rewrite = std::function<void(records::PairClientAuthPayload&, const Attacker&, const Spake2Message&)>;
  auto swap_keys = [](records::PairClientAuthPayload& auth, const Attacker& mitm) {
    auth.device_id = mitm.device_id;
    auth.exchange_key_b64 = base64url_encode(mitm.exchange);
    auth.signing_key_b64 = base64url_encode(mitm.signing.public_key());
  };
  struct Case {
    std::string name;
    Rewrite rewrite;
  };
  const std::array<std::uint8_t, 32> challenge = challenge_;
  const Case cases[] = {
      {"own keys, the challenge re-signed",
       [&](auto& auth, const Attacker& mitm, const Spake2Message&) {
         swap_keys(auth, mitm);
         auth.proof_signature_b64 = base64url_encode(crypto::ed25519_sign(mitm.signing, challenge));
       }},
      {"own keys, bound to its own exchange with a guessed PIN",
       [&](auto& auth, const Attacker& mitm, const Spake2Message& host_message) {
         swap_keys(auth, mitm);
         PairingClient guess = start_client_spake("00000000");
         ASSERT_TRUE(finish_client_spake(guess, host_message));
         auto proof = sign_pairing_proof(guess, mitm.signing, mitm.device_id, mitm.exchange, challenge);
         ASSERT_TRUE(proof.has_value());
         auth.proof_signature_b64 = base64url_encode(*proof);
       }},
      {"own keys, the joiner's proof kept",
       [&](auto& auth, const Attacker& mitm, const Spake2Message&) { swap_keys(auth, mitm); }},
      {"own device id only",
       [&](auto& auth, const Attacker& mitm, const Spake2Message&) { auth.device_id = mitm.device_id; }},
      {"own exchange key only",
       [&](auto& auth, const Attacker& mitm, const Spake2Message&) {
         auth.exchange_key_b64 = base64url_encode(mitm.exchange);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    FlowJoiner joiner;
    const Attacker mitm;
    auto info = store_->get_pair_join_info(session_.session_id, session_.join_token);
    ASSERT_TRUE(info.has_value());
    records::PairClientAuthPayload auth = joiner.join(*info, host_->pin());
    const auto host_message = decoded(info->host_spake_msg_b64);
    Spake2Message host_message_array{};
    std::copy(host_message.begin(), host_message.end(), host_message_array.begin());
    c.rewrite(auth, mitm, host_message_array);
    ASSERT_TRUE(store_->submit_pair_client_auth(session_.session_id, session_.join_token, auth));

    auto polled = store_->poll_pair_client_auth(session_.session_id, session_.host_token);
    ASSERT_TRUE(polled.has_value() && polled->client_auth.has_value());
    auto accepted = accept_joiner(*host_, challenge_, *polled->client_auth);
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().kind(), VaultError::Kind::SignatureInvalid);
    // The SAS words alone would not have shown it: the exchange itself was not touched.
    EXPECT_TRUE(sas_words_equal(host_sas_words(*host_).value(), joiner.words));
    EXPECT_EQ(device_count(), 1u);
  }
}

}  // namespace
}  // namespace kitewharf::pair
