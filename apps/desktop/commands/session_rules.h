#pragma once
// The session rules that command bodies apply to the `SessionSlot` before they touch the
// vault.
//
// presence: under the slot's lock; a poisoned slot fails with "lock: poisoned lock: another
// task failed inside", an empty one with "Vault is locked". There is no inactivity check and
// the session's last-activity time is not refreshed, so polling such a command never keeps a
// vault open and never triggers the auto-lock. The body runs while the lock is held.
//
// guarded: under the slot's lock, the poisoned text as above, then `require_session`: an
// empty slot fails with "Vault is locked", an idle session is dropped with
// "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity", otherwise the session's
// last-activity time becomes now and the body runs while the lock is held.

#include <string_view>
#include <utility>

#include "apps/desktop/commands/command.h"
#include "apps/desktop/commands/dispatcher.h"
#include "core/session/session.h"

namespace kitewharf::app {

template <class Body>
[[nodiscard]] CommandOutcome with_present_session(const session::SessionSlot& slot, Body&& body) {
  auto guard = slot.lock();
  if (guard.poisoned()) return string_error(std::string("lock: ").append(session::kPoisonedLockText));
  if (!guard.contents()) return string_error(session::kVaultLockedText);
  return std::forward<Body>(body)(*guard.contents());
}

template <class Body>
[[nodiscard]] CommandOutcome with_guarded_session(const session::SessionSlot& slot, Body&& body) {
  auto guard = slot.lock();
  if (guard.poisoned()) return string_error(std::string("lock: ").append(session::kPoisonedLockText));
  auto session = session::require_session(guard.contents());
  if (!session) return string_error(session.error());
  return std::forward<Body>(body)(**session);
}

// A command body that runs `body(in, session)` under the guarded rule.
template <class Body>
[[nodiscard]] CommandBody guarded(Body body) {
  return [body](const CommandInput& in) -> CommandOutcome {
    return with_guarded_session(in.state.session,
                                [&](session::VaultSession& session) { return body(in, session); });
  };
}

}  // namespace kitewharf::app
