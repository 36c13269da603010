/*
 * Pins the JSON forms of the audit entry and of its signed envelope, in both directions. One
 * helper builds the smallest readable entry as text, which tests extend or spoil with one extra
 * member; another gives a struct with every field set. Writing is compared byte for byte, while
 * reading is tried with good and bad value forms, with array lengths around the right one and with
 * the two ways to give byte fields.
 */
#include "core/agent/audit_record.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include "core/agent/testing/sample_ids.h"

namespace kitewharf::agent {
namespace {

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
using testing::kAgent;
using testing::kSession;

// Puts `id` inside quotes and `timestamp` in bare, both unescaped, so a caller can pass any JSON
// token as the timestamp: "\"5\"" gives a string, "1.0" a fraction. The text starts with `{`, so
// insert(1, ...) adds a member in front, which must end with a comma.
std::string required_only(std::string_view id = kId, std::string_view timestamp = "1700000000123") {
  return std::string(R"({"action":"read","id":")") + std::string(id) + R"(","timestamp":)" +
         std::string(timestamp) + R"(,"agent_id":")" + std::string(kAgent) + R"(","session_id":")" +
         std::string(kSession) + R"("})";
}

TEST(AuditRecord, RequiredKeysOnlyReadAndWriteBackAllFourteenKeys) {
  // The input has `action` first, so this also shows that keys are read in any order and written
  // back in declaration order.
  const auto entry = read_audit_entry_json(required_only());
  ASSERT_TRUE(entry.has_value()) << entry.error().description();
  EXPECT_EQ(entry->timestamp, 1700000000123U);
  EXPECT_EQ(entry->action, "read");
  // Tests presence, not content: an optional holding an empty text would count as given and fail
  // here.
  EXPECT_FALSE(entry->entry_id || entry->fields_accessed || entry->purpose || entry->approval_method ||
               entry->approved_by || entry->result || entry->process_info || entry->ip_source ||
               entry->prev_hash);
  EXPECT_EQ(audit_entry_json_text(*entry),
            std::string(R"({"id":")") + std::string(kId) + R"(","timestamp":1700000000123,"agent_id":")" +
                std::string(kAgent) + R"(","session_id":")" + std::string(kSession) +
                R"(","action":"read","entry_id":null,"fields_accessed":null,"purpose":null,)"
                R"("approval_method":null,"approved_by":null,"result":null,"process_info":null,)"
                R"("ip_source":null,"prev_hash":null})");
}

// An entry with every field given.
AuditEntry full_entry() {
  AuditEntry entry;
  entry.id = *Uuid::parse(kId);
  // 2^64-1, the largest value the field holds; a detour through a double would lose its last
  // digits.
  entry.timestamp = 18446744073709551615ULL;
  entry.agent_id = *Uuid::parse(kAgent);
  entry.session_id = *Uuid::parse(kSession);
  entry.action = "fill \"quoted\" \\ \n";
  entry.entry_id = *Uuid::parse(kSession);
  entry.fields_accessed = "username,password";
  // Present but empty, which must come back as "" and not as an absent value.
  entry.purpose = "";
  entry.approval_method = "prompt";
  entry.approved_by = "owner";
  entry.result = "ok";
  entry.process_info = "pid=42 \xC3\xA9";
  entry.ip_source = "127.0.0.1";
  // Holds both ends of the byte range.
  entry.prev_hash = std::vector<std::uint8_t>{0, 1, 255};
  return entry;
}

