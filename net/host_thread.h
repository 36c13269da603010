#pragma once
// An io_context with its own named thread, for callers that do not run one themselves (the
// pairing host and join client each own one). Hosts created on `executor()` live on that
// thread; other threads reach them with call(), which runs a function there and waits for
// its result.
//
// Thread-safety: call(), post() and stop() may be used from any thread except the owned one
// (call() from inside would wait for itself). The destructor stops and joins the thread;
// objects created on the context should be released (by a call()) before that.

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "net/asio.h"

#include <boost/asio/executor_work_guard.hpp>

namespace kitewharf::net {

class HostThread {
 public:
  // `on_start`, when given, runs first on the new thread, before any work (the program passes
  // the set-up every thread of its own needs, such as an alternate signal stack for its crash
  // handlers).
  explicit HostThread(std::string name, std::function<void()> on_start = {});
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  [[nodiscard]] executor_type executor() { return context_.get_executor(); }
  [[nodiscard]] asio::io_context& context() { return context_; }

  void post(std::function<void()> fn) { asio::post(context_, std::move(fn)); }

  // Runs fn() on the thread and returns its result.
  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::promise<R> promise;
    auto future = promise.get_future();
    asio::post(context_, [&]() {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise.set_value();
      } else {
        promise.set_value(fn());
      }
    });
    return future.get();
  }

  // Stops the context and joins the thread. Idempotent.
  void stop();

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace kitewharf::net
