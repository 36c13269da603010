#pragma once
// What the host needs of a multiplexed, secured connection: Yamux over Noise implements it
// for TCP and WebSocket, and a QUIC connection implements it natively. Streams of either are
// `MuxedStream`s, so multistream-select, request-response and every protocol handler run on
// them unchanged.
// Not thread-safe: use from the thread that runs the io_context.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "net/asio.h"
#include "net/byte_stream.h"
#include "net/error.h"
#include "net/receive_account.h"

namespace kitewharf::net {

class MuxedStream : public ByteStream {
 public:
  // True while writes can still succeed (not reset, not closed for writing, connection up).
  [[nodiscard]] virtual bool writable() const = 0;
  // True when a read would complete without waiting: bytes are buffered, or the stream has
  // ended or failed.
  [[nodiscard]] virtual bool read_ready() const = 0;
  // True while the peer can send nothing more on the stream until this side acts: bytes it sent
  // wait unread, or credit it needs waits for room in this side's receive budget. A stream that
  // is not held back and moves nothing is stalled by its sender. False once the stream failed.
  [[nodiscard]] virtual bool receive_held_back() const = 0;
};

class StreamMuxer {
 public:
  using InboundHandler = std::function<void(std::shared_ptr<MuxedStream>)>;
  using ClosedHandler = std::function<void(const NetError& cause)>;
  // Called after the number of streams changed or the peer announced it is going away.
  using StateHandler = std::function<void()>;

  virtual ~StreamMuxer() = default;
  // Starts delivering inbound streams and the closing; handlers run on the io_context
  // thread, never inside a caller's call. The closed handler runs exactly once.
  virtual void start(InboundHandler on_inbound, ClosedHandler on_closed, StateHandler on_state) = 0;
  // Errors: ConnectionClosed, LimitReached, Shutdown (the peer is going away).
  [[nodiscard]] virtual NetResult<std::shared_ptr<MuxedStream>> open_stream() = 0;
  // Round-trip time of one ping of the multiplexer itself. Errors: ConnectionClosed,
  // LimitReached, UnsupportedProtocol (a multiplexer without pings of its own).
  [[nodiscard]] virtual awaitable<NetResult<std::chrono::nanoseconds>> ping() = 0;
  virtual void close() = 0;

  [[nodiscard]] virtual bool is_open() const = 0;
  [[nodiscard]] virtual bool accepts_new_streams() const = 0;
  [[nodiscard]] virtual std::size_t stream_count() const = 0;
  [[nodiscard]] virtual const executor_type& executor() const = 0;
  // When bytes last moved over the connection.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point last_activity() const = 0;
  // Counts the streams' receive buffers with `account` from now on; set before start().
  virtual void set_receive_account(std::shared_ptr<const ReceiveAccount> account) = 0;
};

}  // namespace kitewharf::net
