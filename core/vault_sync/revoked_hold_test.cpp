// What a device is told, and what it still may do, once it learns that it is revoked or that no
// device of the vault admits it any more: over the relay and peer to peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/crdt/vv.h"
#include "core/crypto/sign.h"
#include "core/relay/testing/relay_double.h"
#include "core/sync/revocation.h"
#include "core/sync/signed_op.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/vault/create.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/local_write.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/exchange.h"
#include "core/vault_sync/own_ops.h"
#include "core/vault_sync/sync_notices.h"
#include "core/vault_sync/testing/joined_device.h"
#include "core/vault_sync/testing/sync_roads.h"
#include "core/vault_sync/vault_backup.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {

using vault::add_entry;
using vault::FieldInput;
using vault::revoke_device;
using vault::Vault;
using vault::VaultServices;

namespace {

using kitewharf::testing::TempDir;

using testing::SyncRoad;

constexpr std::string_view kBackupWay =
    "export a backup and restore it in security mode (a new vault), then pair the other devices to it";

// What follows "... from a device still in the vault": the devices named, or none left.
std::string pair_from(const std::vector<const Vault*>& active) {
  if (active.empty()) return " (none is left: " + std::string(kBackupWay) + ")";
  std::vector<Uuid> ids;
  for (const Vault* v : active) ids.push_back(v->device_id);
  std::sort(ids.begin(), ids.end(), [](const Uuid& x, const Uuid& y) { return x.bytes < y.bytes; });
  std::string text;
  for (const Uuid& id : ids) text += (text.empty() ? "" : ", ") + id.to_string();
  return " (" + text + "), or " + std::string(kBackupWay);
}

std::string revoked_line(const Vault& revoker, const std::vector<const Vault*>& active) {
  return "this device was revoked from the vault by " + revoker.device_id.to_string() +
         "; pair this device again from a device still in the vault" + pair_from(active);
}

std::string hold_road_name(const ::testing::TestParamInfo<SyncRoad>& info) {
  return testing::sync_road_test_name(info.param);
}

class RevokedHold : public ::testing::TestWithParam<SyncRoad> {
 protected:
  VaultServices services() { return vault::testing::one_clock_services(clock_, random_, lines_); }

  // `device` hears from `hub`: one relay run of each (hub first), or peer to peer one exchange
  // the hub starts and one the device starts, as their two daemons make them.
  void sync(Vault& device, Vault& hub) {
    clock_.advance_ms(1000);
    if (GetParam() == SyncRoad::Relay) {
      for (Vault* v : {&hub, &device}) {
        auto outcome = testing::relay_sync_once(*v, relay_.base_url());
        ASSERT_TRUE(outcome) << format_vault_error(outcome.error());
      }
      return;
    }
    (void)testing::exchange_once(hub, device, memory(hub, device));
    (void)testing::exchange_once(device, hub, memory(hub, device));
  }

  // What the two know of each other.
  testing::PeerMemory& memory(Vault& x, Vault& y) { return memories_[{std::min(&x, &y), std::max(&x, &y)}]; }

  static Status add(Vault& v, std::string_view id, std::string_view title) {
    const std::array<FieldInput, 1> fields = {{{"title", title}}};
    return add_entry(v, *Uuid::parse(id), fields);
  }

  static std::vector<std::string> notices_of(Vault& v) {
    auto notices = sync_notices(v);
    EXPECT_TRUE(notices) << format_vault_error(notices.error());
    return notices ? *notices : std::vector<std::string>{};
  }

  static std::string joined_notices(Vault& v) {
    std::string text;
    for (const std::string& notice : notices_of(v)) text += notice + "\n";
    return text;
  }

  static bool has_notice(Vault& v, std::string_view text) {
    const auto notices = notices_of(v);
    return std::find(notices.begin(), notices.end(), text) != notices.end();
  }

