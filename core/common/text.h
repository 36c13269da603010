#pragma once
// Small text helpers shared by the record readers and the policies that check user input.
// All are pure functions; thread-safe.

#include <string>
#include <string_view>

namespace kitewharf {

// `text` without Unicode white space (the White_Space property) at either end. Invalid
// UTF-8 is not white space and stops the trimming where it stands.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

// `text` with the ASCII letters A-Z lowered; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Whether `text` begins with `prefix`, ASCII letters compared without regard to case.
[[nodiscard]] bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

}  // namespace kitewharf
