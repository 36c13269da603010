/*
 * Turns a password into an entropy estimate, a list of issues and a level. The original text gives
 * the byte length and the character classes, whose pool sets the entropy; a lower-cased copy
 * serves the table lookup and the two run checks. The level comes last, because it depends on the
 * final number of issues.
 */
#include "core/audit/strength.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

#include "core/common/unicode_case.h"

namespace kitewharf::audit {
namespace {

constexpr std::size_t kMinLength = 8;
// Both the run length that raises an issue and the shortest lower-cased text worth scanning for
// one.
constexpr std::size_t kRunLength = 4;

struct Classes {
  bool lower = false;
  bool upper = false;
  bool digit = false;
  bool symbol = false;

  [[nodiscard]] int count() const { return int{lower} + int{upper} + int{digit} + int{symbol}; }
  // An empty pool becomes 1 because log2(0) is minus infinity, while log2(1) makes the entropy 0
  // bits. Lower case with digits gives 26 + 10 = 36.
  [[nodiscard]] int pool() const {
    const int pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (symbol ? 32 : 0);
    return pool == 0 ? 1 : pool;
  }
};

bool is_numeric(UChar32 c) {
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

Classes classes_of(std::string_view text) {
  Classes classes;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT moves i past the whole sequence, so the loop needs no increment, and sets c negative
    // when the bytes are ill-formed.
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;  // an ill-formed sequence reads as the replacement character
    if (c >= 'a' && c <= 'z') {
      classes.lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      classes.upper = true;
    } else if (c >= '0' && c <= '9') {
      classes.digit = true;
    } else if (!u_isUAlphabetic(c) && !is_numeric(c)) {
      // Reached by a blank, "!" or the euro sign. A letter such as e-acute or a superscript two
      // sets no flag at all, so it adds bytes to the length but nothing to the pool.
      classes.symbol = true;
    }
  }
  return classes;
}

bool has_sequence(std::string_view text) {
  std::size_t run = 1;
  for (std::size_t i = 1; i < text.size(); ++i) {
    // The casts make bytes from 0x80 up count as 128 to 255 whether or not plain char is signed;
    // the difference is an int and can be negative.
    const int step = static_cast<unsigned char>(text[i]) - static_cast<unsigned char>(text[i - 1]);
    // The direction is not remembered, so a run may turn around: "abab" steps +1, -1, +1 and
    // reaches 4.
    run = (step == 1 || step == -1) ? run + 1 : 1;
    if (run >= kRunLength) return true;
  }
  return false;
}

bool has_repeat(std::string_view text) {
  std::size_t run = 1;
  for (std::size_t i = 1; i < text.size(); ++i) {
    run = text[i] == text[i - 1] ? run + 1 : 1;
    if (run >= kRunLength) return true;
  }
  return false;
}

}  // namespace

// Entries have to be lower case, since they are compared with the lower-cased password. The size
// is part of the type: a changed count must also be changed in the header.
const std::array<std::string_view, 29> COMMON_PASSWORDS = {
    "password", "123456",    "12345678",   "qwerty",    "abc123",      "monkey",   "1234567", "letmein",
    "trustno1", "dragon",    "baseball",   "iloveyou",  "master",      "sunshine", "ashley",  "bailey",
    "shadow",   "123456789", "1234567890", "password1", "password123", "admin",    "welcome", "login",
    "princess", "qwerty123", "solo",       "passw0rd",  "starwars",
};

std::string_view password_strength_name(PasswordStrength strength) {
  switch (strength) {
    case PasswordStrength::Weak:
      return "Weak";
    case PasswordStrength::Fair:
      return "Fair";
    case PasswordStrength::Good:
      return "Good";
    case PasswordStrength::Strong:
      return "Strong";
  }
  // Reached only for a value outside the four enumerators, for instance one made by a cast.
  return "Weak";
}

// The order of the tests is the rule: 60 bits with two issues is Fair, because the issue test
// comes before the 60-bit one, while a single issue still allows Strong.
PasswordStrength password_strength_level(bool is_common, std::size_t byte_length, double entropy_bits,
                                         std::size_t issue_count) {
  if (is_common || byte_length < kMinLength || entropy_bits < 28.0) return PasswordStrength::Weak;
  if (entropy_bits < 36.0 || issue_count > 1) return PasswordStrength::Fair;
  if (entropy_bits < 60.0) return PasswordStrength::Good;
  return PasswordStrength::Strong;
}

PasswordAssessment assess_password_strength(std::string_view password) {
  PasswordAssessment result;
  // Returns before the other checks, so the empty text gets neither the length nor the one-class
  // issue and keeps the default 0 bits and Weak.
  if (password.empty()) {
    result.issues.emplace_back("empty password");
    return result;
  }

  const Classes classes = classes_of(password);
  // "83619472" has pool 10, so 8 x log2(10) gives about 26.58 bits.
  result.entropy_bits = static_cast<double>(password.size()) * std::log2(static_cast<double>(classes.pool()));

  std::string lowered = unicode_to_lower(password);
  const bool is_common =
      std::find(COMMON_PASSWORDS.begin(), COMMON_PASSWORDS.end(), lowered) != COMMON_PASSWORDS.end();
  if (password.size() < kMinLength) result.issues.emplace_back("shorter than 8 characters");
  if (classes.count() < 2) result.issues.emplace_back("uses only one character class");
  if (is_common) result.issues.emplace_back("matches a commonly breached password");
  if (lowered.size() >= kRunLength) {
    if (has_sequence(lowered)) result.issues.emplace_back("contains sequential characters");
    if (has_repeat(lowered)) result.issues.emplace_back("contains repeated characters");
  }
  // Wiped after its last use; is_common and the issue texts hold nothing of the password, so the
  // level can still be computed.
  wipe_string(lowered);

  result.strength =
      password_strength_level(is_common, password.size(), result.entropy_bits, result.issues.size());
  return result;
}

}  // namespace kitewharf::audit
