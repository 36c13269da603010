#include "net/yamux_connection.h"

namespace kitewharf::net {

namespace {

// Output buffers larger than this are released when the writer goes idle.
constexpr std::size_t kIdleOutputCapacity = 16 * 1024;

void release_if_large(std::vector<std::uint8_t>& buffer) {
  if (buffer.capacity() > kIdleOutputCapacity) std::vector<std::uint8_t>().swap(buffer);
}

}  // namespace

YamuxConnection::YamuxConnection(executor_type ex, std::shared_ptr<ByteStream> channel, YamuxSide side,
                                 YamuxConfig config, std::chrono::milliseconds write_timeout)
    : executor_(ex),
      channel_(std::move(channel)),
      session_(side, config),
      write_timeout_(write_timeout),
      write_timer_(ex),
      ack_timer_(ex),
      write_signal_(ex),
      ping_signal_(ex) {}

void YamuxConnection::start(InboundHandler on_inbound, ClosedHandler on_closed, StateHandler on_state) {
  on_inbound_ = std::move(on_inbound);
  on_closed_ = std::move(on_closed);
  on_state_ = std::move(on_state);
  auto self = shared_from_this();
  asio::co_spawn(
      executor_, [self]() -> awaitable<void> { co_await self->read_loop(); }, asio::detached);
  asio::co_spawn(
      executor_, [self]() -> awaitable<void> { co_await self->write_loop(); }, asio::detached);
}

bool YamuxConnection::accepts_new_streams() const {
  return is_open() && session_.alive() && !session_.remote_go_away() && !session_.local_go_away();
}

NetResult<std::shared_ptr<YamuxStream>> YamuxConnection::open_stream() {
  if (closed_ || closing_) return net_fail(NetErrc::ConnectionClosed, "connection closed");
  auto id = session_.open_stream();
  if (!id) return net_fail(id.error());
  auto stream = std::make_shared<YamuxStream>(shared_from_this(), *id);
  streams_[*id] = stream;
  kick_writer();
  after_session_change();
  return stream;
}

awaitable<NetResult<std::chrono::nanoseconds>> YamuxConnection::ping() {
  auto self = shared_from_this();
  if (closed_ || closing_) co_return net_fail(NetErrc::ConnectionClosed, "connection closed");
  const auto start = std::chrono::steady_clock::now();
  auto sent = session_.ping();
  if (!sent) co_return net_fail(sent.error());
  const std::uint32_t value = *sent;
  kick_writer();
  while (!answered_pings_.contains(value)) {
    if (closed_)
      co_return net_fail(NetErrc::ConnectionClosed, "connection closed before the ping was answered");
    co_await ping_signal_.wait();
  }
  answered_pings_.erase(value);
  co_return std::chrono::steady_clock::now() - start;
}

void YamuxConnection::close() {
  if (closed_ || closing_) return;
  session_.go_away(YamuxGoAwayCode::Normal);
  closing_ = true;
  write_signal_.notify_all();
}

void YamuxConnection::kick_writer() {
  if (session_.has_output() || closing_) write_signal_.notify_all();
  watch_for_room();
}

void YamuxConnection::watch_for_room() {
  if (watching_for_room_ || closed_ || !session_.waiting_for_room() || !account_ || !account_->wait_for_room)
    return;
  watching_for_room_ = true;
  // Runs inside the call that gave bytes back: only schedules the retry.
  account_->wait_for_room([weak = weak_from_this(), ex = executor_] {
    asio::post(ex, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->watching_for_room_ = false;
      if (self->closed_) return;
      self->session_.retry_held_back();
      self->after_session_change();
    });
  });
}

void YamuxConnection::arm_ack_timer() {
  if (ack_timer_armed_ || closed_ || !session_.owes_acks()) return;
  ack_timer_armed_ = true;
  ack_timer_.expires_after(kAckHold);
  ack_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->ack_timer_armed_ = false;
    if (ec || self->closed_) return;
    self->session_.flush_owed_acks();
    self->kick_writer();
  });
}

