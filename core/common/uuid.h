#pragma once
// UUIDs: 16 raw bytes (CBOR form) and the hyphenated lower-case text form used in the
// database, JSON and replies. Plain value type.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kitewharf {

class RandomSource;

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated lower-case text, always 36 characters ("00000000-0000-0000-0000-000000000000").
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] bool is_nil() const;

  // Reads the hyphenated form (either letter case) or 32 bare hex digits; nullopt otherwise.
  [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);
  // Reads every text form of a UUID: hyphenated, 32 bare hex digits, hyphenated in braces
  // ("{...}") or with the "urn:uuid:" prefix; hex digits in either letter case.
  [[nodiscard]] static std::optional<Uuid> parse_any_form(std::string_view text);
  [[nodiscard]] static Uuid from_bytes(std::span<const std::uint8_t, 16> raw);
  // A new version-4 UUID from the given random source.
  [[nodiscard]] static Uuid random_v4(RandomSource& random);

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace kitewharf
