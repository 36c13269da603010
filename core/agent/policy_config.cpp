/*
 * Converts agent policies between PolicyConfig, JSON and sealed bytes. For reading, read_record
 * turns each object key or array position into an index, and the caller's lambda uses it to pick
 * the member and its reader; the first error text ends the read and is passed up unchanged. For
 * writing, an ordered object is built, dumped to text and sealed under the vault key. Key tables,
 * members_of lists and the switch over policy fields are tied together by position alone, so they
 * must change together. Opening a sealed policy stops at its plain bytes, which the caller still
 * has to parse.
 */
#include "core/agent/policy_config.h"

#include <array>
#include <string_view>
#include <utility>

#include "core/crypto/seal.h"

namespace kitewharf::agent {
namespace {

// A name's position is its ApprovalMode value: the enum is cast to an index for writing and back
// for reading. The order must follow the enum, and the message in mode_index lists the names once
// more.
constexpr std::array<std::string_view, 6> kModeNames = {"auto",           "notify",       "prompt",
                                                        "prompt_session", "auto_trusted", "deny"};

// The eight action keys shared by Permissions and ApprovalRules, in declaration order.
constexpr std::array<std::string_view, 8> kActionKeys = {
    "search", "read_metadata", "read_sensitive", "inject", "create", "update", "delete", "rotate"};

// Same order as members_of(RateLimits&): index 1 is max_reads_per_session in both.
constexpr std::array<std::string_view, 3> kRateLimitKeys = {"max_reads_per_minute", "max_reads_per_session",
                                                            "max_creates_per_session"};

// A key's index is its case number in policy_config_from_json_value ("approval" is 6) and its
// place in the array form. Inserting a key in the middle shifts both for the keys after it.
constexpr std::array<std::string_view, 16> kPolicyKeys = {"access_scope",
                                                          "allowed_fields",
                                                          "denied_fields",
                                                          "allowed_injection_targets",
                                                          "denied_injection_targets",
                                                          "permissions",
                                                          "approval",
                                                          "rate_limits",
                                                          "read_mode",
                                                          "create_mode",
                                                          "update_mode",
                                                          "delete_mode",
                                                          "rate_limit_per_hour",
                                                          "max_session_secs",
                                                          "idle_timeout_secs",
                                                          "access_limit_per_session"};

// Pointers into `p` in the order of kActionKeys, so that one index picks both key and member. They
// are valid only while the record lives and stays in place.
std::array<bool*, 8> members_of(Permissions& p) {
  return {&p.search, &p.read_metadata, &p.read_sensitive, &p.inject,
          &p.create, &p.update,        &p.delete_,        &p.rotate};
}
// Read-only counterpart for the writer, which gets a const config; it must keep the same order as
// the overload above.
std::array<const bool*, 8> members_of(const Permissions& p) {
  return {&p.search, &p.read_metadata, &p.read_sensitive, &p.inject,
          &p.create, &p.update,        &p.delete_,        &p.rotate};
}
// Points at the optionals themselves, so a reader can also store "no rule" for an action.
std::array<std::optional<ApprovalMode>*, 8> members_of(ApprovalRules& r) {
  return {&r.search, &r.read_metadata, &r.read_sensitive, &r.inject,
          &r.create, &r.update,        &r.delete_,        &r.rotate};
}
std::array<const std::optional<ApprovalMode>*, 8> members_of(const ApprovalRules& r) {
  return {&r.search, &r.read_metadata, &r.read_sensitive, &r.inject,
          &r.create, &r.update,        &r.delete_,        &r.rotate};
}
std::array<std::uint32_t*, 3> members_of(RateLimits& l) {
  return {&l.max_reads_per_minute, &l.max_reads_per_session, &l.max_creates_per_session};
}

// Exact, case-sensitive match; nullopt means that the key is not a field of the record.
template <std::size_t N>
std::optional<std::size_t> key_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

// Drives the object and array forms of a record; `read_field(index, value)` reads one field.
template <std::size_t N, class ReadField>
ReadResult<bool> read_record(const nlohmann::json& value, const std::array<std::string_view, N>& keys,
                             std::string_view name, ReadField&& read_field) {
  if (value.is_object()) {
    // Errors therefore follow key order and not the order in the text: if both "update" and
    // "create" are bad, the message is about "create".
    for (const auto& [key, member] : value.items()) {  // ascending key order
      const std::optional<std::size_t> index = key_index(keys, key);
      // Unknown keys are skipped and their values never looked at; a field whose key is absent
      // keeps the default of the record.
      if (!index) continue;
      auto status = read_field(*index, member);
      if (!status) return read_fail(std::move(status).error());
    }
    return true;
  }
  if (value.is_array()) {
    // A shorter array is accepted and fills the leading fields: [true, false] read as Permissions
    // sets search and read_metadata and leaves the other six at their defaults. A longer one is
    // refused before any field is read.
    if (value.size() > N) return read_fail(too_many_elements(value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto status = read_field(i, value[i]);
      if (!status) return read_fail(std::move(status).error());
    }
    return true;
  }
  // Null ends up here too; where it is allowed, read_optional catches it first.
  return read_fail(invalid_type(value, "struct " + std::string(name)));
}

// Stores a reader's value in a member. On failure `out` is left untouched and the text moves on;
// the `true` carries no meaning beyond success.
template <class T, class U>
ReadResult<bool> assign(ReadResult<U>&& result, T& out) {
  if (!result) return read_fail(std::move(result).error());
  out = std::move(*result);
  return true;
}

// Null becomes an empty optional and does not reach `reader`; anything else must read without
// error, so a malformed value is never taken for an absent one.
template <class Rec, class Reader>
ReadResult<std::optional<Rec>> read_optional(const nlohmann::json& value, Reader reader) {
  if (value.is_null()) return std::optional<Rec>{};
  auto read = reader(value);
  if (!read) return read_fail(std::move(read).error());
  return std::optional<Rec>(std::move(*read));
}

// Compares byte for byte, so "Prompt" is an unknown variant.
ReadResult<std::size_t> mode_index(const std::string& text) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (text == kModeNames[i]) return i;
  }
  return read_fail("unknown variant `" + text +
                   "`, expected one of `auto`, `notify`, `prompt`, `prompt_session`, `auto_trusted`, `deny`");
}

nlohmann::ordered_json text_array(const std::vector<std::string>& texts) {
  // Started as an explicit array because a default JSON value is null: an empty list has to come
  // out as [].
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

}  // namespace

// The cast is used as an index without a range check, so `mode` must be one of the six named
// values. The view points at a string literal and stays valid for the whole run.
std::string_view approval_mode_name(ApprovalMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

// Accepts a mode as text, "prompt", or as an object with the mode as its single key and null as
// the value, {"prompt": null}. With {"prompt": 1} the error is "invalid type: integer `1`,
// expected unit".
ReadResult<ApprovalMode> read_approval_mode(const nlohmann::json& value) {
  if (value.is_string()) {
    auto index = mode_index(value.get<std::string>());
    if (!index) return read_fail(std::move(index).error());
    return static_cast<ApprovalMode>(*index);
  }
  if (value.is_object()) {
    // Both {} and an object with two keys stop here, which also makes begin() below valid to use.
    if (value.size() != 1) return read_fail("invalid value: map, expected map with a single key");
    const auto only = value.begin();
    // The key is judged before the value, so {"other": 1} reports the unknown variant and not the
    // integer.
    auto index = mode_index(only.key());
    if (!index) return read_fail(std::move(index).error());
    if (!only->is_null()) return read_fail(invalid_type(*only, "unit"));
    return static_cast<ApprovalMode>(*index);
  }
  return read_fail(invalid_type(value, "string or map"));
}

ReadResult<std::optional<ApprovalMode>> json_value_to_approval_mode(const nlohmann::json& value) {
  return read_optional<ApprovalMode>(value, read_approval_mode);
}

ReadResult<Permissions> json_value_to_permissions(const nlohmann::json& value) {
  Permissions permissions;
  // The pointers lead into the local record, which read_record fills field by field; after an
  // error the partly filled record is discarded.
  const auto members = members_of(permissions);
  auto read = read_record(value, kActionKeys, "Permissions", [&](std::size_t i, const nlohmann::json& field) {
    return assign(json_value_to_bool(field), *members[i]);
  });
  if (!read) return read_fail(std::move(read).error());
  return permissions;
}

ReadResult<std::optional<Permissions>> json_value_to_optional_permissions(const nlohmann::json& value) {
  return read_optional<Permissions>(value, json_value_to_permissions);
}

// A null field means no rule for that action: {"delete": "deny", "create": null} sets delete and
// leaves create empty.
ReadResult<ApprovalRules> json_value_to_approval_rules(const nlohmann::json& value) {
  ApprovalRules rules;
  const auto members = members_of(rules);
  auto read =
      read_record(value, kActionKeys, "ApprovalRules", [&](std::size_t i, const nlohmann::json& field) {
        return assign(json_value_to_approval_mode(field), *members[i]);
      });
  if (!read) return read_fail(std::move(read).error());
  return rules;
}

// Limits are 32-bit and cannot be null: a null field gives "invalid type: null, expected u32".
ReadResult<RateLimits> json_value_to_rate_limits(const nlohmann::json& value) {
  RateLimits limits;
  const auto members = members_of(limits);
  auto read =
      read_record(value, kRateLimitKeys, "RateLimits", [&](std::size_t i, const nlohmann::json& field) {
        return assign(json_value_to_u32(field), *members[i]);
      });
  if (!read) return read_fail(std::move(read).error());
  return limits;
}

ReadResult<PolicyConfig> policy_config_from_json_value(const nlohmann::json& value) {
  PolicyConfig config;
  auto read =
      read_record(value, kPolicyKeys, "PolicyConfig", [&](std::size_t i, const nlohmann::json& field) {
        // Case numbers are positions in kPolicyKeys.
        switch (i) {
          case 0:
            return assign(read_access_scope(field), config.access_scope);
          case 1:
            return assign(json_value_to_string_list(field), config.allowed_fields);
          case 2:
            return assign(json_value_to_string_list(field), config.denied_fields);
          case 3:
            return assign(json_value_to_string_list(field), config.allowed_injection_targets);
          case 4:
            return assign(json_value_to_string_list(field), config.denied_injection_targets);
          case 5:
            return assign(json_value_to_optional_permissions(field), config.permissions);
          case 6:
            // Two levels of null: here it drops the whole set of rules, while inside the record it
            // clears a single action.
            return assign(read_optional<ApprovalRules>(field, json_value_to_approval_rules), config.approval);
          case 7:
            return assign(read_optional<RateLimits>(field, json_value_to_rate_limits), config.rate_limits);
          case 8:
            // The four modes are required to be real modes once their key is present: null fails
            // with "expected string or map", unlike in the approval rules.
            return assign(read_approval_mode(field), config.read_mode);
          case 9:
            return assign(read_approval_mode(field), config.create_mode);
          case 10:
            return assign(read_approval_mode(field), config.update_mode);
          case 11:
            return assign(read_approval_mode(field), config.delete_mode);
          case 12:
            // The only 32-bit number among the policy's own fields: 4294967296 is refused here but
            // fits the three that follow.
            return assign(json_value_to_u32(field), config.rate_limit_per_hour);
          case 13:
            return assign(json_value_to_u64(field), config.max_session_secs);
          case 14:
            return assign(json_value_to_u64(field), config.idle_timeout_secs);
          // Index 15, access_limit_per_session: read_record passes no index beyond the table's 16
          // keys. A key added to the table needs its own case, or its value would land here.
          default:
            return assign(json_value_to_u64(field), config.access_limit_per_session);
        }
      });
  if (!read) return read_fail(std::move(read).error());
  return config;
}

// ordered_json keeps insertion order, here that of kPolicyKeys, so equal configs give the same
// text. Optional parts without a value are left out rather than written as null.
nlohmann::ordered_json write_policy_config_json(const PolicyConfig& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["access_scope"] = write_access_scope(config.access_scope);
  out["allowed_fields"] = text_array(config.allowed_fields);
  out["denied_fields"] = text_array(config.denied_fields);
  out["allowed_injection_targets"] = text_array(config.allowed_injection_targets);
  out["denied_injection_targets"] = text_array(config.denied_injection_targets);
  if (config.permissions) {
    nlohmann::ordered_json permissions = nlohmann::ordered_json::object();
    const auto members = members_of(*config.permissions);
    for (std::size_t i = 0; i < kActionKeys.size(); ++i)
      permissions[std::string(kActionKeys[i])] = *members[i];
    out["permissions"] = std::move(permissions);
  }
  if (config.approval) {
    nlohmann::ordered_json approval = nlohmann::ordered_json::object();
    const auto members = members_of(*config.approval);
    for (std::size_t i = 0; i < kActionKeys.size(); ++i) {
      // An action without a rule gets no key. If none has one, "approval" is still written as {},
      // which reads back as a present but empty set and not as an absent one.
      if (*members[i]) approval[std::string(kActionKeys[i])] = approval_mode_name(**members[i]);
    }
    out["approval"] = std::move(approval);
  }
  if (config.rate_limits) {
    // Each inner pair starts with a string, so the library builds an object from this list and not
    // an array of arrays.
    out["rate_limits"] = nlohmann::ordered_json{
        {"max_reads_per_minute", config.rate_limits->max_reads_per_minute},
        {"max_reads_per_session", config.rate_limits->max_reads_per_session},
        {"max_creates_per_session", config.rate_limits->max_creates_per_session},
    };
  }
  out["read_mode"] = approval_mode_name(config.read_mode);
  out["create_mode"] = approval_mode_name(config.create_mode);
  out["update_mode"] = approval_mode_name(config.update_mode);
  out["delete_mode"] = approval_mode_name(config.delete_mode);
  out["rate_limit_per_hour"] = config.rate_limit_per_hour;
  out["max_session_secs"] = config.max_session_secs;
  out["idle_timeout_secs"] = config.idle_timeout_secs;
  out["access_limit_per_session"] = config.access_limit_per_session;
  return out;
}

Result<std::string> write_policy_config(const PolicyConfig& config) {
  // dump() throws when a text in the config is not valid UTF-8; the exception is turned into a
  // serialization error so that callers deal with a Result only.
  try {
    return write_policy_config_json(config).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(VaultError::serialization(e.what()));
  }
}

Result<std::vector<std::uint8_t>> seal_policy_config(std::span<const std::uint8_t, 32> vault_key,
                                                     const PolicyConfig& config, RandomSource& random) {
  KW_TRY_ASSIGN(const std::string text, write_policy_config(config));
  // Borrows the bytes of `text` without copying, so `text` has to live until the sealing returns.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The associated data is empty and must match what open_policy_config passes; changing one side
  // alone would leave stored policies unable to open.
  return crypto::seal_xchacha(vault_key, bytes, {}, random);
}

// Returns the JSON text as SecretBytes, neither parsed nor checked; the fields are validated only
// once the parsed value goes through policy_config_from_json_value.
Result<crypto::SecretBytes> open_policy_config(std::span<const std::uint8_t, 32> vault_key,
                                               std::span<const std::uint8_t> sealed) {
  return crypto::open_sealed(vault_key, sealed, {});
}

}  // namespace kitewharf::agent
