#pragma once
// Request-response over a Host: one request and one response per stream, on one or more
// protocol names, with a pluggable codec.
//
// Codec: a type with `Request` and `Response` and four coroutine members taking the negotiated
// stream (read_request, read_response, write_request(stream, Request), write_response(stream,
// Response)); see LengthPrefixedCodec. The codec bounds what it reads. After a write this layer
// closes the stream's write side (FIN); a codec that closed it itself is fine.
//
// Outbound (send_request): get a connection to the peer (dialing its known addresses if
// needed), wait for a free stream slot on that connection, open a stream, write the request,
// close the write side, read the response. Inbound: the host hands over each stream that
// negotiated one of the protocols; a free slot is taken (else the stream is reset and an
// InboundFailure reported), the request is read and reported with a ResponseChannel; the
// application answers with send_response.
//
// Limits: `request_timeout` (60 s) runs from send_request to the response on the outbound
// side and from the stream's arrival to the written response on the inbound side (an answer
// the peer does not take in time counts too); on expiry the stream is reset and the failure
// reported with NetErrc::Timeout. A connection on which `max_answer_timeouts` answers have
// timed out is closed: its peer asks and does not read. At most `max_concurrent_streams`
// (100) request streams per connection, inbound and outbound together; outbound requests
// beyond that wait for a slot. The bytes of inbound requests read and not yet answered are
// budgeted per connection (`max_inbound_bytes_per_connection`) and per peer over all its
// connections (`max_inbound_bytes_per_peer`): a request stream that would go past either is
// reset (LimitReached, "inbound request bytes over budget") and reported as an
// InboundFailure. Both budgets are above the largest single message the sync codec takes, so
// one request always fits. A request's bytes are given back once its answer is taken
// (send_response), the answer then counting instead. Answers being written are budgeted the same way
// (`max_answer_bytes_per_connection`, `max_answer_bytes_per_peer`), by the size the codec gives
// for them (an optional member `std::size_t response_bytes(const Response&) const`; a codec
// without it is not budgeted): an answer that would go past either, while others of the
// connection or peer are still being written, is not taken — the stream is reset and an
// InboundFailure (LimitReached, "answer bytes over budget") reported — so a peer that asks and
// never reads holds at most the budget in answers until the request time-out ends them. An
// answer alone always fits, whatever its size.
//
// Host-wide: request bytes, the answers to this host's own requests and the answers it writes
// are also charged to the host's one budget (Host::held_bytes, byte_budget.h), shared with
// every other connection, peer and protocol of the host. What is charged is what the reader's
// buffer holds: a codec that reserves before it grows its buffer (ByteStream::reserve, as
// LengthPrefixedCodec does) is charged its capacity, spare room included; other reads are
// charged as they come. Past the total a peer within its fair share evicts (resets) streams of
// peers over theirs; a stranger over its share is refused ("inbound request bytes over the
// host's budget", "answer bytes over budget"), so the sum holds whatever the number of
// identities. A member whose request (or answer to our request) is larger than its share
// waits its turn to go past it (one such holding at a time, first come first served, one place
// per peer), then presses: it takes room from the others' excess and otherwise waits for bytes
// to come back, until its request's time-out (or, for a request, until its stream ends); only
// then is it refused. While it waits in line or its peer waits on this host (bytes unread,
// Yamux credit held back for room) it is never evicted; one whose sender stops while it has
// credit is. While it waits, its connection is in use (Host::keep_in_use): the idle time-out
// of neither end takes it. Answers this host writes are charged as they are and never wait.
//
// Answers to this host's own requests are read under the peer's standing as it is when the
// answer is read: a member's in full, anyone else's only within a stranger's cap (a codec with
// `read_response(stream, max_bytes)` refuses a longer declared length after its length field)
// and within the strangers' budget, like a stranger's request.
//
// Standing (`RequestResponseConfig::standing`), asked when a request stream arrives, before
// any byte of it is read: a Member is read under the budgets above; a Stranger only up to
// `max_stranger_request_bytes` (a codec with `read_request(stream, max_bytes)` refuses a
// longer declared length after its length field alone; else the read stops there), and all
// strangers' requests together within `max_stranger_bytes`, shared fairly as above; a
// Refused peer's stream is reset at once (LimitReached "requests of this peer are refused").
// Without a standing function every peer is a member.
//
// Events go to the handler given at creation, posted to the io_context, one per request:
// ResponseReceived or OutboundFailure for each send_request; RequestReceived and then
// ResponseSent or InboundFailure for each inbound stream that got a slot. Dropping a
// ResponseChannel unanswered resets the stream and reports an InboundFailure.
//
// Thread-safety: as Host — one io_context thread. The codec is shared by concurrent streams
// of that thread.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/asio.h"
#include "net/async_signal.h"
#include "net/byte_budget.h"
#include "net/host.h"

