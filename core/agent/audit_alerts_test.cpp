/*
 * Checks how the rows of an audit log are turned into alerts, along with the action check and the
 * JSON form of an alert. A typical test opens a fresh VaultDb, fills it through AuditLogBuilder,
 * runs the detector over one fixed UTC day and compares the alerts, newest first. The rows are
 * chosen so that one kind of alert does not disturb the test of another: reads at noon raise no
 * off-hours alert, rows without an entry id no first-access alert, and short series no burst. The
 * log has to be filled before detect() is called, since the builder only inserts rows.
 */
#include "core/agent/audit_alerts.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/testing/agent_tables.h"
#include "core/agent/testing/sample_ids.h"

namespace kitewharf::agent {
namespace {

using testing::AuditRow;
using testing::integer;
using testing::text;

constexpr std::int64_t kDay = 1'797'292'800'000;  // 2026-12-15T00:00:00.000Z
constexpr std::int64_t kHour = 3'600'000;
// Noon lies inside 08:00-20:00 UTC, so sensitive reads placed from here on raise no off-hours
// alert, and a burst stands alone in the result.
constexpr std::int64_t kNoon = kDay + 12 * kHour;

// Both are well-formed UUID texts, so an alert can carry them as parsed ids; "agent-7" in a later
// test covers a text that is none.
const std::string kAgentA = "11111111-1111-4111-8111-111111111111";
const std::string kAgentB = "22222222-2222-4222-8222-222222222222";

using testing::uuid;
// Rows are stored with signed times, while queries and alerts use unsigned ones. Only times from
// 1970 on belong here: -5 would wrap to a value just below 2^64.
constexpr std::uint64_t at(std::int64_t ms) { return static_cast<std::uint64_t>(ms); }

// The prefix has 24 characters and the padded number 12, so the 36 characters and the closing zero
// byte fit into 40. The padding also makes text order equal number order: 2 sorts before 10.
std::string row_id(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
  return buffer;
}

// The other prefix keeps entry ids and row ids apart even for equal numbers, so an alert that
// swapped its entry_id and event_id would not pass.
std::string entry_id(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "eeeeeeee-0000-4000-8000-%012d", n);
  return buffer;
}

// The detector's settings of the desktop alert command over the test day.
AuditAlertQuery day_query(std::uint64_t limit = 50) {
  // The values are set by position: period, count and window for reads, count and window for
  // deletions, limit, and a last value of at least 2000. That one is 200 times the limit where
  // this is more, so 50 gives 10,000 and 1 gives 2000. The comparison with max / 200 comes before
  // the product, so a huge limit gives the maximum instead of wrapping to a small number.
  return AuditAlertQuery{at(kDay),
                         at(kDay + 24 * kHour - 1),
                         20,
                         300'000,
                         8,
                         300'000,
                         limit,
                         std::max<std::uint64_t>(2000, limit > std::numeric_limits<std::uint64_t>::max() / 200
                                                           ? std::numeric_limits<std::uint64_t>::max()
                                                           : limit * 200)};
}

// A log to fill row by row; ids are numbered in insertion order.
class AuditLogBuilder {
 public:
  // Only a reference is kept, so the vault has to outlive the builder. Numbering starts anew with
  // each builder; a second one on the same vault would repeat ids.
  explicit AuditLogBuilder(testing::VaultDb& vault) : vault_(vault) {}

  // Agent, action and entry go in unchecked, which lets tests store ids that are no UUID. The
  // returned row id is what a test compares with an alert's event_id.
  std::string add(std::int64_t timestamp, const std::string& agent, const std::string& action,
                  std::optional<std::string> result = std::nullopt,
                  std::optional<std::string> entry = std::nullopt) {
    AuditRow row;
    const std::string id = row_id(++count_);
    row.id = text(id);
    row.timestamp = integer(timestamp);
    row.agent_id = text(agent);
    row.action = text(action);
    // An absent result leaves the column as AuditRow sets it up. That is not the same as an empty
    // text, which is stored as a result of its own.
    if (result) row.result = text(*result);
    if (entry) row.entry_id = text(*entry);
    vault_.insert(row);
    return id;
  }

