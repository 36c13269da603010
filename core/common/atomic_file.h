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
// Errors: `Io` with the operating system's error code of the failing step.
// Secrets: the bytes are written as given; nothing is logged.
// Thread-safety: with the fixed temporary name, concurrent writers of the same path must be
// serialised by the caller; with `unique_temp` they may run at once (the last rename wins,
// and every reader sees one whole file). Different paths are independent.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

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
  // Test support: called after each step. An error it returns ends the write right there,
  // as the failure of that step would (before the rename the temporary file is removed).
  // Empty in production.
  std::function<Status(AtomicWriteStep)> after_step;
};

// The temporary file used for `path` without `unique_temp`: "<path>.tmp" in the same folder.
[[nodiscard]] std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// Replaces the contents of `path` with `bytes` as described above.
[[nodiscard]] Status write_file_atomically(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes,
                                           const AtomicWriteOptions& options = {});

}  // namespace kitewharf
