// A local change stamps above the rows it changes, whichever road brought them: a join (with
// the host's log or its snapshot alone) or a reopening of the vault. On each road the rows'
// stamps reach the database without passing the device's clock; a device whose wall clock lags
// the stamps' author must still stamp above them, or its edit stands on it and loses everywhere
// else for good.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "core/sync/testing/fixed_nonce_random.h"
#include "core/vault/entries.h"
#include "core/vault/open.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/peer_batch.h"
#include "core/vault_sync/testing/hand_over.h"
#include "core/vault_sync/testing/joined_device.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {
namespace merged_stamps_cases {

using vault::Vault;

using testing::entry_title;
using testing::hand_over_ops;

enum class Road { JoinWithHostLog, JoinFromSnapshotAlone, Reopened };

TEST(MergedStamps, AChangeStampsAboveTheRowsItFoundWhicheverRoadBroughtThem) {
  for (const Road road : {Road::JoinWithHostLog, Road::JoinFromSnapshotAlone, Road::Reopened}) {
    SCOPED_TRACE(road == Road::JoinWithHostLog         ? "join with the host's log"
                 : road == Road::JoinFromSnapshotAlone ? "join from the snapshot alone"
                                                       : "reopened");
    kitewharf::testing::TempDir dir;
    sync::testing::FixedNonceRandom random{9};
    // The entry's author runs 5 s ahead of the device that edits it.
    ManualClock ahead{1'700'000'005'000};
    ManualClock behind{1'700'000'000'000};
    const vault::VaultServices author_services{.clock = &ahead, .monotonic = &ahead, .random = &random};
    const vault::VaultServices editor_services{.clock = &behind, .monotonic = &behind, .random = &random};
    Vault a = vault::testing::make_vault(dir.path() / "a", author_services);
    std::optional<Vault> e;
    if (road == Road::Reopened)
      e.emplace(vault::testing::make_second_device(a, dir.path() / "e", editor_services));

    const Uuid entry = Uuid::random_v4(os_random());
    const std::array<vault::FieldInput, 1> made = {{{"title", "by a"}}};
    ASSERT_TRUE(vault::add_entry(a, entry, made));
    if (road == Road::Reopened) {
      ASSERT_NO_FATAL_FAILURE(hand_over_ops(a, a.device_id, *e));
      const std::filesystem::path folder = e->folder;
      e.reset();
      auto reopened = vault::open_vault(folder, vault::testing::fixture_password(), editor_services);
      ASSERT_TRUE(reopened) << format_vault_error(reopened.error());
      e.emplace(std::move(*reopened));
    } else {
      e.emplace(testing::make_joined_device(
          a, dir.path() / "e", editor_services,
          road == Road::JoinWithHostLog ? testing::HostLog::HandedOver : testing::HostLog::Withheld));
    }
    ASSERT_EQ(entry_title(*e, entry), "by a");

    behind.advance_ms(1'000);  // still 4 s behind the entry's stamp
    const std::array<vault::FieldInput, 1> edit = {{{"title", "by e"}}};
    ASSERT_TRUE(vault::edit_entry(*e, entry, edit));
    ASSERT_NO_FATAL_FAILURE(hand_over_ops(*e, e->device_id, a));

    EXPECT_EQ(entry_title(*e, entry), "by e");
    EXPECT_EQ(entry_title(a, entry), "by e") << "the edit lost to the row it changed";
  }
}

}  // namespace merged_stamps_cases
}  // namespace kitewharf::vault_sync
