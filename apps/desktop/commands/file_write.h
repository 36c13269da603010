#pragma once
// Writing a file the user asked for (a backup, a CSV export, an audit export): crash-safe
// and private. The bytes go to a temporary file of this write's own beside the target,
// created owner-only (0600), synced and renamed over the target, and the folder synced
// (core/common/atomic_file.h): a process killed at any point leaves the target either as
// it was or whole, and never readable by other local users, even for a moment. A target that
// is a symbolic link of the user's is written through: the file it names is replaced, the link
// stays. Another user's link, in any folder, is never followed (core/common/atomic_file.h
// `resolve_final_link`): in a folder that lets the user replace it (a group folder such as
// 2775, a world-writable one without the sticky bit) the new file takes its name and the file
// it names stays as it was; in a sticky folder (3770, /tmp), where the kernel lets only the
// link's or the folder's owner replace it, the write is refused with kForeignLinkText and
// nothing is written, neither the file it names nor the link. What killed writes of the same target left
// (their temporary files, a plaintext copy for a CSV export) is removed at the next write to it, and for a
// write entered into the record of writes under way, already at the next program start.
//
// A target that is one of an open vault's own files (the header, the database and its
// journals, the device key files) is refused: writing there would destroy the vault. The vault
// is known by its held folder and files on disk (device and inode), never by a name: a folder
// renamed since the vault was opened is still the vault's.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/atomic_file.h"

namespace kitewharf::vault {
class Vault;
}

namespace kitewharf::app {

// The text a refused target gives after the command's "write {path}: " prefix.
inline constexpr std::string_view kVaultOwnFileText = "the target is one of the open vault's own files";

// An open vault's folder and files as they are on disk, read through the folder the vault
// holds (vault.h): what a target is compared with, whatever the folder is named now. Taken
// while the vault is held (under the session lock); it keeps no descriptor.
struct VaultFileIds {
  struct Id {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const Id&, const Id&) = default;
  };
  std::optional<Id> folder;
  std::vector<Id> files;  // those of the vault's file names that are there
};
[[nodiscard]] VaultFileIds vault_file_ids(const vault::Vault& vault);

// True when `target` names a vault file's name in the vault's folder (by device and inode,
// following links on the way as the write does), or is the same file as one of the vault's files.
[[nodiscard]] bool is_vault_own_file(const std::filesystem::path& target, const VaultFileIds& vault);

// Writes `bytes` to `path` as described above. Answers nullopt on success, else the text
// to put after the command's prefix: the system's error text, kForeignLinkText for another
// user's link that the folder does not let this user replace, or kVaultOwnFileText when `vault` is
// given and `path` is one of its files. With `pending_record`, the write is entered into that record of
// writes under way while it runs (pending_writes.h), so that what a kill leaves of it goes at the next
// program start.
[[nodiscard]] std::optional<std::string> write_private_file(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
    const std::optional<VaultFileIds>& vault,
    const std::optional<std::filesystem::path>& pending_record = std::nullopt);

}  // namespace kitewharf::app
