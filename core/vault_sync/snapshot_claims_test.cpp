// A snapshot row is its signer's word: a device that is part of the vault takes from it only
// what the operations verified under their authors' keys show, so a lost device that signs a
// snapshot with a row stamped as another device changes nothing, before or after its
// revocation, and an honest snapshot still fills a joined device.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>

#include "core/common/clock.h"
#include "core/crdt/entry_merge.h"
#include "core/crypto/seal.h"
#include "core/records/entry_content_record.h"
#include "core/records/snapshot_records.h"
#include "core/relay/testing/relay_double.h"
#include "core/sync/state_hash.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/testing/joined_device.h"
#include "core/vault_sync/testing/sync_roads.h"
#include "core/vault_sync/vault_snapshots.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {
namespace {

using kitewharf::testing::TempDir;
using vault::FieldInput;
using vault::Vault;
using vault::VaultServices;
using Road = testing::SyncRoad;

constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kFourMinutes = 4 * 60 * 1000;
const Uuid kBank = *Uuid::parse("b0b0b0b0-0000-4000-8000-0000000000aa");

std::optional<std::string> claimed_field(Vault& v, const Uuid& id, std::string_view name) {
  auto content = vault::get_entry_content(v, id);
  if (!content || !*content) return std::nullopt;
  const auto found = (*content)->fields.find(std::string(name));
  if (found == (*content)->fields.end()) return std::nullopt;
  const auto bytes = found->second.value.span();
  return std::string(bytes.begin(), bytes.end());
}

// Three devices of one vault: the owner's a, b, and the lost device, all holding the bank entry.
template <class Param>
class SnapshotClaims : public ::testing::TestWithParam<Param> {
 protected:
  virtual Road road() const = 0;

  VaultServices services() { return vault::testing::one_clock_services(clock_, random_, lines_); }
  void tick() { clock_.advance_ms(1000); }

  void SetUp() override {
    circle_ = testing::SyncCircle(road(), relay_.base_url());
    a_.emplace(vault::testing::make_vault(dir_.path() / "a", services()));
    const std::array<FieldInput, 2> fields = {{{"title", "bank"}, {"password", "honest"}}};
    ASSERT_TRUE(vault::add_entry(*a_, kBank, fields));
    b_.emplace(vault::testing::make_second_device(*a_, dir_.path() / "b", services()));
    lost_.emplace(vault::testing::make_second_device(*a_, dir_.path() / "lost", services()));
    for (int i = 0; i < 2; ++i) {
      exchange(*b_, *a_);
      exchange(*lost_, *a_);
    }
    ASSERT_EQ(claimed_field(*b_, kBank, "password"), "honest");
    ASSERT_EQ(claimed_field(*lost_, kBank, "password"), "honest");
  }

  // One peer-to-peer exchange that `initiator` starts with `responder`.
  void exchange(Vault& initiator, Vault& responder) {
    tick();
    (void)testing::exchange_once(
        initiator, responder,
        memories_[{std::min(&initiator, &responder), std::max(&initiator, &responder)}]);
  }

  // One round between a and b over the road the test runs for.
  void round_a_b() {
    tick();
    const std::string error = circle_.round({&*a_, &*b_});
    ASSERT_TRUE(error.empty()) << error;
  }

