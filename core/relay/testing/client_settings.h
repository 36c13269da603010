#pragma once
// Test support only (never linked into vault-core): the vault id and the short time-outs the
// relay client tests use against the loopback relay double.

#include <chrono>

#include "core/common/uuid.h"
#include "core/relay/relay_client.h"

namespace kitewharf::relay::testing {

inline const Uuid kVault = *Uuid::parse("5d1f6c2a-8b3e-4f70-a1c2-9e8d7c6b5a41");

// Short time-outs: every failing call ends within a few seconds.
inline RelayHttpSettings quick() {
  RelayHttpSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(2000);
  settings.request_timeout = std::chrono::milliseconds(3000);
  return settings;
}

}  // namespace kitewharf::relay::testing
