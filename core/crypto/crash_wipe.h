#pragma once
// The crash-time wipe: on a fatal failure of any thread, zero-fill every buffer in the
// SecretRegistry, then hand over to the crash handler that was installed before, so its
// message is unchanged; the process always ends.
//
// `install_secret_wipe_hook` first hardens the process (`disable_core_dumps`), then installs,
// once per process (later calls do nothing):
//   - a std::terminate handler that wipes and then calls the previous terminate handler
//     (std::abort when there was none);
//   - handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that wipe and then chain to the
//     previous disposition: a previous handler function is called directly with the same
//     signal information. The process then always ends: when there was no handler, when the
//     signal was ignored, or when the previous handler returns, the default disposition is
//     restored and the signal raised again (it is delivered when the handler returns, so the
//     process dies of that signal; `_exit(128 + signal)` should it not). After the wipe the
//     keys are zeros, and a process that ran on would seal and sign with them.
//   - an alternate signal stack for the calling thread (`ensure_alternate_signal_stack`).
// Call it at program start, before any vault is opened. Handlers installed later for these
// signals replace ours (they are then "the" handler and need not chain).
//
// `ensure_alternate_signal_stack` gives the calling thread an alternate signal stack (64 KiB
// behind a guard page, released when the thread ends) unless it already has one, so that the
// handlers also run after a stack overflow. Every thread the program starts calls it first
// (net::HostThread takes it as its start hook); a thread without one that overflows its stack
// dies without the wipe.
//
// The wipe itself (`wipe_registered_secrets`) is async-signal-safe: it does not allocate and
// only takes the registry's spin lock (see secret.cpp). Run on the thread that holds that
// lock it poisons the registry and wipes nothing.

namespace kitewharf::crypto {

void install_secret_wipe_hook();

// Keeps secrets out of core files and away from other processes of the same user: the core
// size limit (soft and hard) becomes 0 and the process is marked not dumpable
// (PR_SET_DUMPABLE 0, which also refuses ptrace attaches without privilege). Best effort:
// a refusal by the system is not reported. Call before any secret exists.
void disable_core_dumps();

// See above: an alternate signal stack for the calling thread unless it has one.
void ensure_alternate_signal_stack();

// Zero-fills every registered buffer (in registry order) unless the registry is poisoned.
// Called by the installed handlers; callable directly from any crash path.
void wipe_registered_secrets() noexcept;

}  // namespace kitewharf::crypto
