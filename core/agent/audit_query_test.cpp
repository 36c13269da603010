/*
 * Checks audit export and audit queries against fixed expected results. The export tests need no
 * database: they render hand-made entries and compare the CSV and JSON output with golden texts.
 * The query tests insert raw rows through a test table helper, which lets them store ids in odd
 * text forms and values of the wrong type, then run query_audit_entries and compare ids, exported
 * text or error messages. A change of column order, quoting or error wording therefore shows up
 * here.
 */
#include "core/agent/audit_query.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/agent/testing/agent_tables.h"
#include "core/agent/testing/sample_ids.h"

namespace kitewharf::agent {
namespace {

using testing::AuditRow;
using testing::blob;
using testing::integer;
using testing::text;

using testing::kAgent;
using testing::kSession;
using testing::uuid;

// Three entries that cover every text rule of both exports: all optional values absent; every
// CSV quoting case, a stored -1 read as the largest unsigned time and the chain bytes 0a ff;
// present but empty texts and chain value with the nil id.
std::vector<AuditEntry> golden_entries() {
  // Only the required fields are set, so the nine optional ones stay absent. The other two entries
  // start as copies of this one and inherit its agent and session.
  AuditEntry plain;
  plain.id = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  plain.timestamp = 1'700'000'000'000;
  plain.agent_id = uuid(kAgent);
  plain.session_id = uuid(kSession);
  plain.action = "read";

  AuditEntry quoting = plain;
  // Given with an upper-case A; both expected texts show it in lower case, because the export
  // writes the parsed UUID and not the input text.
  quoting.id = uuid("A0000000-0000-4000-8000-000000000002");
  quoting.timestamp = 18'446'744'073'709'551'615ULL;
  quoting.action = "vault_get_credential";
  quoting.entry_id = uuid("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  quoting.fields_accessed = "password,totp";
  quoting.purpose = "say \"hi\"";
  quoting.approval_method = "line1\nline2";
  quoting.approved_by = "cr\rhere";
  quoting.result = "  ";
  quoting.process_info = "=1+2";
  quoting.ip_source = "127.0.0.1";
  quoting.prev_hash = std::vector<std::uint8_t>{0x0A, 0xFF};

  // Copied from plain and not from quoting, so the remaining optional fields are absent and the
  // entry holds both kinds, absent and empty.
  AuditEntry empty = plain;
  empty.id = Uuid{};
  empty.timestamp = 0;
  empty.action = "delete";
  empty.purpose = "";
  empty.prev_hash = std::vector<std::uint8_t>{};
  return {plain, quoting, empty};
}

constexpr std::string_view kCsvHeader =
    "id,timestamp,agent_id,session_id,action,entry_id,fields_accessed,purpose,approval_method,approved_by,"
    "result,process_info,ip_source,prev_hash\n";

TEST(AuditExportTest, CsvEqualsGoldenText) {
  const auto csv = render_audit_export(golden_entries(), AuditExportFormat::Csv);
  ASSERT_TRUE(csv.has_value());
  // After the action nine fields follow, so a row without optional values ends in nine commas. The
  // last row looks just like that too, although its purpose and chain value are present: CSV shows
  // empty and absent alike. The line break and the carriage return stay raw inside their quotes.
  const std::string expected =
      std::string(kCsvHeader) +
      "0f8fad5b-d9cb-469f-a165-70867728950e,1700000000000,7c9e6679-7425-40de-944b-e07fc1f90ae7,"
      "16fd2706-8baf-433b-82eb-8c7fada847da,read,,,,,,,,,\n"
      "a0000000-0000-4000-8000-000000000002,18446744073709551615,7c9e6679-7425-40de-944b-e07fc1f90ae7,"
      "16fd2706-8baf-433b-82eb-8c7fada847da,vault_get_credential,3f2504e0-4f89-41d3-9a0c-0305e82c3301,"
      "\"password,totp\",\"say \"\"hi\"\"\",\"line1\nline2\",\"cr\rhere\",  ,=1+2,127.0.0.1,0aff\n"
      "00000000-0000-0000-0000-000000000000,0,7c9e6679-7425-40de-944b-e07fc1f90ae7,"
      "16fd2706-8baf-433b-82eb-8c7fada847da,delete,,,,,,,,,\n";
  EXPECT_EQ(*csv, expected);
  EXPECT_EQ(kCsvHeader.size(), 141U);
}

TEST(AuditExportTest, JsonEqualsGoldenText) {
  const auto json = render_audit_export(golden_entries(), AuditExportFormat::Json);
  ASSERT_TRUE(json.has_value());
  // In this raw string \n is a backslash and an n, as JSON escapes it, where the CSV has a real
  // line break. Absent values are null and empty ones "", so JSON keeps the difference that CSV
  // loses.
  constexpr std::string_view kExpected = R"([
  {
    "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "timestamp": 1700000000000,
    "agent_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "session_id": "16fd2706-8baf-433b-82eb-8c7fada847da",
    "action": "read",
    "entry_id": null,
    "fields_accessed": null,
    "purpose": null,
    "approval_method": null,
    "approved_by": null,
    "result": null,
    "process_info": null,
    "ip_source": null,
    "prev_hash": null
  },
  {
    "id": "a0000000-0000-4000-8000-000000000002",
    "timestamp": 18446744073709551615,
    "agent_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "session_id": "16fd2706-8baf-433b-82eb-8c7fada847da",
    "action": "vault_get_credential",
    "entry_id": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
    "fields_accessed": "password,totp",
    "purpose": "say \"hi\"",
    "approval_method": "line1\nline2",
    "approved_by": "cr\rhere",
    "result": "  ",
    "process_info": "=1+2",
    "ip_source": "127.0.0.1",
    "prev_hash": "0aff"
  },
  {
    "id": "00000000-0000-0000-0000-000000000000",
    "timestamp": 0,
    "agent_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "session_id": "16fd2706-8baf-433b-82eb-8c7fada847da",
    "action": "delete",
    "entry_id": null,
    "fields_accessed": null,
    "purpose": "",
    "approval_method": null,
    "approved_by": null,
    "result": null,
    "process_info": null,
    "ip_source": null,
    "prev_hash": ""
  }
])";
  EXPECT_EQ(*json, kExpected);
}

TEST(AuditExportTest, EmptyListAndTheJsonWriterFailure) {
  EXPECT_EQ(render_audit_export({}, AuditExportFormat::Csv).value(), kCsvHeader);
  EXPECT_EQ(render_audit_export({}, AuditExportFormat::Json).value(), "[]");

  // Bytes that are not UTF-8: the CSV copies them, the JSON writer refuses them.
  std::vector<AuditEntry> entries = {golden_entries()[0]};
  entries[0].purpose = std::string("caf\xff", 4);
  EXPECT_NE(render_audit_export(entries, AuditExportFormat::Csv).value().find("caf\xff"), std::string::npos);
  const auto json = render_audit_export(entries, AuditExportFormat::Json);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().kind(), VaultError::Kind::Serialization);
  // rfind with position 0 can match only at the start, so this checks a prefix. The rest of the
  // message is the JSON library's own wording and is left open.
  EXPECT_EQ(
      format_vault_error(json.error()).rfind("serialization error: audit export json: [json.exception.", 0),
      0U)
      << format_vault_error(json.error());
}