namespace kitewharf::net {

// How a peer's requests are read (see the header comment).
enum class PeerStanding : std::uint8_t { Member, Stranger, Refused };

struct RequestResponseConfig {
  std::chrono::milliseconds request_timeout{60'000};
  std::size_t max_concurrent_streams = 100;
  std::size_t max_answer_timeouts = 3;
  std::size_t max_inbound_bytes_per_connection = std::size_t{80} << 20;
  std::size_t max_inbound_bytes_per_peer = std::size_t{128} << 20;
  std::size_t max_answer_bytes_per_connection = std::size_t{80} << 20;
  std::size_t max_answer_bytes_per_peer = std::size_t{128} << 20;
  // Asked on the host's thread for each arriving request stream; empty: every peer a member.
  std::function<PeerStanding(const PeerId&)> standing;
  std::size_t max_stranger_request_bytes = std::size_t{256} << 10;
  std::size_t max_stranger_bytes = std::size_t{4} << 20;
};

using RequestId = std::uint64_t;

template <class C>
concept RequestResponseCodec = requires(const C& c, ByteStream& s, typename C::Request rq,
                                        typename C::Response rs) {
  { c.read_request(s) } -> std::same_as<awaitable<NetResult<typename C::Request>>>;
  { c.read_response(s) } -> std::same_as<awaitable<NetResult<typename C::Response>>>;
  { c.write_request(s, std::move(rq)) } -> std::same_as<awaitable<NetStatus>>;
  { c.write_response(s, std::move(rs)) } -> std::same_as<awaitable<NetStatus>>;
};

namespace rr_detail {

// Request stream slots per connection, shared by both directions.
class StreamSlots {
 public:
  StreamSlots(executor_type ex, std::size_t limit) : executor_(std::move(ex)), limit_(limit) {}
  [[nodiscard]] bool try_acquire(ConnectionId id);
  awaitable<void> acquire(ConnectionId id);
  void release(ConnectionId id);
  [[nodiscard]] std::size_t in_use(ConnectionId id) const;

 private:
  struct Slot {
    std::size_t active = 0;
    std::size_t waiting = 0;
    std::unique_ptr<AsyncSignal> freed;
  };
  executor_type executor_;
  std::size_t limit_;
  std::map<ConnectionId, Slot> slots_;
};

// Holds one slot until destroyed.
class SlotGuard {
 public:
  SlotGuard(std::shared_ptr<StreamSlots> slots, ConnectionId id) : slots_(std::move(slots)), id_(id) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { slots_->release(id_); }

 private:
  std::shared_ptr<StreamSlots> slots_;
  ConnectionId id_;
};

NetError timeout_error(std::chrono::milliseconds timeout);

// Bytes of inbound requests read and not yet answered, per connection and per peer.
class InboundBudget {
 public:
  InboundBudget(std::size_t per_connection, std::size_t per_peer)
      : per_connection_(per_connection), per_peer_(per_peer) {}
  // What one more read on `connection` of `peer` may take.
  [[nodiscard]] std::size_t available(ConnectionId connection, const PeerId& peer) const;
  void charge(ConnectionId connection, const PeerId& peer, std::size_t bytes);
  // Charges `bytes` when they fit, or when nothing is charged to the connection or the peer
  // (one item alone always fits); false otherwise.
  [[nodiscard]] bool try_charge(ConnectionId connection, const PeerId& peer, std::size_t bytes);
  void refund(ConnectionId connection, const PeerId& peer, std::size_t bytes);

