#include "net/memory_relief.h"

#include <gtest/gtest.h>

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;

// A request runs at once (posted, not inside the call); one within the interval after a trim
// does not.
TEST(MemoryRelief, TrimsAtOnceAndThenNotWithinTheInterval) {
  asio::io_context io;
  auto relief = MemoryRelief::create(io.get_executor(), 1h);
  relief->request();
  EXPECT_EQ(relief->runs(), 0u) << "never inside the caller's own call";
  io.poll();
  EXPECT_EQ(relief->runs(), 1u);
  relief->request();
  io.restart();  // the first poll ran out of work, which stops the context
  EXPECT_EQ(io.poll(), 0u);
  EXPECT_EQ(relief->runs(), 1u) << "within the interval";
}

// Requests within the interval run as one at its end: the last is never lost.
TEST(MemoryRelief, RequestsWithinTheIntervalRunOnceAtItsEnd) {
  asio::io_context io;
  auto relief = MemoryRelief::create(io.get_executor(), 20ms);
  relief->request();
  io.poll();
  ASSERT_EQ(relief->runs(), 1u);
  relief->request();
  relief->request();
  io.restart();  // the first poll ran out of work, which stops the context
  EXPECT_EQ(io.run_one_for(10s), 1u);
  EXPECT_EQ(relief->runs(), 2u);
  io.restart();
  io.poll();
  EXPECT_EQ(relief->runs(), 2u) << "the two requests ran as one";
}

}  // namespace
}  // namespace kitewharf::net
