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
// journals, the device key files) is refused: writing there would destroy the vault.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kitewharf::app {

// The text a refused target gives after the command's "write {path}: " prefix.
inline constexpr std::string_view kVaultOwnFileText = "the target is one of the open vault's own files";

// The text a target that is another user's link in a sticky folder gives after the prefix.
inline constexpr std::string_view kForeignLinkText =
    "the target is a link another user made in a shared folder; it is not followed";

// True when `target` names (or is the same file as) one of the files of the vault folder
// `vault_folder`.
[[nodiscard]] bool is_vault_own_file(const std::filesystem::path& target,
                                     const std::filesystem::path& vault_folder);

// Writes `bytes` to `path` as described above. Answers nullopt on success, else the text
// to put after the command's prefix: the system's error text, kForeignLinkText for another
// user's link that the folder does not let this user replace, or kVaultOwnFileText when `vault_folder` is
// given and `path` is one of its files. With `pending_record`, the write is entered into that record of
// writes under way while it runs (pending_writes.h), so that what a kill leaves of it goes at the next
// program start.
[[nodiscard]] std::optional<std::string> write_private_file(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
    const std::optional<std::filesystem::path>& vault_folder,
    const std::optional<std::filesystem::path>& pending_record = std::nullopt);

}  // namespace kitewharf::app
