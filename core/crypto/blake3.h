#pragma once
// BLAKE3 (the official C implementation): plain hash, keyed hash, key derivation with a
// context string, extended output and an incremental hasher. All outputs default to 32 bytes;
// the `*_into` forms write any number of output bytes (the extended output).
// Pure functions; thread-safe. `Blake3Hasher` is thread-compatible and copyable (its state
// is plain data; a keyed or derive-key hasher's state holds key-derived words, so keep such
// hashers short-lived).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <blake3.h>

namespace kitewharf::crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Blake3Digest blake3_hash(std::span<const std::uint8_t> data);
void blake3_hash_into(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

[[nodiscard]] Blake3Digest blake3_keyed_hash(std::span<const std::uint8_t, 32> key,
                                             std::span<const std::uint8_t> data);
void blake3_keyed_hash_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> data,
                            std::span<std::uint8_t> out);

// Key derivation mode: `context` is the (hard-coded, application-unique) context string,
// `key_material` the input key material. The output is secret when the input is.
[[nodiscard]] Blake3Digest blake3_derive_key(std::string_view context,
                                             std::span<const std::uint8_t> key_material);
void blake3_derive_key_into(std::string_view context, std::span<const std::uint8_t> key_material,
                            std::span<std::uint8_t> out);

class Blake3Hasher {
 public:
  Blake3Hasher();  // plain hash
  [[nodiscard]] static Blake3Hasher keyed(std::span<const std::uint8_t, 32> key);
  [[nodiscard]] static Blake3Hasher derive_key(std::string_view context);
  ~Blake3Hasher();

  Blake3Hasher(const Blake3Hasher&) = default;
  Blake3Hasher& operator=(const Blake3Hasher&) = default;

  Blake3Hasher& update(std::span<const std::uint8_t> data);
  Blake3Hasher& update(std::string_view text);
  // Finalising does not change the state: more input may follow.
  [[nodiscard]] Blake3Digest finalize() const;
  void finalize_into(std::span<std::uint8_t> out) const;
  // Extended output starting at byte `seek` of the output stream.
  void finalize_seek_into(std::uint64_t seek, std::span<std::uint8_t> out) const;

 private:
  blake3_hasher state_;
};

}  // namespace kitewharf::crypto
