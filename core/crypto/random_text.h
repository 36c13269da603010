#pragma once
// Random texts drawn from a RandomSource without modulo bias.
//
// `random_digits` draws each digit from one 32-bit value x: the 64-bit product x * 10 is
// rejected while its low 32 bits exceed 2^32 - 7, otherwise the digit is its high 32 bits.
// `random_chars_from_alphabet` draws each index in [0, len) from one 64-bit value v: the
// 128-bit product v * len is rejected while its low 64 bits exceed
// zone = (len << countl_zero(len)) - 1, otherwise the index is its high 64 bits.
//
// The alphabet is a byte string; each drawn byte is appended as one character. An empty
// alphabet is a programming error: the process stops with "cannot sample empty range".
// Thread-safety: as safe as the RandomSource passed in (os_random() is thread-safe).

#include <cstddef>
#include <string>
#include <string_view>

#include "core/common/random.h"

namespace kitewharf::crypto {

// `count` characters '0'..'9'; the text may begin with '0'.
[[nodiscard]] std::string random_digits(std::size_t count, RandomSource& random);

// `count` bytes, each drawn uniformly from `alphabet` (which must not be empty).
[[nodiscard]] std::string random_chars_from_alphabet(std::size_t count, std::string_view alphabet,
                                                     RandomSource& random);

// One index uniformly in [0, bound) by the 64-bit zone rule above; `bound` must be > 0.
[[nodiscard]] std::uint64_t random_index_below(std::uint64_t bound, RandomSource& random);

}  // namespace kitewharf::crypto
