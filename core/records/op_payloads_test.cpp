/*
 * Checks the operation payload writers against exact JSON texts, and the payload readers against
 * texts they must take or refuse. The writer test also feeds each text it made back through the
 * matching reader. The reader tests are tables of cases run in a loop, with the case's name or
 * text put into the failure trace; refused forms are told apart by a piece of the error
 * description. The last test also covers the bare decimal epoch form. The tests share only the
 * constant ids below.
 */
#include "core/records/op_payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kitewharf::records {
namespace {

// Each parse result is dereferenced without a check while the program starts, so these texts must
// stay well-formed UUIDs. The same texts are repeated inside the JSON literals below; changing an
// id here means changing it there too.
const Uuid kPayloadDevice = *Uuid::parse("0123abcd-89ab-4def-8123-456789abcdef");
const Uuid kPayloadEntry = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kTracking = *Uuid::parse("99999999-8888-4777-8666-555555555555");

// Whole texts are compared, so a changed key order, an added space or a number written differently
// fails here even if the readers would still take it.
TEST(OpPayloadWriters, CompactJsonInDeclarationOrder) {
  // The byte values 0, 1 and 255 cover both ends of the range and show that no padding is written,
  // and the empty `signing_key` must come out as `[]` rather than null or be left out.
  const DeviceAuthPayload device{kPayloadDevice, {0, 1, 255}, {}, 1700000000123};
  EXPECT_EQ(write_device_auth_payload(device),
            R"({"device_id":"0123abcd-89ab-4def-8123-456789abcdef","exchange_key":[0,1,255],)"
            R"("signing_key":[],"last_seen":1700000000123})");

  // The epoch is 2^64 - 1, the largest value the field holds. Passing it through a double or a
  // signed 64-bit integer would change its digits.
  const RekeyCompleteFieldPayload rekey{18446744073709551615u, {7, 8}, {200}};
  EXPECT_EQ(
      write_rekey_complete_payload(rekey),
      R"({"rekey_epoch":18446744073709551615,"wrapped_new_vault_key":[7,8],"recovery_wrapped_vk":[200]})");

  // `Reject` is chosen because `Approve` is the member's default: a decision that got lost on the
  // way would otherwise go unnoticed.
  const DeleteReviewDecisionPayload review{kTracking, kPayloadEntry, DeleteReviewDecision::Reject, 42,
                                           kPayloadDevice};
  EXPECT_EQ(write_delete_review_payload(review),
            R"({"source_tracking_id":"99999999-8888-4777-8666-555555555555",)"
            R"("entry_id":"11111111-2222-4333-8444-555555555555","decision":"reject","decided_at_ms":42,)"
            R"("decided_by_device":"0123abcd-89ab-4def-8123-456789abcdef"})");

  // Every writer's output reads back to the same value.
  EXPECT_EQ(*read_device_auth_payload(write_device_auth_payload(device)), device);
  // This comparison also brings the epoch 2^64 - 1 back through the reader, so the full unsigned
  // range has to survive in both directions.
  EXPECT_EQ(*read_rekey_complete_payload(write_rekey_complete_payload(rekey)), rekey);
  EXPECT_EQ(*read_delete_review_payload(write_delete_review_payload(review)), review);
}

// Each case gives a text and the whole payload it must produce, so a field filled from the wrong
// key or array position shows up as well as a refusal.
TEST(DeviceAuthPayloadReader, AcceptedForms) {
  struct Case {
    std::string_view name;
    std::string_view text;
    DeviceAuthPayload want;
  };
  // One byte short of a 32-byte key. Reading it must succeed, because the reader tests form only
  // and leaves key lengths to the handler.
  const std::vector<std::uint8_t> k31(31, 9);
  const Case cases[] = {
      {"no last_seen",
       R"({"device_id":"0123abcd-89ab-4def-8123-456789abcdef","exchange_key":[1],"signing_key":[2]})",
       {kPayloadDevice, {1}, {2}, std::nullopt}},
      {"null last_seen",
       R"({"last_seen":null,"signing_key":[2],"exchange_key":[1],"device_id":"0123abcd-89ab-4def-8123-456789abcdef"})",
       {kPayloadDevice, {1}, {2}, std::nullopt}},
      {"braced id, string key, extra key",
       R"({"device_id":"{0123ABCD-89AB-4DEF-8123-456789ABCDEF}","exchange_key":"ab","signing_key":[2],"x":{"y":[]},"last_seen":5})",
       {kPayloadDevice, {'a', 'b'}, {2}, 5}},
      {"32 digits",
       R"({"device_id":"0123abcd89ab4def8123456789abcdef","exchange_key":[],"signing_key":[]})",
       {kPayloadDevice, {}, {}, std::nullopt}},
      {"urn",
       R"({"device_id":"urn:uuid:0123abcd-89ab-4def-8123-456789abcdef","exchange_key":[],"signing_key":[]})",
       {kPayloadDevice, {}, {}, std::nullopt}},
      {"array form",
       R"(  ["0123abcd-89ab-4def-8123-456789abcdef",[1],[2],7] )",
       {kPayloadDevice, {1}, {2}, 7}},
      {"array without last_seen",
       R"(["0123abcd-89ab-4def-8123-456789abcdef",[1],[2]])",
       {kPayloadDevice, {1}, {2}, std::nullopt}},
      {"31-byte keys read (the handler refuses them)",
       R"({"device_id":"0123abcd-89ab-4def-8123-456789abcdef","exchange_key":[9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9],"signing_key":[9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9]})",
       {kPayloadDevice, k31, k31, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_device_auth_payload(c.text);
    // The assertion has to come before the dereference below; on failure it ends the test and
    // prints the reader's own description.
    ASSERT_TRUE(got.has_value()) << got.error().description();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(OpPayloadReaders, RefusedForms) {
  struct Case {
    std::string_view name;
    // A plain function pointer lets one table hold cases for three readers with different result
    // types. Only lambdas without captures convert to it, so the adapters below must not capture
    // anything.
    JsonStatus (*read)(std::string_view);
    std::string_view text;
    std::string_view error_contains;
  };
  // Drops the payload and keeps just success or the error, which turns the reader's typed result
  // into the common `JsonStatus`.
  auto device = [](std::string_view t) -> JsonStatus {
    auto r = read_device_auth_payload(t);
    if (!r) return json_fail(r.error());
    return {};
  };
  auto rekey = [](std::string_view t) -> JsonStatus {
    auto r = read_rekey_complete_payload(t);
    if (!r) return json_fail(r.error());
    return {};
  };
  auto review = [](std::string_view t) -> JsonStatus {
    auto r = read_delete_review_payload(t);
    if (!r) return json_fail(r.error());
    return {};
  };
  // The members other than `decision`, without braces or a closing comma; `with_decision` supplies
  // both.
  constexpr std::string_view kIds =
      R"("source_tracking_id":"99999999-8888-4777-8666-555555555555","entry_id":"11111111-2222-4333-8444-555555555555",)"
      R"("decided_at_ms":1,"decided_by_device":"0123abcd-89ab-4def-8123-456789abcdef")";
  // The argument is raw JSON, not a decision name: a string value must bring its own quotes, while
  // `0` or an object goes in as it is.
  auto with_decision = [&](std::string_view decision) {
    return "{" + std::string(kIds) + R"(,"decision":)" + std::string(decision) + "}";
  };
  // These texts are named variables because `Case::text` is only a view. Calling `with_decision`
  // inside the table would leave the view pointing at a string destroyed once the table is built.
  const std::string approve_upper = with_decision(R"("Approve")");
  const std::string approved = with_decision(R"("approved")");
  const std::string empty = with_decision(R"("")");
  const std::string object_value = with_decision(R"({"approve":1})");
  const std::string two_keys = with_decision(R"({"approve":null,"reject":null})");
  const std::string number = with_decision("0");
  // Position 1 is just after the opening brace, so the text starts with `"decided_at_ms":3` and
  // meets `"decided_at_ms":1` later. The values differ, yet neither may win: the repeat itself is
  // the error.
  const std::string twice = with_decision(R"("approve")").insert(1, R"("decided_at_ms":3,)");
  // Apart from the fault it is named for, a text should be acceptable; otherwise another error
  // could be reported first and the case would no longer test its rule.
  const Case cases[] = {
      {"missing signing_key", device,
       R"({"device_id":"0123abcd-89ab-4def-8123-456789abcdef","exchange_key":[1]})",
       "missing field `signing_key`"},
      {"device_id as number", device, R"({"device_id":5,"exchange_key":[1],"signing_key":[2]})",
       "expected UUID"},
      {"trailing value", device,
       R"({"device_id":"0123abcd-89ab-4def-8123-456789abcdef","exchange_key":[1],"signing_key":[2]} {})",
       "trailing characters"},
      {"duplicate key", device,
       R"({"device_id":"0123abcd-89ab-4def-8123-456789abcdef","exchange_key":[1],"exchange_key":[1],"signing_key":[2]})",
       "duplicate field `exchange_key`"},
      {"byte above 255", device,
       R"({"device_id":"0123abcd-89ab-4def-8123-456789abcdef","exchange_key":[256],"signing_key":[2]})",
       "u8"},
      {"negative last_seen", device,
       R"({"device_id":"0123abcd-89ab-4def-8123-456789abcdef","exchange_key":[],"signing_key":[],"last_seen":-1})",
       "u64"},
      {"fractional last_seen", device,
       R"({"device_id":"0123abcd-89ab-4def-8123-456789abcdef","exchange_key":[],"signing_key":[],"last_seen":1.0})",
       "u64"},
      {"array too long", device, R"(["0123abcd-89ab-4def-8123-456789abcdef",[1],[2],7,8])", "invalid length"},
      {"array too short", device, R"(["0123abcd-89ab-4def-8123-456789abcdef",[1]])", "invalid length"},
      {"not an object", device, R"("payload")", "DeviceAuthPayload"},
      {"rekey epoch missing", rekey, R"({"wrapped_new_vault_key":[],"recovery_wrapped_vk":[]})",
       "missing field `rekey_epoch`"},
      {"rekey null key", rekey, R"({"rekey_epoch":1,"wrapped_new_vault_key":null,"recovery_wrapped_vk":[]})",
       "invalid type: null"},
      {"decision Approve", review, approve_upper, "`approve` or `reject`"},
      {"decision approved", review, approved, "`approve` or `reject`"},
      {"decision empty", review, empty, "`approve` or `reject`"},
      {"decision object with value", review, object_value, "invalid type: integer `1`"},
      {"decision object with two keys", review, two_keys, "single key"},
      {"decision number", review, number, "invalid type: integer `0`"},
      {"review key twice", review, twice, "duplicate field `decided_at_ms`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = c.read(c.text);
    ASSERT_FALSE(status.has_value());
    // Looks for a piece of the description only, so the surrounding wording, such as a position,
    // may change without breaking the case.
    EXPECT_NE(status.error().description().find(c.error_contains), std::string::npos)
        << status.error().description();
  }

  // Nesting inside an unknown key is limited to 127 levels in all.
  const std::string deep =
      R"({"device_id":"0123abcd-89ab-4def-8123-456789abcdef","exchange_key":[],"signing_key":[],"x":)" +
      std::string(126, '[') + std::string(126, ']') + "}";
  // The record's own object counts as one level, so 126 arrays inside it make 127, exactly the
  // limit.
  EXPECT_TRUE(read_device_auth_payload(deep).has_value());
  const std::string deeper =
      R"({"device_id":"0123abcd-89ab-4def-8123-456789abcdef","exchange_key":[],"signing_key":[],"x":)" +
      std::string(127, '[') + std::string(127, ']') + "}";
  // One more array makes 1 + 127 = 128 levels, which must fail even though the key holding them is
  // unknown and its value would be thrown away.
  EXPECT_FALSE(read_device_auth_payload(deeper).has_value());
}

TEST(DeleteReviewPayloadReader, DecisionForms) {
  // The unknown key `extra` stands before `decision`, so each case also shows that skipping an
  // array leaves the reader at the right place for the next key.
  constexpr std::string_view kIds =
      R"("source_tracking_id":"99999999-8888-4777-8666-555555555555","entry_id":"11111111-2222-4333-8444-555555555555",)"
      R"("decided_at_ms":1,"decided_by_device":"0123abcd-89ab-4def-8123-456789abcdef","extra":[1,2])";
  struct Case {
    // Raw JSON placed after the colon, which is why the string forms carry their quotes and the
    // last object form can carry inner white space.
    std::string_view decision;
    DeleteReviewDecision want;
  };
  for (const Case& c : {Case{R"("approve")", DeleteReviewDecision::Approve},
                        Case{R"("reject")", DeleteReviewDecision::Reject},
                        Case{R"({"approve":null})", DeleteReviewDecision::Approve},
                        Case{R"( { "reject" : null } )", DeleteReviewDecision::Reject}}) {
    SCOPED_TRACE(c.decision);
    auto got = read_delete_review_payload("{" + std::string(kIds) + R"(,"decision":)" +
                                          std::string(c.decision) + "}");
    ASSERT_TRUE(got.has_value()) << got.error().description();
    // `Approve` is also the default value, so the two `Reject` cases are the ones that prove the
    // decision was really taken from the text.
    EXPECT_EQ(got->decision, c.want);
    EXPECT_EQ(got->entry_id, kPayloadEntry);
    EXPECT_EQ(got->source_tracking_id, kTracking);
  }
}

TEST(RekeyCompletePayloadReader, StringBytesAndLegacyEpoch) {
  // In the raw literal the backslash reaches the JSON reader, which has to decode the escape
  // itself. U+00E9 becomes the two UTF-8 bytes c3 a9, so the two-character string gives three
  // bytes.
  auto got = read_rekey_complete_payload(
      R"({"rekey_epoch":3,"wrapped_new_vault_key":"k\u00e9","recovery_wrapped_vk":[]})");
  ASSERT_TRUE(got.has_value()) << got.error().description();
  // The parentheses around the vector are needed: the macro would otherwise split its arguments at
  // the commas inside the braces.
  EXPECT_EQ(got->wrapped_new_vault_key, (std::vector<std::uint8_t>{'k', 0xc3, 0xa9}));

  struct Case {
    std::string_view field_key;
    std::optional<std::uint64_t> epoch;
  };
  // 18446744073709551615 is the largest epoch; one more must give none instead of wrapping to 0. A
  // lone sign, a minus, a space on either side and a JSON object all give none too.
  for (const Case& c : {Case{"7", 7}, Case{"+12", 12}, Case{"18446744073709551615", 18446744073709551615u},
                        Case{"18446744073709551616", std::nullopt}, Case{"", std::nullopt},
                        Case{"+", std::nullopt}, Case{"-1", std::nullopt}, Case{" 7", std::nullopt},
                        Case{"7 ", std::nullopt}, Case{R"({"rekey_epoch":7})", std::nullopt}}) {
    SCOPED_TRACE(c.field_key);
    // Compares optionals, so an unwanted epoch of 0 does not pass for "none".
    EXPECT_EQ(legacy_rekey_epoch(c.field_key), c.epoch);
  }
}

}  // namespace
}  // namespace kitewharf::records
