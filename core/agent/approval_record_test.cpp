/*
 * Checks the JSON forms of approval records against exact texts and against the reader's rules.
 * Small helpers paste JSON fragments together for the reading tests, while a record built in code
 * feeds the two writers. One test starts from text and writes it back, one starts from a record
 * and reads both layouts back, and a table of cases pairs each input with success or a piece of
 * the expected error.
 */
#include "core/agent/approval_record.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>
#include "core/agent/testing/sample_ids.h"

namespace kitewharf::agent {
namespace {

// The expected texts below repeat this id literally, so a change here has to be made there as
// well. It is in hyphenated lower-case form, the form the writer gives, which lets the same text
// serve as input and as expected output.
constexpr std::string_view kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
using testing::kAgent;

// A request object with the five required keys and `extra` members appended.
std::string request_object(std::string_view extra = "") {
  // The extra text goes directly after the last member, so it must bring its own leading comma, as
  // in ,"agent_id":"agent-7". Left empty, it gives an object without the three optional keys.
  return std::string(R"({"request_id":")") + std::string(kRequestId) +
         R"(","created_at_ms":1700000000000,"expires_at_ms":1700000300000,"tool_name":"vault.read",)"
         R"("operation":"read_password")" +
         std::string(extra) + "}";
}

// The decision is inserted as raw JSON, not as a quoted text: null gives an undecided record, and
// a string value must carry its own quotes. That is what lets the cases below pass in broken
// decisions.
std::string record_text(std::string_view decision) {
  return R"({"request":)" + request_object() + R"(,"decision":)" + std::string(decision) + "}";
}

// A denied decision, to complement full_record, whose decision is approved.
constexpr std::string_view kDecision =
    R"({"kind":"denied","approver":"alice","channel":"desktop_channel","decided_at_ms":1700000001000})";

// Fills two of the three optional request fields and leaves session_id absent, so one record shows
// both present values and a null in the written forms.
ApprovalRecord full_record() {
  ApprovalRecord record;
  record.request.request_id = *Uuid::parse(kRequestId);
  record.request.created_at_ms = 1700000000000;
  record.request.expires_at_ms = 1700000300000;
  record.request.tool_name = "vault.read";
  record.request.operation = "read \"password\" \\ \n\x01 caf\xC3\xA9";
  record.request.purpose = "log in";
  record.request.agent_id = *Uuid::parse(kAgent);
  record.decision =
      ApprovalDecision{ApprovalDecisionKind::Approved, "alice", "desktop_channel", 1700000001000};
  return record;
}

// The bus file of an undecided record written by this program, byte for byte: two spaces per
// level, ": " after each key, nulls for absent values, no final line feed.
TEST(ApprovalRecord, RequestOnlyFileReadsUndecidedAndWritesBackWithDecisionNull) {
  // The decision key is left out here, not given as null. This shows that a missing optional key
  // reads as absent, and the comparison below shows that it comes back as an explicit null.
  const auto record = read_approval_record_json(R"({"request":)" + request_object() + "}");
  ASSERT_TRUE(record.has_value()) << record.error().description();
  EXPECT_FALSE(record->decided());
  EXPECT_FALSE(record->request.purpose || record->request.agent_id || record->request.session_id);
  EXPECT_EQ(write_approval_record_pretty(*record),
            "{\n"
            "  \"request\": {\n"
            "    \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "    \"created_at_ms\": 1700000000000,\n"
            "    \"expires_at_ms\": 1700000300000,\n"
            "    \"tool_name\": \"vault.read\",\n"
            "    \"operation\": \"read_password\",\n"
            "    \"purpose\": null,\n"
            "    \"agent_id\": null,\n"
            "    \"session_id\": null\n"
            "  },\n"
            "  \"decision\": null\n"
            "}");
}

// Comparing whole texts pins key order, spacing and escapes, which a round trip alone would not
// notice: the reader takes keys in any order and skips white space.
TEST(ApprovalRecord, DecidedRecordGoldenPrettyAndCompactFormsReadBackEqual) {
  const ApprovalRecord record = full_record();
  const std::string pretty = write_approval_record_pretty(record);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"request\": {\n"
            "    \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "    \"created_at_ms\": 1700000000000,\n"
            "    \"expires_at_ms\": 1700000300000,\n"
            "    \"tool_name\": \"vault.read\",\n"
            "    \"operation\": \"read \\\"password\\\" \\\\ \\n\\u0001 caf\xC3\xA9\",\n"
            "    \"purpose\": \"log in\",\n"
            "    \"agent_id\": \"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\n"
            "    \"session_id\": null\n"
            "  },\n"
            "  \"decision\": {\n"
            "    \"kind\": \"approved\",\n"
            "    \"approver\": \"alice\",\n"
            "    \"channel\": \"desktop_channel\",\n"
            "    \"decided_at_ms\": 1700000001000\n"
            "  }\n"
            "}");
  const std::string compact = write_approval_record_compact(record);
  // The operation line is an ordinary literal between raw ones because \xC3\xA9 has to become two
  // bytes; in a raw literal it would stay eight characters. Its quotes and backslashes are
  // therefore escaped twice, once for C++ and once for JSON.
  EXPECT_EQ(
      compact,
      R"({"request":{"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at_ms":1700000000000,)"
      R"("expires_at_ms":1700000300000,"tool_name":"vault.read",)"
      "\"operation\":\"read \\\"password\\\" \\\\ \\n\\u0001 caf\xC3\xA9\","
      R"("purpose":"log in","agent_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","session_id":null},)"
      R"("decision":{"kind":"approved","approver":"alice","channel":"desktop_channel",)"
      R"("decided_at_ms":1700000001000}})");
  // The added line feed, tab, carriage return and spaces cover the four kinds of white space
  // allowed around the record.
  for (const std::string& text : {pretty, compact, pretty + "\n", " \t\r\n" + compact + "  "}) {
    const auto back = read_approval_record_json(text);
    ASSERT_TRUE(back.has_value()) << back.error().description();
    EXPECT_EQ(*back, record);
  }
}

