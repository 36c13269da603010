// The settings commands on a real vault, and the desktop configuration file.
#include "apps/desktop/commands/settings.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/config/persisted_config.h"
#include "core/relay/testing/relay_double.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

namespace fs = std::filesystem;

// Runs the settings commands against a temporary folder, with a manual clock and a dispatcher that
// executes tasks inline, so run() has its answer when the handler returns. The slot starts empty;
// a test that needs a vault calls open_vault first.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() : dispatcher_(state_, [](std::function<void()> task) { task(); }) {
    add_settings_commands(dispatcher_, SettingsPlaces{config_file()});
  }
  // Only names the path. Neither the folders nor the file exist until a test creates them, which
  // lets a test check that a command wrote nothing.
  fs::path config_file() const { return dir_.path() / "config" / "kitewharf" / "config.json"; }

  // Emplacing replaces whatever session the slot held, so a second call with another name switches
  // vaults. The search index stays empty because the settings commands do not search.
  void open_vault(const std::string& name = "vault") {
    vault::VaultServices services;
    services.monotonic = &clock_;
    auto vault = vault::testing::make_vault(dir_.path() / name, services);
    state_.session.lock().contents().emplace(std::move(vault), search::SearchIndex{}, dir_.path() / name);
  }
  // The lock is released before the caller uses the reference, so it is valid only while this
  // session stays in the slot.
  vault::Vault& vault() { return state_.session.lock().contents()->vault(); }

  CommandAnswer run(std::string name, nlohmann::json args = nlohmann::json::object()) {
    CommandAnswer answer;
    EXPECT_TRUE(dispatcher_.invoke_handler(CommandCall{std::move(name), CommandPayload(std::move(args)),
                                                       [&](CommandAnswer a) { answer = std::move(a); }}));
    return answer;
  }

  // The folder and the clock are declared before the state, so they outlive the vault that uses
  // them; the dispatcher refers to the state and is destroyed first.
  kitewharf::testing::TempDir dir_{"kw-settings-"};
  ManualClock clock_{1'000};
  AppState state_;
  Dispatcher dispatcher_;
};

// What a successful command without a value answers.
const CommandAnswer kNull{true, "null"};

TEST_F(SettingsCommands, WithoutVault) {
  EXPECT_EQ(run("get_settings"), (CommandAnswer{true, R"({"relay_url":"","lock_timeout_secs":300})"}));
  EXPECT_EQ(run("get_last_vault_path"), (CommandAnswer{true, R"("")"}));
  EXPECT_EQ(run("remember_vault_path_access", {{"path", "/somewhere"}}), kNull);
  // Remembering a path succeeds without creating the configuration file.
  EXPECT_FALSE(fs::exists(config_file()));
  // The setters get valid arguments, because they check the argument before the slot and would
  // otherwise fail for a different reason. save_relay_url is left out since it contacts a relay
  // before it looks at the slot.
  const std::pair<const char*, nlohmann::json> presence[] = {
      {"get_vault_path", nlohmann::json::object()},
      {"get_device_id", nlohmann::json::object()},
      {"get_relay_url", nlohmann::json::object()},
      {"get_auto_relay_sync", nlohmann::json::object()},
      {"set_auto_relay_sync", {{"enabled", true}}},
      {"get_auto_relay_sync_interval_secs", nlohmann::json::object()},
      {"set_auto_relay_sync_interval_secs", {{"secs", 45}}},
      {"get_p2p_enabled", nlohmann::json::object()},
      {"set_p2p_enabled", {{"enabled", true}}},
  };
  for (const auto& [name, args] : presence) {
    SCOPED_TRACE(name);
    // Answers are JSON text, so the error is expected with its quotes.
    EXPECT_EQ(run(name, args), (CommandAnswer{false, R"("Vault is locked")"}));
  }
}

