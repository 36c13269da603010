// The agent audit commands through the dispatcher on a real vault: the list's filters and
// defaults, the export file in both formats and its failures, and the alert window.
#include <array>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "core/agent/audit_log.h"
#include "core/agent/identity.h"
#include "core/agent/testing/agent_tables.h"
#include "core/common/uuid_text.h"
#include "core/crypto/protected_key.h"
#include "core/search/entry_source.h"
#include "core/vault/testing/cheap_kdf.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

using agent::testing::AgentRow;
using agent::testing::AuditRow;
using agent::testing::blob;
using agent::testing::integer;
using agent::testing::text;
using nlohmann::json;

// 2023-11-14 12:00:00 UTC: inside the working hours, so only rows placed off hours alert so.
constexpr std::int64_t kNow = 1'699'963'200'000;
// Milliseconds, like the audit rows' timestamps and the clock, so kNow - 3 * kHour is three hours
// before kNow.
constexpr std::int64_t kHour = 3'600'000;
// The tests that use this agent register it under the name Helper, so it can be filtered by name
// or by UUID.
constexpr std::string_view kHelper = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kOther = "0b4e2c1a-5d3f-4a6b-9c8d-7e6f5a4b3c2d";

// Gives a fixed, readable row id: row_id(1) is 00000000-0000-4000-8000-000000000001. Different
// small numbers give different ids, so an expected result can be written as a list of numbers.
std::string row_id(int n) {
  // The prefix has 24 characters and the padded number 12, which with the closing zero byte makes
  // 37.
  char buf[37];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// An agent whose name is sealed with the open vault's key, as the agent host stores it.
void register_agent(AppState& state, std::string_view id, std::string_view name, std::int64_t created_at) {
  // The guard lives to the end of the function, so the key is read and the row inserted under one
  // hold of the session lock. An ASSERT that fails here leaves only this helper; the calling test
  // goes on.
  auto guard = state.session.lock();
  auto uuid = parse_uuid_text(id);
  ASSERT_TRUE(uuid.has_value());
  std::array<std::uint8_t, 32> key{};
  crypto::unmask_vault_key(guard.contents()->vault().key, key);
  // The name is sealed with the agent's UUID as well as the vault key, so the UUID passed here
  // must be the one stored in the row's agent_id.
  auto sealed = agent::seal_agent_name(key, *uuid, name);
  ASSERT_TRUE(sealed.has_value());
  // Only the id, the sealed name and the creation time matter to these tests; the other columns
  // keep the defaults of AgentRow.
  AgentRow row;
  row.agent_id = text(std::string(id));
  row.name_enc = blob(*sealed);
  row.created_at = integer(created_at);
  auto stmt = guard.contents()->vault().db.prepare(
      "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  ASSERT_TRUE(stmt.has_value());
  // The order must match the column list of the INSERT, since values are bound by position alone.
  const std::array<const agent::testing::Stored*, 7> values = {
      &row.agent_id,   &row.name_enc,   &row.agent_type, &row.policy_id,
      &row.created_by, &row.created_at, &row.status};
  // SQL parameters count from 1 and the array from 0, hence i + 1.
  for (int i = 0; i < 7; ++i) agent::testing::bind_stored(*stmt, i + 1, *values[static_cast<std::size_t>(i)]);
  ASSERT_TRUE(stmt->run().has_value());
}

// Opens a real vault with two entries and drives it through the dispatcher, with a hand-set clock.
// The tests insert audit rows straight into the database, move the clock to kNow and then compare
// the answers of the commands.
class AgentAuditCommands : public ::testing::Test {
 protected:
  AgentAuditCommands() {
    // With no config file, add_all_commands derives no pending-writes path from one.
    add_all_commands(dispatcher_, CommandPlaces{SettingsPlaces{std::nullopt}, EntryToolPlaces{}});
    // The vault gets pointers to the fixture's clocks, so a later wall_.set_ms changes the time
    // for the vault that is already open.
    vault::VaultServices services{&wall_, &idle_, &os_random(), nullptr};
    auto opened = vault::testing::make_vault(dir_.path() / "vault", services);
    // Must come before the next statement, which moves the opened vault into the session.
    auto index = search::build_search_index(opened);
    // The guard is a temporary that ends with this statement, which leaves the lock free for the
    // create_entry commands below.
    state_.session.lock().contents().emplace(std::move(opened), std::move(*index), dir_.path() / "vault");
    bank_ = ok("create_entry", {{"entry", {{"title", "Bank Login"}}}}).get<std::string>();
    mail_ = ok("create_entry", {{"entry", {{"title", "Mail account"}}}}).get<std::string>();
  }

  // The callback writes to a local variable by reference. That works because dispatcher_ runs its
  // tasks at once on the calling thread, so the answer is in place before this returns.
  CommandAnswer call(std::string name, json args) {
    CommandAnswer answer;
    EXPECT_TRUE(dispatcher_.invoke_handler(
        CommandCall{name, CommandPayload(std::move(args)), [&](CommandAnswer a) { answer = std::move(a); }}));
    return answer;
  }
  // The answer as the page gets it, members in the command's order.
  std::string answer_text(std::string name, json args) {
    CommandAnswer answer = call(name, std::move(args));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
    return answer.json;
  }
  // Parsing into nlohmann::json sorts the members of objects by name, so a test of member order
  // has to compare the raw text from answer_text instead. A refused command is recorded as a test
  // failure, but the answer is still parsed.
  json ok(std::string name, json args = json::object()) {
    CommandAnswer answer = call(name, std::move(args));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
    return json::parse(answer.json);
  }
  // A refusal is itself a JSON string, so it is parsed to drop the quotes and escapes before the
  // comparison.
  std::string fail(std::string name, json args = json::object()) {
    CommandAnswer answer = call(name, std::move(args));
    EXPECT_FALSE(answer.ok) << name << ": " << answer.json;
    return json::parse(answer.json).get<std::string>();
  }

  // The lock is released when this returns. The reference is good only while the session's
  // contents hold this vault.
  store::Database& db() { return state_.session.lock().contents()->vault().db; }

  // Writes the row exactly as given, without going through append_audit_entry. A test can
  // therefore choose any timestamp and any prev_hash, and no chain value is worked out.
  void insert(const AuditRow& row) {
    auto stmt = db().prepare(
        "INSERT INTO agent_audit_log (id, timestamp, agent_id, session_id, action, entry_id, "
        "fields_accessed, "
        "purpose, approval_method, approved_by, result, process_info, ip_source, prev_hash) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    ASSERT_TRUE(stmt.has_value());
    // Fourteen values in the order of the column list; a new column needs its place in the SQL, in
    // this array and in both counts.
    const std::array<const agent::testing::Stored*, 14> values = {
        &row.id,       &row.timestamp,       &row.agent_id,  &row.session_id,      &row.action,
        &row.entry_id, &row.fields_accessed, &row.purpose,   &row.approval_method, &row.approved_by,
        &row.result,   &row.process_info,    &row.ip_source, &row.prev_hash};
    for (int i = 0; i < 14; ++i)
      agent::testing::bind_stored(*stmt, i + 1, *values[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(stmt->run().has_value());
  }

  void register_agent(std::string_view id, std::string_view name, std::int64_t created_at) {
    // The qualifier is needed because the member of the same name hides the free function inside
    // the class.
    app::register_agent(state_, id, name, created_at);
  }

  // Row 1: Helper on Bank, 1 h ago, with a chain value and an ip_source; row 2: Other on
  // Mail, 3 h ago; row 3: Helper on no entry, 30 h ago.
  void three_rows() {
    // Other is left out of the agents table on purpose of the UUID cases: its audit row must be
    // found although no such agent is registered.
    register_agent(kHelper, "Helper", 1);
    // Fields not set here keep the AuditRow defaults, among them the action "read" and a fixed
    // session id; purpose and the approval fields stay null.
    AuditRow a;
    a.id = text(row_id(1));
    a.timestamp = integer(kNow - kHour);
    a.agent_id = text(std::string(kHelper));
    a.entry_id = text(bank_);
    a.fields_accessed = text("password");
    a.result = text("ok");
    a.ip_source = text("127.0.0.1");
    // The leading zero byte and 0x0f show that each byte becomes two hex digits: the result must
    // be 00ab0f, not ab0f or abf.
    a.prev_hash = blob({0x00, 0xab, 0x0f});
    insert(a);
    AuditRow b;
    b.id = text(row_id(2));
    b.timestamp = integer(kNow - 3 * kHour);
    b.agent_id = text(std::string(kOther));
    b.entry_id = text(mail_);
    // The comma and the quotes make the CSV export quote this field and double the quotes inside
    // it.
    b.action = text("totp, \"now\"");
    insert(b);
    AuditRow c;
    c.id = text(row_id(3));
    c.timestamp = integer(kNow - 30 * kHour);
    c.agent_id = text(std::string(kHelper));
    c.action = text("list");
    insert(c);
  }

  // Keeps the order of the answer, so comparing the lists checks the sorting as well as the
  // selection. A row without an id throws.
  static std::vector<std::string> ids_of(const json& rows) {
    std::vector<std::string> out;
    for (const json& row : rows) out.push_back(row.at("id").get<std::string>());
    return out;
  }

  // Declared first and so destroyed last: the vault held by state_ is gone before its folder is
  // removed. The clocks likewise come before state_, because the open vault points to them.
  kitewharf::testing::TempDir dir_{"kw-agent-audit-commands-"};
  ManualClock wall_{kNow - 10 * kHour};  // entries are created before the audit rows
  ManualClock idle_{0};
  AppState state_;
  // Runs every task inline, which makes each command finish inside invoke_handler.
  Dispatcher dispatcher_{state_, [](std::function<void()> task) { task(); }};
  std::string bank_;
  std::string mail_;
};

TEST_F(AgentAuditCommands, QueryFiltersByAgentEntryAgeAndLimit) {
  three_rows();
  // The since bound counts back from this clock. Left at kNow - 10 h, "since 2 hours" would reach
  // back to kNow - 12 h and let in row 2 as well.
  wall_.set_ms(kNow);
  struct Case {
    const char* name;
    json args;
    std::vector<int> rows;
  };
  // Since 2 hours puts the bound at kNow - 7,200,000, which keeps row 1 and drops row 2 at 3
  // hours. Since 0 becomes 1 hour, and row 1 lies exactly on that bound, so the bound is
  // inclusive. 2^62 hours do not fit in 64 bits as milliseconds and must still give all rows.
  // Helper together with "mail" matches no row, which is an empty list and not an error.
  const std::vector<Case> cases = {
      {"no arguments", json::object(), {1, 2, 3}},
      {"all null",
       {{"agent", nullptr}, {"entry", nullptr}, {"sinceHours", nullptr}, {"limit", nullptr}},
       {1, 2, 3}},
      {"limit 2", {{"limit", 2}}, {1, 2}},
      {"limit 0 counts as 1", {{"limit", 0}}, {1}},
      {"since 2 hours", {{"sinceHours", 2}}, {1}},
      {"since 0 counts as 1 hour", {{"sinceHours", 0}}, {1}},
      {"since beyond the epoch", {{"sinceHours", std::uint64_t{1} << 62}}, {1, 2, 3}},
      {"agent by name, trimmed, any case", {{"agent", "  hELPER "}}, {1, 3}},
      {"agent by UUID, unchecked", {{"agent", std::string(kOther)}}, {2}},
      {"blank agent filters nothing", {{"agent", "   "}}, {1, 2, 3}},
      {"entry by title part", {{"entry", "bank"}}, {1}},
      {"entry by UUID", {{"entry", mail_}}, {2}},
      {"agent and entry together", {{"agent", "Helper"}, {"entry", "mail"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    for (int n : c.rows) expected.push_back(row_id(n));
    EXPECT_EQ(ids_of(ok("query_agent_audit", c.args)), expected);
  }

  // One full row: members in order, the chain value in hex, ip_source left out.
  EXPECT_EQ(answer_text("query_agent_audit", {{"limit", 1}}),
            "[{\"id\":\"" + row_id(1) + "\",\"timestamp\":" + std::to_string(kNow - kHour) +
                ",\"agent_id\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\"session_id\":"
                "\"16fd2706-8baf-433b-82eb-8c7fada847da\",\"action\":\"read\",\"entry_id\":\"" +
                bank_ +
                "\",\"fields_accessed\":\"password\",\"purpose\":null,\"approval_method\":null,"
                "\"approved_by\":null,\"result\":\"ok\",\"process_info\":null,\"prev_hash\":\"00ab0f\"}]");
}

TEST_F(AgentAuditCommands, UnresolvableFiltersFailBeforeTheQuery) {
  three_rows();
  wall_.set_ms(kNow);
  struct Case {
    json args;
    std::string error;
  };
  // The error carries the trimmed filter, "nobody". The letter A occurs in both Bank Login and
  // Mail account, hence two matches. When both filters fail, the agent's error is the one
  // reported, so the agent is resolved first.
  const std::vector<Case> cases = {
      {{{"agent", " nobody "}}, "agent not found: nobody"},
      {{{"entry", "paypal"}}, "entry not found: paypal"},
      {{{"entry", "A"}}, "entry filter is ambiguous (2 matches). Please use entry UUID."},
      {{{"agent", "nobody"}, {"entry", "paypal"}}, "agent not found: nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(fail("query_agent_audit", c.args), c.error);
    // The same filters go through the export with a valid path and format, so only the filter can
    // be what fails.
    json export_args = c.args;
    export_args["outputPath"] = (dir_.path() / "out.json").string();
    export_args["format"] = "json";
    EXPECT_EQ(fail("export_agent_audit", export_args), c.error);
  }
  // The filters are resolved before the output is opened, so a failed lookup leaves no file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.json"));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(AgentAuditCommands, ExportWritesTheChosenFormatAndCountsRows) {
  three_rows();
  wall_.set_ms(kNow);
  const auto csv_path = dir_.path() / "audit.csv";
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the export replaces it.
  std::ofstream(csv_path) << "old content that must be replaced\n";
  // Four hours take in rows 1 and 2 but not row 3 at 30 hours, hence the count 2. The format is
  // accepted with blanks around it and in capitals.
  EXPECT_EQ(
      ok("export_agent_audit", {{"outputPath", csv_path.string()}, {"format", " CSV "}, {"sinceHours", 4}}),
      json(2));
  // Unlike the list, the export has an ip_source column. Null fields become empty ones: row 2 ends
  // in eight commas for the eight null columns after its entry id.
  EXPECT_EQ(read_file(csv_path),
            "id,timestamp,agent_id,session_id,action,entry_id,fields_accessed,purpose,approval_method,"
            "approved_by,result,process_info,ip_source,prev_hash\n" +
                row_id(1) + "," + std::to_string(kNow - kHour) +
                ",7c9e6679-7425-40de-944b-e07fc1f90ae7,16fd2706-8baf-433b-82eb-8c7fada847da,read," + bank_ +
                ",password,,,,ok,,127.0.0.1,00ab0f\n" + row_id(2) + "," + std::to_string(kNow - 3 * kHour) +
                "," + std::string(kOther) + ",16fd2706-8baf-433b-82eb-8c7fada847da,\"totp, \"\"now\"\"\"," +
                mail_ + ",,,,,,,,\n");

  const auto json_path = dir_.path() / "audit.json";
  EXPECT_EQ(
      ok("export_agent_audit", {{"outputPath", json_path.string()}, {"format", "Json"}, {"agent", "helper"}}),
      json(2));
  // The raw text is kept because parsing would lose the indentation checked next.
  const std::string written = read_file(json_path);
  EXPECT_EQ(written.substr(0, 10), "[\n  {\n    ");  // two blanks per level
  const json rows = json::parse(written);
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{row_id(1), row_id(3)}));
  EXPECT_EQ(rows[0].at("ip_source"), "127.0.0.1");
  // A null value is written as a member and not left out; at() would throw if it were missing.
  EXPECT_EQ(rows[1].at("prev_hash"), nullptr);

  const auto single_path = dir_.path() / "single.json";
  // A limit of 0 must still write Other's one row and not an empty export.
  EXPECT_EQ(ok("export_agent_audit", {{"outputPath", single_path.string()},
                                      {"format", "json"},
                                      {"agent", std::string(kOther)},
                                      {"limit", 0}}),
            json(1));
}

TEST_F(AgentAuditCommands, ExportFailuresNameTheirStep) {
  three_rows();
  wall_.set_ms(kNow);
  // The message shows the format as it was compared, trimmed and in lower case: " XML " is
  // reported as xml.
  EXPECT_EQ(
      fail("export_agent_audit", {{"outputPath", (dir_.path() / "a.xml").string()}, {"format", " XML "}}),
      "invalid format: xml (valid: json, csv)");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a.xml"));
  // The parent folder does not exist and the export must not create it. The text after the prefix
  // is the system's own message for a missing path.
  EXPECT_EQ(fail("export_agent_audit",
                 {{"outputPath", (dir_.path() / "missing" / "a.csv").string()}, {"format", "csv"}}),
            "write export file: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
}

TEST_F(AgentAuditCommands, AlertsCoverTheRequestedWindow) {
  register_agent(kHelper, "Helper", 1);
  // Twenty reads of Bank by Helper, one second apart, ten minutes ago: a read burst and a
  // first access. One read of Mail by Other at 22:00 UTC the evening before: off hours and a
  // first access. One delete 30 hours ago, before the default window.
  for (int i = 0; i < 20; ++i) {
    AuditRow row;
    row.id = text(row_id(10 + i));
    // The reads run from kNow - 600,000 to kNow - 581,000, a span of 19 seconds. Twenty of them
    // just reach the count for a read burst.
    row.timestamp = integer(kNow - 600'000 + i * 1000);
    row.agent_id = text(std::string(kHelper));
    row.entry_id = text(bank_);
    insert(row);
  }
  AuditRow late;
  late.id = text(row_id(50));
  // Twelve noon less 14 hours is 22:00 the day before: inside the default window of 24 hours,
  // outside a window of one.
  late.timestamp = integer(kNow - 14 * kHour);
  late.agent_id = text(std::string(kOther));
  late.entry_id = text(mail_);
  late.action = text("get");
  insert(late);
  wall_.set_ms(kNow);

  struct Case {
    json args;
    std::vector<std::string> codes;
  };
  // Newest first, the burst leads because it is dated by its twentieth read. The last two alerts
  // come from the same row and share its time, so limit 3 cuts between them. A window of 0 hours
  // acts as 1 and drops the late row; 2^62 hours must not wrap round to a short window.
  const std::vector<Case> cases = {
      {json::object(),
       {"burst_read", "first_time_entry_access", "off_hours_access", "first_time_entry_access"}},
      {{{"lastHours", nullptr}, {"limit", nullptr}},
       {"burst_read", "first_time_entry_access", "off_hours_access", "first_time_entry_access"}},
      {{{"lastHours", 1}}, {"burst_read", "first_time_entry_access"}},
      {{{"lastHours", 0}}, {"burst_read", "first_time_entry_access"}},
      {{{"lastHours", std::uint64_t{1} << 62}},
       {"burst_read", "first_time_entry_access", "off_hours_access", "first_time_entry_access"}},
      {{{"limit", 0}}, {"burst_read"}},
      {{{"limit", 3}}, {"burst_read", "first_time_entry_access", "off_hours_access"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    std::vector<std::string> codes;
    for (const json& alert : ok("list_agent_audit_alerts", c.args)) codes.push_back(alert.at("code"));
    EXPECT_EQ(codes, c.codes);
  }
  // A burst covers many rows, so entry_id and event_id are null, and the timestamp is that of the
  // last read, 19 seconds after the first. The message names the agent by UUID although a name is
  // registered.
  EXPECT_EQ(answer_text("list_agent_audit_alerts", {{"limit", 1}}),
            "[{\"code\":\"burst_read\",\"severity\":\"high\",\"message\":\"agent " + std::string(kHelper) +
                " performed 20 sensitive reads within 300 seconds\",\"timestamp\":" +
                std::to_string(kNow - 600'000 + 19'000) + ",\"agent_id\":\"" + std::string(kHelper) +
                "\",\"entry_id\":null,\"event_id\":null}]");
}

TEST_F(AgentAuditCommands, LockedVaultRefusesEveryAuditCommand) {
  // Dropping the contents puts the session in the state of a locked vault, while the dispatcher
  // and its commands stay as they were.
  state_.session.lock().contents().reset();
  EXPECT_EQ(fail("query_agent_audit"), "Vault is locked");
  // Path and format are valid here, so the refusal can only come from the session check.
  EXPECT_EQ(fail("export_agent_audit", {{"outputPath", (dir_.path() / "x.csv").string()}, {"format", "csv"}}),
            "Vault is locked");
  EXPECT_EQ(fail("list_agent_audit_alerts"), "Vault is locked");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x.csv"));
}

// A restore writes the backup's agents without names (backups carry none). Filtering the
// audit by name then still works: the restored agents are listed without a name, so a name
// finds only agents registered since, and their UUIDs still filter.
TEST(AgentAuditAfterRestore, FiltersByNameAndUuid) {
  kitewharf::testing::TempDir dir("kw-agent-audit-restore-");
  AppState state;
  Dispatcher dispatcher{state, [](std::function<void()> task) { task(); }};
  AuthPlaces auth;
  // Cheap parameters for both the vault password and the backup passphrase keep the key
  // derivations of this test short.
  auth.kdf = vault::testing::cheap_kdf_params();
  auth.backup_kdf = vault::testing::cheap_kdf_params();
  add_all_commands(dispatcher, CommandPlaces{SettingsPlaces{std::nullopt}, {}, std::move(auth)});
  auto call = [&](std::string name, json args) {
    CommandAnswer answer;
    EXPECT_TRUE(dispatcher.invoke_handler(
        CommandCall{name, CommandPayload(std::move(args)), [&](CommandAnswer a) { answer = std::move(a); }}));
    return answer;
  };

  const std::string home = (dir.path() / "vault").string();
  const CommandAnswer created = call("create_vault", {{"path", home}, {"password", "agent password"}});
  ASSERT_TRUE(created.ok) << created.json;
  register_agent(state, kHelper, "Helper", 1);
  const std::string backup = (dir.path() / "vault.kwbak").string();
  // The backup needs the recovery key, which the create_vault answer carries in its hex member.
  const CommandAnswer exported =
      call("export_backup", {{"outputFilePath", backup},
                             {"backupPassphrase", "backup phrase"},
                             {"recoveryKeyInput", json::parse(created.json)["hex"]}});
  ASSERT_TRUE(exported.ok) << exported.json;
  // Restores into a new folder with a new password. The calls after this one work on the restored
  // vault, which is now the one in the session.
  const CommandAnswer restored = call("restore_vault", {{"path", (dir.path() / "restored").string()},
                                                        {"password", "restored password"},
                                                        {"backupFilePath", backup},
                                                        {"backupPassphrase", "backup phrase"},
                                                        {"securityMode", true}});
  ASSERT_TRUE(restored.ok) << restored.json;

  // An agent registered after the restore, with one audit row.
  register_agent(state, kOther, "Fresh Agent", 2);
  {
    // The block ends the guard before the next command, which takes the session lock itself.
    auto guard = state.session.lock();
    agent::AuditAppend row;
    row.agent_id = *parse_uuid_text(kOther);
    row.action = "read";
    row.result = "ok";
    ASSERT_TRUE(agent::append_audit_entry(guard.contents()->vault().db, row, system_clock(), os_random()));
  }

  // The first filter fails because the restored Helper has no name to match. Its UUID skips the
  // name lookup, so the second query succeeds and is merely empty, as no audit row was written for
  // that agent.
  const CommandAnswer by_old_name = call("query_agent_audit", {{"agent", "Helper"}});
  EXPECT_FALSE(by_old_name.ok);
  EXPECT_EQ(by_old_name.json, R"("agent not found: Helper")");
  EXPECT_EQ(call("query_agent_audit", {{"agent", std::string(kHelper)}}).json, "[]");
  const CommandAnswer by_name = call("query_agent_audit", {{"agent", " fresh agent "}});
  ASSERT_TRUE(by_name.ok) << by_name.json;
  const json rows = json::parse(by_name.json);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].at("agent_id"), kOther);
  const std::string out = (dir.path() / "audit.csv").string();
  const CommandAnswer written =
      call("export_agent_audit", {{"outputPath", out}, {"format", "csv"}, {"agent", "Fresh Agent"}});
  EXPECT_TRUE(written.ok) << written.json;
  EXPECT_EQ(written.json, "1");
}

}  // namespace
}  // namespace kitewharf::app
