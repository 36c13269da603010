#pragma once
// The Yamux session state machine, sans-I/O: bytes from the network go into feed(), frames to
// send come out of take_output(), and the application reads and writes streams through the
// calls below. The asynchronous connection (yamux_connection.h) only moves bytes and wakes
// coroutines; every protocol rule lives here, which is also what the fuzzer drives.
//
// Design
// ------
// Stream ids: the client (dialer) opens odd ids, the server (listener) even ids; 0 is the
// session. A stream record lives in `streams_` from SYN (sent or received) until it is
// released by the application AND finished: reset by either side, or FIN sent and received.
//
// Stream life:  open ──SYN──▶ established ──FIN out──▶ local-closed ┐
//                               │ ──FIN in──▶ remote-closed ────────┴─▶ closed (both FINs)
//                               └──RST (either side)──▶ reset
// A stream opened here is acknowledged when the peer's ACK arrives (the ACK backlog is bounded
// by `max_ack_backlog`); a stream the peer opens is acknowledged with a Window Update carrying
// ACK, or refused with RST when `max_streams` records exist or Go Away was sent. The ACK is
// owed, not queued: it goes out right before the next frame queued for any reason (usually
// the stream's own first answer, so that ACK and answer leave in one write and no lone small
// write makes the answer wait for a delayed TCP ACK under Nagle's algorithm), or when the
// connection calls flush_owed_acks(). A stream reset before then gets its RST only. An ACK
// that grants a larger window than the default is queued at once: the peer needs it to send.
//
// Flow control (per stream, no session window): both sides start at 256 KiB; a larger
// `receive_window` is granted to the peer in the Window Update that carries SYN or ACK.
// `recv_credit` is what the peer may still send; a data frame longer than it is a
// protocol error, checked on the header before any payload byte is taken, so buffered data of
// a stream never exceeds its window. Bytes the application reads are returned to the peer
// with a Window Update once they reach half the window; when the reader has drained the
// buffer by then, the window also doubles (up to `max_receive_window`, and for all streams
// together at most `max_session_window_growth` above their starting windows), so a fast
// reader is not held to one round trip per 256 KiB; growth is reserved with the account's
// `reserve_growth` (within the peer's share of the host's budget, from free room only).
// `send_window` is what the peer allows us; writes take at most that much and are cut into
// frames of at most `max_frame_payload`.
// A Window Update that would push the send window past 2^32-1 is a protocol error.
//
// Receive memory (set_receive_account): a stream's starting window, which the peer holds
// without asking, is charged as its bytes arrive, and a stream whose starting-window bytes the
// account refuses is reset, so a flood of new streams stays within the budget. Every Window
// Update reserves with the account first what it grants and what is left of the starting
// window (`unbacked`, then 0), so from the first update on, whatever the peer may send already
// has room and the stream is never reset for memory. `reserved` counts what the account holds
// for the stream: at least its buffer's capacity, and while data may still come, the buffered
// bytes plus the backed credit. Bytes read give their room back at once. An update the account
// cannot cover in full grants the largest half, quarter, ... (at least kYamuxMinWindowGrant)
// that it can, and the rest, or all of it, is held back: the peer waits with what credit it
// has, and waiting_for_room() is true until retry_held_back(), which the connection calls
// whenever bytes come back to the budget (a reader draining, a stream going), grants what now
// fits. A buffer grows only within the stream's reservation, compacting its read bytes away
// first when that suffices.
//
// Ping: a SYN ping is answered with an ACK ping of the same value; an ACK ping whose value is
// one of our outstanding pings (at most `kYamuxMaxOutstandingPings`) completes it (reported as
// an event); any other ACK is dropped, so unsolicited ACKs cost nothing. Go Away: received, no
// new stream may be opened (its code is kept); sent, new inbound streams are refused. Ping and
// Go Away belong to the session: on a non-zero stream id they are protocol errors.
//
// Send backlog: `write()` takes data only while the queued output is below
// `max_send_backlog`; a stream refused for that is touched when take_output empties the queue,
// so writers wait for the socket instead of piling data up. A write of at most
// kYamuxSmallWrite bytes may go past the backlog by kYamuxSmallWriteAllowance (at most half of
// `max_owed_replies`), so that a short answer beside a bulk transfer is not starved by the
// bulk writer refilling the backlog first each time it drains. Replies owed to the peer (ping
// ACKs, the ACK or RST answering a SYN) are queued regardless, but when the queue already holds
// `max_send_backlog + max_owed_replies` bytes the peer is flooding us without reading: that is
// a protocol error (Go Away, session failed).
//
// Borrowed writes: write_borrowed() queues data frames whose payload stays in the writer's
// buffer (a `Loan` at its place in the queue) instead of being copied; the queue's accounting
// counts it as queued all the same. A loan ends when the output is taken (take_output_into
// copies it out, take_output_pieces hands it out as a piece to be consumed at once), when
// copy_borrowed() copies it into the queue (a writer that must return early), when the stream
// is released, or when the transport closes (dropped with the rest of the output). The
// writer's buffer must stay valid until borrowed() of its stream is 0; each end of a loan
// touches the stream.
//
// Failure: a protocol violation fails the whole session: Go Away with the protocol-error code
// is queued, every open stream is reset, and feed() returns the error; afterwards feed()
// accepts nothing. transport_closed() resets every stream that had not received FIN.
//
// Invariants:
//  1. For each stream: recv_credit + buffered + lent + unreturned == window, where `lent` is
//     what went straight into a waiting reader's buffer (set_read_target).
//  1a. For each stream: reserved >= buffer capacity, and while it accepts data, reserved >=
//     buffered + payload still to come of the current frame + recv_credit - unbacked, where
//     `unbacked` (<= recv_credit) is what is left of the starting window; less only by what of
//     the frame under way came out of the starting window, which is charged as it arrives.
//  2. Output frames appear in the order of the calls that queued them, so a FIN follows the
//     stream's data.
//  3. Nothing here allocates according to a length the peer declared: payloads are copied into
//     a stream's buffer only after the window check, and discarded payloads are skipped.
//  4. Queued output (own bytes and borrowed ones) never exceeds max_send_backlog + max_frame_payload +
//  max_owed_replies
//     + kYamuxSmallWriteAllowance plus
//     the control frames the application itself caused (SYN, FIN, RST, window updates: a few
//     per stream) and one owed ACK per stream record.
// Not thread-safe: one owner (the connection's io_context thread).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/error.h"
#include "net/receive_account.h"
#include "net/yamux_frame.h"

