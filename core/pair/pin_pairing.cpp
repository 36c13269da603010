/*
 * Runs both ends of a pairing as free functions over two state holders, PairingHost and
 * PairingClient. A start function fills spake_, the matching finish function trades it for
 * shared_key_, and what follows on either side reads that key and refuses to run without it.
 * Purpose-specific keys are derived from it on demand and never stored. The sides mirror each
 * other through shared helpers: signing and verifying build one message, tagging and checking
 * compute one tag, and sealing and opening use one label pair. A change to a helper or label
 * therefore breaks pairing with a device that still runs the old form.
 */
#include "core/pair/pin_pairing.h"

#include <algorithm>

#include "core/crypto/bip39.h"
#include "core/crypto/ct_equal.h"
#include "core/crypto/hkdf.h"
#include "core/crypto/labels.h"
#include "core/crypto/random_text.h"
#include "core/crypto/seal.h"

namespace kitewharf::pair {
namespace {

using crypto::SecretArray;
using crypto::SecretBytes;

VaultError not_completed() { return VaultError::invalid_header("SPAKE2 not completed"); }

// The span points into the text's own storage, so the text must outlive it.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Nothing but the label separates the derived keys, so each purpose needs its own label and both
// sides must use the same one.
void derive(const SecretBytes& shared_key, std::string_view label, SecretArray<32>& out) {
  crypto::hkdf_sha256(shared_key.span(), {}, crypto::label_bytes(label), out.span());
}

// challenge || BLAKE3-keyed(binding key, device_id || exchange_key || signing_key).
void proof_message(const SecretBytes& shared_key, const Uuid& device_id,
                   std::span<const std::uint8_t, 32> exchange_key,
                   std::span<const std::uint8_t, 32> signing_key, std::span<const std::uint8_t, 32> challenge,
                   std::array<std::uint8_t, 64>& message) {
  SecretArray<32> binding_key;
  derive(shared_key, crypto::kPairingProofBindingLabel, binding_key);
  // 16 + 32 + 32 = 80 bytes, filled exactly. The fixed widths make the joined fields unambiguous
  // without separators or lengths.
  std::array<std::uint8_t, 80> announced{};
  auto at = std::copy(device_id.bytes.begin(), device_id.bytes.end(), announced.begin());
  at = std::copy(exchange_key.begin(), exchange_key.end(), at);
  std::copy(signing_key.begin(), signing_key.end(), at);
  // The challenge takes bytes 0 to 31 and the keyed hash bytes 32 to 63, so the signed message is
  // always 64 bytes.
  std::copy(challenge.begin(), challenge.end(), message.begin());
  crypto::blake3_keyed_hash_into(binding_key.span(), announced, std::span<std::uint8_t>(message).subspan(32));
}

// BLAKE3-keyed under the pairing's bundle key over `bundle` encoded without its tag.
crypto::Blake3Digest bundle_tag_of(const SecretBytes& shared_key, records::PairingBundle bundle) {
  // The parameter is a copy, so dropping the tag leaves the caller's bundle alone. It also lets
  // the host call this before a tag exists and the joiner call it on a tagged bundle, both hashing
  // the same bytes.
  bundle.bundle_tag.reset();
  std::vector<std::uint8_t> untagged;
  records::encode_pairing_bundle(bundle, untagged);
  SecretArray<32> tag_key;
  derive(shared_key, crypto::kPairingBundleTagLabel, tag_key);
  return crypto::blake3_keyed_hash(tag_key.span(), untagged);
}

}  // namespace

// ---- Host side -------------------------------------------------------------------------

PairingHost new_pairing_host(const Uuid& host_device_id, const MonotonicClock& clock, RandomSource& random) {
  PairingHost host;
  std::string digits = crypto::random_digits(kPinDigits, random);
  host.pin_ = SecretBytes::from(text_bytes(digits));
  // An ordinary string does not clear its memory, so the digits are wiped as soon as pin_ has been
  // made from them.
  crypto::secure_zero(digits.data(), digits.size());
  host.created_at_ = clock.now();
  host.clock_ = &clock;
  host.random_ = &random;
  host.id_ = host_device_id;
  return host;
}

// An earlier shared_key_ stays in use until a later finish succeeds, so after a restart the SAS
// words, proof check and sealing still work with the old key.
Result<Spake2Message> start_host_spake(PairingHost& host) {
  if (host.clock_->now() - host.created_at_ > kPinLifetime) {
    return fail(VaultError::invalid_header("pairing PIN expired"));
  }
  if (host.attempts_ >= kMaxHostSpakeStarts)
    return fail(VaultError::invalid_header("pairing attempts exhausted"));
  // Counted at the start, not at the finish, so an exchange that is abandoned or fails still uses
  // up one of the three. Counts 0, 1 and 2 pass the check above; 3 is refused.
  ++host.attempts_;
  // The arguments of emplace are evaluated before it replaces anything, so this drops the old
  // state before the new one is computed.
  host.spake_.reset();
  host.spake_.emplace(Spake2State::start(Spake2Side::A, host.pin_.span(), crypto::kPairingHostIdentity,
                                         crypto::kPairingClientIdentity, *host.random_));
  return host.spake_->message();
}

Status finish_host_spake(PairingHost& host, std::span<const std::uint8_t> joiner_message) {
  if (!host.spake_) return fail(VaultError::invalid_header("SPAKE2 not started"));
  Spake2State state = std::move(*host.spake_);
  // Moving from an optional leaves it engaged. Without the reset, spake_started() would stay true
  // and a second finish would run on a moved-from state.
  host.spake_.reset();
  auto key = std::move(state).finish(joiner_message);
  if (!key) return fail(VaultError::invalid_header("SPAKE2 key exchange failed"));
  // Success here does not prove that the PINs matched: with different PINs the sides can each
  // finish with a different key, which shows up in the proof and the SAS words.
  host.shared_key_ = std::move(*key);
  return {};
}

Result<SasWords> host_sas_words(const PairingHost& host) {
  if (!host.has_shared_key()) return fail(not_completed());
  return sas_words_for_key(host.shared_key_.span());
}

Status verify_pairing_proof(const PairingHost& host, const Uuid& device_id,
                            std::span<const std::uint8_t, 32> exchange_key,
                            std::span<const std::uint8_t, 32> signing_key,
                            std::span<const std::uint8_t, 32> challenge,
                            std::span<const std::uint8_t> proof) {
  if (!host.has_shared_key()) return fail(not_completed());
  if (proof.size() != kProofSize) return fail(VaultError::signature_invalid());
  std::array<std::uint8_t, 64> message{};
  // The message is rebuilt from the announced values and the host's own key, so a difference in
  // any of them, or in the challenge, makes the signature fail.
  proof_message(host.shared_key_, device_id, exchange_key, signing_key, challenge, message);
  return crypto::ed25519_verify(signing_key, message, proof);
}

Result<std::vector<std::uint8_t>> seal_vault_key_for_joiner(const PairingHost& host,
                                                            std::span<const std::uint8_t, 32> vault_key) {
  if (!host.has_shared_key()) return fail(not_completed());
  SecretArray<32> transfer_key;
  derive(host.shared_key_, crypto::kPairingTransferKeyLabel, transfer_key);
  // The result is a 24-byte nonce, 32 bytes of ciphertext and a 16-byte tag, 72 in all. The
  // retired keys are sealed under this same transfer key, so every seal needs a fresh nonce from
  // random_.
  return crypto::seal_xchacha(transfer_key.span(), vault_key,
                              crypto::label_bytes(crypto::kPairingVaultKeyLabel), *host.random_);
}

Result<std::vector<std::uint8_t>> seal_retired_keys_for_joiner(const PairingHost& host,
                                                               std::span<const std::uint8_t> retired_keys) {
  if (!host.has_shared_key()) return fail(not_completed());
  SecretArray<32> transfer_key;
  derive(host.shared_key_, crypto::kPairingTransferKeyLabel, transfer_key);
  return crypto::seal_xchacha(transfer_key.span(), retired_keys,
                              crypto::label_bytes(crypto::kPairingRetiredKeysLabel), *host.random_);
}

Status tag_pairing_bundle(const PairingHost& host, records::PairingBundle& bundle) {
  if (!host.has_shared_key()) return fail(not_completed());
  // A tag already present is left out of the hash and then replaced, so tagging again after a
  // change to the bundle gives a correct tag.
  const crypto::Blake3Digest tag = bundle_tag_of(host.shared_key_, bundle);
  bundle.bundle_tag.emplace(tag.begin(), tag.end());
  return {};
}

// ---- Joining side ----------------------------------------------------------------------

PairingClient start_client_spake(std::string_view pin, RandomSource& random) {
  // The identities go in host first, client second, on both sides; only the Side value differs.
  // Swapping them here would keep the two keys from agreeing.
  return PairingClient(Spake2State::start(Spake2Side::B, text_bytes(pin), crypto::kPairingHostIdentity,
                                          crypto::kPairingClientIdentity, random));
}

Status finish_client_spake(PairingClient& client, std::span<const std::uint8_t> host_message) {
  if (!client.spake_) return fail(VaultError::invalid_header("SPAKE2 not started"));
  Spake2State state = std::move(*client.spake_);
  // Cleared before the finish, as on the host. No function refills a client's spake_, so a client
  // gets a single try.
  client.spake_.reset();
  auto key = std::move(state).finish(host_message);
  if (!key) return fail(VaultError::invalid_header("SPAKE2 key exchange failed (wrong PIN?)"));
  client.shared_key_ = std::move(*key);
  return {};
}

Result<SasWords> client_sas_words(const PairingClient& client) {
  if (!client.has_shared_key()) return fail(not_completed());
  return sas_words_for_key(client.shared_key_.span());
}

Result<crypto::Ed25519Signature> sign_pairing_proof(const PairingClient& client,
                                                    const crypto::SigningKey& signing_key,
                                                    const Uuid& device_id,
                                                    std::span<const std::uint8_t, 32> exchange_key,
                                                    std::span<const std::uint8_t, 32> challenge) {
  if (!client.has_shared_key()) return fail(not_completed());
  std::array<std::uint8_t, 64> message{};
  // The public half comes from the signing key itself, so the key bound into the message is the
  // one that verifies the signature. The joiner must announce this same key.
  proof_message(client.shared_key_, device_id, exchange_key, signing_key.public_key(), challenge, message);
  return crypto::ed25519_sign(signing_key, message);
}

Result<SecretBytes> open_vault_key_from_host(const PairingClient& client,
                                             std::span<const std::uint8_t> sealed_vault_key) {
  if (!client.has_shared_key()) return fail(not_completed());
  SecretArray<32> transfer_key;
  derive(client.shared_key_, crypto::kPairingTransferKeyLabel, transfer_key);
  KW_TRY_ASSIGN(SecretBytes opened, crypto::open_sealed(transfer_key.span(), sealed_vault_key,
                                                        crypto::label_bytes(crypto::kPairingVaultKeyLabel)));
  // Opening authenticates the content but accepts other lengths: a sealed value of 71 bytes would
  // open to 31 and is refused here.
  if (opened.size() != 32) return fail(VaultError::invalid_key_length(32, opened.size()));
  return opened;
}

Status check_pairing_bundle(const PairingClient& client, const records::PairingBundle& bundle,
                            std::span<const std::uint8_t> received) {
  if (!client.has_shared_key()) return fail(not_completed());
  // The exact form first: a reader takes other forms of the same values (keys in another
  // order, byte strings as arrays, unknown keys), and none of them is the host's.
  std::vector<std::uint8_t> encoded;
  // The tag covers the decoded values, not the bytes that arrived, so it cannot notice another
  // encoding of the same values. Encoding again, tag included, and comparing catches that.
  records::encode_pairing_bundle(bundle, encoded);
  const bool same_bytes = crypto::ct_equal(encoded, received);
  const crypto::Blake3Digest want = bundle_tag_of(client.shared_key_, bundle);
  // The presence test must come first, as it guards the dereference; a bundle without a tag simply
  // counts as a mismatch.
  const bool tag_matches = bundle.bundle_tag && crypto::ct_equal(*bundle.bundle_tag, want);
  if (!same_bytes || !tag_matches) return fail(VaultError::wrong_password_or_tampered());
  return {};
}

Result<SecretBytes> open_retired_keys_from_host(const PairingClient& client,
                                                std::span<const std::uint8_t> sealed_retired_keys) {
  if (!client.has_shared_key()) return fail(not_completed());
  SecretArray<32> transfer_key;
  derive(client.shared_key_, crypto::kPairingTransferKeyLabel, transfer_key);
  // The opened length is not checked, unlike the vault key's, so the caller has to handle whatever
  // size comes out.
  return crypto::open_sealed(transfer_key.span(), sealed_retired_keys,
                             crypto::label_bytes(crypto::kPairingRetiredKeysLabel));
}

// ---- SAS words -------------------------------------------------------------------------

std::string pick_sas_word(const crypto::Blake3Digest& hash, std::size_t index) {
  const std::vector<std::string>& words = crypto::bip39_english_words();
  // Bytes 34 12 (hex) give 0x1234 = 4660, and 4660 mod 2048 = 564. Since 65536 is 32 times 2048,
  // the remainder favours no word. The index must keep 2 * index + 1 inside the digest.
  const std::size_t value =
      static_cast<std::size_t>(hash[2 * index]) | (static_cast<std::size_t>(hash[2 * index + 1]) << 8);
  return words[value % words.size()];
}

SasWords sas_words_for_key(std::span<const std::uint8_t> shared_key) {
  // Only the first 8 bytes of the hash are used; four words of 11 bits each give 44 bits to
  // compare.
  const crypto::Blake3Digest hash = crypto::blake3_hash(shared_key);
  return {pick_sas_word(hash, 0), pick_sas_word(hash, 1), pick_sas_word(hash, 2), pick_sas_word(hash, 3)};
}

bool sas_words_equal(const SasWords& a, const SasWords& b) {
  bool equal = true;
  // Using &= rather than an early return compares every pair, so the timing does not show which
  // word differed first.
  for (std::size_t i = 0; i < a.size(); ++i) equal &= crypto::ct_equal(text_bytes(a[i]), text_bytes(b[i]));
  return equal;
}

}  // namespace kitewharf::pair
