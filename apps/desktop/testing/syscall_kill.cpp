/*
 * Steps a traced child from one system-call stop to the next and counts the stops that fall inside
 * a window. The child's own SIGSTOP is collected first, the trace options are set while it stands
 * still, and from then on each stop the loop handles ends by resuming the thread that made it.
 * Entry and exit are told apart per thread, while the window's state and count are shared by all
 * threads.
 */
#include "apps/desktop/testing/syscall_kill.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace kitewharf::app::testing {
namespace {

// Reads in steps of 256 bytes until a NUL, a failed read or 4096 bytes, so a text without an end
// cannot run on. A memory file that cannot be opened gives an empty text.
std::string read_text(pid_t tid, std::uint64_t address) {
  const std::string mem = "/proc/" + std::to_string(tid) + "/mem";
  const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[256];
  for (std::size_t done = 0; text.size() < 4096; done += sizeof buffer) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(address + done));
    if (n <= 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const std::size_t end = chunk.find('\0');
    text.append(chunk.substr(0, end));
    if (end != std::string_view::npos) break;
  }
  ::close(fd);
  return text;
}

}  // namespace

void stop_for_tracing() {
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(90);
  ::raise(SIGSTOP);
}

TraceResult trace_to_end(pid_t child, const SyscallWindow& window, std::uint64_t kill_at) {
  TraceResult result;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    result.status = status;
    return result;
  }
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
               PTRACE_O_TRACEVFORK);
  ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
  struct Thread {
    bool inside = false;   // between a call's entry and its exit
    bool opening = false;  // the call it is in may open the window
  };
  std::map<pid_t, Thread> threads;
  bool killed = false;
  // Counts before comparing, so points are numbered from 1 and a `kill_at` of 0 matches none. The
  // loop still runs on after the kill, to collect the child's final status.
  const auto kill_at_point = [&] {
    if (++result.calls_inside == kill_at && !killed) {
      ::kill(child, SIGKILL);
      killed = true;
    }
  };
  for (;;) {
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      threads.erase(tid);
      if (tid == child) {
        result.status = status;
        break;
      }
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    // Stays 0 for clone and fork events and for SIGSTOP, with which a newly traced thread begins:
    // these belong to tracing and must not reach the child.
    int deliver = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      Thread& thread = threads[tid];
      // Entry and exit stops look the same in the status, so each one flips the thread's flag.
      thread.inside = !thread.inside;
      user_regs_struct regs{};
      ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
      if (thread.inside) {
        SyscallEntry entry;
        entry.number = static_cast<long>(regs.orig_rax);
        const std::uint64_t args[6] = {regs.rdi, regs.rsi, regs.rdx, regs.r10, regs.r8, regs.r9};
        for (int i = 0; i < 6; ++i) entry.args[i] = args[i];
        entry.text_at = [tid](std::uint64_t address) { return read_text(tid, address); };
        if (result.opened && !result.closed) {
          // The window was open before this call, so the closing call is itself counted as a
          // point.
          result.closed = window.closes(entry);
          kill_at_point();
        } else if (!result.opened) {
          thread.opening = window.opens(entry);
        }
      } else if (thread.opening) {
        thread.opening = false;
        if (static_cast<long>(regs.rax) == 0) {
          result.opened = true;
          kill_at_point();
        }
      }
    } else if ((status >> 16) == 0 && WSTOPSIG(status) != SIGSTOP) {
      deliver = WSTOPSIG(status);  // a signal of the child's own, passed on
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  return result;
}

}  // namespace kitewharf::app::testing
