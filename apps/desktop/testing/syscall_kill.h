#pragma once
// Kills a child process at a system call of its own choosing, for kill-at-every-step tests
// that must see every system call, not only the steps that write a file.
//
// The child calls `stop_for_tracing()` first (it asks to be traced and stops itself); the
// parent then calls `trace_to_end(pid, window, kill_at)`, which follows every system call of
// every thread of the child until the child ends. The window of interest opens when a call
// that `window.opens` recognises has returned 0 (the decisive rename of a new vault, say) and
// closes at the entry of a call that `window.closes` recognises (the write of the answer).
// Its kill points, in order: the exit of the opening call (the kernel has done it, the child
// has not seen its result), then the entry of every call after it up to and including the
// closing call (before the kernel runs it). With `kill_at` n > 0 the child is killed with
// SIGKILL at the n-th point; 0 only counts. Returns the points the window held and whether it
// opened and closed, with the child's wait status.
//
// Linux on x86-64 only (the system call's number and arguments are read from the registers).
// Thread-safety: one trace per parent at a time; the parent must be single-threaded while it
// traces (waitpid on every child).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kitewharf::app::testing {

// A system call at its entry: its number, its six arguments, and a reader of a NUL-ended text
// at an address of the traced thread.
struct SyscallEntry {
  long number = 0;
  std::uint64_t args[6] = {};
  std::function<std::string(std::uint64_t address)> text_at;
};

struct SyscallWindow {
  std::function<bool(const SyscallEntry&)> opens;
  std::function<bool(const SyscallEntry&)> closes;
};

struct TraceResult {
  bool opened = false;
  bool closed = false;
  std::uint64_t calls_inside = 0;  // kill points: the opening call's exit, the calls up to the closing one
  int status = 0;                  // the child's wait status
};

// In the child: asks to be traced by the parent and stops until the parent goes on.
void stop_for_tracing();

[[nodiscard]] TraceResult trace_to_end(pid_t child, const SyscallWindow& window, std::uint64_t kill_at);

}  // namespace kitewharf::app::testing
