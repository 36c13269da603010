#include "net/noise_crypto.h"

#include <cstring>
#include <limits>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "net/identity.h"

namespace kitewharf::net {
namespace {

constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

void make_nonce(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, NoiseHash& out) {
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
}

}  // namespace

NoiseCipherState::NoiseCipherState(NoiseCipherState&& other) noexcept
    : key_(other.key_), has_key_(other.has_key_), nonce_(other.nonce_) {
  sodium_memzero(other.key_.data(), other.key_.size());
  other.has_key_ = false;
}

NoiseCipherState& NoiseCipherState::operator=(NoiseCipherState&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    has_key_ = other.has_key_;
    nonce_ = other.nonce_;
    sodium_memzero(other.key_.data(), other.key_.size());
    other.has_key_ = false;
  }
  return *this;
}

NoiseCipherState::~NoiseCipherState() { sodium_memzero(key_.data(), key_.size()); }

void NoiseCipherState::initialize_key(const NoiseKey& key) {
  key_ = key;
  has_key_ = true;
  nonce_ = 0;
}

namespace {

// One ChaCha20-Poly1305 operation through OpenSSL's EVP interface (its vectorised code is
// several times faster than the portable one on large transport messages). For decryption the
// tag is checked before the caller may use `out`.
bool chacha_poly(bool encrypt, const NoiseKey& key, std::uint64_t n, std::span<const std::uint8_t> ad,
                 const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::uint8_t* tag) {
  std::uint8_t nonce[12];
  make_nonce(n, nonce);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int outl = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce, encrypt ? 1 : 0) == 1;
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kNoiseTagSize, tag) == 1;
  if (ok && !ad.empty())
    ok = EVP_CipherUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && len > 0) ok = EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(len)) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + len, &outl) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kNoiseTagSize, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

NetStatus NoiseCipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  if (!has_key_) {
    if (!plaintext.empty() && out != plaintext.data()) std::memmove(out, plaintext.data(), plaintext.size());
    return {};
  }
  if (nonce_ == kMaxNonce) return net_fail(NetErrc::InvalidData, "noise: nonce exhausted");
  if (!chacha_poly(true, key_, nonce_, ad, plaintext.data(), plaintext.size(), out, out + plaintext.size()))
    return net_fail(NetErrc::InvalidData, "noise: encryption failed");
  ++nonce_;
  return {};
}

NetStatus NoiseCipherState::encrypt_in_place(std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                                             std::uint8_t* tag) {
  if (!has_key_) return net_fail(NetErrc::InvalidData, "noise: no key to encrypt with");
  if (nonce_ == kMaxNonce) return net_fail(NetErrc::InvalidData, "noise: nonce exhausted");
  if (!chacha_poly(true, key_, nonce_, ad, data.data(), data.size(), data.data(), tag))
    return net_fail(NetErrc::InvalidData, "noise: encryption failed");
  ++nonce_;
  return {};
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
  if (ciphertext.size() < kNoiseTagSize)
    return net_fail(NetErrc::HandshakeFailed, "noise: message shorter than a tag");
  const std::size_t len = ciphertext.size() - kNoiseTagSize;
  std::uint8_t tag[kNoiseTagSize];
  std::memcpy(tag, ciphertext.data() + len, kNoiseTagSize);
  if (!chacha_poly(false, key_, nonce_, ad, ciphertext.data(), len, out, tag))
    return net_fail(NetErrc::HandshakeFailed, "noise: message failed authentication");
  ++nonce_;
  return len;
}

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
  if (protocol_name.size() <= kNoiseHashSize) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    SHA256(protocol_name.data(), protocol_name.size(), h_.data());
  }
  ck_ = h_;
}

NoiseSymmetricState::~NoiseSymmetricState() { sodium_memzero(ck_.data(), ck_.size()); }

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
  mix_hash(ciphertext);
  return plain;
}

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
  if (remote.size() != kNoiseDhSize || crypto_scalarmult(out.data(), secret_.data(), remote.data()) != 0)
    return net_fail(NetErrc::HandshakeFailed, "noise: invalid Diffie-Hellman public key");
  return out;
}

}  // namespace kitewharf::net
