#pragma once
// Password strength assessment: an entropy estimate, one of four levels and the list of what
// is wrong with a password. A pure function of the text (no vault, clock or randomness), so
// it runs before any vault is unlocked.
//
// Lengths are bytes of the UTF-8 text (the issue text says "characters"). Rules:
//   - the empty text: 0 bits, Weak, the single issue "empty password";
//   - classes, by Unicode scalar value: lower a-z, upper A-Z, digit 0-9 (ASCII only), symbol =
//     neither Alphabetic nor numeric (Nd, Nl, No); non-ASCII letters and digits are in no class;
//   - pool = 26 / 26 / 10 / 32 per class present (0 counts as 1); bits = bytes x log2(pool);
//   - issues, in this order: "shorter than 8 characters" (< 8 bytes), "uses only one character
//     class" (fewer than two classes), "matches a commonly breached password" (the full Unicode
//     lower-case form equals a `COMMON_PASSWORDS` entry), and on a lower-cased text of at least
//     4 bytes "contains sequential characters" (4 bytes in a row each one more or one less than
//     the byte before) and "contains repeated characters" (4 equal bytes in a row);
//   - level: common -> Weak; < 8 bytes -> Weak; bits < 28 -> Weak; bits < 36 -> Fair; more than
//     one issue -> Fair; bits < 60 -> Good; otherwise Strong.
//
// Ill-formed UTF-8 bytes are read as U+FFFD (a symbol) for the classes; lengths stay byte counts.
//
// Secrets: the password is only read; the lower-cased working copy is zero-filled before
// return. Thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kitewharf::audit {

enum class PasswordStrength : std::uint8_t { Weak = 0, Fair = 1, Good = 2, Strong = 3 };

// "Weak", "Fair", "Good" or "Strong".
[[nodiscard]] std::string_view password_strength_name(PasswordStrength strength);

struct PasswordAssessment {
  double entropy_bits = 0.0;
  PasswordStrength strength = PasswordStrength::Weak;
  std::vector<std::string> issues;
};

// The 29 publicly known weak passwords (lower-case ASCII) matched by exact equality.
extern const std::array<std::string_view, 29> COMMON_PASSWORDS;

[[nodiscard]] PasswordAssessment assess_password_strength(std::string_view password);

// The level rule alone (the last step of the assessment), for the callers and tests that need
// it on given figures.
[[nodiscard]] PasswordStrength password_strength_level(bool is_common, std::size_t byte_length,
                                                       double entropy_bits, std::size_t issue_count);

}  // namespace kitewharf::audit
