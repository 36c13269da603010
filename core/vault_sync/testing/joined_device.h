#pragma once
// Test support only (never linked into vault-core): a device that joins a vault by pairing, as
// the join flow writes its folder (beside the vault fixture's second device, which copies the
// first device's database instead).

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/header.h"
#include "core/records/snapshot_records.h"
#include "core/store/db.h"
#include "core/sync/snapshot.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault/vault.h"
#include "core/vault_sync/join_log.h"
#include "core/vault_sync/vault_snapshots.h"

namespace kitewharf::vault_sync::testing {

// A device that joins `host`'s vault by pairing, in `folder`: the host authorizes its keys and
// hands over a fresh snapshot; the new folder gets its own header, a fresh vault.db holding
// its own device row and the snapshot's rows, the snapshot's vector as its sync floor and the
// snapshot as its join base, the host's op log, retired keys and pending rotation, as the join
// flow writes them. `HostLog::Withheld` joins from a host that hands over no log (one whose log
// is over the bound, or one that leaves the field out): its op log then starts empty.
enum class HostLog { HandedOver, Withheld };
inline vault::Vault make_joined_device(vault::Vault& host, const std::filesystem::path& folder,
                                       const vault::VaultServices& services = {},
                                       HostLog host_log = HostLog::HandedOver) {
  RandomSource& random = *services.random;
  const vault::testing::NewDeviceKeys keys = vault::testing::authorize_new_device(host, random);
  auto snapshot = create_local_snapshot(host);
  if (!snapshot) vault::testing::fixture_step_failed("create_local_snapshot", snapshot.error());
  JoinLog log;
  if (host_log == HostLog::HandedOver) {
    auto exported = export_join_log(host);
    if (!exported) vault::testing::fixture_step_failed("export_join_log", exported.error());
    log = std::move(*exported);
  }
  vault::testing::write_new_device_header(host, keys, folder, random);
  const auto key = vault::testing::clear_vault_key(host);
  std::vector<std::string> held_back;  // rows beyond the drift bound, as the join leaves them out
  {
    auto db = store::open_vault_db(folder / vault::kVaultDbFileName, key);
    if (!db) vault::testing::fixture_step_failed("open_vault_db", db.error());
    auto insert = db->prepare(
        "INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) VALUES (?1, ?2, ?3, "
        "0, "
        "0)");
    if (!insert || !insert->bind_text(1, keys.device_id.to_string()) ||
        !insert->bind_blob(2, keys.exchange.public_key) ||
        !insert->bind_blob(3, keys.signing_key.public_key()) || !insert->run()) {
      vault::testing::fixture_step_failed("insert device row", VaultError::invalid_header("device row"));
    }
    auto bundle = sync::verify_snapshot_with_bundle_signer(*snapshot, key, host.device_id);
    if (!bundle) vault::testing::fixture_step_failed("verify_snapshot_with_bundle_signer", bundle.error());
    sync::EntryMergeKeys merge{key, random};
    merge.drift_clock = services.clock;
    merge.held_back = &held_back;
    if (auto ok = sync::apply_snapshot_bundle(*bundle, *db, merge); !ok)
      vault::testing::fixture_step_failed("apply_snapshot_bundle", ok.error());
  }
  vault::testing::write_new_device_key_files(keys, folder, key, random);
  vault::Vault opened = vault::testing::open_fixture_vault(folder, services);
  if (auto ok = vault::store_sync_vv_floor(opened, snapshot->version_vector); !ok)
    vault::testing::fixture_step_failed("store_sync_vv_floor", ok.error());
  if (auto ok = vault::store_join_base(opened, records::encode_snapshot(*snapshot)); !ok)
    vault::testing::fixture_step_failed("store_join_base", ok.error());
  // The host hands over the keys it retired, as the pairing bundle does.
  auto retired = vault::retired_vault_keys(host);
  if (!retired) vault::testing::fixture_step_failed("retired_vault_keys", retired.error());
  if (auto ok = vault::keep_retired_vault_keys(opened, *retired); !ok)
    vault::testing::fixture_step_failed("keep_retired_vault_keys", ok.error());
  // And a rotation it received but has not adopted, which the snapshot's vector covers.
  auto pending = vault::pending_rekey_announcement(host);
  if (!pending) vault::testing::fixture_step_failed("pending_rekey_announcement", pending.error());
  if (*pending) {
    if (auto ok = vault::keep_pending_rekey(opened, **pending); !ok)
      vault::testing::fixture_step_failed("keep_pending_rekey", ok.error());
  }
  if (auto ok = keep_join_log(opened, log, snapshot->version_vector, held_back); !ok)
    vault::testing::fixture_step_failed("keep_join_log", ok.error());
  (void)create_local_checkpoint(opened);
  return opened;
}

}  // namespace kitewharf::vault_sync::testing
