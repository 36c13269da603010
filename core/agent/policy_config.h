#pragma once
// The agent policy model: `PolicyConfig` and its parts, read from the JSON that an agent host
// sends in a PolicyUpdate operation, written back in one canonical compact form, and sealed
// into `policies.config_enc`. This program never evaluates a policy; the readers fix the
// accepted shapes, the defaults and the error texts, so every device stores the same
// normalised policy whatever form the agent host sent.
//
// PolicyConfig, fields in declaration order (the array form's positions and the written
// order), with the value a missing key takes:
//    0 access_scope              AccessScope (access_scope.h)   All
//    1 allowed_fields            list of texts                  empty
//    2 denied_fields             list of texts                  empty
//    3 allowed_injection_targets list of texts                  empty
//    4 denied_injection_targets  list of texts                  empty
//    5 permissions               optional Permissions           absent (null: absent)
//    6 approval                  optional ApprovalRules         absent (null: absent)
//    7 rate_limits               optional RateLimits            absent (null: absent)
//    8 read_mode                 ApprovalMode                   auto
//    9 create_mode               ApprovalMode                   auto
//   10 update_mode               ApprovalMode                   prompt
//   11 delete_mode               ApprovalMode                   prompt
//   12 rate_limit_per_hour       u32                            0
//   13 max_session_secs          u64                            3600
//   14 idle_timeout_secs         u64                            600
//   15 access_limit_per_session  u64                            100
// Null is an error for every field but 5-7. Permissions: eight booleans (search,
// read_metadata, read_sensitive, inject, create, update, delete, rotate), false when missing.
// ApprovalRules: the same eight keys, each an optional mode (missing or null: absent).
// RateLimits: max_reads_per_minute, max_reads_per_session, max_creates_per_session, u32, 0
// when missing.
//
// Reading a record (PolicyConfig, Permissions, ApprovalRules, RateLimits): an object's
// members are taken in ascending key order (as a parsed object holds them; a repeated key in
// the text keeps its last value), keys matched exactly, unknown keys dropped; an array gives
// the fields by position, a shorter one leaves the rest at their defaults, a longer one fails
// with "invalid length {n}, expected fewer elements in array"; anything else fails with
// "invalid type: {found}, expected struct {Name}". The first failing member ends the read.
// Field errors: lists "invalid type: {found}, expected a sequence" / "... a string";
// booleans "... a boolean"; integers "invalid value: integer `{n}`, expected u32" (or u64)
// for a negative or too large value and "invalid type: {found}, expected u32" for anything
// else (3600.0 included). ApprovalMode: a text "auto", "notify", "prompt", "prompt_session",
// "auto_trusted" or "deny" (exact case; else "unknown variant `{text}`, expected one of
// `auto`, `notify`, `prompt`, `prompt_session`, `auto_trusted`, `deny`"), or an object with
// that one key and the value null ("invalid type: {found}, expected unit" for another value,
// "invalid value: map, expected map with a single key" for another number of keys); anything
// else "invalid type: {found}, expected string or map". Found values as in
// json_value_read.h.
//
// Writing (`write_policy_config`): compact JSON, the sixteen keys in declaration order,
// permissions / approval / rate_limits only when present, absent approval members left out,
// Permissions with all eight booleans, RateLimits with all three numbers, modes as their
// names, the four lists always written, the scope in its canonical form. Reading the written
// form gives back the same record.
//
// Sealing (`seal_policy_config`): the written bytes sealed under the vault key with empty
// associated data and a fresh nonce (so two sealings differ). Errors: Serialization
// "serialization error: {}" when the JSON cannot be written; the sealing step's
// EncryptionFailed. `open_policy_config` opens such a blob to the written bytes
// (WrongPasswordOrTampered otherwise).
//
// Thread-safe pure functions (apart from the random nonce). Secrets: the vault key is only
// borrowed; the opened policy bytes come back in a wiped buffer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/access_scope.h"
#include "core/agent/json_value_read.h"
#include "core/common/random.h"
#include "core/common/vault_error.h"
#include "core/crypto/secret.h"

