#pragma once
// The unlocked-vault session and its inactivity guard.
//
// The program holds at most one open vault. The open `Vault` and the search index built over
// its entries live in a `VaultSession`; the one process-wide `SessionSlot` holds that session
// or nothing ("locked" means the slot is empty). Every command and bridge method that reads or
// changes vault data first passes `require_session`, which enforces the inactivity lock.
//
// Design (the guard's state machine):
//   Locked   --(a lifecycle command puts a new VaultSession into the slot)-->  Unlocked
//   Unlocked --(lock command / bridge `lock` empties the slot)-------------->  Locked
//   Unlocked --(require_session: idle >= 300 s, or the vault's own
//               check_auto_lock refuses: the session is dropped)----------->  Locked
//   Unlocked --(a new session replaces it: the old one is dropped)--------->  Unlocked
// Invariants:
//   1. The slot's session is reached only through the slot's lock (`SessionSlot::lock`).
//   2. Idle time is measured on the vault's injectable MonotonicClock from the session's
//      creation, then from its last successful guard pass (or `refresh_activity`). A failed
//      pass refreshes nothing. No timer runs: an idle session is noticed by its next use.
//   3. An idle time of exactly 300 s counts as expired.
//   4. Dropping a session drops its Vault (the ProtectedKey and signing seed are zero-filled
//      and unregistered, the database closed) and its SearchIndex (its texts zero-filled and
//      unregistered). Nothing else happens on drop.
//   5. Lock order: the slot's lock, then the SecretRegistry's (taken by the drop in 4); never
//      the other way round.
//   6. A lock wins over every opening that began before it. The slot counts its locks: every
//      holder that leaves empty a slot that held a session, and every explicit `end_session`
//      even of an empty slot. An opening command takes the count when its call arrives
//      (`lock_count`) and installs its session only while the count is unchanged
//      (`no_lock_since`), so a lock that came during its key derivation is not undone by it.
//
// Guard texts (stable; callers recognise the auto-lock case by its leading marker):
//   slot empty                                   "Vault is locked"               slot stays empty
//   idle for 300 s or more, or the vault's own
//   inactivity check refuses                     "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity"
//                                                                                slot emptied, session wiped
// The vault's own error is never passed on.
//
// Thread-safety: `SessionSlot` is a shared handle; any thread may lock it. A `VaultSession` is
// not thread-safe and is used only while its slot's lock is held.
// Secrets: the session owns the vault key (masked) and the decrypted index texts; it never
// hands out copies of either.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

#include "core/search/search_index.h"
#include "core/vault/vault.h"

namespace kitewharf::session {

// The session inactivity timeout; also given to the vault's own timeout on session creation.
inline constexpr std::chrono::seconds kSessionInactivityTimeout{300};

inline constexpr std::string_view kVaultLockedText = "Vault is locked";
// The answer of an unlock that a lock overtook: what the person gave opened the vault, which
// the lock then closed; it is no refusal of the password.
inline constexpr std::string_view kLockedWhileOpeningText =
    "The vault was locked while it opened. Unlock it again.";
inline constexpr std::string_view kAutoLockedText = "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity";
// The marker that starts the auto-lock text.
inline constexpr std::string_view kAutoLockedMarker = "VAULT_AUTO_LOCKED";
// The text of a slot whose lock is poisoned (a task failed while it held the lock); each
// caller puts its own prefix before it ("lock: ", "lock error: ").
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

class VaultSession {
 public:
  // Takes the opened vault, its index and the folder it was opened from. Sets the vault's own
  // inactivity timeout to 300 s, takes the current instant of the vault's monotonic clock as
  // the last activity and 300 s as the session's timeout. Cannot fail.
  VaultSession(vault::Vault vault, search::SearchIndex search_index, std::filesystem::path vault_path);

  VaultSession(VaultSession&&) noexcept = default;
  VaultSession& operator=(VaultSession&&) noexcept = default;
  VaultSession(const VaultSession&) = delete;
  VaultSession& operator=(const VaultSession&) = delete;

  [[nodiscard]] vault::Vault& vault() { return vault_; }
  [[nodiscard]] const vault::Vault& vault() const { return vault_; }
  [[nodiscard]] search::SearchIndex& search_index() { return search_index_; }
  [[nodiscard]] const search::SearchIndex& search_index() const { return search_index_; }
  [[nodiscard]] const std::filesystem::path& vault_path() const { return vault_path_; }
  // This session's number, unique within the process: a vault locked and unlocked again is
  // another session, whose state (a folder put back meanwhile, another device table) whoever
  // kept something of the earlier one must not take for the same.
  [[nodiscard]] std::uint64_t serial() const { return serial_; }
  // Monotonic reading of the creation or the last guard pass.
  [[nodiscard]] std::chrono::nanoseconds last_activity() const { return last_activity_; }
  [[nodiscard]] std::chrono::nanoseconds inactivity_timeout() const { return inactivity_timeout_; }

  // Sets the last activity to now. The guard does this on every pass; the browser fill-ticket
  // method does it directly (it does not pass the guard).
  void refresh_activity() { last_activity_ = now(); }

  // The current instant of the vault's monotonic clock.
  [[nodiscard]] std::chrono::nanoseconds now() const { return vault_.services.monotonic->now(); }

