/*
 * Exercises PIN pairing between a host and a joiner, from the first SPAKE2 message to the handover
 * of the vault key. A run starts the host, starts the joiner with the typed PIN, crosses the two
 * messages and finishes both sides; only then do the word, seal, tag and proof steps have a shared
 * key to work with. The fixture supplies a clock, a host id and a vault key, and its run()
 * performs that exchange for tests that begin after it. Other tests drive the steps by hand to
 * reach expired, spent, malformed or unfinished states. Two last tests need no exchange and check
 * how comparison words are picked and compared.
 */
#include "core/pair/pin_pairing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/common/testing/error_text.h"
#include "core/crypto/hkdf.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"

namespace kitewharf::pair {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

using kitewharf::testing::shown;

class PinPairingTest : public ::testing::Test {
 protected:
  // A host started once and a joiner with `pin` that has finished against it.
  struct Pair {
    PairingHost host;
    PairingClient client;
    Spake2Message host_message;
  };
  // The joiner types the host's PIN, or with `wrong_pin` the PIN with its first digit changed.
  Pair run(bool wrong_pin = false) {
    // These are EXPECT checks because GoogleTest's ASSERT macros return without a value and so
    // cannot be used in a function that returns a Pair.
    PairingHost host = new_pairing_host(host_id_, clock_);
    auto message = start_host_spake(host);
    EXPECT_TRUE(message.has_value());
    std::string typed(host.pin());
    // The result must stay a digit and must differ: "31..." becomes "41...", and a leading '9'
    // wraps to '0' instead of running on to ':'.
    if (wrong_pin) typed[0] = typed[0] == '9' ? '0' : static_cast<char>(typed[0] + 1);
    PairingClient client = start_client_spake(typed);
    // Both finishes are expected to succeed even with the wrong PIN. SPAKE2 by itself does not
    // notice that the passwords differ; the two sides just end up with different keys, which shows
    // later in the words and in opening the vault key.
    EXPECT_TRUE(finish_client_spake(client, *message).has_value());
    EXPECT_TRUE(finish_host_spake(host, client.outbound_msg()).has_value());
    return Pair{std::move(host), std::move(client), *message};
  }

  // The fixture never advances this clock, so a PIN made with it does not expire during a test.
  // The lifetime test uses clocks of its own.
  ManualClock clock_{1'000'000};
  Uuid host_id_ = Uuid::random_v4(os_random());
  std::array<std::uint8_t, 32> vault_key_ = crypto::random_bytes_32();
};

TEST_F(PinPairingTest, PinIsEightDigits) {
  const PairingHost host = new_pairing_host(host_id_, clock_);
  ASSERT_EQ(host.pin().size(), kPinDigits);
  for (char c : host.pin()) EXPECT_TRUE(c >= '0' && c <= '9') << host.pin();
  EXPECT_EQ(host.id(), host_id_);
  // Creating a host costs no attempt; start_host_spake does the counting.
  EXPECT_EQ(host.attempts(), 0);
}

TEST_F(PinPairingTest, SamePinAgreesOnWordsAndHandsOverTheVaultKey) {
  Pair pair = run();
  auto host_words = host_sas_words(pair.host);
  auto client_words = client_sas_words(pair.client);
  ASSERT_TRUE(host_words && client_words);
  // Equal words are what the two users compare, so this must hold before the sealed key is worth
  // looking at.
  EXPECT_TRUE(sas_words_equal(*host_words, *client_words));

  auto sealed = seal_vault_key_for_joiner(pair.host, vault_key_);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), kSealedVaultKeySize);
  auto opened = open_vault_key_from_host(pair.client, *sealed);
  ASSERT_TRUE(opened.has_value()) << shown(opened.error());
  // Compared as vectors so that a mismatch prints both byte strings.
  EXPECT_EQ(bytes_of(opened->span()), bytes_of(vault_key_));
}

TEST_F(PinPairingTest, WrongPinGivesOtherWordsAndTheVaultKeyDoesNotOpen) {
  Pair pair = run(/*wrong_pin=*/true);
  auto host_words = host_sas_words(pair.host);
  auto client_words = client_sas_words(pair.client);
  ASSERT_TRUE(host_words && client_words);
  EXPECT_FALSE(sas_words_equal(*host_words, *client_words));
  auto sealed = seal_vault_key_for_joiner(pair.host, vault_key_);
  // Sealing still works, since the host has a key and cannot tell that the joiner's differs. The
  // mismatch surfaces on the joiner's side.
  ASSERT_TRUE(sealed.has_value());
  auto opened = open_vault_key_from_host(pair.client, *sealed);
  ASSERT_FALSE(opened.has_value());
  // Authenticated decryption cannot distinguish a wrong key from altered bytes, hence one error
  // kind for both.
  EXPECT_EQ(opened.error().kind(), VaultError::Kind::WrongPasswordOrTampered);
}

