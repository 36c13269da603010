#pragma once
// libsodium's one-time set-up, for every function of the core that calls it.
//
// `ensure_sodium` runs sodium_init once per process (later calls only read a flag). When
// libsodium cannot start (no usable randomness), nothing that depends on it can be safe: the
// process prints "libsodium initialisation failed" on standard error and aborts.
//
// Thread-safety: any thread may call it; the first call is the only one that initialises.

namespace kitewharf::crypto {

void ensure_sodium();

}  // namespace kitewharf::crypto