TEST(AuditExportTest, CsvQuotesOnlyFieldsThatNeedIt) {
  // The first four hold a comma, double quotes, LF and CR in turn; the others, among them empty
  // text and bare blanks, must come back unchanged.
  const std::vector<std::string> fields = {"a,b", "say \"x\"", "two\nlines", "cr\r",
                                           "",    "  ",        "=SUM(A1)",   "plain"};
  const std::vector<std::string> expected = {"\"a,b\"", "\"say \"\"x\"\"\"", "\"two\nlines\"", "\"cr\r\"", "",
                                             "  ",      "=SUM(A1)",          "plain"};
  EXPECT_EQ(csv_quote_fields(fields), expected);
}

class AuditQueryTest : public ::testing::Test {
 protected:
  // n has to be a single digit, since the fixed part has 35 characters and a UUID text needs 36.
  static std::string id(int n) { return "00000000-0000-4000-8000-00000000000" + std::to_string(n); }

  // Takes the agent and entry ids as raw text, so a test can store forms that Uuid::to_string
  // would not produce. Without an entry the row keeps the default that AuditRow sets.
  void add(int n, std::int64_t timestamp, std::string agent, std::optional<std::string> entry) {
    AuditRow row;
    row.id = text(id(n));
    row.timestamp = integer(timestamp);
    row.agent_id = text(std::move(agent));
    if (entry) row.entry_id = text(*entry);
    vault_.insert(row);
  }

