// The bridge end to end: a real server on 127.0.0.1 over a real vault session, spoken to by a
// Python client written from the wire protocol (testing/bridge_client.py), which finds the
// port and token through the marker file.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/bridge/bridge_server.h"
#include "apps/desktop/bridge/ipc_marker.h"
#include "apps/desktop/bridge/testing/bridge_fixture.h"
#include "testing/run_command.h"

namespace kitewharf::bridge {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Each test runs its own server on a port chosen by the system and publishes it in the marker
// file, where the client picks it up. The clocks are manual, so idle time and rate windows move
// only when a test advances them.
class BridgeProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("USER", "amy", 1);
    entry_ = fixture_.add({{"title", "Bank"},
                           {"username", "amy"},
                           {"password", "hunter2-secret"},
                           {"url", "https://bank.example"},
                           {"totp_secret", "JBFHX9CSUMMI2IFV"}});
    BridgeServerOptions options;
    // A limiter of the fixture's own replaces the process-wide one, so tests do not use up each
    // other's admissions and its window follows the manual clock.
    options.rate_limits = &limits_;
    options.clock = &fixture_.wall;
    server_.emplace(fixture_.slot, options);
    auto port = server_->start();
    ASSERT_TRUE(port.has_value());
    // The port is known only once `start` has returned, so the marker cannot be written earlier.
    ASSERT_TRUE(write_ipc_marker(*port, ipc_auth_token(), static_cast<std::uint32_t>(::getpid()),
                                 static_cast<std::uint64_t>(fixture_.wall.now_ms()))
                    .has_value());
  }

  // Runs the Python client over `steps` and returns its replies, one per step.
  Json run_client(const Json& steps) {
    const auto steps_path = runtime_.path() / "steps.json";
    std::ofstream(steps_path) << steps.dump();
    const std::string script = std::string(KW_SOURCE_DIR) + "/apps/desktop/bridge/testing/bridge_client.py";
    // The single quotes keep paths with blanks whole in the shell. Error output is merged in so
    // that a failing client's message appears in the test log.
    const auto run =
        kitewharf::testing::run_command("/usr/bin/python3 '" + script + "' '" + ipc_marker_path().string() +
                                        "' '" + steps_path.string() + "' 2>&1");
    EXPECT_EQ(run.exit_status, 0) << run.output;
    // With exceptions turned off, unreadable output gives a discarded value, which fails the array
    // check below and prints the output instead of throwing.
    Json replies = Json::parse(run.output, nullptr, false);
    EXPECT_TRUE(replies.is_array()) << run.output;
    EXPECT_EQ(replies.size(), steps.size());
    return replies;
  }
  // The request is carried as a string and not as nested JSON, so other steps can send malformed
  // text in the same way.
  static Json call(std::uint64_t id, std::string_view method, Json params = nullptr) {
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) request["params"] = std::move(params);
    return Json{{"request", request.dump()}};
  }
  // Yields "id code message", so that one comparison also covers which id the reply was given.
  static std::string error_of(const Json& reply) {
    return std::to_string(reply["id"].get<std::uint64_t>()) + " " +
           std::to_string(reply["error"]["code"].get<int>()) + " " +
           reply["error"]["message"].get<std::string>();
  }

  testing::RuntimeDirScope runtime_;
  testing::SessionFixture fixture_;
  RpcRateLimits limits_{fixture_.wall};
  // Declared after the session and the limiter it uses, so it is destroyed, and thereby stopped,
  // before they are.
  std::optional<BridgeServer> server_;
  Uuid entry_;
};

