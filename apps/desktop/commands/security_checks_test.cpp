// The password review commands through the dispatcher on a real vault: the audit's score
// table and the security check's stale list and breach counts against the loopback range
// double.

#include <set>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "core/audit/testing/range_double.h"
#include "core/search/entry_source.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

using nlohmann::json;

using audit::testing::sha1_hex;

// The audit table indexes this array with its strong count, so a row can ask for three at most.
// The values differ, so they form no reuse group among themselves. Element 0 is also the shared
// password, so a row with both strong and reused entries would count one more reused entry than
// its column says.
constexpr std::string_view kStrong[] = {"Vq8#tZ2!mK9$pL4@xR7&", "Hn3^wB6*cJ1%yF5(dS0)",
                                        "Pg7-eM4+rT8=uA2_kW9~"};

class SecurityCommands : public ::testing::Test {
 protected:
  // Fills the session slot, so it has to run before a command that needs a vault. With the default
  // argument the breach service is the public one. A test that passes includeBreach must therefore
  // supply its own places.
  void open(SecurityCheckPlaces security = {}) {
    CommandPlaces places{SettingsPlaces{std::nullopt}, EntryToolPlaces{}};
    places.security = std::move(security);
    add_all_commands(dispatcher_, places);
    vault::VaultServices services{&wall_, &idle_, &os_random(), nullptr};
    auto opened = vault::testing::make_vault(dir_.path() / "vault", services);
    auto index = search::build_search_index(opened);
    state_.session.lock().contents().emplace(std::move(opened), std::move(*index), dir_.path() / "vault");
  }
  json ok(std::string name, json args = json::object()) { return json::parse(text(name, std::move(args))); }
  // The answer's text as the page gets it (members in the report's order).
  std::string text(std::string name, json args = json::object()) {
    CommandAnswer answer;
    // The handler writes into a local by reference. That works because the fixture's dispatcher
    // runs its tasks inline, so the answer is there before it is read below.
    EXPECT_TRUE(dispatcher_.invoke_handler(
        CommandCall{name, CommandPayload(std::move(args)), [&](CommandAnswer a) { answer = std::move(a); }}));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
    return answer.json;
  }
  std::string add(std::string title, std::optional<std::string> password) {
    json entry = {{"title", title}};
    if (password) entry["password"] = *password;
    // Moves the vault's wall clock on, so that no two entries are created in the same millisecond.
    wall_.advance_ms(1);
    return ok("create_entry", {{"entry", entry}}).get<std::string>();
  }

  // Members are destroyed in reverse order: the dispatcher goes before the state it refers to, the
  // vault in the state before the clocks it points to, and the folder last.
  kitewharf::testing::TempDir dir_{"kw-security-commands-"};
  ManualClock wall_{1'700'000'000'000};
  // Not advanced by the tests, so moving the wall clock by months does not make the session idle.
  ManualClock idle_{0};
  AppState state_;
  Dispatcher dispatcher_{state_, [](std::function<void()> task) { task(); }};
};

TEST_F(SecurityCommands, AuditScoresGoodOverPasswordedEntries) {
  open();
  struct Case {
    int strong, weak, reused_strong, without;
    std::uint64_t score;
  };
  // Worked scores: {2,1,0,1} has three passwords, two of them good, and 66.7 rounds to 67; the
  // entry without a password is left out of n. {1,7,0,0} gives 12.5, which rounds up to 13. Two
  // entries sharing a strong password are both reused, so good is 0.
  const Case cases[] = {
      {0, 0, 0, 0, 100}, {0, 0, 0, 2, 100}, {2, 1, 0, 1, 67},
      {1, 2, 0, 0, 33},  {1, 7, 0, 0, 13},  {0, 0, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.strong << " strong, " << c.weak << " weak, " << c.reused_strong
                                      << " reused, " << c.without << " without");
    // The rows share one vault, so each starts by deleting what the last one left; the audit
    // counts live entries only.
    for (const auto& row : ok("list_entries")) ok("delete_entry", {{"entryId", row["id"]}});
    for (int i = 0; i < c.strong; ++i) add("strong " + std::to_string(i), std::string(kStrong[i]));
    // The number keeps weak passwords distinct; equal ones would also count as reused and lower
    // the score twice.
    for (int i = 0; i < c.weak; ++i) add("weak " + std::to_string(i), "abc" + std::to_string(i));
    for (int i = 0; i < c.reused_strong; ++i) add("shared " + std::to_string(i), std::string(kStrong[0]));
    for (int i = 0; i < c.without; ++i) add("note " + std::to_string(i), std::nullopt);

    const json report = ok("run_audit");
    EXPECT_EQ(report["score"], c.score) << report.dump();
    EXPECT_EQ(report["weak_count"], c.weak);
    EXPECT_EQ(report["reused_count"], c.reused_strong);
    EXPECT_EQ(report["no_password_count"], c.without);
    EXPECT_EQ(report["entries"].size(), static_cast<std::size_t>(c.strong + c.weak + c.reused_strong));
    EXPECT_EQ(report["reused_groups"].size(), c.reused_strong > 0 ? 1u : 0u);
    for (const auto& row : report["entries"]) {
      const std::string strength = row["strength"];
      EXPECT_TRUE(strength == "WEAK" || strength == "fair" || strength == "good" || strength == "STRONG");
      // Checks both directions: a weak password is rated WEAK, and a strong or shared one is not.
      EXPECT_EQ(strength == "WEAK", row["title"].get<std::string>().starts_with("weak")) << row.dump();
    }
  }
}

