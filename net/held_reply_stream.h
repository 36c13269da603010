#pragma once
// An inbound stream whose negotiation answer (multistream-select's header and echo) has not
// been sent yet. Sending it at once and the handler's first bytes a moment later makes two
// small writes in a row; under Nagle's algorithm the second then waits for the ACK of the
// first, which a dialer that already sent its request (and so has nothing to say) delays by
// some 40 ms. So the answer is held and goes out
//   - in front of the handler's first write (the same batch of the connection's writer),
//   - before a read that would have to wait: the dialer may be waiting for the answer before
//     it sends anything (a dialer that negotiates first and then writes), or
//   - when the handler neither wrote nor waited on a read within `hold` (a handler that
//     writes only later, on an event of its own, must not leave the dialer's negotiation
//     hanging),
// whichever comes first. A close_write() while the answer is still held sends the FIN after
// it, and a close() (reset) the RST after it. The wire bytes are those of an answer written at
// once; only their timing changes.
//
// Contract: as ByteStream (one read and one write at a time). Not thread-safe: use from the
// thread that runs the io_context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "net/asio.h"
#include "net/async_signal.h"
#include "net/stream_muxer.h"

namespace kitewharf::net {

class HeldReplyStream final : public MuxedStream, public std::enable_shared_from_this<HeldReplyStream> {
 public:
  // `reply` may be empty (nothing held: every call goes straight to `inner`).
  [[nodiscard]] static std::shared_ptr<HeldReplyStream> create(executor_type ex,
                                                               std::shared_ptr<MuxedStream> inner,
                                                               std::vector<std::uint8_t> reply,
                                                               std::chrono::milliseconds hold);
  HeldReplyStream(const HeldReplyStream&) = delete;
  HeldReplyStream& operator=(const HeldReplyStream&) = delete;

  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override;
  NetStatus close_write() override;
  void close() override;
  [[nodiscard]] bool writable() const override { return !write_closed_ && inner_->writable(); }
  [[nodiscard]] bool read_ready() const override { return inner_->read_ready(); }
  [[nodiscard]] bool receive_held_back() const override { return inner_->receive_held_back(); }

  // True while the answer has not been handed to the stream below.
  [[nodiscard]] bool holding() const { return !held_.empty(); }

 private:
  HeldReplyStream(executor_type ex, std::shared_ptr<MuxedStream> inner, std::vector<std::uint8_t> reply);
  // Hands the held answer to the stream below (once; a caller that comes while it is under way
  // waits for it). Errors: the stream's, also to every later caller.
  awaitable<NetStatus> flush();
  void flush_in_background(bool then_close_write);

  executor_type executor_;
  std::shared_ptr<MuxedStream> inner_;
  std::vector<std::uint8_t> held_;
  asio::steady_timer hold_timer_;
  AsyncSignal flushed_;
  bool flushing_ = false;
  std::optional<NetError> flush_error_;
  bool write_closed_ = false;
};

}  // namespace kitewharf::net