TEST_F(BridgeProtocol, PythonClientUnlockedVault) {
  // The entry's id in its 38-character form: 36 characters plus two braces, all letters in upper
  // case.
  std::string braced = "{" + entry_.to_string() + "}";
  for (char& c : braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Replies are matched by position: `r[i]` answers the step at index i, whatever id that step
  // carries.
  const Json steps = Json::array({
      call(1, "ping"),
      Json{{"request", call(2, "ping")["request"]}, {"token", "0123456789abcdef0123456789abcdef"}},
      Json{{"request", call(3, "ping")["request"]}, {"token", ipc_auth_token() + "\n"}},
      Json{{"request", R"(["2.0",5,"ping"])"}},
      call(7, "Ping"),
      call(8, "get_totp"),
      call(9, "get_entry", Json{{"entry_id", 42}}),
      call(10, "get_totp", Json{{"entry_id", "not-a-uuid"}}),
      call(11, "get_entry", Json{{"entry_id", braced}}),
      call(12, "get_totp", Json{{"entry_id", entry_.to_string()}}),
      call(13, "save_credentials",
           Json{{"url", "HTTPS://Shop.Example:8443/login"},
                {"username", "amy@shop"},
                {"password", "pw-zebra-42"}}),
      call(14, "search", Json{{"query", "shop"}}),
      call(15, "search", Json{{"query", "pw-zebra-42"}}),
      call(16, "get_entries_for_url", Json{{"url", "https://login.shop.example/"}}),
      call(17, "get_entries_for_url", Json{{"url", "chrome://extensions"}}),
      Json{{"request", R"({"jsonrpc":"1.0","id":3,"method":"ping"})"}},
      Json{{"request", R"({"jsonrpc":"2.0","method":"ping"})"}},
      call(18, "generate_password", Json{{"length", 1025}}),
  });
  const Json r = run_client(steps);
  ASSERT_EQ(r.size(), steps.size());
  EXPECT_EQ(r[0].dump(),
            R"({"id":1,"jsonrpc":"2.0","result":{"desktopVersion":"1.1.9","entryCount":1,"mode":"native",)"
            R"("vaultUnlocked":true}})");
  // The token is judged before the request frame is looked at, so the refusal carries id 0 and not
  // the request's id.
  EXPECT_EQ(error_of(r[1]), "0 -32000 IPC auth token mismatch");
  // The right token with a newline added is refused as well: the comparison does not trim.
  EXPECT_EQ(error_of(r[2]), "0 -32000 IPC auth token mismatch");
  // A request written as an array is read by position: version, id, method.
  EXPECT_EQ(r[3]["id"], 5);
  EXPECT_TRUE(r[3]["result"]["vaultUnlocked"].get<bool>());
  // Method names are case-sensitive.
  EXPECT_EQ(error_of(r[4]), "7 -32601 Method not found: Ping");
  EXPECT_EQ(error_of(r[5]), "8 -32602 missing entry_id");
  // An `entry_id` that is a number counts as missing, while a string of the wrong form gets the
  // UUID error below.
  EXPECT_EQ(error_of(r[6]), "9 -32602 missing entry_id");
  EXPECT_EQ(error_of(r[7]),
            "10 -32602 invalid UUID: invalid length: expected 32, 36 or 38 characters, found 10");
  // The lookup accepts braces and upper case, and the reply repeats the id as it was sent, not in
  // its usual form.
  EXPECT_EQ(r[8]["result"]["id"], braced);
  EXPECT_EQ(r[8]["result"]["password"], "hunter2-secret");
  EXPECT_EQ(r[8]["result"]["notes"], "");
  EXPECT_EQ(r[9]["result"]["code"].get<std::string>().size(), 6u);
  EXPECT_EQ(r[9]["result"]["period"], 30);
  const std::string saved = r[10]["result"]["entry_id"].get<std::string>();
  EXPECT_EQ(saved.size(), 36u);
  ASSERT_EQ(r[11]["result"].size(), 1u);
  EXPECT_EQ(r[11]["result"][0].dump(),
            R"({"id":")" + saved +
                R"(","title":"shop.example","url":"HTTPS://Shop.Example:8443/login",)"
                R"("username":"amy@shop"})");
  EXPECT_EQ(r[12]["result"], Json::array());  // the password is not searchable
  ASSERT_EQ(r[13]["result"].size(), 1u);
  // The page's host login.shop.example is a subdomain of the saved entry's shop.example, which is
  // enough for a match; the port and letter case of the saved URL do not matter.
  EXPECT_EQ(r[13]["result"][0]["id"], saved);
  EXPECT_EQ(r[14]["result"], Json::array());
  // This request was readable, so its id 3 comes back; the next one has no id and is answered with
  // 0.
  EXPECT_EQ(error_of(r[15]), "3 -32600 Invalid Request: jsonrpc must be '2.0'");
  // The request text is 33 characters long, so the column points at its closing brace, where the
  // missing field becomes certain.
  EXPECT_EQ(error_of(r[16]), "0 -32700 Parse error: missing field `id` at line 1 column 33");
  EXPECT_EQ(error_of(r[17]), "18 -32602 password length must be at most 1024, got 1025");
}

