#pragma once
// Small readers of already parsed JSON values (nlohmann::json) shared by the agent policy and
// access scope readers: the name of a found value in "invalid type: {found}, expected ..."
// messages, text lists and unsigned integers. Errors are message texts.
//
// Found values: "null", "boolean `true`", "integer `5`", "floating point `1.5`" (the
// number as nlohmann-json writes it), "string \"text\"" (the text as a JSON string),
// "sequence", "map".
//
// Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kitewharf::agent {

template <class T>
using ReadResult = tl::expected<T, std::string>;

inline tl::unexpected<std::string> read_fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

// A list never reserves more than this many bytes of element storage up front.
inline constexpr std::size_t kMaxListReserveBytes = 1 << 20;

[[nodiscard]] std::string describe_json_value(const nlohmann::json& value);
// "invalid type: {found}, expected {expected}".
[[nodiscard]] std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid length {n}, expected fewer elements in array".
[[nodiscard]] std::string too_many_elements(std::size_t n);

// A JSON array of JSON strings ("a sequence" / "a string" otherwise), in order.
[[nodiscard]] ReadResult<std::vector<std::string>> json_value_to_string_list(const nlohmann::json& value);
// Whole non-negative numbers within the width: "invalid value: integer `{n}`, expected u32"
// for a negative or too large one, "invalid type: {found}, expected u32" for anything else.
[[nodiscard]] ReadResult<std::uint32_t> json_value_to_u32(const nlohmann::json& value);
[[nodiscard]] ReadResult<std::uint64_t> json_value_to_u64(const nlohmann::json& value);
// JSON true or false ("a boolean" otherwise).
[[nodiscard]] ReadResult<bool> json_value_to_bool(const nlohmann::json& value);

// Reserves room for `count` elements of `T`, capped at kMaxListReserveBytes.
template <class T>
void reserve_capped(std::vector<T>& list, std::size_t count) {
  list.reserve(std::min(count, kMaxListReserveBytes / sizeof(T)));
}

}  // namespace kitewharf::agent
