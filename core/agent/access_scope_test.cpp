/*
 * Checks how an access scope is read from JSON and written back. The tests are tables of cases:
 * accepted texts with the scope each must give, texts that must be refused with one shared
 * message, and scopes with the exact text they are written as. The tables go through `read`, which
 * parses the text and passes it to the reader, and the writer's output is read back through it as
 * well.
 */
#include "core/agent/access_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kitewharf::agent {
namespace {

ReadResult<AccessScope> read(std::string_view text) { return read_access_scope(nlohmann::json::parse(text)); }

// A tagged form counts only when its tag and its payload both fit; otherwise the object is read by
// `allow` and `deny` alone. So a whitelist with patterns [1] and a deny rule gives a scope holding
// just that rule, not an error.
TEST(AccessScopeReader, AcceptedShapes) {
  const ScopeRule work{std::string("Work"), {}, {}};
  struct Case {
    std::string_view json;
    AccessScope want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"all","patterns":["x"]})", AllScope{}},
      {R"(["all"])", AllScope{}},
      {R"({"type":"whitelist","patterns":["a","b"]})", WhitelistScope{{"a", "b"}}},
      {R"(["whitelist",["a","b"]])", WhitelistScope{{"a", "b"}}},
      {R"({"type":1,"patterns":["a","b"]})", WhitelistScope{{"a", "b"}}},
      {R"({"type":"entryids","ids":["not-a-uuid"]})", EntryIdsScope{{"not-a-uuid"}}},
      {R"({"type":"scoped"})", ScopedScope{}},
      {R"({"allow":[{"category":"Work"}]})", ScopedScope{{work}, {}}},
      // Without a usable tag an object falls through to the plain form.
      {R"({})", ScopedScope{}},
      {R"([])", ScopedScope{}},
      {R"({"type":"Scoped","deny":[{"category":"Work"}]})", ScopedScope{{}, {work}}},
      {R"({"type":"entry_ids","allow":[{}]})", ScopedScope{{ScopeRule{}}, {}}},
      {R"({"type":4,"allow":[]})", ScopedScope{}},
      {R"({"type":"whitelist"})", ScopedScope{}},
      {R"({"type":"whitelist","patterns":[1],"deny":[{"category":"Work"}]})", ScopedScope{{}, {work}}},
      // Rules.
      {R"({"allow":[{"ids":["e1"]}]})", ScopedScope{{ScopeRule{std::nullopt, {}, {"e1"}}}, {}}},
      {R"({"allow":[{"category":null,"tags":["t"]}]})",
       ScopedScope{{ScopeRule{std::nullopt, {"t"}, {}}}, {}}},
      {R"({"allow":[[null,["t"]]]})", ScopedScope{{ScopeRule{std::nullopt, {"t"}, {}}}, {}}},
  };
  for (const Case& c : cases) {
    // Names the JSON in a failure message, since every case fails on the same source lines.
    SCOPED_TRACE(c.json);
    auto scope = read(c.json);
    ASSERT_TRUE(scope) << scope.error();
    EXPECT_EQ(*scope, c.want);
  }
}

TEST(AccessScopeReader, ShapesThatMatchNeitherForm) {
  for (std::string_view json : {
           R"(["all",1])",
           R"({"type":"scoped","allow":"x"})",
           R"({"allow":[1]})",
           R"({"allow":[{"ids":["a"],"entry_ids":["b"]}]})",
           R"({"allow":[[null,[],[],1]]})",
           R"(null)",
           R"(true)",
           R"(3)",
           R"("all")",
       }) {
    SCOPED_TRACE(json);
    auto scope = read(json);
    ASSERT_FALSE(scope);
    EXPECT_EQ(scope.error(), "data did not match any variant of untagged enum AccessScopeSerde");
  }
  // Called directly because the scope reader replaces a rule's own message with its general one,
  // as the same object shows in the table above.
  EXPECT_EQ(read_scope_rule(nlohmann::json::parse(R"({"ids":["a"],"entry_ids":["b"]})")).error(),
            "duplicate field `entry_ids`");
  EXPECT_EQ(read_scope_rule(nlohmann::json::parse("5")).error(),
            "invalid type: integer `5`, expected struct ScopeRule");
}

TEST(AccessScopeWriter, CanonicalForms) {
  struct Case {
    AccessScope scope;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {AllScope{}, R"({"type":"all"})"},
      {WhitelistScope{{"a"}}, R"({"type":"whitelist","patterns":["a"]})"},
      {EntryIdsScope{{}}, R"({"type":"entryids","ids":[]})"},
      {ScopedScope{{ScopeRule{}, ScopeRule{std::string("c"), {"t"}, {"e"}}}, {}},
       R"({"allow":[{},{"category":"c","tags":["t"],"entry_ids":["e"]}],"deny":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // Compares the whole text, so key order and the leaving out of empty rule fields are both
    // fixed here.
    EXPECT_EQ(write_access_scope(c.scope).dump(), c.written);
    auto back = read(c.written);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.scope);
  }
}

}  // namespace
}  // namespace kitewharf::agent
