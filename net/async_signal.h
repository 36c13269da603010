#pragma once
// A wake-up signal for coroutines on one io_context thread, in the manner of a condition
// variable: waiters re-check their condition after `wait()` returns, and `notify_all()` wakes
// every coroutine waiting at that moment (a notify with no waiter is not remembered, which is
// harmless because state is checked before waiting, with no suspension point in between).
// Not thread-safe: use from the thread that runs the io_context.

#include "net/asio.h"

namespace kitewharf::net {

class AsyncSignal {
 public:
  explicit AsyncSignal(const executor_type& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

  // Suspends until the next notify_all() (or until the signal is destroyed).
  awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  void notify_all() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace kitewharf::net
