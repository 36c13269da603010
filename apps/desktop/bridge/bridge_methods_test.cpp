// The bridge methods through the request dispatcher, on a real vault session with manual
// clocks: results and texts, and which calls count as user activity.

#include "apps/desktop/bridge/dispatch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/bridge/fill_ticket.h"
#include "apps/desktop/bridge/private_files.h"
#include "apps/desktop/bridge/testing/bridge_fixture.h"

namespace kitewharf::bridge {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Requests go straight to the dispatcher as text, with no socket or auth frame involved. Each test
// gets its own session and rate limits, so neither unlock state nor used admissions carry over.
class BridgeMethods : public ::testing::Test {
 protected:
  // The reply to one request, parsed.
  Json call(std::string_view method, Json params = nullptr, std::uint64_t id = 1) {
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) request["params"] = std::move(params);
    // The context is made anew for each call; what has to last between calls lives in `fixture_`,
    // `limits_` and the ticket file.
    BridgeContext context = fixture_.context(runtime_.path() / "ticket.json");
    return Json::parse(reply_text_for_request(request.dump(), limits_, context));
  }
  Json result(std::string_view method, Json params = nullptr) {
    // An error reply has no "result", and operator[] on this non-const value then adds and returns
    // null.
    return call(method, std::move(params))["result"];
  }
  // Joins code and message so that one comparison checks both. Use it only for calls expected to
  // fail: operator[] on a const value requires the key to exist.
  std::string error(std::string_view method, Json params = nullptr) {
    const Json reply = call(method, std::move(params));
    return std::to_string(reply["error"]["code"].get<int>()) + " " +
           reply["error"]["message"].get<std::string>();
  }

  testing::RuntimeDirScope runtime_;
  testing::SessionFixture fixture_;
  // Built from the fixture's manual wall clock, so it must be declared after `fixture_`.
  RpcRateLimits limits_{fixture_.wall};
};

TEST_F(BridgeMethods, PasswordGeneratorAndAssessment) {
  Json r = result("generate_password");
  EXPECT_EQ(r["password"].get<std::string>().size(), 20u);
  EXPECT_DOUBLE_EQ(r["entropy_bits"].get<double>(), 20 * 6.459431618637297);
  // With "words" the length counts words, not characters: 5 words are joined by 4 hyphens.
  r = result("generate_password", Json{{"charset", "words"}, {"length", 5}});
  const std::string words = r["password"];
  EXPECT_EQ(std::count(words.begin(), words.end(), '-'), 4);
  EXPECT_DOUBLE_EQ(r["entropy_bits"].get<double>(), 5 * 7.636624620543649);
  // The upper-case name gives the same entropy per character as the call without a charset.
  EXPECT_DOUBLE_EQ(result("generate_password", Json{{"charset", "ALNUM"}})["entropy_bits"].get<double>(),
                   20 * 6.459431618637297);
  // Zero is a valid length and does not fall back to the default of 20.
  EXPECT_EQ(call("generate_password", Json{{"length", 0}}).dump(),
            R"({"id":1,"jsonrpc":"2.0","result":{"entropy_bits":0.0,"password":""}})");
  // A fraction, a negative number and a string are not taken as lengths; each yields the default
  // of 20 instead of an error.
  for (const Json& length : {Json(24.0), Json(-5), Json("24")}) {
    SCOPED_TRACE(length.dump());
    EXPECT_EQ(result("generate_password", Json{{"length", length}})["password"].get<std::string>().size(),
              20u);
  }
  EXPECT_EQ(result("generate_password", Json{{"length", 1024}})["password"].get<std::string>().size(), 1024u);
  // 2147483648 does not fit a signed 32-bit integer, so the message also shows that the value is
  // neither wrapped nor cut before the check.
  EXPECT_EQ(error("generate_password", Json{{"length", 1u << 31}}),
            "-32602 password length must be at most 1024, got 2147483648");

  fixture_.slot.lock().contents().reset();  // neither needs the vault
  // Absent params count as an empty password, not as an error.
  EXPECT_EQ(
      call("assess_password").dump(),
      R"({"id":1,"jsonrpc":"2.0","result":{"entropy_bits":0.0,"issues":["empty password"],"strength":"Weak"}})");
  EXPECT_EQ(result("assess_password", Json{{"password", "correct-Horse-battery-9"}})["strength"], "Strong");
}

