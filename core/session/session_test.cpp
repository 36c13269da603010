/*
 * Tests how an unlocked vault session is opened, aged, refused and wiped, using real vaults in
 * temporary folders and a clock that moves only when a test moves it. A typical test puts a
 * session into a SessionSlot through the guard that lock() returns, advances the clock, and hands
 * the guard's contents to require_session, which refreshes the session on a pass, or to
 * check_session, which does not. A refusal leaves the slot empty. Wiping is checked by noting
 * addresses while the session lives and asking the SecretRegistry about them afterwards.
 */
#include "core/session/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/secret.h"
#include "core/search/testing/reference_search.h"
#include "core/vault/create.h"
#include "core/vault/testing/cheap_kdf.h"

namespace kitewharf::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Registry entries whose address lies in [base, base + length).
std::size_t registry_entries_within(const void* base, std::size_t length) {
  std::size_t n = 0;
  for (const auto& e : crypto::SecretRegistry::instance().snapshot()) {
    const auto* a = static_cast<const char*>(e.address);
    const auto* b = static_cast<const char*>(base);
    // The range is half-open: for a length of 16, offsets 0 to 15 count and offset 16 does not. A
    // length of 0 counts nothing.
    if (a >= b && a < b + length) ++n;
  }
  return n;
}

// What a session's drop must unregister: both key halves and the index's blocks.
struct SessionMemory {
  const void* masked = nullptr;
  const void* mask = nullptr;
  std::vector<std::pair<const void*, std::size_t>> index_blocks;

  // Call this while the session is alive. Only addresses and lengths are kept, and
  // live_registrations compares them without reading through them, so the result stays usable
  // after the session is destroyed.
  static SessionMemory of(const VaultSession& s) {
    SessionMemory m{s.vault().key.masked_address(), s.vault().key.mask_address(), {}};
    s.search_index().for_each_registered_block(
        [&](const void* p, std::size_t n) { m.index_blocks.emplace_back(p, n); });
    return m;
  }
  [[nodiscard]] std::size_t live_registrations() const {
    auto& registry = crypto::SecretRegistry::instance();
    std::size_t n = registry.count(masked) + registry.count(mask);
    // Index blocks are matched by range, not by exact address as the key halves are, so an entry
    // registered part-way into a block counts too.
    for (const auto& [p, len] : index_blocks) n += registry_entries_within(p, len);
    return n;
  }
};

class SessionGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates tests within one process and the process id separates processes
    // running at once. A folder left behind under a reused id is removed before the test starts.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("kw-session-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A real vault in a temporary folder, on the test's manual clock.
  VaultSession new_session(const std::string& name = "vault") {
    vault::VaultServices services;
    // Both time sources are the same manual clock, so one advance moves them together. The vault
    // keeps using the fixture's clock, so a session must not outlive the fixture; the tests hold
    // theirs in local slots.
    services.clock = &clock_;
    services.monotonic = &clock_;
    services.diagnostics = &diagnostics_;
    const std::string password = "correct horse battery";
    auto created =
        vault::init_vault(dir_ / name, bytes(password), vault::testing::cheap_kdf_params(), services);
    // GoogleTest's fatal assertions work only in functions returning void, so a failed setup
    // throws instead, and the framework reports that as a test failure.
    if (!created) throw std::runtime_error(format_vault_error(created.error()));
    vault::Vault v = std::move(created->vault);
    v.inactivity_timeout = 10s;  // the session must replace whatever the vault was opened with
    const std::vector<search::testing::OwnedEntry> entries = {
        {Uuid{{1}}, {{"title", "Bank login"}, {"username", "amy"}}},
        {Uuid{{2}}, {{"title", "Mail"}, {"url", "https://mail.example.com"}}},
    };
    const auto views = search::testing::views_of(entries);
    return VaultSession(std::move(v), search::search_index_build(views), dir_ / name);
  }

  // The span borrows the string's bytes, so the string must outlive every use of the result.
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  ManualClock clock_{1'700'000'000'000};
  std::ostringstream diagnostics_;
  fs::path dir_;
};

TEST_F(SessionGuard, EmptySlotIsLockedAndStaysEmpty) {
  SessionSlot slot;
  auto guard = slot.lock();
  for (int call = 0; call < 2; ++call) {
    const auto r = require_session(guard.contents());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Vault is locked");
    EXPECT_FALSE(guard.contents().has_value());
  }
}

