#include "apps/desktop/commands/file_write.h"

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

// The folder part of `path` resolved through links as far as it exists ("." for none).
fs::path resolved_folder(const fs::path& path) {
  std::error_code ec;
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::path resolved = fs::weakly_canonical(folder, ec);
  return ec ? folder : resolved;
}

}  // namespace

bool is_vault_own_file(const fs::path& target, const fs::path& vault_folder) {
  std::error_code ec;
  const bool same_folder = fs::equivalent(resolved_folder(target), vault_folder, ec) && !ec;
  for (const std::string& name : vault_file_names()) {
    if (same_folder && target.filename() == name) return true;
    std::error_code eq;
    if (fs::equivalent(target, vault_folder / name, eq) && !eq) return true;
  }
  return false;
}

std::optional<std::string> write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                                              const std::optional<fs::path>& vault_folder,
                                              const std::optional<fs::path>& pending_record) {
  // Through a final link: the file it names is the target, the link stays. Another user's link
  // in a shared folder is not followed, and the write is refused rather than replacing it.
  const FinalLink resolved = resolve_final_link(path);
  if (resolved.refused) return std::string(kForeignLinkText);
  const fs::path& target = resolved.target;
  if (vault_folder && (is_vault_own_file(path, *vault_folder) || is_vault_own_file(target, *vault_folder))) {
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
  if (!written) return written.error().io_code().message();
  return std::nullopt;
}

}  // namespace kitewharf::app