TEST_F(SecurityCommands, SecurityChecksWithoutArgumentsListNothingStaleAndSkipTheBreachCheck) {
  open();
  (void)add("fresh", "pw");
  // Compares the raw text, which pins the order of the members as well as their values. A breach
  // check that was not asked for reports itself complete, with zero counts and no error.
  EXPECT_EQ(text("run_security_checks"),
            R"({"breached_count":0,"stale_count":0,"breached":[],"stale":[],)"
            R"("breach_checked_count":0,"breach_failed_count":0,"breach_total_count":0,)"
            R"("breach_complete":true,"breach_error":null})");
  // Exactly 90 days in milliseconds since the entry was added. This lands on the default threshold
  // and shows that it is inclusive.
  wall_.advance_ms(90LL * 86'400'000);
  const json stale = ok("run_security_checks");
  ASSERT_EQ(stale["stale"].size(), 1u);
  EXPECT_EQ(stale["stale"][0]["days_old"], 90);
}

class BreachCommands : public SecurityCommands {
 protected:
  // Runs once for the suite, so its tests share one certificate. The variable keeps requests to
  // the loopback double away from a proxy configured on the machine.
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1", 1);
    folder_ = new kitewharf::testing::TempDir("kw-breach-commands-");
    cert_ = audit::testing::make_loopback_certificate(folder_->path(), "range");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static inline kitewharf::testing::TempDir* folder_ = nullptr;
  static inline std::optional<audit::testing::LoopbackCertificate> cert_;
};

TEST_F(BreachCommands, BreachCountsComeFromTheRangeService) {
  ASSERT_TRUE(cert_);
  const std::string leaked = "hunter2-leaked";
  const std::string hash = sha1_hex(leaked);
  // A range query names only the first five hex digits of the SHA-1. The answer lists the
  // remaining digits with a count, so the double is keyed by the prefix and returns suffix:42.
  audit::testing::RangeDouble range(*cert_, folder_->path(), "answer",
                                    {{hash.substr(0, 5), hash.substr(5) + ":42\r\n"}});
  ASSERT_TRUE(range.running());
  open(SecurityCheckPlaces{{range.base_url(), cert_->cert.string()}, {}});
  const std::string one = add("one", leaked);
  const std::string two = add("two", leaked);
  (void)add("clean", std::string(kStrong[0]));
  (void)add("note", std::nullopt);

  const json report = ok("run_security_checks", {{"includeBreach", true}});
  // The equal numbers count different things: breached_count is the two entries sharing the leaked
  // password, while total and checked are the two distinct passwords. The entry without a password
  // adds to neither.
  EXPECT_EQ(report["breached_count"], 2);
  EXPECT_EQ(report["breach_total_count"], 2);
  EXPECT_EQ(report["breach_checked_count"], 2);
  EXPECT_EQ(report["breach_failed_count"], 0);
  EXPECT_EQ(report["breach_complete"], true);
  EXPECT_EQ(report["breach_error"], nullptr);
  std::set<std::string> ids;
  for (const auto& row : report["breached"]) {
    EXPECT_EQ(row["breach_count"], 42);
    ids.insert(row["id"]);
  }
  EXPECT_EQ(ids, (std::set<std::string>{one, two}));
  EXPECT_EQ(range.paths().size(), 2u) << "one range query per distinct password";
}

// The program's own settings: 10 s per query, so this one takes about ten seconds.
TEST_F(BreachCommands, AServiceThatNeverAnswersGivesAReportWithFailures) {
  ASSERT_TRUE(cert_);
  audit::testing::RangeDouble range(*cert_, folder_->path(), "silent");
  ASSERT_TRUE(range.running());
  open(SecurityCheckPlaces{{range.base_url(), cert_->cert.string()}, {}});
  (void)add("one", "pw-one");
  const auto started = std::chrono::steady_clock::now();
  const json report = ok("run_security_checks", {{"includeBreach", true}});
  // The single query ends by its own timeout, well inside the 90 s budget, and the command still
  // succeeds with the failure recorded in its report.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(90));
  EXPECT_GT(report["breach_failed_count"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(report["breach_complete"], false);
  EXPECT_TRUE(report["breach_error"].is_string());
}

}  // namespace
}  // namespace kitewharf::app
