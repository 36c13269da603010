#pragma once
// The password generator: random passwords from a character alphabet, or passphrases of
// words, and the strength estimate shown next to them.
//
// Modes (`PwgenCharset`) and their alphabets (classes in the order lower, upper, digit, symbol):
//   Alphanumeric - lower, upper, digit: 62 characters (57 with `exclude_ambiguous`)
//   Full         - lower, upper, digit, symbol "!@#$%^&*()-_=+[]{}|;:,.<>?": 88 (83)
//   Passphrase   - `PASSPHRASE_WORDS`, 199 words, joined by `separator`; `exclude_ambiguous`
//                  is ignored, `length` counts words
// `exclude_ambiguous` removes exactly "0", "1", "I", "O" and "l", keeping the order of the rest.
//
// Character passwords of 4 or more characters hold at least one lower, one upper and one digit
// character, and in full mode one symbol: a draw missing a class is discarded (zero-filled)
// and drawn again. Every character and every word is drawn uniformly and independently.
//
// Errors: `pwgen_generate` refuses a `length` above `kMaxPwgenLength` instead of trying to
// build a text of that size, with a `PwgenArgumentError` whose reason is "password length
// must be at most 1024, got {length}": the request's argument is at fault, so callers report
// it as their argument error for the argument that carried the length. Nothing else fails.
//
// Secrets: the generated text is returned to the caller, who owns (and wipes) it; discarded
// draws are zero-filled here. Randomness comes from the `RandomSource` passed in (os_random()
// in production). Thread-safe as the random source; the generator keeps no state.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/common/random.h"

namespace kitewharf::crypto {

enum class PwgenCharset : std::uint8_t { Alphanumeric, Full, Passphrase };

struct PwgenSettings {
  std::uint64_t length = 20;  // characters, or words in passphrase mode
  PwgenCharset charset = PwgenCharset::Full;
  bool exclude_ambiguous = false;
  std::string separator = "-";  // passphrase mode only
};

// The largest `length` the generator produces (characters or words).
inline constexpr std::uint64_t kMaxPwgenLength = 1024;

// The mode a request's charset text names: "alnum" and "alphanumeric" give Alphanumeric,
// "words" and "passphrase" give Passphrase, any other text (exact, case-sensitive) gives Full.
[[nodiscard]] PwgenCharset pwgen_charset_from_text(std::string_view text);

// The 199 passphrase words, alphabetical, indexed 0 to 198.
extern const std::array<std::string_view, 199> PASSPHRASE_WORDS;

// The alphabet of a character mode (Alphanumeric or Full), with or without the ambiguous five.
[[nodiscard]] std::string_view pwgen_alphabet(PwgenCharset charset, bool exclude_ambiguous);

// A refused request: `reason` says what is wrong with the argument (never secret).
struct PwgenArgumentError {
  std::string reason;
};

// A password or passphrase by `settings`; fails only for a length above kMaxPwgenLength.
[[nodiscard]] tl::expected<std::string, PwgenArgumentError> pwgen_generate(const PwgenSettings& settings,
                                                                           RandomSource& random);

// `settings.length` characters of a character mode with the class rule above. No length check
// of its own: callers go through `pwgen_generate`.
[[nodiscard]] std::string generate_password_chars(const PwgenSettings& settings, RandomSource& random);

// `count` words of PASSPHRASE_WORDS, each drawn independently (repeats allowed).
[[nodiscard]] std::vector<std::string_view> sample_passphrase_words(RandomSource& random, std::size_t count);

// Bits of the options (not of the text produced): length x log2(alphabet size) of the mode,
// ignoring the class rule and the separator.
[[nodiscard]] double estimate_password_entropy(const PwgenSettings& settings);

}  // namespace kitewharf::crypto