 private:
  std::size_t per_connection_;
  std::size_t per_peer_;
  std::map<ConnectionId, std::size_t> connections_;
  std::map<PeerId, std::size_t> peers_;
};

// Bytes charged to a budget until destroyed.
class BudgetCharge {
 public:
  BudgetCharge(std::shared_ptr<InboundBudget> budget, ConnectionId connection, PeerId peer, std::size_t bytes)
      : budget_(std::move(budget)), connection_(connection), peer_(std::move(peer)), bytes_(bytes) {}
  BudgetCharge(BudgetCharge&& other) noexcept
      : budget_(std::move(other.budget_)),
        connection_(other.connection_),
        peer_(other.peer_),
        bytes_(other.bytes_) {
    other.bytes_ = 0;
  }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  BudgetCharge& operator=(BudgetCharge&&) = delete;
  ~BudgetCharge() {
    if (budget_ && bytes_ > 0) budget_->refund(connection_, peer_, bytes_);
  }

 private:
  std::shared_ptr<InboundBudget> budget_;
  ConnectionId connection_;
  PeerId peer_;
  std::size_t bytes_;
};

// What a request stream's reads (an inbound request, or the answer to an outbound one) are
// charged to: the per-connection and per-peer budget, the host's budget, and for a stranger the
// strangers' budget with its per-message cap (0: none); `evict` is what fair sharing does to
// the stream (a posted reset). A member (no cap) refused room in the host's budget presses
// and waits for bytes to come back there, until `deadline` (its request's time-out).
struct RequestCharges {
  std::shared_ptr<InboundBudget> inbound;
  std::shared_ptr<ByteBudget> host;
  std::shared_ptr<ByteBudget> strangers;
  std::size_t cap = 0;
  std::function<void()> evict;
  executor_type executor;
  std::chrono::steady_clock::time_point deadline{};
  // An inbound request: a wait also ends once the stream can no longer be answered.
  bool is_request = false;
  // Told each time the read waits for room: its connection is in use (Host::keep_in_use).
  std::function<void()> in_use;
};

// A request stream whose reads are charged to the budgets: what the reader reserves for its
// buffer (reserve(), capacity) and, past that, the bytes it reads. The charge is refunded when
// the request is taken (release_charge) or when this is destroyed (the request is done:
// answered, failed or dropped). A holding evicted by fair sharing resets the stream.
class BudgetedStream final : public ByteStream {
 public:
  BudgetedStream(std::shared_ptr<Stream> stream, RequestCharges charges);
  BudgetedStream(const BudgetedStream&) = delete;
  BudgetedStream& operator=(const BudgetedStream&) = delete;
  ~BudgetedStream() override { release_charge(); }

  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  awaitable<NetStatus> reserve(std::size_t bytes) override;
  // A member's message past its share waits, holding nothing, for its turn (byte_budget.h),
  // until the deadline.
  awaitable<NetStatus> expect(std::size_t bytes) override;
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override {
    return stream_->write_all(data);
  }
  NetStatus close_write() override { return stream_->close_write(); }
  void close() override { stream_->close(); }
  // The per-message cap of a stranger (0: none).
  [[nodiscard]] std::size_t cap() const { return cap_; }
  // Gives back every byte charged so far.
  void release_charge();

 private:
  // Charges `bytes` more to every budget (see RequestCharges); nothing when refused.
  awaitable<NetStatus> charge(std::size_t bytes);
  // A member's charge in the host's budget: presses, and waits for room until the deadline.
  awaitable<bool> charge_host_waiting(std::size_t bytes);
  awaitable<bool> press_host_waiting(std::size_t bytes);  // its loop, marking the holding waiting
  // Waits for bytes to come back to the host's budget, or a while; false when waiting is over:
  // evicted, past the deadline, or the stream can send no more.
  awaitable<bool> wait_for_room();

