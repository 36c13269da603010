/*
 * Keeps the state of one Yamux session without doing I/O. feed() turns received bytes into frames
 * and applies them to the stream records; stream calls append frames to output_, which the owner
 * drains with take_output_into or take_output_pieces, and learns through take_events which streams
 * to look at again. Payload may be lent instead of copied: loans_ notes the offset in output_
 * where each lent span belongs. On the receive side, credit sent to the peer is tied to room
 * reserved with the account. The first failure is kept in failure_ and ends the session.
 */
#include "net/yamux_session.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace kitewharf::net {
namespace {

std::string sid(std::uint32_t id) { return std::to_string(id); }

}  // namespace

std::string yamux_go_away_text(std::uint32_t code) {
  switch (code) {
    case static_cast<std::uint32_t>(YamuxGoAwayCode::Normal):
      return "normal";
    case static_cast<std::uint32_t>(YamuxGoAwayCode::ProtocolError):
      return "protocol error";
    case static_cast<std::uint32_t>(YamuxGoAwayCode::InternalError):
      return "internal error";
    default:
      return "code " + std::to_string(code);
  }
}

// Client ids are odd and server ids even. The two clamps keep initial window <= receive window <=
// maximum window, so the unsigned subtractions of these values further down cannot wrap.
YamuxSession::YamuxSession(YamuxSide side, YamuxConfig config)
    : side_(side), config_(config), next_id_(side == YamuxSide::Client ? 1 : 2) {
  config_.receive_window = std::max(config_.receive_window, kYamuxInitialWindow);
  config_.max_receive_window = std::max(config_.max_receive_window, config_.receive_window);
}

