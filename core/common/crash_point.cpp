/*
 * Counts passed points in process-wide atomics and sends SIGKILL when the count reaches the armed
 * number; each pass takes its own number, so threads racing through cannot both match.
 */
#include "core/common/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace kitewharf {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<std::uint64_t> g_passed{0};
std::atomic<std::uint64_t> g_kill_at{0};
std::atomic<CrashPointHook> g_hook{nullptr};

}  // namespace

void crash_point() {
  if (!g_armed.load(std::memory_order_acquire)) return;
  const std::uint64_t passed = g_passed.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (const CrashPointHook hook = g_hook.load(std::memory_order_acquire)) hook();
  if (passed == g_kill_at.load(std::memory_order_acquire)) {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);  // not reached: SIGKILL cannot be caught
  }
}

void arm_crash_points(std::uint64_t kill_at) {
  g_passed.store(0, std::memory_order_release);
  g_kill_at.store(kill_at, std::memory_order_release);
  // The armed flag is stored last, so a thread that sees it newly set also sees the reset count
  // and the target.
  g_armed.store(true, std::memory_order_release);
}

void set_crash_point_hook(CrashPointHook hook) { g_hook.store(hook, std::memory_order_release); }

std::uint64_t crash_points_passed() { return g_passed.load(std::memory_order_acquire); }

}  // namespace kitewharf