TEST_F(BridgeProtocol, PythonClientLockedAndIdleVault) {
  const std::string id = entry_.to_string();
  // Shows the order of checks: parameter errors are reported even while the vault is locked, and
  // "Vault is locked" appears only for calls whose parameters are valid.
  const Json locked = run_client(Json::array({
      call(1, "lock"),
      call(2, "get_totp"),
      call(3, "get_entry", Json{{"entry_id", "x"}}),
      call(4, "get_entry", Json{{"entry_id", id}}),
      call(5, "search", Json{{"query", "bank"}}),
      call(6, "get_entries_for_url", Json{{"url", "chrome://newtab"}}),
      call(7, "save_credentials", Json{{"password", ""}}),
      call(8, "save_credentials", Json{{"password", "p"}}),
      call(9, "ping"),
  }));
  EXPECT_EQ(locked[0]["result"], true);
  EXPECT_EQ(error_of(locked[1]), "2 -32602 missing entry_id");
  EXPECT_EQ(error_of(locked[2]),
            "3 -32602 invalid UUID: invalid length: expected 32, 36 or 38 characters, found 1");
  EXPECT_EQ(error_of(locked[3]), "4 -32000 Vault is locked");
  EXPECT_EQ(error_of(locked[4]), "5 -32000 Vault is locked");
  // A page address that cannot match any entry gives an empty list before the lock is considered,
  // unlike the search just above.
  EXPECT_EQ(locked[5]["result"], Json::array());
  EXPECT_EQ(error_of(locked[6]), "7 -32602 empty password");
  EXPECT_EQ(error_of(locked[7]), "8 -32000 Vault is locked");
  EXPECT_EQ(locked[8]["result"]["vaultUnlocked"], false);
  EXPECT_TRUE(locked[8]["result"]["entryCount"].is_null());

  fixture_.unlock();
  // Exactly 300 s is already enough to lock; no further tick is needed.
  fixture_.idle.advance(300s);
  const Json idle = run_client(Json::array(
      {call(1, "get_entry", Json{{"entry_id", id}}), call(2, "get_entry", Json{{"entry_id", id}})}));
  // The first call finds the session idle, locks it and reports that with its own code. The second
  // sees only a vault that is already locked.
  EXPECT_EQ(error_of(idle[0]), "1 -32001 VAULT_AUTO_LOCKED: vault auto-locked due to inactivity");
  EXPECT_EQ(error_of(idle[1]), "2 -32000 Vault is locked");
}

TEST_F(BridgeProtocol, PythonClientMeetsTheRateLimit) {
  Json steps = Json::array();
  // One more than the 120 allowed. The wall clock stands still during the run, so all of them
  // share one moment in the window.
  for (std::uint64_t i = 1; i <= 121; ++i)
    steps.push_back(call(i, "get_totp", Json{{"entry_id", entry_.to_string()}}));
  const Json r = run_client(steps);
  ASSERT_EQ(r.size(), 121u);
  for (std::size_t i = 0; i < 120; ++i) ASSERT_TRUE(r[i].contains("result")) << r[i].dump();
  EXPECT_EQ(error_of(r[120]), "121 -32000 rate limit exceeded for method 'get_totp' (max 120/60s)");
  // The window slides: at +60,000 ms the first admission still counts, at +60,001 it does not.
  fixture_.wall.advance_ms(60'000);
  // A new client run brings no new allowance: the limit belongs to the server, not to a
  // connection.
  EXPECT_EQ(
      error_of(run_client(Json::array({call(1, "get_totp", Json{{"entry_id", entry_.to_string()}})}))[0]),
      "1 -32000 rate limit exceeded for method 'get_totp' (max 120/60s)");
  fixture_.wall.advance_ms(1);
  EXPECT_TRUE(
      run_client(Json::array({call(1, "get_totp", Json{{"entry_id", entry_.to_string()}})}))[0].contains(
          "result"));
}

}  // namespace
}  // namespace kitewharf::bridge
