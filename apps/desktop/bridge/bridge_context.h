#pragma once
// What every bridge method works with: the shared session slot, the wall clock (one-time codes,
// ticket expiry), the random source (new entry ids, generated passwords) and the place of the
// browser fill ticket. Plus the two rules every method that takes the session applies:
//
//   session-lock rule   a poisoned slot lock: -32000 "lock: poisoned lock: another task failed
//                       inside"
//   guard-failure rule  the guard's text unchanged; -32001 when it is at least 17 bytes and
//                       begins "VAULT_AUTO_LOCKED", else -32000
//
// User activity: only calls that read or save a credential at the user's request (get_entry,
// get_totp, save_credentials, and a fill-ticket call that hands out credentials) refresh the
// session's last activity. ping, search, get_entries_for_url and ticket polls check the
// session without refreshing it (session::check_session): they never hold off the 300-second
// lock, and a session already idle for 300 s is locked by them.
//
// Thread-safety: the context is shared read-only by the worker threads; the slot is reached
// only through its lock.

#include <filesystem>
#include <optional>
#include <string>

#include "apps/desktop/bridge/json_rpc.h"
#include "core/common/clock.h"
#include "core/common/random.h"
#include "core/session/session.h"

namespace kitewharf::bridge {

struct BridgeContext {
  session::SessionSlot slot;
  const Clock* clock = &system_clock();
  RandomSource* random = &os_random();
  std::filesystem::path fill_ticket_path;  // empty: browser_fill_ticket_path()
};

// The error text of the session-lock rule.
[[nodiscard]] inline std::string poisoned_lock_text() {
  return std::string("lock: ").append(session::kPoisonedLockText);
}

// The reply of the guard-failure rule for `text`.
[[nodiscard]] JsonRpcResponse guard_failure_response(std::uint64_t id, const std::string& text);

}  // namespace kitewharf::bridge
