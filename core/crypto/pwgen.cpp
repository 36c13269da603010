/*
 * Turns a settings record into a random password or passphrase and estimates its strength in bits.
 * pwgen_generate checks the length first, then either has generate_password_chars draw whole
 * candidates until one passes the class check, or samples words and joins them. The estimate reads
 * only the settings, never a generated text. The alphabets, class sets, word list and bit
 * constants are separate literals, so a change to one has to be carried into the others.
 */
#include "core/crypto/pwgen.h"

#include "core/common/unicode_case.h"
#include "core/crypto/random_text.h"

namespace kitewharf::crypto {
namespace {

// The class check searches these full sets even when look-alikes are excluded, which works because
// the reduced alphabets are subsets. Each alphabet must keep at least one character of every class
// required of it, or the redraw loop would never end.
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigit = "0123456789";
constexpr std::string_view kSymbol = "!@#$%^&*()-_=+[]{}|;:,.<>?";

constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kAlphanumericUnambiguous =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kFull =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+[]{}|;:,.<>?";
constexpr std::string_view kFullUnambiguous =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%^&*()-_=+[]{}|;:,.<>?";

// log2 of the alphabet sizes 199, 88, 83, 62 and 57.
constexpr double kBitsPassphrase = 7.636624620543649;
// 26 + 26 + 10 + 26 = 88 characters, so 20 of them count as 20 x 6.4594, about 129.19 bits.
constexpr double kBitsFull = 6.459431618637297;
constexpr double kBitsFullUnambiguous = 6.3750394313469245;
constexpr double kBitsAlphanumeric = 5.954196310386875;
constexpr double kBitsAlphanumericUnambiguous = 5.832890014164741;

// Four is the number of classes in full mode. A lower limit would make the redraw loop endless
// there, since three characters cannot cover four classes.
constexpr std::size_t kMinLengthForClassRule = 4;

bool has_any_of(std::string_view text, std::string_view set) {
  return text.find_first_of(set) != std::string_view::npos;
}

bool holds_every_class(std::string_view text, bool with_symbols) {
  return has_any_of(text, kLower) && has_any_of(text, kUpper) && has_any_of(text, kDigit) &&
         (!with_symbols || has_any_of(text, kSymbol));
}

}  // namespace

// The size 199 is repeated in the header, in sample_passphrase_words and behind kBitsPassphrase.
// Removing a word without changing it still compiles and leaves an empty entry at the end.
const std::array<std::string_view, 199> PASSPHRASE_WORDS = {
    "about", "acid",  "acorn", "acre",  "acts",  "afar",  "aged",  "agent", "ajar",  "alarm", "alike",
    "alive", "aloe",  "also",  "alter", "amber", "amuse", "angel", "angry", "anvil", "apes",  "arena",
    "army",  "ashen", "atlas", "atom",  "attic", "audit", "aunt",  "avoid", "awake", "axis",  "bacon",
    "badge", "bagel", "baker", "balm",  "band",  "bank",  "baron", "basin", "batch", "beach", "beast",
    "begin", "being", "below", "bench", "bike",  "bind",  "birch", "birth", "blade", "blank", "blast",
    "blaze", "bleed", "blend", "bless", "blimp", "blind", "block", "bloom", "blown", "board", "boats",
    "bogey", "bolt",  "bonus", "books", "booth", "bound", "boxer", "brain", "brave", "bread", "brief",
    "bring", "brisk", "broad", "broke", "brook", "brush", "budge", "build", "bunch", "cabin", "cable",
    "camel", "camp",  "candy", "cargo", "carry", "catch", "cause", "cedar", "chain", "chair", "chalk",
    "charm", "chase", "cheap", "chess", "chief", "child", "chill", "chunk", "civic", "claim", "clamp",
    "clash", "clasp", "clean", "clerk", "cliff", "climb", "cling", "clock", "clone", "cloth", "cloud",
    "coach", "cobra", "coil",  "comic", "coral", "costs", "couch", "cover", "crack", "craft", "crane",
    "crash", "crazy", "creek", "crest", "crisp", "cross", "crowd", "crush", "curve", "cycle", "daily",
    "dance", "dealt", "decay", "decoy", "delta", "demon", "dense", "depth", "derby", "desk",  "digit",
    "ditch", "dodge", "doing", "doubt", "dough", "draft", "drain", "drama", "drawn", "dream", "drift",
    "drink", "drive", "drone", "drops", "drown", "drums", "dryer", "dusty", "dwelt", "dying", "eagle",
    "early", "earth", "easel", "eaten", "edges", "edict", "eight", "elder", "elect", "elfin", "elite",
    "ember", "empty", "ended", "envoy", "equal", "error", "erupt", "essay", "ethic", "evade", "event",
    "every",
};

PwgenCharset pwgen_charset_from_text(std::string_view text) {
  if (text == "alnum" || text == "alphanumeric") return PwgenCharset::Alphanumeric;
  if (text == "words" || text == "passphrase") return PwgenCharset::Passphrase;
  return PwgenCharset::Full;
}

std::string_view pwgen_alphabet(PwgenCharset charset, bool exclude_ambiguous) {
  if (charset == PwgenCharset::Alphanumeric)
    return exclude_ambiguous ? kAlphanumericUnambiguous : kAlphanumeric;
  // Passphrase also ends up here and would get a character alphabet, so callers separate that mode
  // first.
  return exclude_ambiguous ? kFullUnambiguous : kFull;
}

std::string generate_password_chars(const PwgenSettings& settings, RandomSource& random) {
  const std::string_view alphabet = pwgen_alphabet(settings.charset, settings.exclude_ambiguous);
  const bool with_symbols = settings.charset == PwgenCharset::Full;
  for (;;) {
    // A failed candidate is replaced whole, not patched, so no position is forced into a class. At
    // length 4 in full mode about 7 percent of draws pass (24 x 26 x 26 x 10 x 26 of 88^4),
    // roughly 14 tries on average.
    std::string candidate = random_chars_from_alphabet(settings.length, alphabet, random);
    if (settings.length < kMinLengthForClassRule || holds_every_class(candidate, with_symbols))
      return candidate;
    wipe_string(candidate);
  }
}

std::vector<std::string_view> sample_passphrase_words(RandomSource& random, std::size_t count) {
  std::vector<std::string_view> words;
  words.reserve(count);
  // random_index_below(199) rejects v when the low half of v * 199 exceeds 199 * 2^56 - 1.
  for (std::size_t i = 0; i < count; ++i) words.push_back(PASSPHRASE_WORDS[random_index_below(199, random)]);
  return words;
}

tl::expected<std::string, PwgenArgumentError> pwgen_generate(const PwgenSettings& settings,
                                                             RandomSource& random) {
  // Checked before anything is drawn or allocated; it also keeps the cast to size_t below from
  // losing bits.
  if (settings.length > kMaxPwgenLength) {
    return tl::unexpected(PwgenArgumentError{"password length must be at most " +
                                             std::to_string(kMaxPwgenLength) + ", got " +
                                             std::to_string(settings.length)});
  }
  if (settings.charset != PwgenCharset::Passphrase) return generate_password_chars(settings, random);

  const auto words = sample_passphrase_words(random, static_cast<std::size_t>(settings.length));
  std::size_t size = 0;
  for (const auto word : words) size += word.size();
  // For no words, size() - 1 would wrap to a huge number. For "about", "every", "afar" joined by "
  // :: " the sum is 14 + 2 x 4 = 22.
  if (!words.empty()) size += (words.size() - 1) * settings.separator.size();
  std::string phrase;
  phrase.reserve(size);  // one allocation: no stale copies left behind by regrowth
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) phrase += settings.separator;
    phrase += words[i];
  }
  return phrase;
}

double estimate_password_entropy(const PwgenSettings& settings) {
  double bits_per_symbol = 0;
  switch (settings.charset) {
    case PwgenCharset::Passphrase:
      bits_per_symbol = kBitsPassphrase;
      break;
    case PwgenCharset::Full:
      bits_per_symbol = settings.exclude_ambiguous ? kBitsFullUnambiguous : kBitsFull;
      break;
    case PwgenCharset::Alphanumeric:
      bits_per_symbol = settings.exclude_ambiguous ? kBitsAlphanumericUnambiguous : kBitsAlphanumeric;
      break;
  }
  // Length is not capped here, so the estimate also works for settings that pwgen_generate
  // refuses; length 0 gives 0 bits.
  return static_cast<double>(settings.length) * bits_per_symbol;
}

}  // namespace kitewharf::crypto