  // A failed query is reported but does not end the test: it yields an empty list. Comparing the
  // ids in order checks the sorting together with the filter.
  std::vector<std::string> ids_of(const AuditQuery& query) {
    const auto rows = query_audit_entries(vault_.db(), query);
    EXPECT_TRUE(rows.has_value()) << format_vault_error(rows.error());
    std::vector<std::string> ids;
    for (const AuditEntry& e : rows.value_or(std::vector<AuditEntry>{})) ids.push_back(e.id.to_string());
    return ids;
  }

  testing::VaultDb vault_;
};

TEST_F(AuditQueryTest, FiltersMatchEveryGivenConditionNewestFirst) {
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  const std::string x = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string y = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  // Rows 1, 2 and 4 belong to agent a, rows 1, 3 and 4 to entry x, so both filters together leave
  // 4 and 1. Times step by 100: the bounds 200 and 400 take in rows 2 to 4, and 201 to 299 falls
  // between two rows.
  add(1, 100, a, x);
  add(2, 200, a, y);
  add(3, 300, b, x);
  add(4, 400, "11111111-1111-4111-8111-111111111111", x);
  add(5, 500, "11111111-1111-4111-8111-11111111111A", std::nullopt);  // upper case: never matches a filter
  add(6, 600, b, std::nullopt);

  struct Case {
    std::string_view name;
    AuditQuery query;
    std::vector<std::string> want;
  };
  // The fields in braces are agent_id, entry_id, since, until and limit. The limit has to be
  // given, as its default of 0 would return no rows.
  const std::vector<Case> cases = {
      {"no filter",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10},
       {id(6), id(5), id(4), id(3), id(2), id(1)}},
      {"no filter, limit 2", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2}, {id(6), id(5)}},
      {"agent", {uuid(a), std::nullopt, std::nullopt, std::nullopt, 10}, {id(4), id(2), id(1)}},
      {"upper-case stored agent",
       {uuid("11111111-1111-4111-8111-11111111111a"), std::nullopt, std::nullopt, std::nullopt, 10},
       {}},
      {"entry", {std::nullopt, uuid(x), std::nullopt, std::nullopt, 10}, {id(4), id(3), id(1)}},
      {"agent and entry", {uuid(a), uuid(x), std::nullopt, std::nullopt, 10}, {id(4), id(1)}},
      {"both bounds inclusive", {std::nullopt, std::nullopt, 200, 400, 10}, {id(4), id(3), id(2)}},
      {"since only", {std::nullopt, std::nullopt, 500, std::nullopt, 10}, {id(6), id(5)}},
      {"until only", {std::nullopt, std::nullopt, std::nullopt, 100, 10}, {id(1)}},
      {"bounds with nothing between", {std::nullopt, std::nullopt, 201, 299, 10}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(c.query), c.want);
  }
}

