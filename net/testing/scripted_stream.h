#pragma once
// Test support (header-only, also used by the fuzz targets): a ByteStream that plays a fixed
// input back in chunks of a given size, yielding to the io_context before each read, and keeps
// everything written to it. With `stall_writes` every write waits until close(), as for a peer
// that never reads, so what a layer queues meanwhile shows.

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "net/async_signal.h"
#include "net/byte_stream.h"

namespace kitewharf::net::testing {

class ScriptedStream final : public ByteStream {
 public:
  ScriptedStream(const executor_type& ex, std::span<const std::uint8_t> input, std::size_t chunk,
                 bool stall_writes = false)
      : executor_(ex),
        input_(input),
        chunk_(std::max<std::size_t>(chunk, 1)),
        stall_(stall_writes),
        closed_signal_(ex) {}

  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    co_await asio::post(executor_, asio::use_awaitable);
    if (closed_) co_return net_fail(NetErrc::ConnectionClosed, "scripted stream closed");
    const std::size_t n = std::min({chunk_, input_.size() - at_, out.size()});
    std::memcpy(out.data(), input_.data() + at_, n);
    at_ += n;
    co_return n;  // 0 at the end of the input
  }
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override {
    if (stall_)
      while (!closed_) co_await closed_signal_.wait();
    if (closed_) co_return net_fail(NetErrc::ConnectionClosed, "scripted stream closed");
    written_.insert(written_.end(), data.begin(), data.end());
    co_return NetStatus{};
  }
  NetStatus close_write() override { return {}; }
  void close() override {
    closed_ = true;
    closed_signal_.notify_all();
  }

  [[nodiscard]] const std::vector<std::uint8_t>& written() const { return written_; }
  [[nodiscard]] std::size_t consumed() const { return at_; }

 private:
  executor_type executor_;
  std::span<const std::uint8_t> input_;
  std::size_t at_ = 0;
  std::size_t chunk_;
  bool stall_;
  bool closed_ = false;
  AsyncSignal closed_signal_;
  std::vector<std::uint8_t> written_;
};

}  // namespace kitewharf::net::testing
