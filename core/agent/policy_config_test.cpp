/*
 * Runs JSON texts through the policy readers, the canonical writer and the sealing step, and
 * checks what comes out. Each text goes through `parse` and `read`; the record is then compared
 * with a hand-built one, an exact error text, or a second read of its own written form. The
 * table-driven tests put the current text in SCOPED_TRACE, so a failure names the input that
 * caused it. The tests share only the helpers and one constant, so they can run in any order.
 */
#include "core/agent/policy_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/random.h"

namespace kitewharf::agent {
namespace {

// Malformed JSON throws here instead of giving a ReadResult error, so a fixture must be
// well-formed even when the policy in it is meant to be refused.
nlohmann::json parse(std::string_view text) { return nlohmann::json::parse(text); }

ReadResult<PolicyConfig> read(std::string_view text) { return policy_config_from_json_value(parse(text)); }

// Compared byte for byte, so key order and spacing count. Thirteen of the sixteen keys appear,
// because permissions, approval and rate_limits are absent by default.
constexpr std::string_view kDefaultWritten =
    R"({"access_scope":{"type":"all"},"allowed_fields":[],"denied_fields":[],"allowed_injection_targets":[],)"
    R"("denied_injection_targets":[],"read_mode":"auto","create_mode":"auto","update_mode":"prompt",)"
    R"("delete_mode":"prompt","rate_limit_per_hour":0,"max_session_secs":3600,"idle_timeout_secs":600,)"
    R"("access_limit_per_session":100})";

TEST(PolicyConfigReader, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  // In the third text, 5 would be refused as a scope, so getting the defaults shows that
  // `Access_Scope` is not matched to `access_scope` and is dropped as unknown.
  for (std::string_view text : {"{}", "[]", R"({"Access_Scope":5,"unknown":[1]})"}) {
    SCOPED_TRACE(text);
    auto config = read(text);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, PolicyConfig{});
    EXPECT_EQ(*write_policy_config(*config), kDefaultWritten);
  }
}

TEST(PolicyConfigReader, AcceptedForms) {
  PolicyConfig no_permissions;
  PolicyConfig permissions_empty;
  // Present with all eight flags false, which does not compare equal to absent permissions; `{}`
  // must give the former and null the latter.
  permissions_empty.permissions = Permissions{};
  PolicyConfig search_only;
  search_only.permissions = Permissions{.search = true};
  PolicyConfig approval;
  approval.approval = ApprovalRules{.read_sensitive = ApprovalMode::Deny};
  PolicyConfig limits;
  limits.rate_limits = RateLimits{5, 0, 0};
  PolicyConfig prompt_read;
  prompt_read.read_mode = ApprovalMode::Prompt;
  PolicyConfig max_u32;
  max_u32.rate_limit_per_hour = 4294967295u;
  PolicyConfig zeros;
  zeros.max_session_secs = 0;
  zeros.idle_timeout_secs = 0;
  PolicyConfig lists;
  // The repeated entry is deliberate: lists keep duplicates and their order.
  lists.allowed_fields = {"password", "password", "url"};
  lists.denied_injection_targets = {};

  struct Case {
    std::string_view json;
    PolicyConfig want;
  };
  // The first case spells out all sixteen positions with their default values, the nulls standing
  // at positions 5 to 7. `[true]` fills only position 0 of Permissions, which is search.
  // 4294967295 is 2^32 - 1, the largest value a u32 field takes.
  const std::vector<Case> cases = {
      {R"([{"type":"all"},[],[],[],[],null,null,null,"auto","auto","prompt","prompt",0,3600,600,100])",
       no_permissions},
      {R"({"permissions":{}})", permissions_empty},
      {R"({"permissions":[true]})", search_only},
      {R"({"permissions":null})", no_permissions},
      {R"({"approval":{"delete":null,"read_sensitive":"deny"}})", approval},
      {R"({"rate_limits":{"max_reads_per_minute":5}})", limits},
      {R"({"read_mode":{"prompt":null}})", prompt_read},
      {R"({"rate_limit_per_hour":4294967295})", max_u32},
      {R"({"max_session_secs":0,"idle_timeout_secs":0})", zeros},
      {R"({"allowed_fields":["password","password","url"],"denied_injection_targets":[]})", lists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = read(c.json);
    // Stops the whole test at the first refused text, since `*config` below may only be used when
    // a record is held.
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, c.want);
  }
}

TEST(PolicyConfigReader, RefusalsWithTheirTexts) {
  // Eight values in the first piece and nine in the second make 17, one more than the record has
  // fields. The string must outlive `cases`, whose `json` members only view it.
  const std::string seventeen = "[" + std::string(R"({"type":"all"},[],[],[],[],null,null,null,)") +
                                R"("auto","auto","prompt","prompt",0,3600,600,100,1])";
  struct Case {
    std::string_view json;
    std::string error;
  };
  // The nine-element permissions array holds integers where booleans belong, yet the length error
  // is expected, so length is judged before any element. 4294967296 is one past the u32 range.
  // `1e3` is a whole number but parses as floating point, hence `1000.0` in its error.
  const std::vector<Case> cases = {
      {seventeen, "invalid length 17, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct PolicyConfig"},
      {"true", "invalid type: boolean `true`, expected struct PolicyConfig"},
      {"7", "invalid type: integer `7`, expected struct PolicyConfig"},
      {R"("policy")", "invalid type: string \"policy\", expected struct PolicyConfig"},
      {R"({"permissions":{"search":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"permissions":"all"})", "invalid type: string \"all\", expected struct Permissions"},
      {R"({"permissions":[1,2,3,4,5,6,7,8,9]})", "invalid length 9, expected fewer elements in array"},
      {R"({"read_mode":null})", "invalid type: null, expected string or map"},
      {R"({"update_mode":"Prompt"})",
       "unknown variant `Prompt`, expected one of `auto`, `notify`, `prompt`, `prompt_session`, "
       "`auto_trusted`, "
       "`deny`"},
      {R"({"read_mode":{"prompt":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"read_mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"read_mode":{"notify":null,"deny":null}})", "invalid value: map, expected map with a single key"},
      {R"({"read_mode":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"rate_limit_per_hour":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"rate_limit_per_hour":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"rate_limit_per_hour":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"max_session_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_session_secs":3600.0})", "invalid type: floating point `3600.0`, expected u64"},
      {R"({"max_session_secs":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"rate_limits":{"max_reads_per_session":null}})", "invalid type: null, expected u32"},
      {R"({"allowed_fields":null})", "invalid type: null, expected a sequence"},
      {R"({"allowed_fields":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"access_scope":"all"})", "data did not match any variant of untagged enum AccessScopeSerde"},
      // Of several faulty members the first in key order is reported.
      {R"({"update_mode":"x","allowed_fields":7})", "invalid type: integer `7`, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = read(c.json);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST(PolicyConfigWriter, CanonicalFormReadsBackToTheSameRecord) {
  // The checks after the loop pick entries 1, 2 and 3 by index, so new fixtures belong at the end.
  // The last one puts 18446744073709551615, which is 2^64 - 1, in access_limit_per_session to show
  // that the full u64 range survives the round trip.
  const std::vector<std::string_view> fixtures = {
      "{}",
      R"({"permissions":{},"approval":{},"rate_limits":[1,2,3]})",
      R"({"approval":{"delete":"deny","search":null},"read_mode":"notify","create_mode":"prompt_session",)"
      R"("update_mode":"auto_trusted","delete_mode":"deny"})",
      R"({"access_scope":{"type":"scoped","allow":[{"category":"Work"}]},"denied_fields":["totp"]})",
      R"({"access_scope":{"type":1,"patterns":["*.example.com","x"]}})",
      R"({"access_scope":{"type":"entryids","ids":["not-a-uuid"]},"allowed_injection_targets":["a\"b\u00e9\n"]})",
      R"({"access_scope":{"allow":[{"tags":["t"],"ids":["e1"]},{}],"deny":[[null,["x"]]]}})",
      R"([{"type":"all"},["f"],[],[],[],[true,false,true],null,{"max_creates_per_session":9},"deny","deny",)"
      R"("deny","deny",1,2,3,18446744073709551615])",
  };
  for (std::string_view fixture : fixtures) {
    SCOPED_TRACE(fixture);
    auto first = read(fixture);
    ASSERT_TRUE(first) << first.error();
    auto written = write_policy_config(*first);
    ASSERT_TRUE(written);
    auto again = read(*written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    // Equal records alone would not show that the text is stable, so the second writing must also
    // match the first exactly.
    EXPECT_EQ(*write_policy_config(*again), *written);
  }
  auto scoped = read(fixtures[3]);
  // The canonical scope drops the `type` key that the fixture carried and adds the empty `deny`
  // list that it left out.
  EXPECT_EQ(write_policy_config_json(*scoped)["access_scope"].dump(),
            R"({"allow":[{"category":"Work"}],"deny":[]})");
  auto approval = read(fixtures[2]);
  EXPECT_EQ(write_policy_config_json(*approval)["approval"].dump(), R"({"delete":"deny"})");
  auto permissions = read(fixtures[1]);
  EXPECT_EQ(write_policy_config_json(*permissions)["permissions"].dump(),
            R"({"search":false,"read_metadata":false,"read_sensitive":false,"inject":false,"create":false,)"
            R"("update":false,"delete":false,"rotate":false})");
  // Approval rules without any member are still present, so they are written as `{}` instead of
  // being left out.
  EXPECT_EQ(write_policy_config_json(*permissions)["approval"].dump(), "{}");
}

TEST(PolicyConfigSeal, TwoSealingsDifferAndOpenToTheSameBytes) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x3c);
  auto config = read(R"({"allowed_fields":["url"],"rate_limit_per_hour":12})");
  ASSERT_TRUE(config);
  auto first = seal_policy_config(key, *config);
  auto second = seal_policy_config(key, *config);
  ASSERT_TRUE(first && second);
  // Key and record are the same both times, so only the nonce can make the blobs differ.
  EXPECT_NE(*first, *second);
  auto one = open_policy_config(key, *first);
  auto two = open_policy_config(key, *second);
  ASSERT_TRUE(one && two);
  const std::string text(one->span().begin(), one->span().end());
  EXPECT_EQ(text, *write_policy_config(*config));
  EXPECT_EQ(std::string(two->span().begin(), two->span().end()), text);
  std::array<std::uint8_t, 32> other = key;
  // Flips one bit, turning the first key byte from 0x3c to 0x3d; even so close a key must not open
  // the blob.
  other[0] ^= 1;
  EXPECT_FALSE(open_policy_config(other, *first));
}

}  // namespace
}  // namespace kitewharf::agent
