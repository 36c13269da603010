#pragma once
// One call of an application command as the shell delivers it, and what a command answers.
//
// A call names the command, carries its payload (the page's argument object, or raw bytes,
// which no command accepts) and a one-shot responder. A command answers exactly once: on
// success the compact JSON text of its result, on failure the JSON text of its failure value
// (as a rule a JSON string; a record for the commands that say so).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/common/unicode_case.h"
#include "core/records/json_record_reader.h"

namespace kitewharf::app {

// Results are written with their members in the order the record gives.
using Json = nlohmann::ordered_json;

using CommandPayload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct CommandAnswer {
  bool ok = false;
  std::string json;  // the result's JSON text, or the failure value's
  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

using Responder = std::function<void(CommandAnswer)>;

struct CommandCall {
  std::string name;
  CommandPayload payload;
  Responder respond;
};

// What a command body gives: its result, or its failure value.
using CommandOutcome = tl::expected<Json, Json>;

// A failure whose value is the text `text`, unchanged.
[[nodiscard]] inline CommandOutcome string_error(std::string_view text) {
  return tl::unexpected<Json>(Json(std::string(text)));
}

// The compact JSON text of a value; invalid UTF-8 in strings is replaced, never thrown on. An
// answer may carry a password or a recovery key: the writer leaves no copy of its strings on
// the stack (json_record_reader.h).
[[nodiscard]] inline std::string to_json_text(const Json& value) { return records::json_compact_text(value); }

// Zero-fills every string value inside `value` (object keys are names, never secrets), for a
// call's arguments and results once they are delivered: they may carry passwords.
template <class J>
void wipe_json_strings(J& value) noexcept {
  if (value.is_string()) {
    wipe_string(value.template get_ref<typename J::string_t&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_json_strings(item);
  }
}

[[nodiscard]] inline CommandAnswer to_answer(const CommandOutcome& outcome) {
  return outcome ? CommandAnswer{true, to_json_text(*outcome)}
                 : CommandAnswer{false, to_json_text(outcome.error())};
}

}  // namespace kitewharf::app