 private:
  testing::VaultDb& vault_;
  int count_ = 0;
};

// An alert reduced to what the tables below compare.
struct Seen {
  std::string code;
  std::string message;
  std::uint64_t timestamp;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest prints values through this operator, so a failed comparison shows readable alerts
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.code << " @" << s.timestamp << " \"" << s.message << "\"";
}

// Severity and the agent, entry and event ids are dropped, so a test that cares about them has to
// look at the full alerts as well. The order of the alerts is kept and therefore compared.
std::vector<Seen> seen(const std::vector<AgentAuditAlert>& alerts) {
  std::vector<Seen> out;
  for (const auto& a : alerts) out.push_back({a.code, a.message, a.timestamp});
  return out;
}

std::vector<AgentAuditAlert> detect(testing::VaultDb& vault, const AuditAlertQuery& query) {
  auto alerts = detect_audit_anomalies(vault.db(), query);
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result. After a failure the caller gets an empty list, which is why tests check the size with
  // ASSERT_EQ before they index into it.
  EXPECT_TRUE(alerts.has_value()) << format_vault_error(alerts.error());
  return alerts.value_or(std::vector<AgentAuditAlert>{});
}

// `n` rows of one agent and action: the first at `start`, each next one `step` ms later, and
// the last moved to `last` when given.
void add_series(AuditLogBuilder& log, int n, std::int64_t start, std::int64_t step, const std::string& agent,
                const std::string& action, std::optional<std::int64_t> last = std::nullopt,
                std::optional<std::string> result = std::nullopt) {
  for (int i = 0; i < n; ++i) {
    // Only the final row moves. With n = 20, step 15,000 and last = kNoon + 300,000, the first 19
    // rows run from 0 to 270,000 ms after noon and the 20th lands on 300,000 instead of 285,000.
    const std::int64_t when = (i == n - 1 && last) ? *last : start + i * step;
    log.add(when, agent, action, result);
  }
}

// `when` is the time of the read that completes the burst, not of its first read. The text names
// 300 seconds, so this fits only the read window set by day_query.
Seen read_burst(const std::string& agent, int count, std::int64_t when) {
  return {"burst_read",
          "agent " + agent + " performed " + std::to_string(count) + " sensitive reads within 300 seconds",
          at(when)};
}

// The text names no agent because deletions are counted over all agents together.
Seen delete_burst(int count, std::int64_t when) {
  return {"burst_delete", std::to_string(count) + " delete/recover/purge actions within 300 seconds",
          at(when)};
}

TEST(AuditAlertsTest, BurstsAtTheirBoundaries) {
  struct Case {
    std::string_view name;
    std::function<void(AuditLogBuilder&)> fill;
    std::vector<Seen> want;
  };
  // The first two cases differ by 1 ms. At a span of 300,000 ms the first read still counts and
  // the 20th completes the burst; at 300,001 ms the first has dropped out and 19 are left.
  const std::vector<Case> cases = {
      {"20 reads over exactly 300,000 ms",
       [](AuditLogBuilder& log) { add_series(log, 20, kNoon, 15'000, kAgentA, "read", kNoon + 300'000); },
       {read_burst(kAgentA, 20, kNoon + 300'000)}},
      {"20 reads over 300,001 ms",
       [](AuditLogBuilder& log) { add_series(log, 20, kNoon, 15'000, kAgentA, "read", kNoon + 300'001); },
       {}},
      {"19 reads", [](AuditLogBuilder& log) { add_series(log, 19, kNoon, 1'000, kAgentA, "get"); }, {}},
      {"40 reads raise one alert at the 20th",
       [](AuditLogBuilder& log) { add_series(log, 40, kNoon, 1'000, kAgentA, "vault_totp"); },
       {read_burst(kAgentA, 20, kNoon + 19'000)}},
      {"two agents raise one each",
       [](AuditLogBuilder& log) {
         // The two series interleave half a second apart, yet each agent has its own count. Agent
         // A reaches 20 at 19,000 ms and B at 19,500 ms, so B's alert is listed first.
         add_series(log, 20, kNoon, 1'000, kAgentA, "vault_inject");
         add_series(log, 20, kNoon + 500, 1'000, kAgentB, "vault_get_credential");
       },
       {read_burst(kAgentB, 20, kNoon + 19'500), read_burst(kAgentA, 20, kNoon + 19'000)}},
      {"a failed read does not count",
       [](AuditLogBuilder& log) {
         // The 19 good reads are one short on purpose: if the failed one counted, it would be the
         // 20th and raise an alert.
         add_series(log, 19, kNoon, 1'000, kAgentA, "read");
         log.add(kNoon + 19'000, kAgentA, "read", "error");
       },
       {}},
      {"results other than exactly error count",
       [](AuditLogBuilder& log) {
         // 17 plain reads and these three make exactly 20, so the alert appears only if "ok",
         // "Error" and the empty text all count.
         add_series(log, 17, kNoon, 1'000, kAgentA, "read");
         log.add(kNoon + 17'000, kAgentA, "read", "ok");
         log.add(kNoon + 18'000, kAgentA, "read", "Error");
         log.add(kNoon + 19'000, kAgentA, "read", "");
       },
       {read_burst(kAgentA, 20, kNoon + 19'000)}},
      {"actions in another letter case are not sensitive",
       [](AuditLogBuilder& log) {
         // Together these are 20 rows within 20 seconds, enough for a burst if letter case were
         // ignored.
         add_series(log, 10, kNoon, 1'000, kAgentA, "GET");
         add_series(log, 10, kNoon + 10'000, 1'000, kAgentA, "Read");
       },
       {}},
      {"8 deletions of several agents",
       [](AuditLogBuilder& log) {
         // 3 + 3 + 2 rows make 8, and the last is at 6,000 + 1,000 ms. No agent comes near 8
         // alone, so the alert proves the shared count.
         add_series(log, 3, kNoon, 1'000, kAgentA, "delete");
         add_series(log, 3, kNoon + 3'000, 1'000, kAgentB, "recover");
         add_series(log, 2, kNoon + 6'000, 1'000, "agent-host-local", "purge");
       },
       {delete_burst(8, kNoon + 7'000)}},
      {"7 deletions and a failed one",
       [](AuditLogBuilder& log) {
         // Seven rows count; either of the next two would be the eighth if failed actions or
         // another letter case were accepted.
         add_series(log, 7, kNoon, 1'000, kAgentA, "delete");
         log.add(kNoon + 7'000, kAgentA, "purge", "error");
         log.add(kNoon + 8'000, kAgentA, "Delete");
       },
       {}},
      {"deletions over 300,001 ms",
       [](AuditLogBuilder& log) { add_series(log, 8, kNoon, 1'000, kAgentA, "delete", kNoon + 300'001); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own vault, since rows left from an earlier case would add to the counts
    // and the row ids would repeat.
    testing::VaultDb vault;
    AuditLogBuilder log(vault);
    vault.exec("BEGIN");  // one write for the whole log
    c.fill(log);
    vault.exec("COMMIT");
    EXPECT_EQ(seen(detect(vault, day_query())), c.want);
  }
}

TEST(AuditAlertsTest, BurstCountZeroCountsAsOneAndTheWindowIsShownInWholeSeconds) {
  testing::VaultDb vault;
  AuditLogBuilder log(vault);
  log.add(kNoon, kAgentA, "read");
  log.add(kNoon + 10, kAgentB, "delete");
  AuditAlertQuery query = day_query();
  query.burst_read_count = 0;
  // The seconds in the message are cut, not rounded: 1,999 ms is shown as 1 and 999 ms as 0.
  query.burst_read_window_ms = 1'999;
  query.burst_delete_count = 0;
  query.burst_delete_window_ms = 999;
  EXPECT_EQ(
      seen(detect(vault, query)),
      (std::vector<Seen>{
          {"burst_delete", "1 delete/recover/purge actions within 0 seconds", at(kNoon + 10)},
          {"burst_read", "agent " + kAgentA + " performed 1 sensitive reads within 1 seconds", at(kNoon)}}));
  // This run looks at the agent ids, which seen() leaves out: a delete burst carries none, a read
  // burst carries the agent whose reads were counted.
  const auto alerts = detect(vault, query);
  ASSERT_EQ(alerts.size(), 2U);
  EXPECT_EQ(alerts[0].agent_id, std::nullopt);
  EXPECT_EQ(alerts[1].agent_id, uuid(kAgentA));
}

// Sets the process time zone for one test and restores it, so that nothing leaks into the
// tests after it.
class ScopedTimeZone {
 public:
  // Changing the variable is not enough; tzset makes the C library take up the new zone. Both act
  // on the whole process, not just on this thread.
  explicit ScopedTimeZone(const char* zone) {
    // The text is copied at once because setenv may invalidate the pointer from getenv. When TZ
    // was not set, previous_ stays empty and the destructor removes the variable instead of
    // setting it to an empty text.
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the old zone when it goes, while the test still needs the new one.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

TEST(AuditAlertsTest, OffHoursAreUtcHoursWhateverTheLocalZone) {
  // Five and a half hours east of UTC: 07:59 UTC is 13:29 there and 20:00 UTC is 01:30.
  const ScopedTimeZone zone("KWT-5:30");
  testing::VaultDb vault;
  AuditLogBuilder log(vault);
  // The good reads stand 1 ms apart on both sides of each limit: 08:00:00.000 is already inside
  // the day and 20:00:00.000 already outside.
  const std::string early = log.add(kDay + 8 * kHour - 1, kAgentA, "read");    // 07:59:59.999
  log.add(kDay + 8 * kHour, kAgentA, "read");                                  // 08:00:00.000
  log.add(kDay + 20 * kHour - 1, kAgentA, "get");                              // 19:59:59.999
  const std::string late = log.add(kDay + 20 * kHour, kAgentB, "vault_totp");  // 20:00:00.000
  log.add(kDay + 2 * kHour, kAgentA, "read", "error");                         // failed: never an alert
  log.add(kDay + 3 * kHour, kAgentA, "write");                                 // not a sensitive read

  const auto alerts = detect(vault, day_query());
  // The message gives only the hour, cut to its start, so 07:59:59.999 appears as 07:00.
  EXPECT_EQ(seen(alerts),
            (std::vector<Seen>{
                {"off_hours_access", "sensitive access occurred at 20:00 UTC (outside 08:00-20:00)",
                 at(kDay + 20 * kHour)},
                {"off_hours_access", "sensitive access occurred at 07:00 UTC (outside 08:00-20:00)",
                 at(kDay + 8 * kHour - 1)},
            }));
  ASSERT_EQ(alerts.size(), 2U);
  EXPECT_EQ(alerts[0].severity, "medium");
  EXPECT_EQ(alerts[0].agent_id, uuid(kAgentB));
  EXPECT_EQ(alerts[0].event_id, uuid(late));
  EXPECT_EQ(alerts[1].event_id, uuid(early));
  EXPECT_EQ(alerts[1].entry_id, std::nullopt);
}

TEST(AuditAlertsTest, FirstAccessLooksAtTheWholeHistory) {
  testing::VaultDb vault;
  AuditLogBuilder log(vault);
  // Agent A first touched entry 1 the day before: its reads today raise nothing.
  log.add(kDay - 1'000, kAgentA, "write", std::nullopt, entry_id(1));
  log.add(kNoon, kAgentA, "read", std::nullopt, entry_id(1));
  log.add(kNoon + 1, kAgentA, "read", std::nullopt, entry_id(1));
  // Agent B's first touch of entry 1 is a failed delete today: one alert.
  log.add(kNoon + 5, kAgentB, "delete", "error", entry_id(1));
  log.add(kNoon + 9, kAgentB, "read", std::nullopt, entry_id(1));
  // An agent whose id is no UUID, and an entry id that is none: those ids stay absent.
  log.add(kNoon + 20, "agent-7", "write", std::nullopt, entry_id(2));
  log.add(kNoon + 30, kAgentA, "write", std::nullopt, "entry-9");
  // Stored before the Unix epoch: its first access counts as time 0.
  log.add(-5, kAgentB, "write", std::nullopt, entry_id(3));

  const auto alerts = detect(vault, day_query());
  // The eight rows hold five different pairs of agent and entry. Two pairs began before the day, A
  // with entry 1 and B with entry 3, which leaves three alerts.
  ASSERT_EQ(alerts.size(), 3U);
  const std::string message = "agent accessed an entry it had never accessed before";
  EXPECT_EQ(alerts[0], (AgentAuditAlert{"first_time_entry_access", "medium", message, at(kNoon + 30),
                                        uuid(kAgentA), std::nullopt, std::nullopt}));
  EXPECT_EQ(alerts[1], (AgentAuditAlert{"first_time_entry_access", "medium", message, at(kNoon + 20),
                                        std::nullopt, uuid(entry_id(2)), std::nullopt}));
  EXPECT_EQ(alerts[2], (AgentAuditAlert{"first_time_entry_access", "medium", message, at(kNoon + 5),
                                        uuid(kAgentB), uuid(entry_id(1)), std::nullopt}));

  // The period before the test day brings up the two pairs left out above. Both rows are writes,
  // so their night-time hours add no off-hours alert.
  AuditAlertQuery from_epoch = day_query();
  from_epoch.since = 0;
  from_epoch.until = at(kDay - 1);
  const auto early = detect(vault, from_epoch);
  ASSERT_EQ(early.size(), 2U);
  EXPECT_EQ(early[0].timestamp, at(kDay - 1'000));
  EXPECT_EQ(early[1].timestamp, 0U);
  EXPECT_EQ(early[1].entry_id, uuid(entry_id(3)));
}

TEST(AuditAlertsTest, WalksStopAtThreeTimesTheLimit) {
  // Ten night-time reads (no entry) and five first accesses later in the day, the entry ids
  // and their times rising together (the grouped query returns the pairs in id order).
  const auto fill = [](AuditLogBuilder& log, bool reads, bool firsts) {
    // The reads run from 01:00 to 01:09 UTC, so each is off hours, and ten are too few for a burst
    // of 20.
    if (reads) add_series(log, 10, kDay + kHour, 60'000, kAgentA, "read");
    if (firsts) {
      for (int i = 1; i <= 5; ++i) log.add(kNoon + i * 1'000, kAgentB, "write", std::nullopt, entry_id(i));
    }
  };
  struct Case {
    std::string_view name;
    bool reads;
    bool firsts;
    std::uint64_t limit;
    std::vector<std::uint64_t> want;  // alert timestamps, newest first
  };
  // Both walks go from old to new; the result is then sorted newest first and cut to the limit.
  // With limit 1 the first walk finds 01:00, 01:01 and 01:02, and 01:02 stays. With limit 2 it
  // finds six, up to 300,000 ms after 01:00; the first-access loop still adds kNoon + 1,000 before
  // it stops, and the two newest of those seven remain.
  const std::vector<Case> cases = {
      {"off-hours walk stops at the third alert", true, false, 1, {at(kDay + kHour + 120'000)}},
      {"first-access loop stops at the third alert", false, true, 1, {at(kNoon + 3'000)}},
      {"a full list still takes one first access", true, true, 1, {at(kNoon + 1'000)}},
      {"limit 2 stops at six", true, true, 2, {at(kNoon + 1'000), at(kDay + kHour + 300'000)}},
      {"limit 0 gives nothing", true, true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VaultDb vault;
    AuditLogBuilder log(vault);
    vault.exec("BEGIN");
    fill(log, c.reads, c.firsts);
    vault.exec("COMMIT");
    std::vector<std::uint64_t> got;
    for (const auto& alert : detect(vault, day_query(c.limit))) got.push_back(alert.timestamp);
    EXPECT_EQ(got, c.want);
  }

  // 3 × limit does not fit in 64 bits: nothing stops early.
  testing::VaultDb vault;
  AuditLogBuilder log(vault);
  fill(log, true, true);
  // Ten off-hours reads and five first accesses make 15. A wrapped product would act as a smaller
  // bound.
  EXPECT_EQ(detect(vault, day_query(std::numeric_limits<std::uint64_t>::max())).size(), 15U);
}

TEST(AuditAlertsTest, EmptyWindowAndDatabaseFailures) {
  testing::VaultDb vault;
  AuditLogBuilder log(vault);
  AuditRow foreign;  // outside the window: only the whole-history first-access query reads it
  foreign.id = text(row_id(99));
  foreign.timestamp = integer(kDay - kHour);
  foreign.agent_id = testing::blob({1, 2, 3});
  foreign.entry_id = text(entry_id(1));
  vault.insert(foreign);
  const auto failed = detect_audit_anomalies(vault.db(), day_query());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(format_vault_error(failed.error()),
            "database error: agent_audit_log.agent_id: invalid column type Blob at index 0");

  // until < since answers at once, without a query that would fail.
  vault.exec("DROP TABLE agent_audit_log");
  AuditAlertQuery backwards = day_query();
  backwards.until = backwards.since - 1;
  const auto none = detect_audit_anomalies(vault.db(), backwards);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The same call with a proper period does fail now, which shows that the backwards period
  // returned before any statement ran.
  const auto no_table = detect_audit_anomalies(vault.db(), day_query());
  ASSERT_FALSE(no_table.has_value());
  EXPECT_EQ(no_table.error().kind(), VaultError::Kind::Database);
}

TEST(AuditAlertsTest, SensitiveReadActionsAreExactTexts) {
  for (const char* action : {"get", "read", "vault_totp", "vault_inject", "vault_get_credential"}) {
    EXPECT_TRUE(is_sensitive_read_action(action)) << action;
  }
  // Near misses: another letter case, a trailing space, the beginning of a valid name, a deletion
  // and the empty text.
  for (const char* action : {"GET", "Read", "read ", "vault_get", "delete", ""}) {
    EXPECT_FALSE(is_sensitive_read_action(action)) << action;
  }
}

TEST(AuditAlertsTest, JsonFormHasEveryKeyInOrder) {
  // The event id is given in upper case to show that the output is lower case, and the missing
  // entry id must appear as null rather than be left out.
  const AgentAuditAlert alert{"off_hours_access",
                              "medium",
                              "sensitive access occurred at 07:00 UTC (outside 08:00-20:00)",
                              1'797'321'599'999,
                              uuid(kAgentA),
                              std::nullopt,
                              uuid("0F8FAD5B-D9CB-469F-A165-70867728950E")};
  // The dumped text is compared, not a parsed object, so the order of the keys counts too.
  EXPECT_EQ(agent_audit_alert_json(alert).dump(),
            R"json({"code":"off_hours_access","severity":"medium",)json"
            R"json("message":"sensitive access occurred at 07:00 UTC (outside 08:00-20:00)",)json"
            R"json("timestamp":1797321599999,"agent_id":"11111111-1111-4111-8111-111111111111",)json"
            R"json("entry_id":null,"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})json");
}

}  // namespace
}  // namespace kitewharf::agent
