#pragma once
// SPAKE2 over the prime-order subgroup of Ed25519, on libsodium's group arithmetic, in the
// conventions of python-spake2's `SPAKE2_A` / `SPAKE2_B` with its Ed25519 parameters, so that
// either side of an exchange can be played by that library:
//
//   password scalar  w = int_be(HKDF-SHA256(salt = "", ikm = password, info = "SPAKE2 pw",
//                        48 bytes)) mod L
//   side A           X* = x*G + w*M      message "A" || enc(X*)   (33 bytes)
//   side B           Y* = y*G + w*N      message "B" || enc(Y*)
//   shared point     A: K = x*(Y* - w*N)    B: K = y*(X* - w*M)
//   key              SHA-256(SHA-256(password) || SHA-256(id_a) || SHA-256(id_b) ||
//                            enc(X*) || enc(Y*) || enc(K))                 (32 bytes)
// G is the Ed25519 base point, L its order, enc the 32-byte compressed Edwards encoding; M
// and N are python-spake2's fixed elements (kSpake2M, kSpake2N below; a test checks them
// against the library). The transcript carries the bare elements, not the side bytes.
//
// Checks on the peer's message (`Spake2State::finish`): exactly 33 bytes, the peer's side
// byte ("B" for side A, "A" for side B), an element that is a canonical encoding of a point
// of the prime-order subgroup other than the identity and small-order points, and a shared
// point other than the identity. Any failure gives no key; the reason is not told apart
// (callers word their own error). A wrong password is not detected here: both sides then
// derive different keys.
//
// Secrets: the password scalar, the secret scalar and SHA-256(password) live in SecretBytes
// (zero-filled when dropped); the key comes back as a SecretBytes of 32 bytes; temporaries
// are zero-filled before return. The password itself is not kept. Nothing is logged.
// Thread-compatible values; the functions are pure apart from the random source.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/random.h"
#include "core/crypto/secret.h"

namespace kitewharf::pair {

enum class Spake2Side : std::uint8_t { A, B };

inline constexpr std::size_t kSpake2ElementSize = 32;
inline constexpr std::size_t kSpake2MessageSize = 33;
inline constexpr std::size_t kSpake2KeySize = 32;
inline constexpr std::uint8_t kSpake2SideByteA = 0x41;  // "A"
inline constexpr std::uint8_t kSpake2SideByteB = 0x42;  // "B"

using Spake2Message = std::array<std::uint8_t, kSpake2MessageSize>;

// python-spake2's Ed25519 blinding elements (compressed encodings).
extern const std::array<std::uint8_t, kSpake2ElementSize> kSpake2M;
extern const std::array<std::uint8_t, kSpake2ElementSize> kSpake2N;

// One side of one exchange, between its start and its finish. Move-only.
class Spake2State {
 public:
  // Draws the secret scalar from `random` (64 bytes reduced mod L; zero is drawn again) and
  // computes the outbound message. Cannot fail. Takes the password (secret) and keeps only
  // values derived from it.
  [[nodiscard]] static Spake2State start(Spake2Side side, std::span<const std::uint8_t> password,
                                         std::string_view id_a, std::string_view id_b,
                                         RandomSource& random = os_random());

  Spake2State(Spake2State&&) noexcept = default;
  Spake2State& operator=(Spake2State&&) noexcept = default;
  Spake2State(const Spake2State&) = delete;
  Spake2State& operator=(const Spake2State&) = delete;

  [[nodiscard]] Spake2Side side() const { return side_; }
  // This side's message (public).
  [[nodiscard]] const Spake2Message& message() const { return message_; }

  // Finishes with the peer's message (checks at the top of the file). The state is used up
  // whatever the outcome: call on an rvalue. Gives the 32-byte key (secret), or nothing.
  [[nodiscard]] std::optional<crypto::SecretBytes> finish(std::span<const std::uint8_t> peer_message) &&;

 private:
  Spake2State() = default;

  Spake2Side side_ = Spake2Side::A;
  crypto::SecretBytes password_scalar_;  // w, 32 bytes little-endian
  crypto::SecretBytes secret_scalar_;    // x or y, 32 bytes little-endian
  crypto::SecretBytes password_hash_;    // SHA-256(password)
  std::array<std::uint8_t, 32> id_a_hash_{};
  std::array<std::uint8_t, 32> id_b_hash_{};
  Spake2Message message_{};
};

}  // namespace kitewharf::pair
