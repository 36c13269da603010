/*
 * Checks the JSON of the relay sync bodies in both directions. Written text is compared byte for
 * byte with literals and with nlohmann's ordered_json as a second implementation, so a changed key
 * order, space or escape fails. The readers get hand-written replies, and refusals are matched by
 * the start of the error message. The last two tests cover the step between JSON maps and device
 * ids.
 */
#include "core/records/relay_sync_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kitewharf::records {
namespace {

constexpr std::string_view kSyncDevice = "0b7e4a52-5f0c-4a6e-9d2e-3c1f00a1b2c3";

TEST(RelaySyncRecords, WritesCompactBodiesInKeyOrder) {
  EXPECT_EQ(write_push_ops_request({}),
            R"({"ops":[],"checkpoints":[],"snapshots":[],"approvals":[],"audits":[]})");

  PushOpsRequest request;
  request.ops.push_back({std::string(kSyncDevice), 5, {1, 2}});
  request.checkpoints.push_back({std::string(kSyncDevice), 9, {}, 3});
  request.snapshots.push_back({std::string(kSyncDevice), 10, {255}});
  request.approvals.push_back({"r", 11, {0}});
  request.audits.push_back({"a", 12, {}});
  const std::string d(kSyncDevice);
  EXPECT_EQ(write_push_ops_request(request),
            R"({"ops":[{"device_id":")" + d + R"(","seq":5,"payload":[1,2]}],)" +
                R"("checkpoints":[{"device_id":")" + d + R"(","timestamp":9,"payload":[],"device_seq":3}],)" +
                R"("snapshots":[{"device_id":")" + d + R"(","created_at":10,"payload":[255]}],)" +
                R"("approvals":[{"request_id":"r","updated_at":11,"payload":[0]}],)" +
                R"("audits":[{"audit_id":"a","timestamp":12,"payload":[]}]})");
  auto again = read_push_ops_request(write_push_ops_request(request));
  ASSERT_TRUE(again) << again.error().description();
  EXPECT_EQ(*again, request);
}

// Every byte value and texts that need escaping (a quote, a backslash, a control
// character, bytes that are not UTF-8) are written as the JSON library writes them.
TEST(RelaySyncRecords, WritesEveryByteAndEscapedTextsAsTheJsonLibrary) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // Indent -1 gives compact text and false leaves non-ASCII characters unescaped. The replace
  // handler turns invalid UTF-8 into U+FFFD; with the default strict handler the id holding 0xFF
  // 0xFE would make dump throw.
  const auto library = [](const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  for (const std::string& id : {std::string("plain"), std::string("q\"b\\s"), std::string("tab\tnl\n\x01"),
                                std::string("bad \xff\xfe utf-8"), std::string("caf\xc3\xa9")}) {
    PushOpsRequest request;
    request.ops.push_back({id, std::numeric_limits<std::uint64_t>::max(), all});
    // ordered_json keeps insertion order; plain json would sort the keys and put payload before
    // seq.
    nlohmann::ordered_json op = nlohmann::ordered_json::object();
    op["device_id"] = id;
    op["seq"] = std::numeric_limits<std::uint64_t>::max();
    op["payload"] = nlohmann::ordered_json(std::vector<std::uint8_t>(all.begin(), all.end()));
    EXPECT_EQ(
        write_push_ops_request(request),
        R"({"ops":[)" + library(op) + R"(],"checkpoints":[],"snapshots":[],"approvals":[],"audits":[]})")
        << id;

    PullOpsResponse reply;
    // The id appears twice, around x. The writer must emit one member per key, with the last value
    // at the first place: for the id plain that is {"plain":9,"x":1}.
    reply.version_vector = {{id, 7}, {"x", 1}, {id, 9}};
    reply.ops = request.ops;
    reply.checkpoints_has_more = true;
    nlohmann::ordered_json vv = nlohmann::ordered_json::object();
    vv[id] = 9;
    vv["x"] = 1;
    EXPECT_EQ(
        write_pull_ops_response(reply),
        R"({"version_vector":)" + library(vv) + R"(,"ops":[)" + library(op) +
            R"(],"checkpoints":[],"checkpoints_has_more":true,"snapshots":[],"approvals":[],"audits":[]})")
        << id;
  }
}

TEST(RelaySyncRecords, PullReplyDefaultsAndForms) {
  auto minimal = read_pull_ops_response(R"( {"ops":[]} )");
  ASSERT_TRUE(minimal) << minimal.error().description();
  EXPECT_EQ(*minimal, PullOpsResponse{});

  // Positions follow the struct: version_vector, ops, checkpoints, checkpoints_has_more, with the
  // three trailing lists left off. The op's payload is the string abc, read as its bytes 97, 98,
  // 99, while the checkpoint row stops after its payload.
  auto array_form = read_pull_ops_response(R"([{"a":1},[["d",1,"abc"]],[["d",2,[7]]],true])");
  ASSERT_TRUE(array_form) << array_form.error().description();
  EXPECT_EQ(array_form->version_vector, (RelayCounterMap{{"a", 1}}));
  ASSERT_EQ(array_form->ops.size(), 1u);
  EXPECT_EQ(array_form->ops[0].payload, (Bytes{97, 98, 99}));
  ASSERT_EQ(array_form->checkpoints.size(), 1u);
  EXPECT_EQ(array_form->checkpoints[0].device_seq, 0u);  // left off the end: its default
  EXPECT_TRUE(array_form->checkpoints_has_more);

  // Null is accepted under created_at and later because these keys are unknown and skipped; under
  // a known key it is refused, as RefusesMalformedReplies shows.
  auto extra =
      read_pull_ops_response(R"({"ops":[],"approvals":[{"request_id":"r","updated_at":1,"payload":[],)"
                             R"("device_id":"x","created_at":null}],"later":null})");
  ASSERT_TRUE(extra) << extra.error().description();
  EXPECT_EQ(extra->approvals.size(), 1u);

  auto registered = read_register_response(R"({"registered":true})");
  ASSERT_TRUE(registered);
  EXPECT_TRUE(registered->registered);
  for (const char* empty : {"{}", "[]"}) {
    auto none = read_register_response(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_FALSE(none->registered);
  }
  auto accepted = read_push_ops_response(R"({"accepted":18446744073709551615})");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->accepted, UINT64_MAX);
}

TEST(RelaySyncRecords, RefusesMalformedReplies) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error_starts;
  };
  // 1.0 and 1e3 are whole numbers by value but are refused for their notation. The last case has
  // eight values where the record has seven fields.
  const Case cases[] = {
      {"empty object", "{}", "missing field `ops`"},
      {"null vv", R"({"ops":[],"version_vector":null})", "invalid type: null, expected a map"},
      {"null flag", R"({"ops":[],"checkpoints_has_more":null})", "invalid type: null, expected a boolean"},
      {"duplicate", R"({"ops":[],"ops":[]})", "duplicate field `ops`"},
      {"checkpoint without timestamp", R"({"ops":[],"checkpoints":[{"device_id":"d","payload":[]}]})",
       "missing field `timestamp`"},
      {"byte 256", R"({"ops":[{"device_id":"d","seq":1,"payload":[256]}]})", "invalid value: integer `256`"},
      {"byte -1", R"({"ops":[{"device_id":"d","seq":1,"payload":[-1]}]})", "invalid value: integer `-1`"},
      {"seq 1.0", R"({"ops":[{"device_id":"d","seq":1.0,"payload":[]}]})", "invalid type: floating point"},
      {"seq 1e3", R"({"ops":[{"device_id":"d","seq":1e3,"payload":[]}]})", "invalid type: floating point"},
      {"seq -1", R"({"ops":[{"device_id":"d","seq":-1,"payload":[]}]})", "invalid value: integer `-1`"},
      {"trailing", R"({"ops":[]} x)", "trailing characters"},
      {"array too long", R"([{},[],[],false,[],[],[],1])", "invalid length 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_pull_ops_response(c.text);
    ASSERT_FALSE(read);
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // message is left free.
    EXPECT_EQ(read.error().message.rfind(c.error_starts, 0), 0u) << read.error().description();
  }
  // An unknown key is normally skipped, but this value opens 200 arrays, beyond the reader's limit
  // of 127 levels, and closes none, so the read must fail instead of skipping it.
  std::string deep(200, '[');
  EXPECT_FALSE(read_pull_ops_response(R"({"ops":[],"x":)" + deep));
}

