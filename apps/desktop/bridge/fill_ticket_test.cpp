/*
 * Runs the ticket consumer against real files in a runtime folder and a vault session that holds a
 * bank entry. The tests write a ticket, call the method and judge it by the reply, reduced to a
 * short word or the error text, and mostly also by whether the file is still there. They cover the
 * full reply, the order of the checks, file types and modes, a missing session and two calls at
 * once. Some cases need root or a certain group setup and are skipped otherwise.
 */
#include "apps/desktop/bridge/fill_ticket.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "apps/desktop/bridge/private_files.h"
#include "apps/desktop/bridge/testing/bridge_fixture.h"

namespace kitewharf::bridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The default ticket and the default call agree on the tab and the origin, so a test changes only
// the part it is about.
class FillTicket : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("USER", "amy", 1);
    path_ = browser_fill_ticket_path();
    // The outer runtime folder is made with the program's own helper; the per-user folder is made
    // by hand, because the code under test does not create it.
    ASSERT_TRUE(ensure_private_dir(path_.parent_path().parent_path()).has_value());
    fs::create_directory(path_.parent_path());
    entry_ = fixture_.add(
        {{"title", "Bank"}, {"username", "amy"}, {"password", "s3cret"}, {"url", "https://bank.example"}});
  }

  Json ticket(std::string_view entry_id = {}) const {
    return Json{{"entry_id", entry_id.empty() ? entry_.to_string() : std::string(entry_id)},
                {"created_at_ms", testing::kStartMs},
                {"expires_at_ms", testing::kStartMs + 60'000},
                {"source", "agent"},
                {"target_origin", "https://bank.example"},
                {"target_tab_id", 12},
                {"nonce", "n-1"}};
  }
  void write(const std::string& text, mode_t mode = 0600) const {
    // Removing first gives a new file each time, so neither the mode or owner of the last one nor
    // a link left at the path carries over. The mode is set after writing because the umask limits
    // what creation gives.
    fs::remove(path_);
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }
  JsonRpcResponse call(Json params = Json{{"tab_id", 12}, {"tab_url", "https://bank.example/login"}}) {
    BridgeContext context = fixture_.context();
    return consume_browser_fill_ticket_method(9, std::optional<Json>(std::move(params)), context);
  }
  // "null", "reply" or the error message.
  static std::string outcome(const JsonRpcResponse& r) {
    if (r.error) return r.error->message;
    return r.result->is_null() ? "null" : "reply";
  }

  // Declared before the session fixture, so it is set up first and torn down last.
  testing::RuntimeDirScope runtime_;
  testing::SessionFixture fixture_;
  fs::path path_;
  Uuid entry_;
};

TEST_F(FillTicket, ConsumedOnceWithTheEntrysCurrentCredentials) {
  Json t = ticket();
  // A password planted in the ticket must not reach the reply, which takes it from the vault.
  t["password"] = "from-the-ticket";  // members beyond the seven are skipped
  write(t.dump());
  const JsonRpcResponse first = call();
  ASSERT_EQ(outcome(first), "reply");
  // The whole text is compared, which also fixes the alphabetical order of the members. The expiry
  // is the start time plus 60,000 ms.
  EXPECT_EQ(first.result->dump(),
            R"({"created_at_ms":1700000000000,"entry_id":")" + entry_.to_string() +
                R"(","expires_at_ms":1700000060000,"nonce":"n-1","password":"s3cret","source":"agent",)"
                R"("target_origin":"https://bank.example","target_tab_id":12,"username":"amy"})");
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(outcome(call()), "null");
}

