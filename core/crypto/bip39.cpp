/*
 * Converts a recovery key to a 24-word mnemonic and back. Both directions go through a packed
 * buffer of key bytes plus one SHA-256 checksum byte, which is read or written as consecutive
 * 11-bit word indices. The word list is embedded as text and split on first use, and the reverse
 * lookup table is built from that list. The same Unicode white-space scanner splits typed
 * mnemonics and trims word list lines.
 */
#include "core/crypto/bip39.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace kitewharf::crypto {
namespace {

constexpr std::string_view kEnglishWordlist =
#include "core/crypto/bip39_wordlist.inc"
    ;

constexpr std::size_t kBitsPerWord = 11;
// The packed bits must fill the words exactly: 24 words of 11 bits are 264 bits, or 33 bytes.
constexpr std::size_t kPackedBytes = kRecoveryKeyBytes + 1;  // key, then the checksum byte

std::uint8_t checksum_of(std::span<const std::uint8_t> key) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    std::fputs("bip39: SHA-256 failed\n", stderr);
    std::abort();
  }
  // A 256-bit key takes an 8-bit checksum, so the first digest byte is all of it.
  return digest[0];
}

// Calls `on_word(start, end)` for every maximal run of non-white-space characters.
template <class F>
void for_each_word(std::string_view text, F&& on_word) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  // -1 means that the scan is between words.
  std::int32_t word_start = -1;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // U8_NEXT sets c negative for ill-formed UTF-8. Such bytes count as part of a word, so they
    // reach the lookup and are refused there instead of vanishing as separators.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && word_start >= 0) {
      on_word(static_cast<std::size_t>(word_start), static_cast<std::size_t>(start));
      word_start = -1;
    } else if (!space && word_start < 0) {
      word_start = start;
    }
  }
  // A word that runs to the end of the text has no white space after it to report it.
  if (word_start >= 0) on_word(static_cast<std::size_t>(word_start), text.size());
}

// `line` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view line) {
  std::size_t first = std::string_view::npos;
  std::size_t last = 0;
  // Spans from the start of the first word to the end of the last, so white space inside the line
  // stays.
  for_each_word(line, [&](std::size_t start, std::size_t end) {
    if (first == std::string_view::npos) first = start;
    last = end;
  });
  return first == std::string_view::npos ? std::string_view{} : line.substr(first, last - first);
}

const std::unordered_map<std::string_view, std::uint16_t>& word_indices() {
  static const auto* const table = [] {
    auto* map = new std::unordered_map<std::string_view, std::uint16_t>();
    const auto& words = bip39_english_words();
    // The keys are views into the strings of bip39_english_words(). That vector is neither changed
    // nor freed, which keeps them valid.
    for (std::size_t i = 0; i < words.size(); ++i) map->emplace(words[i], static_cast<std::uint16_t>(i));
    return map;
  }();
  return *table;
}

// Reads 11 bits, most significant first. Word 1 starts at bit 11, which is byte 1, mask 0x10.
std::size_t read_bits(const std::uint8_t* bytes, std::size_t first_bit) {
  std::size_t value = 0;
  for (std::size_t b = first_bit; b < first_bit + kBitsPerWord; ++b) {
    value = (value << 1) | ((bytes[b / 8] >> (7 - b % 8)) & 1u);
  }
  return value;
}

// The inverse of read_bits. It only sets bits and does not clear any, so the target range must be
// zero beforehand.
void write_bits(std::uint8_t* bytes, std::size_t first_bit, std::size_t value) {
  for (std::size_t k = 0; k < kBitsPerWord; ++k) {
    const std::size_t b = first_bit + k;
    if ((value >> (kBitsPerWord - 1 - k)) & 1u)
      bytes[b / 8] = static_cast<std::uint8_t>(bytes[b / 8] | (0x80u >> (b % 8)));
  }
}

}  // namespace

std::string_view bip39_english_wordlist_text() { return kEnglishWordlist; }

const std::vector<std::string>& bip39_english_words() {
  // Deliberately kept for the life of the process, so references and views stay valid even during
  // static destruction.
  static const auto* const words = new std::vector<std::string>(collect_wordlist_lines(kEnglishWordlist));
  return *words;
}

// Consumes `rest` up to and including the returned line's newline and skips blank lines. The
// result is a view into the caller's text. A last line without a newline is still returned, and
// the "\r" of a "\r\n" ending is trimmed as white space.
std::optional<std::string_view> next_trimmed_line(std::string_view& rest) {
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    const std::string_view word = trim_white_space(line);
    if (!word.empty()) return word;
  }
  return std::nullopt;
}

std::vector<std::string> collect_wordlist_lines(std::string_view text) {
  std::vector<std::string> words;
  while (const auto word = next_trimmed_line(text)) words.emplace_back(*word);
  return words;
}

std::string recovery_key_to_mnemonic(std::span<const std::uint8_t, kRecoveryKeyBytes> key) {
  SecretArray<kPackedBytes> packed;
  for (std::size_t i = 0; i < kRecoveryKeyBytes; ++i) packed.data()[i] = key[i];
  packed.data()[kRecoveryKeyBytes] = checksum_of(key);

  const auto& words = bip39_english_words();
  std::string mnemonic;
  // Regrowth would free the old buffer with part of the mnemonic still in it.
  mnemonic.reserve(kMnemonicWords * 9);  // at most 8 letters and a blank per word: no regrowth
  for (std::size_t i = 0; i < kMnemonicWords; ++i) {
    if (i > 0) mnemonic += ' ';
    mnemonic += words[read_bits(packed.data(), i * kBitsPerWord)];
  }
  return mnemonic;
}

// Checks the word count, then each word, then the checksum, and reports the first failure. Words
// may be separated by any run of Unicode white space, but must match the list exactly, including
// case.
Result<SecretBytes> mnemonic_to_recovery_key(std::string_view text) {
  std::vector<std::string_view> typed;
  for_each_word(
      text, [&](std::size_t start, std::size_t end) { typed.push_back(text.substr(start, end - start)); });
  if (typed.size() != kMnemonicWords) {
    return fail(VaultError::invalid_header("mnemonic must be 24 words, got " + std::to_string(typed.size())));
  }

  const auto& indices = word_indices();
  SecretArray<kPackedBytes> packed;
  for (std::size_t i = 0; i < kMnemonicWords; ++i) {
    const auto found = indices.find(typed[i]);
    if (found == indices.end()) {
      return fail(VaultError::invalid_header("unknown mnemonic word: '" + std::string(typed[i]) + "'"));
    }
    write_bits(packed.data(), i * kBitsPerWord, found->second);
  }

  const auto key = std::span<const std::uint8_t>(packed.data(), kRecoveryKeyBytes);
  // The last word covers bits 253 to 263: 3 key bits and the 8 checksum bits. The comparison is
  // therefore possible only after all words are written.
  if (checksum_of(key) != packed.data()[kRecoveryKeyBytes]) {
    return fail(VaultError::invalid_header("mnemonic checksum verification failed"));
  }
  return SecretBytes::from(key);
}

}  // namespace kitewharf::crypto
