#include "apps/desktop/commands/file_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "apps/desktop/commands/pending_writes.h"
#include "core/common/atomic_file.h"
#include "core/records/header.h"
#include "core/vault/device_keys.h"
#include "core/vault/vault.h"

namespace kitewharf::app {
namespace {

namespace fs = std::filesystem;

std::array<std::string, 7> vault_file_names() {
  const std::string db(vault::kVaultDbFileName);
  return {records::kVaultHeaderFileName,
          db,
          db + "-journal",
          db + "-wal",
          db + "-shm",
          std::string(vault::kDeviceKeyFileName),
          std::string(vault::kExchangeKeyFileName)};
}

VaultFileIds::Id id_of(const struct stat& st) { return VaultFileIds::Id{st.st_dev, st.st_ino}; }

// A link of another user in a sticky folder: the kernel lets only the link's owner or the
// folder's owner rename over it, so the write that would replace it was refused (EPERM).
bool is_foreign_link_in_sticky_folder(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  struct stat link {};
  struct stat where {};
  return ::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != ::geteuid() &&
         ::stat(folder.c_str(), &where) == 0 && (where.st_mode & S_ISVTX) != 0;
}

}  // namespace

VaultFileIds vault_file_ids(const vault::Vault& vault) {
  VaultFileIds ids;
  const int folder = vault.folder_handle.get();
  struct stat st {};
  if (::fstat(folder, &st) == 0) ids.folder = id_of(st);
  for (const std::string& name : vault_file_names()) {
    if (::fstatat(folder, name.c_str(), &st, 0) == 0) ids.files.push_back(id_of(st));
  }
  return ids;
}

bool is_vault_own_file(const fs::path& target, const VaultFileIds& vault) {
  struct stat st {};
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (vault.folder && ::stat(folder.c_str(), &st) == 0 && id_of(st) == vault.folder) {
    for (const std::string& name : vault_file_names()) {
      if (target.filename() == name) return true;
    }
  }
  if (::stat(target.c_str(), &st) != 0) return false;
  return std::find(vault.files.begin(), vault.files.end(), id_of(st)) != vault.files.end();
}

std::optional<std::string> write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                                              const std::optional<VaultFileIds>& vault,
                                              const std::optional<fs::path>& pending_record) {
  // Through a final link of the user's: the file it names is the target, the link stays.
  // Another user's link is not followed: the rename replaces it.
  const fs::path target = resolve_final_link(path).target;
  if (vault && (is_vault_own_file(path, *vault) || is_vault_own_file(target, *vault))) {
    return std::string(kVaultOwnFileText);
  }
  AtomicWriteOptions options;
  options.mode = 0600;
  options.unique_temp = true;
  options.clear_leftover_temps = true;
  // Entered before the temporary file exists, taken out once it is gone (renamed or removed).
  if (pending_record) begin_pending_write(*pending_record, target);
  const Status written = write_file_atomically(target, bytes, options);
  if (pending_record) end_pending_write(*pending_record, target);
  if (!written) {
    const std::error_code code = written.error().io_code();
    if (code == std::errc::operation_not_permitted && is_foreign_link_in_sticky_folder(target)) {
      return std::string(kForeignLinkText);
    }
    return code.message();
  }
  return std::nullopt;
}

}  // namespace kitewharf::app
