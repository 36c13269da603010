/*
 * Two tests of the codec's memory and write behaviour, run on an io_context with the thread's
 * allocations charged to a meter. The first leaves the reader waiting inside a message that
 * declares far more than it delivers; the second sends a large body into a sink that records the
 * writes. Test data is built before the meter attaches, so the peaks measure the codec and the
 * little that runs with it.
 */
#include "net/length_prefixed_codec.h"

#include <gtest/gtest.h>

#include "net/testing/memory_pipe.h"
#include "testing/allocation_meter.h"

namespace kitewharf::net {
namespace {

using kitewharf::testing::AllocationMeter;

// Charges the test thread's allocations to a meter for the scope's life.
struct MeteredScope {
  // The peak is reset only after attaching, so it starts from this scope.
  MeteredScope() {
    AllocationMeter::attach_current_thread(&meter);
    meter.reset_peak();
  }
  ~MeteredScope() { AllocationMeter::attach_current_thread(nullptr); }
  AllocationMeter meter;
};

TEST(LengthPrefixedCodec, AStalledMessageCostsWhatArrivedNotWhatWasDeclared) {
  asio::io_context io;
  const std::vector<std::uint8_t> input = {0x01, 0x00, 0x00, 0x00, 'a', 'b', 'c'};  // 16 MiB declared
  auto [ours, theirs] = testing::make_memory_pipe(io.get_executor());
  MeteredScope scope;
  std::optional<NetResult<std::vector<std::uint8_t>>> got;
  asio::co_spawn(
      io, [&, s = ours]() -> awaitable<void> { got = co_await read_length_prefixed(*s, 16 * 1024 * 1024); },
      asio::detached);
  ASSERT_TRUE(testing::run_task(io, theirs->write_all(input)));
  // The predicate is always false, so the loop runs until the time is up with the reader still
  // waiting.
  testing::run_until(
      io, [] { return false; }, std::chrono::milliseconds(20));
  EXPECT_FALSE(got.has_value());
  // The three body bytes justify a first buffer of 1024 bytes and then one of 1536, far from the
  // 16 MiB declared.
  EXPECT_LT(scope.meter.peak(), 16 * 1024);
  theirs->close();
  ASSERT_TRUE(testing::run_until(io, [&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code(), NetErrc::ConnectionClosed);
}

// Keeps the first bytes and the size of every write, and checks the rest against a pattern.
class RecordingSink final : public ByteStream {
 public:
  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override {
    sizes.push_back(data.size());
    for (const auto b : data) {
      if (head.size() < 4) {
        head.push_back(b);
      } else if (b != 0x33) {
        ++wrong;
      }
    }
    co_return NetStatus{};
  }
  NetStatus close_write() override { return {}; }
  void close() override {}
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> head;
  std::size_t wrong = 0;
};

TEST(LengthPrefixedCodec, WritesALargeBodyWithoutCopyingItAndWithThePrefixInTheFirstWrite) {
  asio::io_context io;
  const std::vector<std::uint8_t> body(4 * 1024 * 1024, 0x33);
  RecordingSink sink;
  // Reserved before metering, so that recording the writes allocates nothing inside the measured
  // scope.
  sink.sizes.reserve(8);
  sink.head.reserve(4);
  MeteredScope scope;
  auto st = testing::run_task(io, write_length_prefixed(sink, body, body.size()));
  ASSERT_TRUE(st && *st);
  // A copied body would need 4 MiB; the bound leaves room for one 64 KiB chunk joined to the
  // prefix.
  EXPECT_LT(scope.meter.peak(), 256 * 1024);
  EXPECT_EQ(sink.sizes,
            (std::vector<std::size_t>{4 + kLengthPrefixedReadChunk, body.size() - kLengthPrefixedReadChunk}));
  // 4 MiB is 0x00400000, sent most significant byte first.
  EXPECT_EQ(sink.head, (std::vector<std::uint8_t>{0x00, 0x40, 0x00, 0x00}));
  EXPECT_EQ(sink.wrong, 0u);
}

}  // namespace
}  // namespace kitewharf::net