TEST_F(AuditQueryTest, IdsInAnyTextFormReadAsTheSameUuidAndExportLowerCase) {
  AuditRow braces;
  braces.id = text("{0F8FAD5B-D9CB-469F-A165-70867728950E}");
  braces.timestamp = integer(3);
  braces.agent_id = text("urn:uuid:7C9E6679-7425-40DE-944B-E07FC1F90AE7");
  braces.entry_id = text("3F2504E04F8941D39A0C0305E82C3301");
  vault_.insert(braces);
  AuditRow junk;
  junk.id = text("not-a-uuid");
  junk.timestamp = integer(2);
  junk.agent_id = text("agent-7");
  junk.entry_id = text("entry-9");
  junk.prev_hash = blob({0x0A, 0xFF});
  vault_.insert(junk);

  const auto rows = query_audit_entries(vault_.db(), AuditQuery{{}, {}, {}, {}, 10});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2U);
  EXPECT_EQ((*rows)[0].id, uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_EQ((*rows)[0].entry_id, uuid("3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
  EXPECT_TRUE((*rows)[1].id.is_nil());
  EXPECT_TRUE((*rows)[1].agent_id.is_nil());
  EXPECT_EQ((*rows)[1].entry_id, std::nullopt);

  const auto csv = render_audit_export(*rows, AuditExportFormat::Csv);
  ASSERT_TRUE(csv.has_value());
  // The export shows the parsed values, so stored texts such as not-a-uuid are gone and nil ids
  // stand in their place.
  EXPECT_EQ(*csv,
            std::string(kCsvHeader) +
                "0f8fad5b-d9cb-469f-a165-70867728950e,3,7c9e6679-7425-40de-944b-e07fc1f90ae7,"
                "16fd2706-8baf-433b-82eb-8c7fada847da,read,3f2504e0-4f89-41d3-9a0c-0305e82c3301,,,,,,,,\n"
                "00000000-0000-0000-0000-000000000000,2,00000000-0000-0000-0000-000000000000,"
                "16fd2706-8baf-433b-82eb-8c7fada847da,read,,,,,,,,,0aff\n");
}

TEST_F(AuditQueryTest, AnUnreadableRowFailsTheWholeQuery) {
  struct Case {
    std::string_view name;
    void (*spoil)(AuditRow&);
    std::string want;
  };
  // The index in each message is the zero-based position in the SELECT list of the query:
  // timestamp 1, action 4, purpose 7, prev_hash 13. Moving a column there changes these texts.
  const std::vector<Case> cases = {
      {"blob action", [](AuditRow& r) { r.action = blob({0x72}); },
       "database error: agent_audit_log.action: invalid column type Blob at index 4"},
      {"text timestamp", [](AuditRow& r) { r.timestamp = text("soon"); },
       "database error: agent_audit_log.timestamp: invalid column type Text at index 1"},
      {"text prev_hash", [](AuditRow& r) { r.prev_hash = text("0aff"); },
       "database error: agent_audit_log.prev_hash: invalid column type Text at index 13"},
      {"blob purpose", [](AuditRow& r) { r.purpose = blob({1}); },
       "database error: agent_audit_log.purpose: invalid column type Blob at index 7"},
      {"purpose not UTF-8", [](AuditRow& r) { r.purpose = text("caf\xff"); },
       "database error: agent_audit_log.purpose: invalid UTF-8 text at index 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, since a bad row left over from the case before could make the
    // query fail with the wrong message.
    testing::VaultDb vault;
    // The good row would make a partial list visible: the query has to fail as a whole even though
    // one row can be read.
    AuditRow good;
    good.id = text(id(1));
    good.timestamp = integer(500);
    vault.insert(good);
    AuditRow bad;
    bad.id = text(id(2));
    c.spoil(bad);
    vault.insert(bad);
    const auto rows = query_audit_entries(vault.db(), AuditQuery{{}, {}, {}, {}, 10});
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(format_vault_error(rows.error()), c.want);
  }
}

}  // namespace
}  // namespace kitewharf::agent
