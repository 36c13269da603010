#pragma once
// The crash-time wipe: on a fatal failure of any thread, zero-fill every buffer in the
// SecretRegistry, then hand over to the crash handler that was installed before, so its
// message and exit behaviour are unchanged.
//
// `install_secret_wipe_hook` installs, once per process (later calls do nothing):
//   - a std::terminate handler that wipes and then calls the previous terminate handler
//     (std::abort when there was none);
//   - handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that wipe and then chain to the
//     previous disposition: a previous handler function is called directly with the same
//     signal information; a previous default disposition is restored and the signal raised
//     again (it is delivered when the handler returns, so the process dies of that signal).
// Call it at program start, before any vault is opened. Handlers installed later for these
// signals replace ours (they are then "the" handler and need not chain).
//
// The wipe itself (`wipe_registered_secrets`) is async-signal-safe: it does not allocate and
// only takes the registry's spin lock (see secret.cpp). Run on the thread that holds that
// lock it poisons the registry and wipes nothing.

namespace kitewharf::crypto {

void install_secret_wipe_hook();

// Zero-fills every registered buffer (in registry order) unless the registry is poisoned.
// Called by the installed handlers; callable directly from any crash path.
void wipe_registered_secrets() noexcept;

}  // namespace kitewharf::crypto
