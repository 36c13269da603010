#pragma once
// The random source every module draws from, passed in so that tests can drive it.
// `os_random()` is the operating system's cryptographic generator (libsodium's
// randombytes); a failure of it stops the process, so `fill` never fails.
// Thread-safe: `os_random()` may be used from any thread.

#include <cstdint>
#include <span>

namespace kitewharf {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint32_t next_u32();
  std::uint64_t next_u64();
};

// The process-wide operating-system generator.
RandomSource& os_random();

}  // namespace kitewharf