TEST(RelaySyncRecords, VersionVectorKeysMergeToTheMaximum) {
  const std::string braced = "{0B7E4A52-5F0C-4A6E-9D2E-3C1F00A1B2C3}";
  const std::string bare = "0b7e4a525f0c4a6e9d2e3c1f00a1b2c3";
  // The larger counter comes last in the first map and first in the second, so simply keeping the
  // last or the first value would fail one of them.
  for (const auto& map :
       {RelayCounterMap{{braced, 4}, {bare, 7}}, RelayCounterMap{{bare, 7}, {braced, 4}},
        RelayCounterMap{{"urn:uuid:" + std::string(kSyncDevice), 7}, {std::string(kSyncDevice), 2}}}) {
    auto vv = relay_version_vector(map);
    ASSERT_TRUE(vv) << vv.error();
    ASSERT_EQ(vv->entries.size(), 1u);
    EXPECT_EQ(vv->entries.begin()->first, *Uuid::parse(kSyncDevice));
    EXPECT_EQ(vv->entries.begin()->second, 7u);
  }
  // One unreadable key fails the whole conversion instead of being dropped.
  EXPECT_FALSE(relay_version_vector({{"not-a-uuid", 1}}));
}

TEST(RelaySyncRecords, SinceMapsWriteDeviceTextToCounter) {
  crdt::VersionVector vv;
  EXPECT_EQ(write_since_map(vv), "{}");
  vv.entries[*Uuid::parse(kSyncDevice)] = 42;
  EXPECT_EQ(write_since_map(vv), R"({")" + std::string(kSyncDevice) + R"(":42})");
  EXPECT_EQ(write_counter_map({}), "{}");
  // Keys here are plain text and need not be UUIDs; members keep the order given.
  EXPECT_EQ(write_counter_map({{"x", 1}, {"y", 2}}), R"({"x":1,"y":2})");
}

}  // namespace
}  // namespace kitewharf::records
