/*
 * Carries out the cryptographic steps of a Noise handshake and of the messages after it, using
 * OpenSSL for cipher, hash and HMAC and libsodium for X25519, random bytes and wiping. The
 * symmetric state keeps a running hash and a chaining key: mixing in key material replaces the
 * chaining key and rekeys its cipher, while handshake data is bound to the hash as it stood before
 * that data. Both peers must therefore make matching calls in the same order. Splitting turns the
 * final chaining key into two cipher states, one per direction. Each of these counts its own
 * messages, so a receiver has to process them in the order they were sealed.
 */
#include "net/noise_crypto.h"

#include <cstring>
#include <limits>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "net/identity.h"

namespace kitewharf::net {
namespace {

// Sealing and opening both refuse this value before using it, so the increment after a message can
// never wrap to 0 and repeat a nonce under the same key.
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

// Least significant byte first, after four zero bytes: n = 258 (0x0102) gives out[4] = 2, out[5] =
// 1 and zeros elsewhere.
void make_nonce(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, NoiseHash& out) {
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
}

}  // namespace

// The new object continues at the same nonce with the context already keyed. Taking the pointer
// out of the source leaves exactly one owner to free it.
NoiseCipherState::NoiseCipherState(NoiseCipherState&& other) noexcept
    : key_(other.key_),
      has_key_(other.has_key_),
      nonce_(other.nonce_),
      ctx_(std::exchange(other.ctx_, nullptr)),
      ctx_mode_(std::exchange(other.ctx_mode_, -1)) {
  sodium_memzero(other.key_.data(), other.key_.size());
  other.has_key_ = false;
}

NoiseCipherState& NoiseCipherState::operator=(NoiseCipherState&& other) noexcept {
  // Without this check a self-move would free the context and wipe the key it is about to keep.
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    key_ = other.key_;
    has_key_ = other.has_key_;
    nonce_ = other.nonce_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    ctx_mode_ = std::exchange(other.ctx_mode_, -1);
    sodium_memzero(other.key_.data(), other.key_.size());
    other.has_key_ = false;
  }
  return *this;
}

NoiseCipherState::~NoiseCipherState() {
  EVP_CIPHER_CTX_free(ctx_);  // OpenSSL cleanses the key schedule it holds
  sodium_memzero(key_.data(), key_.size());
}

// Restarting the counter at 0 is sound only with a key not used before; setting the same key again
// would repeat nonces.
void NoiseCipherState::initialize_key(const NoiseKey& key) {
  key_ = key;
  has_key_ = true;
  nonce_ = 0;
  ctx_mode_ = -1;  // the context still holds the old key
}

// ChaCha20-Poly1305 goes through OpenSSL's EVP interface: its vectorised code is several times
// faster than the portable one on large transport messages. The context is created and keyed
// at the first message; later messages in the same direction only set their nonce, which also
// resets the authenticator, so a message that failed authentication leaves nothing behind.
bool NoiseCipherState::begin(bool encrypt) {
  if (!ctx_) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) return false;
  }
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  const int mode = encrypt ? 1 : 0;
  // Null cipher and key arguments keep what the context holds. On the first seal ctx_mode_ is -1,
  // so the key is loaded; the second finds 1 == 1 and sets only the nonce. A change of direction
  // loads the key again.
  const bool ok = ctx_mode_ == mode ? EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, mode) == 1
                                    : EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key_.data(),
                                                        nonce, mode) == 1;
  ctx_mode_ = ok ? mode : -1;
  return ok;
}

