#pragma once
// Test support only (never linked into vault-core): failure injection at the n-th step of an
// operation, for the "fault at every step" loops (fail step 1, 2, ... until a run completes).
//
// `FaultCounter` numbers the steps of one run: every SQL statement started on a watched
// connection, and every crash-safe file-write step routed through `write_step_hook`. The
// step numbered `fail_at` fails; `fired()` tells afterwards whether the run reached it.
//
// `StatementFaults` watches connections: those passed to `watch` and every connection
// opened while it lives (through sqlite3_auto_extension). A failing statement is stopped by
// the progress handler with SQLITE_INTERRUPT as soon as it starts running, so the code under
// test sees an ordinary database error. Statements of triggers are not counted separately.
// One StatementFaults at a time, on one thread; connections watched earlier stay harmless
// after it is gone.

#include <sqlite3.h>

#include <functional>
#include <system_error>

#include "core/common/atomic_file.h"
#include "core/common/vault_error.h"

namespace kitewharf::store::testing {

class FaultCounter {
 public:
  explicit FaultCounter(int fail_at) : fail_at_(fail_at) {}
  // Counts one step; true when it is the one to fail.
  bool next() {
    if (++seen_ != fail_at_) return false;
    fired_ = true;
    return true;
  }
  [[nodiscard]] bool fired() const { return fired_; }
  [[nodiscard]] int seen() const { return seen_; }

  // An AtomicWriteOptions::after_step hook that counts each write step and fails the chosen
  // one with EIO.
  [[nodiscard]] std::function<Status(AtomicWriteStep)> write_step_hook() {
    return [this](AtomicWriteStep) -> Status {
      if (next()) return fail(VaultError::io(std::make_error_code(std::errc::io_error)));
      return {};
    };
  }

 private:
  int fail_at_;
  int seen_ = 0;
  bool fired_ = false;
};

class StatementFaults {
 public:
  explicit StatementFaults(FaultCounter& counter) {
    active() = State{&counter, false};
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_open));
  }
  ~StatementFaults() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&on_open));
    active() = State{};
  }
  StatementFaults(const StatementFaults&) = delete;
  StatementFaults& operator=(const StatementFaults&) = delete;

  // Watches a connection that is already open.
  static void watch(sqlite3* db) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
    sqlite3_progress_handler(db, 1, &on_progress, nullptr);
  }

 private:
  struct State {
    FaultCounter* counter = nullptr;
    bool interrupt_pending = false;
  };
  static State& active() {
    static State state;
    return state;
  }
  static int on_open(sqlite3* db, const char**, const void*) {
    watch(db);
    return SQLITE_OK;
  }
  static int on_statement(unsigned, void*, void*, void* sql) {
    const char* text = static_cast<const char*>(sql);
    const bool trigger = text != nullptr && text[0] == '-' && text[1] == '-';
    State& state = active();
    if (state.counter != nullptr && !trigger && state.counter->next()) state.interrupt_pending = true;
    return 0;
  }
  static int on_progress(void*) {
    State& state = active();
    if (!state.interrupt_pending) return 0;
    state.interrupt_pending = false;
    return 1;
  }
};

}  // namespace kitewharf::store::testing
