/*
 * Runs one side of a SPAKE2 password exchange over Ed25519. `start` turns the password into a
 * scalar w, picks a random scalar x and builds the message from x * B blinded with w times a
 * per-side constant; `finish` removes the peer's blinding, multiplies by x and hashes the
 * transcript into the key. Both sides get the same key only if the password and both ids agree. A
 * bad peer message gives nullopt, while a failed hash or a failed point operation in `start`
 * aborts the process.
 */
#include "core/pair/spake2.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/crypto/hkdf.h"
#include "core/crypto/sodium_init.h"

namespace kitewharf::pair {

// The elements python-spake2 derives for its Ed25519 parameters from the seeds "M" and "N".
const std::array<std::uint8_t, kSpake2ElementSize> kSpake2M = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
const std::array<std::uint8_t, kSpake2ElementSize> kSpake2N = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

namespace {

using crypto::SecretArray;
using crypto::SecretBytes;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "spake2: %s\n", what);
  std::abort();
}

void sha256_into(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> out) {
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    broken("SHA-256 failed");
  }
}

std::array<std::uint8_t, 32> sha256_text(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  sha256_into({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
  return out;
}

// w = the 48-byte HKDF expansion read as a big-endian integer, reduced mod L. libsodium
// reduces 64-byte little-endian values, so the bytes are reversed into the low end.
SecretBytes password_to_scalar(std::span<const std::uint8_t> password) {
  static constexpr std::string_view kInfo = "SPAKE2 pw";
  // 384 bits are far more than the roughly 252 bits of L, so reducing them leaves practically no
  // bias.
  SecretArray<48> expanded;
  crypto::hkdf_sha256(password, {}, {reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size()},
                      expanded.span());
  SecretArray<64> wide;
  // Byte 47, the least significant of the big-endian value, lands at index 0, and byte 0 lands at
  // index 47.
  for (std::size_t i = 0; i < 48; ++i) wide.data()[i] = expanded.data()[47 - i];
  SecretBytes scalar = SecretBytes::zeroed(32);
  crypto_core_ed25519_scalar_reduce(scalar.mutable_span().data(), wide.data());
  return scalar;
}

SecretBytes random_scalar(RandomSource& random) {
  SecretBytes scalar = SecretBytes::zeroed(32);
  SecretArray<64> wide;
  // Zero is drawn again because x * B would then be the identity, which libsodium reports as a
  // failure and `start` treats as fatal.
  do {
    random.fill(wide.span());
    crypto_core_ed25519_scalar_reduce(scalar.mutable_span().data(), wide.data());
  } while (sodium_is_zero(scalar.data(), 32) == 1);
  return scalar;
}

// A blinds with M and B with N, so each side must subtract the other's constant; this and
// `peer_blinding` have to stay mirror images.
const std::array<std::uint8_t, 32>& own_blinding(Spake2Side side) {
  return side == Spake2Side::A ? kSpake2M : kSpake2N;
}
const std::array<std::uint8_t, 32>& peer_blinding(Spake2Side side) {
  return side == Spake2Side::A ? kSpake2N : kSpake2M;
}
std::uint8_t own_side_byte(Spake2Side side) {
  return side == Spake2Side::A ? kSpake2SideByteA : kSpake2SideByteB;
}
// Expecting the other role's byte makes `finish` refuse a message from the same role, such as
// one's own message sent back.
std::uint8_t peer_side_byte(Spake2Side side) {
  return side == Spake2Side::A ? kSpake2SideByteB : kSpake2SideByteA;
}

// w * P into `out`; a zero w (probability 2^-252) gives the identity, which callers add as
// nothing.
bool blinding_term(const SecretBytes& w, const std::array<std::uint8_t, 32>& point,
                   std::span<std::uint8_t, 32> out) {
  // Clamping would alter the scalar, so the product would no longer be w * P. libsodium returns
  // nonzero for an identity result, and the callers then skip the addition or subtraction.
  return crypto_scalarmult_ed25519_noclamp(out.data(), w.data(), point.data()) == 0;
}

}  // namespace

Spake2State Spake2State::start(Spake2Side side, std::span<const std::uint8_t> password, std::string_view id_a,
                               std::string_view id_b, RandomSource& random) {
  crypto::ensure_sodium();
  Spake2State state;
  state.side_ = side;
  state.password_scalar_ = password_to_scalar(password);
  state.secret_scalar_ = random_scalar(random);
  state.password_hash_ = SecretBytes::zeroed(32);
  // The transcript in `finish` takes this hash, so the state does not have to keep the password
  // itself.
  sha256_into(password, std::span<std::uint8_t, 32>(state.password_hash_.mutable_span().data(), 32));
  state.id_a_hash_ = sha256_text(id_a);
  state.id_b_hash_ = sha256_text(id_b);

  std::array<std::uint8_t, 32> element{};
  if (crypto_scalarmult_ed25519_base_noclamp(element.data(), state.secret_scalar_.data()) != 0) {
    broken("base point multiplication failed");
  }
  std::array<std::uint8_t, 32> blind{};
  if (blinding_term(state.password_scalar_, own_blinding(side), blind)) {
    if (crypto_core_ed25519_add(element.data(), element.data(), blind.data()) != 0)
      broken("point addition failed");
  }
  // The message is the side byte followed by the 32-byte element. It stays in the state because
  // `finish` needs the own element again for the transcript.
  state.message_[0] = own_side_byte(side);
  std::copy(element.begin(), element.end(), state.message_.begin() + 1);
  return state;
}

std::optional<SecretBytes> Spake2State::finish(std::span<const std::uint8_t> peer_message) && {
  crypto::ensure_sodium();
  // Whatever happens below, this state is spent: its secrets go when it is dropped.
  Spake2State spent = std::move(*this);
  // The size is tested first, so an empty message is refused before its first byte is read.
  if (peer_message.size() != kSpake2MessageSize || peer_message[0] != peer_side_byte(spent.side_)) {
    return std::nullopt;
  }
  const std::uint8_t* peer_element = peer_message.data() + 1;
  // libsodium accepts only canonical encodings of curve points in the main subgroup, so malformed
  // and small-order elements stop here.
  if (crypto_core_ed25519_is_valid_point(peer_element) != 1) return std::nullopt;

  SecretArray<32> unblinded;
  std::copy(peer_element, peer_element + 32, unblinded.data());
  std::array<std::uint8_t, 32> blind{};
  // For side A the peer sent y * B + w * N; taking away w * N leaves y * B, and multiplying by x
  // gives xy * B, the same point that B reaches from x * B.
  if (blinding_term(spent.password_scalar_, peer_blinding(spent.side_), blind)) {
    if (crypto_core_ed25519_sub(unblinded.data(), unblinded.data(), blind.data()) != 0) return std::nullopt;
  }
  // Refuses an unblinded element of small order (the identity included) and a zero result.
  SecretArray<32> shared_point;
  if (crypto_scalarmult_ed25519_noclamp(shared_point.data(), spent.secret_scalar_.data(), unblinded.data()) !=
      0) {
    return std::nullopt;
  }

  const std::uint8_t* own_element = spent.message_.data() + 1;
  // Elements are ordered by role and not by own and peer, as otherwise the two sides would hash
  // different bytes.
  const std::uint8_t* element_a = spent.side_ == Spake2Side::A ? own_element : peer_element;
  const std::uint8_t* element_b = spent.side_ == Spake2Side::A ? peer_element : own_element;
  // Six parts of 32 bytes fill the 192 exactly. Since each part has a fixed size, no length
  // prefixes are needed, but both sides must use this same order.
  SecretArray<192> transcript;
  std::uint8_t* t = transcript.data();
  t = std::copy(spent.password_hash_.span().begin(), spent.password_hash_.span().end(), t);
  t = std::copy(spent.id_a_hash_.begin(), spent.id_a_hash_.end(), t);
  t = std::copy(spent.id_b_hash_.begin(), spent.id_b_hash_.end(), t);
  t = std::copy(element_a, element_a + 32, t);
  t = std::copy(element_b, element_b + 32, t);
  std::copy(shared_point.data(), shared_point.data() + 32, t);

  // A wrong password is not noticed here: it still yields a key, just a different one from the
  // peer's, so a returned value does not prove agreement.
  SecretBytes key = SecretBytes::zeroed(kSpake2KeySize);
  sha256_into(transcript.span(), std::span<std::uint8_t, 32>(key.mutable_span().data(), 32));
  return key;
}

}  // namespace kitewharf::pair
