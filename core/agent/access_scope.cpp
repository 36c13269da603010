/*
 * Reads access scopes and their rules from JSON and writes them back. A scope is tried as tagged
 * and then as plain, on the same unchanged value; the scoped variant and the plain shape share one
 * reader for their allow and deny lists, which hands each element to the rule reader. Errors
 * travel up as results, and a reader that meets one drops what it had filled so far. The writers
 * use ordered JSON, so members come out in the order they are set.
 */
#include "core/agent/access_scope.h"

#include <array>
#include <string_view>
#include <utility>

namespace kitewharf::agent {
namespace {

// A name's position is the variant's index: `read_tag` returns it and the switch in `read_tagged`
// depends on it, so the order here, the cases there and the error texts must change together.
constexpr std::array<std::string_view, 4> kTagNames = {"all", "whitelist", "entryids", "scoped"};

// The member `key` of an object, or null when it has none.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  // The pointer refers into `object` itself, so it is good only while that object lives unchanged.
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

ReadResult<std::size_t> read_tag(const nlohmann::json& tag) {
  if (tag.is_string()) {
    const auto& text = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kTagNames.size(); ++i) {
      if (text == kTagNames[i]) return i;
    }
    return read_fail("unknown variant `" + text +
                     "`, expected one of `all`, `whitelist`, `entryids`, `scoped`");
  }
  // A parsed non-negative number is held as unsigned, but a value built in code may hold it as
  // signed, so both are taken. -1 and 2.0 fall through to the type error, while 4 gets the range
  // error.
  if (tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0)) {
    const auto index = tag.get<std::uint64_t>();
    if (index >= kTagNames.size()) {
      return read_fail("invalid value: integer `" + std::to_string(index) +
                       "`, expected variant index 0 <= i < 4");
    }
    return static_cast<std::size_t>(index);
  }
  return read_fail(invalid_type(tag, "variant identifier"));
}

// The list member of a whitelist or entryids rest.
ReadResult<std::vector<std::string>> single_list(const nlohmann::json& value, bool is_object, const char* key,
                                                 std::string_view variant) {
  if (is_object) {
    const nlohmann::json* list = member(value, key);
    if (list == nullptr) return read_fail(std::string("missing field `") + key + "`");
    return json_value_to_string_list(*list);
  }
  // Element 0 is the tag. `read_tagged` has already turned away an empty array, so the subtraction
  // cannot wrap: ["whitelist"] leaves 0 and fails, ["whitelist", ["a"]] leaves 1 and its list is
  // read.
  const std::size_t rest = value.size() - 1;
  if (rest != 1) {
    return read_fail("invalid length " + std::to_string(rest) +
                     ", expected struct variant TaggedAccessScope::" + std::string(variant) +
                     " with 1 element");
  }
  return json_value_to_string_list(value[1]);
}

// allow and deny from an object's members, or from the array elements starting at `first`.
ReadResult<ScopedScope> read_allow_deny(const nlohmann::json& value, std::size_t first) {
  ScopedScope scoped;
  if (value.is_object()) {
    if (const nlohmann::json* allow = member(value, "allow")) {
      auto rules = read_scope_rule_list(*allow);
      if (!rules) return read_fail(std::move(rules).error());
      scoped.allow = std::move(*rules);
    }
    if (const nlohmann::json* deny = member(value, "deny")) {
      auto rules = read_scope_rule_list(*deny);
      if (!rules) return read_fail(std::move(rules).error());
      scoped.deny = std::move(*rules);
    }
    return scoped;
  }
  // `first` must not exceed the array's size, or the count would wrap. A tagged ["scoped", A, D]
  // comes with first = 1 and a plain [A, D] with first = 0; both give a count of 2, with A as
  // allow and D as deny. Lists left off the end stay empty.
  const std::size_t count = value.size() - first;
  if (count > 2) return read_fail(too_many_elements(count));
  if (count >= 1) {
    auto rules = read_scope_rule_list(value[first]);
    if (!rules) return read_fail(std::move(rules).error());
    scoped.allow = std::move(*rules);
  }
  if (count == 2) {
    auto rules = read_scope_rule_list(value[first + 1]);
    if (!rules) return read_fail(std::move(rules).error());
    scoped.deny = std::move(*rules);
  }
  return scoped;
}

ReadResult<AccessScope> read_tagged(const nlohmann::json& value) {
  // Stays null both for an object without "type" and for an empty array, so the two share one
  // error.
  const nlohmann::json* tag = nullptr;
  if (value.is_object()) {
    tag = member(value, "type");
  } else if (value.is_array()) {
    if (!value.empty()) tag = &value[0];
  } else {
    return read_fail(invalid_type(value, "internally tagged enum TaggedAccessScope"));
  }
  if (tag == nullptr) return read_fail("missing field `type`");
  auto index = read_tag(*tag);
  if (!index) return read_fail(std::move(index).error());
  const bool is_object = value.is_object();
  switch (*index) {
    case 0:
      // An array must hold the tag alone, while an object may carry other members. ["all", []]
      // fails here, and then as a plain scope too, because "all" is not a list of rules.
      if (!is_object && value.size() > 1) {
        return read_fail("invalid length " + std::to_string(value.size() - 1) +
                         ", expected unit variant TaggedAccessScope::All");
      }
      return AccessScope(AllScope{});
    case 1: {
      auto patterns = single_list(value, is_object, "patterns", "Whitelist");
      if (!patterns) return read_fail(std::move(patterns).error());
      return AccessScope(WhitelistScope{std::move(*patterns)});
    }
    case 2: {
      auto ids = single_list(value, is_object, "ids", "EntryIds");
      if (!ids) return read_fail(std::move(ids).error());
      return AccessScope(EntryIdsScope{std::move(*ids)});
    }
    // `read_tag` returns only indexes below 4, so this is index 3, scoped. Its lists start after
    // the tag.
    default: {
      auto scoped = read_allow_deny(value, 1);
      if (!scoped) return read_fail(std::move(scoped).error());
      return AccessScope(std::move(*scoped));
    }
  }
}