namespace kitewharf::net {

// Every stream starts with this window on both sides; a larger receive window is announced
// with the SYN or ACK frame.
inline constexpr std::uint32_t kYamuxInitialWindow = 256 * 1024;
// Writes this small may use the allowance past the send backlog (see the design block).
inline constexpr std::size_t kYamuxSmallWrite = 4 * 1024;
inline constexpr std::size_t kYamuxSmallWriteAllowance = 16 * 1024;
// Pings of ours that may await their answer at once.
inline constexpr std::size_t kYamuxMaxOutstandingPings = 16;
// Writes of at least this many bytes are worth borrowing rather than copying (see the design
// block); smaller ones are copied, so their writer goes on at once.
inline constexpr std::size_t kYamuxBorrowedWrite = 64 * 1024;
// The smallest part of a Window Update granted when the receive account has no room for all
// of it (see the design block).
inline constexpr std::uint32_t kYamuxMinWindowGrant = 16 * 1024;

struct YamuxConfig {
  // Per-stream receive window at the start; values below kYamuxInitialWindow count as that.
  std::uint32_t receive_window = kYamuxInitialWindow;
  // A stream whose reader keeps up has its window doubled with each update, up to this size,
  // while the growth of all streams of the session stays within `max_session_window_growth`.
  std::uint32_t max_receive_window = 16 * 1024 * 1024;
  std::uint64_t max_session_window_growth = 32 * 1024 * 1024;
  std::size_t max_streams = 256;
  std::size_t max_ack_backlog = 256;
  std::size_t max_frame_payload = 64 * 1024;
  // Queued output (not yet taken for the network) at which writes stop taking data.
  std::size_t max_send_backlog = 256 * 1024;
  // Bytes of owed replies tolerated above the backlog before the peer counts as flooding.
  std::size_t max_owed_replies = 256 * 1024;
};

enum class YamuxSide { Client, Server };

struct YamuxEvents {
  std::vector<std::uint32_t> inbound;    // streams the peer opened, in order
  std::vector<std::uint32_t> touched;    // streams whose state or data changed (may repeat)
  std::vector<std::uint32_t> ping_acks;  // opaque values of our pings the peer answered
  bool remote_go_away = false;
};

// "normal", "protocol error", "internal error" or "code N".
[[nodiscard]] std::string yamux_go_away_text(std::uint32_t code);

class YamuxSession {
 public:
  YamuxSession(YamuxSide side, YamuxConfig config);
  // Counts the streams' receive buffers (their capacity) and the window credit granted with
  // `account` from now on (see the design block); set before any stream exists.
  void set_receive_account(std::shared_ptr<const ReceiveAccount> account) { account_ = std::move(account); }
  // True while some stream's Window Update waits for room in the receive account.
  [[nodiscard]] bool waiting_for_room() const { return !held_back_.empty(); }
  // Grants the held-back Window Updates, as far as the account now has room for them.
  void retry_held_back();