YamuxSession::Stream* YamuxSession::find(std::uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const YamuxSession::Stream* YamuxSession::find(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Owed ACKs go out ahead of whatever frame is queued next. flush_owed_acks uses append_header, not
// this method, or the two would call each other without end.
void YamuxSession::queue_header(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  if (!owed_acks_.empty()) flush_owed_acks();
  append_header(type, flags, id, length);
}

void YamuxSession::append_header(YamuxType type, std::uint16_t flags, std::uint32_t id,
                                 std::uint32_t length) {
  const std::size_t at = output_.size();
  output_.resize(at + kYamuxHeaderSize);
  encode_yamux_header({type, flags, id, length}, output_.data() + at);
}

// For frames the peer can provoke at will (ping answers, ACKs, refusals). A peer that keeps
// provoking them without reading ends the session here instead of growing output_ without limit.
// The check comes before the append, so the frame that is let through may pass the limit slightly.
NetStatus YamuxSession::queue_reply(YamuxType type, std::uint16_t flags, std::uint32_t id,
                                    std::uint32_t length) {
  if (output_size() >= config_.max_send_backlog + config_.max_owed_replies)
    return fail("the peer sends faster than it reads (" + std::to_string(output_size()) +
                " bytes queued for it)");
  queue_header(type, flags, id, length);
  return {};
}

// An ACK is owed only when the receive window equals the initial one, so the delta sent here is 0.
// Ids whose record has gone meanwhile are skipped.
void YamuxSession::flush_owed_acks() {
  for (const auto id : owed_acks_) {
    Stream* s = find(id);
    if (!s || !s->ack_owed) continue;
    s->ack_owed = false;
    // A stream reset meanwhile is answered by its RST alone.
    if (!s->reset)
      append_header(YamuxType::WindowUpdate, yamux_flag::kAck, id,
                    config_.receive_window - kYamuxInitialWindow);
  }
  owed_acks_.clear();
}

// Merges only consecutive repeats: touching 1, 1, 3, 1 leaves 1, 3, 1. Whoever handles the events
// must cope with an id listed twice, or one whose record is already gone.
void YamuxSession::touch(std::uint32_t id) {
  if (events_.touched.empty() || events_.touched.back() != id) events_.touched.push_back(id);
}

std::vector<std::uint8_t> YamuxSession::take_output() {
  std::vector<std::uint8_t> out;
  take_output_into(out);
  return out;
}

void YamuxSession::take_output_into(std::vector<std::uint8_t>& out) {
  if (!output_.empty() && !owed_acks_.empty()) flush_owed_acks();  // they ride along for free
  out.clear();
  // Without loans the vectors just trade places, so the capacity of `out` is reused for the next
  // output.
  if (loans_.empty()) {
    out.swap(output_);
  } else {
    out.reserve(output_size());
    std::size_t from = 0;
    // Puts the lent bytes back between the headers. With 24 bytes of headers and a 100-byte loan
    // at offset 12, the result is 12 + 100 + 12 = 124 bytes.
    for (const Loan& loan : loans_) {
      out.insert(out.end(), output_.begin() + static_cast<std::ptrdiff_t>(from),
                 output_.begin() + static_cast<std::ptrdiff_t>(loan.at));
      out.insert(out.end(), loan.bytes.begin(), loan.bytes.end());
      from = loan.at;
    }
    out.insert(out.end(), output_.begin() + static_cast<std::ptrdiff_t>(from), output_.end());
    output_.clear();
    end_loans();
  }
  // The backlog is empty again, so the writers it stopped are reported and can try once more.
  for (const auto id : backlog_waiters_) touch(id);
  backlog_waiters_.clear();
}

// Like take_output_into but without copying: the pieces point into `own` and into the writers'
// buffers. The loans are ended on return, so the caller must be done with the pieces before it
// changes `own` or lets the reported writers run.
void YamuxSession::take_output_pieces(std::vector<std::uint8_t>& own,
                                      std::vector<std::span<const std::uint8_t>>& pieces) {
  if (!output_.empty() && !owed_acks_.empty()) flush_owed_acks();
  own.clear();
  own.swap(output_);
  pieces.clear();
  const std::span<const std::uint8_t> all(own);
  std::size_t from = 0;
  for (const Loan& loan : loans_) {
    if (loan.at > from) pieces.push_back(all.subspan(from, loan.at - from));
    pieces.push_back(loan.bytes);
    from = loan.at;
  }
  if (from < all.size()) pieces.push_back(all.subspan(from));
  end_loans();
  for (const auto id : backlog_waiters_) touch(id);
  backlog_waiters_.clear();
}

// Tells the lenders that their buffers are free again. It uses just the sizes of the spans, not
// their bytes. A loan's offset means something only together with the output_ it was made for, so
// loans end whenever that output is taken or dropped.
void YamuxSession::end_loans() {
  for (const Loan& loan : loans_) {
    if (Stream* s = find(loan.stream)) s->borrowed -= loan.bytes.size();
    touch(loan.stream);
  }
  loans_.clear();
  borrowed_bytes_ = 0;
}

std::size_t YamuxSession::borrowed(std::uint32_t id) const {
  const Stream* s = find(id);
  return s ? s->borrowed : 0;
}

// Copies one stream's lent payload into output_, so that its buffer may go away while the frames
// stay queued in order. Loans of other streams stay, at shifted offsets: with A lent at 12 (100
// bytes) and B at 24, copying A moves B to 12 + 100 + 12 = 124.
void YamuxSession::copy_borrowed(std::uint32_t id) {
  Stream* s = find(id);
  if (!s || s->borrowed == 0) return;
  std::vector<std::uint8_t> merged;
  merged.reserve(output_.size() + s->borrowed);
  std::vector<Loan> kept;
  std::size_t from = 0;
  for (const Loan& loan : loans_) {
    merged.insert(merged.end(), output_.begin() + static_cast<std::ptrdiff_t>(from),
                  output_.begin() + static_cast<std::ptrdiff_t>(loan.at));
    from = loan.at;
    if (loan.stream == id) {
      merged.insert(merged.end(), loan.bytes.begin(), loan.bytes.end());
      borrowed_bytes_ -= loan.bytes.size();
    } else {
      kept.push_back({merged.size(), loan.bytes, loan.stream});
    }
  }
  merged.insert(merged.end(), output_.begin() + static_cast<std::ptrdiff_t>(from), output_.end());
  output_.swap(merged);
  loans_.swap(kept);
  s->borrowed = 0;
  touch(id);
}

// Swapping with an empty vector gives the memory back; clear() would keep the capacity.
void YamuxSession::release_idle_output(std::size_t keep_capacity) {
  if (output_.empty() && loans_.empty() && output_.capacity() > keep_capacity)
    std::vector<std::uint8_t>().swap(output_);
}

YamuxEvents YamuxSession::take_events() {
  YamuxEvents ev;
  std::swap(ev, events_);
  return ev;
}

// Records the first protocol violation, queues Go Away and ends every stream; later calls return
// the same error and queue nothing. failure_ is set before settle() runs, because
// needed_reservation then counts just the buffers and drops the room held for data to come. Bytes
// already buffered stay readable.
NetStatus YamuxSession::fail(std::string text) {
  if (!failure_) {
    failure_ = NetError(NetErrc::ProtocolViolation, "yamux: " + std::move(text));
    queue_header(YamuxType::GoAway, 0, 0, static_cast<std::uint32_t>(YamuxGoAwayCode::ProtocolError));
    local_go_away_ = true;
    for (auto& [id, s] : streams_) {
      s.reset = true;
      s.reset_code = NetErrc::ConnectionClosed;
      settle(id, s);
      touch(id);
    }
  }
  return net_fail(*failure_);
}

// An earlier failure stays the reported cause. A stream whose FIN has arrived is not marked reset,
// as its data is complete, and the others still yield what they buffered before the error.
void YamuxSession::transport_closed(const NetError& cause) {
  if (transport_closed_) return;
  transport_closed_ = true;
  if (!failure_) failure_ = NetError(NetErrc::ConnectionClosed, "connection closed: " + cause.text());
  for (auto& [id, s] : streams_) {
    if (!s.remote_fin && !s.reset) {
      s.reset = true;
      s.reset_code = NetErrc::ConnectionClosed;
    }
    settle(id, s);
    touch(id);
  }
  // Nothing can be sent any more. The loans are ended too, which wakes writers waiting for their
  // buffers.
  owed_acks_.clear();
  output_.clear();
  end_loans();
}

// Accepts input cut at any point: header_len_ and payload_left_ carry a partial frame over to the
// next call. If 5 bytes arrive and then 20, and the header announces 3 payload bytes, the second
// call takes 7 to complete the header, 3 as payload, and keeps 10 of the next header.
NetStatus YamuxSession::feed(std::span<const std::uint8_t> bytes) {
  if (failure_) return net_fail(*failure_);
  while (!bytes.empty()) {
    if (payload_left_ > 0) {
      const std::size_t n = std::min<std::size_t>(payload_left_, bytes.size());
      on_payload(bytes.first(n));
      payload_left_ -= static_cast<std::uint32_t>(n);
      bytes = bytes.subspan(n);
      // FIN and RST take effect after the frame's last payload byte, so data sent in the same
      // frame as a FIN is not lost.
      if (payload_left_ == 0) finish_frame();
      continue;
    }
    const std::size_t n = std::min(kYamuxHeaderSize - header_len_, bytes.size());
    std::memcpy(header_bytes_ + header_len_, bytes.data(), n);
    header_len_ += n;
    bytes = bytes.subspan(n);
    if (header_len_ < kYamuxHeaderSize) break;
    header_len_ = 0;
    auto h =
        decode_yamux_header(std::span<const std::uint8_t, kYamuxHeaderSize>(header_bytes_, kYamuxHeaderSize));
    // fail() puts "yamux: " in front again, so those 7 characters are cut off here.
    if (!h) return fail(h.error().text().substr(7));
    current_ = *h;
    NET_TRY(on_header(current_));
    if (current_.type == YamuxType::Data && current_.length > 0) {
      payload_left_ = current_.length;
    } else {
      finish_frame();
    }
    if (failure_) return net_fail(*failure_);
  }
  return {};
}

// Checks a frame and books its credit before any payload is seen; FIN and RST are left to
// finish_frame. payload_kept_ starts false, so the payload of a refused or unknown stream is
// counted off by feed() and dropped.
NetStatus YamuxSession::on_header(const YamuxHeader& h) {
  payload_kept_ = false;
  if (h.type == YamuxType::Ping) {
    if (h.stream_id != 0) return fail("ping on stream id " + sid(h.stream_id));
    if (h.flags & yamux_flag::kSyn) return queue_reply(YamuxType::Ping, yamux_flag::kAck, 0, h.length);
    if (h.flags & yamux_flag::kAck) {
      // An ACK with a value not awaited, or one answered before, is ignored.
      auto it = std::find(outstanding_pings_.begin(), outstanding_pings_.end(), h.length);
      if (it != outstanding_pings_.end()) {
        outstanding_pings_.erase(it);
        events_.ping_acks.push_back(h.length);
      }
    }
    return {};
  }
  if (h.type == YamuxType::GoAway) {
    if (h.stream_id != 0) return fail("go away on stream id " + sid(h.stream_id));
    if (!remote_go_away_) remote_go_away_code_ = h.length;
    remote_go_away_ = true;
    events_.remote_go_away = true;
    return {};
  }
  // Data or Window Update.
  if (h.stream_id == 0) return fail("stream frame on stream id 0");
  Stream* s = find(h.stream_id);
  if (h.flags & yamux_flag::kSyn) {
    // A client opens odd ids. For a server, id 3 gives true == true and passes, while id 4 gives
    // false == true and fails; for a client it is the other way round.
    const bool peer_parity = (h.stream_id % 2 == 1) == (side_ == YamuxSide::Server);
    if (!peer_parity) return fail("peer opened stream " + sid(h.stream_id) + " with our parity");
    if (s) return fail("peer reopened stream " + sid(h.stream_id));
    // streams_ holds both directions, so streams we opened use up the same limit, as do finished
    // ones whose handle is not yet released.
    if (local_go_away_ || streams_.size() >= config_.max_streams) {
      NET_TRY(queue_reply(YamuxType::WindowUpdate, yamux_flag::kRst, h.stream_id, 0));
      if (h.type == YamuxType::Data && h.length > config_.receive_window)
        return fail("data frame of " + std::to_string(h.length) + " bytes exceeds the receive window");
      return {};  // the payload, if any, is skipped
    }
    Stream fresh;
    if (config_.receive_window > kYamuxInitialWindow) {
      // The ACK grants a larger window, which the peer needs at once.
      NET_TRY(queue_reply(YamuxType::WindowUpdate, yamux_flag::kAck, h.stream_id,
                          config_.receive_window - kYamuxInitialWindow));
    } else {
      // The ACK waits for the next frame queued (see the design block).
      fresh.ack_owed = true;
      owed_acks_.push_back(h.stream_id);
    }
    // Inbound streams never count in ack_backlog_, which tracks our own SYNs. unbacked is the part
    // of the peer's credit with no room reserved for it; at first that is the whole starting
    // window, so an idle stream costs the account nothing.
    fresh.acked = true;
    fresh.send_window = kYamuxInitialWindow;
    fresh.recv_credit = config_.receive_window;
    fresh.window = config_.receive_window;
    fresh.unbacked = config_.receive_window;
    s = &streams_.emplace(h.stream_id, std::move(fresh)).first->second;
    events_.inbound.push_back(h.stream_id);
  }
  if (!s) {
    // A late frame for a stream already gone: skip it, but never beyond what a window allows.
    if (h.type == YamuxType::Data && h.length > config_.receive_window)
      return fail("data frame of " + std::to_string(h.length) + " bytes exceeds the receive window");
    return {};
  }
  // Only the first ACK lowers the backlog; a repeated one must not count it down twice.
  if ((h.flags & yamux_flag::kAck) && s->outbound && !s->acked) {
    s->acked = true;
    --ack_backlog_;
  }
  if (h.type == YamuxType::WindowUpdate) {
    // The sum is taken in 64 bits so that it cannot wrap: 10 + 4294967290 gives 4294967300, above
    // the 32-bit maximum, and is refused.
    if (std::uint64_t{s->send_window} + h.length > std::numeric_limits<std::uint32_t>::max())
      return fail("window update overflows the send window of stream " + sid(h.stream_id));
    s->send_window += h.length;
    // A delta of 0 merely carries flags and gives a writer nothing new, so it wakes nobody.
    if (h.length > 0) touch(h.stream_id);
    return {};
  }
  if (h.length > 0) {
    if (s->remote_fin) return fail("data after FIN on stream " + sid(h.stream_id));
    if (h.length > s->recv_credit)
      return fail("data frame of " + std::to_string(h.length) + " bytes exceeds the receive window of " +
                  std::to_string(s->recv_credit) + " bytes on stream " + sid(h.stream_id));
    // Credit is charged even if the payload will be dropped, so a peer cannot send past its window
    // on a reset stream. Arriving data uses up unbacked credit first, which keeps unbacked <=
    // recv_credit; needed_reservation subtracts the two and relies on that.
    s->recv_credit -= h.length;
    s->unbacked -= std::min(s->unbacked, h.length);
    payload_kept_ = !s->released && !s->reset;
    if (payload_kept_) {
      if (s->buffer_pos > 0 && s->buffer_pos == s->buffer.size()) {
        drained_receive_buffer(s->buffer, nullptr);  // its room stays reserved for this frame's payload
        s->buffer_pos = 0;
      }
    }
  }
  return {};
}

void YamuxSession::on_payload(std::span<const std::uint8_t> bytes) {
  if (!payload_kept_) return;
  Stream* s = find(current_.stream_id);
  if (!s || s->reset || s->released) return;
  // A reader waiting with an empty buffer gets the bytes directly.
  if (s->target && s->buffer.size() == s->buffer_pos && s->target_filled < s->target_size) {
    const std::size_t n = std::min(bytes.size(), s->target_size - s->target_filled);
    std::memcpy(s->target + s->target_filled, bytes.data(), n);
    s->target_filled += n;
    bytes = bytes.subspan(n);
    touch(current_.stream_id);
    if (bytes.empty()) return;
  }
  // Example with capacity 100, 90 bytes held of which 60 are read, and 20 arriving: 110 does not
  // fit. If 100 are reserved, the read bytes are cut, leaving 50, and nothing grows. If 150 are
  // reserved, the buffer grows instead, to 150 at most.
  if (s->buffer.size() + bytes.size() > s->buffer.capacity()) {
    // Read bytes are compacted away when the reservation could not hold them beside the new.
    if (s->buffer_pos > 0 && s->buffer.size() + bytes.size() > s->reserved) {
      s->buffer.erase(s->buffer.begin(), s->buffer.begin() + static_cast<std::ptrdiff_t>(s->buffer_pos));
      s->buffer_pos = 0;
    }
    const std::size_t needed = s->buffer.size() + bytes.size();
    const std::size_t have = s->buffer.capacity();
    if (needed > have) {
      // Half again at the least (bytes arrive a packet at a time), within the window, and
      // within the reservation whenever that holds what is needed (credit granted by a Window
      // Update always is).
      std::size_t capacity = grown_receive_capacity(have, needed, s->buffer_pos + s->window);
      if (capacity > s->reserved && needed <= s->reserved) capacity = s->reserved;
      if (!reserve_to(*s, capacity)) {
        // Bytes of the starting window the host's budget has no room for: the stream ends,
        // its data dropped.
        payload_kept_ = false;
        // The buffer must be freed before reset(): its settle() keeps as much reserved as the
        // buffer has capacity. With payload_kept_ off, the rest of this frame is skipped.
        std::vector<std::uint8_t>().swap(s->buffer);
        s->buffer_pos = 0;
        reset(current_.stream_id);
        return;
      }
      s->buffer.reserve(capacity);
    }
  }
  s->buffer.insert(s->buffer.end(), bytes.begin(), bytes.end());
  touch(current_.stream_id);
}

// RST wins when a frame carries both flags.
void YamuxSession::finish_frame() {
  if (current_.type != YamuxType::Data && current_.type != YamuxType::WindowUpdate) return;
  if (current_.flags & yamux_flag::kRst) {
    apply_rst(current_.stream_id);
  } else if (current_.flags & yamux_flag::kFin) {
    apply_fin(current_.stream_id);
  }
}

void YamuxSession::apply_fin(std::uint32_t id) {
  Stream* s = find(id);
  if (!s || s->remote_fin) return;
  s->remote_fin = true;
  touch(id);
  maybe_remove(id);
}

// If we reset the stream first, the recorded code stays; the peer's RST can still wake a waiter.
void YamuxSession::apply_rst(std::uint32_t id) {
  Stream* s = find(id);
  if (!s) return;
  if (!s->reset) {
    s->reset = true;
    s->reset_code = NetErrc::StreamReset;
  }
  touch(id);
  maybe_remove(id);
}

// Erases a record once its handle is released and the stream is reset or finished both ways; until
// then it stays, so that buffered data and the end can be read. Pointers to the record may dangle
// after this call, which is why callers look it up again.
void YamuxSession::maybe_remove(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const Stream& s = it->second;
  if (!s.released) return;
  if (s.reset || (s.local_fin && s.remote_fin)) {
    if (s.outbound && !s.acked) --ack_backlog_;
    window_growth_ -= s.window - config_.receive_window;
    // Copied out because the erase destroys the record. The account is told last, when the
    // session's own books are already in order.
    const std::size_t reserved = s.reserved;
    if (s.held_back) std::erase(held_back_, id);
    streams_.erase(it);
    if (reserved > 0 && account_ && account_->give_back) account_->give_back(reserved);
  }
}

NetResult<std::uint32_t> YamuxSession::open_stream() {
  if (failure_) return net_fail(NetErrc::ConnectionClosed, failure_->text());
  if (local_go_away_ || remote_go_away_)
    return net_fail(NetErrc::Shutdown, "yamux: the connection is going away");
  if (streams_.size() >= config_.max_streams)
    return net_fail(NetErrc::LimitReached,
                    "yamux: stream limit of " + std::to_string(config_.max_streams) + " reached");
  if (ack_backlog_ >= config_.max_ack_backlog)
    return net_fail(NetErrc::LimitReached, "yamux: too many streams not yet acknowledged");
  // Keeps next_id_ from wrapping. A client may still use 4294967293; next_id_ then becomes
  // 4294967295 and further opens are refused.
  if (next_id_ > std::numeric_limits<std::uint32_t>::max() - 2)
    return net_fail(NetErrc::LimitReached, "yamux: stream ids exhausted");
  const std::uint32_t id = next_id_;
  next_id_ += 2;
  Stream s;
  s.outbound = true;
  s.send_window = kYamuxInitialWindow;
  s.recv_credit = config_.receive_window;
  s.window = config_.receive_window;
  s.unbacked = config_.receive_window;
  streams_.emplace(id, std::move(s));
  ++ack_backlog_;
  // The SYN travels on a Window Update that announces what our window has beyond the initial one,
  // possibly 0. The stream can be written at once, without waiting for the ACK.
  queue_header(YamuxType::WindowUpdate, yamux_flag::kSyn, id, config_.receive_window - kYamuxInitialWindow);
  return id;
}

NetResult<std::size_t> YamuxSession::write(std::uint32_t id, std::span<const std::uint8_t> data) {
  return write_frames(id, data, false);
}

NetResult<std::size_t> YamuxSession::write_borrowed(std::uint32_t id, std::span<const std::uint8_t> data) {
  return write_frames(id, data, true);
}

// Queues as much as window and backlog allow and returns that count, which may be 0; the caller
// keeps the rest and tries again once the stream is touched. With `borrow`, the caller's buffer
// must stay unchanged until borrowed(id) is back to 0.
NetResult<std::size_t> YamuxSession::write_frames(std::uint32_t id, std::span<const std::uint8_t> data,
                                                  bool borrow) {
  Stream* s = find(id);
  if (!s) return net_fail(NetErrc::ConnectionClosed, "yamux: stream " + sid(id) + " is closed");
  if (s->reset) {
    if (s->reset_code == NetErrc::StreamReset)
      return net_fail(NetErrc::StreamReset, "yamux: stream " + sid(id) + " was reset");
    return net_fail(NetErrc::ConnectionClosed, failure_ ? failure_->text() : "connection closed");
  }
  if (failure_) return net_fail(NetErrc::ConnectionClosed, failure_->text());
  if (s->local_fin) return net_fail(NetErrc::InvalidData, "yamux: write after close on stream " + sid(id));
  // A small write (an answer, a negotiation reply) may go past the backlog by a small
  // allowance: a bulk writer refills the backlog each time it drains, and would otherwise take
  // all of it first, every time, so the small one would wait for as long as the bulk lasts.
  std::size_t limit = config_.max_send_backlog;
  if (data.size() <= kYamuxSmallWrite)
    limit += std::min(kYamuxSmallWriteAllowance, config_.max_owed_replies / 2);
  const std::size_t queued = output_size();
  // Only a writer stopped by the backlog is listed as a waiter. With 10 bytes of room, 50 to write
  // and a window of 30, it is listed and 10 are taken. With a window of 5, 5 are taken and it
  // waits for a Window Update instead.
  const std::size_t room = queued < limit ? limit - queued : 0;
  if (room < data.size() && room < s->send_window &&
      std::find(backlog_waiters_.begin(), backlog_waiters_.end(), id) == backlog_waiters_.end())
    backlog_waiters_.push_back(id);
  std::size_t n = std::min<std::size_t>({data.size(), s->send_window, room});
  s->send_window -= static_cast<std::uint32_t>(n);
  std::size_t done = 0;
  // With a frame limit of 16384, 40000 bytes become frames of 16384, 16384 and 7232. Frame headers
  // are not part of `room`, so the queue may end a little above the limit.
  while (done < n) {
    const std::size_t chunk = std::min(n - done, config_.max_frame_payload);
    queue_header(YamuxType::Data, 0, id, static_cast<std::uint32_t>(chunk));
    const auto payload = data.subspan(done, chunk);
    if (borrow) {
      // The offset is taken right after the frame's header was appended, so the lent bytes follow
      // it on the wire.
      loans_.push_back({output_.size(), payload, id});
      borrowed_bytes_ += chunk;
      s->borrowed += chunk;
    } else {
      output_.insert(output_.end(), payload.begin(), payload.end());
    }
    done += chunk;
  }
  return n;
}

// The room a stream must hold: at least its buffer's capacity, and, while data may still come,
// unread bytes + rest of the current frame + credit already backed + `credit`. With 10 unread, 5
// pending, recv_credit 100, unbacked 60 and credit 20, that is 10 + 5 + 40 + 20 = 75.
std::size_t YamuxSession::needed_reservation(std::uint32_t id, const Stream& s, std::size_t credit) const {
  std::size_t need = s.buffer.capacity();
  if (!s.released && !s.reset && !s.remote_fin && !failure_) {
    const std::size_t pending = payload_kept_ && current_.stream_id == id ? payload_left_ : 0;
    need = std::max(need, s.buffer.size() - s.buffer_pos + pending + (s.recv_credit - s.unbacked) + credit);
  }
  return need;
}

// Asks the account just for the difference and leaves the reservation as it was if refused.
// Without an account, or without a reserve function in it, each request succeeds.
bool YamuxSession::reserve_to(Stream& s, std::size_t bytes, bool growth) {
  if (bytes <= s.reserved) return true;
  if (account_) {
    const auto& reserve = growth && account_->reserve_growth ? account_->reserve_growth : account_->reserve;
    if (reserve && !reserve(bytes - s.reserved)) return false;
  }
  s.reserved = bytes;
  return true;
}

// Only lowers a reservation, and does so before calling the account; raising it is up to
// reserve_to.
void YamuxSession::settle(std::uint32_t id, Stream& s) {
  const std::size_t need = needed_reservation(id, s);
  if (s.reserved <= need) return;
  const std::size_t surplus = s.reserved - need;
  s.reserved = need;
  if (account_ && account_->give_back) account_->give_back(surplus);
}

// Keeps the flag and held_back_ in step, so an id is listed at most once.
void YamuxSession::set_held_back(std::uint32_t id, Stream& s, bool held) {
  if (s.held_back == held) return;
  s.held_back = held;
  if (held) {
    held_back_.push_back(id);
  } else {
    std::erase(held_back_, id);
  }
}

// Credit goes back in batches, once half the window was read: 131072 bytes for a window of 262144.
// A held-back stream tries on each read. settle() comes last, so that room freed by the read can
// back the new credit before any surplus is given up.
void YamuxSession::consumed(std::uint32_t id, Stream& s, std::size_t n) {
  s.unreturned += static_cast<std::uint32_t>(n);
  if (!s.remote_fin && !s.reset && !failure_ && (s.held_back || s.unreturned >= s.window / 2))
    (void)return_credit(id, s);
  settle(id, s);
}

bool YamuxSession::return_credit(std::uint32_t id, Stream& s) {
  std::uint32_t grow = 0;
  const bool drained = s.buffer.size() == s.buffer_pos;
  // The window at most doubles, and only if the reader has emptied the buffer, which shows that
  // the window and not the reader is the brake. From 256 with a maximum of 600 it goes to 512,
  // then to 600. Growth that would pass the session's total is dropped whole.
  if (!s.held_back && drained && s.window < config_.max_receive_window) {
    grow = std::min(s.window, config_.max_receive_window - s.window);
    if (window_growth_ + grow > config_.max_session_window_growth) grow = 0;
  }
  // The credit is granted only for room the account reserved (see the design block), and so is
  // what is left of the starting window: all of it, else without the growth, else the largest
  // half, quarter, ... that fits.
  const std::size_t cover = s.unbacked;
  std::uint32_t give = s.unreturned;
  // A window grows only within the peer's share (ReceiveAccount::reserve_growth).
  if (grow > 0 && !reserve_to(s, needed_reservation(id, s, cover + give + grow), true)) grow = 0;
  if (grow == 0 && !reserve_to(s, needed_reservation(id, s, cover + give))) {
    give = 0;
    // Example: with 1000 bytes to return and a smallest grant of 200, this tries 500, then 250,
    // and gives up at 125.
    for (std::uint32_t part = s.unreturned / 2; part >= kYamuxMinWindowGrant; part /= 2) {
      if (reserve_to(s, needed_reservation(id, s, cover + part))) {
        give = part;
        break;
      }
    }
  }
  if (give == 0) {
    set_held_back(id, s, true);
    return false;
  }
  // All outstanding credit is backed from here on. Returned bytes and growth go out as one delta.
  // What could not be granted stays in unreturned and leaves the stream held back, to be tried
  // again by the next read or by retry_held_back.
  s.unbacked = 0;
  window_growth_ += grow;
  s.window += grow;
  queue_header(YamuxType::WindowUpdate, 0, id, give + grow);
  s.recv_credit += give + grow;
  s.unreturned -= give;
  set_held_back(id, s, s.unreturned > 0);
  return true;
}

void YamuxSession::retry_held_back() {
  // Works on a copy, since set_held_back and return_credit change held_back_ during the loop.
  const std::vector<std::uint32_t> ids = held_back_;
  for (const auto id : ids) {
    Stream* s = find(id);
    if (!s || !s->held_back) continue;
    if (s->remote_fin || s->reset || s->released || failure_) {
      set_held_back(id, *s, false);  // no more data comes: nothing to grant
      settle(id, *s);
      continue;
    }
    (void)return_credit(id, *s);
    settle(id, *s);
  }
}

// Lends the session a waiting reader's memory, which must stay valid until clear_read_target or
// release. Refused while unread bytes are buffered, as newer data would otherwise overtake them.
void YamuxSession::set_read_target(std::uint32_t id, std::span<std::uint8_t> target) {
  Stream* s = find(id);
  if (!s || s->buffer.size() != s->buffer_pos) return;
  s->target = target.data();
  s->target_size = target.size();
  s->target_filled = 0;
}

// Ends the loan and returns how many bytes landed in it. They count as consumed only now, so this
// call may queue a Window Update.
std::size_t YamuxSession::clear_read_target(std::uint32_t id) {
  Stream* s = find(id);
  if (!s) return 0;
  const std::size_t n = s->target_filled;
  s->target = nullptr;
  s->target_size = 0;
  s->target_filled = 0;
  if (n > 0) consumed(id, *s, n);
  return n;
}

// Gives a count for data, 0 for the end, and an empty optional when the caller has to wait.
// Buffered bytes come before FIN and reset, so data that arrived ahead of an error is still
// delivered.
NetResult<std::optional<std::size_t>> YamuxSession::read(std::uint32_t id, std::span<std::uint8_t> out) {
  Stream* s = find(id);
  if (!s) return net_fail(NetErrc::ConnectionClosed, "yamux: stream " + sid(id) + " is closed");
  const std::size_t avail = s->buffer.size() - s->buffer_pos;
  if (avail > 0 && !out.empty()) {
    const std::size_t n = std::min(avail, out.size());
    std::memcpy(out.data(), s->buffer.data() + s->buffer_pos, n);
    s->buffer_pos += n;
    if (s->buffer_pos == s->buffer.size()) {
      drained_receive_buffer(s->buffer, nullptr);  // consumed() settles its room
      // A partly read buffer is moved up only once half a window has been read, so small reads do
      // not shift the remaining bytes every time.
      s->buffer_pos = 0;
    } else if (s->buffer_pos >= s->window / 2) {
      s->buffer.erase(s->buffer.begin(), s->buffer.begin() + static_cast<std::ptrdiff_t>(s->buffer_pos));
      s->buffer_pos = 0;
    }
    consumed(id, *s, n);
    return std::optional<std::size_t>(n);
  }
  if (s->remote_fin) return std::optional<std::size_t>(0);
  if (s->reset) {
    if (s->reset_code == NetErrc::StreamReset)
      return net_fail(NetErrc::StreamReset, "yamux: stream " + sid(id) + " was reset");
    return net_fail(NetErrc::ConnectionClosed, failure_ ? failure_->text() : "connection closed");
  }
  return std::optional<std::size_t>();
}

// Calling it again succeeds without a second FIN. The FIN is queued behind the stream's data and
// does not wait for backlog room.
NetStatus YamuxSession::close_write(std::uint32_t id) {
  Stream* s = find(id);
  if (!s) return net_fail(NetErrc::ConnectionClosed, "yamux: stream " + sid(id) + " is closed");
  if (s->local_fin) return {};
  if (s->reset) return net_fail(NetErrc::StreamReset, "yamux: stream " + sid(id) + " was reset");
  if (failure_) return net_fail(NetErrc::ConnectionClosed, failure_->text());
  s->local_fin = true;
  queue_header(YamuxType::WindowUpdate, yamux_flag::kFin, id, 0);
  maybe_remove(id);
  return {};
}

// Sends RST unless the session has failed or both sides have finished, when the peer needs none.
// Data frames already queued still go out ahead of it, and bytes received before can still be
// read.
void YamuxSession::reset(std::uint32_t id) {
  Stream* s = find(id);
  if (!s || s->reset) return;
  s->reset = true;
  s->reset_code = NetErrc::StreamReset;
  if (!failure_ && !(s->local_fin && s->remote_fin))
    queue_header(YamuxType::WindowUpdate, yamux_flag::kRst, id, 0);
  touch(id);
  maybe_remove(id);
  if (Stream* left = find(id)) settle(id, *left);  // no more data is taken: only the buffer counts
}

// The handle is gone, so unread data is dropped at once. An unfinished stream is reset, which also
// removes its record because `released` is set first. After our FIN the record waits for the
// peer's FIN or RST; no new credit is granted meanwhile, so the peer can send just what its window
// still holds.
void YamuxSession::release(std::uint32_t id) {
  Stream* s = find(id);
  if (!s) return;
  copy_borrowed(id);  // the handle's writer may be gone with its buffer
  s->released = true;
  s->target = nullptr;
  s->target_size = 0;
  s->target_filled = 0;
  std::vector<std::uint8_t>().swap(s->buffer);
  s->buffer_pos = 0;
  if (!s->local_fin && !s->reset) {
    reset(id);
    return;
  }
  maybe_remove(id);
  if (Stream* left = find(id)) settle(id, *left);  // what still comes is dropped: nothing counts
}

NetResult<std::uint32_t> YamuxSession::ping() {
  if (failure_) return net_fail(NetErrc::ConnectionClosed, failure_->text());
  if (outstanding_pings_.size() >= kYamuxMaxOutstandingPings)
    return net_fail(NetErrc::LimitReached, "yamux: too many pings awaiting an answer");
  const std::uint32_t value = ++next_ping_;
  outstanding_pings_.push_back(value);
  queue_header(YamuxType::Ping, yamux_flag::kSyn, 0, value);
  return value;
}

// Streams already open carry on; new ones are refused in both directions. Repeated calls, or one
// after a failure, queue nothing.
void YamuxSession::go_away(YamuxGoAwayCode code) {
  if (local_go_away_ || failure_) return;
  local_go_away_ = true;
  queue_header(YamuxType::GoAway, 0, 0, static_cast<std::uint32_t>(code));
}

std::uint32_t YamuxSession::send_window(std::uint32_t id) const {
  const Stream* s = find(id);
  return s ? s->send_window : 0;
}

std::size_t YamuxSession::buffered(std::uint32_t id) const {
  const Stream* s = find(id);
  return s ? s->buffer.size() - s->buffer_pos : 0;
}

std::size_t YamuxSession::reserved(std::uint32_t id) const {
  const Stream* s = find(id);
  return s ? s->reserved : 0;
}

// True means that read() would not have to wait. An unknown stream counts as ready, so that the
// reader gets its error.
bool YamuxSession::read_ready(std::uint32_t id) const {
  const Stream* s = find(id);
  return !s || s->buffer.size() > s->buffer_pos || s->remote_fin || s->reset;
}

bool YamuxSession::receive_held_back(std::uint32_t id) const {
  const Stream* s = find(id);
  if (!s || s->reset || failure_) return false;
  return s->buffer.size() > s->buffer_pos || (s->held_back && !s->remote_fin);
}

// Says that the stream still accepts data, not that there is room: with the window or backlog used
// up, write() may take 0 bytes.
bool YamuxSession::writable(std::uint32_t id) const {
  const Stream* s = find(id);
  return s && !s->reset && !s->local_fin && !failure_;
}

}  // namespace kitewharf::net
