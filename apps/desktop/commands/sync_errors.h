#pragma once
// The structured failure of the relay sync commands, so that the page can tell a relay that
// is down or speaks another protocol, an untrusted relay and a vault that must be joined
// again from any other failure.
//
// `SyncCommandError` fields: message (always the failing step's text, unchanged), error_code,
// error_category, join_required, signer_id (only when known).
//
// `classify_sync_error(message)`, first rule that matches:
//   1. a bracketed relay-health code (relay::find_relay_health_code, fixed order):
//      "SYNC_" + code, category "relay_health"
//   2. the untrusted-relay text (relay::is_untrusted_relay_error):
//      "SYNC_RELAY_UNTRUSTED_NODE", "relay_trust"
//   3. the ASCII-lower-cased message holds "snapshot signer" and "is not trusted locally":
//      "SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER", "sync_admission", join_required true;
//      signer_id = the word after the first "snapshot signer " (leading white space
//      skipped, taken from the message itself up to the next Unicode white space), trimmed
//      of `is_sync_punctuation` at both ends, when it reads as a UUID (hyphenated, 32 hex
//      digits or "urn:uuid:" form), in hyphenated lower case
//   4. otherwise `generic_sync_error`: "SYNC_FAILED", "sync_runtime"
// `serialize_sync_command_error` gives the JSON object with its keys sorted:
//   {"error_category", "error_code", "join_required", "message"[, "signer_id"]}
// Pure; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kitewharf::app {

struct SyncCommandError {
  std::string message;
  std::string error_code;
  std::string error_category;
  bool join_required = false;
  std::optional<std::string> signer_id;

  friend bool operator==(const SyncCommandError&, const SyncCommandError&) = default;
};

[[nodiscard]] SyncCommandError classify_sync_error(std::string_view message);
[[nodiscard]] SyncCommandError generic_sync_error(std::string_view message);
// A generic (sorted-key) JSON object, so its text comes out with sorted keys.
[[nodiscard]] nlohmann::json serialize_sync_command_error(const SyncCommandError& error);

// True exactly for the twelve ASCII characters , . ; : ( ) [ ] { } " '
[[nodiscard]] bool is_sync_punctuation(char32_t c);
// `word` without those characters at either end.
[[nodiscard]] std::string trim_sync_punctuation(std::string_view word);

}  // namespace kitewharf::app