  ManualClock clock_{1'700'000'000'000};
  std::ostringstream lines_;
  sync::testing::FixedNonceRandom random_{17};
  TempDir dir_;
  relay::testing::RelayDouble relay_{dir_.path() / "relay.json"};
  std::map<std::pair<Vault*, Vault*>, testing::PeerMemory> memories_;
};

// b is lost; a revokes it. Whoever holds b revokes a in return, which stands (the two revoked
// each other). Over the relay c has taken a's revocation of b before b's comes; peer to peer
// c hears b's first (once c knows b is revoked, it no longer answers b). a learns that it is
// revoked: its writes are refused with the revoked error, before and after a reopening, and
// its status says by whom and what to do; every device's status names the two devices.
TEST_P(RevokedHold, TheThiefRevokingItsRevokerHoldsTheOwnersWritesAndEveryStatusNamesTheConflict) {
  const bool relay = GetParam() == SyncRoad::Relay;
  Vault a = vault::testing::make_vault(dir_.path() / "a", services());
  ASSERT_TRUE(add(a, "e1e1e1e1-0000-4000-8000-000000000001", "bank"));
  Vault b = vault::testing::make_second_device(a, dir_.path() / "b", services());
  Vault c = vault::testing::make_second_device(a, dir_.path() / "c", services());
  for (int round = 0; round < 2; ++round) {
    sync(b, a);
    sync(c, a);
  }
  ASSERT_TRUE(revoke_device(a, b.device_id));
  if (relay) sync(c, a);
  ASSERT_TRUE(revoke_device(b, a.device_id));  // b has not heard of its own revocation yet
  sync(c, b);
  for (int round = 0; round < 3; ++round) {
    sync(a, c);
    sync(c, a);
  }

  // a holds its writes, with the revoked error, and says why and what to do.
  ASSERT_TRUE(a.revoked_hold);
  const std::string refused = "device revoked: " + a.device_id.to_string();
  const auto write = add(a, "e2e2e2e2-0000-4000-8000-000000000002", "after the revocation");
  ASSERT_FALSE(write);
  EXPECT_EQ(format_vault_error(write.error()), refused);
  EXPECT_TRUE(has_notice(a, revoked_line(b, {&c})));

  // Every device that holds both revocations names the conflict. Peer to peer c, which no longer
  // answers a, holds only b's, and a knows b's only from what c's refusal showed it (not
  // applied: no device hands a revoked one the log it stands in), which names b as its revoker
  // but not the conflict. c, revoked by no one, holds nothing.
  const bool a_low = a.device_id.bytes < b.device_id.bytes;
  const std::string conflict = "devices " + (a_low ? a.device_id : b.device_id).to_string() + " and " +
                               (a_low ? b.device_id : a.device_id).to_string() +
                               " revoked each other: both stay revoked, and what each did before its "
                               "revocation of the other is kept; pair the one you hold again from a device "
                               "still in the vault";
  EXPECT_EQ(has_notice(a, conflict + pair_from({&c})), relay);
  EXPECT_EQ(has_notice(c, conflict + " (this device), or " + std::string(kBackupWay)), relay);
  EXPECT_FALSE(c.revoked_hold);
  EXPECT_TRUE(add(c, "e3e3e3e3-0000-4000-8000-000000000003", "c writes on"));
  if (relay) {
    // The relay still serves b: it learns of a's revocation of it, and holds too.
    sync(b, c);
    EXPECT_TRUE(has_notice(b, conflict + pair_from({&c})));
    EXPECT_TRUE(has_notice(b, revoked_line(a, {&c})));
    EXPECT_FALSE(add(b, "e4e4e4e4-0000-4000-8000-000000000004", "the thief's edit"));
  }

  // The hold is made again from the database at the next opening.
  const std::filesystem::path folder = a.folder;
  { Vault closing = std::move(a); }
  Vault reopened = vault::testing::open_fixture_vault(folder, services());
  const auto again = add(reopened, "e5e5e5e5-0000-4000-8000-000000000005", "after reopening");
  ASSERT_FALSE(again);
  EXPECT_EQ(format_vault_error(again.error()), refused);
}

// x revokes a, and a holds its writes; then y revokes x with a cut-off below that revocation,
// which takes it back: a is trusted again, and its writes are free.
TEST_P(RevokedHold, ARevocationTakenBackLiftsTheHold) {
  Vault a = vault::testing::make_vault(dir_.path() / "a", services());
  ASSERT_TRUE(add(a, "a1a1a1a1-0000-4000-8000-000000000001", "bank"));
  Vault x = vault::testing::make_second_device(a, dir_.path() / "x", services());
  Vault y = vault::testing::make_second_device(a, dir_.path() / "y", services());
  for (int round = 0; round < 2; ++round) {
    sync(x, a);
    sync(y, a);
  }
  ASSERT_TRUE(revoke_device(x, a.device_id));
  for (int round = 0; round < 2; ++round) sync(a, x);
  ASSERT_TRUE(a.revoked_hold);
  ASSERT_TRUE(has_notice(a, revoked_line(x, {&x, &y})));
  ASSERT_FALSE(add(a, "a2a2a2a2-0000-4000-8000-000000000002", "held"));

  ASSERT_TRUE(revoke_device(y, x.device_id));  // y has seen nothing x did: cut-off below it
  for (int round = 0; round < 2; ++round) {
    sync(a, y);
    sync(y, a);
  }
  EXPECT_FALSE(a.revoked_hold);
  // Over the relay the status still says that the revoked x keeps the relay token.
  for (const std::string& notice : notices_of(a))
    EXPECT_EQ(notice.find("this device was revoked"), std::string::npos);
  EXPECT_TRUE(add(a, "a3a3a3a3-0000-4000-8000-000000000003", "free again"));
}

// Every hold names, on the held device, a step that ends it on the vault as it stands: the
// devices still active to pair again from, and beside them (alone, when none is left) a backup
// restored in security mode. The thief's device l revokes the owner's a, which has written
// since l last heard from it:
//   - two devices: l is the only device left, and the backup stands beside it;
//   - three devices: c, which took l's revocation of a in, revokes l: both revocations stand
//     (a is revoked by a revoked device), and c is the one to pair again from;
//   - two devices that revoked each other (a revokes l before it hears): none is left. Peer to
//     peer neither ever tells the other, which refuses it, so this case runs over the relay.
// a's late edit reached no one: the status says so, and the backup keeps it, in a new vault
// that takes writes again.
TEST_P(RevokedHold, EveryHoldNamesAWayOutOnTheVaultAsItStands) {
  struct Case {
    std::string_view name;
    bool third;
    bool mutual;
  };
  constexpr std::array<Case, 3> kCases = {{
      {"two devices", false, false},
      {"three devices, revoked by a revoked device", true, false},
      {"two devices that revoked each other", false, true},
  }};
  constexpr std::string_view kPassphrase = "harbour lamp 7";
  for (const Case& k : kCases) {
    if (k.mutual && GetParam() == SyncRoad::PeerToPeer) continue;
    SCOPED_TRACE(k.name);
    const std::filesystem::path root = dir_.path() / std::string(k.name);
    memories_.clear();
    auto created = vault::init_vault(root / "a", vault::testing::fixture_password(),
                                     vault::testing::cheap_kdf_params(), services());
    ASSERT_TRUE(created) << format_vault_error(created.error());
    Vault& a = created->vault;
    ASSERT_TRUE(add(a, "b1b1b1b1-0000-4000-8000-000000000001", "bank"));
    Vault l = vault::testing::make_second_device(a, root / "l", services());
    std::optional<Vault> c;
    if (k.third) c.emplace(vault::testing::make_second_device(a, root / "c", services()));
    for (int round = 0; round < 2; ++round) {
      sync(l, a);
      if (c) sync(*c, a);
    }
    const std::uint64_t cutoff =
        crdt::version_vector_counter(vault::local_version_vector(l).value(), a.device_id);
    ASSERT_TRUE(revoke_device(l, a.device_id));
    ASSERT_TRUE(add(a, "b2b2b2b2-0000-4000-8000-000000000002", "written after the cut-off"));
    if (k.mutual) {
      ASSERT_TRUE(revoke_device(a, l.device_id));
    }
    if (c) {
      sync(*c, l);
      ASSERT_TRUE(revoke_device(*c, l.device_id));  // it holds l's revocation of a: that stands
      for (int round = 0; round < 2; ++round) sync(a, *c);
    } else {
      for (int round = 0; round < 2; ++round) sync(a, l);
    }

    ASSERT_TRUE(a.revoked_hold);
    const std::string only_here = "; what this device changed after its seq " + std::to_string(cutoff) +
                                  " exists only on this device, and only a backup exported here keeps it";
    if (k.mutual) {
      // What each did before its revocation of the other is kept: nothing is only here.
      EXPECT_TRUE(has_notice(a, revoked_line(l, {})));
      const bool a_low = a.device_id.bytes < l.device_id.bytes;
      EXPECT_TRUE(has_notice(a, "devices " + (a_low ? a.device_id : l.device_id).to_string() + " and " +
                                    (a_low ? l.device_id : a.device_id).to_string() +
                                    " revoked each other: both stay revoked, and what each did before its "
                                    "revocation of the other is kept; pair the one you hold again from a "
                                    "device still in the vault" +
                                    pair_from({})));
    } else if (c) {
      // Peer to peer c's refusal shows a that c revoked l too: the thief's device is named on
      // neither road.
      EXPECT_TRUE(has_notice(a, revoked_line(l, {&*c}) + only_here));
    } else {
      EXPECT_TRUE(has_notice(a, revoked_line(l, {&l}) + only_here));
    }
    for (const std::string& notice : notices_of(a)) {
      EXPECT_EQ(notice.find("from a device still in the vault;"), std::string::npos)
          << "a hold that names no device: " << notice;
    }

    // The backup way: exported on the held device, restored in security mode as a vault of its
    // own, which holds every edit and takes writes.
    const auto file = export_backup_with_params(
        a, std::span(reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size()),
        std::span<const std::uint8_t, 32>(created->recovery_key.data(), 32),
        vault::testing::cheap_kdf_params());
    ASSERT_TRUE(file) << format_vault_error(file.error());
    auto restored = restore_vault_from_backup_passphrase(
        root / "restored", vault::testing::fixture_password(), *file,
        std::span(reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size()), true,
        vault::testing::cheap_kdf_params());
    ASSERT_TRUE(restored) << format_vault_error(restored.error());
    EXPECT_FALSE(restored->vault.revoked_hold);
    const crypto::SecretBytes old_token = vault::relay_token_key(a).value();
    const crypto::SecretBytes new_token = vault::relay_token_key(restored->vault).value();
    EXPECT_FALSE(std::equal(old_token.span().begin(), old_token.span().end(), new_token.span().begin(),
                            new_token.span().end()))
        << "no earlier device derives the new vault's relay token";
    const auto late =
        vault::get_entry_content(restored->vault, *Uuid::parse("b2b2b2b2-0000-4000-8000-000000000002"));
    ASSERT_TRUE(late && *late);
    const auto& title = (*late)->fields.at("title").value.span();
    EXPECT_EQ(std::string(title.begin(), title.end()), "written after the cut-off");
    EXPECT_TRUE(add(restored->vault, "b3b3b3b3-0000-4000-8000-000000000003", "in the new vault"));
  }
}

// An earlier build marked a folder that was only put back as a second copy in use, which holds
// its writes for good (own_ops.h). Opened by this one, it names the way out like a true second
// copy: the other devices to pair again from, or the backup alone in a vault of one device;
// and the step ends the hold: a device paired again from one named takes writes that reach the
// vault, and the backup restored in security mode is a vault of its own that takes writes.
TEST_P(RevokedHold, AFolderAnEarlierBuildTookForASecondCopyNamesAWayOutThatEndsTheHold) {
  constexpr std::string_view kPassphrase = "harbour lamp 7";
  const auto passphrase =
      std::span(reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size());
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    SCOPED_TRACE(std::to_string(count) + " device(s)");
    const std::filesystem::path root = dir_.path() / ("devices " + std::to_string(count));
    memories_.clear();
    auto created = vault::init_vault(root / "a", vault::testing::fixture_password(),
                                     vault::testing::cheap_kdf_params(), services());
    ASSERT_TRUE(created) << format_vault_error(created.error());
    std::optional<Vault> a(std::move(created->vault));
    ASSERT_TRUE(add(*a, "c1c1c1c1-0000-4000-8000-000000000001", "bank"));
    std::vector<std::unique_ptr<Vault>> others;
    for (std::size_t k = 1; k < count; ++k) {
      others.push_back(std::make_unique<Vault>(
          vault::testing::make_second_device(*a, root / ("o" + std::to_string(k)), services())));
    }
    for (int round = 0; round < 2; ++round) {
      for (auto& o : others) sync(*o, *a);
    }

    // The mark as the earlier build stored it, then the folder opened by this build.
    const std::uint64_t seq = vault::highest_logged_seq(a->db, a->device_id).value();
    const std::string copy = "another copy of this device's folder writes as this device (seq " +
                             std::to_string(seq) + "): pair that copy as a device of its own";
    ASSERT_TRUE(vault::store_meta_text(a->db, kMetaOwnCopyInUse, copy));
    ASSERT_TRUE(vault::hold_own_writes(*a, seq + 1, seq));
    a.reset();
    a.emplace(vault::testing::open_fixture_vault(root / "a", services()));
    memories_.clear();  // a new program run knows no peer yet
    for (auto& o : others) sync(*o, *a);

    std::vector<const Vault*> active;
    for (auto& o : others) active.push_back(o.get());
    EXPECT_TRUE(has_notice(
        *a, copy + "; pair this device again from a device still in the vault" + pair_from(active)))
        << joined_notices(*a);
    const auto held = add(*a, "c2c2c2c2-0000-4000-8000-000000000002", "held");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), VaultError::Kind::RollbackDetected);

    // Paired again from a device named: the new device writes, and the vault takes it.
    if (!others.empty()) {
      Vault again = vault::testing::make_second_device(*others.back(), root / "again", services());
      ASSERT_TRUE(add(again, "c3c3c3c3-0000-4000-8000-000000000003", "paired again"));
      for (int round = 0; round < 2; ++round) sync(again, *others.back());
      EXPECT_TRUE(notices_of(again).empty()) << joined_notices(again);
      for (auto& o : others) {
        for (int round = 0; round < 2; ++round) sync(*o, *others.back());
        const auto taken = vault::get_entry_content(*o, *Uuid::parse("c3c3c3c3-0000-4000-8000-000000000003"));
        EXPECT_TRUE(taken && *taken) << "the new device's write never reached " << o->device_id.to_string();
      }
    }

    // The backup way: exported on the held folder, restored in security mode.
    const auto file = export_backup_with_params(
        *a, passphrase, std::span<const std::uint8_t, 32>(created->recovery_key.data(), 32),
        vault::testing::cheap_kdf_params());
    ASSERT_TRUE(file) << format_vault_error(file.error());
    auto restored =
        restore_vault_from_backup_passphrase(root / "restored", vault::testing::fixture_password(), *file,
                                             passphrase, true, vault::testing::cheap_kdf_params());
    ASSERT_TRUE(restored) << format_vault_error(restored.error());
    EXPECT_FALSE(restored->vault.own_write_hold);
    EXPECT_TRUE(notices_of(restored->vault).empty()) << joined_notices(restored->vault);
    EXPECT_TRUE(add(restored->vault, "c4c4c4c4-0000-4000-8000-000000000004", "in the new vault"));
    const auto bank =
        vault::get_entry_content(restored->vault, *Uuid::parse("c1c1c1c1-0000-4000-8000-000000000001"));
    EXPECT_TRUE(bank && *bank);
  }
}

