// Design: one process-wide installation, guarded by an atomic flag. The previous terminate
// handler and the previous sigaction of each fatal signal are kept in static storage written
// before our handlers are installed, so the handlers only read plain data. The signal handler
// runs with SA_SIGINFO | SA_ONSTACK and without SA_RESETHAND, so a real fault that the previous
// handler returns from re-faults into the same chain, exactly as it would without us.

#include "core/crypto/crash_wipe.h"

#include <signal.h>

#include <atomic>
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

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  wipe_registered_secrets();
  const int slot = signal_slot(sig);
  if (slot < 0) return;
  const struct sigaction& previous = g_previous_actions[slot];
  // sa_handler and sa_sigaction share storage: test the two special values first.
  // An ignored signal stays ignored when it was sent (si_code <= 0: kill, raise, abort);
  // a real fault cannot be ignored (the kernel kills the process), so it takes the default.
  if (previous.sa_handler == SIG_IGN && (info == nullptr || info->si_code <= 0)) return;
  if (previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL) {
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      previous.sa_sigaction(sig, info, context);
    } else {
      previous.sa_handler(sig);
    }
    return;
  }
  // Default disposition: put it back and raise again. The signal is blocked while this
  // handler runs, so it is delivered on return and the process dies of it as it would have.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  raise(sig);
}

[[noreturn]] void on_terminate() {
  wipe_registered_secrets();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void wipe_registered_secrets() noexcept { SecretRegistry::instance().wipe_all_for_crash(); }

void install_secret_wipe_hook() {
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