  // `l`'s row of the bank entry made to hold `value` in "password", stamped as
  // `stamped_as` four minutes ahead of the clock (inside the drift bound), row stamp included.
  void forge_bank_row(Vault& l, const Uuid& stamped_as, std::string_view value) {
    const std::array<std::uint8_t, 32> key = vault::testing::clear_vault_key(l);
    auto select = l.db.prepare("SELECT encrypted_blob FROM entries WHERE id = ?1");
    ASSERT_TRUE(select && select->bind_text(1, kBank.to_string()));
    ASSERT_TRUE(select->step().value_or(false));
    auto plain = crypto::open_sealed(key, select->column_blob(0), {});
    ASSERT_TRUE(plain);
    auto content = records::decode_entry_content(plain->span());
    ASSERT_TRUE(content);
    const crdt::Hlc stamp{static_cast<std::uint64_t>(clock_.now_ms() + kFourMinutes), 0, stamped_as};
    content->fields["password"] =
        crdt::LwwField{crypto::SecretBytes::from(
                           std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())),
                       stamp};
    const crypto::SecretBytes encoded = records::encode_entry_content(*content);
    auto sealed = crypto::seal_xchacha(key, encoded.span(), {}, random_);
    ASSERT_TRUE(sealed);
    auto update = l.db.prepare(
        "UPDATE entries SET encrypted_blob = ?1, hlc_wall = ?2, hlc_logical = 0, hlc_device = ?3 WHERE id = "
        "?4");
    ASSERT_TRUE(update && update->bind_blob(1, *sealed) &&
                update->bind_int64(2, static_cast<std::int64_t>(stamp.wall_time)) &&
                update->bind_text(3, stamped_as.to_string()) && update->bind_text(4, kBank.to_string()));
    ASSERT_TRUE(update->run());
  }

  // b asks the lost device once, and its answer carries a fresh snapshot of its rows.
  void lost_answers_b_with_snapshot() {
    tick();
    PeerKnowledge& knows = memories_[{std::min(&*b_, &*lost_), std::max(&*b_, &*lost_)}].of[b_->device_id];
    auto request = build_sync_request(*b_, b_->folder, knows.device, knows.cursor, knows.vv);
    ASSERT_TRUE(request) << request.error();
    records::SyncResponse response = testing::serve_over_connection(*b_, *lost_, *request);
    ASSERT_TRUE(response.accepted) << response.error.value_or("");
    auto snapshot = create_local_snapshot(*lost_);
    ASSERT_TRUE(snapshot) << format_vault_error(snapshot.error());
    response.snapshot = records::encode_snapshot(*snapshot);
    const std::string outcome = testing::answer_outcome(testing::apply_answer_from(*b_, *lost_, response));
    ASSERT_TRUE(outcome.empty()) << outcome;
  }

  void expect_a_and_b_show(std::string_view password) {
    for (Vault* v : {&*a_, &*b_}) {
      SCOPED_TRACE(v == &*a_ ? "a" : "b");
      EXPECT_EQ(claimed_field(*v, kBank, "password"), password);
      EXPECT_EQ(claimed_field(*v, kBank, "title"), "bank");
    }
    EXPECT_TRUE(sync::compute_state_hash(a_->db).value() == sync::compute_state_hash(b_->db).value())
        << "a and b hold different rows";
  }

  ManualClock clock_{kStart};
  std::ostringstream lines_;
  sync::testing::FixedNonceRandom random_{23};
  TempDir dir_;
  relay::testing::RelayDouble relay_{dir_.path() / "relay.json"};
  testing::SyncCircle circle_{Road::Relay, ""};
  std::map<std::pair<Vault*, Vault*>, testing::PeerMemory> memories_;
  std::optional<Vault> a_;
  std::optional<Vault> b_;
  std::optional<Vault> lost_;
};

// The lost device, still active on b, answers b with a snapshot whose "bank" row holds "thief",
// stamped as the owner's device a (or, the control, as the lost device itself). No operation
// holds that value: neither before a revokes the lost device nor after does it show on a or b,
// and an edit the owner makes afterwards is the newest value everywhere.
enum class Stamp { AsOwner, AsSigner };
struct ForgedCase {
  std::string_view name;
  Stamp stamp;
  bool later_edit;
};
constexpr std::array<ForgedCase, 4> kForgedCases = {{
    {"StampedAsTheOwner", Stamp::AsOwner, false},
    {"StampedAsTheOwnerThenAnEdit", Stamp::AsOwner, true},
    {"StampedAsTheSigner", Stamp::AsSigner, false},
    {"StampedAsTheSignerThenAnEdit", Stamp::AsSigner, true},
}};

class ForgedSnapshotRow : public SnapshotClaims<std::tuple<Road, std::size_t>> {
 protected:
  Road road() const override { return std::get<0>(GetParam()); }
  const ForgedCase& forged_case() const { return kForgedCases[std::get<1>(GetParam())]; }
};

class SnapshotRows : public SnapshotClaims<Road> {
 protected:
  Road road() const override { return GetParam(); }
};

