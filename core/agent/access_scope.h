#pragma once
// The access scope of an agent policy: which vault entries the policy covers. This program
// only reads, stores and carries scopes; the agent host evaluates them, so patterns, ids and
// rules are kept exactly as read (an id is not checked to be a UUID).
//
// Reading (`read_access_scope`, on a parsed JSON value, which it does not change) tries two
// shapes in turn:
//   1. tagged: an object whose member "type" names the variant, or an array whose first
//      element does; the tag is "all", "whitelist", "entryids" or "scoped" (exact case), or
//      the integer 0..3 for the same. The rest (the other members, or the elements after the
//      tag) by variant:
//        all        an object (members ignored) or no further element
//        whitelist  "patterns", a list of texts, required (array form: exactly one element)
//        entryids   "ids", a list of texts, required (array form: exactly one element)
//        scoped     "allow" and "deny", lists of ScopeRule, empty when missing (array
//                   form: allow, deny)
//   2. plain: an object with "allow" and "deny" (every other member ignored, "type"
//      included), or an array [allow, deny] -> Scoped.
//   Neither: "data did not match any variant of untagged enum AccessScopeSerde" (the errors
//   of the two attempts are dropped). So an object without a usable tag (no "type", an
//   unknown or capitalised name, an integer of 4 or more, a whitelist without patterns) reads
//   as Scoped with the allow and deny lists it holds.
// ScopeRule: an object with "category" (a text, or null for none), "tags" and "entry_ids"
//   (lists of texts; "ids" is a second name for entry_ids, and giving both fails with
//   "duplicate field `entry_ids`"), other keys ignored; or an array [category, tags,
//   entry_ids]; anything else "invalid type: {found}, expected struct ScopeRule".
//
// Writing (`write_access_scope`, the canonical form): All {"type":"all"}; Whitelist
// {"type":"whitelist","patterns":[...]}; EntryIds {"type":"entryids","ids":[...]}; Scoped
// in the plain form {"allow":[...],"deny":[...]}; a rule writes "category" only when present
// and "tags" / "entry_ids" only when not empty (an empty rule is {}). Reading the written
// form gives back the same scope.
//
// Pure functions; thread-safe.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/json_value_read.h"

namespace kitewharf::agent {

struct ScopeRule {
  std::optional<std::string> category;
  std::vector<std::string> tags;
  std::vector<std::string> entry_ids;
  friend bool operator==(const ScopeRule&, const ScopeRule&) = default;
};

struct AllScope {
  friend bool operator==(const AllScope&, const AllScope&) = default;
};
struct WhitelistScope {
  std::vector<std::string> patterns;
  friend bool operator==(const WhitelistScope&, const WhitelistScope&) = default;
};
struct EntryIdsScope {
  std::vector<std::string> ids;
  friend bool operator==(const EntryIdsScope&, const EntryIdsScope&) = default;
};
struct ScopedScope {
  std::vector<ScopeRule> allow;
  std::vector<ScopeRule> deny;
  friend bool operator==(const ScopedScope&, const ScopedScope&) = default;
};

// Variants in declaration order: All, Whitelist, EntryIds, Scoped.
using AccessScope = std::variant<AllScope, WhitelistScope, EntryIdsScope, ScopedScope>;

[[nodiscard]] ReadResult<AccessScope> read_access_scope(const nlohmann::json& value);
[[nodiscard]] ReadResult<ScopeRule> read_scope_rule(const nlohmann::json& value);
[[nodiscard]] ReadResult<std::vector<ScopeRule>> read_scope_rule_list(const nlohmann::json& value);

[[nodiscard]] nlohmann::ordered_json write_access_scope(const AccessScope& scope);
[[nodiscard]] nlohmann::ordered_json write_scope_rule(const ScopeRule& rule);

}  // namespace kitewharf::agent