namespace kitewharf::agent {

enum class ApprovalMode : std::uint8_t { Auto, Notify, Prompt, PromptSession, AutoTrusted, Deny };

struct Permissions {
  bool search = false;
  bool read_metadata = false;
  bool read_sensitive = false;
  bool inject = false;
  bool create = false;
  bool update = false;
  bool delete_ = false;  // key "delete"
  bool rotate = false;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

struct ApprovalRules {
  std::optional<ApprovalMode> search;
  std::optional<ApprovalMode> read_metadata;
  std::optional<ApprovalMode> read_sensitive;
  std::optional<ApprovalMode> inject;
  std::optional<ApprovalMode> create;
  std::optional<ApprovalMode> update;
  std::optional<ApprovalMode> delete_;  // key "delete"
  std::optional<ApprovalMode> rotate;
  friend bool operator==(const ApprovalRules&, const ApprovalRules&) = default;
};

struct RateLimits {
  std::uint32_t max_reads_per_minute = 0;
  std::uint32_t max_reads_per_session = 0;
  std::uint32_t max_creates_per_session = 0;
  friend bool operator==(const RateLimits&, const RateLimits&) = default;
};

struct PolicyConfig {
  AccessScope access_scope = AllScope{};
  std::vector<std::string> allowed_fields;
  std::vector<std::string> denied_fields;
  std::vector<std::string> allowed_injection_targets;
  std::vector<std::string> denied_injection_targets;
  std::optional<Permissions> permissions;
  std::optional<ApprovalRules> approval;
  std::optional<RateLimits> rate_limits;
  ApprovalMode read_mode = ApprovalMode::Auto;
  ApprovalMode create_mode = ApprovalMode::Auto;
  ApprovalMode update_mode = ApprovalMode::Prompt;
  ApprovalMode delete_mode = ApprovalMode::Prompt;
  std::uint32_t rate_limit_per_hour = 0;
  std::uint64_t max_session_secs = 3600;
  std::uint64_t idle_timeout_secs = 600;
  std::uint64_t access_limit_per_session = 100;
  friend bool operator==(const PolicyConfig&, const PolicyConfig&) = default;
};

// "auto", "notify", "prompt", "prompt_session", "auto_trusted", "deny".
[[nodiscard]] std::string_view approval_mode_name(ApprovalMode mode);

// ---- Readers (rules above) -------------------------------------------------------------
[[nodiscard]] ReadResult<PolicyConfig> policy_config_from_json_value(const nlohmann::json& value);
[[nodiscard]] ReadResult<Permissions> json_value_to_permissions(const nlohmann::json& value);
[[nodiscard]] ReadResult<ApprovalRules> json_value_to_approval_rules(const nlohmann::json& value);
[[nodiscard]] ReadResult<RateLimits> json_value_to_rate_limits(const nlohmann::json& value);
// Null: absent; anything else as json_value_to_permissions.
[[nodiscard]] ReadResult<std::optional<Permissions>> json_value_to_optional_permissions(
    const nlohmann::json& value);
// The mode reader; null is an error here.
[[nodiscard]] ReadResult<ApprovalMode> read_approval_mode(const nlohmann::json& value);
// Null: absent; anything else as read_approval_mode.
[[nodiscard]] ReadResult<std::optional<ApprovalMode>> json_value_to_approval_mode(
    const nlohmann::json& value);

// ---- Writer and sealing ------------------------------------------------------------------
[[nodiscard]] nlohmann::ordered_json write_policy_config_json(const PolicyConfig& config);
// The canonical compact text. Errors: Serialization with nlohmann-json's message.
[[nodiscard]] Result<std::string> write_policy_config(const PolicyConfig& config);
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_policy_config(
    std::span<const std::uint8_t, 32> vault_key, const PolicyConfig& config,
    RandomSource& random = os_random());
[[nodiscard]] Result<crypto::SecretBytes> open_policy_config(std::span<const std::uint8_t, 32> vault_key,
                                                             std::span<const std::uint8_t> sealed);

}  // namespace kitewharf::agent
