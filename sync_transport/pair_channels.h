#pragma once
// The two channel kinds between the blocking callers of the pairing driver and its threads:
//
//   PairOneShot<T>    one value from one sender to one blocking receiver (the start-up report,
//                     the answer to one request). The receiver's wait ends with the value, or
//                     with nothing once the sender is destroyed unsent.
//   PairLoopChannel<T> an unbounded queue from any number of senders (copyable handles, any
//                     thread, never blocking) to the asynchronous loop of one driver thread.
//                     The loop gives a wake function that is called, on the sending thread,
//                     after each send and when the last sender goes; it must only post work
//                     to the loop's io_context. Closing the receiver drops every queued value
//                     and makes later sends fail; the wake function is never called after
//                     the close has returned, so the io_context may then be destroyed.
//
// Thread-safety: every operation locks the channel's own mutex; no other lock is taken under
// it (the wake function only posts). Values are moved, never copied.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kitewharf::sync_transport {

namespace pair_detail {

template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;  // a value was sent or the sender is gone
};

template <class T>
struct LoopChannelState {
  std::mutex mu;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_open = true;
  std::function<void()> wake;
};

}  // namespace pair_detail

template <class T>
class PairOneShotSender {
 public:
  explicit PairOneShotSender(std::shared_ptr<pair_detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  PairOneShotSender(PairOneShotSender&&) noexcept = default;
  PairOneShotSender& operator=(PairOneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  PairOneShotSender(const PairOneShotSender&) = delete;
  PairOneShotSender& operator=(const PairOneShotSender&) = delete;
  ~PairOneShotSender() { close(); }

  // Delivers `value`; the sender is spent afterwards. A receiver already gone is no error:
  // the value is then dropped.
  void send(T value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->value.emplace(std::move(value));
      state_->closed = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<pair_detail::OneShotState<T>> state_;
};

template <class T>
class PairOneShotReceiver {
 public:
  explicit PairOneShotReceiver(std::shared_ptr<pair_detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  // Blocks until the value arrives (given) or the sender is destroyed unsent (nothing).
  [[nodiscard]] std::optional<T> wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->closed; });
    return std::move(state_->value);
  }

 private:
  std::shared_ptr<pair_detail::OneShotState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<PairOneShotSender<T>, PairOneShotReceiver<T>> make_pair_one_shot() {
  auto state = std::make_shared<pair_detail::OneShotState<T>>();
  return {PairOneShotSender<T>(state), PairOneShotReceiver<T>(state)};
}

template <class T>
class PairLoopSender {
 public:
  explicit PairLoopSender(std::shared_ptr<pair_detail::LoopChannelState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  PairLoopSender(const PairLoopSender& other) : PairLoopSender(other.state_) {}
  PairLoopSender& operator=(const PairLoopSender&) = delete;
  ~PairLoopSender() {
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0 && state_->receiver_open && state_->wake) state_->wake();
  }

  // Queues `value` for the loop; false (and the value dropped) when the receiver is closed.
  [[nodiscard]] bool send(T value) {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_open) return false;
    state_->queue.push_back(std::move(value));
    if (state_->wake) state_->wake();
    return true;
  }

 private:
  std::shared_ptr<pair_detail::LoopChannelState<T>> state_;
};

template <class T>
class PairLoopReceiver {
 public:
  explicit PairLoopReceiver(std::shared_ptr<pair_detail::LoopChannelState<T>> state)
      : state_(std::move(state)) {}
  PairLoopReceiver(PairLoopReceiver&&) noexcept = default;
  PairLoopReceiver& operator=(PairLoopReceiver&&) noexcept = default;
  PairLoopReceiver(const PairLoopReceiver&) = delete;
  PairLoopReceiver& operator=(const PairLoopReceiver&) = delete;
  ~PairLoopReceiver() { close(); }

  // Installs the wake function; called once at once when values are already queued or
  // every sender is already gone, so nothing sent before is missed.
  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(state_->mu);
    state_->wake = std::move(wake);
    if (!state_->queue.empty() || state_->senders == 0) state_->wake();
  }

  // The next queued value, if any.
  [[nodiscard]] std::optional<T> try_receive() {
    std::lock_guard lock(state_->mu);
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  // True when nothing is queued and no sender is left.
  [[nodiscard]] bool senders_gone() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.empty() && state_->senders == 0;
  }

  // Refuses later sends and drops what is queued (outside the lock, so that destroying a
  // value may itself use channels).
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_open = false;
      state_->wake = nullptr;
      dropped.swap(state_->queue);
    }
  }

 private:
  std::shared_ptr<pair_detail::LoopChannelState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<PairLoopSender<T>, PairLoopReceiver<T>> make_pair_loop_channel() {
  auto state = std::make_shared<pair_detail::LoopChannelState<T>>();
  return {PairLoopSender<T>(state), PairLoopReceiver<T>(state)};
}

}  // namespace kitewharf::sync_transport