TEST(AuditRecord, FullEntryRoundTripsThroughItsJsonAndArrayForms) {
  const AuditEntry entry = full_entry();

  const auto bytes = write_audit_entry_json(entry);
  // A byte vector picks the span overload; the array form below goes through the text overload.
  const auto back = read_audit_entry_json(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_EQ(*back, entry);

  // The same values as an array in declaration order.
  const auto object = nlohmann::ordered_json::parse(bytes.begin(), bytes.end());
  // ordered_json keeps members as they were written. Plain nlohmann::json sorts by key, which
  // would put `action` before `id` and break the positional form.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& [key, value] : object.items()) array.push_back(value);
  const auto from_array = read_audit_entry_json(array.dump());
  ASSERT_TRUE(from_array.has_value()) << from_array.error().description();
  EXPECT_EQ(*from_array, entry);
}

// The exact bytes of one full entry and one envelope: member order, number forms, string
// escaping (quotes, backslash, control characters, non-ASCII kept as UTF-8, a byte that is
// not UTF-8 written as U+FFFD) and the byte fields as arrays.
TEST(AuditRecord, WrittenBytesArePinned) {
  AuditEntry entry = full_entry();
  entry.action = "fill \"quoted\" \\ \n\t\x01/";
  // Parsed from upper case but expected in lower case, since the UUID keeps its value and not its
  // spelling.
  entry.entry_id = *Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  // 0x7F is written raw, as JSON demands escapes only below 0x20, besides the quote and the
  // backslash.
  entry.approval_method = "prompt\x7f";
  entry.approved_by.reset();
  // 0xFF occurs nowhere in UTF-8, so it is written as EF BF BD. Such an entry does not read back
  // equal, which is why this test compares text instead of making a round trip.
  entry.result = "caf\xff";
  entry.process_info = "pid=42 \xC3\xA9 \xE2\x82\xAC";
  // Ordinary literals are mixed in where \x escapes are needed, because a raw literal would keep
  // them as backslash text.
  EXPECT_EQ(audit_entry_json_text(entry),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":18446744073709551615,)"
            R"("agent_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
            R"("session_id":"16fd2706-8baf-433b-82eb-8c7fada847da",)"
            R"("action":"fill \"quoted\" \\ \n\t\u0001/",)"
            R"("entry_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","fields_accessed":"username,password",)"
            "\"purpose\":\"\",\"approval_method\":\"prompt\x7f\",\"approved_by\":null,"
            "\"result\":\"caf\xEF\xBF\xBD\",\"process_info\":\"pid=42 \xC3\xA9 \xE2\x82\xAC\","
            R"("ip_source":"127.0.0.1","prev_hash":[0,1,255]})");
  const std::vector<std::uint8_t> bytes = write_audit_entry_json(entry);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), audit_entry_json_text(entry));

  // A default entry shows the nil UUIDs and zero, and that a present but empty hash gives `[]`
  // while an absent one gives null.
  AuditEntry empty_hash;
  empty_hash.prev_hash = std::vector<std::uint8_t>{};
  EXPECT_EQ(audit_entry_json_text(empty_hash),
            R"({"id":"00000000-0000-0000-0000-000000000000","timestamp":0,)"
            R"("agent_id":"00000000-0000-0000-0000-000000000000",)"
            R"("session_id":"00000000-0000-0000-0000-000000000000","action":"","entry_id":null,)"
            R"("fields_accessed":null,"purpose":null,"approval_method":null,"approved_by":null,)"
            R"("result":null,"process_info":null,"ip_source":null,"prev_hash":[]})");

  SignedAuditEnvelope envelope;
  // The writer does not check the version: it writes any 8-bit value, here the largest, as a
  // number and not as a character.
  envelope.schema = 255;
  envelope.signer_device_id = *Uuid::parse(kAgent);
  envelope.signed_at_ms = 0;
  envelope.payload = {'{', '}'};
  envelope.signature = {0, 171, 255};
  EXPECT_EQ(write_signed_audit_envelope_json(envelope),
            R"({"schema":255,"signer_device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
            R"("signed_at_ms":0,"payload":[123,125],"signature":[0,171,255]})");
  envelope.payload.clear();
  envelope.signature.clear();
  EXPECT_EQ(write_signed_audit_envelope_json(envelope),
            R"({"schema":255,"signer_device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
            R"("signed_at_ms":0,"payload":[],"signature":[]})");
}

TEST(AuditRecord, ReaderAcceptsAndRefusesByTheValueForms) {
  struct Case {
    std::string_view name;
    std::string text;
    bool ok;
  };
  const std::string braced_upper = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  // The size must match the rows: more than 19 would not compile, and fewer would leave default
  // rows with empty text and `ok` false. The limits come in pairs, such as 2^64-1 read and 2^64
  // refused. 1.0 is refused although its value is whole, and an empty `entry_id` is refused where
  // null means absent.
  const std::array<Case, 19> cases = {{
      {"braced upper-case id", required_only(braced_upper), true},
      {"32-digit id", required_only("0f8fad5bd9cb469fa16570867728950e"), true},
      {"URN id", required_only("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"), true},
      {"id that is no UUID", required_only("not-a-uuid"), false},
      {"timestamp 2^64-1", required_only(kId, "18446744073709551615"), true},
      {"timestamp 2^64", required_only(kId, "18446744073709551616"), false},
      {"timestamp 1.0", required_only(kId, "1.0"), false},
      {"timestamp -1", required_only(kId, "-1"), false},
      {"timestamp as a string", required_only(kId, "\"5\""), false},
      {"entry_id null", required_only().insert(1, R"("entry_id":null,)"), true},
      {"entry_id empty text", required_only().insert(1, R"("entry_id":"",)"), false},
      {"prev_hash empty array", required_only().insert(1, R"("prev_hash":[],)"), true},
      {"prev_hash as a string", required_only().insert(1, R"("prev_hash":"ab",)"), false},
      {"prev_hash element 256", required_only().insert(1, R"("prev_hash":[256],)"), false},
      {"unknown nested key skipped", required_only().insert(1, R"("x":{"y":[1,{"z":null}]},)"), true},
      {"second action key", required_only().insert(1, R"("action":"again",)"), false},
      {"missing session_id",
       R"({"id":")" + std::string(kId) + R"(","timestamp":1,"agent_id":")" + std::string(kAgent) +
           R"(","action":"a"})",
       false},
      {"trailing line feed and spaces", required_only() + "\n  \r\t", true},
      {"trailing other character", required_only() + " x", false},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = read_audit_entry_json(c.text);
    // An EXPECT lets the remaining rows run after a mismatch; the error is asked for only when
    // nothing was read.
    EXPECT_EQ(entry.has_value(), c.ok) << (entry ? std::string("read") : entry.error().description());
  }
  // Acceptance alone would not show that the right value was read, so the braced upper-case id is
  // compared in its canonical text.
  const auto braced = read_audit_entry_json(required_only(braced_upper));
  ASSERT_TRUE(braced.has_value());
  EXPECT_EQ(braced->id.to_string(), kId);  // written back in the canonical form
  // An empty array has to give an optional holding an empty vector, which is not equal to an
  // absent one.
  const auto empty_hash = read_audit_entry_json(required_only().insert(1, R"("prev_hash":[],)"));
  ASSERT_TRUE(empty_hash.has_value());
  EXPECT_EQ(empty_hash->prev_hash, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{}));
}