// Shared path of the keyed encrypt calls. The nonce advances only once the tag has been written,
// so a failed call does not use up a number the receiver would expect.
NetStatus NoiseCipherState::seal(std::span<const std::uint8_t> ad,
                                 std::span<const std::span<const std::uint8_t>> parts, std::uint8_t* out,
                                 std::uint8_t* tag) {
  if (!has_key_) return net_fail(NetErrc::InvalidData, "noise: no key to encrypt with");
  if (nonce_ == kMaxNonce) return net_fail(NetErrc::InvalidData, "noise: nonce exhausted");
  bool ok = begin(true);
  int outl = 0;
  // A null output pointer marks the input as associated data: it is authenticated but not written,
  // and must go in before any plaintext.
  if (ok && !ad.empty())
    ok = EVP_CipherUpdate(ctx_, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) == 1;
  std::size_t at = 0;
  for (const auto part : parts) {
    if (!ok) break;
    if (part.empty()) continue;
    ok = EVP_CipherUpdate(ctx_, out + at, &outl, part.data(), static_cast<int>(part.size())) == 1;
    // The cipher's output is as long as its input, so parts of 5 and 3 bytes land at offsets 0 and
    // 5.
    at += part.size();
  }
  // Adds no ciphertext for this cipher but completes the tag, so it has to come before the tag is
  // fetched.
  if (ok) ok = EVP_CipherFinal_ex(ctx_, out + at, &outl) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kNoiseTagSize, tag) == 1;
  if (!ok) {
    ctx_mode_ = -1;
    return net_fail(NetErrc::InvalidData, "noise: encryption failed");
  }
  ++nonce_;
  return {};
}

NetStatus NoiseCipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  // Handshake data sent before the first key passes through unchanged and without a tag; memmove
  // allows the buffers to overlap.
  if (!has_key_) {
    if (!plaintext.empty() && out != plaintext.data()) std::memmove(out, plaintext.data(), plaintext.size());
    return {};
  }
  const std::span<const std::uint8_t> parts[] = {plaintext};
  return seal(ad, parts, out, out + plaintext.size());
}

NetStatus NoiseCipherState::encrypt_in_place(std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                                             std::uint8_t* tag) {
  const std::span<const std::uint8_t> parts[] = {data};
  return seal(ad, parts, data.data(), tag);
}

NetStatus NoiseCipherState::encrypt_gather(std::span<const std::uint8_t> ad,
                                           std::span<const std::span<const std::uint8_t>> parts,
                                           std::uint8_t* out) {
  std::size_t len = 0;
  for (const auto part : parts) len += part.size();
  return seal(ad, parts, out, out + len);
}

NetResult<std::size_t> NoiseCipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::uint8_t* out) {
  if (!has_key_) {
    if (!ciphertext.empty() && out != ciphertext.data())
      std::memmove(out, ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (nonce_ == kMaxNonce) return net_fail(NetErrc::InvalidData, "noise: nonce exhausted");
  // Keeps the subtraction below from wrapping. A message of exactly 16 bytes is valid and holds an
  // empty plaintext.
  if (ciphertext.size() < kNoiseTagSize)
    return net_fail(NetErrc::HandshakeFailed, "noise: message shorter than a tag");
  const std::size_t len = ciphertext.size() - kNoiseTagSize;
  std::uint8_t tag[kNoiseTagSize];
  std::memcpy(tag, ciphertext.data() + len, kNoiseTagSize);
  // The tag is checked by the final step, before the caller may use `out`.
  bool ok = begin(false);
  int outl = 0;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kNoiseTagSize, tag) == 1;
  if (ok && !ad.empty())
    ok = EVP_CipherUpdate(ctx_, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) == 1;
  // Plaintext reaches `out` before the tag is checked. After a failure those bytes must not be
  // used, and an in-place call has already overwritten the ciphertext.
  if (ok && len > 0) ok = EVP_CipherUpdate(ctx_, out, &outl, ciphertext.data(), static_cast<int>(len)) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx_, out + len, &outl) == 1;
  if (!ok) {
    ctx_mode_ = -1;  // keyed afresh for the next message, whatever step failed
    return net_fail(NetErrc::HandshakeFailed, "noise: message failed authentication");
  }
  ++nonce_;
  return len;
}

// The first HMAC condenses the input into temp_key; out1 is the HMAC of the byte 0x01 under it,
// and out2 that of the 33 bytes out1 followed by 0x02.
void noise_hkdf2(const NoiseHash& chaining_key, std::span<const std::uint8_t> ikm, NoiseHash& out1,
                 NoiseHash& out2) {
  NoiseHash temp_key{};
  hmac_sha256(chaining_key, ikm, temp_key);
  const std::uint8_t one = 0x01;
  hmac_sha256(temp_key, std::span(&one, 1), out1);
  std::array<std::uint8_t, kNoiseHashSize + 1> second{};
  std::memcpy(second.data(), out1.data(), kNoiseHashSize);
  second[kNoiseHashSize] = 0x02;
  hmac_sha256(temp_key, second, out2);
  sodium_memzero(temp_key.data(), temp_key.size());
  sodium_memzero(second.data(), second.size());
}

