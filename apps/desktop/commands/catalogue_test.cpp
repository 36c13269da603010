// The command catalogue through the dispatcher, the argument and result records, and the
// sync command errors.
#include "apps/desktop/commands/catalogue.h"

#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "apps/desktop/commands/command_records.h"
#include "apps/desktop/commands/p2p_sync.h"
#include "apps/desktop/commands/sync_errors.h"

namespace kitewharf::app {
namespace {

// Checks the command layer with tables of expected values. The first two tests compare the
// catalogue with fixed totals and with what the program registers in its dispatcher. The fixture
// then puts a probe body behind each catalogue command and sends calls through invoke_handler,
// draining a local task queue, so a row sees either the probe's result or the argument error. The
// last two tests call the record writers and the sync error classifier directly. Texts are
// compared exactly, so a changed argument type, result member or error wording needs its row
// changed too.
TEST(Catalogue, CountsKindsAndRules) {
  // Must refer to the same table that find_command_info searches: the address comparison in the
  // loop would fail on copied elements.
  const auto all = command_catalogue();
  ASSERT_EQ(all.size(), 75u);
  std::set<std::string_view> names;
  int sync = 0, guarded = 0, presence = 0, own = 0, none = 0;
  for (const CommandInfo& info : all) {
    names.insert(info.name);
    EXPECT_EQ(find_command_info(info.name), &info);
    // Each comparison adds 0 or 1, so one pass fills all the counters.
    sync += info.kind == CommandKind::Sync;
    guarded += info.rule == SessionRule::Guarded;
    presence += info.rule == SessionRule::Presence;
    own += info.rule == SessionRule::Own;
    none += info.rule == SessionRule::None;
  }
  // A repeated name would collapse in the set, so 75 here as well as in the size check proves the
  // names distinct.
  EXPECT_EQ(names.size(), 75u);
  EXPECT_EQ(sync, 48);
  // The rule totals cover the whole table: 29 + 24 + 2 + 20 = 75. Moving a command from one rule
  // to another changes two of them. The 48 sync commands are counted separately, by kind, and
  // leave 27 of another kind.
  EXPECT_EQ(guarded, 29);
  EXPECT_EQ(presence, 24);
  EXPECT_EQ(own, 2);
  EXPECT_EQ(none, 20);
  // Lookup is exact: neither a different case nor a trailing space finds a command.
  EXPECT_EQ(find_command_info("Lock"), nullptr);
  EXPECT_EQ(find_command_info("lock "), nullptr);
}

// The program's dispatcher holds exactly the built groups, each command with its catalogue kind.
TEST(Catalogue, ProgramRegistersTheBuiltGroups) {
  AppState state;
  // The task runner drops whatever it is given; this test only asks what is registered and invokes
  // no command.
  Dispatcher dispatcher(state, [](std::function<void()>) {});
  add_all_commands(dispatcher, CommandPlaces{SettingsPlaces{std::nullopt}, EntryToolPlaces{}});
  std::size_t expected = 0;
  for (const CommandInfo& info : command_catalogue()) {
    // Kept by hand: when add_all_commands gains a group, it has to be added here, or its commands
    // are known to the dispatcher while `built` is still false.
    const bool built = info.group == CommandGroup::Settings || info.group == CommandGroup::Entries ||
                       info.group == CommandGroup::EntryTools || info.group == CommandGroup::Trash ||
                       info.group == CommandGroup::VaultLifecycle ||
                       info.group == CommandGroup::DevicePairing || info.group == CommandGroup::RelaySync ||
                       info.group == CommandGroup::SecurityChecks || info.group == CommandGroup::AgentAudit ||
                       info.group == CommandGroup::P2pSync;
    // No clipboard is passed in the places above, and this command is expected to stay
    // unregistered then, even though the rest of its group is present.
    const bool needs_clipboard = info.name == "copy_password";
    SCOPED_TRACE(std::string(info.name));
    EXPECT_EQ(dispatcher.knows(info.name), built && !needs_clipboard);
    expected += built && !needs_clipboard;
  }
  // The loop only asks about catalogue names, so the total is what would reveal a registered
  // command that the catalogue does not list.
  EXPECT_EQ(dispatcher.command_count(), expected);
}

// Every catalogue command with a probe body: what reaches the body and what argument reading
// refuses, through invoke_handler.
class CatalogueArguments : public ::testing::Test {
 protected:
  // Tasks handed to the runner are queued instead of run, which lets run() execute them on the
  // test's own thread at a known moment.
  CatalogueArguments()
      : dispatcher_(state_, [this](std::function<void()> t) { tasks_.push_back(std::move(t)); }) {
    for (const CommandInfo& info : command_catalogue()) {
      // One body serves all commands and branches on the name. Declared arguments are checked
      // before it is entered: get_entry reads nothing here, yet its bad calls are expected to be
      // refused. That is also why the records below are dereferenced without a check.
      add_catalogue_command(dispatcher_, info.name, [](const CommandInput& in) -> CommandOutcome {
        if (in.name == "create_entry")
          return record_json_of_new_entry(*in.args.record("entry", kNewEntryRecord));
        // Echoes the options in field order, so a row shows which values were read and which were
        // defaulted: {"length": 24} comes back as [24,"full",false,"-"].
        if (in.name == "generate_password") {
          const PwgenOptions o = *in.args.record("options", kPwgenOptionsRecord);
          return Json::array({o.length, o.charset, o.exclude_ambiguous, o.separator});
        }
        // Shows only that the arguments were accepted; as JSON text it is "ran" with its quotes.
        return Json("ran");
      });
    }
  }
  // Gives the eight texts in field order, the same order in which the array form of the record is
  // read.
  static Json record_json_of_new_entry(const NewEntry& e) {
    return Json::array({e.title, e.username, e.password, e.url, e.notes, e.totp_secret, e.category, e.tags});
  }
  // Runs one call to its end and returns the answer. If the responder were never called, the
  // default answer (not ok, empty text) would come back, which equals no expected row.
  CommandAnswer run(const std::string& name, nlohmann::json args) {
    CommandAnswer answer;
    EXPECT_TRUE(dispatcher_.invoke_handler(
        CommandCall{name, CommandPayload(std::move(args)), [&](CommandAnswer a) { answer = std::move(a); }}));
    // Must finish before the return, because the responder writes to the local `answer` by
    // reference. Each task is taken off the queue before it runs, so tasks queued meanwhile are
    // picked up by the same loop.
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
    return answer;
  }
  // The declaration order matters: the dispatcher is built from state_ and its runner pushes into
  // tasks_, so both come first and are destroyed after it.
  AppState state_;
  std::deque<std::function<void()>> tasks_;
  Dispatcher dispatcher_;
};

TEST_F(CatalogueArguments, ReadingByTheDeclaredTypes) {
  using nlohmann::json;
  // Builds the expected refusal: the same wording as CommandArgs::invalid, then dump(), since a
  // failure is answered as a JSON string with quotes and escapes.
  auto refused = [](const std::string& key, const std::string& command, const std::string& reason) {
    return CommandAnswer{false,
                         json("invalid args `" + key + "` for command `" + command + "`: " + reason).dump()};
  };
  // The raw string includes the quotes, as the answer holds JSON text and not the bare word.
  const CommandAnswer ran{true, R"("ran")"};
  struct Case {
    const char* name;
    std::string command;
    json args;
    CommandAnswer want;
  };
  // Title and username come from the two-element array; the other six fields keep their empty
  // default.
  const std::string eight = R"(["Mail","ann","","","","","",""])";
  // In the JSON library's brace lists, pairs that start with a text become an object, while
  // {"Mail", "ann"} or {"a", 1} becomes an array. A whole number outside the range is an "invalid
  // value" (70000 exceeds the u16 limit of 65535), a fraction an "invalid type". Null passes for
  // optional arguments and for UpdateEntry fields, but not for defaulted NewEntry fields. In the
  // last row both arguments are bad; the error names port although peer sorts first among the
  // keys, so the command's own argument order decides.
  const Case cases[] = {
      {"get_entry without entryId", "get_entry", json::object(),
       refused("entryId", "get_entry", "command get_entry missing required key entryId")},
      {"entryId as a number",
       "get_entry",
       {{"entryId", 5}},
       refused("entryId", "get_entry", "invalid type: integer `5`, expected a string")},
      {"port 70000",
       "start_p2p_sync",
       {{"port", 70000}},
       refused("port", "start_p2p_sync", "invalid value: integer `70000`, expected u16")},
      {"port 8080.5",
       "start_p2p_sync",
       {{"port", 8080.5}},
       refused("port", "start_p2p_sync", "invalid type: floating point `8080.5`, expected u16")},
      {"port 8080, peer null", "start_p2p_sync", {{"port", 8080}, {"peer", nullptr}}, ran},
      {"NewEntry as an array of one",
       "create_entry",
       {{"entry", {"Mail"}}},
       {true, R"(["Mail","","","","","","",""])"}},
      {"NewEntry as an array of two", "create_entry", {{"entry", {"Mail", "ann"}}}, {true, eight}},
      {"NewEntry with an ignored member",
       "create_entry",
       {{"entry", {{"title", "Mail"}, {"favorite", true}}}},
       {true, R"(["Mail","","","","","","",""])"}},
      {"NewEntry, nine values",
       "create_entry",
       {{"entry", json(std::vector<std::string>(9, "x"))}},
       refused("entry", "create_entry", "invalid length 9, expected struct NewEntry with 8 elements")},
      {"NewEntry, empty array",
       "create_entry",
       {{"entry", json::array()}},
       refused("entry", "create_entry", "invalid length 0, expected struct NewEntry with 8 elements")},
      {"NewEntry without title",
       "create_entry",
       {{"entry", json::object()}},
       refused("entry", "create_entry", "missing field `title`")},
      {"NewEntry username null",
       "create_entry",
       {{"entry", {{"title", "Mail"}, {"username", nullptr}}}},
       refused("entry", "create_entry", "invalid type: null, expected a string")},
      {"NewEntry as a text",
       "create_entry",
       {{"entry", "Mail"}},
       refused("entry", "create_entry", "invalid type: string, expected struct NewEntry")},
      {"update_entry without entry",
       "update_entry",
       {{"entryId", "x"}},
       refused("entry", "update_entry", "command update_entry missing required key entry")},
      {"UpdateEntry with nulls", "update_entry", {{"entryId", "x"}, {"entry", {nullptr, nullptr}}}, ran},
      {"UpdateEntry, nine values",
       "update_entry",
       {{"entryId", "x"}, {"entry", json(std::vector<json>(9, nullptr))}},
       refused("entry", "update_entry", "invalid length 9, expected struct UpdateEntry with 8 elements")},
      {"PwgenOptions defaults",
       "generate_password",
       {{"options", {{"length", 24}}}},
       {true, R"([24,"full",false,"-"])"}},
      {"PwgenOptions array",
       "generate_password",
       {{"options", {5, "words", true, "."}}},
       {true, R"([5,"words",true,"."])"}},
      {"PwgenOptions length -1",
       "generate_password",
       {{"options", {{"length", -1}}}},
       refused("options", "generate_password", "invalid value: integer `-1`, expected u64")},
      {"PwgenOptions length 20.5",
       "generate_password",
       {{"options", {{"length", 20.5}}}},
       refused("options", "generate_password", "invalid type: floating point `20.5`, expected u64")},
      {"PwgenOptions charset null",
       "generate_password",
       {{"options", {{"length", 20}, {"charset", nullptr}}}},
       refused("options", "generate_password", "invalid type: null, expected a string")},
      {"PwgenOptions empty array",
       "generate_password",
       {{"options", json::array()}},
       refused("options", "generate_password",
               "invalid length 0, expected struct PwgenOptions with 4 elements")},
      {"list_recent limit as text",
       "list_recent",
       {{"limit", "5"}},
       refused("limit", "list_recent", "invalid type: string, expected u64")},
      {"list_recent limit -1",
       "list_recent",
       {{"limit", -1}},
       refused("limit", "list_recent", "invalid value: integer `-1`, expected u64")},
      {"list_recent limit null", "list_recent", {{"limit", nullptr}}, ran},
      {"sync_now without relayUrl", "sync_now", json::object(),
       refused("relayUrl", "sync_now", "command sync_now missing required key relayUrl")},
      {"sync_now_with_mode without relayUrl", "sync_now_with_mode", {{"mode", "relay"}}, ran},
      {"restore_vault without both secrets",
       "restore_vault",
       {{"path", "p"}, {"password", "w"}, {"backupFilePath", "b"}, {"securityMode", false}},
       ran},
      {"tags holding a number",
       "search_entries",
       {{"query", "q"}, {"tags", {"a", 1}}},
       refused("tags", "search_entries", "invalid type: integer `1`, expected a string")},
      {"extra and shared-state keys", "get_entry", {{"entryId", "x"}, {"state", 1}, {"entryid", 2}}, ran},
      {"the first bad argument wins",
       "start_p2p_sync",
       {{"port", "1"}, {"peer", 5}},
       refused("port", "start_p2p_sync", "invalid type: string, expected u16")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the ok flag as well as the text, so a refusal cannot pass for a result with the
    // same JSON.
    EXPECT_EQ(run(c.command, c.args), c.want);
  }
}

// Compares whole texts, not parsed JSON, so member order, spacing, escapes and left-out optional
// members all count.
TEST(CommandRecords, ResultRecordsAreWrittenByteExact) {
  // Records are filled by position in their declaration order, which may differ from the written
  // order: P2pStatus takes `running` last but writes it first. Optional members without a value
  // vanish instead of becoming null, while an empty list stays as []. In the EntryView row the
  // quote, the backslash and the control character 1 are escaped, and é stays as UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {serialize_backup_reminder_status({true, std::nullopt, std::nullopt}), R"({"needs_backup":true})"},
      {serialize_backup_reminder_status({false, 1700000000000, 3}),
       R"({"needs_backup":false,"last_backup_ms":1700000000000,"days_since_backup":3})"},
      {serialize_pairing_session_status({"waiting_client", "s1", std::nullopt, std::nullopt}),
       R"({"status":"waiting_client","session_id":"s1"})"},
      {serialize_pairing_session_status({"completed", "s1", "d", std::vector<std::string>{"a", "b"}}),
       R"({"status":"completed","session_id":"s1","client_device_id":"d","sas_words":["a","b"]})"},
      {serialize_restore_result({3, 2, "normal", false, std::nullopt}),
       R"({"entries_recovered":3,"devices_restored":2,"mode":"normal","forced_rekey":false})"},
      {serialize_restore_result({3, 1, "security", true, RecoveryKeyInfo{"w1 w2", "ab"}}),
       R"({"entries_recovered":3,"devices_restored":1,"mode":"security","forced_rekey":true,)"
       R"("new_recovery_key":{"mnemonic":"w1 w2","hex":"ab"}})"},
      {serialize_recovery_key_info({"w", "00"}), R"({"mnemonic":"w","hex":"00"})"},
      {serialize_backup_result({512, 9}), R"({"bytes_written":512,"last_backup_ms":9})"},
      {serialize_biometric_status({false}), R"({"configured":false})"},
      {serialize_pairing_session_info({"https://r", "s", "code", "12345678", 5}),
       R"({"relay_url":"https://r","session_id":"s","session_code":"code","pin":"12345678","expires_at_ms":5})"},
      {serialize_pairing_join_info({"j", "https://r", "s", {"a"}, 7}),
       R"({"join_id":"j","relay_url":"https://r","session_id":"s","sas_words":["a"],"expires_at_ms":7})"},
      {serialize_join_vault_result({"v", "d", 4}), R"({"vault_id":"v","device_id":"d","entries_synced":4})"},
      {serialize_import_result({2, 1, {}}), R"({"imported":2,"skipped":1,"errors":[]})"},
      {serialize_totp_code({"012345", 7, 30}), R"({"code":"012345","remaining_seconds":7,"period":30})"},
      {serialize_entry_view({"ID", "T\"\\\x01é", "", "", "", "", "", "", "", true}),
       R"({"id":"ID","title":"T\"\\\u0001é","username":"","password":"","url":"","notes":"",)"
       R"("totp_secret":"","category":"","tags":"","favorite":true})"},
      {to_json_text(record_json(P2pStatus{
           "12D3", {"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/udp/2/quic-v1"}, {"peerA"}, "unknown", 3, true})),
       R"({"running":true,"local_peer_id":"12D3","listen_addrs":["/ip4/127.0.0.1/tcp/1",)"
       R"("/ip4/127.0.0.1/udp/2/quic-v1"],"connected_peers":["peerA"],"nat_status":"unknown","sync_count":3})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(SyncErrors, ClassificationTable) {
  // The normal form, lower case with hyphens. Rows that give the same id in upper case or without
  // hyphens still expect this text.
  const std::string signer = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // There is no column for join_required, because the loop derives it from the code.
  struct Case {
    std::string message;
    std::string code;
    std::string category;
    std::optional<std::string> signer_id;
  };
  const std::string join = "SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER";
  // The rows also fix precedence. UNREACHABLE wins although another marker stands before it, and a
  // bracketed health marker wins over the untrusted-node phrase. Markers are case-sensitive, the
  // phrases are not. A signer message needs "is not trusted locally" to ask for a join; the id is
  // extra, so "signer:" with a colon or the word "someone" still gives the join code, only without
  // an id.
  const Case cases[] = {
      {"sync: [RELAY_HEALTH_BAD_STATUS] status down", "SYNC_RELAY_HEALTH_BAD_STATUS", "relay_health", {}},
      {"[RELAY_HEALTH_PROTOCOL_MISMATCH] then [RELAY_HEALTH_UNREACHABLE]",
       "SYNC_RELAY_HEALTH_UNREACHABLE",
       "relay_health",
       {}},
      {"[RELAY_HEALTH_INVALID_RESPONSE] relay node is untrusted",
       "SYNC_RELAY_HEALTH_INVALID_RESPONSE",
       "relay_health",
       {}},
      {"[relay_health_bad_status] x", "SYNC_FAILED", "sync_runtime", {}},
      {"push ops: Relay Node Is Untrusted", "SYNC_RELAY_UNTRUSTED_NODE", "relay_trust", {}},
      {"该relay节点不可信", "SYNC_RELAY_UNTRUSTED_NODE", "relay_trust", {}},
      {"sync: invalid header: snapshot signer 67E55044-10B1-426F-9247-BB680E5FE0C8 is not trusted locally",
       join, "sync_admission", signer},
      {"Snapshot Signer   (" + signer + "). is not trusted locally", join, "sync_admission", signer},
      {"snapshot signer {" + signer + "} is not trusted locally", join, "sync_admission", signer},
      {"snapshot signer 67e5504410b1426f9247bb680e5fe0c8 is not trusted locally", join, "sync_admission",
       signer},
      {"snapshot signer:" + signer + " is not trusted locally", join, "sync_admission", {}},
      {"snapshot signer someone is not trusted locally", join, "sync_admission", {}},
      {"snapshot signer " + signer + " is unknown", "SYNC_FAILED", "sync_runtime", {}},
      {"Vault is locked", "SYNC_FAILED", "sync_runtime", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const SyncCommandError e = classify_sync_error(c.message);
    // The message stays as it came in, even where the signer id taken from it is normalised.
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.error_code, c.code);
    EXPECT_EQ(e.error_category, c.category);
    // Joining is asked for with exactly one code, and the flag must be false for all other rows.
    EXPECT_EQ(e.join_required, c.code == join);
    EXPECT_EQ(e.signer_id, c.signer_id);
  }
  // Without a signer the signer_id member is left out, not written as null.
  EXPECT_EQ(serialize_sync_command_error(generic_sync_error("Vault is locked")).dump(),
            R"({"error_category":"sync_runtime","error_code":"SYNC_FAILED","join_required":false,)"
            R"("message":"Vault is locked"})");
  // With a signer the id appears twice: inside the unchanged message and as its own member.
  EXPECT_EQ(serialize_sync_command_error(
                classify_sync_error("snapshot signer " + signer + " is not trusted locally"))
                .dump(),
            R"({"error_category":"sync_admission","error_code":")" + join +
                R"(","join_required":true,"message":"snapshot signer )" + signer +
                R"( is not trusted locally","signer_id":")" + signer + R"("})");
  // Strips punctuation from both ends only; the dot between x and y stays.
  EXPECT_EQ(trim_sync_punctuation("\"({x.y})\","), "x.y");
  // Text made only of punctuation trims to nothing.
  EXPECT_EQ(trim_sync_punctuation("..."), "");
}

}  // namespace
}  // namespace kitewharf::app