TEST(AuditRecord, ErrorsNameTheField) {
  // The inserted key comes first, so the helper's own `action` is the repeated one.
  const auto duplicate = read_audit_entry_json(required_only().insert(1, R"("action":"again",)"));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_NE(duplicate.error().message.find("action"), std::string::npos) << duplicate.error().message;
  // Four required keys are missing here; the error is expected to name `timestamp`, the first of
  // them in declaration order.
  const auto missing = read_audit_entry_json(std::string(R"({"id":")") + std::string(kId) + R"("})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("timestamp"), std::string::npos) << missing.error().message;
}

TEST(AuditRecord, ArrayFormNeedsExactlyFourteenValues) {
  // Five required values in declaration order plus nine nulls make 14. Order matters here because
  // an array has no keys to match by.
  auto values =
      nlohmann::json::array({std::string(kId), 1, std::string(kAgent), std::string(kSession), "act"});
  for (int i = 0; i < 9; ++i) values.push_back(nullptr);
  EXPECT_TRUE(read_audit_entry_json(values.dump()).has_value());
  auto fifteen = values;
  fifteen.push_back(nullptr);
  EXPECT_FALSE(read_audit_entry_json(fifteen.dump()).has_value());
  // Drops the place of `prev_hash`. An object may leave that key out, but the array form needs its
  // null, so 13 values fail.
  auto thirteen = values;
  thirteen.erase(thirteen.end() - 1);
  const auto short_array = read_audit_entry_json(thirteen.dump());
  ASSERT_FALSE(short_array.has_value());
  // Compares the whole message, unlike the checks by field name, so a change of the reader's
  // wording shows up here.
  EXPECT_EQ(short_array.error().message, "invalid length 13, expected struct AuditEntry with 14 elements");
  EXPECT_FALSE(read_audit_entry_json(std::string_view("\"text\"")).has_value());
}

TEST(AuditRecord, EnvelopeByteFieldsTakeArraysOrText) {
  SignedAuditEnvelope envelope;
  envelope.schema = kAuditEnvelopeSchema;
  envelope.signer_device_id = *Uuid::parse(kAgent);
  envelope.signed_at_ms = 1700000000999;
  envelope.payload = {'{', '}'};
  // 0xAB is 171, the first signature number expected in the text below.
  envelope.signature = std::vector<std::uint8_t>(64, 0xAB);
  const std::string text = write_signed_audit_envelope_json(envelope);
  // rfind with position 0 can match only at the start, so this is a prefix check; it stops after
  // the first of the 64 equal signature bytes.
  EXPECT_EQ(text.rfind(std::string(R"({"schema":1,"signer_device_id":")") + std::string(kAgent) +
                           R"(","signed_at_ms":1700000000999,"payload":[123,125],"signature":[171,)",
                       0),
            0U)
      << text;
  const auto back = read_signed_audit_envelope_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_EQ(*back, envelope);

  // Left open after a comma, so that each case adds its own remaining members. It also puts
  // `signer_device_id` before `schema`, out of declaration order.
  const std::string head =
      std::string(R"({"signer_device_id":")") + std::string(kAgent) + R"(","signed_at_ms":5,)";
  // The payload text {} must give the same bytes, 123 and 125, as the array form above.
  const auto as_text =
      read_signed_audit_envelope_json(head + R"("schema":2,"payload":"{}","signature":[1,2,3]})");
  ASSERT_TRUE(as_text.has_value()) << as_text.error().description();
  EXPECT_EQ(as_text->payload, (std::vector<std::uint8_t>{'{', '}'}));
  EXPECT_EQ(as_text->schema, 2);             // refused later, by the verification
  EXPECT_EQ(as_text->signature.size(), 3U);  // any length reads
  // 256 is one past the 8-bit range and must be refused, not wrapped to 0.
  EXPECT_FALSE(
      read_signed_audit_envelope_json(head + R"("schema":256,"payload":[],"signature":[]})").has_value());
  // Without `signature` the read fails, since no envelope field is optional.
  EXPECT_FALSE(read_signed_audit_envelope_json(head + R"("schema":1,"payload":[]})").has_value());
}

}  // namespace
}  // namespace kitewharf::agent
