#pragma once
// Ed25519 identity keys of a peer and their libp2p protobuf form:
//   message PublicKey { required KeyType Type = 1; required bytes Data = 2; }  (Ed25519 = 1)
// written deterministically (type, then data; minimal varints) and read strictly: exactly
// those two fields in that order, type Ed25519, 32 data bytes — so the bytes a peer sent are
// the bytes its peer id was made from.
//
// `Ed25519Keypair` holds the secret key (libsodium's 64-byte form: seed then public key);
// it is move-only and zero-fills the secret when destroyed. Nothing here logs or prints a
// secret. Signing and verifying are thread-safe on distinct or const objects.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "net/error.h"

namespace kitewharf::net {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::uint64_t kKeyTypeEd25519 = 1;

// Calls sodium_init once; every function here does so itself.
void ensure_sodium();

class Ed25519PublicKey {
 public:
  explicit Ed25519PublicKey(const std::array<std::uint8_t, kEd25519PublicKeySize>& bytes) : bytes_(bytes) {}

  [[nodiscard]] const std::array<std::uint8_t, kEd25519PublicKeySize>& bytes() const { return bytes_; }
  // True when `signature` is a valid Ed25519 signature of `message` by this key.
  [[nodiscard]] bool verify(std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature) const;

  // The PublicKey protobuf: 08 01 12 20 followed by the 32 key bytes.
  [[nodiscard]] std::vector<std::uint8_t> to_protobuf() const;
  // Errors: InvalidData for anything but the exact Ed25519 form above (other key types
  // included, with a text naming the type).
  [[nodiscard]] static NetResult<Ed25519PublicKey> from_protobuf(std::span<const std::uint8_t> bytes);

  friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;

 private:
  std::array<std::uint8_t, kEd25519PublicKeySize> bytes_;
};

class Ed25519Keypair {
 public:
  // A fresh key pair from the operating system's randomness.
  [[nodiscard]] static Ed25519Keypair generate();
  // The key pair whose 32-byte secret seed is `seed` (the form the vault keeps).
  [[nodiscard]] static Ed25519Keypair from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed);

  Ed25519Keypair(Ed25519Keypair&& other) noexcept;
  Ed25519Keypair& operator=(Ed25519Keypair&& other) noexcept;
  Ed25519Keypair(const Ed25519Keypair&) = delete;
  Ed25519Keypair& operator=(const Ed25519Keypair&) = delete;
  ~Ed25519Keypair();

  [[nodiscard]] const Ed25519PublicKey& public_key() const { return public_; }
  [[nodiscard]] std::array<std::uint8_t, kEd25519SignatureSize> sign(
      std::span<const std::uint8_t> message) const;

 private:
  Ed25519Keypair() : public_(std::array<std::uint8_t, kEd25519PublicKeySize>{}) {}
  std::array<std::uint8_t, 64> secret_{};
  Ed25519PublicKey public_;
};

}  // namespace kitewharf::net