  // --- network side ---
  // Errors: ProtocolViolation (the session has failed; see the design block).
  [[nodiscard]] NetStatus feed(std::span<const std::uint8_t> bytes);
  void transport_closed(const NetError& cause);
  [[nodiscard]] bool has_output() const { return !output_.empty() || !loans_.empty(); }
  // True while ACKs of inbound streams wait for the next frame (see the design block).
  [[nodiscard]] bool owes_acks() const { return !owed_acks_.empty(); }
  // Queues the owed ACKs now.
  void flush_owed_acks();
  // Queued bytes, borrowed ones included.
  [[nodiscard]] std::size_t output_size() const { return output_.size() + borrowed_bytes_; }
  // True while some of the queued output is borrowed from writers.
  [[nodiscard]] bool has_borrowed_output() const { return !loans_.empty(); }
  // The bytes queued for the network since the last call (with the owed ACKs, when there is
  // anything else to send), borrowed bytes copied in. Streams that waited for the backlog to
  // drain, and those whose loans ended, are touched.
  [[nodiscard]] std::vector<std::uint8_t> take_output();
  // As take_output, into `out` (cleared first; swapped with the queue when nothing is
  // borrowed, so both buffers keep their capacity).
  void take_output_into(std::vector<std::uint8_t>& out);
  // As take_output, without copying borrowed bytes: `own` receives the session's own bytes
  // (swapped with the queue) and `pieces` the whole output in order, as spans into `own` and
  // into the writers' buffers. The loans end here and their writers are touched, so the
  // pieces must be consumed before the caller lets them run (before it next suspends).
  void take_output_pieces(std::vector<std::uint8_t>& own, std::vector<std::span<const std::uint8_t>>& pieces);
  [[nodiscard]] YamuxEvents take_events();
  // Frees the output buffer's memory when nothing is queued and it holds more than
  // `keep_capacity` bytes (so an idle connection keeps no large buffer).
  void release_idle_output(std::size_t keep_capacity);