std::string forged_case_name(const ::testing::TestParamInfo<std::tuple<Road, std::size_t>>& param) {
  return testing::sync_road_test_name(std::get<0>(param.param)) +
         std::string(kForgedCases[std::get<1>(param.param)].name);
}
std::string claims_road_name(const ::testing::TestParamInfo<Road>& param) {
  return testing::sync_road_test_name(param.param);
}

TEST_P(ForgedSnapshotRow, IsOnlyItsSignersWordBeforeAndAfterTheRevocation) {
  const ForgedCase& c = forged_case();
  forge_bank_row(*lost_, c.stamp == Stamp::AsOwner ? a_->device_id : lost_->device_id, "thief");
  lost_answers_b_with_snapshot();
  EXPECT_EQ(claimed_field(*b_, kBank, "password"), "honest") << "taken from the snapshot alone";
  for (int i = 0; i < 2; ++i) round_a_b();
  expect_a_and_b_show("honest");

  tick();
  ASSERT_TRUE(vault::revoke_device(*a_, lost_->device_id));
  for (int i = 0; i < 3; ++i) round_a_b();
  expect_a_and_b_show("honest");

  if (!c.later_edit) return;
  tick();
  const std::array<FieldInput, 1> change = {{{"password", "renewed"}}};
  ASSERT_TRUE(vault::edit_entry(*b_, kBank, change));
  for (int i = 0; i < 2; ++i) round_a_b();
  expect_a_and_b_show("renewed");
}

// b holds a row that no operation of the device it is stamped as shows (as a device that merged
// a snapshot's rows into its own took it in): whoever vouched for it, it goes at the next
// revocation, and b ends with what the logs hold, as a does.
TEST_P(SnapshotRows, ARowNoLoggedOperationShowsGoesAtARevocation) {
  forge_bank_row(*b_, a_->device_id, "thief");
  tick();
  ASSERT_TRUE(vault::revoke_device(*a_, lost_->device_id));
  for (int i = 0; i < 3; ++i) round_a_b();
  expect_a_and_b_show("honest");
}

// The control: an honest snapshot of the lost device before it was lost, its edit made as an
// operation, reaches b with that operation; a device joined from b without b's log gets the rows
// from b's snapshot alone; the edit, below the cut-off, stays everywhere after the revocation.
TEST_P(SnapshotRows, AnHonestOneStillFillsTheDevicesThatTakeIt) {
  tick();
  const std::array<FieldInput, 1> change = {{{"notes", "by the lost device"}}};
  ASSERT_TRUE(vault::edit_entry(*lost_, kBank, change));
  lost_answers_b_with_snapshot();
  EXPECT_EQ(claimed_field(*b_, kBank, "notes"), "by the lost device");
  exchange(*a_, *lost_);
  ASSERT_EQ(claimed_field(*a_, kBank, "notes"), "by the lost device");
  Vault joined =
      testing::make_joined_device(*b_, dir_.path() / "joined", services(), testing::HostLog::Withheld);
  EXPECT_EQ(claimed_field(joined, kBank, "notes"), "by the lost device");
  EXPECT_EQ(claimed_field(joined, kBank, "password"), "honest");

  tick();
  ASSERT_TRUE(vault::revoke_device(*a_, lost_->device_id));
  for (int i = 0; i < 3; ++i) {
    round_a_b();
    exchange(joined, *a_);
  }
  for (Vault* v : {&*a_, &*b_, &joined}) {
    EXPECT_EQ(claimed_field(*v, kBank, "notes"), "by the lost device");
    EXPECT_EQ(claimed_field(*v, kBank, "password"), "honest");
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ForgedSnapshotRow,
                         ::testing::Combine(::testing::Values(Road::Relay, Road::PeerToPeer),
                                            ::testing::Range<std::size_t>(0, kForgedCases.size())),
                         forged_case_name);
INSTANTIATE_TEST_SUITE_P(Roads, SnapshotRows, ::testing::Values(Road::Relay, Road::PeerToPeer),
                         claims_road_name);

}  // namespace
}  // namespace kitewharf::vault_sync