TEST_F(SettingsCommands, NewVaultDefaultsFlagsAndPathsWithoutTouchingTheActivityTime) {
  open_vault();
  const auto activity = state_.session.lock().contents()->last_activity();
  // One second short of the 300 s inactivity limit. The later step of 10 s brings the idle time to
  // 309 s, where a guarded command would drop the session but these still answer.
  clock_.advance(std::chrono::seconds(299));
  EXPECT_EQ(run("get_relay_url"), (CommandAnswer{true, R"("")"}));
  EXPECT_EQ(run("get_auto_relay_sync"), (CommandAnswer{true, "false"}));
  EXPECT_EQ(run("get_p2p_enabled"), (CommandAnswer{true, "false"}));
  // Nothing has been stored yet, so this is the fallback value.
  EXPECT_EQ(run("get_auto_relay_sync_interval_secs"), (CommandAnswer{true, "60"}));
  EXPECT_EQ(run("get_vault_path"),
            (CommandAnswer{true, nlohmann::json((dir_.path() / "vault").string()).dump()}));
  EXPECT_EQ(run("get_device_id"),
            (CommandAnswer{true, nlohmann::json(vault().device_id.to_string()).dump()}));

  EXPECT_EQ(run("set_auto_relay_sync", {{"enabled", true}}), kNull);
  EXPECT_EQ(run("set_p2p_enabled", {{"enabled", true}}), kNull);
  EXPECT_EQ(run("get_auto_relay_sync"), (CommandAnswer{true, "true"}));
  EXPECT_EQ(run("get_p2p_enabled"), (CommandAnswer{true, "true"}));
  EXPECT_EQ(run("set_p2p_enabled", {{"enabled", false}}), kNull);
  EXPECT_EQ(run("get_p2p_enabled"), (CommandAnswer{true, "false"}));
  // Stored directly with a trailing slash, which is gone when the command reads the URL back.
  ASSERT_TRUE(vault::store_relay_url(vault(), "https://relay.example/"));
  EXPECT_EQ(run("get_relay_url"), (CommandAnswer{true, R"("https://relay.example")"}));

  // The presence rule neither checks nor refreshes the session's idle time.
  EXPECT_EQ(state_.session.lock().contents()->last_activity(), activity);
  clock_.advance(std::chrono::seconds(10));
  EXPECT_EQ(run("get_p2p_enabled"), (CommandAnswer{true, "false"}));
  EXPECT_EQ(state_.session.lock().contents()->last_activity(), activity);
}

TEST_F(SettingsCommands, IntervalIsClampedWhenStoredAndWhenRead) {
  open_vault();
  // Pairs of seconds sent and seconds answered, on and just beyond both limits. 31 comes back
  // unchanged, which shows that values inside the range are not rounded.
  const std::pair<std::uint32_t, std::string> stored[] = {
      {0, "30"}, {30, "30"}, {31, "31"}, {86400, "86400"}, {86401, "86400"}, {4294967295u, "86400"}};
  for (const auto& [secs, want] : stored) {
    SCOPED_TRACE(secs);
    EXPECT_EQ(run("set_auto_relay_sync_interval_secs", {{"secs", secs}}), kNull);
    EXPECT_EQ(run("get_auto_relay_sync_interval_secs"), (CommandAnswer{true, want}));
  }
  // Raw stored texts, including ones the setter would not write. A text that parses as an unsigned
  // 32-bit number is clamped, so 5 gives 30 and 4294967295 gives 86400. One that does not parse
  // gives 60: 4294967296 is one too large, and -5 is not raised to 30.
  const std::pair<const char*, const char*> read[] = {
      {"abc", "60"},           {"5", "30"},          {"+45", "45"}, {"86401", "86400"},
      {"4294967295", "86400"}, {"4294967296", "60"}, {"", "60"},    {"-5", "60"}};
  for (const auto& [text, want] : read) {
    SCOPED_TRACE(text);
    // Writes the row directly, since the setter would clamp the value and hide what the read does.
    ASSERT_TRUE(vault::store_meta_text(vault().db, vault::kMetaAutoRelaySyncInterval, text));
    EXPECT_EQ(run("get_auto_relay_sync_interval_secs"), (CommandAnswer{true, want}));
  }
}

TEST_F(SettingsCommands, PoisonedSlotFailsPresenceCommandsOnly) {
  open_vault();
  // The exception leaves the block while the guard is alive, and that poisons the slot. The
  // session is still inside, so the answer below shows that poisoning is reported even with a
  // vault present.
  try {
    auto guard = state_.session.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(run("get_p2p_enabled"),
            (CommandAnswer{false, R"("lock: poisoned lock: another task failed inside")"}));
  // Does not look at the slot, so poisoning has no effect on it.
  EXPECT_EQ(run("get_settings"), (CommandAnswer{true, R"({"relay_url":"","lock_timeout_secs":300})"}));
}

TEST_F(SettingsCommands, VaultMetaFailureAnswersTheVaultErrorText) {
  open_vault();
  // Removing the table makes the store fail while the vault itself stays open.
  ASSERT_TRUE(vault().db.exec("DROP TABLE vault_meta"));
  auto answer = run("set_p2p_enabled", {{"enabled", true}});
  EXPECT_FALSE(answer.ok);
  // Only the prefix is compared, because the rest is the database's own message.
  EXPECT_TRUE(answer.json.starts_with(R"("database error: )")) << answer.json;
}

TEST_F(SettingsCommands, LastVaultPathComesFromTheConfigurationFile) {
  // An output stream does not create missing folders, so writing the cases would fail without
  // this.
  fs::create_directories(config_file().parent_path());
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  // Each row gives a file's content and the JSON text expected back. Content that cannot be used
  // yields an empty path, never an error. The array form takes its first element as the path. A
  // repeated member is refused as a whole, so neither value wins, and only blanks may follow the
  // closing brace.
  const Case cases[] = {
      {"another member too", R"({"theme":"dark","last_vault_path":"C:\\Users\\ann\\Vault"})",
       R"("C:\\Users\\ann\\Vault")"},
      {"array form", R"(["/home/ann/v"])", R"("/home/ann/v")"},
      {"empty array", "[]", R"("")"},
      {"null path", R"({"last_vault_path":null})", R"("")"},
      {"not JSON", "last_vault_path=/x", R"("")"},
      {"repeated member", R"({"last_vault_path":"/a","last_vault_path":"/b"})", R"("")"},
      {"trailing text", R"({"last_vault_path":"/a"} x)", R"("")"},
      {"trailing blanks", "{\"last_vault_path\":\"/a\"}\n\t ", R"("/a")"},
      {"number", R"({"last_vault_path":5})", R"("")"},
      {"not UTF-8", "{\"last_vault_path\":\"\xff\"}", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the command reads it.
    std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << c.file;
    EXPECT_EQ(run("get_last_vault_path"), (CommandAnswer{true, c.want}));
  }
}

// Reads in binary so that line ends are compared as written; a file that cannot be opened gives an
// empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PersistedConfig, SaveWritesThePrettyOneMemberObjectAndDropsOtherMembers) {
  kitewharf::testing::TempDir dir;
  const fs::path file = dir.path() / "kitewharf" / "config.json";
  // The parent folder does not exist yet, so this also shows that saving creates it.
  save_last_vault_path(file, "/home/ann/My \"Vault\"");
  EXPECT_EQ(read_file(file), "{\n  \"last_vault_path\": \"/home/ann/My \\\"Vault\\\"\"\n}");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"relay_url":"x","last_vault_path":"/old"})";
  // Saving replaces the whole file instead of merging, so relay_url disappears. The backslash and
  // the newline check the escaping, and the load below must return them unchanged.
  save_last_vault_path(file, "C:\\Vault\n");
  EXPECT_EQ(read_file(file), "{\n  \"last_vault_path\": \"C:\\\\Vault\\n\"\n}");
  EXPECT_EQ(load_persisted_config(file).last_vault_path, "C:\\Vault\n");
}

TEST(RegisterJoinedDevice, InsertsOneRowAndRefusesADuplicate) {
  kitewharf::testing::TempDir dir;
  auto vault = vault::testing::make_vault(dir.path() / "v");
  // The two keys are filled with different bytes, so storing one in the other's column would be
  // noticed.
  const std::vector<std::uint8_t> exchange(32, 1), signing(32, 2);
  const std::string id = "8f0e5b8e-0000-4000-8000-00000000abcd";
  auto changed = register_joined_device(vault.db, id, exchange, signing, 1234);
  ASSERT_TRUE(changed) << format_vault_error(changed.error());
  EXPECT_EQ(*changed, 1);
  auto row = vault.db.prepare(
      "SELECT exchange_key, signing_key, last_seen, revoked FROM devices WHERE device_id = ?1");
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->bind_text(1, id));
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(row->column_blob(0), exchange);
  EXPECT_EQ(row->column_blob(1), signing);
  EXPECT_EQ(row->column_int64(2), 1234);
  EXPECT_EQ(row->column_int64(3), 0);
  // The same id again must fail as a database error; it neither overwrites the row nor reports
  // zero changes.
  auto again = register_joined_device(vault.db, id, exchange, signing, 1234);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), VaultError::Kind::Database);
}

