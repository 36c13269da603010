// libFuzzer target: the length-prefixed request-response codec. The first byte picks the
// read chunk size, the second the size limit (1 byte to 1 MiB); the rest is the peer's
// stream. Checks that a message read is within the limit, that the reader never asked for
// more room than max(1 KiB, bytes received) ahead of what arrived (a declared length alone
// reserves nothing), and that writing a message read and reading it back gives it unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/byte_stream.h"
#include "net/length_prefixed_codec.h"
#include "net/testing/scripted_stream.h"

using namespace kitewharf::net;
using kitewharf::net::testing::ScriptedStream;

namespace {

// Records how far beyond max(1 KiB, bytes delivered) any read asked for room.
class WatchedStream final : public ByteStream {
 public:
  explicit WatchedStream(ScriptedStream& inner) : inner_(inner) {}
  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    const std::size_t allowed = std::max<std::size_t>(1024, delivered_);
    if (out.size() > allowed) worst_excess_ = std::max(worst_excess_, out.size() - allowed);
    auto n = co_await inner_.read_some(out);
    if (n) delivered_ += *n;
    co_return n;
  }
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override {
    return inner_.write_all(data);
  }
  NetStatus close_write() override { return inner_.close_write(); }
  void close() override { inner_.close(); }
  [[nodiscard]] std::size_t worst_excess() const { return worst_excess_; }

 private:
  ScriptedStream& inner_;
  std::size_t delivered_ = 0;
  std::size_t worst_excess_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::size_t limit = std::size_t{1} << (data[1] % 21);
  const std::span<const std::uint8_t> input(data + 2, size - 2);
  asio::io_context io;
  ScriptedStream scripted(io.get_executor(), input, chunk);
  WatchedStream peer(scripted);
  std::vector<std::uint8_t> message;
  bool read_one = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto got = co_await read_length_prefixed(peer, limit);
        if (!got) co_return;
        if (got->size() > limit) std::abort();
        message = std::move(*got);
        read_one = true;
      },
      asio::detached);
  io.run();
  if (peer.worst_excess() > 0) std::abort();
  if (!read_one) return 0;

  // Written and read back unchanged.
  io.restart();
  ScriptedStream sink(io.get_executor(), {}, 1);
  asio::co_spawn(
      io, [&]() -> awaitable<void> { (void)co_await write_length_prefixed(sink, message, limit); },
      asio::detached);
  io.run();
  io.restart();
  ScriptedStream again(io.get_executor(), sink.written(), chunk);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto back = co_await read_length_prefixed(again, limit);
        if (!back || *back != message) std::abort();
      },
      asio::detached);
  io.run();
  return 0;
}
