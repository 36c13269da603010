// Peer to peer, the refusal that tells a joined device its admission was taken back: what the
// refusing device hands out, to whom, and what the refused device takes from it.
#include "core/vault_sync/lost_admission.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.h"
#include "core/records/hlc_vv_codec.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/exchange.h"
#include "core/vault_sync/sync_notices.h"
#include "core/vault_sync/testing/clocked_devices.h"
#include "core/vault_sync/testing/connection.h"
#include "core/vault_sync/testing/joined_device.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {
namespace {

using kitewharf::testing::TempDir;
using vault::Vault;

// a founds the vault, h is a second device, j joins by pairing with h (h's log handed over);
// a then writes once more (so that its revocation is not the next operation j lacks of a) and
// revokes h, having heard nothing of h since before the pairing.
class LostAdmissionRefusal : public ::testing::Test {
 protected:
  LostAdmissionRefusal() {
    const vault::VaultServices s = vault::testing::one_clock_services(clock_, random_, lines_);
    a_.emplace(vault::testing::make_vault(dir_.path() / "a", s));
    add(*a_, "a1a1a1a1-0000-4000-8000-000000000001", "bank");
    h_.emplace(vault::testing::make_second_device(*a_, dir_.path() / "h", s));
    j_.emplace(testing::make_joined_device(*h_, dir_.path() / "j", s));
    add(*a_, "a2a2a2a2-0000-4000-8000-000000000002", "mail");
    EXPECT_TRUE(vault::revoke_device(*a_, h_->device_id));
    lost_ = "no device of the vault knows this device any more: " + h_->device_id.to_string() +
            ", which paired it, was revoked from before that pairing; pair this device again from a "
            "device still in the vault (" +
            a_->device_id.to_string() +
            "), or export a backup and restore it in security mode (a new vault), then pair the other "
            "devices to it";
  }

  void add(Vault& v, std::string_view id, std::string_view title) {
    clock_.advance_ms(1000);
    const std::array<vault::FieldInput, 1> fields = {{{"title", title}}};
    EXPECT_TRUE(vault::add_entry(v, *Uuid::parse(id), fields));
  }

  // j's request to a, signed for their connection.
  records::SyncRequest request_of_j() {
    auto request = build_sync_request(*j_, j_->folder, std::nullopt, std::nullopt);
    EXPECT_TRUE(request) << (request ? "" : request.error());
    records::SyncRequest signed_request = request ? *request : records::SyncRequest{};
    sign_contact(*j_, signed_request, testing::connection_between(*j_, *a_));
    return signed_request;
  }

  bool told(Vault& v) {
    auto notices = sync_notices(v);
    EXPECT_TRUE(notices) << (notices ? "" : format_vault_error(notices.error()));
    return notices && std::find(notices->begin(), notices->end(), lost_) != notices->end();
  }

