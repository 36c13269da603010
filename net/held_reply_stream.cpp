#include "net/held_reply_stream.h"

namespace kitewharf::net {

HeldReplyStream::HeldReplyStream(executor_type ex, std::shared_ptr<MuxedStream> inner,
                                 std::vector<std::uint8_t> reply)
    : executor_(ex), inner_(std::move(inner)), held_(std::move(reply)), hold_timer_(ex), flushed_(ex) {}

std::shared_ptr<HeldReplyStream> HeldReplyStream::create(executor_type ex, std::shared_ptr<MuxedStream> inner,
                                                         std::vector<std::uint8_t> reply,
                                                         std::chrono::milliseconds hold) {
  auto stream = std::shared_ptr<HeldReplyStream>(new HeldReplyStream(ex, std::move(inner), std::move(reply)));
  if (stream->holding()) {
    stream->hold_timer_.expires_after(hold);
    stream->hold_timer_.async_wait(
        [weak = std::weak_ptr<HeldReplyStream>(stream)](const boost::system::error_code& ec) {
          if (ec) return;
          if (auto s = weak.lock(); s && s->holding() && !s->flushing_) s->flush_in_background(false);
        });
  }
  return stream;
}

awaitable<NetStatus> HeldReplyStream::flush() {
  auto self = shared_from_this();
  while (flushing_) co_await flushed_.wait();
  if (flush_error_) co_return net_fail(*flush_error_);
  if (held_.empty()) co_return NetStatus{};
  flushing_ = true;
  hold_timer_.cancel();
  const std::vector<std::uint8_t> reply = std::move(held_);
  held_.clear();
  auto st = co_await inner_->write_all(reply);
  flushing_ = false;
  if (!st) flush_error_ = st.error();
  flushed_.notify_all();
  co_return st;
}

void HeldReplyStream::flush_in_background(bool then_close_write) {
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), then_close_write]() -> awaitable<void> {
        if (co_await self->flush() && then_close_write) (void)self->inner_->close_write();
      },
      asio::detached);
}

awaitable<NetResult<std::size_t>> HeldReplyStream::read_some(std::span<std::uint8_t> out) {
  // The dialer may be waiting for the answer before it sends what this read waits for.
  if (holding() && !inner_->read_ready()) NET_CO_TRY(co_await flush());
  co_return co_await inner_->read_some(out);
}

awaitable<NetStatus> HeldReplyStream::write_all(std::span<const std::uint8_t> data) {
  if (write_closed_) co_return net_fail(NetErrc::InvalidData, "write after close_write");
  // Queued right behind the answer, in the same turn of the event loop, both go out in one
  // write of the connection.
  NET_CO_TRY(co_await flush());
  co_return co_await inner_->write_all(data);
}

NetStatus HeldReplyStream::close_write() {
  if (write_closed_) return {};
  if (!holding() && !flushing_) {
    auto st = inner_->close_write();
    if (st) write_closed_ = true;
    return st;
  }
  // The FIN follows the answer.
  write_closed_ = true;
  flush_in_background(true);
  return {};
}

void HeldReplyStream::close() {
  hold_timer_.cancel();
  if (!holding() && !flushing_) {
    inner_->close();
    return;
  }
  // The dialer learns that its protocol was accepted and then that the stream was refused,
  // as when the answer went out at once.
  write_closed_ = true;
  asio::co_spawn(
      executor_,
      [self = shared_from_this()]() -> awaitable<void> {
        (void)co_await self->flush();
        self->inner_->close();
      },
      asio::detached);
}

}  // namespace kitewharf::net