// A bundle as a host hands it over, every field filled, tagged under `host`'s pairing key.
std::vector<std::uint8_t> tagged_bundle(const PairingHost& host, const Uuid& host_id,
                                        std::span<const std::uint8_t, 32> vault_key) {
  records::PairingBundle bundle;
  bundle.vault_id = Uuid::random_v4(os_random());
  bundle.host_device_id = host_id;
  bundle.encrypted_vault_key = *seal_vault_key_for_joiner(host, vault_key);
  bundle.header_data = std::vector<std::uint8_t>(120, 0x11);  // the recovery wrap lies in here
  bundle.snapshot_data = std::vector<std::uint8_t>(90, 0x22);
  bundle.provisioned_device_id = Uuid::random_v4(os_random());
  bundle.encrypted_provisioned_signing_key = std::vector<std::uint8_t>(3, 0x33);
  bundle.encrypted_provisioned_exchange_key = std::vector<std::uint8_t>(3, 0x44);
  bundle.provisioned_exchange_public_key = std::vector<std::uint8_t>(3, 0x55);
  bundle.encrypted_retired_vault_keys = *seal_retired_keys_for_joiner(host, std::vector<std::uint8_t>(40, 7));
  // Tagging comes after the other fields are set and before encoding: a field changed later would
  // no longer match the tag, and a tag set later would be missing from the bytes.
  EXPECT_TRUE(tag_pairing_bundle(host, bundle).has_value());
  std::vector<std::uint8_t> bytes;
  records::encode_pairing_bundle(bundle, bytes);
  return bytes;
}

// The joiner's gate: the bundle as tagged passes; a change of any byte, a bundle without a
// tag, a bundle in another form of the same values, and one tagged in another pairing fail.
TEST_F(PinPairingTest, EveryByteOfThePairingBundleIsAuthenticated) {
  Pair pair = run();
  const std::vector<std::uint8_t> bytes = tagged_bundle(pair.host, host_id_, vault_key_);
  // Follows the joiner's order: decode, then check the decoded bundle together with the bytes it
  // came from. Bytes that do not decode count as refused, and the short circuit keeps the empty
  // result from being dereferenced.
  auto accepts = [&](std::span<const std::uint8_t> received) {
    auto bundle = records::decode_pairing_bundle(received);
    return bundle && check_pairing_bundle(pair.client, *bundle, received).has_value();
  };
  // Without this the refusals below would prove nothing, as a gate that refuses everything would
  // pass them too.
  ASSERT_TRUE(accepts(bytes));

  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The three bits hit different parts of a CBOR head byte: 0x01 alters a length or small value,
    // while 0x20 and 0x80 alter the major type. For example 0x58, a byte string, becomes 0x78, a
    // text string, under 0x20. Some changes fail to decode and others decode to something else;
    // both must be refused.
    for (const std::uint8_t flip : {0x01, 0x20, 0x80}) {
      std::vector<std::uint8_t> changed = bytes;
      changed[i] ^= flip;
      EXPECT_FALSE(accepts(changed)) << "byte " << i << " ^ " << int(flip);
    }
  }

  auto bundle = *records::decode_pairing_bundle(bytes);
  std::vector<std::uint8_t> other_form;
  records::encode_pairing_bundle(bundle, other_form);
  // A CBOR map of up to 23 entries has a one-byte head, so overwriting byte 0 replaces the whole
  // head. The 0xff appended next is the break that ends an indefinite map.
  other_form[0] = 0xbf;  // the same entries in a map of indefinite length
  other_form.push_back(0xff);
  // The decoder takes this form, so the refusal that follows must come from the check on the
  // received bytes and not from decoding.
  ASSERT_TRUE(records::decode_pairing_bundle(other_form).has_value());
  EXPECT_FALSE(accepts(other_form));

  bundle.bundle_tag.reset();
  std::vector<std::uint8_t> untagged;
  records::encode_pairing_bundle(bundle, untagged);
  EXPECT_FALSE(accepts(untagged));
  // Called directly because accepts() would also say false for a decoding failure. This pins the
  // refusal, and its error kind, on the missing tag.
  const Status refused = check_pairing_bundle(pair.client, bundle, untagged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VaultError::Kind::WrongPasswordOrTampered);

  // A second run has its own shared key, so this bundle is well formed and properly tagged, only
  // not for pair.client.
  Pair other = run();
  EXPECT_FALSE(accepts(tagged_bundle(other.host, host_id_, vault_key_)));
}

