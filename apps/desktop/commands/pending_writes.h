#pragma once
// The record of this program's file writes under way, so that what a killed one left is
// cleared at the next start rather than only at the next write of the same file. Every export
// to a user's file enters it: the CSV export, the backup export and the agent audit export. A
// CSV export
// writes every password in clear into a temporary file beside its target
// (core/common/atomic_file.h, "<name>.<16 hex>.tmp"); killed before its rename, the program
// would leave that copy wherever the user exported to.
//
// The record is one small file (`kPendingWritesFileName`, beside config.json in the
// configuration folder): the absolute paths of the targets whose writes have begun and not
// ended, each followed by one NUL byte, oldest first. A write adds its target before its
// temporary file exists and removes it once done (one occurrence: two writes of one target at
// once are two entries). The record holds at most `kMaxPendingWrites` entries; beyond that the
// oldest is dropped (what its write left then goes at the next write of that target, as before).
// A record that is larger than its bound or not of that form reads as empty.
//
// Every change is made under an exclusive flock of the configuration folder (writers in this
// process and in other programs of this user take turns) and replaces the file crash-safely
// (atomic_file.h): a kill leaves the old record or the new one.
//
// Errors are ignored everywhere: a record that cannot be kept only takes away the clearing at
// start, never the write it serves. Thread-safety: any thread; the flock serialises changes.
// Secrets: none (paths only).

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kitewharf::app {

inline constexpr std::string_view kPendingWritesFileName = "pending-writes";
inline constexpr std::size_t kMaxPendingWrites = 32;

// Adds `target` (made absolute) to the record at `record`.
void begin_pending_write(const std::filesystem::path& record, const std::filesystem::path& target);

// Removes one occurrence of `target` (made absolute) from the record.
void end_pending_write(const std::filesystem::path& record, const std::filesystem::path& target);

// At program start: for every target in the record, removes the temporary files that killed
// writes of it left (`clear_leftover_temps`, atomic_file.h: only this user's regular files of
// the target's "<name>.<16 hex>.tmp" form that no live write holds); keeps in the record only
// the targets that still have such a file (a write another running program has under way, or
// one that could not be removed).
void clear_killed_writes(const std::filesystem::path& record);

// The targets the record at `record` holds, oldest first. Test support and diagnostics.
[[nodiscard]] std::vector<std::filesystem::path> pending_writes(const std::filesystem::path& record);

}  // namespace kitewharf::app
