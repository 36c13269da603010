#pragma once
// PIN pairing: how a new device (the joiner) gets the vault key from a device that holds the
// vault (the host), over any transport that carries the messages below unchanged.
//
// ---- Design ------------------------------------------------------------------------------
// The host shows an 8-digit PIN; the joiner types it. Both run SPAKE2 (spake2.h) with the
// PIN as password, the host as side A (identity kPairingHostIdentity), the joiner as side B
// (kPairingClientIdentity). Only a matching PIN gives both the same 32-byte shared key;
// four SAS words derived from it are compared by the users on both screens. The vault key
// travels sealed under a transfer key derived from the shared key.
//
// Invariants:
//   1. A host starts SPAKE2 at most kMaxHostSpakeStarts (3) times, all within
//      kPinLifetime (120 s, measured on the injected monotonic clock) of its creation;
//      exactly 120 s is still in time. A refused start changes nothing.
//   2. A SPAKE2 state is used once: every finish takes it out, success or not, so a second
//      finish needs a new start ("SPAKE2 not started").
//   3. A shared key is replaced only by a later successful finish; a new start keeps it.
//   4. The joiner's proof binds what it announces to the PIN-authenticated key. It is the
//      Ed25519 signature, under the joiner's new signing key, of
//          challenge (32 bytes) || BLAKE3-keyed(bk, device_id (16) || exchange_key (32) ||
//                                                  signing_key (32))          (32 bytes)
//      with bk = HKDF-SHA256(shared key, info kPairingProofBindingLabel). A relay that
//      passes the SPAKE2 messages through but swaps in its own device id or keys cannot
//      make a proof that verifies: it lacks the shared key. So the host must finish SPAKE2
//      before it verifies the proof; `verify_pairing_proof` reads the host's shared key and
//      fails with "SPAKE2 not completed" without one. The proof stays 64 bytes.
//   5. Every comparison of secret-derived values (the SAS words) is constant-time
//      (crypto::ct_equal). The PIN itself is never compared: SPAKE2 is the comparison.
//
// PairingHost states (function behind each transition):
//   created --start_host_spake--> started --finish_host_spake--> finished (shared key)
//      ^                             |  \--finish fails--> spent (no state; old key kept)
//      |                             |
//      +-- a started, finished or spent host may be started again (invariants 1 and 3)
// PairingClient states:
//   started (start_client_spake) --finish_client_spake--> finished (shared key)
//                                 \--finish fails-------> spent (no state, no key): a new
//                                                         join must begin
//
// Calling order of one pairing:
//   host   new_pairing_host, start_host_spake, a fresh 32-byte challenge; publishes the
//          message and the challenge; shows the PIN.
//   joiner start_client_spake(typed PIN), finish_client_spake(host message),
//          client_sas_words; makes a device id and key pairs; sign_pairing_proof; submits
//          its message, device id, public keys and proof.
//   host   checks the key lengths, finish_host_spake(joiner message), then
//          verify_pairing_proof, host_sas_words; after both users confirm,
//          seal_vault_key_for_joiner; builds the bundle and tag_pairing_bundle.
//   joiner check_pairing_bundle on the bytes received, then open_vault_key_from_host.
//
// The bundle travels through the relay (or the network), which must not be able to change
// any of it: the vault key and the retired keys are sealed, but the header (salt, costs,
// recovery wrap), the snapshot and the ids are not. So the host adds a tag,
//     BLAKE3-keyed(HKDF-SHA256(shared key, info kPairingBundleTagLabel),
//                  the bundle encoded without its tag),
// and the joiner accepts only bytes that are exactly that encoding with the tag added and
// whose tag matches (constant-time): any changed byte fails the join, before a key is opened.
// ------------------------------------------------------------------------------------------
//
// Errors are VaultError values with the texts given at each function. Nothing here logs.
// Secrets: the PIN, SPAKE2 state and shared keys live in SecretBytes and are zero-filled
// when the objects drop; `pin()` hands out a view. The vault key comes in as a span and
// goes out (joiner) as a SecretBytes. SAS words are shown to the user, not secret beyond
// the pairing.
// Thread-safety: the objects are thread-compatible values (their owners lock them); the
// SAS word list is built once per process and read-only after.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.h"
#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crypto/blake3.h"
#include "core/crypto/secret.h"
#include "core/crypto/sign.h"
#include "core/pair/spake2.h"
#include "core/records/pairing_bundle.h"