  std::shared_ptr<Stream> stream_;
  std::shared_ptr<InboundBudget> budget_;
  std::shared_ptr<ByteBudget> host_budget_;
  ByteBudget::Holding host_;
  ByteBudget::Holding strangers_;
  std::size_t cap_ = 0;
  executor_type executor_;
  std::chrono::steady_clock::time_point deadline_;
  bool is_request_ = false;
  std::function<void()> in_use_;
  std::size_t charged_ = 0;  // reserved or read, whichever is more
  std::size_t read_ = 0;
  std::size_t message_end_ = 0;  // read_ once the expected message is read in full (0: none)
};

// Answer time-outs per connection, for closing a connection whose peer keeps not reading.
class AnswerTimeouts {
 public:
  explicit AnswerTimeouts(std::size_t limit) : limit_(limit) {}
  // Counts one; true when the connection has now reached the limit.
  [[nodiscard]] bool count(ConnectionId connection);
  void forget(ConnectionId connection) { counts_.erase(connection); }

 private:
  std::size_t limit_;
  std::map<ConnectionId, std::size_t> counts_;
};

}  // namespace rr_detail

template <RequestResponseCodec Codec>
class RequestResponse : public std::enable_shared_from_this<RequestResponse<Codec>> {
  struct Inbound;

 public:
  using Request = typename Codec::Request;
  using Response = typename Codec::Response;

  // Where an inbound request's answer goes. Move-only in effect (one answer per request).
  class ResponseChannel {
   public:
    [[nodiscard]] const PeerId& peer() const { return peer_; }
    [[nodiscard]] RequestId id() const { return id_; }
    // True while an answer can still be delivered.
    [[nodiscard]] bool is_open() const {
      return state_ && !state_->finished && !state_->answered && state_->stream->writable();
    }

   private:
    friend class RequestResponse;
    ResponseChannel(std::shared_ptr<Inbound> state, PeerId peer, RequestId id)
        : state_(std::move(state)), peer_(std::move(peer)), id_(id) {}
    std::shared_ptr<Inbound> state_;
    PeerId peer_;
    RequestId id_ = 0;
  };

  struct RequestReceived {
    PeerId peer;
    RequestId id;
    Request request;
    ResponseChannel channel;
  };
  struct ResponseReceived {
    PeerId peer;
    RequestId id;
    Response response;
  };
  struct OutboundFailure {
    PeerId peer;
    RequestId id;
    NetError error;
  };
  struct InboundFailure {
    PeerId peer;
    RequestId id;
    NetError error;
  };
  struct ResponseSent {
    PeerId peer;
    RequestId id;
  };
  using Event =
      std::variant<RequestReceived, ResponseReceived, OutboundFailure, InboundFailure, ResponseSent>;
  using EventHandler = std::function<void(Event)>;

  // Registers the protocols on `host` (inbound) and uses them for requests (outbound, the
  // first one the peer accepts).
  [[nodiscard]] static std::shared_ptr<RequestResponse> create(std::shared_ptr<Host> host,
                                                               std::vector<std::string> protocols,
                                                               Codec codec, RequestResponseConfig config,
                                                               EventHandler on_event) {
    auto rr = std::shared_ptr<RequestResponse>(new RequestResponse(
        std::move(host), std::move(protocols), std::move(codec), config, std::move(on_event)));
    for (const auto& p : rr->protocols_) {
      rr->host_->set_stream_handler(p,
                                    [weak = std::weak_ptr<RequestResponse>(rr)](std::shared_ptr<Stream> s) {
                                      if (auto self = weak.lock()) self->on_inbound(std::move(s));
                                    });
    }
    return rr;
  }

  // Queues a request; its outcome arrives as ResponseReceived or OutboundFailure.
  RequestId send_request(const PeerId& peer, Request request) {
    const RequestId id = next_id_++;
    auto state = std::make_shared<Outbound>(host_->executor());
    state->timer.expires_after(config_.request_timeout);
    state->timer.async_wait([weak = this->weak_from_this(), state_weak = std::weak_ptr<Outbound>(state), peer,
                             id](const boost::system::error_code& ec) {
      auto self = weak.lock();
      auto st = state_weak.lock();
      if (ec || !self || !st || st->finished) return;
      st->finished = true;
      if (st->stream) st->stream->reset();
      self->emit(OutboundFailure{peer, id, rr_detail::timeout_error(self->config_.request_timeout)});
    });
    asio::co_spawn(
        host_->executor(),
        [self = this->shared_from_this(), state, peer, id, request = std::move(request)]() mutable
        -> awaitable<void> { co_await self->run_outbound(state, peer, id, std::move(request)); },
        asio::detached);
    return id;
  }

