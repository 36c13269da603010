#pragma once
// Test support: two connected in-memory ByteStreams on one io_context, and a helper that runs
// a coroutine to completion with a time limit.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "net/asio.h"
#include "net/byte_stream.h"

namespace kitewharf::net::testing {

std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> make_memory_pipe(const executor_type& ex);

// Runs `task` on `io` until it finishes or `limit` passes (a test failure then).
template <class T>
std::optional<T> run_task(asio::io_context& io, awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!result && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  EXPECT_TRUE(result.has_value()) << "task did not finish within " << limit.count() << " ms";
  return result;
}

// Runs `io` until `done()` is true or `limit` passes; true when done.
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  return done();
}

}  // namespace kitewharf::net::testing
