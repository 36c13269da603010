#include "core/vault/open.h"

#include <sys/stat.h>

#include <cerrno>
#include <ostream>
#include <system_error>
#include <utility>

#include "core/common/unique_fd.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/secret.h"
#include "core/records/header.h"
#include "core/store/db.h"
#include "core/store/descriptor_paths.h"
#include "core/vault/device_keys.h"
#include "core/vault/folder_build.h"
#include "core/vault/local_write.h"
#include "core/vault/rotation.h"
#include "core/vault/vault_permissions.h"

namespace kitewharf::vault {
namespace {

std::span<const std::uint8_t, 32> as_key(const crypto::SecretBytes& key) {
  return std::span<const std::uint8_t, 32>(key.data(), 32);
}

// The folder as the opening holds it: its descriptor, the path through it, and its header.
struct HeldFolder {
  Fd handle;
  std::filesystem::path reach;  // "/proc/self/fd/<n>": every later step reaches the files so
  records::VaultHeader header;
};

// Steps 1 and 2: the folder self-check, the folder held open, and the header read through it.
// The folder and its vault-named files are narrowed to owner-only only once the header has
// decoded: a folder holding no vault (a group's shared folder, a mistyped path) keeps its
// modes when the open fails.
Result<HeldFolder> read_header_of(const std::filesystem::path& folder, const VaultServices& services) {
  std::ostream& diagnostics = diagnostics_of(services);
  check_vault_dir_permissions(folder, diagnostics);
  store::keep_descriptor_paths();
  KW_TRY_ASSIGN(Fd handle, hold_folder(folder));
  std::filesystem::path reach = descriptor_path(handle.get());
  KW_TRY_ASSIGN(records::VaultHeader header,
                records::read_vault_header(reach / records::kVaultHeaderFileName));
  // "<n>/." names the folder itself, where "<n>" alone is the descriptor's link.
  narrow_vault_permissions(reach / ".", diagnostics);
  return HeldFolder{std::move(handle), std::move(reach), std::move(header)};
}

// Steps 4 to 7, with the vault key in hand. The key stays the caller's to wipe. Once the folder
// has opened with its key, what interrupted builds of it left is taken away; a failed open
// (a wrong password) never removes anything.
Result<Vault> open_with_vault_key(const std::filesystem::path& folder, HeldFolder held,
                                  std::span<const std::uint8_t, 32> vault_key,
                                  const VaultServices& services) {
  const std::filesystem::path& reach = held.reach;
  KW_TRY_ASSIGN(store::Database db, store::open_vault_db(reach / kVaultDbFileName, vault_key));
  KW_TRY_ASSIGN(crypto::SigningKey signing_key, read_device_key_file(reach, vault_key));
  {
    // Only checked: the parts that need the exchange secret read the file again.
    KW_TRY_ASSIGN(const auto exchange_secret, read_exchange_key_file(reach, vault_key));
    (void)exchange_secret;
  }
  KW_TRY_ASSIGN(const std::uint64_t last_seq, highest_logged_seq(db, held.header.device_id));

  Vault vault(crypto::protect_vault_key(vault_key, *services.random), std::move(held.header), folder,
              std::move(held.handle), std::move(db), std::move(signing_key), services);
  vault.last_seq = last_seq;
  // The clock starts at the wall clock, which may lag what this device stored before.
  KW_TRY(observe_stored_stamps(vault));
  KW_TRY(load_own_write_hold(vault));
  KW_TRY(refresh_revoked_hold(vault).map([](bool) {}));
  clear_interrupted_builds(folder);
  return vault;
}

}  // namespace

void check_vault_dir_permissions(const std::filesystem::path& folder, std::ostream& diagnostics) {
  // Only looked at: an open never makes a folder (a mistyped path, or the name a folder had
  // before the user renamed it, stays free).
  std::error_code ec;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
  } else if (!S_ISDIR(st.st_mode)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    diagnostics << "vault permission self-check warning (dir): " << format_vault_error(VaultError::io(ec))
                << '\n';
  }
}