  // Answers an inbound request. Gives the response back when the channel is no longer open
  // (the peer went away, the request timed out, or it was answered already). An answer over
  // the answer budget is dropped and the request fails (see the header comment).
  std::optional<Response> send_response(ResponseChannel channel, Response response) {
    auto state = std::move(channel.state_);
    if (!state || state->finished || state->answered || !state->stream->writable())
      return std::optional<Response>(std::move(response));
    // The request's timer keeps running: an answer the peer does not take in time ends the
    // stream (see on_inbound).
    state->answered = true;
    std::size_t bytes = 0;
    if constexpr (requires { codec_.response_bytes(response); }) bytes = codec_.response_bytes(response);
    const ConnectionId cid = state->stream->connection().id;
    // The request has been taken: its bytes no longer count, the answer's do.
    state->body->release_charge();
    // A member's answer is the vault's own traffic: only members' charges take it.
    const bool member = !config_.standing || config_.standing(state->peer) == PeerStanding::Member;
    auto held = host_->held_bytes()->open(state->peer, reset_later(state->stream), member);
    if (!held.charge(bytes) || !answer_budget_->try_charge(cid, state->peer, bytes)) {
      state->finished = true;
      state->timer.cancel();
      state->stream->reset();
      emit(InboundFailure{state->peer, state->id,
                          NetError(NetErrc::LimitReached, "answer bytes over budget")});
      return std::nullopt;  // dropped here: what the budget bounds is memory
    }
    asio::co_spawn(
        host_->executor(),
        [self = this->shared_from_this(), state, response = std::move(response), held = std::move(held),
         charge =
             rr_detail::BudgetCharge(answer_budget_, cid, state->peer, bytes)]() mutable -> awaitable<void> {
          auto st = co_await self->codec_.write_response(*state->body, std::move(response));
          if (st) st = state->stream->close_write();
          if (state->finished) co_return;  // timed out meanwhile: reported there
          state->finished = true;
          state->timer.cancel();
          if (st) {
            self->emit(ResponseSent{state->peer, state->id});
          } else {
            state->stream->reset();
            self->emit(InboundFailure{state->peer, state->id, st.error()});
          }
        },
        asio::detached);
    return std::nullopt;
  }

  // Stops serving the protocols; requests under way finish normally.
  void close() {
    for (const auto& p : protocols_) host_->remove_stream_handler(p);
  }

  [[nodiscard]] const std::shared_ptr<Host>& host() const { return host_; }
  // The budget of strangers' requests (see the header comment).
  [[nodiscard]] const ByteBudget& stranger_bytes() const { return *stranger_budget_; }

 private:
  struct Outbound {
    explicit Outbound(const executor_type& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::shared_ptr<Stream> stream;
    bool finished = false;
  };

  struct Inbound {
    Inbound(const executor_type& ex, std::weak_ptr<RequestResponse> rr, std::shared_ptr<Stream> s,
            RequestId request_id, std::shared_ptr<rr_detail::StreamSlots> slots,
            rr_detail::RequestCharges charges)
        : owner(std::move(rr)),
          stream(std::move(s)),
          body(std::make_unique<rr_detail::BudgetedStream>(stream, std::move(charges))),
          peer(stream->remote_peer()),
          id(request_id),
          timer(ex),
          slot(std::move(slots), stream->connection().id) {}
    ~Inbound() {
      if (finished) return;
      stream->reset();
      if (auto rr = owner.lock())
        rr->emit(InboundFailure{peer, id, NetError(NetErrc::StreamReset, "the request was not answered")});
    }
    std::weak_ptr<RequestResponse> owner;
    std::shared_ptr<Stream> stream;
    // The stream as the codec reads and writes it, its reads charged to the budget until the
    // request is done.
    std::unique_ptr<rr_detail::BudgetedStream> body;
    PeerId peer;
    RequestId id;
    asio::steady_timer timer;
    rr_detail::SlotGuard slot;
    bool answered = false;  // send_response took the answer; it is being written
    bool finished = false;
  };