TEST_F(FillTicket, ChecksInOrderAndDeletesOrKeeps) {
  const std::string dead_entry = fixture_.add({{"title", "Gone"}, {"password", "x"}}).to_string();
  {
    // The block gives the lock back before the calls below take it themselves.
    auto guard = fixture_.slot.lock();
    ASSERT_TRUE(vault::tombstone_entry(guard.contents()->vault(), *Uuid::parse(dead_entry)).has_value());
  }
  // Spaces only: the entry exists, yet it has nothing worth handing out.
  const std::string blank_entry = fixture_.add({{"title", "Blank"}, {"password", "   "}}).to_string();
  const auto with = [&](std::string_view key, Json value) {
    Json t = ticket();
    t[std::string(key)] = std::move(value);
    return t.dump();
  };
  const std::string valid = ticket().dump();
  struct Case {
    std::string name;
    std::string file;
    Json params;
    std::string want;
    bool kept;
  };
  const Json ok_params{{"tab_id", 12}, {"tab_url", "https://bank.example/login"}};
  // Trailing spaces are valid JSON, so padding tests the size limit alone: 16,384 bytes pass and
  // one more is refused. Rows marked kept are parameter errors and target mismatches; the others
  // use the ticket up. The origin rows show that the ticket's value is compared as it stands, so a
  // trailing slash or an explicit port 443 fails.
  const std::vector<Case> cases = {
      {"16,384 bytes", valid + std::string(16'384 - valid.size(), ' '), ok_params, "reply", false},
      {"16,385 bytes", valid + std::string(16'385 - valid.size(), ' '), ok_params,
       "ticket file too large: 16385 bytes (max 16384)", false},
      {"tab_id null", valid, Json{{"tab_id", nullptr}}, "tab_id must be an integer when provided", true},
      {"tab_id 7.0", valid, Json{{"tab_id", 7.0}}, "tab_id must be an integer when provided", true},
      {"tab_id 2^63", valid, Json::parse(R"({"tab_id":9223372036854775808})"),
       "tab_id must be an integer when provided", true},
      {"tab_url number", valid, Json{{"tab_url", 5}}, "tab_url must be a string when provided", true},
      {"other tab", valid, Json{{"tab_id", 13}, {"tab_url", "https://bank.example"}}, "null", true},
      {"no tab id", valid, Json{{"tab_url", "https://bank.example"}}, "null", true},
      {"other origin", valid, Json{{"tab_id", 12}, {"tab_url", "https://evil.example"}}, "null", true},
      {"not a web page", valid, Json{{"tab_id", 12}, {"tab_url", "chrome://settings"}}, "null", true},
      {"origin with a slash", with("target_origin", "https://bank.example/"), ok_params, "null", true},
      {"origin with :443", with("target_origin", "https://bank.example:443"), ok_params, "null", true},
      {"not a ticket", R"({"entry_id":1})", ok_params,
       "ticket decode failed: invalid type: integer `1`, expected a string at line 1 column 13", false},
      {"array of six", R"(["a",1,2,null,"https://bank.example",null])", ok_params,
       "ticket decode failed: invalid length 6, expected struct BrowserFillTicket with 7 elements at line 1 "
       "column 42",
       false},
      {"expired now", with("expires_at_ms", testing::kStartMs), ok_params, "null", false},
      {"blank nonce", with("nonce", "   "), ok_params, "ticket nonce is missing", false},
      {"bad entry id", with("entry_id", "not-a-uuid"), ok_params,
       "ticket entry_id invalid: invalid length: expected 32, 36 or 38 characters, found 10", false},
      {"deleted entry", with("entry_id", dead_entry), ok_params, "null", false},
      {"only blank credentials", with("entry_id", blank_entry), ok_params, "null", false},
      {"no target tab: any tab of the origin",
       [&] {
         // The call for this row gives no tab id either, so the origin alone decides.
         Json t = ticket();
         t.erase("target_tab_id");
         return t.dump();
       }(),
       Json{{"tab_url", "https://bank.example/x"}}, "reply", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces whatever the previous row left, since kept tickets are still at the path.
    write(c.file);
    EXPECT_EQ(outcome(call(c.params)), c.want);
    EXPECT_EQ(fs::exists(path_), c.kept);
  }
}

TEST_F(FillTicket, RefusesLinksSpecialAndForeignFiles) {
  const fs::path elsewhere = runtime_.path() / "valid-ticket.json";
  // A valid ticket with a private mode, so the link is the only reason for refusal.
  std::ofstream(elsewhere) << ticket().dump();
  ::chmod(elsewhere.c_str(), 0600);

  fs::create_symlink(elsewhere, path_);
  EXPECT_EQ(outcome(call()), "ticket path is not a regular file");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path_)));  // the link is removed ...
  EXPECT_TRUE(fs::exists(elsewhere));                       // ... not its target

  fs::create_symlink(runtime_.path() / "nowhere", path_);  // dangling: no ticket
  EXPECT_EQ(outcome(call()), "null");
  // The call does not delete a dangling link, and the FIFO below needs the name free.
  fs::remove(path_);

  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);  // opened without blocking, then refused
  EXPECT_EQ(outcome(call()), "ticket path is not a regular file");
  EXPECT_FALSE(fs::exists(path_));

  // Empty, so the removal after the refusal succeeds.
  fs::create_directory(path_);
  EXPECT_EQ(outcome(call()), "ticket path is not a regular file");
  EXPECT_FALSE(fs::exists(path_));

  // Giving a file to another owner takes root, so other users skip this part.
  if (::geteuid() == 0) {
    write(ticket().dump());
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(outcome(call()), "ticket file is writable by another user");
    EXPECT_FALSE(fs::exists(path_));
  }
}

