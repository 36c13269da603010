#pragma once
// Secret buffers and the process-wide registry of their addresses.
//
// Every buffer that holds key material or decrypted plaintext is recorded in the
// `SecretRegistry` (address, length) for as long as it holds secret bytes, so that the crash
// hook (crash_wipe.h) can zero-fill all of them when the process fails fatally. Holders
// zero-fill their own buffer before they unregister it, so a buffer that still holds secret
// bytes is never missing from the registry.
//
// Registry rules:
//   - entries are appended, never deduplicated; unregistering an address removes every
//     entry with that address (lengths are not compared), keeping the order of the rest;
//   - the registry lock is poisoned when a thread dies fatally while holding it (the crash
//     hook finds it held by the failing thread); a poisoned registry turns register,
//     unregister and the crash wipe into no-ops, while holders still zero-fill their buffers;
//   - the registry never reads or frees the buffers; it only zero-fills them in the crash hook.
// Lock order: the session lock before the registry lock. The lock is held only for one
// append or one removal pass.
//
// Thread-safety: every function and `SecretRegistry` are safe from any thread. `SecretBytes`,
// `SecretRegistration` and `SecretArray` are thread-compatible values.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kitewharf::crypto {

// One live registration: the address and length that were appended.
struct SecretEntry {
  const void* address = nullptr;
  std::size_t length = 0;
};

// The process-wide registry. The list is an array reallocated only under the lock, so that
// the crash hook can walk it without allocating; see secret.cpp for the locking scheme.
class SecretRegistry {
 public:
  static SecretRegistry& instance();

  // Appends (address, length). No-op when poisoned or when address is null / length is 0.
  void add(const void* address, std::size_t length);
  // Removes every entry whose address equals `address`. No-op when poisoned.
  void remove(const void* address);

  // A copy of the current entries in list order (for tests and diagnostics; allocates).
  [[nodiscard]] std::vector<SecretEntry> snapshot() const;
  // Number of entries whose address equals `address`.
  [[nodiscard]] std::size_t count(const void* address) const;
  [[nodiscard]] bool poisoned() const;

  // Crash-path only: zero-fills every registered buffer, in list order, unless the registry is
  // poisoned or its lock is held by the calling (failing) thread, in which case it poisons the
  // registry and wipes nothing. Async-signal-safe: no allocation, no blocking on a lock the
  // caller already holds.
  void wipe_all_for_crash() noexcept;

  SecretRegistry(const SecretRegistry&) = delete;
  SecretRegistry& operator=(const SecretRegistry&) = delete;

 private:
  SecretRegistry() = default;
  ~SecretRegistry() = default;
  struct Impl;
  friend struct Impl;
};

// A registration handle: remembers what it registered and whether it still is registered.
// Move-only; dropping it releases the registration.
class SecretRegistration {
 public:
  SecretRegistration() = default;
  SecretRegistration(SecretRegistration&& other) noexcept;
  SecretRegistration& operator=(SecretRegistration&& other) noexcept;
  SecretRegistration(const SecretRegistration&) = delete;
  SecretRegistration& operator=(const SecretRegistration&) = delete;
  ~SecretRegistration();

  [[nodiscard]] const void* address() const { return address_; }
  [[nodiscard]] std::size_t length() const { return length_; }
  [[nodiscard]] bool registered() const { return registered_; }

 private:
  friend SecretRegistration register_secret_buffer(const void* address, std::size_t length);
  friend void release_secret_registration(SecretRegistration& registration);
  SecretRegistration(const void* address, std::size_t length)
      : address_(address), length_(length), registered_(true) {}

  const void* address_ = nullptr;
  std::size_t length_ = 0;
  bool registered_ = false;
};

// Appends (address, length) to the registry and returns the handle.
[[nodiscard]] SecretRegistration register_secret_buffer(const void* address, std::size_t length);
// Removes every registry entry with this address (the handle's state is not changed).
void unregister_secret_buffer(const void* address);
// If still registered: marks the handle released and unregisters its address; else nothing.
void release_secret_registration(SecretRegistration& registration);

// Zero-fills memory in a way the compiler cannot elide (sodium_memzero).
void secure_zero(void* data, std::size_t length) noexcept;

// An owned secret byte buffer. Non-empty buffers are registered at their final heap address
// for their whole life; the drop zero-fills the whole allocation, unregisters it and only then
// frees it (so a new secret that reuses the address at once stays registered). Moving
// transfers the heap block (its address does not change). No copies, no implicit conversion
// to other byte containers and no stream operator: read it through `span()`.
class SecretBytes {
 public:
  SecretBytes() = default;
  // Copies `bytes` into a new registered buffer (an empty input gives an empty holder).
  static SecretBytes from(std::span<const std::uint8_t> bytes);
  // A registered, zero-filled buffer of `size` bytes, to be filled in place via `mutable_span()`.
  static SecretBytes zeroed(std::size_t size);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  [[nodiscard]] std::span<const std::uint8_t> span() const { return {data_, size_}; }
  [[nodiscard]] std::span<std::uint8_t> mutable_span() { return {data_, size_}; }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // The registration of the buffer (not registered when empty).
  [[nodiscard]] const SecretRegistration& registration() const { return registration_; }

  // Zero-fills and frees the buffer now and drops the registration; the holder becomes empty.
  void wipe() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  SecretRegistration registration_;
};

// A fixed-size local buffer for short-lived key copies: zero-filled on every exit path. It is
// not registered (it lives only for the length of one step, on the stack).
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { secure_zero(bytes_.data(), N); }
  explicit SecretArray(std::span<const std::uint8_t, N> from) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { secure_zero(bytes_.data(), N); }

  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() { return N; }
  [[nodiscard]] std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const {
    return std::span<const std::uint8_t, N>(bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace kitewharf::crypto
