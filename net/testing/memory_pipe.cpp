/*
 * Joins two byte streams back to back through a pair of shared in-memory queues, one per
 * direction. A write appends to the outgoing queue and wakes the reader at the other end, which
 * waits on that queue's signal until there is data, an end of input or a teardown. Closing the
 * write side ends one direction and lets buffered bytes drain, while a full close breaks both.
 */
#include "net/testing/memory_pipe.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "net/async_signal.h"

namespace kitewharf::net::testing {
namespace {

struct Channel {
  explicit Channel(const executor_type& ex) : signal(ex) {}
  std::deque<std::uint8_t> bytes;
  bool finished = false;  // writer closed its side
  bool broken = false;    // torn down
  AsyncSignal signal;
};

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryStream() override { close(); }

  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    // The coroutine's own reference keeps the channel alive across the wait, even if this stream
    // is destroyed meanwhile.
    auto in = in_;
    for (;;) {
      // Tested before the queue, so bytes still buffered at teardown are dropped.
      if (in->broken) co_return net_fail(NetErrc::ConnectionClosed, "memory pipe closed");
      if (!in->bytes.empty()) {
        const std::size_t n = std::min(out.size(), in->bytes.size());
        std::copy_n(in->bytes.begin(), n, out.begin());
        in->bytes.erase(in->bytes.begin(), in->bytes.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      // Reached only with an empty queue, so the 0 that marks end of input follows the last
      // buffered byte.
      if (in->finished) co_return std::size_t{0};
      co_await in->signal.wait();
    }
  }

  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override {
    if (out_->broken || out_->finished) co_return net_fail(NetErrc::ConnectionClosed, "memory pipe closed");
    out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
    out_->signal.notify_all();
    co_return NetStatus{};
  }

  NetStatus close_write() override {
    out_->finished = true;
    out_->signal.notify_all();
    return {};
  }

  void close() override {
    in_->broken = true;
    out_->broken = true;
    in_->signal.notify_all();
    out_->signal.notify_all();
  }

 private:
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
};

}  // namespace

std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> make_memory_pipe(
    const executor_type& ex) {
  auto a_to_b = std::make_shared<Channel>(ex);
  auto b_to_a = std::make_shared<Channel>(ex);
  // The channels are passed crossed over: what one stream writes to is what the other reads from.
  return {std::make_shared<MemoryStream>(b_to_a, a_to_b), std::make_shared<MemoryStream>(a_to_b, b_to_a)};
}

}  // namespace kitewharf::net::testing
