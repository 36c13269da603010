/*
 * Runs the page-call functions over tables of inputs and expected results: which texts parse,
 * where a name is routed, which addresses are in scope or belong to the application's page, and
 * how a reply is wrapped. The routing and scope tests share one policy built from the constants at
 * the top. The handlers in the routing test answer before they return, so each answer can be
 * compared right after the call.
 */
#include "platform/shell/page_call.h"

#include <gtest/gtest.h>

#include <array>

namespace kitewharf::platform {
namespace {

// The policy keeps spans into these arrays and does not own them, so they have to live as long as
// it does.
constexpr std::array<std::string_view, 2> kAllowed{"plugin:app|version", "plugin:opener|open_url"};
constexpr std::array<std::string_view, 4> kScope{"mailto:*", "tel:*", "http://*", "https://*"};
const HostOperationPolicy kPolicy{kAllowed, kScope};

TEST(PageCall, MessagesThatAreNotCallsAreRefused) {
  EXPECT_EQ(parse_page_message(R"({"cmd":"lock"})")->args, nlohmann::json::object());
  // A braced pair that starts with a string builds the object {"a":1} here, and the outer
  // parentheses keep the macro from splitting at the comma.
  EXPECT_EQ(parse_page_message(R"({"cmd":"x","args":{"a":1}})")->args, (nlohmann::json{{"a", 1}}));
  for (const char* bad : {"", "lock", R"(["lock"])", R"({"cmd":5})", R"({"args":{}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_page_message(bad));
  }
}

TEST(PageCall, RoutingOfHostOperationsAndCommands) {
  // Records which handler ran, so a refusal before the handler differs from a failure inside it.
  std::vector<std::string> seen;
  HostOperationHandler host = [&](const std::string& name, const nlohmann::json&, const PageReply& reply) {
    seen.push_back("host " + name);
    reply(true, "\"1.1.9\"");
  };
  AppCommandHandler commands = [&](const std::string& name, nlohmann::json, const PageReply& reply) {
    if (name != "lock") return false;
    seen.push_back("command " + name);
    reply(true, "null");
    return true;
  };
  struct Case {
    const char* name;
    bool ok;
    std::string json;
  };
  // Names match by exact spelling and case. "lock " is not "lock", and its message has two spaces:
  // one ends the name, the other belongs to the text.
  const Case cases[] = {
      {"plugin:app|version", true, "\"1.1.9\""},
      {"plugin:fs|read_file", false, R"("plugin:fs|read_file not allowed")"},
      {"plugin:app|Version", false, R"("plugin:app|Version not allowed")"},
      {"lock", true, "null"},
      {"Lock", false, R"("Command Lock not found")"},
      {"lock ", false, R"("Command lock  not found")"},
      {"", false, R"("Command  not found")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as false with an empty text, which equals no expected answer, so a call that is never
    // answered fails the comparison.
    std::pair<bool, std::string> answer;
    route_page_call(PageMessage{c.name}, kPolicy, host, commands, [&](bool ok, std::string json) {
      answer = {ok, std::move(json)};
    });
    EXPECT_EQ(answer, std::make_pair(c.ok, c.json));
  }
  // Had a refused plugin name reached the host handler, it would show up here as a further entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"host plugin:app|version", "command lock"}));
}

TEST(PageCall, OpenerScope) {
  for (const char* url : {"https://kitewharf.example/", "http://x", "mailto:a@b.example", "tel:+123"}) {
    EXPECT_TRUE(url_in_opener_scope(kPolicy, url)) << url;
  }
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://x", "ftp://x", "kitewharf://app/"}) {
    EXPECT_FALSE(url_in_opener_scope(kPolicy, url)) << url;
  }
}

TEST(PageCall, ReplyEnvelope) {
  EXPECT_EQ(reply_envelope(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_envelope(false, json_text("a \"b\"")), R"({"ok":false,"error":"a \"b\""})");
}

TEST(PageCall, OnlyTheApplicationsOwnPageMayCall) {
  struct Case {
    std::string_view uri;
    bool own;
  };
  const Case cases[] = {
      {"kitewharf://app/index.html", true},
      {"kitewharf://app/", true},
      {"kitewharf://app", false},
      {"kitewharf://app.example/index.html", false},
      {"kitewharf://app:80/index.html", false},
      {"kitewharf://user@app/index.html", false},
      {"kitewharf://appx/index.html", false},
      {"http://app/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_own_page_uri(c.uri), c.own);
  }
}

}  // namespace
}  // namespace kitewharf::platform