TEST_F(PinPairingTest, PinLifetimeIsMeasuredOnTheMonotonicClock) {
  struct Case {
    std::chrono::nanoseconds age;
    bool starts;
  };
  // The limit is inclusive: at exactly 120 s the PIN still starts an exchange, and one millisecond
  // more refuses it.
  const Case cases[] = {{0ns, true}, {120s, true}, {120s + 1ms, false}, {121s, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.age.count()) + " ns");
    // Each case gets its own clock so that ages do not add up. It is declared before the host
    // because the host goes on reading it after construction, as the effect of advance() shows,
    // and so it must outlive the host.
    ManualClock clock(5'000);
    PairingHost host = new_pairing_host(host_id_, clock);
    clock.advance(c.age);
    auto message = start_host_spake(host);
    if (c.starts) {
      ASSERT_TRUE(message.has_value());
      EXPECT_EQ(host.attempts(), 1);
    } else {
      ASSERT_FALSE(message.has_value());
      EXPECT_EQ(shown(message.error()), "invalid header: pairing PIN expired");
      EXPECT_EQ(message.error().kind(), VaultError::Kind::InvalidHeader);
      // An expired start leaves the host as it was: no attempt is used and no SPAKE2 state is
      // created.
      EXPECT_EQ(host.attempts(), 0);
      EXPECT_FALSE(host.spake_started());
    }
  }
}

TEST_F(PinPairingTest, FourthStartIsRefusedAndRestartsKeepTheKey) {
  // run() has already used the first of the three starts.
  Pair pair = run();
  auto words = host_sas_words(pair.host);
  ASSERT_TRUE(words.has_value());
  ASSERT_TRUE(start_host_spake(pair.host).has_value());
  EXPECT_TRUE(pair.host.has_shared_key()) << "a new start keeps the old key";
  // The words come from the finished key, so starting again without finishing must leave them
  // unchanged.
  EXPECT_EQ(*host_sas_words(pair.host), *words);
  ASSERT_TRUE(start_host_spake(pair.host).has_value());
  EXPECT_EQ(pair.host.attempts(), 3);
  auto fourth = start_host_spake(pair.host);
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(shown(fourth.error()), "invalid header: pairing attempts exhausted");
  // The refused start is not counted, so the number stays at the limit.
  EXPECT_EQ(pair.host.attempts(), 3);
}

TEST_F(PinPairingTest, EveryFinishUsesTheStateUp) {
  PairingHost host = new_pairing_host(host_id_, clock_);
  auto message = start_host_spake(host);
  ASSERT_TRUE(message.has_value());
  PairingClient client = start_client_spake(host.pin());
  ASSERT_TRUE(finish_client_spake(client, *message).has_value());
  ASSERT_TRUE(finish_host_spake(host, client.outbound_msg()).has_value());

  // The very messages that worked a moment ago are sent again, so the refusal can only come from
  // the spent state, not from the content.
  auto again_host = finish_host_spake(host, client.outbound_msg());
  auto again_client = finish_client_spake(client, *message);
  ASSERT_FALSE(again_host || again_client);
  EXPECT_EQ(shown(again_host.error()), "invalid header: SPAKE2 not started");
  EXPECT_EQ(shown(again_client.error()), "invalid header: SPAKE2 not started");

  // After a failed finish too.
  ASSERT_TRUE(start_host_spake(host).has_value());
  // The message has the full 33 bytes but is no valid one. It must fail and still use up the
  // state, so that each start allows a single guess at the PIN.
  ASSERT_FALSE(finish_host_spake(host, std::vector<std::uint8_t>(33, 0)).has_value());
  // Even a good message is now refused; the host needs another start, which costs another attempt.
  EXPECT_EQ(shown(finish_host_spake(host, client.outbound_msg()).error()),
            "invalid header: SPAKE2 not started");
  PairingClient spent = start_client_spake("12345678");
  ASSERT_FALSE(finish_client_spake(spent, std::vector<std::uint8_t>(2, 0)).has_value());
  // A failed finish must not leave a key behind that the later steps would accept.
  EXPECT_FALSE(spent.has_shared_key());
  EXPECT_EQ(shown(finish_client_spake(spent, *message).error()), "invalid header: SPAKE2 not started");
}