  RequestResponse(std::shared_ptr<Host> host, std::vector<std::string> protocols, Codec codec,
                  RequestResponseConfig config, EventHandler on_event)
      : host_(std::move(host)),
        protocols_(std::move(protocols)),
        codec_(std::move(codec)),
        config_(config),
        on_event_(std::move(on_event)),
        slots_(std::make_shared<rr_detail::StreamSlots>(host_->executor(), config.max_concurrent_streams)),
        budget_(std::make_shared<rr_detail::InboundBudget>(config.max_inbound_bytes_per_connection,
                                                           config.max_inbound_bytes_per_peer)),
        answer_budget_(std::make_shared<rr_detail::InboundBudget>(config.max_answer_bytes_per_connection,
                                                                  config.max_answer_bytes_per_peer)),
        stranger_budget_(ByteBudget::create(config.max_stranger_bytes)),
        answer_timeouts_(config.max_answer_timeouts) {}

  // What the budgets' eviction of `stream` does: a reset, posted (never inside the charge).
  std::function<void()> reset_later(const std::shared_ptr<Stream>& stream) {
    return [ex = host_->executor(), weak = std::weak_ptr<Stream>(stream)] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->reset();
      });
    };
  }

  // What a request stream's reads are charged to (rr_detail::RequestCharges): a stranger's
  // within its cap and the strangers' budget; its time-out bounds a member's wait for room.
  rr_detail::RequestCharges charges_for(const std::shared_ptr<Stream>& stream, PeerStanding standing) {
    rr_detail::RequestCharges charges{budget_,
                                      host_->held_bytes(),
                                      nullptr,
                                      0,
                                      reset_later(stream),
                                      host_->executor(),
                                      std::chrono::steady_clock::now() + config_.request_timeout};
    // A read that waits for room keeps its connection from the idle time-out.
    charges.in_use = [weak = std::weak_ptr<Host>(host_), id = stream->connection().id] {
      if (auto h = weak.lock()) h->keep_in_use(id);
    };
    if (standing != PeerStanding::Member) {
      charges.strangers = stranger_budget_;
      charges.cap = std::max<std::size_t>(config_.max_stranger_request_bytes, 1);
    }
    return charges;
  }

  // An answer to a request of ours from a peer that is not a member: read only up to a
  // stranger's cap, the same way.
  awaitable<NetResult<Response>> read_response(rr_detail::BudgetedStream& body) {
    if constexpr (requires(ByteStream & s) { codec_.read_response(s, std::size_t{1}); }) {
      if (body.cap() > 0) co_return co_await codec_.read_response(body, body.cap());
    }
    co_return co_await codec_.read_response(body);
  }

  // The request of a stranger is read only up to its cap: a codec that can refuses a longer
  // declared length before reading the body.
  awaitable<NetResult<Request>> read_request(rr_detail::BudgetedStream& body) {
    if constexpr (requires(ByteStream & s) { codec_.read_request(s, std::size_t{1}); }) {
      if (body.cap() > 0) co_return co_await codec_.read_request(body, body.cap());
    }
    co_return co_await codec_.read_request(body);
  }

  void emit(Event event) {
    asio::post(host_->executor(), [weak = this->weak_from_this(), event = std::move(event)]() mutable {
      if (auto self = weak.lock())
        if (self->on_event_) self->on_event_(std::move(event));
    });
  }

