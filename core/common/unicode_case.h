#pragma once
// Full Unicode case mappings of UTF-8 text (ICU, root locale: no language-specific rules).
// The full mappings may change the length: "ß" upper-cases to "SS", "İ" lower-cases to
// "i" + U+0307, and a capital sigma at the end of a word lower-cases to the final form "ς".
// Ill-formed UTF-8 is passed through as ICU does (the bad bytes are copied unchanged).
//
// The texts mapped here may be secrets (one-time-password keys, passwords): every working
// buffer is zero-filled before it is released; the caller owns the returned copy and wipes it
// when it holds a secret. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace kitewharf {

[[nodiscard]] std::string unicode_to_upper(std::string_view utf8);
[[nodiscard]] std::string unicode_to_lower(std::string_view utf8);

// Zero-fills the whole allocation of `text` (not only its size) and leaves it empty.
void wipe_string(std::string& text) noexcept;

// Wipes a local copy of a secret text (wipe_string) when the scope that holds it ends, on
// every return path. An empty optional is left alone.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& text) noexcept : text_(&text) {}
  explicit ScopedWipe(std::optional<std::string>& text) noexcept : text_(text ? &*text : nullptr) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() {
    if (text_ != nullptr) wipe_string(*text_);
  }

 private:
  std::string* text_;
};

}  // namespace kitewharf
