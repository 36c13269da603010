#pragma once
// Reading a command's JSON arguments from its payload, strictly by JSON type.
//
// Each accessor reads one argument by its camelCase key and either gives the value or the
// dispatcher's argument error, "invalid args `{key}` for command `{command}`: {reason}":
//   key absent for a required type           reason "command {command} missing required key {key}"
//   raw byte payload                            reason "command {command} expected a value for key
//                                               {key} but the IPC call used a bytes payload"
//   wrong JSON type, out of range, a record the reader refuses
//                                               the JSON record reader's description
// A null value for a required type is a wrong type. Optional accessors give nullopt for an
// absent key or null. Keys the command does not read
// are ignored; a payload that is not an object has no keys.
//
// Not thread-safe; use on the thread running the call. Values may be secrets (passwords):
// they are never echoed in the error texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "apps/desktop/commands/command.h"
#include "core/records/json_record_reader.h"

namespace kitewharf::app {

template <class T>
using ArgResult = tl::expected<T, std::string>;

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const CommandPayload& payload)
      : command_(command), payload_(payload) {}

  [[nodiscard]] ArgResult<std::string> text(std::string_view key) const;
  [[nodiscard]] ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  [[nodiscard]] ArgResult<std::vector<std::string>> text_list(std::string_view key) const;
  [[nodiscard]] ArgResult<std::optional<std::vector<std::string>>> optional_text_list(
      std::string_view key) const;
  [[nodiscard]] ArgResult<bool> boolean(std::string_view key) const;
  [[nodiscard]] ArgResult<std::optional<bool>> optional_boolean(std::string_view key) const;
  [[nodiscard]] ArgResult<std::uint16_t> u16(std::string_view key) const;
  [[nodiscard]] ArgResult<std::uint32_t> u32(std::string_view key) const;
  [[nodiscard]] ArgResult<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;

  // A record argument (object or array form, by the record's table).
  template <class Rec, std::size_t N>
  [[nodiscard]] ArgResult<Rec> record(std::string_view key, const records::JsonRecord<Rec, N>& table) const {
    auto value = required(key);
    if (!value) return tl::unexpected(std::move(value).error());
    auto rec = records::read_json_record_value(**value, table);
    if (!rec) return tl::unexpected(invalid(key, rec.error().description()));
    return std::move(*rec);
  }

  // The argument error for `key` with `reason`, for checks a command makes after reading
  // (a value that reads but that the command's own rules refuse).
  [[nodiscard]] std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  // The value under `key` (null included): nullptr when absent; an error for a bytes payload.
  [[nodiscard]] ArgResult<const nlohmann::json*> lookup(std::string_view key) const;
  // As lookup, but absence is the missing-key error.
  [[nodiscard]] ArgResult<const nlohmann::json*> required(std::string_view key) const;

  template <class T, class Read>
  [[nodiscard]] ArgResult<T> read_required(std::string_view key, Read read) const;
  template <class T, class Read>
  [[nodiscard]] ArgResult<std::optional<T>> read_optional(std::string_view key, Read read) const;

  std::string_view command_;
  const CommandPayload& payload_;
};

// Shorthand for command bodies: the argument error as the command's failure.
[[nodiscard]] inline CommandOutcome argument_failure(std::string text) { return string_error(text); }

}  // namespace kitewharf::app