// Messages each side must refuse, made from a good message of the other side.
TEST_F(PinPairingTest, FinishRefusesMalformedMessages) {
  PairingHost host = new_pairing_host(host_id_, clock_);
  const Spake2Message good_host_message = *start_host_spake(host);
  const Spake2Message good_client_message = start_client_spake(host.pin()).outbound_msg();

  // The point with y = 0 (x = sqrt(-1)) has order 4; adding it leaves the prime-order subgroup.
  const std::array<std::uint8_t, 32> torsion{};
  // Builds the bad messages from a good one. A message is 33 bytes, the sender's side byte
  // followed by a 32-byte group element, and each variant breaks one rule of that form while
  // keeping the rest plausible.
  auto variants = [&](const Spake2Message& good, std::uint8_t own_side) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
    out.push_back({"32 bytes", {good.begin(), good.end() - 1}});
    std::vector<std::uint8_t> longer(good.begin(), good.end());
    longer.push_back(0);
    out.push_back({"34 bytes", longer});
    std::vector<std::uint8_t> own(good.begin(), good.end());
    // This is how a side's own message would look if it were echoed back to it.
    own[0] = own_side;
    out.push_back({"receiver's own side byte", own});
    std::vector<std::uint8_t> identity(33, 0);
    identity[0] = good[0];
    // The identity has y = 1, which in little-endian puts the 1 directly after the side byte.
    identity[1] = 1;
    out.push_back({"identity element", identity});
    std::vector<std::uint8_t> non_canonical(33, 0xff);
    non_canonical[0] = good[0];
    // The field prime p is 2^255 - 19, in little-endian 0xed, then thirty bytes of 0xff, then
    // 0x7f. As a y coordinate it equals 0 but is not in reduced form.
    non_canonical[1] = 0xed;
    non_canonical[32] = 0x7f;
    out.push_back({"non-canonical y = p", non_canonical});
    std::vector<std::uint8_t> mixed(good.begin(), good.end());
    // The + 1 skips the side bytes. libsodium returns 0 only if both inputs are points on the
    // curve, so the sum is a proper encoding of a curve point and only a subgroup check can refuse
    // it.
    EXPECT_EQ(crypto_core_ed25519_add(mixed.data() + 1, good.data() + 1, torsion.data()), 0);
    out.push_back({"element outside the subgroup", mixed});
    return out;
  };

  // The host is side A, so its own side byte is A; the joiner's loop below uses B.
  for (const auto& [name, message] : variants(good_client_message, kSpake2SideByteA)) {
    SCOPED_TRACE("host receives " + name);
    // Every variant needs a fresh host, since a failed finish spends the state. This host's PIN
    // differs from the one the message was made with, but that is not what fails here: a wrong PIN
    // alone lets the finish succeed, as run(true) shows.
    PairingHost h = new_pairing_host(host_id_, clock_);
    ASSERT_TRUE(start_host_spake(h).has_value());
    auto finished = finish_host_spake(h, message);
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(shown(finished.error()), "invalid header: SPAKE2 key exchange failed");
    EXPECT_FALSE(h.has_shared_key());
  }
  for (const auto& [name, message] : variants(good_host_message, kSpake2SideByteB)) {
    SCOPED_TRACE("joiner receives " + name);
    PairingClient c = start_client_spake("12345678");
    auto finished = finish_client_spake(c, message);
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(shown(finished.error()), "invalid header: SPAKE2 key exchange failed (wrong PIN?)");
    EXPECT_FALSE(c.has_shared_key());
  }
}

TEST_F(PinPairingTest, KeyedStepsNeedAFinishedExchange) {
  PairingHost host = new_pairing_host(host_id_, clock_);
  // Both sides are started but not finished, the state closest to having a key. The steps below
  // must then name the missing exchange and not complain about their placeholder arguments.
  ASSERT_TRUE(start_host_spake(host).has_value());
  PairingClient client = start_client_spake("12345678");
  const crypto::SigningKey signing = crypto::generate_signing_key();
  const auto exchange = crypto::generate_exchange_keypair();
  const auto challenge = crypto::random_bytes_32();
  const std::string want = "invalid header: SPAKE2 not completed";
  EXPECT_EQ(shown(host_sas_words(host).error()), want);
  EXPECT_EQ(shown(seal_vault_key_for_joiner(host, vault_key_).error()), want);
  EXPECT_EQ(shown(verify_pairing_proof(host, host_id_, exchange.public_key, signing.public_key(), challenge,
                                       std::vector<std::uint8_t>(64, 0))
                      .error()),
            want);
  EXPECT_EQ(shown(client_sas_words(client).error()), want);
  EXPECT_EQ(shown(sign_pairing_proof(client, signing, host_id_, exchange.public_key, challenge).error()),
            want);
  EXPECT_EQ(shown(open_vault_key_from_host(client, std::vector<std::uint8_t>(72, 0)).error()), want);
}