Result<Vault> open_vault(const std::filesystem::path& folder, std::span<const std::uint8_t> password,
                         const VaultServices& services) {
  KW_TRY_ASSIGN(HeldFolder held, read_header_of(folder, services));
  // Derived once (at the first wrap opened), then reused by an interrupted rotation taken up
  // and by a pending re-key adopted here: their wraps share the header's salt and costs.
  records::MasterKeyOfPassword password_key(password);
  KW_TRY_ASSIGN(const auto rotation, recover_interrupted_rotation(held.reach, held.header,
                                                                  {&password_key, std::nullopt}, services));
  KW_TRY_ASSIGN(const crypto::SecretBytes vault_key, records::unwrap_vault_key(held.header, password_key));
  KW_TRY_ASSIGN(Vault vault, open_with_vault_key(folder, std::move(held), as_key(vault_key), services));
  if (rotation) KW_TRY(complete_interrupted_rotation(vault, *rotation));
  KW_TRY(finish_pending_rekey(vault, password_key));
  KW_TRY(announce_owed_rekey(vault));
  return vault;
}

Result<Vault> open_vault_with_key(const std::filesystem::path& folder,
                                  std::span<const std::uint8_t, 32> vault_key,
                                  const VaultServices& services) {
  KW_TRY_ASSIGN(HeldFolder held, read_header_of(folder, services));
  // An interrupted rotation is taken up only with the password or the recovery key, which
  // open both of its keys; a bare vault key could open a folder whose values are half moved.
  KW_TRY_ASSIGN(const auto journal, rekey::read_rekey_journal(held.reach / records::kVaultHeaderFileName));
  if (held.header.rekey_in_progress || journal)
    return fail(VaultError::rekey_in_progress(held.header.rekey_phase));
  return open_with_vault_key(folder, std::move(held), vault_key, services);
}

Result<Vault> unlock_vault_with_recovery_key(const std::filesystem::path& folder,
                                             std::span<const std::uint8_t, 32> recovery_key,
                                             const VaultServices& services) {
  auto as_mismatch = [](const VaultError& error) {
    return error.kind() == VaultError::Kind::WrongPasswordOrTampered ? VaultError::recovery_key_mismatch()
                                                                     : error;
  };
  KW_TRY_ASSIGN(HeldFolder held, read_header_of(folder, services));
  auto rotation = recover_interrupted_rotation(held.reach, held.header, {nullptr, recovery_key}, services);
  if (!rotation) return fail(as_mismatch(rotation.error()));
  auto vault_key = records::unwrap_vault_key_with_recovery_key(held.header, recovery_key);
  if (!vault_key) return fail(as_mismatch(vault_key.error()));
  KW_TRY_ASSIGN(Vault vault, open_with_vault_key(folder, std::move(held), as_key(*vault_key), services));
  if (*rotation) KW_TRY(complete_interrupted_rotation(vault, **rotation));
  return vault;
}

Result<Vault> open_vault_with_recovery_key(const std::filesystem::path& folder,
                                           std::span<const std::uint8_t, 32> recovery_key,
                                           std::span<const std::uint8_t> new_password,
                                           const VaultServices& services) {
  KW_TRY_ASSIGN(Vault vault, unlock_vault_with_recovery_key(folder, recovery_key, services));
  // The master key of the new password is derived once: the rewrap's, reused by a pending
  // re-key adopted here (it seals under the same salt and costs).
  records::MasterKeyOfPassword password_key(new_password);
  KW_TRY(check_folder_in_place(vault));
  KW_TRY(records::rewrap_vault_key(vault.header, vault.header_path(), vault.key, password_key,
                                   *services.random));
  KW_TRY(finish_pending_rekey(vault, password_key));
  KW_TRY(announce_owed_rekey(vault));
  return vault;
}

}  // namespace kitewharf::vault