  awaitable<void> run_outbound(std::shared_ptr<Outbound> state, PeerId peer, RequestId id, Request request) {
    auto fail = [&](NetError error) {
      if (state->finished) return;
      state->finished = true;
      state->timer.cancel();
      if (state->stream) state->stream->reset();
      emit(OutboundFailure{peer, id, std::move(error)});
    };
    auto conn = co_await host_->connection_to(peer);
    if (state->finished) co_return;
    if (!conn) {
      fail(conn.error());
      co_return;
    }
    const ConnectionId cid = (*conn)->info().id;
    co_await slots_->acquire(cid);
    rr_detail::SlotGuard slot(slots_, cid);
    if (state->finished) co_return;
    auto stream = co_await (*conn)->open_stream(protocols_);
    if (state->finished) co_return;
    if (!stream) {
      fail(stream.error());
      co_return;
    }
    state->stream = *stream;
    auto written = co_await codec_.write_request(**stream, std::move(request));
    if (written) written = (*stream)->close_write();
    if (state->finished) co_return;
    if (!written) {
      fail(written.error());
      co_return;
    }
    // The answer's bytes are held here until it is handed over: they count like a request's,
    // under the peer's standing as it is now.
    const PeerStanding standing = config_.standing ? config_.standing(peer) : PeerStanding::Member;
    rr_detail::BudgetedStream body(*stream, charges_for(*stream, standing));
    auto response = co_await read_response(body);
    if (state->finished) co_return;
    if (!response) {
      fail(response.error());
      co_return;
    }
    state->finished = true;
    state->timer.cancel();
    emit(ResponseReceived{peer, id, std::move(*response)});
  }

  void on_inbound(std::shared_ptr<Stream> stream) {
    const RequestId id = next_id_++;
    const auto cid = stream->connection().id;
    const PeerStanding standing =
        config_.standing ? config_.standing(stream->remote_peer()) : PeerStanding::Member;
    if (standing == PeerStanding::Refused) {
      stream->reset();
      emit(InboundFailure{stream->remote_peer(), id,
                          NetError(NetErrc::LimitReached, "requests of this peer are refused")});
      return;
    }
    if (!slots_->try_acquire(cid)) {
      stream->reset();
      emit(InboundFailure{
          stream->remote_peer(), id,
          NetError(NetErrc::LimitReached, "too many concurrent request streams on the connection")});
      return;
    }
    auto charges = charges_for(stream, standing);
    charges.is_request = true;
    auto state = std::make_shared<Inbound>(host_->executor(), this->weak_from_this(), std::move(stream), id,
                                           slots_, std::move(charges));
    state->timer.expires_after(config_.request_timeout);
    state->timer.async_wait([weak = this->weak_from_this(), state_weak = std::weak_ptr<Inbound>(state)](
                                const boost::system::error_code& ec) {
      auto self = weak.lock();
      auto st = state_weak.lock();
      if (ec || !self || !st || st->finished) return;
      st->finished = true;
      st->stream->reset();
      self->emit(InboundFailure{st->peer, st->id, rr_detail::timeout_error(self->config_.request_timeout)});
      // An answer written but not taken: a peer that keeps doing it loses the connection.
      if (st->answered && self->answer_timeouts_.count(st->stream->connection().id))
        self->close_connection(st->stream->connection().id);
    });
    asio::co_spawn(
        host_->executor(),
        [self = this->shared_from_this(), state]() mutable -> awaitable<void> {
          auto request = co_await self->read_request(*state->body);
          if (state->finished) co_return;
          if (!request) {
            state->finished = true;
            state->stream->reset();
            self->emit(InboundFailure{state->peer, state->id, request.error()});
            co_return;
          }
          const PeerId peer = state->peer;
          const RequestId rid = state->id;
          self->emit(
              RequestReceived{peer, rid, std::move(*request), ResponseChannel(std::move(state), peer, rid)});
        },
        asio::detached);
  }

  std::shared_ptr<Host> host_;
  std::vector<std::string> protocols_;
  Codec codec_;
  RequestResponseConfig config_;
  EventHandler on_event_;
  void close_connection(ConnectionId id) {
    answer_timeouts_.forget(id);
    for (const auto& connection : host_->connections())
      if (connection->info().id == id) connection->close();
  }

  std::shared_ptr<rr_detail::StreamSlots> slots_;
  std::shared_ptr<rr_detail::InboundBudget> budget_;
  std::shared_ptr<rr_detail::InboundBudget> answer_budget_;  // answers being written
  std::shared_ptr<ByteBudget> stranger_budget_;              // requests of strangers
  rr_detail::AnswerTimeouts answer_timeouts_;
  RequestId next_id_ = 1;
};

}  // namespace kitewharf::net