void YamuxConnection::after_session_change() {
  auto ev = session_.take_events();
  for (const auto id : ev.touched) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    if (auto s = it->second.lock()) s->signal_.notify_all();
  }
  if (!ev.ping_acks.empty()) {
    answered_pings_.insert(ev.ping_acks.begin(), ev.ping_acks.end());
    ping_signal_.notify_all();
  }
  for (const auto id : ev.inbound) {
    auto stream = std::make_shared<YamuxStream>(shared_from_this(), id);
    streams_[id] = stream;
    if (on_inbound_) on_inbound_(std::move(stream));
  }
  kick_writer();
  const bool changed = session_.stream_count() != last_count_;
  last_count_ = session_.stream_count();
  if ((changed || ev.remote_go_away) && on_state_) on_state_();
}

void YamuxConnection::release(std::uint32_t id) {
  streams_.erase(id);
  session_.release(id);
  after_session_change();
}

NetError YamuxConnection::transport_end_cause(NetError cause) const {
  if (const auto& code = session_.remote_go_away_code())
    return NetError(NetErrc::ConnectionClosed,
                    "the peer went away (Go Away: " + yamux_go_away_text(*code) + "): " + cause.text());
  return cause;
}

awaitable<void> YamuxConnection::read_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> scratch;  // only used by channels that do not hand out views
  for (;;) {
    auto view = co_await channel_->read_view(scratch);
    if (closed_) co_return;
    if (!view || view->empty()) {
      finish(transport_end_cause(view ? NetError(NetErrc::ConnectionClosed, "the peer closed the connection")
                                      : view.error()),
             true);
      co_return;
    }
    last_activity_ = std::chrono::steady_clock::now();
    auto st = session_.feed(*view);
    after_session_change();
    arm_ack_timer();
    if (!st) {
      // Go Away (protocol error) is queued; the write loop flushes it and closes the channel.
      closing_ = true;
      write_signal_.notify_all();
      finish(st.error(), false);
      co_return;
    }
  }
}

NetStatus YamuxConnection::stage_output(std::vector<std::uint8_t>& own,
                                        std::vector<std::span<const std::uint8_t>>& pieces,
                                        WriteBuffer& staged) {
  session_.take_output_pieces(own, pieces);
  auto st = channel_->stage(pieces, staged);
  after_session_change();  // the borrowed bytes are staged: their writers may go on
  return st;
}

awaitable<void> YamuxConnection::write_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> out;
  // Output that borrows writers' bytes is staged by the channel (Noise seals it straight from
  // their buffers into `staged`) and then written; the rest is handed over with write_owned.
  WriteBuffer staged;
  std::vector<std::span<const std::uint8_t>> pieces;
  for (;;) {
    if (session_.has_output()) {
      const bool borrowed = session_.has_borrowed_output();
      NetStatus staged_ok;
      if (borrowed) {
        staged.clear();
        staged_ok = stage_output(out, pieces, staged);
        // The writers just let go run first: what they queue at once (the next part of a
        // bulk write, the FIN after an answer) joins this write instead of following it as a
        // write of its own.
        if (staged_ok) co_await asio::post(executor_, asio::use_awaitable);
        if (staged_ok && !closed_ && session_.has_output()) staged_ok = stage_output(out, pieces, staged);
      } else {
        session_.take_output_into(out);
        after_session_change();  // writers that waited for the backlog to drain
      }
      // pending: the write is still under way (a handler already queued when it ended must
      // not close the channel); expired: the time-out closed it.
      struct WriteWatch {
        bool pending = true;
        bool expired = false;
      };
      auto watch = std::make_shared<WriteWatch>();
      write_timer_.expires_after(write_timeout_);
      write_timer_.async_wait([weak = weak_from_this(), watch](const boost::system::error_code& ec) {
        auto conn = weak.lock();
        if (ec || !conn || !watch->pending) return;
        watch->expired = true;
        conn->channel_->close();  // the pending write fails at once
      });
      NetStatus st = staged_ok;
      // (Not a conditional expression with a co_await in each branch: g++ 12 runs both.)
      if (st && borrowed) {
        st = co_await channel_->write_staged(staged.bytes());
      } else if (st) {
        st = co_await channel_->write_owned(out);  // `out` is refilled from scratch next time
      }
      watch->pending = false;
      write_timer_.cancel();
      if (watch->expired)
        st = net_fail(NetErrc::Timeout, "write timed out after " + std::to_string(write_timeout_.count()) +
                                            " ms: the peer is not reading");
      if (!st) {
        channel_->close();
        finish(st.error(), true);
        co_return;
      }
      last_activity_ = std::chrono::steady_clock::now();
      continue;
    }
    if (closing_ || closed_) {
      channel_->close();
      co_return;
    }
    // Let the coroutines this write woke run first: a bulk writer refills the queue at once,
    // and the buffers are then kept for it instead of being freed and grown again each time.
    co_await asio::post(executor_, asio::use_awaitable);
    if (session_.has_output() || closing_ || closed_) continue;
    release_if_large(out);
    if (staged.capacity() > kIdleOutputCapacity) staged.release();
    session_.release_idle_output(kIdleOutputCapacity);
    co_await write_signal_.wait();
  }
}