// The ticket is no secret: ordinary modes of this user's files pass; what lets someone else
// change it does not (and the ticket is deleted).
TEST_F(FillTicket, ModesThatOnlyThisUserCanChangeAreAccepted) {
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<gid_t> group;  // chown to this group first (as root only)
    std::string want;
  };
  const std::string refused = "ticket file is writable by another user";
  // The group matters only when it may write: in a group of others 0664 is refused, while 0644
  // passes.
  const std::vector<Case> cases = {
      {"0600", 0600, std::nullopt, "reply"},
      {"0644", 0644, std::nullopt, "reply"},
      {"0664 in the user's own group", 0664, std::nullopt, "reply"},
      {"0646: others may write", 0646, std::nullopt, refused},
      {"0666", 0666, std::nullopt, refused},
      {"0664 in a group of others", 0664, gid_t{65534}, refused},
      {"0644 in a group of others", 0644, gid_t{65534}, "reply"},
  };
  // Files made here get this process's group; 0664 passes only when that is the user's own.
  const passwd* user = ::getpwuid(::geteuid());
  const group* own = ::getgrgid(::getegid());
  const bool private_group =
      user != nullptr && own != nullptr && std::string_view(own->gr_name) == user->pw_name;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.group && ::geteuid() != 0) continue;
    // Where the process's group is not the user's own, the 0664 row would be refused, so it is
    // left out; the refusal rows still run.
    if (!c.group && (c.mode & S_IWGRP) && c.want == "reply" && !private_group) continue;
    write(ticket().dump(), c.mode);
    if (c.group) {
      ASSERT_EQ(::chown(path_.c_str(), ::geteuid(), *c.group), 0);
    }
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);  // chown may clear bits
    EXPECT_EQ(outcome(call()), c.want);
    EXPECT_FALSE(fs::exists(path_));  // consumed or refused: gone either way
  }
}

TEST_F(FillTicket, LockedVaultAnswersNullAndLeavesTheTicket) {
  write(ticket().dump());
  {
    auto guard = fixture_.slot.lock();
    guard.contents().reset();
  }
  EXPECT_EQ(outcome(call()), "null");
  // The session is checked before the parameters, so even a bad tab_id gets null here.
  EXPECT_EQ(outcome(call(Json{{"tab_id", "x"}})), "null");
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(FillTicket, TwoRacingCallsGetOneReply) {
  write(ticket().dump());
  // Both threads wait on one signal, so that their calls start as close together as possible.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto racer = [&] {
    start.wait();
    return outcome(call());
  };
  auto a = std::async(std::launch::async, racer);
  auto b = std::async(std::launch::async, racer);
  go.set_value();
  std::vector<std::string> outcomes{a.get(), b.get()};
  // Either thread may win, so the outcomes are sorted before comparison.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"null", "reply"}));
}

}  // namespace
}  // namespace kitewharf::bridge
