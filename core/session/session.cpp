/*
 * Numbers new sessions and ends idle ones when they are next used. Both guard functions work on
 * slot contents whose lock the caller already holds.
 */
#include "core/session/session.h"

#include <atomic>
#include <utility>

namespace kitewharf::session {
namespace {

std::uint64_t next_session_serial() {
  static std::atomic<std::uint64_t> next{0};
  // Increments before returning, so the first session gets 1 and 0 is never handed out in
  // practice.
  return ++next;
}

}  // namespace

VaultSession::VaultSession(vault::Vault vault, search::SearchIndex search_index,
                           std::filesystem::path vault_path)
    : vault_(std::move(vault)),
      search_index_(std::move(search_index)),
      vault_path_(std::move(vault_path)),
      serial_(next_session_serial()),
      last_activity_(0),
      inactivity_timeout_(kSessionInactivityTimeout) {
  vault_.inactivity_timeout = std::chrono::nanoseconds(kSessionInactivityTimeout);
  // `now` reads the clock through `vault_`, so it can run only once that member holds the vault.
  last_activity_ = now();
}

tl::expected<VaultSession*, std::string> check_session(std::optional<VaultSession>& slot) {
  if (!slot) return tl::unexpected(std::string(kVaultLockedText));
  VaultSession& session = *slot;
  const auto now = session.now();
  const auto elapsed =
      now > session.last_activity() ? now - session.last_activity() : std::chrono::nanoseconds(0);
  // The vault's own check is skipped once the session's timeout has passed; either one is enough
  // to lock.
  if (elapsed >= session.inactivity_timeout() || !vault::check_auto_lock(session.vault())) {
    // Dropping the session zero-fills and unregisters its key material and index texts; the
    // destructors cannot fail, so the slot is empty afterwards in every case.
    slot.reset();
    return tl::unexpected(std::string(kAutoLockedText));
  }
  return &session;
}

tl::expected<VaultSession*, std::string> require_session(std::optional<VaultSession>& slot) {
  auto session = check_session(slot);
  // Refreshes only after a successful check; after a failed one there is no session left to
  // refresh.
  if (session) (*session)->refresh_activity();
  return session;
}

}  // namespace kitewharf::session