// Peer to peer a revoked device learns that its revoker is revoked in turn only from what a
// refusal shows it: a DeviceRevoke of that revoker signed by a third device it holds as
// active. l revokes a, and c's refusal shows a l's revocation; then refusals from c show a
// revocations of a's revoker l or of others. Only c's own signed one of l takes l off the
// devices a may pair from; none sets or lifts the hold.
// Over the relay the revocation is applied like any operation: this runs peer to peer only.
class ShownRevoker : public RevokedHold {};

TEST_P(ShownRevoker, IsShownRevokedOnlyByAThirdDevicesSignature) {
  Vault a = vault::testing::make_vault(dir_.path() / "a", services());
  Vault l = vault::testing::make_second_device(a, dir_.path() / "l", services());
  Vault c = vault::testing::make_second_device(a, dir_.path() / "c", services());
  for (int round = 0; round < 2; ++round) {
    sync(l, a);
    sync(c, a);
  }
  ASSERT_TRUE(revoke_device(l, a.device_id));
  sync(c, l);
  for (int round = 0; round < 2; ++round) sync(a, c);
  ASSERT_TRUE(a.revoked_hold);
  ASSERT_TRUE(has_notice(a, revoked_line(l, {&c, &l})));

  std::array<std::uint8_t, 32> seed{};
  random_.fill(seed);
  const crypto::SigningKey stranger = crypto::SigningKey::from_seed(seed);
  const Uuid unknown = *Uuid::parse("0d0d0d0d-0000-4000-8000-00000000000d");
  const auto revocation = [&](const Uuid& author, const crypto::SigningKey& key, const Uuid& revoked) {
    const crdt::Hlc stamp{static_cast<std::uint64_t>(clock_.now_ms()), 0, author};
    return sync::sign_operation(author, 90, stamp, records::OpType::DeviceRevoke, revoked,
                                sync::revocation_field_key(1), {}, key, random_)
        .value();
  };
  struct Case {
    std::string_view name;
    records::Operation shown;
    std::vector<const Vault*> active_after;
  };
  const std::vector<Case> kCases = {
      {"l's revocation stated as c's, signed by another key",
       revocation(c.device_id, stranger, l.device_id),
       {&c, &l}},
      {"l revoking itself", revocation(l.device_id, l.signing_key, l.device_id), {&c, &l}},
      {"a device a does not know revoking l", revocation(unknown, stranger, l.device_id), {&c, &l}},
      {"l revoking c, which did not revoke a", revocation(l.device_id, l.signing_key, c.device_id), {&c, &l}},
      {"c revoking l, signed by c", revocation(c.device_id, c.signing_key, l.device_id), {&c}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    records::SyncResponse refusal;
    refusal.device_id = c.device_id;
    refusal.accepted = false;
    refusal.ops = records::encode_sync_ops(std::span(&k.shown, 1));
    const auto applied = apply_sync_answer(a, refusal, c.device_id);  // c proven on the connection
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(a.revoked_hold);
    EXPECT_TRUE(has_notice(a, revoked_line(l, k.active_after))) << joined_notices(a);
  }
}

// No device answers j any more. Over the relay j still gets the revocation; peer to peer it
// hears from a device of the vault (which shows itself to j by its own request first) and asks
// it in turn: the refusal of its request brings the revocation that took its admission back.
class LostAdmission : public RevokedHold {
 protected:
  void hear(Vault& device, Vault& hub) {
    sync(device, hub);
    if (GetParam() == SyncRoad::PeerToPeer) (void)testing::exchange_once(device, hub, memory(device, hub));
  }
};

// h, a device of the vault, pairs j; then a revokes h. With a cut-off below the pairing, the
// admission of j is taken back and no device knows j any more: j's status says so and what to
// do. With a cut-off that covers the pairing, j stays admitted and is told nothing.
TEST_P(LostAdmission, AJoinerWhoseHostIsRevokedBelowThePairingIsTold) {
  struct Case {
    std::string_view name;
    testing::HostLog host_log;  // whether h hands over its log with the pairing
    bool seen_pairing;          // a syncs with h after the pairing, before it revokes h
    bool told;
  };
  constexpr std::array<Case, 4> kCases = {{
      {"log handed over, cut-off below the pairing", testing::HostLog::HandedOver, false, true},
      {"log handed over, cut-off covers the pairing", testing::HostLog::HandedOver, true, false},
      {"snapshot alone, cut-off below the pairing", testing::HostLog::Withheld, false, true},
      {"snapshot alone, cut-off covers the pairing", testing::HostLog::Withheld, true, false},
  }};
  for (const Case& c : kCases) {
    // Peer to peer a device that joined from the snapshot alone logs no admission it could
    // show the refusing device, which therefore hands it nothing: not told yet.
    if (GetParam() == SyncRoad::PeerToPeer && c.host_log == testing::HostLog::Withheld && c.told) continue;
    SCOPED_TRACE(c.name);
    const std::filesystem::path root = dir_.path() / std::string(c.name);
    memories_.clear();
    Vault a = vault::testing::make_vault(root / "a", services());
    ASSERT_TRUE(add(a, "f1f1f1f1-0000-4000-8000-000000000001", "bank"));
    Vault h = vault::testing::make_second_device(a, root / "h", services());
    Vault j = testing::make_joined_device(h, root / "j", services(), c.host_log);
    const std::string lost = "no device of the vault knows this device any more: " + h.device_id.to_string() +
                             ", which paired it, was revoked from before that pairing; pair this device "
                             "again from a device still in the vault" +
                             pair_from({&a});
    EXPECT_FALSE(has_notice(j, lost));
    if (c.seen_pairing) {
      for (int round = 0; round < 2; ++round) sync(a, h);
    }
    ASSERT_TRUE(revoke_device(a, h.device_id));
    for (int round = 0; round < 2; ++round) hear(j, a);
    EXPECT_EQ(has_notice(j, lost), c.told);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, RevokedHold, ::testing::Values(SyncRoad::Relay, SyncRoad::PeerToPeer),
                         hold_road_name);
INSTANTIATE_TEST_SUITE_P(Roads, ShownRevoker, ::testing::Values(SyncRoad::PeerToPeer), hold_road_name);
INSTANTIATE_TEST_SUITE_P(Roads, LostAdmission, ::testing::Values(SyncRoad::Relay, SyncRoad::PeerToPeer),
                         hold_road_name);

}  // namespace
}  // namespace kitewharf::vault_sync
