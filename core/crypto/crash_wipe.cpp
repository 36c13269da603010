// Design: one process-wide installation, guarded by an atomic flag. The previous terminate
// handler and the previous sigaction of each fatal signal are kept in static storage written
// before our handlers are installed, so the handlers only read plain data. The signal handler
// runs with SA_SIGINFO | SA_ONSTACK, on the thread's alternate stack where it has one (a
// stack overflow leaves no room on the thread's own stack), and it never returns into the
// program: after the wipe the registered keys are zeros, and a process that ran on would
// seal new entries under an all-zero vault key.

#include "core/crypto/crash_wipe.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>

#include "core/crypto/secret.h"

namespace kitewharf::crypto {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

std::atomic<bool> g_installed{false};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[kSignalCount];

int signal_slot(int sig) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kFatalSignals[i] == sig) return i;
  }
  return -1;
}

// Ends the process with `sig` as its cause: the default disposition is put back and the
// signal raised again. It is blocked while the handler runs, so it is delivered when the
// handler returns; should it still not end the process, _exit does.
void die_of(int sig) {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  wipe_registered_secrets();
  // From here on the registered keys are zeros: the process must not run on and seal or sign
  // anything with them, whatever the previous disposition would have done.
  const int slot = signal_slot(sig);
  if (slot < 0) die_of(sig);
  const struct sigaction& previous = g_previous_actions[slot];
  // sa_handler and sa_sigaction share storage: test the two special values first. An ignored
  // signal is not ignored any more: the process dies of it.
  if (previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL) {
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      previous.sa_sigaction(sig, info, context);
    } else {
      previous.sa_handler(sig);
    }
    // The previous handler returned instead of ending the process.
  }
  die_of(sig);
}

// The calling thread's alternate signal stack, made by ensure_alternate_signal_stack and
// released when the thread ends.
class AlternateStack {
 public:
  AlternateStack() = default;
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;
  ~AlternateStack() {
    if (memory_ == nullptr) return;
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == usable()) {
      stack_t off = {};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(memory_, kGuardBytes + kStackBytes);
  }

  void ensure() {
    stack_t current = {};
    if (sigaltstack(nullptr, &current) != 0) return;
    if ((current.ss_flags & SS_DISABLE) == 0) return;  // the thread has one (ours or another's)
    if (memory_ == nullptr) {
      void* memory = mmap(nullptr, kGuardBytes + kStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (memory == MAP_FAILED) return;  // no alternate stack: only a stack overflow goes unwiped
      memory_ = memory;
      mprotect(memory_, kGuardBytes, PROT_NONE);  // an overflow of the handler faults, not corrupts
    }
    stack_t stack = {};
    stack.ss_sp = usable();
    stack.ss_size = kStackBytes;
    sigaltstack(&stack, nullptr);
  }

 private:
  static constexpr std::size_t kGuardBytes = 4096;
  static constexpr std::size_t kStackBytes = 64 * 1024;
  [[nodiscard]] void* usable() const { return static_cast<char*>(memory_) + kGuardBytes; }
  void* memory_ = nullptr;
};

[[noreturn]] void on_terminate() {
  wipe_registered_secrets();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void wipe_registered_secrets() noexcept { SecretRegistry::instance().wipe_all_for_crash(); }

void ensure_alternate_signal_stack() {
  thread_local AlternateStack stack;
  stack.ensure();
}

void disable_core_dumps() {
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void install_secret_wipe_hook() {
  disable_core_dumps();
  ensure_alternate_signal_stack();
  if (g_installed.exchange(true)) return;
  // Make sure the registry exists before any crash path needs it.
  (void)SecretRegistry::instance();

  g_previous_terminate = std::get_terminate();
  std::set_terminate(on_terminate);

  struct sigaction action = {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
  }
}

}  // namespace kitewharf::crypto