TEST_F(SessionGuard, NewSessionStartsWithFullAllowance) {
  // The manual clock stands still during creation, so the session's first activity time can be
  // compared for exact equality.
  const auto before = clock_.now();
  VaultSession s = new_session();
  EXPECT_EQ(s.vault().inactivity_timeout, std::chrono::nanoseconds(300s));
  EXPECT_EQ(s.inactivity_timeout(), std::chrono::nanoseconds(300s));
  EXPECT_EQ(s.last_activity(), before);
  EXPECT_EQ(s.vault_path(), dir_ / "vault");
  EXPECT_EQ(search::search_text(s.search_index(), "bank").size(), 1u);
}

// Idle time must be strictly below 300 s to pass: 300 s less 1 ns passes, exactly 300 s locks.
TEST_F(SessionGuard, IdleTimeBoundaries) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds idle;
    bool passes;
  };
  const Case cases[] = {
      {"no idle time", 0ns, true},
      {"299.999 s", 299'999ms, true},
      {"one nanosecond short", 300s - 1ns, true},
      {"exactly 300 s", 300s, false},
      {"longer", 301s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionSlot slot;
    auto guard = slot.lock();
    // Each case opens its own session at the clock's current reading, so time added by earlier
    // cases does not count. The case name doubles as the folder name and must be unique.
    guard.contents().emplace(new_session(c.name));
    clock_.advance(c.idle);
    const auto r = require_session(guard.contents());
    if (c.passes) {
      ASSERT_TRUE(r);
      // The result points at the session inside the slot, not at a copy, so it is valid only while
      // that session stays there.
      EXPECT_EQ(*r, &*guard.contents());
      EXPECT_EQ((*r)->last_activity(), clock_.now());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity");
      EXPECT_FALSE(guard.contents().has_value());
    }
    guard.contents().reset();
  }
}

TEST_F(SessionGuard, CheckWithoutRefreshLocksButNeverRefreshes) {
  SessionSlot slot;
  auto guard = slot.lock();
  guard.contents().emplace(new_session());
  const auto started = guard.contents()->last_activity();
  clock_.advance(299s);
  ASSERT_TRUE(check_session(guard.contents()));
  EXPECT_EQ(guard.contents()->last_activity(), started);
  // 299 s + 1 s reaches the 300 s limit. Had the first check refreshed the session, only 1 s would
  // be idle here and the check would pass.
  clock_.advance(1s);
  const auto r = check_session(guard.contents());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity");
  EXPECT_FALSE(guard.contents().has_value());
}

// The vault keeps an activity time of its own, so the test refreshes it as well; otherwise the
// vault would be 599.998 s idle at the second call and refuse.
TEST_F(SessionGuard, APassStartsTheIdleTimeAnew) {
  SessionSlot slot;
  auto guard = slot.lock();
  guard.contents().emplace(new_session());
  clock_.advance(299'999ms);
  auto r = require_session(guard.contents());
  ASSERT_TRUE(r);
  (*r)->vault().touch();      // the command then used the vault, which refreshes the vault's own time
  clock_.advance(299'999ms);  // 599.998 s after creation, 299.999 s after the pass
  r = require_session(guard.contents());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->last_activity(), clock_.now());
}

TEST_F(SessionGuard, AutoLockWipesTheSessionAndTheNextCallIsLocked) {
  SessionSlot slot;
  auto guard = slot.lock();
  guard.contents().emplace(new_session());
  const SessionMemory memory = SessionMemory::of(*guard.contents());
  ASSERT_NE(memory.masked, nullptr);
  // Without this check, the zero expected after the lock would also hold if nothing had ever been
  // registered.
  ASSERT_GT(memory.live_registrations(), 2u);  // both key halves and the index blocks

  clock_.advance(300s);
  auto r = require_session(guard.contents());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity");
  EXPECT_FALSE(guard.contents().has_value());
  EXPECT_EQ(memory.live_registrations(), 0u);

  // The auto-lock reason is reported once, by the call that empties the slot; later calls find no
  // session and get the plain message.
  r = require_session(guard.contents());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Vault is locked");
}

TEST_F(SessionGuard, TheVaultsOwnCheckCanRefuseAFreshSession) {
  SessionSlot slot;
  auto guard = slot.lock();
  guard.contents().emplace(new_session());
  const SessionMemory memory = SessionMemory::of(*guard.contents());
  clock_.advance(200s);
  ASSERT_TRUE(require_session(guard.contents()));  // the session's idle time restarts; the vault's does not
  clock_.advance(100s + 1ns);                      // session idle 100 s, vault idle just over 300 s
  const auto r = require_session(guard.contents());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "VAULT_AUTO_LOCKED: vault auto-locked due to inactivity");
  EXPECT_FALSE(guard.contents().has_value());
  EXPECT_EQ(memory.live_registrations(), 0u);
}

TEST_F(SessionGuard, AClockReadingEarlierThanTheLastActivityCountsAsNoIdleTime) {
  SessionSlot slot;
  auto guard = slot.lock();
  guard.contents().emplace(new_session());
  // The clock steps back 10 s, making the elapsed time negative. It must not wrap into a huge idle
  // time and lock the session.
  clock_.set_ms(clock_.now_ms() - 10'000);
  EXPECT_TRUE(require_session(guard.contents()));
}

TEST_F(SessionGuard, ReplacingASessionWipesTheOldOne) {
  SessionSlot slot;
  const SessionSlot shared = slot;  // another holder of the same slot
  SessionMemory old_memory;
  {
    auto guard = slot.lock();
    guard.contents().emplace(new_session("first"));
    old_memory = SessionMemory::of(*guard.contents());
  }
  auto guard = shared.lock();
  ASSERT_TRUE(guard.contents().has_value());
  // The argument is built before emplace destroys the old session, so both exist for a moment, and
  // blocks allocated while building the second cannot reuse addresses the first still holds.
  guard.contents().emplace(new_session("second"));
  EXPECT_EQ(old_memory.live_registrations(), 0u);
  const SessionMemory new_memory = SessionMemory::of(*guard.contents());
  // The new key must still be registered, which shows that the wipe reached the old session only.
  EXPECT_EQ(crypto::SecretRegistry::instance().count(new_memory.masked), 1u);
  EXPECT_EQ(guard.contents()->vault_path(), dir_ / "second");
}

// The lock hook hears every hold that leaves a slot empty which held a session, and nothing
// else: each row is one hold of the lock, starting from an open or an empty slot.
TEST_F(SessionGuard, TheLockHookHearsEveryLockAndNothingElse) {
  struct Case {
    std::string_view name;
    bool open_before;
    std::function<void(std::optional<VaultSession>&)> hold;
    int want_calls;
  };
  const std::vector<Case> cases = {
      {"lock", true, [](auto& slot) { slot.reset(); }, 1},
      {"auto-lock by the guard", true,
       [this](auto& slot) {
         clock_.advance(300s);
         (void)require_session(slot);
       },
       1},
      {"replacement", true, [this](auto& slot) { slot.emplace(new_session("replacement")); }, 0},
      {"a pass of the guard", true, [](auto& slot) { (void)require_session(slot); }, 0},
      {"unlock", false, [this](auto& slot) { slot.emplace(new_session("unlock")); }, 0},
      {"lock when locked", false, [](auto& slot) { slot.reset(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionSlot slot;
    // The temporary guard lasts until the end of this statement, so the lock is free again before
    // the hook is set, and this opening hold is not part of the count. The " before" suffix keeps
    // the folder apart from the one a row's own hold may create.
    if (c.open_before) slot.lock().contents().emplace(new_session(std::string(c.name) + " before"));
    int calls = 0;
    const SessionSlot shared = slot;  // the hook belongs to the slot, whichever handle set it
    shared.on_locked([&calls] { ++calls; });
    {
      auto guard = slot.lock();
      c.hold(guard.contents());
    }
    // The count is read after the inner scope has released the guard, because a hold is judged by
    // how it leaves the slot: a replacement drops a session yet ends with the slot full, so it
    // counts 0.
    EXPECT_EQ(calls, c.want_calls);
    (void)slot.lock();  // a later hold that changes nothing calls nothing
    EXPECT_EQ(calls, c.want_calls);
  }
}

TEST_F(SessionGuard, AHolderThatFailsPoisonsTheSlot) {
  SessionSlot slot;
  EXPECT_FALSE(slot.lock().poisoned());
  try {
    auto guard = slot.lock();
    // Unwinding destroys the guard while the exception is in flight, and that marks the slot as
    // poisoned. The mark outlasts the hold, so the next guard sees it.
    throw std::runtime_error("failed while holding the session");
  } catch (const std::runtime_error&) {
  }
  auto guard = slot.lock();
  EXPECT_TRUE(guard.poisoned());
  // require_session receives only the contents, not the guard, so its answer reflects the empty
  // slot; a caller learns of the poisoning from poisoned().
  EXPECT_EQ(require_session(guard.contents()).error(), "Vault is locked");
}

}  // namespace
}  // namespace kitewharf::session
