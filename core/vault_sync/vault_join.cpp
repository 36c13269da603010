#include "core/vault_sync/vault_join.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/text.h"
#include "core/crypto/seal.h"
#include "core/records/header.h"
#include "core/records/snapshot_records.h"
#include "core/store/db.h"
#include "core/sync/snapshot.h"
#include "core/vault/device_folder.h"
#include "core/vault/settings.h"
#include "core/vault_sync/join_log.h"
#include "core/vault_sync/vault_snapshots.h"

namespace kitewharf::vault_sync {
namespace {

using Fail = tl::unexpected<std::string>;
constexpr std::string_view kCleanDirectory = "Join target already contains a vault. Use a clean directory.";

std::string err(std::string_view context, const VaultError& error) {
  return std::string(context).append(format_vault_error(error));
}

// The text of a failed step of the folder recipe; `refused` holds what a step of the join's
// own said.
std::string folder_failure_text(const vault::FolderFailure& failure, std::optional<std::string>& refused) {
  using vault::FolderStep;
  switch (failure.step) {
    case FolderStep::Header:
      return err("Failed to write vault header: ", failure.error);
    case FolderStep::Database:
      return err("Failed to initialize vault DB: ", failure.error);
    case FolderStep::DeviceKey:
      return err("Failed to write device signing key: ", failure.error);
    case FolderStep::ExchangeKey:
      return err("Failed to write device exchange key: ", failure.error);
    case FolderStep::DeviceRow:
      return err("Failed to register local device in DB: ", failure.error);
    case FolderStep::Open:
      return err("Failed to open joined vault: ", failure.error);
    case FolderStep::Place:
      // Another create, restore or join placed its vault in the folder first.
      if (failure.error.kind() == VaultError::Kind::InvalidHeader) return std::string(kCleanDirectory);
      return err("Failed to place joined vault: ", failure.error);
    case FolderStep::Fill:
    case FolderStep::FirstOperation:
    case FolderStep::Staged:
    case FolderStep::BeforePlace:
      break;
  }
  return refused.value_or(format_vault_error(failure.error));
}

// The joining device's header: the host's vault and recovery wrap, this device's id and
// password.
tl::expected<records::VaultHeader, std::string> joined_header(const records::VaultHeader& host,
                                                              std::span<const std::uint8_t> password,
                                                              const JoinIdentity& identity,
                                                              const crypto::KdfParams& kdf) {
  records::VaultHeader header;
  header.vault_id = host.vault_id;
  header.version = host.version;
  header.device_id = identity.device_id;
  header.salt = crypto::random_bytes_32();
  header.kdf_params = kdf;
  header.rekey_epoch = host.rekey_epoch;
  header.recovery_wrapped_vk = host.recovery_wrapped_vk;
  auto master = crypto::derive_master_key(password, header.salt, header.kdf_params);
  if (!master) return Fail(err("failed to derive master key: ", master.error()));
  const auto ad = records::vault_key_associated_data(header);
  auto sealed =
      crypto::seal_xchacha(std::span<const std::uint8_t, 32>(master->data(), 32), identity.vault_key, ad);
  if (!sealed) return Fail(err("failed to encrypt vault key for new device: ", sealed.error()));
  header.encrypted_vault_key = std::move(*sealed);
  return header;  // the master key is zero-filled here (SecretBytes)
}

}  // namespace

tl::expected<JoinedVault, std::string> join_vault_from_bundle(
    const std::filesystem::path& folder, const std::string& relay_url, std::span<const std::uint8_t> password,
    records::PairingBundle bundle, const JoinIdentity& identity, const crypto::KdfParams& kdf,
    const vault::VaultServices& services, std::span<const vault::RetiredVaultKey> retired_keys) {
  // The joined vault is built aside and moved into place as the last step (folder_build.h).
  auto build = vault::VaultFolderBuild::begin(folder, "join target holds a vault");
  if (!build) {
    if (build.error().kind() == VaultError::Kind::InvalidHeader) return Fail(std::string(kCleanDirectory));
    return Fail("Cannot create join target directory " + folder.string() + ": " +
                build.error().io_code().message());
  }
  std::optional<records::RekeyCompleteFieldPayload> pending_rekey;
  if (bundle.pending_rekey) {
    auto read = records::read_rekey_complete_payload(*bundle.pending_rekey);
    if (!read) return Fail("invalid pending rekey in bundle: " + read.error().description());
    pending_rekey = std::move(*read);
  }
  auto host_header = records::decode_vault_header(bundle.header_data);
  if (!host_header) return Fail("invalid header in bundle: " + host_header.error().to_string());
  // The header is authenticated with the rest of the bundle (pair::check_pairing_bundle);
  // its vault id must still be the one the bundle (checked against the join info) names.
  if (host_header->vault_id != bundle.vault_id) {
    return Fail("invalid header in bundle: vault_id does not match the pairing bundle");
  }
  auto header = joined_header(*host_header, password, identity, kdf);
  if (!header) return Fail(header.error());

  std::optional<std::string> refused;
  const auto refuse = [&refused](std::string text) -> Status {
    refused = std::move(text);
    return tl::unexpected(VaultError::io(std::make_error_code(std::errc::operation_canceled)));
  };
  std::uint64_t entries_synced = 0;
  crdt::VersionVector floor;
  std::vector<std::string> held_back;
  const auto apply_snapshot = [&](store::Database& db) -> Status {
    auto snapshot = records::decode_snapshot(bundle.snapshot_data);
    if (!snapshot) return refuse("invalid snapshot in bundle: " + snapshot.error().to_string());
    auto opened =
        sync::verify_snapshot_with_bundle_signer(*snapshot, identity.vault_key, bundle.host_device_id);
    if (!opened) return refuse(err("snapshot verify failed: ", opened.error()));
    // A row stamped beyond the drift bound (the host's clock runs ahead of this device's) is
    // left out and comes from its operations once due (keep_join_log): taken as it is, it would
    // carry that stamp into this device's clock through the first edit of the row.
    sync::EntryMergeKeys keys{identity.vault_key, os_random()};
    keys.drift_clock = services.clock;
    keys.held_back = &held_back;
    if (auto ok = sync::apply_snapshot_bundle(*opened, db, keys); !ok) {
      return refuse(err("snapshot apply failed: ", ok.error()));
    }
    entries_synced = opened->entries.size();
    floor = snapshot->version_vector;
    return {};
  };
  const auto keep_what_the_host_gave = [&](vault::Vault& staged) -> Status {
    if (auto ok = vault::store_sync_vv_floor(staged, floor); !ok) {
      return refuse(err("Failed to seed sync VV floor for joined vault: ", ok.error()));
    }
    if (auto ok = vault::store_join_base(staged, bundle.snapshot_data); !ok) {
      return refuse(err("Failed to keep join base for joined vault: ", ok.error()));
    }
    if (auto ok = vault::keep_retired_vault_keys(staged, retired_keys); !ok) {
      return refuse(err("Failed to keep retired vault keys: ", ok.error()));
    }
    if (pending_rekey) {
      if (auto ok = vault::keep_pending_rekey(staged, *pending_rekey); !ok) {
        return refuse(err("invalid pending rekey in bundle: ", ok.error()));
      }
    }
    // After the keys: operations the log hands to the engine may be sealed under either.
    if (auto ok = keep_join_log(staged, bundle.host_log, floor, held_back); !ok) {
      return refuse(err("invalid operation log in bundle: ", ok.error()));
    }
    if (!trim_unicode_whitespace(relay_url).empty()) (void)vault::store_relay_url(staged, relay_url);
    (void)create_local_checkpoint(staged);
    return {};
  };
  const vault::DeviceFolderRecipe recipe{
      .header = *header,
      .vault_key = identity.vault_key,
      .signing_key = identity.signing_key,
      .exchange_public_key = identity.exchange_public_key,
      .exchange_secret = identity.exchange_secret,
      .last_seen_ms = identity.last_seen_ms,
      .first_operation = false,
      .fill = apply_snapshot,
      .open_password = password,
      .on_staged = keep_what_the_host_gave,
  };
  auto placed = vault::build_device_folder(std::move(*build), recipe, services);
  if (!placed) return Fail(folder_failure_text(placed.error(), refused));
  return JoinedVault{std::move(placed->vault), header->vault_id.to_string(), identity.device_id.to_string(),
                     entries_synced, std::move(placed->placed)};
}

}  // namespace kitewharf::vault_sync
