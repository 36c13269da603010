/*
 * Turns the keys of a call's payload into typed values or into the dispatcher's argument error.
 * The public accessors pick a reader function and pass it to read_required or read_optional; these
 * find the value through lookup, run the reader and wrap its complaint with invalid. Nothing is
 * cached or changed, so accessors can be called in any order and repeatedly.
 */
#include "apps/desktop/commands/command_args.h"

namespace kitewharf::app {
namespace {

using records::JsonReader;
using records::JsonResult;

// Takes the typed read as a member pointer, so the bool and integer accessors share one way of
// setting up the reader.
template <class T>
JsonResult<T> read_with(const nlohmann::json& value, JsonResult<T> (JsonReader::*read)()) {
  JsonReader reader = JsonReader::from_value(value);
  return (reader.*read)();
}

JsonResult<std::string> read_text(const nlohmann::json& value) {
  JsonReader reader = JsonReader::from_value(value);
  return reader.read_string();
}

// One bad element fails the whole list: ["a", 1] gives the error for 1 and no partial result.
JsonResult<std::vector<std::string>> read_text_list(const nlohmann::json& value) {
  JsonReader reader = JsonReader::from_value(value);
  std::vector<std::string> list;
  auto status = records::json_kind::List<records::json_kind::Text>::read(reader, list);
  if (!status) return records::json_fail(std::move(status).error());
  return list;
}

}  // namespace

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command_).append("`: ").append(reason);
  return text;
}

// Has three outcomes: an error for a bytes payload, nullptr for an absent key, otherwise a pointer
// into the payload, valid only while that payload lives unchanged.
ArgResult<const nlohmann::json*> CommandArgs::lookup(std::string_view key) const {
  const auto* object = std::get_if<nlohmann::json>(&payload_);
  if (object == nullptr) {
    std::string reason = "command ";
    reason.append(command_)
        .append(" expected a value for key ")
        .append(key)
        .append(" but the IPC call used a bytes payload");
    return tl::unexpected(invalid(key, reason));
  }
  // A payload such as null or an array counts as having no keys, so required arguments are
  // reported missing and optional ones are empty.
  if (!object->is_object()) return nullptr;
  auto found = object->find(key);
  if (found == object->end()) return nullptr;
  return &*found;
}

ArgResult<const nlohmann::json*> CommandArgs::required(std::string_view key) const {
  auto value = lookup(key);
  // Tests the pointer, not the JSON value: an explicit null passes here and is left to the reader
  // to refuse. A lookup error skips this branch and is returned as it is.
  if (value && *value == nullptr) {
    std::string reason = "command ";
    reason.append(command_).append(" missing required key ").append(key);
    return tl::unexpected(invalid(key, reason));
  }
  return value;
}

// Defined in this file, so new accessors that use it belong here too.
template <class T, class Read>
ArgResult<T> CommandArgs::read_required(std::string_view key, Read read) const {
  auto value = required(key);
  if (!value) return tl::unexpected(std::move(value).error());
  // The first star unwraps the result, the second follows the pointer, which required() guarantees
  // is not null.
  auto result = read(**value);
  if (!result) return tl::unexpected(invalid(key, result.error().description()));
  return std::move(*result);
}

template <class T, class Read>
ArgResult<std::optional<T>> CommandArgs::read_optional(std::string_view key, Read read) const {
  auto value = lookup(key);
  if (!value) return tl::unexpected(std::move(value).error());
  // The pointer has to be tested before is_null() is called through it.
  if (*value == nullptr || (*value)->is_null()) return std::optional<T>{};
  auto result = read(**value);
  // Optional covers only absence and null; a present value of the wrong type is still an error.
  if (!result) return tl::unexpected(invalid(key, result.error().description()));
  return std::optional<T>(std::move(*result));
}

ArgResult<std::string> CommandArgs::text(std::string_view key) const {
  return read_required<std::string>(key, read_text);
}

ArgResult<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  return read_optional<std::string>(key, read_text);
}

ArgResult<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  return read_required<std::vector<std::string>>(key, read_text_list);
}

ArgResult<std::optional<std::vector<std::string>>> CommandArgs::optional_text_list(
    std::string_view key) const {
  return read_optional<std::vector<std::string>>(key, read_text_list);
}

ArgResult<bool> CommandArgs::boolean(std::string_view key) const {
  return read_required<bool>(key,
                             [](const nlohmann::json& v) { return read_with(v, &JsonReader::read_bool); });
}

ArgResult<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
  return read_optional<bool>(key,
                             [](const nlohmann::json& v) { return read_with(v, &JsonReader::read_bool); });
}

ArgResult<std::uint16_t> CommandArgs::u16(std::string_view key) const {
  return read_required<std::uint16_t>(
      key, [](const nlohmann::json& v) { return read_with(v, &JsonReader::read_u16); });
}

ArgResult<std::uint32_t> CommandArgs::u32(std::string_view key) const {
  return read_required<std::uint32_t>(
      key, [](const nlohmann::json& v) { return read_with(v, &JsonReader::read_u32); });
}

ArgResult<std::optional<std::uint64_t>> CommandArgs::optional_u64(std::string_view key) const {
  return read_optional<std::uint64_t>(
      key, [](const nlohmann::json& v) { return read_with(v, &JsonReader::read_u64); });
}

}  // namespace kitewharf::app
