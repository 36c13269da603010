// A device that joined by pairing, whose host is then revoked from before that pairing, runs
// its daemon beside a device of the vault: the other device refuses it, and the refusal tells
// it why (its status names the host and says what to do).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "apps/desktop/p2p/p2p_daemon.h"
#include "apps/desktop/p2p/testing/device_daemon.h"
#include "core/common/random.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/testing/joined_device.h"
#include "net/testing/netns.h"
#include "testing/temp_dir.h"

namespace kitewharf::p2p {
namespace {

using namespace std::chrono_literals;
using kitewharf::testing::TempDir;
using p2p::testing::DeviceDaemon;

TEST(P2pLostAdmission, TheDeviceThatRefusesAJoinerWhoseHostWasRevokedBelowThePairingTellsItWhy) {
  net::testing::NamespacePair ns("p2pl", 97);
  if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
  TempDir dir;
  vault::Vault a = vault::testing::make_vault(dir.path() / "a");
  {
    const std::array<vault::FieldInput, 1> fields = {{{"title", "bank"}}};
    ASSERT_TRUE(vault::add_entry(a, Uuid::random_v4(os_random()), fields));
  }
  vault::Vault h = vault::testing::make_second_device(a, dir.path() / "h");
  vault::Vault j = vault_sync::testing::make_joined_device(h, dir.path() / "j", h.services);
  ASSERT_TRUE(vault::revoke_device(a, h.device_id));  // a has heard nothing of h since it was made
  const std::string lost =
      "no device of the vault knows this device any more: " + h.device_id.to_string() +
      ", which paired it, was revoked from before that pairing; pair this device again "
      "from a device still in the vault (" +
      a.device_id.to_string() +
      "), or export a backup and restore it in security mode (a new vault), then pair the "
      "other devices to it";

  // a refuses j's peer for a while after each refusal, which may come before a has shown
  // itself to j: the refusal that tells j then waits for that while to pass.
  const DaemonTiming quick{.tick = 200ms, .request_interval = 500ms, .refusal_memory = 2s};
  DeviceDaemon daemon_a(std::move(a), dir.path() / "a", ns.a(), quick);
  DeviceDaemon daemon_j(std::move(j), dir.path() / "j", ns.b(), quick);
  const auto told = [&](const P2pState& s) {
    return std::find(s.notices.begin(), s.notices.end(), lost) != s.notices.end();
  };
  EXPECT_TRUE(daemon_j.shared().wait_for(60s, told)) << "j was never told";
  EXPECT_GE(daemon_j.log_lines("P2P: sync rejected by "), 1u);
  EXPECT_FALSE(daemon_j.with_vault([](vault::Vault& v) { return v.revoked_hold.has_value(); }));
}

}  // namespace
}  // namespace kitewharf::p2p