namespace kitewharf::pair {

inline constexpr std::size_t kPinDigits = 8;
inline constexpr std::chrono::seconds kPinLifetime{120};
inline constexpr std::uint8_t kMaxHostSpakeStarts = 3;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kProofSize = 64;
inline constexpr std::size_t kSealedVaultKeySize = 72;

using SasWords = std::array<std::string, 4>;

// The host side of one pairing session. Move-only.
class PairingHost {
 public:
  PairingHost(PairingHost&&) noexcept = default;
  PairingHost& operator=(PairingHost&&) noexcept = default;
  PairingHost(const PairingHost&) = delete;
  PairingHost& operator=(const PairingHost&) = delete;

  // The PIN to show (8 ASCII digits). Secret: a view of the host's own buffer.
  [[nodiscard]] std::string_view pin() const {
    return {reinterpret_cast<const char*>(pin_.data()), pin_.size()};
  }
  // The host device's id, as given to `new_pairing_host`.
  [[nodiscard]] const Uuid& id() const { return id_; }
  [[nodiscard]] std::uint8_t attempts() const { return attempts_; }
  [[nodiscard]] bool spake_started() const { return spake_.has_value(); }
  [[nodiscard]] bool has_shared_key() const { return !shared_key_.empty(); }

 private:
  PairingHost() = default;
  friend PairingHost new_pairing_host(const Uuid&, const MonotonicClock&, RandomSource&);
  friend Result<Spake2Message> start_host_spake(PairingHost&);
  friend Status finish_host_spake(PairingHost&, std::span<const std::uint8_t>);
  friend Result<SasWords> host_sas_words(const PairingHost&);
  friend Status verify_pairing_proof(const PairingHost&, const Uuid&, std::span<const std::uint8_t, 32>,
                                     std::span<const std::uint8_t, 32>, std::span<const std::uint8_t, 32>,
                                     std::span<const std::uint8_t>);
  friend Result<std::vector<std::uint8_t>> seal_vault_key_for_joiner(const PairingHost&,
                                                                     std::span<const std::uint8_t, 32>);
  friend Result<std::vector<std::uint8_t>> seal_retired_keys_for_joiner(const PairingHost&,
                                                                        std::span<const std::uint8_t>);
  friend Status tag_pairing_bundle(const PairingHost&, records::PairingBundle&);

  crypto::SecretBytes pin_;
  std::optional<Spake2State> spake_;
  crypto::SecretBytes shared_key_;  // empty: none yet
  std::chrono::nanoseconds created_at_{};
  const MonotonicClock* clock_ = nullptr;
  RandomSource* random_ = nullptr;
  Uuid id_{};
  std::uint8_t attempts_ = 0;
};

// The joining side of one join attempt. Move-only.
class PairingClient {
 public:
  PairingClient(PairingClient&&) noexcept = default;
  PairingClient& operator=(PairingClient&&) noexcept = default;
  PairingClient(const PairingClient&) = delete;
  PairingClient& operator=(const PairingClient&) = delete;

  // The joiner's SPAKE2 message, made at creation (public).
  [[nodiscard]] const Spake2Message& outbound_msg() const { return outbound_msg_; }
  [[nodiscard]] bool spake_started() const { return spake_.has_value(); }
  [[nodiscard]] bool has_shared_key() const { return !shared_key_.empty(); }

