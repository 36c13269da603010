#pragma once
// The in-memory form of an opened vault's 32-byte key: never in clear, but as
// masked = key XOR mask together with the random mask, in one 64-byte heap block owned by
// the holder. Moving the holder (into a Vault, into the session) moves only the pointer, so
// both halves stay registered at unchanged addresses for the holder's whole life.
//
// Drop (`wipe_protected_key` semantics): zero-fill all 64 bytes, then release the masked
// half's registration, then the mask half's.
//
// Secrets: `unmask_vault_key` writes the clear key into a caller buffer; the caller
// zero-fills it as soon as the step that needed the key ends (use SecretArray<32>).
// Thread-compatible.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/common/random.h"
#include "core/crypto/secret.h"

namespace kitewharf::crypto {

class ProtectedKey {
 public:
  static constexpr std::size_t kKeySize = 32;

  ProtectedKey(ProtectedKey&& other) noexcept = default;
  ProtectedKey& operator=(ProtectedKey&& other) noexcept;
  ProtectedKey(const ProtectedKey&) = delete;
  ProtectedKey& operator=(const ProtectedKey&) = delete;
  ~ProtectedKey();

  // Addresses of the two halves inside the heap block (null once moved from or wiped).
  [[nodiscard]] const std::uint8_t* masked_address() const;
  [[nodiscard]] const std::uint8_t* mask_address() const;
  [[nodiscard]] bool holds_key() const { return block_ != nullptr; }

  // Zero-fills the 64 bytes, releases both registrations and frees the block.
  void wipe() noexcept;

 private:
  struct Block {
    std::array<std::uint8_t, kKeySize> masked;
    std::array<std::uint8_t, kKeySize> mask;
  };
  ProtectedKey() = default;
  friend ProtectedKey protect_vault_key(std::span<const std::uint8_t, 32> key, RandomSource& random);
  friend void unmask_vault_key(const ProtectedKey& key, std::span<std::uint8_t, 32> out);

  std::unique_ptr<Block> block_;
  SecretRegistration masked_registration_;
  SecretRegistration mask_registration_;
};

// A new ProtectedKey from a 32-byte key and a fresh random mask (drawn from `random`, normally
// os_random()). The clear key passed in stays the caller's to wipe.
[[nodiscard]] ProtectedKey protect_vault_key(std::span<const std::uint8_t, 32> key,
                                             RandomSource& random = os_random());

// Writes masked XOR mask into `out`. Must not be called on a moved-from or wiped key (it
// then writes 32 zero bytes).
void unmask_vault_key(const ProtectedKey& key, std::span<std::uint8_t, 32> out);

// Same as dropping the key: zero-fill, release both registrations.
inline void wipe_protected_key(ProtectedKey& key) noexcept { key.wipe(); }

}  // namespace kitewharf::crypto