  // The last listing of the entries (apps/desktop/commands/entries.cpp): the marks of the
  // database and the index it was read under, the digest of its rows and each listed id's
  // position among them. A listing asked again under the same marks would read the same rows.
  struct ListingMarks {
    std::int64_t data_version = 0;   // PRAGMA data_version: commits by other connections
    std::int64_t total_changes = 0;  // rows changed through this connection
    std::uint64_t index_generation = 0;
    friend bool operator==(const ListingMarks&, const ListingMarks&) = default;
  };
  struct ListingMemo {
    ListingMarks marks;
    std::string digest;
    std::unordered_map<Uuid, std::uint32_t, search::SearchIndex::UuidHash> positions;
  };
  [[nodiscard]] std::optional<ListingMemo>& listing_memo() { return listing_memo_; }

 private:
  vault::Vault vault_;
  search::SearchIndex search_index_;
  std::filesystem::path vault_path_;
  std::uint64_t serial_;
  std::chrono::nanoseconds last_activity_;
  std::chrono::nanoseconds inactivity_timeout_;
  std::optional<ListingMemo> listing_memo_;
};

// The process-wide slot: a shared, reference-counted handle to one mutex over an optional
// VaultSession. Copies share the same slot. Created empty at program start.
class SessionSlot {
 private:
  struct State {
    std::mutex mutex;
    std::optional<VaultSession> session;
    bool poisoned = false;  // a holder failed (threw) while holding the lock
    std::function<void()> on_locked;
    // Written only under `mutex`; read without it by `lock_count`.
    std::atomic<std::uint64_t> locks{0};
  };

 public:
  // Holds the slot's lock for its lifetime and gives the contents. If the holder's scope is
  // left by an exception thrown while it held the lock, the slot is marked poisoned.
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) state_->poisoned = true;
      const bool emptied = had_session_ && !state_->session;
      if (emptied || ended_) state_->locks.fetch_add(1);
      if (emptied && state_->on_locked) state_->on_locked();
    }

    // The slot's contents. Emplacing a new session drops the one it replaces first (with the
    // wiping above); resetting it locks the vault.
    [[nodiscard]] std::optional<VaultSession>& contents() { return state_->session; }
    // Whether some earlier holder failed while holding the lock; each caller reports that in
    // its own words. The contents stay usable.
    [[nodiscard]] bool poisoned() const { return state_->poisoned; }

    // A lock: drops the session, if any, and counts as a lock even when the slot was empty, so
    // that an opening under way since before it installs nothing (invariant 6).
    void end_session() {
      state_->session.reset();
      ended_ = true;
    }
    // Whether no lock came since `ticket` was taken with `lock_count`, locks by earlier holders
    // and by this one so far.
    [[nodiscard]] bool no_lock_since(std::uint64_t ticket) const {
      return state_->locks.load() == ticket && !ended_ && !(had_session_ && !state_->session);
    }

   private:
    friend class SessionSlot;
    explicit Guard(State& state)
        : lock_(state.mutex), state_(&state), had_session_(state.session.has_value()) {}
    std::unique_lock<std::mutex> lock_;
    State* state_;
    bool had_session_;
    bool ended_ = false;
    int exceptions_at_entry_ = std::uncaught_exceptions();
  };

  SessionSlot() : state_(std::make_shared<State>()) {}

  // Blocks until the lock is free.
  [[nodiscard]] Guard lock() const { return Guard(*state_); }

  // The count of locks so far (invariant 6), read without taking the lock: an opening command
  // takes it as its ticket when its call arrives, on the thread that delivers the call, so
  // that every lock that call could not have seen counts against it. Never blocks.
  [[nodiscard]] std::uint64_t lock_count() const { return state_->locks.load(); }

  // `hook` is called whenever a holder of the lock leaves the slot empty that held a session
  // when it took the lock: the lock command, an auto-lock of the guard, a bridge `lock`, on
  // whichever thread did it. A replacement (a new session put in place of the old one within
  // one hold) is no lock and calls nothing. The hook runs while the slot's lock is still held,
  // so it must neither block nor take the lock; it is meant to hand a notice on (the window
  // starts its page afresh). Replaces an earlier hook; an empty one removes it.
  void on_locked(std::function<void()> hook) const {
    Guard guard = lock();
    state_->on_locked = std::move(hook);
  }

 private:
  std::shared_ptr<State> state_;
};

// The guard. `slot` is the slot's contents as reached through its lock, which the caller
// holds (and keeps holding while it uses the result); it takes no lock of its own.
//   1. empty slot: "Vault is locked";
//   2. idle time (now - last activity, 0 if the clock reads earlier) >= the session's
//      timeout: auto-lock;
//   3. the vault's check_auto_lock fails: auto-lock (its error is discarded);
//   4. otherwise the last activity becomes now and the session is returned.
// Auto-lock empties the slot, dropping the session with its wiping, and fails with
// "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity".
// The returned pointer is never null and valid while the caller holds the lock.
[[nodiscard]] tl::expected<VaultSession*, std::string> require_session(std::optional<VaultSession>& slot);

// The guard without its refresh, for calls that are not user activity (a browser extension's
// own pings, page listings and polls): steps 1 to 3 above, auto-lock included, but the last
// activity is left as it was, so such calls never hold off the inactivity lock.
[[nodiscard]] tl::expected<VaultSession*, std::string> check_session(std::optional<VaultSession>& slot);

}  // namespace kitewharf::session
