/*
 * Makes, signs with and verifies Ed25519 identity keys through libsodium, and converts the public
 * half to and from its protobuf form. The functions that call into libsodium for key or signature
 * work run ensure_sodium first, so callers need no setup step. Reading a public key ends by
 * encoding the result again and comparing lengths, which ties the reader to the writer. A
 * moved-from key pair is left with a zeroed secret.
 */
#include "net/identity.h"

#include <cstdlib>
#include <string>

#include <sodium.h>

#include "net/protobuf.h"

namespace kitewharf::net {

void ensure_sodium() {
  // The static's initializer runs once even when threads race here. sodium_init returns 1 if the
  // library was already set up, so only a negative result is a failure.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable randomness: nothing here can be safe
    return true;
  }();
  (void)ready;
}

bool Ed25519PublicKey::verify(std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> signature) const {
  ensure_sodium();
  // libsodium takes the signature as a bare pointer and reads 64 bytes, so a shorter span must be
  // turned away first.
  if (signature.size() != kEd25519SignatureSize) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes_.data()) == 0;
}

std::vector<std::uint8_t> Ed25519PublicKey::to_protobuf() const {
  ProtoWriter w;
  w.varint_field(1, kKeyTypeEd25519);
  w.bytes_field(2, bytes_);
  return w.take();
}

NetResult<Ed25519PublicKey> Ed25519PublicKey::from_protobuf(std::span<const std::uint8_t> bytes) {
  ProtoReader r(bytes);
  auto type = r.next();
  if (!type) return net_fail(type.error());
  if (type->number != 1 || type->type != ProtoWireType::Varint)
    return net_fail(NetErrc::InvalidData, "public key: the key type field must come first");
  if (type->varint != kKeyTypeEd25519)
    return net_fail(NetErrc::InvalidData, "public key: unsupported key type " + std::to_string(type->varint));
  auto data = r.next();
  if (!data) return net_fail(data.error());
  if (data->number != 2 || data->type != ProtoWireType::LengthDelimited)
    return net_fail(NetErrc::InvalidData, "public key: the key data field must follow the type");
  if (data->bytes.size() != kEd25519PublicKeySize)
    return net_fail(NetErrc::InvalidData, "public key: Ed25519 key of " + std::to_string(data->bytes.size()) +
                                              " bytes, expected 32");
  if (!r.at_end()) return net_fail(NetErrc::InvalidData, "public key: unexpected fields after the key data");
  // The size was checked above, so the copy fills the array exactly.
  std::array<std::uint8_t, kEd25519PublicKeySize> key{};
  std::copy(data->bytes.begin(), data->bytes.end(), key.begin());
  Ed25519PublicKey result(key);
  // Deterministic encoding: a reader that accepted another byte form would derive a peer id the
  // sender does not know as its own.
  if (result.to_protobuf().size() != bytes.size())
    return net_fail(NetErrc::InvalidData, "public key: not minimally encoded");
  return result;
}

Ed25519Keypair Ed25519Keypair::generate() {
  ensure_sodium();
  Ed25519Keypair kp;
  std::array<std::uint8_t, kEd25519PublicKeySize> pk{};
  crypto_sign_keypair(pk.data(), kp.secret_.data());
  kp.public_ = Ed25519PublicKey(pk);
  return kp;
}

Ed25519Keypair Ed25519Keypair::from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed) {
  ensure_sodium();
  Ed25519Keypair kp;
  std::array<std::uint8_t, kEd25519PublicKeySize> pk{};
  crypto_sign_seed_keypair(pk.data(), kp.secret_.data(), seed.data());
  kp.public_ = Ed25519PublicKey(pk);
  return kp;
}

Ed25519Keypair::Ed25519Keypair(Ed25519Keypair&& other) noexcept
    : secret_(other.secret_), public_(other.public_) {
  // Moving an array copies it, so the source still holds the secret until it is wiped.
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

Ed25519Keypair& Ed25519Keypair::operator=(Ed25519Keypair&& other) noexcept {
  // Without this check a self-move would wipe the only copy of the secret.
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

Ed25519Keypair::~Ed25519Keypair() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, kEd25519SignatureSize> Ed25519Keypair::sign(
    std::span<const std::uint8_t> message) const {
  ensure_sodium();
  std::array<std::uint8_t, kEd25519SignatureSize> sig{};
  // The null argument is the optional length output; a detached signature has a fixed 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

}  // namespace kitewharf::net
