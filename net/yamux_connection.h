#pragma once
// A Yamux session running over a secure channel: a read loop feeds the YamuxSession with what
// the channel delivers, a write loop sends what the session queued (frames queued in the same
// turn of the event loop go out in one write), and each YamuxStream is a ByteStream whose
// reads and writes wait on the session's flow-control state.
//
// Back-pressure: a stream's write_all returns once its bytes are queued (a large one: once
// they are staged, see Memory), but the session queues at most `max_send_backlog` bytes, so
// writers wait while the socket does not drain. Every write to the channel must finish within
// `write_timeout`; otherwise the peer is not reading and the connection ends (channel closed,
// cause Timeout).
//
// Lifetime: the connection lives while its loops run or a stream handle holds it. close()
// sends Go Away, flushes (within the write time-out) and closes the channel; a protocol
// violation by the peer sends Go Away with the protocol-error code and closes likewise. The
// closed handler runs exactly once, with the cause. Dropping a stream handle releases the
// stream (an unfinished one is reset).
//
// Memory: a stream's receive buffer is freed once read empty (a small one is kept) and counted
// with the receive account the host sets (set_receive_account), as is the window credit the
// session grants; while a stream's Window Update waits for room (yamux_session.h), the
// connection asks the account to be told when bytes come back, and then lets the session
// grant what fits. The read side keeps no buffer
// of its own when the channel hands out views (Noise);
// the output buffers are released when the writer goes idle (nothing queued even after the
// coroutines its last write woke have run), so an idle connection holds no large buffer here.
// Writes of at least kYamuxBorrowedWrite bytes are not copied: their frames borrow the
// caller's buffer, write_all returns once the writer has staged them with the channel (Noise
// seals them from there into the writer's buffer), and the writer lets those callers run once
// before it writes, so what they queue right away rides along. Other output is handed to the
// channel with write_owned: Noise seals it in place.
//
// Not thread-safe: everything runs on the io_context thread of the executor given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "net/asio.h"
#include "net/async_signal.h"
#include "net/byte_stream.h"
#include "net/stream_muxer.h"
#include "net/yamux_session.h"

namespace kitewharf::net {

class YamuxStream;

class YamuxConnection : public std::enable_shared_from_this<YamuxConnection> {
 public:
  using InboundHandler = std::function<void(std::shared_ptr<YamuxStream>)>;
  using ClosedHandler = std::function<void(const NetError& cause)>;
  // Called after the number of stream records changed or the peer sent Go Away.
  using StateHandler = std::function<void()>;

  static constexpr std::chrono::milliseconds kDefaultWriteTimeout{10'000};
  // How long the ACK of an inbound stream may wait for a frame to ride with (see
  // yamux_session.h) before it goes out on its own. Longer than the host holds a negotiation
  // answer back, so that a held answer still carries the ACK.
  static constexpr std::chrono::milliseconds kAckHold{250};

  YamuxConnection(executor_type ex, std::shared_ptr<ByteStream> channel, YamuxSide side, YamuxConfig config,
                  std::chrono::milliseconds write_timeout = kDefaultWriteTimeout);

  // Starts the loops. Handlers run on the io_context thread, never inside a caller's call.
  void start(InboundHandler on_inbound, ClosedHandler on_closed, StateHandler on_state = {});

  // Errors: as YamuxSession::open_stream.
  [[nodiscard]] NetResult<std::shared_ptr<YamuxStream>> open_stream();
  // Round-trip time of one ping. Errors: ConnectionClosed, LimitReached (too many pings
  // awaiting an answer).
  [[nodiscard]] awaitable<NetResult<std::chrono::nanoseconds>> ping();
  void close();

  [[nodiscard]] bool is_open() const { return !closed_ && !closing_; }
  [[nodiscard]] bool accepts_new_streams() const;
  [[nodiscard]] std::size_t stream_count() const { return session_.stream_count(); }
  [[nodiscard]] const executor_type& executor() const { return executor_; }
  // Bytes the session has queued that the writer has not taken yet.
  [[nodiscard]] std::size_t queued_output() const { return session_.output_size(); }
  // When bytes last moved over the channel (either direction), or the connection started.
  [[nodiscard]] std::chrono::steady_clock::time_point last_activity() const { return last_activity_; }
  // Counts the streams' receive buffers with `account` (see stream_muxer.h); before start().
  void set_receive_account(std::shared_ptr<const ReceiveAccount> account) {
    account_ = account;
    session_.set_receive_account(std::move(account));
  }

 private:
  friend class YamuxStream;

  awaitable<void> read_loop();
  awaitable<void> write_loop();
  // Takes the output and stages it with the channel (appending to `staged`).
  [[nodiscard]] NetStatus stage_output(std::vector<std::uint8_t>& own,
                                       std::vector<std::span<const std::uint8_t>>& pieces,
                                       WriteBuffer& staged);
  void after_session_change();
  void finish(const NetError& cause, bool transport_dead);
  void release(std::uint32_t id);
  void kick_writer();
  // Asks the receive account for a call once room comes back, while the session holds a
  // Window Update back (once at a time).
  void watch_for_room();
  void arm_ack_timer();
  [[nodiscard]] NetError transport_end_cause(NetError cause) const;

  executor_type executor_;
  std::shared_ptr<ByteStream> channel_;
  YamuxSession session_;
  std::shared_ptr<const ReceiveAccount> account_;
  bool watching_for_room_ = false;
  std::chrono::milliseconds write_timeout_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  asio::steady_timer write_timer_;
  asio::steady_timer ack_timer_;
  bool ack_timer_armed_ = false;
  AsyncSignal write_signal_;
  AsyncSignal ping_signal_;
  std::map<std::uint32_t, std::weak_ptr<YamuxStream>> streams_;
  std::set<std::uint32_t> answered_pings_;
  InboundHandler on_inbound_;
  ClosedHandler on_closed_;
  StateHandler on_state_;
  std::size_t last_count_ = 0;
  bool closing_ = false;
  bool closed_ = false;
};

class YamuxStream final : public MuxedStream {
 public:
  YamuxStream(std::shared_ptr<YamuxConnection> connection, std::uint32_t id);
  ~YamuxStream() override;

  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override;
  NetStatus close_write() override;
  // Resets the stream (RST).
  void close() override;

  [[nodiscard]] std::uint32_t id() const { return id_; }
  [[nodiscard]] bool writable() const override { return connection_->session_.writable(id_); }
  [[nodiscard]] bool read_ready() const override { return connection_->session_.read_ready(id_); }
  [[nodiscard]] bool receive_held_back() const override {
    return connection_->session_.receive_held_back(id_);
  }
  [[nodiscard]] const std::shared_ptr<YamuxConnection>& connection() const { return connection_; }

 private:
  friend class YamuxConnection;
  std::shared_ptr<YamuxConnection> connection_;
  std::uint32_t id_;
  AsyncSignal signal_;
};

}  // namespace kitewharf::net
