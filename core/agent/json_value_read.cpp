/*
 * Reads parsed JSON values as text lists, booleans and unsigned integers, or returns a message
 * naming what was found instead. Each reader checks the JSON type and converts nothing: the text
 * "5" is no number and 1 is no boolean. Type errors are worded by invalid_type on top of
 * describe_json_value, and both integer widths go through read_unsigned.
 */
#include "core/agent/json_value_read.h"

#include <algorithm>
#include <limits>

namespace kitewharf::agent {
namespace {

// The library stores an integer as signed or unsigned, so both kinds are tried. For u32,
// 4294967296 and -1 give "invalid value", while 1.0 is a float and gives "invalid type".
template <class T>
ReadResult<T> read_unsigned(const nlohmann::json& value, std::string_view width) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) {
      return read_fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(width));
    }
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 as uint64 is 18446744073709551615, which would pass
    // the upper bound of a 64-bit T.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
      return read_fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(width));
    }
    return static_cast<T>(n);
  }
  return read_fail(invalid_type(value, width));
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      // Invalid UTF-8 is replaced, because the default handler would throw while the error message
      // is being built.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    // Objects, and also the library's binary and discarded kinds.
    default:
      return "map";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string too_many_elements(std::size_t n) {
  return "invalid length " + std::to_string(n) + ", expected fewer elements in array";
}

ReadResult<std::vector<std::string>> json_value_to_string_list(const nlohmann::json& value) {
  if (!value.is_array()) return read_fail(invalid_type(value, "a sequence"));
  std::vector<std::string> list;
  // Only the reserve is capped; a longer list still grows through push_back.
  reserve_capped(list, value.size());
  for (const nlohmann::json& element : value) {
    if (!element.is_string()) return read_fail(invalid_type(element, "a string"));
    list.push_back(element.get<std::string>());
  }
  return list;
}

ReadResult<std::uint32_t> json_value_to_u32(const nlohmann::json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

ReadResult<std::uint64_t> json_value_to_u64(const nlohmann::json& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

ReadResult<bool> json_value_to_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return read_fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

}  // namespace kitewharf::agent
