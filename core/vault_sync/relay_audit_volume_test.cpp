// An honest vault's audit log outgrows one pull reply: the relay keeps every audit row it was
// given and returns all of them with every pull. Each pull keeps the newest of those the
// device does not hold yet, within its bound, so the rows arrive over a few runs, the pull's
// memory stays within the reply cap, and every run goes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/audit_log.h"
#include "core/common/testing/error_text.h"
#include "core/relay/testing/relay_double.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/testing/sync_roads.h"
#include "testing/allocation_meter.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {
namespace {

using kitewharf::testing::AllocationMeter;
using kitewharf::testing::shown;
using testing::relay_sync_once;
using vault::Vault;

// The rows two agents write, `count` in all from `first` on, a millisecond apart.
std::vector<agent::AuditEntry> agent_rows(std::uint64_t first, std::uint64_t count) {
  const Uuid agents[] = {*Uuid::parse("a9e40000-0000-4000-8000-000000000001"),
                         *Uuid::parse("a9e40000-0000-4000-8000-000000000002")};
  std::vector<agent::AuditEntry> rows;
  for (std::uint64_t i = first; i < first + count; ++i) {
    agent::AuditEntry row;
    row.id = Uuid::random_v4(os_random());
    row.timestamp = 1'700'000'000'000 + i;
    row.agent_id = agents[i % 2];
    row.session_id = Uuid::random_v4(os_random());
    row.action = "read_password";
    row.entry_id = Uuid::random_v4(os_random());
    row.fields_accessed = "password";
    row.purpose = "log in to the mail account of the team";
    row.result = "allowed";
    row.process_info = "agent host 1.4 on this desktop";
    rows.push_back(std::move(row));
  }
  return rows;
}

// Replies of tens of megabytes take their time under the sanitizers.
relay::RelayHttpSettings patient() {
  relay::RelayHttpSettings settings = testing::quick_relay_settings();
  settings.request_timeout = std::chrono::seconds(300);
  return settings;
}

std::uint64_t rows_held(Vault& vault) { return agent::stored_audit_ids(vault.db).value().size(); }

// KW_RELAY_AUDIT_ROWS sets how many rows the agents write: 3,000 by default (about 20 MB of
// pull reply, past the pull's audit bound), 12,000 for the figures of a vault past the reply
// cap.
std::uint64_t total_rows() {
  const char* set = std::getenv("KW_RELAY_AUDIT_ROWS");
  return set != nullptr ? std::strtoull(set, nullptr, 10) : 3'000;
}

TEST(RelayAuditVolume, AnAuditLogLargerThanOnePullArrivesOverRunsWithinTheReplyCap) {
  // Charged with every allocation made on this thread during each run of B; it outlives the
  // vaults, which free some of it later.
  AllocationMeter meter;
  kitewharf::testing::TempDir dir;
  relay::testing::RelayDouble relay(dir.path() / "relay.json");
  ASSERT_TRUE(relay.running());
  Vault a = vault::testing::make_vault(dir.path() / "a");
  Vault b = vault::testing::make_second_device(a, dir.path() / "b");

  // A's push carries its newest 5000 rows: the agents write them in parts, A syncing after
  // each, so that the relay comes to hold every row.
  const std::uint64_t total = total_rows();
  constexpr std::uint64_t kPart = 4000;
  for (std::uint64_t first = 0; first < total; first += kPart) {
    const std::vector<agent::AuditEntry> rows = agent_rows(first, std::min(kPart, total - first));
    ASSERT_TRUE(agent::import_audit_entries(a.db, rows));
    auto synced = relay_sync_once(a, relay.base_url(), patient());
    ASSERT_TRUE(synced) << shown(synced.error());
  }
  ASSERT_EQ(rows_held(a), total);

  // An edit of A's, to arrive beside the rows in B's first run.
  const Uuid entry = *Uuid::parse("e1e1e1e1-0000-4000-8000-0000000000aa");
  const vault::FieldInput fields[] = {{"title", "mail"}, {"password", "pw"}};
  ASSERT_TRUE(vault::add_entry(a, entry, fields));
  ASSERT_TRUE(relay_sync_once(a, relay.base_url(), patient()));

  std::uint64_t runs = 0;
  std::uint64_t before = rows_held(b);
  while (rows_held(b) < total && runs < 10) {
    meter.reset_peak();
    const std::int64_t live = meter.live();
    AllocationMeter::attach_current_thread(&meter);
    auto synced = relay_sync_once(b, relay.base_url(), patient());
    AllocationMeter::attach_current_thread(nullptr);
    ASSERT_TRUE(synced) << shown(synced.error());
    ++runs;
    const std::uint64_t held = rows_held(b);
    std::cout << "run " << runs << ": " << synced->reply_bytes << " bytes read, peak " << meter.peak() - live
              << " bytes held, " << held - before << " rows taken, " << synced->held_audits
              << " left out as held, " << synced->cut.audits << " left on the relay\n";
    EXPECT_GT(held, before) << "every run takes rows";
    EXPECT_LT(meter.peak() - live, static_cast<std::int64_t>(3 * relay::kMaxRelayReplyBytes));
    if (runs == 1) {
      EXPECT_GT(synced->cut.audits, 0u) << "the first pull cannot hold every row";
      EXPECT_TRUE(vault::get_entry_content(b, entry).value().has_value());
    }
    before = held;
  }
  EXPECT_EQ(rows_held(b), total);
}

}  // namespace
}  // namespace kitewharf::vault_sync
