/*
 * Reads an enum variant written as a string or as a one-key object holding null, and returns its
 * position in the caller's list of names. Working with positions keeps this code free of the enum
 * type; the UnitEnum template in the header turns the position into a value. Reader errors are
 * passed on unchanged, and the others are built here with the reader's position.
 */
#include "core/records/json_unit_variant.h"

#include <optional>
#include <string>

namespace kitewharf::records::json_detail {
namespace {

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  // With two names the separator is " or "; with three or more it is a comma, after "one of".
  std::string text = names.size() > 2 ? "expected one of " : "expected ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " or " : ", ";
    // Appended piece by piece: GCC 12 warns (-Wrestrict, a false positive) on the
    // temporary of "`" + std::string(...).
    text += '`';
    text.append(names[i]);
    text += '`';
  }
  return text;
}

std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

JsonResult<std::size_t> read_unit_variant(JsonReader& reader, std::string_view type_name,
                                          std::span<const std::string_view> names) {
  const std::string expected_enum = "enum " + std::string(type_name);
  // Must be called right after the name is read, since the error takes the position of the last
  // token.
  const auto unknown = [&](std::string_view found) {
    return json_fail(
        reader.error_at_last("unknown variant `" + std::string(found) + "`, " + expected_names(names)));
  };

  auto type = reader.peek_type();
  if (!type) return json_fail(std::move(type).error());
  if (*type == JsonType::String) {
    auto name = reader.read_string();
    if (!name) return json_fail(std::move(name).error());
    const auto index = find_name(names, *name);
    if (!index) return unknown(*name);
    return *index;
  }
  if (*type != JsonType::Object) return json_fail(reader.invalid_type_at_next(expected_enum));

  auto object = reader.open_object(expected_enum);
  if (!object) return json_fail(std::move(object).error());
  auto key = reader.next_key(*object);
  if (!key) return json_fail(std::move(key).error());
  if (!*key) return json_fail(reader.error_at_last("invalid value: empty map, " + expected_names(names)));
  const auto index = find_name(names, **key);
  if (!index) return unknown(**key);
  auto null = reader.take_null();
  if (!null) return json_fail(std::move(null).error());
  // The value is not null and still unread, so the reader can name its type.
  if (!*null) {
    return json_fail(reader.invalid_type_at_next("unit variant " + std::string(type_name) +
                                                 "::" + std::string(names[*index])));
  }
  // Reads past the closing brace, so the caller continues after the object; a second key is
  // refused whatever its name.
  auto more = reader.next_key(*object);
  if (!more) return json_fail(std::move(more).error());
  if (*more) return json_fail(reader.error_at_last("invalid length: expected a map with a single key"));
  return *index;
}

}  // namespace kitewharf::records::json_detail
