/*
 * Stores a 32-byte key as a random mask plus key XOR mask, and XORs the two back together when a
 * caller needs the key. The block pointer and its two registrations move together, and wipe() ends
 * all three.
 */
#include "core/crypto/protected_key.h"

#include <utility>

namespace kitewharf::crypto {

ProtectedKey protect_vault_key(std::span<const std::uint8_t, 32> key, RandomSource& random) {
  ProtectedKey out;
  out.block_ = std::make_unique<ProtectedKey::Block>();
  auto& block = *out.block_;
  random.fill(block.mask);
  // A key byte 0x5A under mask byte 0x3C is stored as 0x66, and 0x66 XOR 0x3C gives 0x5A back.
  for (std::size_t i = 0; i < ProtectedKey::kKeySize; ++i) block.masked[i] = key[i] ^ block.mask[i];
  out.masked_registration_ = register_secret_buffer(block.masked.data(), block.masked.size());
  out.mask_registration_ = register_secret_buffer(block.mask.data(), block.mask.size());
  return out;
}

void unmask_vault_key(const ProtectedKey& key, std::span<std::uint8_t, 32> out) {
  if (!key.block_) {
    secure_zero(out.data(), out.size());
    return;
  }
  for (std::size_t i = 0; i < ProtectedKey::kKeySize; ++i)
    out[i] = key.block_->masked[i] ^ key.block_->mask[i];
}

ProtectedKey& ProtectedKey::operator=(ProtectedKey&& other) noexcept {
  if (this != &other) {
    // Clears the key held until now; without the self-move check this would destroy the key being
    // moved.
    wipe();
    block_ = std::move(other.block_);
    masked_registration_ = std::move(other.masked_registration_);
    mask_registration_ = std::move(other.mask_registration_);
  }
  return *this;
}

ProtectedKey::~ProtectedKey() { wipe(); }

const std::uint8_t* ProtectedKey::masked_address() const { return block_ ? block_->masked.data() : nullptr; }
const std::uint8_t* ProtectedKey::mask_address() const { return block_ ? block_->mask.data() : nullptr; }

void ProtectedKey::wipe() noexcept {
  // Runs while block_ still points at the bytes; a moved-from holder has no block and skips it.
  if (block_) secure_zero(block_.get(), sizeof(Block));
  release_secret_registration(masked_registration_);
  release_secret_registration(mask_registration_);
  block_.reset();
}

}  // namespace kitewharf::crypto
