#pragma once
// The gate that keeps relay sync runs from overlapping, and the blocking pool their network
// steps run on.
//
// `SyncGate` is a single-permit mutex with first-come, first-served hand-over: every waiter
// draws a ticket and the permit goes to the tickets in the order they were drawn. A run first
// tries without waiting (`try_acquire`), and only when another run holds the permit draws a
// ticket (`acquire`). The permit is a move-only value; destroying it (also by an exception
// unwinding the run) hands the gate to the next ticket.
//   state: next_ticket (the ticket the next waiter draws), serving (the ticket that holds or
//          may take the permit); free exactly when next_ticket == serving.
//   invariant: serving <= next_ticket; tickets in [serving, next_ticket) are held or waiting.
// Lock order: the gate before the session lock (the gate is never taken under the session).
// Thread-safety: a shared handle; copies share one gate; any thread may take it.
//
// `run_blocking(work)` is the blocking pool: it runs `work` on a thread of its own and waits
// for it, so that network waits happen off the run's thread and under no lock. A failure to start the thread,
// or an exception leaving `work`, gives its description as the error ("task: {cause}" is made by the caller).

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace kitewharf::app {

class SyncGate {
  struct State {
    std::mutex mutex;
    std::condition_variable turn;
    std::uint64_t next_ticket = 0;
    std::uint64_t serving = 0;
  };

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        ++state_->serving;
      }
      state_->turn.notify_all();
    }

   private:
    friend class SyncGate;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  SyncGate() : state_(std::make_shared<State>()) {}

  // The permit when the gate is free and no one waits; nullopt otherwise.
  [[nodiscard]] std::optional<Permit> try_acquire() const {
    std::lock_guard lock(state_->mutex);
    if (state_->next_ticket != state_->serving) return std::nullopt;
    ++state_->next_ticket;
    return Permit(state_);
  }

  // Waits, without a time limit, until every earlier ticket has released the gate.
  [[nodiscard]] Permit acquire() const {
    std::unique_lock lock(state_->mutex);
    const std::uint64_t ticket = state_->next_ticket++;
    state_->turn.wait(lock, [&] { return state_->serving == ticket; });
    return Permit(state_);
  }

  // Tickets drawn and not yet released (holder included); for tests and diagnostics.
  [[nodiscard]] std::uint64_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->next_ticket - state_->serving;
  }

 private:
  std::shared_ptr<State> state_;
};

template <class Work>
[[nodiscard]] auto run_blocking(Work&& work) -> tl::expected<decltype(work()), std::string> {
  using T = decltype(work());
  try {
    std::future<T> done = std::async(std::launch::async, std::forward<Work>(work));
    return done.get();
  } catch (const std::exception& failure) {
    return tl::unexpected(std::string(failure.what()));
  } catch (...) {
    return tl::unexpected(std::string("unknown failure"));
  }
}

}  // namespace kitewharf::app
