/*
 * Runs the host's check against a real client side, so the keys, proofs and SAS words come from
 * the pairing code itself. Joiner carries out the client's half in its constructor and keeps the
 * result in auth. Each test starts the host's SPAKE2, builds a Joiner from that message and hands
 * its authentication, as made or altered, to the check. The host has to be started first, because
 * the joiner answers its message.
 */
#include "core/pair/joiner_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/common/testing/error_text.h"
#include "core/crypto/sign.h"

namespace kitewharf::pair {
namespace {

using kitewharf::testing::shown;

// A joiner that ran its side against `host_message` with `pin`, and its client
// authentication.
struct Joiner {
  Uuid device_id = Uuid::random_v4(os_random());
  crypto::SigningKey signing = crypto::generate_signing_key();
  crypto::ExchangeKeypair exchange = crypto::generate_exchange_keypair();
  // Kept after construction so that a test can ask the client for its own SAS words.
  std::optional<PairingClient> client;
  PairClientAuth auth;

  Joiner(const Spake2Message& host_message, std::span<const std::uint8_t, 32> challenge,
         std::string_view pin) {
    client.emplace(start_client_spake(pin));
    // Comes before the signing, since the proof is bound to the key this finish yields. EXPECT is
    // used because a fatal assertion cannot be used in a constructor.
    EXPECT_TRUE(finish_client_spake(*client, host_message));
    const auto proof =
        sign_pairing_proof(*client, signing, device_id, exchange.public_key, challenge).value();
    auth = {{client->outbound_msg().begin(), client->outbound_msg().end()},
            device_id,
            {exchange.public_key.begin(), exchange.public_key.end()},
            {signing.public_key().begin(), signing.public_key().end()},
            {proof.begin(), proof.end()}};
  }
};

class JoinerCheckTest : public ::testing::Test {
 protected:
  // Declared before host_, which is built from it: members are initialised in this order.
  ManualClock clock_{0};
  PairingHost host_ = new_pairing_host(Uuid::random_v4(os_random()), clock_);
  std::array<std::uint8_t, 32> challenge_ = crypto::random_bytes_32();
};

TEST_F(JoinerCheckTest, HonestJoinerIsAcceptedWithTheSameWords) {
  const Joiner joiner(start_host_spake(host_).value(), challenge_, host_.pin());
  auto accepted = accept_joiner_client_auth(host_, challenge_, joiner.auth);
  ASSERT_TRUE(accepted.has_value()) << shown(accepted.error());
  EXPECT_EQ(accepted->device_id, joiner.device_id);
  EXPECT_EQ(accepted->exchange_key, joiner.exchange.public_key);
  EXPECT_EQ(accepted->signing_key, joiner.signing.public_key());
  EXPECT_TRUE(sas_words_equal(accepted->words, client_sas_words(*joiner.client).value()));
}

TEST_F(JoinerCheckTest, RefusalsComeInTheOrderOfTheChecks) {
  struct Case {
    std::string name;
    std::function<void(PairClientAuth&)> change;
    std::string expected;
    bool spake_left;  // the host's SPAKE2 state is still there afterwards
  };
  // Two cases break two things at once, and the expected text shows which check comes first. In
  // the first, the short key hides the bad message; in the third, the failed finish hides the
  // broken proof.
  const Case cases[] = {
      {"31-byte exchange key, bad message too",
       [](PairClientAuth& a) {
         a.exchange_key.pop_back();
         a.client_spake_msg[0] = 'A';
       },
       "invalid key length: expected 32, got 31", true},
      {"33-byte signing key", [](PairClientAuth& a) { a.signing_key.push_back(0); },
       "invalid key length: expected 32, got 33", true},
      {"message with the host's side byte, proof broken too",
       [](PairClientAuth& a) {
         a.client_spake_msg[0] = 'A';
         a.proof_signature[0] ^= 1;
       },
       "invalid header: SPAKE2 key exchange failed", false},
      {"63-byte proof", [](PairClientAuth& a) { a.proof_signature.pop_back(); },
       "signature verification failed", false},
      {"another device id", [](PairClientAuth& a) { a.device_id = Uuid::random_v4(os_random()); },
       "signature verification failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, because a finish uses up the SPAKE2 state.
    PairingHost host = new_pairing_host(Uuid::random_v4(os_random()), clock_);
    Joiner joiner(start_host_spake(host).value(), challenge_, host.pin());
    c.change(joiner.auth);
    auto accepted = accept_joiner_client_auth(host, challenge_, joiner.auth);
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(shown(accepted.error()), c.expected);
    // Length errors return before the finish, so the state survives; from the finish on it is
    // gone, even when the finish itself fails.
    EXPECT_EQ(host.spake_started(), c.spake_left);
  }
}

// A restarted host still holds the key of its first exchange. A proof made under that key
// must not pass with a client authentication whose SPAKE2 message belongs to another
// exchange: the proof is checked against the key that this authentication's message gives.
TEST_F(JoinerCheckTest, ProofIsCheckedAgainstTheKeyOfThisExchange) {
  const Joiner first(start_host_spake(host_).value(), challenge_, host_.pin());
  ASSERT_TRUE(accept_joiner_client_auth(host_, challenge_, first.auth).has_value());

  const Spake2Message restarted = start_host_spake(host_).value();
  // Picks a PIN sure to differ from the host's, so the two sides of this exchange end with
  // different keys.
  const std::string wrong_pin = host_.pin() == "00000000" ? "11111111" : "00000000";
  const Joiner guesser(restarted, challenge_, wrong_pin);
  PairClientAuth replayed = first.auth;
  // Device id, keys and proof stay those of the first joiner; only the message is new. The finish
  // then gives the host a different key, under which the old proof does not verify.
  replayed.client_spake_msg = guesser.auth.client_spake_msg;

  auto accepted = accept_joiner_client_auth(host_, challenge_, replayed);
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().kind(), VaultError::Kind::SignatureInvalid);
}

}  // namespace
}  // namespace kitewharf::pair
