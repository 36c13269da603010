#pragma once
// Recovery words: the 32-byte recovery key as 24 words of the BIP39 English list (BIP39
// mnemonic encoding for 256 bits of entropy), and back.
//
// Encoding: the 256 key bits followed by the first byte of SHA-256 of the key (8 checksum
// bits) make 264 bits; word i encodes bits 11*i .. 11*i+10 (most significant bit first) as
// its line number in the list. Words are joined by single blanks.
//
// Reading (`mnemonic_to_recovery_key`), checks in this order, each an
// `VaultError::invalid_header`:
//   "mnemonic must be 24 words, got {n}"   - words are split at runs of Unicode White_Space
//   "unknown mnemonic word: '{word}'"      - exact, case-sensitive match against the list; the
//                                            first unknown word, as typed
//   "mnemonic checksum verification failed"
// Nothing is returned on failure.
//
// Secrets: the key and the words are the same secret. The key comes back in a `SecretBytes`;
// the mnemonic text is returned for display and the caller wipes it when done. The unknown-word
// error echoes the word as typed so the user can find a typo: show it, never log it.
//
// The word list is embedded (bip39_wordlist.inc, generated from bip39_english.txt) as one text
// of 2048 lines, each ended by CR LF. Thread-safe: the lookup table is built once on first use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/vault_error.h"
#include "core/crypto/secret.h"

namespace kitewharf::crypto {

inline constexpr std::size_t kRecoveryKeyBytes = 32;
inline constexpr std::size_t kMnemonicWords = 24;

[[nodiscard]] std::string recovery_key_to_mnemonic(std::span<const std::uint8_t, kRecoveryKeyBytes> key);

[[nodiscard]] Result<SecretBytes> mnemonic_to_recovery_key(std::string_view text);

// The embedded BIP39 English list: 2048 lines in list order, each ended by "\r\n".
[[nodiscard]] std::string_view bip39_english_wordlist_text();

// The embedded list as 2048 words in order (built once on first use).
[[nodiscard]] const std::vector<std::string>& bip39_english_words();

// The words of a word-list text: the text is cut at every line feed, each line trimmed of
// Unicode white space (which removes a carriage return before the line feed), empty lines
// skipped.
[[nodiscard]] std::vector<std::string> collect_wordlist_lines(std::string_view text);

// One step of `collect_wordlist_lines`: the next non-empty trimmed line of `rest`, which is
// advanced past it; nothing when only blank lines remain (then `rest` is empty).
[[nodiscard]] std::optional<std::string_view> next_trimmed_line(std::string_view& rest);

}  // namespace kitewharf::crypto
