/*
 * Supplies random bytes from libsodium through one shared instance, built on first use so that
 * `sodium_init` has succeeded before its first `fill`.
 */
#include "core/common/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kitewharf {
namespace {

class OsRandom final : public RandomSource {
 public:
  OsRandom() {
    if (sodium_init() < 0) {
      std::fputs("random generator unavailable\n", stderr);
      std::abort();
    }
  }
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};

}  // namespace

std::uint32_t RandomSource::next_u32() {
  std::uint8_t raw[4];
  fill(raw);
  std::uint32_t v;
  // Copies in the machine's byte order, so a scripted source yields different integers on
  // little-endian and big-endian hosts.
  std::memcpy(&v, raw, sizeof v);
  return v;
}

std::uint64_t RandomSource::next_u64() {
  std::uint8_t raw[8];
  fill(raw);
  std::uint64_t v;
  std::memcpy(&v, raw, sizeof v);
  return v;
}

RandomSource& os_random() {
  static OsRandom instance;
  return instance;
}

}  // namespace kitewharf
