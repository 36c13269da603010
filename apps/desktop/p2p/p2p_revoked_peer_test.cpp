// A device revoked by a peer while both daemons run, each in a network namespace of its own:
// the revoked device is told within a few seconds, by the refusal of its own request, and
// holds its writes with "device revoked: {id}", its status naming who revoked it; nothing it
// writes from then on reaches the revoker. Whether it wrote since the revoker last saw it makes
// no difference, nor whether the revoker is a device the owner holds or a lost one revoking the
// owner's device, with or without a third device of the vault. When the owner, on the third
// device, revokes the lost one in turn, the revoked device is shown that too, and pairs again
// from the third device alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/p2p/p2p_daemon.h"
#include "apps/desktop/p2p/testing/device_daemon.h"
#include "core/common/random.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "net/testing/netns.h"
#include "testing/temp_dir.h"

namespace kitewharf::p2p {
namespace {

using namespace std::chrono_literals;
using kitewharf::testing::TempDir;
using p2p::testing::DeviceDaemon;

Uuid add(DeviceDaemon& d, const std::string& title) {
  const Uuid id = Uuid::random_v4(os_random());
  d.with_vault([&](vault::Vault& v) {
    const std::array<vault::FieldInput, 1> fields = {{{"title", title}}};
    ASSERT_TRUE(vault::add_entry(v, id, fields));
  });
  return id;
}

TEST(P2pRevokedPeer, ADeviceRevokedByItsRunningPeerIsToldAndHoldsItsWrites) {
  struct Case {
    std::string_view name;
    bool writes_since;  // the revoked device writes after the revoker last saw it
    bool third;         // a third device of the vault runs beside the revoked one
    // The revoker's tick, which drops members revoked since: with a long one the revoked
    // device's next request still finds itself a member there, and is refused as one.
    std::chrono::milliseconds revoker_tick;
    // The revoked device made the vault and paired the others: the owner's device, revoked by
    // a lost one.
    bool owners_device;
    // Then the owner, on the third device, which took the revocation in, revokes the lost
    // device: both revocations stand, and the revoked device must pair again from the third.
    bool revoker_revoked;
  };
  constexpr std::array<Case, 8> kCases = {{
      {"two devices, no writes since", false, false, 200ms, false, false},
      {"two devices, writes since", true, false, 200ms, false, false},
      {"two devices, refused as a member before the revoker's tick", true, false, 3'600'000ms, false, false},
      {"three devices, no writes since", false, true, 200ms, false, false},
      {"three devices, writes since", true, true, 200ms, false, false},
      {"the owner's device revoked by a lost device, two devices", true, false, 200ms, true, false},
      {"the owner's device revoked by a lost device, three devices", true, true, 200ms, true, false},
      {"three devices, the owner then revokes the lost device", true, true, 200ms, true, true},
  }};
  net::testing::NamespacePair ns("p2pr", 96);
  if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
  const DaemonTiming quick{.tick = 200ms, .request_interval = 500ms};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The revoker r and the revoked t, and the third device c, all of one vault; whichever
    // made it paired the others.
    std::optional<vault::Vault> r, t, third;
    if (c.owners_device) {
      t.emplace(vault::testing::make_vault(dir.path() / "t"));
      r.emplace(vault::testing::make_second_device(*t, dir.path() / "r"));
    } else {
      r.emplace(vault::testing::make_vault(dir.path() / "r"));
      t.emplace(vault::testing::make_second_device(*r, dir.path() / "t"));
    }
    if (c.third)
      third.emplace(vault::testing::make_second_device(c.owners_device ? *t : *r, dir.path() / "c"));
    const Uuid r_device = r->device_id, t_device = t->device_id;
    const std::optional<Uuid> c_device = third ? std::optional<Uuid>(third->device_id) : std::nullopt;
    DeviceDaemon daemon_r(std::move(*r), dir.path() / "r", ns.a(),
                          {.tick = c.revoker_tick, .request_interval = 500ms});
    DeviceDaemon daemon_t(std::move(*t), dir.path() / "t", ns.b(), quick);
    std::unique_ptr<DeviceDaemon> daemon_c;
    if (third) daemon_c = std::make_unique<DeviceDaemon>(std::move(*third), dir.path() / "c", ns.b(), quick);

    // Both know each other as members: an entry of each reached the other.
    const Uuid from_r = add(daemon_r, "written on r");
    const Uuid from_t = add(daemon_t, "written on t");
    ASSERT_TRUE(daemon_t.wait_for_entry(from_r, 60s)) << "r's entry never reached t";
    ASSERT_TRUE(daemon_r.wait_for_entry(from_t, 60s)) << "t's entry never reached r";

    daemon_r.with_vault([&](vault::Vault& v) { ASSERT_TRUE(vault::revoke_device(v, t_device)); });
    const auto revoked_at = std::chrono::steady_clock::now();
    std::optional<Uuid> written_since;
    if (c.writes_since) written_since = add(daemon_t, "written on t after its revocation");

    // The line goes on with the devices to pair from and the backup way (their texts are the
    // hold tests' own): here it must name its revoker.
    const std::string named = "this device was revoked from the vault by " + r_device.to_string() +
                              "; pair this device again from a device still in the vault (";
    const auto told_of = [&](const std::string& line) {
      return daemon_t.shared().wait_for(20s, [&](const P2pState& s) {
        return std::any_of(s.notices.begin(), s.notices.end(),
                           [&](const std::string& notice) { return notice.starts_with(line); });
      });
    };
    const bool told = told_of(named);
    const auto took = std::chrono::steady_clock::now() - revoked_at;
    ASSERT_TRUE(told) << "t's status never named its revoker\nr logged:\n"
                      << daemon_r.log_text() << "t logged:\n"
                      << daemon_t.log_text();
    std::cout << c.name << ": t was told "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after its revocation\n";
    EXPECT_LT(took, 10s);
    if (c.revoker_revoked) {
      // c holds t revoked by r, then revokes r: t, told by c's refusal, pairs again from c alone.
      ASSERT_TRUE(daemon_c->wait_until(
          [&] {
            return daemon_c->with_vault([&](vault::Vault& v) {
              const auto active = vault::active_signers(v);
              return active && !active->contains(t_device);
            });
          },
          20s))
          << "c never took r's revocation of t in";
      daemon_c->with_vault([&](vault::Vault& v) { ASSERT_TRUE(vault::revoke_device(v, r_device)); });
      EXPECT_TRUE(told_of(named + c_device->to_string() + "), or "))
          << "t's way out still names the lost device\nt logged:\n"
          << daemon_t.log_text();
    }
    EXPECT_GE(daemon_t.log_lines("P2P: sync rejected by " + daemon_r.peer_id()) +
                  (daemon_c ? daemon_t.log_lines("P2P: sync rejected by " + daemon_c->peer_id()) : 0),
              1u);

    // Its writes are held, with the existing text.
    daemon_t.with_vault([&](vault::Vault& v) {
      ASSERT_TRUE(v.revoked_hold.has_value());
      const std::array<vault::FieldInput, 1> fields = {{{"title", "held"}}};
      const auto refused = vault::add_entry(v, Uuid::random_v4(os_random()), fields);
      ASSERT_FALSE(refused);
      EXPECT_EQ(format_vault_error(refused.error()), "device revoked: " + t_device.to_string());
    });
    // What it wrote since never reached the revoker.
    if (written_since) {
      EXPECT_FALSE(daemon_r.has(*written_since));
    }
  }
}

}  // namespace
}  // namespace kitewharf::p2p
