// Two copies of one device's folder, each run by a daemon on a host of its own: they share the
// folder's peer id, meet over the network, and each is told of the other.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "apps/desktop/p2p/p2p_daemon.h"
#include "apps/desktop/p2p/testing/device_daemon.h"
#include "core/common/random.h"
#include "core/vault/entries.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/own_ops.h"
#include "core/vault_sync/sync_notices.h"
#include "net/testing/netns.h"
#include "testing/temp_dir.h"

namespace kitewharf::p2p {
namespace {

using namespace std::chrono_literals;
using kitewharf::testing::TempDir;
using p2p::testing::DeviceDaemon;

void add_titled(vault::Vault& v, const Uuid& id, const std::string& title) {
  const std::array<vault::FieldInput, 1> fields = {{{"title", title}}};
  ASSERT_TRUE(vault::add_entry(v, id, fields));
}

// The folder of a vault of one device is copied to a second host and both copies write (one
// more than the other: copies whose vectors are equal show each other nothing to take): the
// two daemons meet, each under the folder's peer id, both copies say that another copy writes
// as this device, with the one way out a vault of one device has, and write no more, and
// nothing either wrote is lost.
TEST(P2pCopies, TwoCopiesOfOneFolderOnTwoHostsAreBothTold) {
  net::testing::NamespacePair ns("p2py", 98);
  if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
  TempDir dir;
  const std::filesystem::path folder_a = dir.path() / "a";
  const std::filesystem::path folder_copy = dir.path() / "copy";
  {
    vault::Vault a = vault::testing::make_vault(folder_a);
    add_titled(a, Uuid::random_v4(os_random()), "before the copy");
    ASSERT_TRUE(vault::get_or_create_p2p_identity_seed(a));  // the peer id both copies hold
  }
  std::filesystem::copy(folder_a, folder_copy, std::filesystem::copy_options::recursive);
  const Uuid first = Uuid::random_v4(os_random());
  const Uuid second = Uuid::random_v4(os_random());
  vault::Vault a = vault::testing::open_fixture_vault(folder_a, {});
  vault::Vault copy = vault::testing::open_fixture_vault(folder_copy, {});
  const Uuid third = Uuid::random_v4(os_random());
  add_titled(a, first, "first copy");
  add_titled(copy, second, "second copy");
  add_titled(copy, third, "second copy again");

  const DaemonTiming quick{.tick = 200ms, .request_interval = 500ms};
  DeviceDaemon daemon_a(std::move(a), folder_a, ns.a(), quick, 0, DeviceDaemon::Identity::Vaults);
  DeviceDaemon daemon_copy(std::move(copy), folder_copy, ns.b(), quick, 0, DeviceDaemon::Identity::Vaults);
  ASSERT_EQ(daemon_a.peer_id(), daemon_copy.peer_id());
  const auto told = [](DeviceDaemon& d) {
    return d.with_vault([](vault::Vault& v) {
      auto notice = vault_sync::own_copy_notice(v);
      return notice && notice->has_value();
    });
  };
  EXPECT_TRUE(daemon_a.wait_until([&] { return told(daemon_a) && told(daemon_copy); }, 20s))
      << "first told: " << told(daemon_a) << ", second told: " << told(daemon_copy);

  const std::string way =
      "; pair this device again from a device still in the vault (none is left: export a backup and restore "
      "it in security mode (a new vault), then pair the other devices to it)";
  for (DeviceDaemon* d : {&daemon_a, &daemon_copy}) {
    SCOPED_TRACE(d == &daemon_a ? "first copy" : "second copy");
    d->with_vault([&](vault::Vault& v) {
      auto notices = vault_sync::sync_notices(v);
      ASSERT_TRUE(notices);
      std::optional<std::string> line;
      for (const std::string& n : *notices)
        if (n.starts_with("another copy of this device's folder writes as this device (seq ")) line = n;
      ASSERT_TRUE(line.has_value());
      EXPECT_TRUE(line->ends_with("): pair that copy as a device of its own" + way)) << *line;
      const std::array<vault::FieldInput, 1> fields = {{{"title", "more"}}};
      const Status more = vault::add_entry(v, Uuid::random_v4(os_random()), fields);
      ASSERT_FALSE(more);
      EXPECT_EQ(more.error().kind(), VaultError::Kind::RollbackDetected);
    });
  }
  // Nothing either copy wrote is lost.
  EXPECT_TRUE(daemon_a.wait_until(
      [&] { return daemon_a.has(second) && daemon_a.has(third) && daemon_copy.has(first); }, 20s))
      << daemon_a.log_text() << "\n----\n"
      << daemon_copy.log_text();
}

}  // namespace
}  // namespace kitewharf::p2p