  // --- application side ---
  // Errors: ConnectionClosed (session failed or closed), LimitReached (max_streams or ACK
  // backlog, or ids exhausted), Shutdown (Go Away sent or received).
  [[nodiscard]] NetResult<std::uint32_t> open_stream();
  // Takes up to data.size() bytes within the send window and the send backlog; 0 means the
  // window or the backlog is full (wait for a touch). Errors: StreamReset, ConnectionClosed, InvalidData
  // (write after close_write).
  [[nodiscard]] NetResult<std::size_t> write(std::uint32_t id, std::span<const std::uint8_t> data);
  // As write, but the frames borrow `data` instead of copying it (see the design block): it
  // must stay valid and unchanged until borrowed(id) is 0.
  [[nodiscard]] NetResult<std::size_t> write_borrowed(std::uint32_t id, std::span<const std::uint8_t> data);
  // Bytes of the stream's writes that queued frames still borrow.
  [[nodiscard]] std::size_t borrowed(std::uint32_t id) const;
  // Copies the stream's borrowed bytes into the queue, at their places, ending its loans.
  void copy_borrowed(std::uint32_t id);
  // Buffered bytes (>0), 0 at the end of stream, or empty when nothing is there yet.
  // Errors: StreamReset (reset before the peer finished), ConnectionClosed.
  [[nodiscard]] NetResult<std::optional<std::size_t>> read(std::uint32_t id, std::span<std::uint8_t> out);
  // A reader about to wait may lend its buffer: payload for the stream then goes straight into
  // it (while the stream has nothing buffered) instead of through the stream buffer.
  // clear_read_target() ends the loan and returns how many bytes were put there (counted as
  // read). The buffer must stay valid until then; release() ends the loan as well.
  void set_read_target(std::uint32_t id, std::span<std::uint8_t> target);
  [[nodiscard]] std::size_t clear_read_target(std::uint32_t id);
  // Half-close: FIN after everything written so far. Idempotent. Errors: StreamReset,
  // ConnectionClosed.
  [[nodiscard]] NetStatus close_write(std::uint32_t id);
  void reset(std::uint32_t id);
  // The application dropped its handle: an unfinished stream is reset, unless this side
  // already sent FIN, in which case the record waits for the peer's FIN or RST.
  void release(std::uint32_t id);
  // Queues a ping and returns its opaque value. Errors: ConnectionClosed, LimitReached
  // (kYamuxMaxOutstandingPings unanswered).
  [[nodiscard]] NetResult<std::uint32_t> ping();
  void go_away(YamuxGoAwayCode code);

  // --- state ---
  [[nodiscard]] std::size_t stream_count() const { return streams_.size(); }
  [[nodiscard]] bool alive() const { return !failure_; }
  [[nodiscard]] const std::optional<NetError>& failure() const { return failure_; }
  [[nodiscard]] bool remote_go_away() const { return remote_go_away_; }
  [[nodiscard]] bool local_go_away() const { return local_go_away_; }
  // The error code of the peer's Go Away, once it arrived.
  [[nodiscard]] const std::optional<std::uint32_t>& remote_go_away_code() const {
    return remote_go_away_code_;
  }
  [[nodiscard]] std::uint32_t send_window(std::uint32_t id) const;
  [[nodiscard]] std::size_t buffered(std::uint32_t id) const;
  // What the receive account holds for the stream (0 for none).
  [[nodiscard]] std::size_t reserved(std::uint32_t id) const;
  // True while write() can still succeed on the stream (not reset, no FIN sent, session up).
  [[nodiscard]] bool writable(std::uint32_t id) const;
  // True when read() would not come back empty: bytes buffered, FIN or RST received, the
  // session failed, or the stream is gone.
  [[nodiscard]] bool read_ready(std::uint32_t id) const;
  // True while the peer waits on this side: bytes are buffered unread, or a Window Update of the
  // stream waits for room in the receive account (false once RST came or the stream is gone).
  [[nodiscard]] bool receive_held_back(std::uint32_t id) const;

