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
// side and from the stream's arrival to the written response on the inbound side; on expiry
// the stream is reset and the failure reported with NetErrc::Timeout. At most
// `max_concurrent_streams` (100) request streams per connection, inbound and outbound
// together; outbound requests beyond that wait for a slot.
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
#include "net/host.h"

namespace kitewharf::net {

struct RequestResponseConfig {
  std::chrono::milliseconds request_timeout{60'000};
  std::size_t max_concurrent_streams = 100;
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
    [[nodiscard]] bool is_open() const { return state_ && !state_->finished && state_->stream->writable(); }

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
  // (the peer went away, the request timed out, or it was answered already).
  std::optional<Response> send_response(ResponseChannel channel, Response response) {
    auto state = std::move(channel.state_);
    if (!state || state->finished || !state->stream->writable())
      return std::optional<Response>(std::move(response));
    state->finished = true;
    state->timer.cancel();
    asio::co_spawn(
        host_->executor(),
        [self = this->shared_from_this(), state,
         response = std::move(response)]() mutable -> awaitable<void> {
          auto st = co_await self->codec_.write_response(*state->stream, std::move(response));
          if (st) st = state->stream->close_write();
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

 private:
  struct Outbound {
    explicit Outbound(const executor_type& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::shared_ptr<Stream> stream;
    bool finished = false;
  };

  struct Inbound {
    Inbound(const executor_type& ex, std::weak_ptr<RequestResponse> rr, std::shared_ptr<Stream> s,
            RequestId request_id, std::shared_ptr<rr_detail::StreamSlots> slots)
        : owner(std::move(rr)),
          stream(std::move(s)),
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
    PeerId peer;
    RequestId id;
    asio::steady_timer timer;
    rr_detail::SlotGuard slot;
    bool finished = false;
  };

  RequestResponse(std::shared_ptr<Host> host, std::vector<std::string> protocols, Codec codec,
                  RequestResponseConfig config, EventHandler on_event)
      : host_(std::move(host)),
        protocols_(std::move(protocols)),
        codec_(std::move(codec)),
        config_(config),
        on_event_(std::move(on_event)),
        slots_(std::make_shared<rr_detail::StreamSlots>(host_->executor(), config.max_concurrent_streams)) {}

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
    auto response = co_await codec_.read_response(**stream);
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
    if (!slots_->try_acquire(cid)) {
      stream->reset();
      emit(InboundFailure{
          stream->remote_peer(), id,
          NetError(NetErrc::LimitReached, "too many concurrent request streams on the connection")});
      return;
    }
    auto state =
        std::make_shared<Inbound>(host_->executor(), this->weak_from_this(), std::move(stream), id, slots_);
    state->timer.expires_after(config_.request_timeout);
    state->timer.async_wait([weak = this->weak_from_this(), state_weak = std::weak_ptr<Inbound>(state)](
                                const boost::system::error_code& ec) {
      auto self = weak.lock();
      auto st = state_weak.lock();
      if (ec || !self || !st || st->finished) return;
      st->finished = true;
      st->stream->reset();
      self->emit(InboundFailure{st->peer, st->id, rr_detail::timeout_error(self->config_.request_timeout)});
    });
    asio::co_spawn(
        host_->executor(),
        [self = this->shared_from_this(), state]() mutable -> awaitable<void> {
          auto request = co_await self->codec_.read_request(*state->stream);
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
  std::shared_ptr<rr_detail::StreamSlots> slots_;
  RequestId next_id_ = 1;
};

}  // namespace kitewharf::net