void YamuxConnection::finish(const NetError& cause, bool transport_dead) {
  if (closed_) return;
  closed_ = true;
  ack_timer_.cancel();
  if (transport_dead) {
    session_.transport_closed(cause);
    channel_->close();  // a write still under way fails at once; the socket is released
  }
  for (auto& [id, weak] : streams_)
    if (auto s = weak.lock()) s->signal_.notify_all();
  ping_signal_.notify_all();
  write_signal_.notify_all();
  (void)session_.take_events();
  if (on_closed_) {
    auto handler = std::move(on_closed_);
    on_closed_ = nullptr;
    handler(cause);
  }
}

YamuxStream::YamuxStream(std::shared_ptr<YamuxConnection> connection, std::uint32_t id)
    : connection_(std::move(connection)), id_(id), signal_(connection_->executor()) {}

YamuxStream::~YamuxStream() { connection_->release(id_); }

namespace {

// Ends a buffer loan however the waiting read ends (also if its frame is destroyed).
struct ReadTargetGuard {
  std::shared_ptr<YamuxConnection> connection;
  YamuxSession& session;
  std::uint32_t id;
  bool active = true;
  std::size_t finish() {
    active = false;
    return session.clear_read_target(id);
  }
  ~ReadTargetGuard() {
    if (active) (void)session.clear_read_target(id);
  }
};

}  // namespace

awaitable<NetResult<std::size_t>> YamuxStream::read_some(std::span<std::uint8_t> out) {
  auto& conn = *connection_;
  for (;;) {
    auto r = conn.session_.read(id_, out);
    if (!r) co_return net_fail(r.error());
    if (*r) {
      conn.kick_writer();  // a window update may be due
      co_return **r;
    }
    conn.session_.set_read_target(id_, out);
    ReadTargetGuard guard{connection_, conn.session_, id_};
    co_await signal_.wait();
    if (const std::size_t lent = guard.finish(); lent > 0) {
      conn.kick_writer();
      co_return lent;
    }
  }
}

namespace {

// However a borrowing write ends (also if its frame is destroyed), the queue keeps no
// reference to its caller's buffer: what is still borrowed is copied in.
struct BorrowGuard {
  std::shared_ptr<YamuxConnection> connection;
  YamuxSession& session;
  std::uint32_t id;
  bool armed;
  ~BorrowGuard() {
    if (armed) session.copy_borrowed(id);
  }
};

}  // namespace

awaitable<NetStatus> YamuxStream::write_all(std::span<const std::uint8_t> data) {
  auto& conn = *connection_;
  auto& session = conn.session_;
  // A large write is not copied: its frames borrow `data` until the writer has taken them.
  const bool borrow = data.size() >= kYamuxBorrowedWrite;
  BorrowGuard guard{connection_, session, id_, borrow};
  while (!data.empty()) {
    auto n = borrow ? session.write_borrowed(id_, data) : session.write(id_, data);
    if (!n) co_return net_fail(n.error());
    data = data.subspan(*n);
    if (*n > 0) conn.kick_writer();
    if (!data.empty() && *n == 0) co_await signal_.wait();
  }
  // A stream that can no longer be written (reset, connection failed) does not wait for the
  // writer: the guard copies what is still borrowed, as a copying write would have queued it.
  while (borrow && session.borrowed(id_) > 0 && session.writable(id_)) co_await signal_.wait();
  co_return NetStatus{};
}

NetStatus YamuxStream::close_write() {
  auto st = connection_->session_.close_write(id_);
  connection_->after_session_change();
  return st;
}

void YamuxStream::close() {
  connection_->session_.reset(id_);
  connection_->after_session_change();
}

}  // namespace kitewharf::net
