#pragma once
// The Noise framework objects of the one suite libp2p uses, Noise_XX_25519_ChaChaPoly_SHA256:
// CipherState (ChaCha20-Poly1305 IETF through OpenSSL, nonce = 4 zero bytes + 64-bit little-endian counter,
// counter 2^64-1 reserved; one OpenSSL context per cipher state, keyed once, so that each
// message only sets its nonce), SymmetricState (ck, h; MixHash, MixKey with the HMAC-SHA256 HKDF,
// EncryptAndHash, DecryptAndHash, Split) and X25519 key pairs (libsodium).
//
// Secrets: cipher keys, chaining keys and X25519 secrets are zero-filled when their holder is
// destroyed or moved from. Objects are single-owner and not thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "net/error.h"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace kitewharf::net {

inline constexpr std::size_t kNoiseKeySize = 32;
inline constexpr std::size_t kNoiseHashSize = 32;
inline constexpr std::size_t kNoiseDhSize = 32;
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagSize;

using NoiseKey = std::array<std::uint8_t, kNoiseKeySize>;
using NoiseHash = std::array<std::uint8_t, kNoiseHashSize>;

class NoiseCipherState {
 public:
  NoiseCipherState() = default;
  NoiseCipherState(NoiseCipherState&& other) noexcept;
  NoiseCipherState& operator=(NoiseCipherState&& other) noexcept;
  NoiseCipherState(const NoiseCipherState&) = delete;
  NoiseCipherState& operator=(const NoiseCipherState&) = delete;
  ~NoiseCipherState();

  void initialize_key(const NoiseKey& key);
  [[nodiscard]] bool has_key() const { return has_key_; }
  [[nodiscard]] std::uint64_t nonce() const { return nonce_; }
  void set_nonce_for_testing(std::uint64_t n) { nonce_ = n; }

  // Writes plaintext.size() + 16 bytes to `out` (which may equal plaintext.data()). Without a
  // key, copies the plaintext. Errors: InvalidData on nonce exhaustion.
  [[nodiscard]] NetStatus encrypt_with_ad(std::span<const std::uint8_t> ad,
                                          std::span<const std::uint8_t> plaintext, std::uint8_t* out);
  // Encrypts `data` in place and writes its 16-byte tag to `tag` (the bytes encrypt_with_ad
  // would write, with the tag apart). Needs a key. Errors: InvalidData on nonce exhaustion.
  [[nodiscard]] NetStatus encrypt_in_place(std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                                           std::uint8_t* tag);
  // Encrypts the concatenation of `parts` as one message: writes its ciphertext and then the
  // 16-byte tag to `out` (the bytes encrypt_with_ad of the concatenation would write). `out`
  // must not overlap the parts. Needs a key. Errors: InvalidData on nonce exhaustion.
  [[nodiscard]] NetStatus encrypt_gather(std::span<const std::uint8_t> ad,
                                         std::span<const std::span<const std::uint8_t>> parts,
                                         std::uint8_t* out);
  // Writes ciphertext.size() - 16 bytes to `out` (which may equal ciphertext.data()) and
  // returns that size; the nonce advances only on success. Without a key, copies.
  // Errors: HandshakeFailed when authentication fails or the message is shorter than a tag;
  // InvalidData on nonce exhaustion.
  [[nodiscard]] NetResult<std::size_t> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                       std::span<const std::uint8_t> ciphertext,
                                                       std::uint8_t* out);

 private:
  // Readies the context for the message of the current nonce: only the nonce is set when the
  // context already holds this key for this direction.
  [[nodiscard]] bool begin(bool encrypt);
  [[nodiscard]] NetStatus seal(std::span<const std::uint8_t> ad,
                               std::span<const std::span<const std::uint8_t>> parts, std::uint8_t* out,
                               std::uint8_t* tag);

  NoiseKey key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
  evp_cipher_ctx_st* ctx_ = nullptr;  // holds a copy of the key; freed (and cleansed) with us
  int ctx_mode_ = -1;                 // 1 keyed for encryption, 0 for decryption, -1 not keyed
};

class NoiseSymmetricState {
 public:
  explicit NoiseSymmetricState(std::span<const std::uint8_t> protocol_name);
  ~NoiseSymmetricState();
  NoiseSymmetricState(const NoiseSymmetricState&) = delete;
  NoiseSymmetricState& operator=(const NoiseSymmetricState&) = delete;

  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> input_key_material);
  // Appends the ciphertext (or the plaintext, before any key) to `out`.
  [[nodiscard]] NetStatus encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                           std::vector<std::uint8_t>& out);
  [[nodiscard]] NetResult<std::vector<std::uint8_t>> decrypt_and_hash(
      std::span<const std::uint8_t> ciphertext);
  [[nodiscard]] bool has_key() const { return cipher_.has_key(); }
  // The two transport ciphers: first initiator-to-responder, then responder-to-initiator.
  [[nodiscard]] std::pair<NoiseCipherState, NoiseCipherState> split();
  [[nodiscard]] const NoiseHash& handshake_hash() const { return h_; }

 private:
  NoiseHash ck_{};
  NoiseHash h_{};
  NoiseCipherState cipher_;
};

// HKDF(chaining_key, ikm, 2) of the Noise framework (RFC 5869 with ck as salt, empty info).
void noise_hkdf2(const NoiseHash& chaining_key, std::span<const std::uint8_t> ikm, NoiseHash& out1,
                 NoiseHash& out2);

class X25519Keypair {
 public:
  [[nodiscard]] static X25519Keypair generate();
  X25519Keypair(X25519Keypair&& other) noexcept;
  X25519Keypair& operator=(X25519Keypair&&) = delete;
  X25519Keypair(const X25519Keypair&) = delete;
  ~X25519Keypair();

  [[nodiscard]] const std::array<std::uint8_t, kNoiseDhSize>& public_key() const { return public_; }
  // DH(self, remote). Errors: HandshakeFailed when the result is all zero (a low-order point).
  [[nodiscard]] NetResult<std::array<std::uint8_t, kNoiseDhSize>> dh(
      std::span<const std::uint8_t> remote) const;

 private:
  X25519Keypair() = default;
  std::array<std::uint8_t, kNoiseDhSize> secret_{};
  std::array<std::uint8_t, kNoiseDhSize> public_{};
};

}  // namespace kitewharf::net