 private:
  explicit PairingClient(Spake2State state) : spake_(std::move(state)), outbound_msg_(spake_->message()) {}
  friend PairingClient start_client_spake(std::string_view, RandomSource&);
  friend Status finish_client_spake(PairingClient&, std::span<const std::uint8_t>);
  friend Result<SasWords> client_sas_words(const PairingClient&);
  friend Result<crypto::Ed25519Signature> sign_pairing_proof(const PairingClient&, const crypto::SigningKey&,
                                                             const Uuid&, std::span<const std::uint8_t, 32>,
                                                             std::span<const std::uint8_t, 32>);
  friend Result<crypto::SecretBytes> open_vault_key_from_host(const PairingClient&,
                                                              std::span<const std::uint8_t>);
  friend Result<crypto::SecretBytes> open_retired_keys_from_host(const PairingClient&,
                                                                 std::span<const std::uint8_t>);
  friend Status check_pairing_bundle(const PairingClient&, const records::PairingBundle&,
                                     std::span<const std::uint8_t>);

  std::optional<Spake2State> spake_;
  Spake2Message outbound_msg_{};
  crypto::SecretBytes shared_key_;  // empty: none
};

// ---- Host side -------------------------------------------------------------------------

// A host with a fresh PIN of 8 uniform decimal digits from `random`, created now on `clock`,
// 0 attempts, no SPAKE2 state and no shared key. `clock` and `random` must outlive the host
// (the host reads them at each start). Cannot fail.
[[nodiscard]] PairingHost new_pairing_host(const Uuid& host_device_id,
                                           const MonotonicClock& clock = steady_clock(),
                                           RandomSource& random = os_random());

// Starts SPAKE2 as side A and gives the host's 33-byte message; replaces any earlier state
// and counts the attempt. Fails with InvalidHeader "pairing PIN expired" (more than 120 s
// since creation; not counted) or "pairing attempts exhausted" (3 starts made).
[[nodiscard]] Result<Spake2Message> start_host_spake(PairingHost& host);

// Finishes SPAKE2 with the joiner's message and keeps the shared key; the state is used up
// either way. Fails with InvalidHeader "SPAKE2 not started" or "SPAKE2 key exchange failed"
// (a message that is not 33 bytes, lacks side byte "B" or holds no valid element).
[[nodiscard]] Status finish_host_spake(PairingHost& host, std::span<const std::uint8_t> joiner_message);

// The four SAS words of the host's shared key. Fails with InvalidHeader "SPAKE2 not
// completed".
[[nodiscard]] Result<SasWords> host_sas_words(const PairingHost& host);

// Checks the joiner's proof against the host's shared key (invariant 4): `proof` must be 64
// bytes and a valid Ed25519 signature, under `signing_key`, of the challenge and the binding
// of `device_id`, `exchange_key` and `signing_key`. Fails with InvalidHeader "SPAKE2 not
// completed" when the host has no shared key, else SignatureInvalid for a proof of another
// length (no key is looked at), a key that does not decode or a signature that does not
// verify.
[[nodiscard]] Status verify_pairing_proof(const PairingHost& host, const Uuid& device_id,
                                          std::span<const std::uint8_t, 32> exchange_key,
                                          std::span<const std::uint8_t, 32> signing_key,
                                          std::span<const std::uint8_t, 32> challenge,
                                          std::span<const std::uint8_t> proof);

// Seals the 32-byte vault key (secret, read only) for the joiner: XChaCha20-Poly1305 under
// HKDF-SHA256(shared key, info kPairingTransferKeyLabel) with associated data
// kPairingVaultKeyLabel; 72 bytes (nonce, ciphertext, tag). Fails with InvalidHeader "SPAKE2
// not completed", or with seal_xchacha's EncryptionFailed.
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_vault_key_for_joiner(
    const PairingHost& host, std::span<const std::uint8_t, 32> vault_key);

// Seals the vault's retired keys in their plain form (secret, read only) for the joiner, as
// the vault key is but with associated data kPairingRetiredKeysLabel, so that neither sealed
// value opens in the other's place. Fails like seal_vault_key_for_joiner.
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_retired_keys_for_joiner(
    const PairingHost& host, std::span<const std::uint8_t> retired_keys);

// Sets the bundle's `bundle_tag` over every other field (see the design above); the bundle
// must not be changed afterwards. Fails with InvalidHeader "SPAKE2 not completed".
[[nodiscard]] Status tag_pairing_bundle(const PairingHost& host, records::PairingBundle& bundle);

// ---- Joining side ----------------------------------------------------------------------

// Starts SPAKE2 as side B with the PIN's bytes (secret; the caller has trimmed what the user
// typed). Cannot fail.
[[nodiscard]] PairingClient start_client_spake(std::string_view pin, RandomSource& random = os_random());

// Finishes SPAKE2 with the host's message; the state is used up either way. Fails with
// InvalidHeader "SPAKE2 not started" or "SPAKE2 key exchange failed (wrong PIN?)".
[[nodiscard]] Status finish_client_spake(PairingClient& client, std::span<const std::uint8_t> host_message);

// The four SAS words of the joiner's shared key. Fails with InvalidHeader "SPAKE2 not
// completed".
[[nodiscard]] Result<SasWords> client_sas_words(const PairingClient& client);

// The joiner's 64-byte proof (invariant 4) over the host's challenge and what it announces:
// its device id, its X25519 public key and the public half of `signing_key`. Fails with
// InvalidHeader "SPAKE2 not completed" (the binding needs the shared key).
[[nodiscard]] Result<crypto::Ed25519Signature> sign_pairing_proof(
    const PairingClient& client, const crypto::SigningKey& signing_key, const Uuid& device_id,
    std::span<const std::uint8_t, 32> exchange_key, std::span<const std::uint8_t, 32> challenge);

// Checks that `bundle`, decoded from `received`, is the host's to the byte: it carries a tag,
// `received` is exactly its encoding, and the tag matches the bundle without it under this
// pairing's key. Fails with InvalidHeader "SPAKE2 not completed", or with
// WrongPasswordOrTampered for every other failure alike (no tag, another form of the bytes, a
// tag that does not match).
[[nodiscard]] Status check_pairing_bundle(const PairingClient& client, const records::PairingBundle& bundle,
                                          std::span<const std::uint8_t> received);

// Opens the sealed vault key from the host's bundle; gives the 32-byte vault key (secret).
// Fails with InvalidHeader "SPAKE2 not completed", WrongPasswordOrTampered (shorter than 40
// bytes, or the tag fails: a wrong PIN ends here), or InvalidKeyLength (expected 32, got the
// opened length).
[[nodiscard]] Result<crypto::SecretBytes> open_vault_key_from_host(
    const PairingClient& client, std::span<const std::uint8_t> sealed_vault_key);

// Opens the sealed retired keys from the host's bundle; gives their plain form (secret).
// Fails with InvalidHeader "SPAKE2 not completed" or WrongPasswordOrTampered.
[[nodiscard]] Result<crypto::SecretBytes> open_retired_keys_from_host(
    const PairingClient& client, std::span<const std::uint8_t> sealed_retired_keys);

// ---- SAS words -------------------------------------------------------------------------

// Word `index` (0..3) of a SAS hash: the BIP39 English word at (u16 little-endian of bytes
// 2*index and 2*index+1) mod 2048, so FF FF picks "zoo" and 00 08 "abandon".
[[nodiscard]] std::string pick_sas_word(const crypto::Blake3Digest& hash, std::size_t index);

// The four words of a 32-byte shared key (secret, read only): pick_sas_word over its
// unkeyed BLAKE3 hash.
[[nodiscard]] SasWords sas_words_for_key(std::span<const std::uint8_t> shared_key);

// Whether two lists of SAS words are the same, word for word, compared in constant time for
// words of equal length.
[[nodiscard]] bool sas_words_equal(const SasWords& a, const SasWords& b);

}  // namespace kitewharf::pair