TEST_F(BridgeMethods, SavedCredentialsAreTitledByTheirHostAndIndexedWithoutPassword) {
  struct Case {
    Json params;
    std::string_view title;
  };
  // The title is the host in lower case, without port or path, and an IPv6 host keeps its
  // brackets. A missing URL or one without a scheme gives the fixed title. The password of two
  // blanks is accepted, since only an empty one is refused.
  const Case cases[] = {
      {Json{{"password", "p1"}}, "Saved from browser"},
      {Json{{"url", "bank.example/login"}, {"password", "p2"}}, "Saved from browser"},
      {Json{{"url", "HTTPS://Shop.Example:8443/x"}, {"username", "amy"}, {"password", "  "}}, "shop.example"},
      {Json{{"url", "http://[2001:DB8::1]/"}, {"password", "p4"}}, "[2001:db8::1]"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const std::string id = result("save_credentials", c.params)["entry_id"];
    ids.insert(id);
    const Json entry = result("get_entry", Json{{"entry_id", id}});
    EXPECT_EQ(entry["title"], c.title);
    // The URL is stored exactly as sent, although the title taken from it is lower-cased; an
    // absent URL reads back as an empty string.
    EXPECT_EQ(entry["url"], c.params.value("url", ""));
    EXPECT_EQ(entry["password"], c.params["password"]);
  }
  // Two of the cases share a title, yet each save makes an entry of its own.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(result("search", Json{{"query", "shop"}}).size(), 1u);
  // "p4" occurs only as a password, so a hit here would mean that passwords had reached the search
  // index.
  EXPECT_EQ(result("search", Json{{"query", "p4"}}), Json::array());
  EXPECT_EQ(error("save_credentials", Json{{"password", ""}}), "-32602 empty password");
  // A password that is not a string is treated like an empty one.
  EXPECT_EQ(error("save_credentials", Json{{"password", 5}}), "-32602 empty password");
}

TEST_F(BridgeMethods, ARateLimitedCallWithBadParamsStillUsesAnAdmission) {
  // The manual clock stands still, so all 120 failed calls fall into the same window and fill it.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(error("get_entry"), "-32602 missing entry_id");
  // This id is well formed but unknown. Getting the rate-limit text and not "Entry not found"
  // shows that the limit is applied before the lookup.
  EXPECT_EQ(error("get_entry", Json{{"entry_id", Uuid::random_v4(os_random()).to_string()}}),
            "-32000 rate limit exceeded for method 'get_entry' (max 120/60s)");
  EXPECT_EQ(call("get_entry", nullptr, 77)["id"], 77);  // the refusal carries the request id
}

TEST_F(BridgeMethods, OneTimeCodes) {
  // Stores the secret in a new entry and returns the result object, or the bare message text when
  // the call fails, so one helper serves both kinds of check.
  const auto code_of = [&](std::string_view secret) {
    const Uuid id = fixture_.add({{"title", "t"}, {"totp_secret", std::string(secret)}});
    const Json reply = call("get_totp", Json{{"entry_id", id.to_string()}});
    return reply.contains("result") ? reply["result"] : reply["error"]["message"];
  };
  // RFC 6238's SHA-1 key "12345678901234567890" at 59 s gives 94287082 (8 digits); 6 digits: 287082.
  fixture_.wall.set_ms(59'000);
  EXPECT_EQ(code_of("gezdgnbvgy3tqojqgezdgnbvgy3tqojq")["code"], "287082");  // lower case, no padding
  EXPECT_EQ(code_of("GEZDGNB GY3TQOJQ"), "base32: invalid symbol at 7");     // a blank inside
  // At 59 s a 60-second period is still in its first step, with 60 - 59 = 1 second left.
  const Json sixty = code_of("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&period=60");
  EXPECT_EQ(sixty["period"], 60);
  EXPECT_EQ(sixty["remaining_seconds"], 1);
  // An upper-case scheme is not recognised as a URI, so the whole text is read as base32 and fails
  // there. `rfind` with position 0 tests for the prefix.
  EXPECT_EQ(code_of("OTPAUTH://totp/x?secret=GEZDGNBVGY3TQOJQ").get<std::string>().rfind("base32: ", 0), 0u);
  EXPECT_EQ(code_of("otpauth://hotp/x?secret=GEZDGNBVGY3TQOJQ"),
            "totp parse: invalid header: not a valid otpauth://totp/ URI");
  const Uuid none = fixture_.add({{"title", "no secret"}});
  EXPECT_EQ(error("get_totp", Json{{"entry_id", none.to_string()}}), "-32000 No TOTP secret");
  EXPECT_EQ(error("get_entry", Json{{"entry_id", Uuid::random_v4(os_random()).to_string()}}),
            "-32000 Entry not found");
}

TEST_F(BridgeMethods, PageListingKeepsHitsWhoseHostMatches) {
  const Uuid parent = fixture_.add({{"title", "Shop"}, {"url", "https://shop.example"}});
  const Uuid exact = fixture_.add({{"title", "Shop login"}, {"url", "https://login.shop.example/a"}});
  // Has the same URL as `parent` and differs in its title. Only this one is listed, so a parent
  // host alone is not enough: the text search has to hit as well.
  const Uuid parent_named = fixture_.add({{"title", "login portal"}, {"url", "https://shop.example"}});
  // The reverse case: the title holds the words of the host, but the entry's own host is
  // unrelated, so it is left out.
  const Uuid other = fixture_.add({{"title", "login shop example"}, {"url", "https://elsewhere.test"}});
  (void)parent;
  (void)other;
  const Json hits = result("get_entries_for_url", Json{{"url", "https://login.shop.example/path"}});
  std::set<std::string> ids;
  for (const auto& hit : hits) ids.insert(hit["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{exact.to_string(), parent_named.to_string()}));
  // A URL without a usable host, or no URL at all, gives an empty list and not an error.
  EXPECT_EQ(result("get_entries_for_url", Json{{"url", "about:blank"}}), Json::array());
  EXPECT_EQ(result("get_entries_for_url"), Json::array());
}

TEST_F(BridgeMethods, PingLockAndThePoisonedSlot) {
  fixture_.add({{"title", "a"}});
  EXPECT_EQ(result("ping")["entryCount"], 1);
  EXPECT_EQ(result("lock"), true);
  // Locking a vault that is already locked succeeds too.
  EXPECT_EQ(result("lock"), true);
  // A locked vault reports a null count, which keeps it apart from an unlocked vault with 0
  // entries.
  EXPECT_EQ(result("ping").dump(),
            R"({"desktopVersion":"1.1.9","entryCount":null,"mode":"native","vaultUnlocked":false})");
  fixture_.unlock();
  // The exception unwinds through the held guard, and that is what poisons the slot for later
  // callers.
  try {
    auto guard = fixture_.slot.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  for (const char* method : {"ping", "lock", "search", "consume_browser_fill_ticket"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(error(method), "-32000 lock: poisoned lock: another task failed inside");
  }
}

// Pings and ticket polls are what an extension does on its own: they never hold off the lock.
TEST_F(BridgeMethods, OnlyCredentialUseHoldsOffTheInactivityLock) {
  const Uuid entry = fixture_.add({{"title", "Bank"}, {"username", "amy"}, {"password", "pw"}});
  {
    // A ticket meant for another tab: every poll reads it and leaves it.
    std::ofstream(runtime_.path() / "ticket.json") << Json{
        {"entry_id", entry.to_string()},
        {"created_at_ms", 0},
        {"expires_at_ms", testing::kStartMs * 2},
        {"target_origin", "https://bank.example"},
        {"target_tab_id", 5},
        {"nonce", "n"}}.dump();
    std::filesystem::permissions(runtime_.path() / "ticket.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // The origin fits the ticket but tab 6 is not its target tab 5, so the poll must neither consume
  // nor delete it.
  const Json poll{{"tab_id", 6}, {"tab_url", "https://bank.example"}};
  // Four rounds of 60 s reach 240 s, still short of the 300-second limit, with every kind of
  // passive call made in each round.
  for (int minute = 1; minute <= 4; ++minute) {
    fixture_.idle.advance(60s);
    SCOPED_TRACE(minute);
    EXPECT_EQ(result("ping")["vaultUnlocked"], true);
    EXPECT_TRUE(result("consume_browser_fill_ticket", poll).is_null());
    EXPECT_EQ(result("search", Json{{"query", "bank"}}).size(), 1u);
    // Empty because the entry was stored without a URL, not because of the lock.
    EXPECT_EQ(result("get_entries_for_url", Json{{"url", "https://bank.example"}}), Json::array());
  }
  fixture_.idle.advance(60s);  // 300 s after the unlock
  // Had any call in the loop counted as activity, at most 120 s would have passed and the vault
  // would still be open. Ping reports the lock as a result, not as an error.
  EXPECT_EQ(result("ping")["vaultUnlocked"], false);
  EXPECT_FALSE(fixture_.unlocked());
  EXPECT_TRUE(std::filesystem::exists(runtime_.path() / "ticket.json"));

  // Reading a credential does count.
  fixture_.unlock();
  fixture_.idle.advance(240s);
  EXPECT_EQ(result("get_entry", Json{{"entry_id", entry.to_string()}})["username"], "amy");
  // This is 480 s after the unlock but only 240 s after the credential was read, so the vault is
  // still open.
  fixture_.idle.advance(240s);
  EXPECT_EQ(result("ping")["vaultUnlocked"], true);
  // Completes 300 s since `get_entry`; the ping in between did not restart the count. The search
  // is the call that finds the session idle, so it receives the auto-lock code.
  fixture_.idle.advance(60s);
  EXPECT_EQ(error("search", Json{{"query", "bank"}}),
            "-32001 VAULT_AUTO_LOCKED: vault auto-locked due to inactivity");
}

}  // namespace
}  // namespace kitewharf::bridge
