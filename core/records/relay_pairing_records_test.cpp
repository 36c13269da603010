/*
 * Checks the pairing JSON from both sides: requests against exact expected text, replies against
 * expected records or error messages. One sample PairClientAuthWire and its JSON text serve both
 * the writer tests and the poll replies that nest it. The reply tests are mostly tables of named
 * cases run through one loop, with the case name traced so that a failure shows which text caused
 * it. The tests share only constants, so they can run in any order.
 */
#include "core/records/relay_pairing_records.h"

#include <gtest/gtest.h>

#include <string>

namespace kitewharf::records {
namespace {

// The parse result is dereferenced unchecked while the program starts, so these literals must be
// valid UUIDs.
const Uuid kVault = *Uuid::parse("0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0");
const Uuid kDevice = *Uuid::parse("11111111-2222-4333-8444-555555555555");

PairClientAuthWire sample_wire() {
  return PairClientAuthWire{"QXhhbXBsZQ", kDevice, "ZXhjaGFuZ2U", "c2lnbmluZw", "cHJvb2Y"};
}

// Must stay the exact text of sample_wire(): same values, same key order, no spaces. Changing one
// without the other breaks the byte comparison and the poll cases below.
constexpr std::string_view kWireJson =
    R"({"client_spake_msg_b64":"QXhhbXBsZQ","device_id":"11111111-2222-4333-8444-555555555555",)"
    R"("exchange_key_b64":"ZXhjaGFuZ2U","signing_key_b64":"c2lnbmluZw","proof_signature_b64":"cHJvb2Y"})";

TEST(RelayPairingRecordsTest, RequestsAreWrittenByteForByte) {
  const PairSessionCreateRequest create{kVault, kDevice, "QUJD", "Y2hhbGxlbmdl", 300000};
  const std::string create_json =
      R"({"vault_id":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","host_device_id":"11111111-2222-4333-8444-555555555555",)"
      R"("host_spake_msg_b64":"QUJD","challenge_b64":"Y2hhbGxlbmdl","ttl_ms":300000})";
  EXPECT_EQ(write_pair_session_create_request(create), create_json);
  EXPECT_EQ(write_pair_session_create_request(create), create_json) << "the same every time";
  EXPECT_EQ(write_pair_client_auth_wire(sample_wire()), kWireJson);
  // The wire object has to appear inside client_auth unchanged, so the expected text is built
  // around kWireJson.
  EXPECT_EQ(write_pair_client_auth_submit_request({sample_wire()}),
            std::string(R"({"client_auth":)") + std::string(kWireJson) + "}");
  EXPECT_EQ(write_pair_confirm_request({true}), R"({"accepted":true})");
  EXPECT_EQ(write_pair_confirm_request({false}), R"({"accepted":false})");
  // The - and _ of the base64url alphabet must come through unescaped and unaltered.
  EXPECT_EQ(write_pair_bundle_upload_request({"b64-text_"}), R"({"bundle_b64":"b64-text_"})");
  // Closes the loop: the text just compared byte for byte must also read back to the same value.
  auto wire = read_pair_client_auth_wire(write_pair_client_auth_wire(sample_wire()));
  ASSERT_TRUE(wire.has_value()) << wire.error().description();
  EXPECT_EQ(*wire, sample_wire());
}

TEST(RelayPairingRecordsTest, CreateAndJoinInfoReplies) {
  // Starts with a comma because it follows the closing quote of the session id, which the loop
  // puts in front of it.
  const std::string tail = R"(,"host_token":"h","join_token":"j","expires_at_ms":300000})";
  // Four spellings of one UUID: upper case, braced, URN and bare digits. All must compare equal to
  // kVault.
  for (const std::string id :
       {"0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0", "{0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0}",
        "urn:uuid:0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0", "0f1e2d3c4b5a49788796a5b4c3d2e1f0"}) {
    SCOPED_TRACE(id);
    auto reply = read_pair_session_create_response(R"({"session_id":")" + id + "\"" + tail);
    ASSERT_TRUE(reply.has_value()) << reply.error().description();
    EXPECT_EQ(*reply, (PairSessionCreateResponse{kVault, "h", "j", 300000}));
  }
  // The array form, with white space on both sides of the record, which must not count as trailing
  // text.
  auto as_array =
      read_pair_session_create_response(R"( ["0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","h","j",1] )");
  ASSERT_TRUE(as_array.has_value()) << as_array.error().description();
  EXPECT_EQ(as_array->expires_at_ms, 1u);

  // An unknown key with nested values comes first and must be skipped whole. The expiry is 2^64 -
  // 1, the largest u64, which a detour through a double would round.
  auto info = read_pair_session_join_info_response(
      R"({"extra":{"nested":[1,{"x":null}]},"vault_id":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",)"
      R"("host_device_id":"11111111-2222-4333-8444-555555555555","host_spake_msg_b64":"QQ",)"
      R"("challenge_b64":"Yw","expires_at_ms":18446744073709551615})");
  ASSERT_TRUE(info.has_value()) << info.error().description();
  EXPECT_EQ(*info, (PairSessionJoinInfoResponse{kVault, kDevice, "QQ", "Yw", 18446744073709551615u}));
}

