/*
 * Strips group and other permission bits from a vault folder and a fixed list of files in it, then
 * reports the outcome as one line of text. Every path passes through one helper, which skips what
 * needs no change and otherwise adds the path's name to a list shared by the whole run. The folder
 * is handled before its files, and an empty list at the end means nothing is written.
 */
#include "core/vault/vault_permissions.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/records/header.h"
#include "core/vault/device_keys.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {
namespace {

constexpr mode_t kGroupAndOther = 077;

// Narrows one path when it is of the wanted type and wider than owner-only; appends what it
// did to `narrowed`.
void narrow_one(const std::filesystem::path& path, std::string_view name, bool folder,
                std::vector<std::string>& narrowed) {
  // lstat describes a link itself, not its target, so a link matches neither type test below and
  // is skipped.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;  // absent (or unreadable): nothing to narrow
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return;
  if ((info.st_mode & kGroupAndOther) == 0) return;
  std::string entry(name);
  // Masking with 07777 drops the file type bits that st_mode also carries. Owner bits are kept and
  // never added: 0755 becomes 0700, 0644 becomes 0600.
  if (::chmod(path.c_str(), info.st_mode & 07777 & ~kGroupAndOther) != 0) {
    entry += " (failed: " + std::error_code(errno, std::generic_category()).message() + ")";
  }
  narrowed.push_back(std::move(entry));
}

}  // namespace

void narrow_vault_permissions(const std::filesystem::path& folder, std::ostream& diagnostics) {
  const std::string db(kVaultDbFileName);
  const std::string files[] = {records::kVaultHeaderFileName,
                               db,
                               db + "-journal",
                               db + "-wal",
                               db + "-shm",
                               std::string(kDeviceKeyFileName),
                               std::string(kExchangeKeyFileName)};
  std::vector<std::string> narrowed;
  narrow_one(folder, ".", true, narrowed);
  for (const std::string& name : files) narrow_one(folder / name, name, false, narrowed);
  if (narrowed.empty()) return;
  diagnostics << "vault permission self-check warning (mode): narrowed to owner-only access: ";
  for (std::size_t i = 0; i < narrowed.size(); ++i) diagnostics << (i == 0 ? "" : ", ") << narrowed[i];
  diagnostics << '\n';
}

}  // namespace kitewharf::vault
