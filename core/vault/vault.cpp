/*
 * Ties an opened vault to its folder by an open descriptor rather than by name. Files are reached
 * through /proc/self/fd, so they stay reachable after a rename, while a separate check tells
 * whether the name still leads to the same folder. The vault object built here also carries the
 * clocks and the activity time that the inactivity check reads.
 */
#include "core/vault/vault.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "core/vault/device_keys.h"

namespace kitewharf::vault {
namespace {

// Numbering starts at 1 because an error_code with value 0 counts as no error.
enum class FolderCode : int { Moved = 1, NoProcessFiles = 2 };

class VaultFolderCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vault folder"; }
  std::string message(int code) const override {
    if (code == static_cast<int>(FolderCode::NoProcessFiles)) {
      return "the process file system is not mounted at /proc, through which a vault folder is reached "
             "once opened";
    }
    return "the vault folder was moved away or replaced by another process since it was opened";
  }
};

// Error categories compare by address, so all codes have to share this one instance.
const VaultFolderCategory& folder_category() {
  static const VaultFolderCategory category;
  return category;
}

}  // namespace

std::error_code vault_folder_moved() { return {static_cast<int>(FolderCode::Moved), folder_category()}; }

std::error_code process_files_unavailable() {
  return {static_cast<int>(FolderCode::NoProcessFiles), folder_category()};
}

// Valid only in this process and only while the descriptor stays open.
std::filesystem::path descriptor_path(int folder_fd) {
  return std::filesystem::path("/proc/self/fd") / std::to_string(folder_fd);
}

Result<Fd> hold_folder(const std::filesystem::path& folder) {
  Fd held(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.ok()) return fail(VaultError::io_from_errno());
  struct stat through {};
  struct stat direct {};
  if (::fstat(held.get(), &direct) != 0) return fail(VaultError::io_from_errno());
  // Proves that /proc works before anything relies on it. Device and inode are compared together,
  // as an inode number is unique only within one file system.
  if (::stat(descriptor_path(held.get()).c_str(), &through) != 0 || through.st_dev != direct.st_dev ||
      through.st_ino != direct.st_ino) {
    return fail(VaultError::io(process_files_unavailable()));
  }
  return held;
}

Status check_folder_in_place(const Vault& vault) {
  struct stat named {};
  struct stat held {};
  if (::fstat(vault.folder_handle.get(), &held) != 0) return fail(VaultError::io_from_errno());
  // stat follows symbolic links, so a link leading to the held folder passes. A name that cannot
  // be looked up is reported as moved too.
  if (::stat(vault.folder.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return fail(VaultError::io(vault_folder_moved()));
  }
  return {};
}

std::ostream& diagnostics_of(const VaultServices& services) {
  return services.diagnostics != nullptr ? *services.diagnostics : std::cerr;
}

// device_id and clock read the member `header`, since header_in has already been moved from;
// header must therefore stay declared before them.
Vault::Vault(crypto::ProtectedKey key_in, records::VaultHeader header_in, std::filesystem::path folder_in,
             Fd folder_handle_in, store::Database db_in, crypto::SigningKey signing_key_in,
             const VaultServices& services_in)
    : key(std::move(key_in)),
      header(std::move(header_in)),
      folder(std::move(folder_in)),
      folder_handle(std::move(folder_handle_in)),
      inactivity_timeout(std::chrono::nanoseconds(kDefaultInactivityTimeout)),
      db(std::move(db_in)),
      signing_key(std::move(signing_key_in)),
      device_id(header.device_id),
      clock(crdt::hlc_now(*services_in.clock, header.device_id)),
      last_activity(services_in.monotonic->now()),
      services(services_in) {}

std::filesystem::path Vault::reach() const { return descriptor_path(folder_handle.get()); }

std::filesystem::path Vault::device_key_path() const { return reach() / kDeviceKeyFileName; }

std::filesystem::path Vault::exchange_key_path() const { return reach() / kExchangeKeyFileName; }

// No timeout means the vault never locks for inactivity. The check does not refresh last_activity.
Status check_auto_lock(const Vault& vault) {
  if (!vault.inactivity_timeout) return {};
  const auto elapsed = vault.services.monotonic->now() - vault.last_activity;
  if (elapsed > *vault.inactivity_timeout) return fail(VaultError::auto_locked());
  return {};
}

}  // namespace kitewharf::vault
