/*
 * Turns words from a RandomSource into digits, indices and alphabet bytes by multiply-and-reject:
 * the high half of the product is the result, and the low half decides whether to draw again.
 */
#include "core/crypto/random_text.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace kitewharf::crypto {
namespace {

__extension__ typedef unsigned __int128 u128;  // GCC and Clang on 64-bit targets

}  // namespace

std::string random_digits(std::size_t count, RandomSource& random) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t product;
    // 2^32 mod 10 is 6, so accepting only the lowest 2^32 - 6 low halves leaves each digit exactly
    // 429496729 draws.
    do {
      product = static_cast<std::uint64_t>(random.next_u32()) * 10u;
    } while (static_cast<std::uint32_t>(product) > 4294967289u);  // 2^32 - 7
    out.push_back(static_cast<char>('0' + (product >> 32)));
  }
  return out;
}

std::uint64_t random_index_below(std::uint64_t bound, RandomSource& random) {
  if (bound == 0) {
    std::fputs("cannot sample empty range\n", stderr);
    std::abort();
  }
  // The shift is undefined for bound 0, so the check above must come first. For bound 3, zone + 1
  // is 3 * 2^62, which leaves each index 2^62 draws.
  const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
  u128 product;
  do {
    product = static_cast<u128>(random.next_u64()) * bound;
  } while (static_cast<std::uint64_t>(product) > zone);
  return static_cast<std::uint64_t>(product >> 64);
}

std::string random_chars_from_alphabet(std::size_t count, std::string_view alphabet, RandomSource& random) {
  if (alphabet.empty()) {
    std::fputs("cannot sample empty range\n", stderr);
    std::abort();
  }
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(alphabet[random_index_below(alphabet.size(), random)]);
  return out;
}

}  // namespace kitewharf::crypto