// The proof covers the challenge and everything the joiner announces, under the shared key:
// changing any of them, or signing the challenge alone, fails verification.
TEST_F(PinPairingTest, ProofBindsTheAnnouncedDeviceToTheExchange) {
  Pair pair = run();
  const Uuid device_id = Uuid::random_v4(os_random());
  const crypto::SigningKey signing = crypto::generate_signing_key();
  const auto exchange = crypto::generate_exchange_keypair();
  const auto challenge = crypto::random_bytes_32();
  auto proof = sign_pairing_proof(pair.client, signing, device_id, exchange.public_key, challenge);
  ASSERT_TRUE(proof.has_value());
  // The genuine proof must verify first, because each case below departs from this call in one
  // respect.
  ASSERT_TRUE(verify_pairing_proof(pair.host, device_id, exchange.public_key, signing.public_key(), challenge,
                                   *proof));

  const crypto::SigningKey other_signing = crypto::generate_signing_key();
  const auto other_exchange = crypto::generate_exchange_keypair().public_key;
  const Uuid other_id = Uuid::random_v4(os_random());
  const auto other_challenge = crypto::random_bytes_32();
  // A valid signature by the right key, but over less than the proof covers.
  const auto challenge_only = crypto::ed25519_sign(signing, challenge);
  // A proof bound by a key of another exchange (another run with the right PIN).
  Pair other = run();
  // Signed with the same device, keys and challenge as the good proof, so only the shared key
  // differs.
  auto foreign = sign_pairing_proof(other.client, signing, device_id, exchange.public_key, challenge);
  ASSERT_TRUE(foreign.has_value());
  std::vector<std::uint8_t> flipped(proof->begin(), proof->end());
  flipped[10] ^= 1;

  // One row holds the full arguments of a verification. The proof is a vector so that rows can
  // carry wrong lengths.
  struct Case {
    std::string name;
    Uuid id;
    std::array<std::uint8_t, 32> exchange_key;
    std::array<std::uint8_t, 32> signing_key;
    std::array<std::uint8_t, 32> challenge;
    std::vector<std::uint8_t> proof;
  };
  const std::vector<std::uint8_t> good(proof->begin(), proof->end());
  const Case cases[] = {
      {"other device id", other_id, exchange.public_key, signing.public_key(), challenge, good},
      {"other exchange key", device_id, other_exchange, signing.public_key(), challenge, good},
      {"other signing key", device_id, exchange.public_key, other_signing.public_key(), challenge, good},
      {"other challenge", device_id, exchange.public_key, signing.public_key(), other_challenge, good},
      {"challenge alone signed",
       device_id,
       exchange.public_key,
       signing.public_key(),
       challenge,
       {challenge_only.begin(), challenge_only.end()}},
      {"bound to another exchange",
       device_id,
       exchange.public_key,
       signing.public_key(),
       challenge,
       {foreign->begin(), foreign->end()}},
      {"flipped bit", device_id, exchange.public_key, signing.public_key(), challenge, flipped},
      {"63 bytes",
       device_id,
       exchange.public_key,
       signing.public_key(),
       challenge,
       {good.begin(), good.end() - 1}},
      {"65 bytes", device_id, exchange.public_key, signing.public_key(), challenge,
       [&] {
         auto longer = good;
         longer.push_back(0);
         return longer;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified =
        verify_pairing_proof(pair.host, c.id, c.exchange_key, c.signing_key, c.challenge, c.proof);
    ASSERT_FALSE(verified.has_value());
    // Wrong lengths and wrong contents get the same error, so the 63 and 65 byte rows are not
    // reported as a length problem.
    EXPECT_EQ(verified.error().kind(), VaultError::Kind::SignatureInvalid);
    EXPECT_EQ(shown(verified.error()), "signature verification failed");
  }
}

// A sealed value made under the right transfer key that opens to the wrong length: the
// transfer key is recomputed here from a SPAKE2 side A run with the host's identities.
TEST_F(PinPairingTest, OpenRefusesPlaintextsOfAnotherLength) {
  const std::string pin = "31415926";
  // Side, PIN bytes and both identities must match what the joiner assumes, or the two would
  // derive different keys without any error. The 8 is the length of the PIN above.
  Spake2State host = Spake2State::start(Spake2Side::A, {reinterpret_cast<const std::uint8_t*>(pin.data()), 8},
                                        crypto::kPairingHostIdentity, crypto::kPairingClientIdentity);
  // Taken before finish(), which consumes the state through the move.
  const Spake2Message host_message = host.message();
  PairingClient client = start_client_spake(pin);
  ASSERT_TRUE(finish_client_spake(client, host_message).has_value());
  auto shared = std::move(host).finish(client.outbound_msg());
  ASSERT_TRUE(shared.has_value());
  std::array<std::uint8_t, 32> transfer{};
  // Repeats the derivation behind the joiner's transfer key. A slip here would make the opens
  // below fail as tampered and not with the length error they expect.
  crypto::hkdf_sha256(shared->span(), {}, crypto::label_bytes(crypto::kPairingTransferKeyLabel), transfer);

  // One byte short, one byte long and empty. Each is sealed correctly, so decryption succeeds and
  // only the length check is left to refuse it.
  for (std::size_t length : {std::size_t{31}, std::size_t{33}, std::size_t{0}}) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> plaintext(length, 7);
    auto sealed =
        crypto::seal_xchacha(transfer, plaintext, crypto::label_bytes(crypto::kPairingVaultKeyLabel));
    ASSERT_TRUE(sealed.has_value());
    auto opened = open_vault_key_from_host(client, *sealed);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), VaultError::invalid_key_length(32, length));
  }
  // The control case: 32 bytes sealed in the same way do open, which shows the recomputed key is
  // right. It also shows that earlier refusals do not use up the joiner's key.
  const std::vector<std::uint8_t> good(vault_key_.begin(), vault_key_.end());
  auto sealed = crypto::seal_xchacha(transfer, good, crypto::label_bytes(crypto::kPairingVaultKeyLabel));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(open_vault_key_from_host(client, *sealed).has_value());
  // A truncated value is reported like a tampered one, not as a wrong key length.
  sealed->resize(39);
  EXPECT_EQ(open_vault_key_from_host(client, *sealed).error().kind(),
            VaultError::Kind::WrongPasswordOrTampered);
}

