/*
 * Guards libsodium's set-up with a static local, whose initialiser the language runs once while
 * other threads wait.
 */
#include "core/crypto/sodium_init.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace kitewharf::crypto {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium initialisation failed\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace kitewharf::crypto
