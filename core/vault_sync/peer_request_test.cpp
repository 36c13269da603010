// What a peer is sent, decided from what the peer's own messages showed: a full request only
// to a member whose device is active, a first contact's (nothing of the vault) to anyone not
// shown a member, and nothing to a peer refused, a member revoked since, or one that named a
// device revoked here.
#include "core/vault_sync/peer_request.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

#include "core/common/random.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/testing/connection.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {
namespace {

using kitewharf::testing::TempDir;

TEST(PeerRequest, WhatGoesFollowsWhatThePeersOwnRequestShowed) {
  TempDir dir;
  vault::Vault a = vault::testing::make_vault(dir.path() / "a");
  const std::array<vault::FieldInput, 1> fields = {{{"title", "bank"}}};
  ASSERT_TRUE(vault::add_entry(a, Uuid::random_v4(os_random()), fields));
  vault::Vault b = vault::testing::make_second_device(a, dir.path() / "b");
  vault::Vault c = vault::testing::make_second_device(a, dir.path() / "c");
  ASSERT_TRUE(vault::revoke_device(a, c.device_id));
  const Uuid stranger = Uuid::random_v4(os_random());

  struct Case {
    std::string_view name;
    PeerKnowledge peer;
    PeerSend want;
  };
  const std::array<Case, 6> cases = {{
      {"a member", {.member = b.device_id, .device = b.device_id}, PeerSend::Full},
      {"a member revoked since", {.member = c.device_id, .device = c.device_id}, PeerSend::Nothing},
      {"a member refused since", {.member = b.device_id, .refused = true}, PeerSend::Nothing},
      {"not shown a member, naming an active device", {.device = b.device_id}, PeerSend::FirstContact},
      {"not shown a member, naming a device revoked here", {.device = c.device_id}, PeerSend::Nothing},
      {"a stranger", {.device = stranger}, PeerSend::FirstContact},
  }};
  const ConnectionEnds ends = testing::connection_between(a, b);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto sent = request_for_peer(a, {}, k.peer, ends);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->send, k.want);
    ASSERT_EQ(sent->request.has_value(), k.want != PeerSend::Nothing);
    if (!sent->request) continue;
    const records::SyncRequest& request = *sent->request;
    EXPECT_EQ(request.ops.empty(), k.want == PeerSend::FirstContact);
    EXPECT_EQ(request.checkpoints.empty() && request.audits.empty(), k.want == PeerSend::FirstContact);
    // Either one shows the sender for this connection, which is all a responder admits.
    EXPECT_FALSE(admit_sync_request(b, request, ends.seen_from_remote()).has_value());
  }
}

}  // namespace
}  // namespace kitewharf::vault_sync