 private:
  struct Stream {
    bool outbound = false;
    bool acked = false;
    bool ack_owed = false;  // inbound: our ACK is not queued yet
    std::uint32_t send_window = 0;
    std::uint32_t recv_credit = 0;
    std::uint32_t unreturned = 0;
    std::uint32_t window = 0;
    std::uint32_t unbacked = 0;      // what is left of the starting window (see the design block)
    std::size_t reserved = 0;        // held for the stream by the receive account
    bool held_back = false;          // a Window Update waits for room (in held_back_)
    std::uint8_t* target = nullptr;  // a waiting reader's buffer (see set_read_target)
    std::size_t target_size = 0;
    std::size_t target_filled = 0;
    std::vector<std::uint8_t> buffer;
    std::size_t buffer_pos = 0;
    bool local_fin = false;
    bool remote_fin = false;
    bool reset = false;
    NetErrc reset_code = NetErrc::StreamReset;
    bool released = false;
    std::size_t borrowed = 0;  // bytes of queued loans
  };
  // Payload bytes queued by reference: they belong right before output_[at].
  struct Loan {
    std::size_t at;
    std::span<const std::uint8_t> bytes;
    std::uint32_t stream;
  };

  NetResult<std::size_t> write_frames(std::uint32_t id, std::span<const std::uint8_t> data, bool borrow);
  // Ends every loan (the queue was taken or dropped), touching the writers.
  void end_loans();
  NetStatus fail(std::string text);
  NetStatus on_header(const YamuxHeader& h);
  void on_payload(std::span<const std::uint8_t> bytes);
  void finish_frame();
  void consumed(std::uint32_t id, Stream& s, std::size_t n);
  // Queues the Window Update of what the reader consumed, as far as the account has room for
  // it; false when nothing could be granted (the stream is held back).
  bool return_credit(std::uint32_t id, Stream& s);
  // What the stream must keep reserved now (invariant 1a), with `credit` more granted.
  [[nodiscard]] std::size_t needed_reservation(std::uint32_t id, const Stream& s,
                                               std::size_t credit = 0) const;
  void set_held_back(std::uint32_t id, Stream& s, bool held);
  // Raises the stream's reservation to `bytes`; false: the account refused, nothing changed.
  // `growth`: the raise is for the window's growth (the account's reserve_growth).
  bool reserve_to(Stream& s, std::size_t bytes, bool growth = false);
  // Gives back what the stream holds beyond needed_reservation().
  void settle(std::uint32_t id, Stream& s);
  void apply_fin(std::uint32_t id);
  void apply_rst(std::uint32_t id);
  // Queues a frame header, after the owed ACKs.
  void queue_header(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  void append_header(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  // Queues a frame the peer's input calls for; fails the session when the peer floods.
  NetStatus queue_reply(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  void touch(std::uint32_t id);
  void maybe_remove(std::uint32_t id);
  Stream* find(std::uint32_t id);
  const Stream* find(std::uint32_t id) const;

  YamuxSide side_;
  YamuxConfig config_;
  std::map<std::uint32_t, Stream> streams_;
  std::shared_ptr<const ReceiveAccount> account_;
  std::uint32_t next_id_;
  std::size_t ack_backlog_ = 0;
  std::uint64_t window_growth_ = 0;
  std::uint32_t next_ping_ = 0;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  std::optional<std::uint32_t> remote_go_away_code_;
  bool transport_closed_ = false;
  std::vector<std::uint32_t> outstanding_pings_;
  std::vector<std::uint32_t> backlog_waiters_;  // streams a full backlog refused
  std::vector<std::uint32_t> owed_acks_;        // inbound streams in the order they arrived
  std::vector<std::uint32_t> held_back_;        // streams whose Window Update waits for room
  std::optional<NetError> failure_;
  std::vector<std::uint8_t> output_;
  std::vector<Loan> loans_;  // in queue order
  std::size_t borrowed_bytes_ = 0;
  YamuxEvents events_;

  // Frame parser.
  std::uint8_t header_bytes_[kYamuxHeaderSize] = {};
  std::size_t header_len_ = 0;
  YamuxHeader current_;
  std::uint32_t payload_left_ = 0;
  bool payload_kept_ = false;  // payload goes into current_.stream_id's buffer
};

}  // namespace kitewharf::net