TEST(RelayPairingRecordsTest, PollReplies) {
  struct Case {
    std::string name, json;
    PairClientAuthPollResponse want;
  };
  // A std::string copy, because a string_view cannot be joined to the literals below with +.
  const std::string wire(kWireJson);
  // Members not listed in an expected value keep their defaults, so {true} means ready with no
  // client_auth and all other flags false. In the last case the array goes by position: ready
  // true, the nested wire (itself an array), host_confirmed false, join_confirmed true. rejected
  // is left out at the end and so reads false.
  const Case cases[] = {
      {"ready false alone", R"({"ready":false})", {}},
      {"ready true, client_auth null", R"({"ready":true,"client_auth":null})", {true, std::nullopt}},
      {"ready false with client_auth",
       R"({"client_auth":)" + wire + R"(,"ready":false})",
       {false, sample_wire()}},
      {"all flags",
       R"({"rejected":true,"join_confirmed":true,"host_confirmed":true,"ready":true})",
       {true, std::nullopt, true, true, true}},
      {"array of ready only", R"([true])", {true}},
      {"array with client_auth as array",
       R"([true,["QXhhbXBsZQ","11111111-2222-4333-8444-555555555555","ZXhjaGFuZ2U","c2lnbmluZw","cHJvb2Y"],false,true])",
       {true, sample_wire(), false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = read_pair_client_auth_poll_response(c.json);
    // ASSERT stops the whole test here, since the next line dereferences the reply; later cases
    // then do not run.
    ASSERT_TRUE(reply.has_value()) << reply.error().description();
    EXPECT_EQ(*reply, c.want);
  }
}

TEST(RelayPairingRecordsTest, BundleReplies) {
  auto waiting = read_pair_bundle_poll_response(R"({"status":"waiting","bundle_b64":"Zm9v"})");
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(*waiting, (PairBundlePollResponse{"waiting", "Zm9v"}));
  // The capital letter must survive, as the reader neither folds nor checks the status, and a null
  // bundle must read as absent.
  auto capital = read_pair_bundle_poll_response(R"({"status":"Ready","bundle_b64":null})");
  ASSERT_TRUE(capital.has_value());
  EXPECT_EQ(*capital, (PairBundlePollResponse{"Ready", std::nullopt}));
}

// The reader's message for each (its position is the reader's own concern, tested there).
TEST(RelayPairingRecordsTest, RepliesThatDoNotRead) {
  struct Case {
    std::string name, json, error;
    // A plain function pointer, which the captureless lambdas below convert to. They drop the
    // record and keep only success or error, so readers with different result types fit in one
    // table.
    JsonResult<void> (*read)(std::string_view);
  };
  auto create = [](std::string_view t) -> JsonResult<void> {
    auto r = read_pair_session_create_response(t);
    if (!r) return json_fail(r.error());
    return {};
  };
  auto info = [](std::string_view t) -> JsonResult<void> {
    auto r = read_pair_session_join_info_response(t);
    if (!r) return json_fail(r.error());
    return {};
  };
  auto poll = [](std::string_view t) -> JsonResult<void> {
    auto r = read_pair_client_auth_poll_response(t);
    if (!r) return json_fail(r.error());
    return {};
  };
  auto bundle = [](std::string_view t) -> JsonResult<void> {
    auto r = read_pair_bundle_poll_response(t);
    if (!r) return json_fail(r.error());
    return {};
  };
  // Left without its closing brace so that each case can add an expiry, or none, and close it.
  const std::string head =
      R"({"session_id":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","host_token":"h","join_token":"j")";
  // Several texts have more than one fault, and the expected message shows which is reported
  // first. The short session id is rejected as it is read, before the missing tokens are noticed,
  // and the second vault_id before the missing host_device_id. The empty array's message counts
  // all 5 fields, optional ones included.
  const Case cases[] = {
      {"create without expiry", head + "}", "missing field `expires_at_ms`", create},
      {"negative expiry", head + R"(,"expires_at_ms":-1})", "invalid value: integer `-1`, expected u64",
       create},
      {"fractional expiry", head + R"(,"expires_at_ms":300000.5})",
       "invalid type: floating point `300000.5`, expected u64", create},
      {"bad session id", R"({"session_id":"0f1e2d3c"})", "UUID parsing failed: invalid UUID text", create},
      {"vault_id twice",
       R"({"vault_id":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","vault_id":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0"})",
       "duplicate field `vault_id`", info},
      {"flag given as null", R"({"ready":false,"rejected":null})", "invalid type: null, expected a boolean",
       poll},
      {"no ready", R"({"host_confirmed":true})", "missing field `ready`", poll},
      {"empty array", "[]", "invalid length 0, expected struct PairClientAuthPollResponse with 5 elements",
       poll},
      {"client_auth without proof",
       R"({"ready":true,"client_auth":{"client_spake_msg_b64":"QQ","device_id":)"
       R"("11111111-2222-4333-8444-555555555555","exchange_key_b64":"","signing_key_b64":""}})",
       "missing field `proof_signature_b64`", poll},
      {"status missing", R"({"bundle_b64":"Zm9v"})", "missing field `status`", bundle},
      {"text after the record", R"({"status":"ready"} x)", "trailing characters", bundle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.read(c.json);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
  }
}

}  // namespace
}  // namespace kitewharf::records