// The relay is asked before the slot is looked at; only a URL that passed the policy and the
// health check is stored, and every refusal leaves the stored URL as it was.
TEST_F(SettingsCommands, SaveRelayUrlProbesTheRelayThenStoresTheNormalisedUrl) {
  relay::testing::RelayDouble relay(dir_.path() / "relay.json");
  ASSERT_TRUE(relay.running());
  auto health_requests = [&] {
    std::size_t n = 0;
    // Adds 1 for each health request and 0 for others, so requests to other paths do not disturb
    // the counts.
    for (const auto& r : relay.requests()) n += r.path == "/health";
    return n;
  };
  auto text_error = [](std::string text) { return CommandAnswer{false, nlohmann::json(text).dump()}; };

  EXPECT_EQ(run("save_relay_url", {{"url", relay.base_url()}}), text_error("Vault is locked"));
  // The probe ran although no vault was open; the locked slot is found only afterwards.
  EXPECT_EQ(health_requests(), 1u);

  open_vault();
  // Blanks around the URL and the trailing slash are removed, so the value read back equals the
  // plain base URL.
  EXPECT_EQ(run("save_relay_url", {{"url", " " + relay.base_url() + "/ "}}), kNull);
  EXPECT_EQ(health_requests(), 2u);
  EXPECT_EQ(run("get_relay_url"), (CommandAnswer{true, nlohmann::json(relay.base_url()).dump()}));

  const std::string empty = "invalid header: relay URL cannot be empty";
  const std::string mismatch =
      "serialization error: [RELAY_HEALTH_PROTOCOL_MISMATCH] relay /health returned protocol "
      "'kitewharf-relay-2', expected 'kitewharf-relay-3'";
  EXPECT_EQ(run("save_relay_url", {{"url", ""}}), text_error(empty));
  EXPECT_EQ(run("save_relay_url", {{"url", " \t "}}), text_error(empty));
  const CommandAnswer insecure = run("save_relay_url", {{"url", "http://relay.example"}});
  EXPECT_FALSE(insecure.ok);
  EXPECT_TRUE(insecure.json.starts_with(R"("invalid header: )")) << insecure.json;
  EXPECT_EQ(health_requests(), 2u) << "a URL the policy refuses is never probed";

  // The body is given in hex. The relay answers normally but names another protocol, so the save
  // is refused on content, not on reachability.
  ASSERT_TRUE(relay.fault(
      "body", "7b22737461747573223a226f6b222c2270726f746f636f6c223a226b69746577686172662d72656c61792d32227d",
      "/health"));  // {"status":"ok","protocol":"kitewharf-relay-2"}
  EXPECT_EQ(run("save_relay_url", {{"url", relay.base_url() + "/other"}}), text_error(mismatch));
  ASSERT_TRUE(relay.clear());
  // Plain http to a loopback address passes the policy, unlike the remote host above, so this one
  // gets as far as the probe and fails there.
  const CommandAnswer closed = run("save_relay_url", {{"url", "http://127.0.0.1:1"}});
  EXPECT_TRUE(closed.json.starts_with(R"("serialization error: [RELAY_HEALTH_UNREACHABLE] )")) << closed.json;

  // Still the URL from the one successful save, after all the refusals.
  EXPECT_EQ(run("get_relay_url"), (CommandAnswer{true, nlohmann::json(relay.base_url()).dump()}));
}

// A vault switched while the health probe waits on the relay gets nothing, and neither does
// the vault the call was made for: the command answers the context error.
TEST_F(SettingsCommands, SaveRelayUrlRefusesWhenTheVaultChangedDuringTheProbe) {
  relay::testing::RelayDouble relay(dir_.path() / "relay.json");
  ASSERT_TRUE(relay.running());
  open_vault("first");
  ASSERT_TRUE(relay.fault("hold", "-", "/health"));

  CommandAnswer answer;
  // The command blocks until the relay lets go, so it needs its own thread. Its answer is read
  // only after the join.
  std::thread call([&] { answer = run("save_relay_url", {{"url", relay.base_url()}}); });
  // Once the relay holds the request, the command has already noted the first vault's id. The
  // result is asserted after the join, since leaving the test with a joinable thread would end the
  // process.
  const bool held = relay.wait_held(1);
  // Taking the lock here succeeds because the probe holds none. The move leaves a moved-from
  // session in the slot, which open_vault then replaces. The first vault is kept alive to be
  // inspected later.
  std::optional<session::VaultSession> first = std::move(state_.session.lock().contents());
  open_vault("second");
  ASSERT_TRUE(relay.release());
  call.join();
  ASSERT_TRUE(held);

  EXPECT_EQ(answer, (CommandAnswer{false, R"("vault context changed during relay URL save; retry")"}));
  EXPECT_EQ(run("get_relay_url"), (CommandAnswer{true, R"("")"}));
  ASSERT_TRUE(first);
  // Read directly from the vault, which is no longer in the slot and cannot be reached by a
  // command.
  auto stored = vault::load_relay_url(first->vault());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value_or(""), "");

  // The same call with the vault left alone stores the URL.
  EXPECT_EQ(run("save_relay_url", {{"url", relay.base_url()}}), kNull);
  EXPECT_EQ(run("get_relay_url"), (CommandAnswer{true, nlohmann::json(relay.base_url()).dump()}));
}

}  // namespace
}  // namespace kitewharf::app
