#pragma once
// Kill points for crash-consistency tests: every step of this program that changes a file
// (creating, writing, syncing, renaming, linking or removing one, and making or removing a
// folder) calls `crash_point()` just before it. A test arms the points with
// `arm_crash_points(n)`; the n-th point passed from then on kills the process with SIGKILL,
// as a power cut or `kill -9` would, so that a fresh process can check what a kill at that
// step leaves on disk. Disarmed - always, in production - a point costs one atomic load.
//
// Thread-safety: any thread may pass a point; the count is one process-wide atomic.

#include <cstdint>

namespace kitewharf {

// Called before a step that changes a file. Kills the process when it is the armed point.
void crash_point();

// Counts the points from now on and kills the process at the `kill_at`-th one (1 = the very
// next); 0 only counts. Test support.
void arm_crash_points(std::uint64_t kill_at);

// The points passed since the last `arm_crash_points`. Test support.
[[nodiscard]] std::uint64_t crash_points_passed();

// Called at every point passed while the points are armed, before the kill (null: nothing), so
// that a test can act at a step of its choice - another process changing a folder under the
// program, say. Test support.
using CrashPointHook = void (*)();
void set_crash_point_hook(CrashPointHook hook);

}  // namespace kitewharf