TEST(ApprovalRecord, ReaderAcceptsAndRefusesByTheRecordRules) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;  // empty: reads; else a part of the error's description
  };
  const std::string request = request_object();
  // The array form of a request: the id, created 1, expires 2, tool name, operation, then a null
  // for each of the three optional values. Position alone gives each value its meaning.
  const std::string request_array = R"(["0f8fad5b-d9cb-469f-a165-70867728950e",1,2,"t","op",null,null,null])";
  // The cases run from the forms of the decision kind, through missing, malformed, unknown and
  // repeated keys, to the text around the record and the lengths of the array forms. Several
  // differ from a valid input in one detail, so that the expected error can come from that detail
  // alone.
  const std::vector<Case> cases = {
      {"kind as one-key object",
       record_text(R"({"kind":{"denied":null},"approver":"a","channel":"c","decided_at_ms":1})"), ""},
      {"kind object with value 1",
       record_text(R"({"kind":{"denied":1},"approver":"a","channel":"c","decided_at_ms":1})"),
       "invalid type: integer `1`, expected unit variant ApprovalDecisionKind::denied"},
      {"kind object with a second key",
       record_text(
           R"({"kind":{"denied":null,"approved":null},"approver":"a","channel":"c","decided_at_ms":1})"),
       "single key"},
      {"kind with a capital letter",
       record_text(R"({"kind":"Approved","approver":"a","channel":"c","decided_at_ms":1})"),
       "unknown variant `Approved`, expected `approved` or `denied`"},
      {"kind object with an unknown name",
       record_text(R"({"kind":{"maybe":null},"approver":"a","channel":"c","decided_at_ms":1})"),
       "unknown variant `maybe`, expected `approved` or `denied`"},
      {"kind as a number", record_text(R"({"kind":0,"approver":"a","channel":"c","decided_at_ms":1})"),
       "invalid type: integer `0`, expected enum ApprovalDecisionKind"},
      {"decision without approver fails the record",
       record_text(R"({"kind":"approved","channel":"c","decided_at_ms":1})"), "missing field `approver`"},
      {"decision that is a string", record_text(R"("approved")"), "expected struct ApprovalDecision"},
      {"request without operation",
       R"({"request":{"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at_ms":1,"expires_at_ms":2,"tool_name":"t"}})",
       "missing field `operation`"},
      {"expiry before creation reads",
       R"({"request":{"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at_ms":9,"expires_at_ms":2,"tool_name":"t","operation":"o"}})",
       ""},
      {"agent id that is no UUID", R"({"request":)" + request_object(R"(,"agent_id":"agent-7")") + "}",
       "UUID parsing failed"},
      {"negative time",
       R"({"request":{"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at_ms":-1,"expires_at_ms":2,"tool_name":"t","operation":"o"}})",
       "expected u64"},
      {"unknown nested key skipped", R"({"x":{"y":[1,{"z":null}]},"request":)" + request + "}", ""},
      {"request given twice", R"({"request":)" + request + R"(,"request":)" + request + "}",
       "duplicate field `request`"},
      {"byte-order mark", "\xEF\xBB\xBF" + record_text("null"), "expected value"},
      {"trailing line feed", record_text("null") + "\n", ""},
      {"trailing text", record_text("null") + " x", "trailing characters"},
      {"record array of request and null", "[" + request + ",null]", ""},
      {"record array of one value", "[" + request + "]",
       "invalid length 1, expected struct ApprovalRecord with 2 elements"},
      {"record array of three values", "[" + request + ",null,null]", "invalid length 3"},
      {"request as an array of all eight values", R"({"request":)" + request_array + "}", ""},
      {"request array without its optional values",
       R"({"request":["0f8fad5b-d9cb-469f-a165-70867728950e",1,2,"t","op"]})",
       "invalid length 5, expected struct ApprovalRequest with 8 elements"},
      {"record that is a number", "7", "invalid type: integer `7`, expected struct ApprovalRecord"},
  };
  // The trace adds the case name to a failure message, since the checks share the same source
  // lines for the whole table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = read_approval_record_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(record.has_value()) << record.error().description();
    } else {
      // This has to be an ASSERT: the next check reads the error, which exists only if reading
      // failed. It also means that a wrongly accepted text ends the test, and later cases do not
      // run.
      ASSERT_FALSE(record.has_value());
      EXPECT_NE(record.error().description().find(c.error), std::string::npos)
          << record.error().description();
    }
  }

  // The table only shows that a text reads, so the values are checked here. Denied is the telling
  // kind, because a default ApprovalDecision holds Approved and a kind that was left unread would
  // go unnoticed with it.
  const auto denied = read_approval_record_json(record_text(kDecision));
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->decision->kind, ApprovalDecisionKind::Denied);
  // In the array form the decision cannot be left out, so a null in second place is what marks the
  // record as undecided.
  const auto as_array = read_approval_record_json("[" + request + ",null]");
  ASSERT_TRUE(as_array.has_value());
  EXPECT_FALSE(as_array->decided());
}

}  // namespace
}  // namespace kitewharf::agent
