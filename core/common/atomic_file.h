#pragma once
// Crash-safe whole-file replacement, for every file that holds key material (the vault
// header with the only wrapped copies of the vault key, device key files, ...).
//
// Steps of `write_file_atomically(path, bytes)`:
//   1. remove a stale "<name>.tmp" left by an earlier interrupted write, then create it anew
//      (O_EXCL, never following a link) beside the target, with `mode` (0600 by default);
//   2. write all bytes to it;
//   3. fsync it and close it;
//   4. rename it over `path` (atomic on POSIX file systems: readers see the old file or the
//      new one, never a mix);
//   5. fsync the folder, so that the rename itself survives a power loss.
// A process killed at any point leaves `path` holding either its old bytes or the new ones.
// On an error before step 4 the temporary file is removed and `path` is untouched.
//
// With `unique_temp`, step 1 instead creates a temporary file of the writer's own,
// "<name>.<16 random hex digits>.tmp" (O_EXCL; a name already taken is drawn again), and
// leaves any other temporary file alone: for folders that other processes write too, where
// writers sharing one temporary name could interleave and publish a torn file.
//
// A unique temporary file is held under an exclusive flock from its creation until after the
// rename, so that a live write's file is told from one a killed write left: with
// `clear_leftover_temps`, a write first removes the unique temporary files of the same target
// ("<name>.<16 hex>.tmp" beside it) that are regular files of this user and held by nobody
// (`clear_leftover_temps` below). A killed export therefore leaves its temporary copy only
// until the next write to the same target.
//
// The rename replaces a symbolic link at `path` with the new file; a writer of a path the user
// chose, which may be a link of the user's to the real file, writes the target
// `resolve_final_link(path)` gives instead: the temporary file is then made beside the file the
// link names and renamed over it, and the link stays. Another user's link is never followed: it
// is the name the rename replaces (or, in a sticky folder, the kernel refuses to let the rename
// replace it: EPERM, and nothing is written).
//
// Errors: `Io` with the operating system's error code of the failing step.
// Secrets: the bytes are written as given; nothing is logged.
// Thread-safety: with the fixed temporary name, concurrent writers of the same path must be
// serialised by the caller; with `unique_temp` they may run at once (the last rename wins,
// and every reader sees one whole file). Different paths are independent.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

#include "core/common/vault_error.h"

namespace kitewharf {

// The points between the steps above, in order.
enum class AtomicWriteStep : std::uint8_t {
  TempCreated,      // after step 1
  TempWritten,      // after step 2
  TempSynced,       // after step 3
  Renamed,          // after step 4
  DirectorySynced,  // after step 5
};

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Each write uses a temporary file of its own (above), instead of "<name>.tmp".
  bool unique_temp = false;
  // With unique_temp: first removes what killed writes of the same target left (above).
  bool clear_leftover_temps = false;
  // Test support: called after each step. An error it returns ends the write right there,
  // as the failure of that step would (before the rename the temporary file is removed).
  // Empty in production.
  std::function<Status(AtomicWriteStep)> after_step;
};

// The temporary file used for `path` without `unique_temp`: "<path>.tmp" in the same folder.
[[nodiscard]] std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// Removes the unique temporary files of `path` that killed writes left: "<name>.<16 hex>.tmp"
// entries of its folder that are regular files of this user (never following a link) and
// that no live write holds locked. Errors are ignored: what cannot be removed now is tried
// again at the next write. Answers how many of this user's such files stay (held by a live
// write, or not removable); 0 also when the folder cannot be read.
std::size_t clear_leftover_temps(const std::filesystem::path& path);

// Where a write of `path` goes once a final symbolic link of the user's is followed.
struct FinalLink {
  // The file to write: `path` itself when it is no link of this user's (or the link cannot be
  // read), else the name the chain of this user's links leads to.
  std::filesystem::path target;
};

// The text of a target that is another user's link where it is neither followed nor replaced:
// a write into a sticky folder, and any new vault folder (core/vault/folder_build.h).
inline constexpr std::string_view kForeignLinkText =
    "the target is a link another user made in a shared folder; it is not followed";

// Io's code for such a target; its message is kForeignLinkText.
[[nodiscard]] std::error_code foreign_link_error();

// A final link owned by `link_owner` may be followed: it is this user's (the effective uid).
[[nodiscard]] bool may_follow_link(uid_t link_owner);

// Follows a final symbolic link of `path` (a chain of at most 40) as long as each link of the
// chain belongs to this user (the effective uid). A link of anyone else, in any folder, is not
// followed and is itself the target: whoever can plant a link in a folder this user writes to
// (another member of a group folder, any user of /tmp) could otherwise aim this user's write at
// any file of theirs. Relative links are taken from the link's own folder. Only a final link is
// followed: links among the folders of the path are the path's.
[[nodiscard]] FinalLink resolve_final_link(const std::filesystem::path& path);

// Replaces the contents of `path` with `bytes` as described above.
[[nodiscard]] Status write_file_atomically(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes,
                                           const AtomicWriteOptions& options = {});

}  // namespace kitewharf