TEST(SasWordsTest, WordIndexIsLittleEndianModuloTheList) {
  struct Case {
    std::uint8_t low, high;
    std::string_view word;
  };
  // The index is (low + 256 * high) mod 2048. So 0xff 0xff is 65535 and gives 2047, the last word;
  // 0x00 0x08 is 2048 and wraps to 0; 0x00 0x01 is 256, "cactus". Read in big-endian order, that
  // pair would be 1 and give "ability".
  const Case cases[] = {
      {0xff, 0xff, "zoo"},    {0x00, 0x08, "abandon"}, {0x01, 0x00, "ability"},
      {0x00, 0x01, "cactus"}, {0xfe, 0x07, "zone"},
  };
  for (std::size_t position = 0; position < 4; ++position) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.word) + " at word " + std::to_string(position));
      crypto::Blake3Digest hash{};
      // The filler makes a read at the wrong offset visible: 0x55 0x55 is 21845, which gives index
      // 1365, a word that no case expects.
      hash.fill(0x55);
      // Word n uses bytes 2n and 2n + 1, so the four words take the first eight bytes of the hash.
      hash[2 * position] = c.low;
      hash[2 * position + 1] = c.high;
      EXPECT_EQ(pick_sas_word(hash, position), c.word);
    }
  }
}

TEST(SasWordsTest, EqualityLooksAtEveryWord) {
  const SasWords words{"zoo", "abandon", "ability", "zone"};
  EXPECT_TRUE(sas_words_equal(words, SasWords{"zoo", "abandon", "ability", "zone"}));
  for (std::size_t i = 0; i < 4; ++i) {
    SasWords other = words;
    // Differs from the other words in the list and, at position 0, extends "zoo" by a letter, so
    // comparing only a common prefix would wrongly pass.
    other[i] = "zoom";
    EXPECT_FALSE(sas_words_equal(words, other)) << i;
  }
}

}  // namespace
}  // namespace kitewharf::pair