// The type check has to come first because `read_allow_deny` takes whatever is not an object for
// an array. An empty array passes and gives a scope with both lists empty.
ReadResult<ScopedScope> read_plain(const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) {
    return read_fail(invalid_type(value, "struct PlainScopedAccessScope"));
  }
  return read_allow_deny(value, 0);
}

// Null means no category, the same as a missing member, whereas an empty text is kept as a
// category that is present.
ReadResult<std::optional<std::string>> read_category(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return read_fail(invalid_type(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

// Starts from an explicit array because a default JSON value is null: an empty list must come out
// as [], which the list readers accept.
nlohmann::ordered_json text_array(const std::vector<std::string>& texts) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

nlohmann::ordered_json rule_array(const std::vector<ScopeRule>& rules) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const ScopeRule& rule : rules) array.push_back(write_scope_rule(rule));
  return array;
}

}  // namespace

ReadResult<ScopeRule> read_scope_rule(const nlohmann::json& value) {
  ScopeRule rule;
  if (value.is_object()) {
    if (const nlohmann::json* category = member(value, "category")) {
      auto read = read_category(*category);
      if (!read) return read_fail(std::move(read).error());
      rule.category = std::move(*read);
    }
    // Members in ascending key order, as the object holds them: "entry_ids" < "ids" < "tags".
    bool entry_ids_seen = false;
    // A flag marks the first name as seen, since an empty list would look like no list at all:
    // {"entry_ids": [], "ids": ["a"]} is still a duplicate. The second list is refused before its
    // content is read.
    for (const char* key : {"entry_ids", "ids"}) {
      if (const nlohmann::json* ids = member(value, key)) {
        if (entry_ids_seen) return read_fail("duplicate field `entry_ids`");
        auto read = json_value_to_string_list(*ids);
        if (!read) return read_fail(std::move(read).error());
        rule.entry_ids = std::move(*read);
        entry_ids_seen = true;
      }
    }
    if (const nlohmann::json* tags = member(value, "tags")) {
      auto read = json_value_to_string_list(*tags);
      if (!read) return read_fail(std::move(read).error());
      rule.tags = std::move(*read);
    }
    return rule;
  }
  if (!value.is_array()) return read_fail(invalid_type(value, "struct ScopeRule"));
  if (value.size() > 3) return read_fail(too_many_elements(value.size()));
  // In the array form tags come before entry ids, and elements may be left off only from the end.
  // [] is an empty rule, ["x"] sets just the category, and ids alone need the places before them
  // filled: [null, [], ["a"]].
  if (value.size() >= 1) {
    auto read = read_category(value[0]);
    if (!read) return read_fail(std::move(read).error());
    rule.category = std::move(*read);
  }
  if (value.size() >= 2) {
    auto read = json_value_to_string_list(value[1]);
    if (!read) return read_fail(std::move(read).error());
    rule.tags = std::move(*read);
  }
  if (value.size() == 3) {
    auto read = json_value_to_string_list(value[2]);
    if (!read) return read_fail(std::move(read).error());
    rule.entry_ids = std::move(*read);
  }
  return rule;
}

// One bad rule fails the whole list, so a scope is not read with some of its rules silently gone.
// Null is refused too: "allow" may be missing, but not null.
ReadResult<std::vector<ScopeRule>> read_scope_rule_list(const nlohmann::json& value) {
  if (!value.is_array()) return read_fail(invalid_type(value, "a sequence"));
  std::vector<ScopeRule> rules;
  reserve_capped(rules, value.size());
  for (const nlohmann::json& element : value) {
    auto rule = read_scope_rule(element);
    if (!rule) return read_fail(std::move(rule).error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

ReadResult<AccessScope> read_access_scope(const nlohmann::json& value) {
  // The tagged shape must be tried first. The plain reader ignores members it does not know, so it
  // would accept {"type":"whitelist","patterns":["a"]} as a scope with empty allow and deny lists.
  if (auto tagged = read_tagged(value)) return std::move(*tagged);
  if (auto plain = read_plain(value)) return AccessScope(std::move(*plain));
  return read_fail("data did not match any variant of untagged enum AccessScopeSerde");
}

nlohmann::ordered_json write_scope_rule(const ScopeRule& rule) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // Tests for presence, not for content, so an empty category text is written and survives being
  // read again.
  if (rule.category) object["category"] = *rule.category;
  if (!rule.tags.empty()) object["tags"] = text_array(rule.tags);
  if (!rule.entry_ids.empty()) object["entry_ids"] = text_array(rule.entry_ids);
  return object;
}

nlohmann::ordered_json write_access_scope(const AccessScope& scope) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (std::holds_alternative<AllScope>(scope)) {
    object["type"] = "all";
  } else if (const auto* whitelist = std::get_if<WhitelistScope>(&scope)) {
    object["type"] = "whitelist";
    object["patterns"] = text_array(whitelist->patterns);
  } else if (const auto* ids = std::get_if<EntryIdsScope>(&scope)) {
    object["type"] = "entryids";
    object["ids"] = text_array(ids->ids);
  } else {
    // The only alternative left, so `std::get` cannot throw. No "type" is written: on reading, the
    // tagged attempt fails for lack of it and the plain one takes the object. Both lists are
    // written even when empty.
    const auto& scoped = std::get<ScopedScope>(scope);
    object["allow"] = rule_array(scoped.allow);
    object["deny"] = rule_array(scoped.deny);
  }
  return object;
}

}  // namespace kitewharf::agent