  ManualClock clock_{1'700'000'000'000};
  sync::testing::FixedNonceRandom random_{23};
  std::ostringstream lines_;
  TempDir dir_;
  std::optional<Vault> a_, h_, j_;
  std::string lost_;
};

// The refusal carries a's revocation of h, and nothing else of the vault, only to a request that
// shows, for the connection it came on, the key that the taken-back admission named.
TEST_F(LostAdmissionRefusal, CarriesTheRevocationOnlyToTheDeviceThatShowsTheTakenBackAdmission) {
  const ConnectionEnds ends = testing::connection_between(*j_, *a_).seen_from_remote();
  struct Case {
    std::string_view name;
    std::function<void(records::SyncRequest&, ConnectionEnds&)> change;
    bool carries;
  };
  const std::array<Case, 5> cases = {{
      {"as sent", [](records::SyncRequest&, ConnectionEnds&) {}, true},
      {"on another connection (a captured request)",
       [](records::SyncRequest&, ConnectionEnds& e) { e.remote.assign(16, 0x5a); }, false},
      {"without its contact statement", [](records::SyncRequest& r, ConnectionEnds&) { r.contact.reset(); },
       false},
      {"without the admission (a first contact's)",
       [](records::SyncRequest& r, ConnectionEnds&) { r.ops.clear(); }, false},
      {"with the admission's signature broken",
       [](records::SyncRequest& r, ConnectionEnds&) {
         for (auto& bytes : r.ops) {
           auto op = records::decode_operation(bytes);
           ASSERT_TRUE(op);
           if (op->op_type != records::OpType::DeviceAuth) continue;
           op->signature[0] ^= 1;
           bytes = records::encode_operation(*op);
         }
       },
       false},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::SyncRequest request = request_of_j();
    ConnectionEnds on = ends;
    c.change(request, on);
    const records::SyncResponse refusal = serve_sync_request(*a_, a_->folder, request, on);
    ASSERT_FALSE(refusal.accepted);
    EXPECT_EQ(refusal.error, std::string(kPeerNotAuthorized));
    EXPECT_TRUE(refusal.version_vector.empty());
    EXPECT_FALSE(refusal.snapshot);
    EXPECT_FALSE(refusal.checkpoint_tip);
    EXPECT_TRUE(refusal.checkpoints.empty());
    if (!c.carries) {
      EXPECT_TRUE(refusal.ops.empty());
      continue;
    }
    ASSERT_EQ(refusal.ops.size(), 1u);
    const auto op = records::decode_operation(refusal.ops[0]);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->op_type, records::OpType::DeviceRevoke);
    EXPECT_EQ(op->device_id, a_->device_id);
    EXPECT_EQ(op->entry_id, h_->device_id);
  }
}

// j keeps the revocation only from the device proven on the connection, and only as it was
// signed; a's revocation is not the next of a's operations j lacks, so it is kept, not applied,
// and the status names h from it.
TEST_F(LostAdmissionRefusal, TheRefusedDeviceIsToldOnlyByTheRevocationOfTheDeviceProvenOnTheConnection) {
  const records::SyncResponse refusal = testing::serve_over_connection(*j_, *a_, request_of_j());
  ASSERT_EQ(refusal.ops.size(), 1u);
  records::SyncResponse forged = refusal;
  {
    auto op = records::decode_operation(forged.ops[0]);
    ASSERT_TRUE(op);
    op->signature[5] ^= 1;
    forged.ops[0] = records::encode_operation(*op);
  }
  struct Case {
    std::string_view name;
    const records::SyncResponse* response;
    std::optional<Uuid> proven;
  };
  const std::array<Case, 3> cases = {{
      {"no device proven on the connection", &refusal, std::nullopt},
      {"another device proven on it", &refusal, h_->device_id},
      {"the revocation's signature broken", &forged, a_->device_id},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = apply_sync_answer(*j_, *c.response, c.proven);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->not_applied, AnswerRefusal::Rejected);
    EXPECT_FALSE(told(*j_));
  }
  auto outcome = apply_sync_answer(*j_, refusal, a_->device_id);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->not_applied, AnswerRefusal::Rejected);
  EXPECT_TRUE(told(*j_));
  EXPECT_FALSE(j_->revoked_hold);
  // Told again after a reopening: the revocation is kept with the vault.
  const std::filesystem::path folder = j_->folder;
  const vault::VaultServices services = j_->services;
  j_.reset();
  Vault reopened = vault::testing::open_fixture_vault(folder, services);
  EXPECT_TRUE(told(reopened));
}

// p pairs j, then p's folder is put back from a copy made before: only j holds the DeviceAuth p
// signed for it. p admits j's request by that signature, on the connection the request's
// statement names and under the key the DeviceAuth names, and on no other.
TEST(OwnAdmission, APutBackDeviceAdmitsTheDeviceItPairedOnlyByItsOwnSignatureOnThatConnection) {
  testing::ClockedDevices t(2);
  vault::Vault& p = t[1];
  t.copy_folder(1, "backup");
  kitewharf::testing::TempDir joined_dir;
  Vault j = testing::make_joined_device(t[1], joined_dir.path() / "j", t.services(1));
  t.put_back(1, "backup");
  const ConnectionEnds ends = testing::connection_between(j, p).seen_from_remote();
  struct Case {
    std::string_view name;
    std::function<void(records::SyncRequest&, ConnectionEnds&)> change;
    bool admitted;
  };
  const std::array<Case, 4> cases = {{
      {"on another connection", [](records::SyncRequest&, ConnectionEnds& e) { e.remote.assign(16, 0x3c); },
       false},
      {"without the DeviceAuth", [](records::SyncRequest& r, ConnectionEnds&) { r.ops.clear(); }, false},
      {"with the DeviceAuth's signature broken",
       [](records::SyncRequest& r, ConnectionEnds&) {
         for (auto& bytes : r.ops) {
           auto op = records::decode_operation(bytes);
           ASSERT_TRUE(op);
           if (op->op_type != records::OpType::DeviceAuth) continue;
           op->signature[3] ^= 1;
           bytes = records::encode_operation(*op);
         }
       },
       false},
      {"as sent", [](records::SyncRequest&, ConnectionEnds&) {}, true},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = build_sync_request(j, j.folder, std::nullopt, std::nullopt);
    ASSERT_TRUE(request) << request.error();
    sign_contact(j, *request, testing::connection_between(j, p));
    ConnectionEnds on = ends;
    c.change(*request, on);
    EXPECT_EQ(admit_sync_request(p, *request, on).has_value(), !c.admitted);
    const records::SyncResponse answer = serve_sync_request(p, p.folder, *request, on);
    EXPECT_EQ(answer.accepted, c.admitted) << answer.error.value_or("");
  }
  // p holds j's admission again: j is an active device of it.
  auto signers = vault::active_signers(p);
  ASSERT_TRUE(signers);
  EXPECT_TRUE(signers->contains(j.device_id));
}

}  // namespace
}  // namespace kitewharf::vault_sync
