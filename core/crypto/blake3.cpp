/*
 * Wraps the C BLAKE3 hasher so that the mode (plain, keyed or key derivation) is fixed when the
 * object is made, and feeding and finalising are the same calls afterwards. The one-shot functions
 * build a temporary hasher, feed it and finalise it in one expression. The temporary lives until
 * that expression ends, so the reference returned by update stays valid and the output is written
 * before the destructor wipes the state.
 */
#include "core/crypto/blake3.h"

#include <string>

#include "core/crypto/secret.h"

namespace kitewharf::crypto {

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, 32> key) {
  Blake3Hasher hasher;
  // Replaces the plain-hash state set up by the constructor; no input may have been added before
  // this.
  blake3_hasher_init_keyed(&hasher.state_, key.data());
  return hasher;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher hasher;
  // The raw form takes a length, so the context needs no terminating zero byte and the view may be
  // part of a longer string.
  blake3_hasher_init_derive_key_raw(&hasher.state_, context.data(), context.size());
  return hasher;
}

// Runs for each copy and temporary as well, so key-derived words do not stay behind in memory the
// hasher has given up.
Blake3Hasher::~Blake3Hasher() { secure_zero(&state_, sizeof state_); }

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(&state_, data.data(), data.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view text) {
  blake3_hasher_update(&state_, text.data(), text.size());
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out{};
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

// The size of the span chooses the output length; a shorter output is a prefix of a longer one.
void Blake3Hasher::finalize_into(std::span<std::uint8_t> out) const {
  blake3_hasher_finalize(&state_, out.data(), out.size());
}

void Blake3Hasher::finalize_seek_into(std::uint64_t seek, std::span<std::uint8_t> out) const {
  blake3_hasher_finalize_seek(&state_, seek, out.data(), out.size());
}

Blake3Digest blake3_hash(std::span<const std::uint8_t> data) {
  return Blake3Hasher().update(data).finalize();
}

void blake3_hash_into(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  Blake3Hasher().update(data).finalize_into(out);
}

Blake3Digest blake3_keyed_hash(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> data) {
  return Blake3Hasher::keyed(key).update(data).finalize();
}

void blake3_keyed_hash_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> data,
                            std::span<std::uint8_t> out) {
  Blake3Hasher::keyed(key).update(data).finalize_into(out);
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  return Blake3Hasher::derive_key(context).update(key_material).finalize();
}

void blake3_derive_key_into(std::string_view context, std::span<const std::uint8_t> key_material,
                            std::span<std::uint8_t> out) {
  Blake3Hasher::derive_key(context).update(key_material).finalize_into(out);
}

}  // namespace kitewharf::crypto