NoiseSymmetricState::NoiseSymmetricState(std::span<const std::uint8_t> protocol_name) {
  // A short name is padded by the zeros h_ starts with. The 32 characters of
  // Noise_XX_25519_ChaChaPoly_SHA256 just fit and are copied unhashed.
  if (protocol_name.size() <= kNoiseHashSize) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    SHA256(protocol_name.data(), protocol_name.size(), h_.data());
  }
  ck_ = h_;
}

NoiseSymmetricState::~NoiseSymmetricState() { sodium_memzero(ck_.data(), ck_.size()); }

// Replaces h_ with SHA-256 of the old h_ followed by the data, so even empty data changes it.
void NoiseSymmetricState::mix_hash(std::span<const std::uint8_t> data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, h_.data(), h_.size());
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinal_ex(ctx, h_.data(), &len);
  EVP_MD_CTX_free(ctx);
}

void NoiseSymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
  NoiseHash new_ck{};
  NoiseHash temp_k{};
  noise_hkdf2(ck_, input_key_material, new_ck, temp_k);
  ck_ = new_ck;
  cipher_.initialize_key(temp_k);
  sodium_memzero(new_ck.data(), new_ck.size());
  sodium_memzero(temp_k.data(), temp_k.size());
}

NetStatus NoiseSymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                std::vector<std::uint8_t>& out) {
  // `out` may already hold earlier parts of the message; only the bytes appended from here on are
  // hashed.
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + (cipher_.has_key() ? kNoiseTagSize : 0));
  NET_TRY(cipher_.encrypt_with_ad(h_, plaintext, out.data() + at));
  mix_hash(std::span<const std::uint8_t>(out).subspan(at));
  return {};
}

NetResult<std::vector<std::uint8_t>> NoiseSymmetricState::decrypt_and_hash(
    std::span<const std::uint8_t> ciphertext) {
  std::vector<std::uint8_t> plain(ciphertext.size());
  auto n = cipher_.decrypt_with_ad(h_, ciphertext, plain.data());
  if (!n) return net_fail(n.error());
  plain.resize(*n);
  // Hashes the ciphertext, tag included, as the sender did. A failed decryption returns earlier
  // and leaves h_ unchanged.
  mix_hash(ciphertext);
  return plain;
}

// Leaves ck_ as it is, so a second call would return the same keys with their nonces back at 0:
// use the result of one call only.
std::pair<NoiseCipherState, NoiseCipherState> NoiseSymmetricState::split() {
  NoiseHash k1{};
  NoiseHash k2{};
  noise_hkdf2(ck_, {}, k1, k2);
  std::pair<NoiseCipherState, NoiseCipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  return out;
}

X25519Keypair X25519Keypair::generate() {
  ensure_sodium();
  X25519Keypair kp;
  randombytes_buf(kp.secret_.data(), kp.secret_.size());
  // Any 32 random bytes serve as a secret, because libsodium clamps the scalar itself during the
  // multiplication.
  crypto_scalarmult_base(kp.public_.data(), kp.secret_.data());
  return kp;
}

X25519Keypair::X25519Keypair(X25519Keypair&& other) noexcept
    : secret_(other.secret_), public_(other.public_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

X25519Keypair::~X25519Keypair() { sodium_memzero(secret_.data(), secret_.size()); }

NetResult<std::array<std::uint8_t, kNoiseDhSize>> X25519Keypair::dh(
    std::span<const std::uint8_t> remote) const {
  std::array<std::uint8_t, kNoiseDhSize> out{};
  // The size is tested first because crypto_scalarmult reads 32 bytes from the remote key whatever
  // the span's length.
  if (remote.size() != kNoiseDhSize || crypto_scalarmult(out.data(), secret_.data(), remote.data()) != 0)
    return net_fail(NetErrc::HandshakeFailed, "noise: invalid Diffie-Hellman public key");
  return out;
}

}  // namespace kitewharf::net
