// A device whose folder is put back from a copy while its daemon runs on (the vault locked,
// not closed by the program, then unlocked again), with a running peer: the two daemons heal
// it between them.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "apps/desktop/p2p/p2p_daemon.h"
#include "apps/desktop/p2p/testing/device_daemon.h"
#include "core/common/random.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/testing/hand_over.h"
#include "net/testing/netns.h"
#include "testing/temp_dir.h"

namespace kitewharf::p2p {
namespace {

using namespace std::chrono_literals;
using kitewharf::testing::TempDir;
using p2p::testing::DeviceDaemon;
using vault_sync::testing::entry_title;

// The op log as (device, seq, tracking id): the same on every device once nothing is left to
// heal (two versions at one seq differ in their tracking ids).
std::string op_log_of(vault::Vault& v) {
  std::string out;
  auto stmt = v.db.prepare("SELECT device_id, seq, tracking_id FROM op_log ORDER BY device_id, seq");
  EXPECT_TRUE(stmt);
  while (stmt && *stmt->step())
    out +=
        stmt->column_text(0) + ":" + std::to_string(stmt->column_int64(1)) + ":" + stmt->column_text(2) + " ";
  return out;
}

void set_title(vault::Vault& v, const Uuid& id, const std::string& title) {
  const std::array<vault::FieldInput, 1> fields = {{{"title", title}}};
  ASSERT_TRUE(vault::edit_entry(v, id, fields));
}

// The folder of a, copied while the vault is locked, is put back after a's next edit reached
// b, and edited again at once: the new edit takes the seq the lost one holds on b, so that the
// two counters agree. a's next request carries its whole log (what its daemon learned of b
// belongs to the earlier session), b finds a's new operation at a seq it holds otherwise and
// answers with its own copy, and a takes the lost edit back and issues the new one again
// above it: both end with the newest edit. (Before: a's requests were cut to what b's vector
// lacked, b never saw the new operation, and the two kept different titles for good.)
TEST(P2pPutBack, AFolderPutBackWhileTheDaemonRunsHealsWithItsPeer) {
  net::testing::NamespacePair ns("p2pp", 94);
  if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
  TempDir dir;
  const std::filesystem::path folder_a = dir.path() / "a";
  const std::filesystem::path backup = dir.path() / "backup";
  vault::Vault a = vault::testing::make_vault(folder_a);
  vault::Vault b = vault::testing::make_second_device(a, dir.path() / "b");
  const Uuid bank = Uuid::random_v4(os_random());
  {
    const std::array<vault::FieldInput, 1> fields = {{{"title", "one"}}};
    ASSERT_TRUE(vault::add_entry(a, bank, fields));
  }
  const DaemonTiming quick{.tick = 200ms, .request_interval = 500ms};
  DeviceDaemon daemon_a(std::move(a), folder_a, ns.a(), quick);
  DeviceDaemon daemon_b(std::move(b), dir.path() / "b", ns.b(), quick);
  const auto title_on = [&](DeviceDaemon& d) {
    return d.with_vault([&](vault::Vault& v) { return entry_title(v, bank); });
  };
  ASSERT_TRUE(daemon_b.wait_until([&] { return title_on(daemon_b) == "one"; }, 60s));

  daemon_a.lock();
  std::filesystem::copy(folder_a, backup, std::filesystem::copy_options::recursive);
  daemon_a.unlock(vault::testing::open_fixture_vault(folder_a, {}), folder_a);
  daemon_a.with_vault([&](vault::Vault& v) { set_title(v, bank, "two"); });
  ASSERT_TRUE(daemon_b.wait_until([&] { return title_on(daemon_b) == "two"; }, 60s));
  // A few more exchanges, so that a's daemon has learned that b holds "two".
  const std::uint64_t served = daemon_a.shared().snapshot().sync_count;
  ASSERT_TRUE(
      daemon_a.wait_until([&] { return daemon_a.shared().snapshot().sync_count >= served + 4; }, 60s));

  daemon_a.lock();
  std::filesystem::remove_all(folder_a);
  std::filesystem::copy(backup, folder_a, std::filesystem::copy_options::recursive);
  vault::Vault put_back = vault::testing::open_fixture_vault(folder_a, {});
  set_title(put_back, bank, "three");  // before the daemon sees the session
  daemon_a.unlock(std::move(put_back), folder_a);

  const auto log_on = [&](DeviceDaemon& d) {
    return d.with_vault([](vault::Vault& v) { return op_log_of(v); });
  };
  EXPECT_TRUE(daemon_b.wait_until([&] { return log_on(daemon_a) == log_on(daemon_b); }, 30s))
      << "a: " << log_on(daemon_a) << "\nb: " << log_on(daemon_b);
  EXPECT_TRUE(daemon_a.with_vault([](vault::Vault& v) { return !v.own_write_hold.has_value(); }))
      << "a still holds its writes";
  EXPECT_EQ(title_on(daemon_a), "three");
  EXPECT_EQ(title_on(daemon_b), "three");
  // It writes on, and that reaches b too.
  daemon_a.with_vault([&](vault::Vault& v) { set_title(v, bank, "four"); });
  EXPECT_TRUE(daemon_b.wait_until([&] { return title_on(daemon_b) == "four"; }, 30s))
      << "b kept " << title_on(daemon_b);
  EXPECT_TRUE(daemon_b.wait_until([&] { return log_on(daemon_a) == log_on(daemon_b); }, 30s));
}

}  // namespace
}  // namespace kitewharf::p2p
