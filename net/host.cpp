/*
 * Runs a peer-to-peer host: it listens and dials, makes each raw connection a secured and
 * multiplexed one, and hands negotiated streams to protocol handlers. TCP and WebSocket
 * connections pass through upgrade, which ends in adopt; QUIC connections already carry a peer
 * identity and streams, so they go to adopt directly. adopt enters a connection in the shared map,
 * wires it to the receive budget and starts its muxer, and on_connection_closed takes it out
 * again. The maps and lists are used without locks by coroutines and callbacks on the host's
 * executor. Any co_await may let other work change them, so shut_down_, handlers and address book
 * entries are read again after a wait.
 */
#include "net/host.h"

#include "net/shared_port_listener.h"

#include "net/ws_transport.h"

#include <algorithm>

#include "net/async_signal.h"
#include "net/held_reply_stream.h"
#include "net/multistream.h"

namespace kitewharf::net {
namespace {

// How long a negotiation answer waits for the handler's first write or read (see
// held_reply_stream.h): long enough for an application to compute a small answer, short
// enough that a dialer waiting on a handler that writes only later is not held up much.
constexpr std::chrono::milliseconds kReplyHold{100};
static_assert(kReplyHold < YamuxConnection::kAckHold, "a held answer carries the stream's ACK");

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// The IP address text of a TCP multiaddress (its first component).
std::string ip_of(const Multiaddr& address) {
  // An address with no components gives an empty text. Such connections then compare equal and
  // share one count in the per-IP limits.
  const auto& c = address.components();
  return c.empty() ? std::string() : c.front().value_text();
}

// Resets `stream` when `timeout` passes before the returned guard is cancelled.
std::shared_ptr<asio::steady_timer> arm_stream_timeout(const executor_type& ex,
                                                       const std::shared_ptr<MuxedStream>& stream,
                                                       std::chrono::milliseconds timeout,
                                                       std::shared_ptr<bool> expired) {
  // The caller must keep the returned timer until its negotiation is over: the wait does not own
  // it, and a destroyed timer ends its wait with an error, which would leave the stream without a
  // limit.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_after(timeout);
  timer->async_wait(
      [weak = std::weak_ptr<MuxedStream>(stream), expired](const boost::system::error_code& ec) {
        // Set when the wait was cancelled or the timer destroyed, which means the negotiation
        // ended in time.
        if (ec) return;
        *expired = true;
        // The flag is set before the close, so that a coroutine whose read or write fails because
        // of the close can tell a timeout from a failure of the peer. The weak pointer keeps the
        // timer from holding the stream alive.
        if (auto s = weak.lock()) s->close();
      });
  return timer;
}

// Yamux over Noise as the host's multiplexer.
class YamuxMuxer final : public StreamMuxer {
 public:
  explicit YamuxMuxer(std::shared_ptr<YamuxConnection> inner) : inner_(std::move(inner)) {}
  void start(InboundHandler on_inbound, ClosedHandler on_closed, StateHandler on_state) override {
    // The wrapper turns the YamuxStream pointer into the MuxedStream pointer that the host's
    // handler takes; the other two handlers fit as they are.
    inner_->start(
        [handler = std::move(on_inbound)](std::shared_ptr<YamuxStream> s) { handler(std::move(s)); },
        std::move(on_closed), std::move(on_state));
  }
  NetResult<std::shared_ptr<MuxedStream>> open_stream() override {
    auto s = inner_->open_stream();
    if (!s) return net_fail(s.error());
    return std::shared_ptr<MuxedStream>(std::move(*s));
  }
  awaitable<NetResult<std::chrono::nanoseconds>> ping() override { return inner_->ping(); }
  void close() override { inner_->close(); }
  bool is_open() const override { return inner_->is_open(); }
  bool accepts_new_streams() const override { return inner_->accepts_new_streams(); }
  std::size_t stream_count() const override { return inner_->stream_count(); }
  const executor_type& executor() const override { return inner_->executor(); }
  std::chrono::steady_clock::time_point last_activity() const override { return inner_->last_activity(); }
  void set_receive_account(std::shared_ptr<const ReceiveAccount> account) override {
    inner_->set_receive_account(std::move(account));
  }

 private:
  std::shared_ptr<YamuxConnection> inner_;
};

}  // namespace

// Shared by all callers of Host::connection_to that want the same peer while one dial runs. They
// hold it by shared pointer, because the map entry is erased before they resume.
struct Host::PendingDial {
  explicit PendingDial(const executor_type& ex) : done(ex) {}
  AsyncSignal done;
  // Empty while the dial runs. It must be set before `done` is notified, since the waiters go back
  // to sleep when they find it empty.
  std::optional<NetResult<std::shared_ptr<Connection>>> result;
};

// The idle timer takes its executor from the member muxer_, as the parameter has been moved from
// by then. This needs muxer_ to be declared before idle_timer_ in the class.
Connection::Connection(std::weak_ptr<Host> host, ConnectionInfo info, std::shared_ptr<StreamMuxer> muxer,
                       std::chrono::milliseconds negotiation_timeout)
    : host_(std::move(host)),
      info_(std::move(info)),
      muxer_(std::move(muxer)),
      negotiation_timeout_(negotiation_timeout),
      idle_timer_(std::make_unique<asio::steady_timer>(muxer_->executor())) {}

// Opens a stream of the muxer and negotiates one of `protocols` on it under negotiation_timeout_.
// A failure closes that stream only; the connection stays usable for others. `self` keeps the
// connection alive while the coroutine is suspended.
awaitable<NetResult<std::shared_ptr<Stream>>> Connection::open_stream(std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto ys = muxer_->open_stream();
  if (!ys) co_return net_fail(ys.error());
  auto expired = std::make_shared<bool>(false);
  auto timer = arm_stream_timeout(muxer_->executor(), *ys, negotiation_timeout_, expired);
  auto chosen = co_await multistream_select(**ys, std::move(protocols));
  timer->cancel();
  if (!chosen) {
    (*ys)->close();
    // A timeout reaches multistream_select only as a stream that was closed, so its own error
    // would hide the cause. The flag is checked first for that reason.
    if (*expired)
      co_return net_fail(NetErrc::Timeout,
                         "protocol negotiation timed out after " + millis(negotiation_timeout_));
    co_return net_fail(chosen.error());
  }
  co_return std::make_shared<Stream>(std::move(*ys), std::move(*chosen), info_);
}

// local_peer_ is computed from the member identity_, the budgets from config_ and relief_ from
// executor_, so each source must be declared before what is built from it.
Host::Host(executor_type ex, Ed25519Keypair identity, HostConfig config)
    : executor_(std::move(ex)),
      identity_(std::move(identity)),
      local_peer_(PeerId::from_public_key(identity_.public_key())),
      config_(std::move(config)),
      held_bytes_(ByteBudget::create(config_.max_held_bytes)),
      receive_bytes_(ByteBudget::create(config_.max_receive_bytes)),
      relief_(MemoryRelief::create(executor_, std::chrono::seconds(1))) {
  // What peers made the host hold goes back to the system, during pressure and once it ends: a
  // budget that held half its total asks for the heap to be trimmed each time half its total came
  // back, and when it falls to a tenth.
  for (const auto& budget : {held_bytes_, receive_bytes_})
    budget->set_relief(budget->total() / 2, budget->total() / 10,
                       [relief = std::weak_ptr<MemoryRelief>(relief_)] {
                         // For a budget with a total of 1000 bytes the two marks are 500 and 100.
                         // The weak pointer keeps the budget, which streams may hold longer than
                         // the host lives, from keeping the relief alive.
                         if (auto r = relief.lock()) r->request();
                       });
}

// A host has to be owned by a shared_ptr, because its methods call shared_from_this and
// weak_from_this. Going through here guarantees that before any of them runs.
std::shared_ptr<Host> Host::create(executor_type ex, Ed25519Keypair identity, HostConfig config) {
  return std::shared_ptr<Host>(new Host(std::move(ex), std::move(identity), std::move(config)));
}

// Weak pointers to the host have expired by now, so a close handler that runs during these loops
// finds no host and cannot erase from connections_ while it is walked.
Host::~Host() {
  for (auto& l : listeners_) l->close();
  for (auto& l : quic_listeners_) l->close();
  for (auto& [id, c] : connections_) c->close();
}

// Events are posted, not delivered inside the call, so a subscriber may call back into the host
// without meeting a method that is half done. An event still queued when the host goes away is
// dropped.
void Host::emit(HostEvent event) {
  asio::post(executor_, [weak = weak_from_this(), event = std::move(event)]() {
    auto self = weak.lock();
    if (!self) return;
    // The copy keeps the loop valid while the map changes, and the check against the live map
    // honours removals. If handler 1 unsubscribes handler 2 during an event, the copy still holds
    // 2 but contains(2) is false, so 2 is not called. A handler added meanwhile gets its first
    // event later.
    auto subscribers = self->subscribers_;  // a handler may (un)subscribe
    for (auto& [id, fn] : subscribers)
      if (self->subscribers_.contains(id)) fn(event);
  });
}

Host::SubscriptionId Host::subscribe(std::function<void(const HostEvent&)> handler) {
  // Ids only count up, so a late unsubscribe with an old id does not remove a newer subscription.
  const auto id = next_subscription_++;
  subscribers_.emplace(id, std::move(handler));
  return id;
}

void Host::unsubscribe(SubscriptionId id) { subscribers_.erase(id); }

// Takes one of three ways: a QUIC listener of its own, a second transport on a TCP port already
// open here, or a new TCP listener. Each success emits NewListenAddr and returns the address
// actually bound, which matters when the caller asked for port 0.
NetResult<Multiaddr> Host::listen(const Multiaddr& address) {
  if (shut_down_) return net_fail(NetErrc::Shutdown, "host is shut down");
  if (is_quic_address(address)) {
    auto tls = quic_tls();
    if (!tls) return net_fail(tls.error());
    QuicConfig quic_config = config_.quic;
    // The host's upgrade timeout replaces the one in the QUIC settings, so that inbound
    // connections get the same limit on either transport. connect does the same for dialing.
    quic_config.handshake_timeout = config_.upgrade_timeout;
    auto quic = QuicListener::listen(executor_, address, *tls, quic_config);
    if (!quic) return net_fail(quic.error());
    quic_listeners_.push_back(*quic);
    asio::co_spawn(
        executor_,
        [weak = weak_from_this(), l = *quic]() -> awaitable<void> {
          if (auto self = weak.lock()) co_await self->quic_accept_loop(l);
        },
        asio::detached);
    emit(host_event::NewListenAddr{(*quic)->local_address()});
    return (*quic)->local_address();
  }
  const bool websocket = is_ws_address(address);
  // Both forms are cut down to the bare TCP address here, so that the search below can compare
  // them whether or not the caller asked for /ws or ended the address with /p2p.
  auto tcp_part = websocket ? ws_tcp_address(address) : NetResult<Multiaddr>(address.without_trailing_p2p());
  if (!tcp_part) return net_fail(tcp_part.error());
  // The other transport of a port this host already listens on: the same socket serves it.
  if (auto target = tcp_target(*tcp_part); target && target->port != 0) {
    // With /ip4/A/tcp/4001 open, a request for the same address with /ws is added to that
    // listener, while a second plain request is refused as already listening. Port 0 skips this
    // search, since it asks for a new port each time.
    for (const auto& l : listeners_) {
      auto* shared = dynamic_cast<SharedPortListener*>(l.get());
      if (!shared || shared->tcp_address() != *tcp_part) continue;
      if (shared->serves(websocket))
        return net_fail(NetErrc::Io, "listen on " + address.to_string() + ": already listening there");
      auto served = shared->serve(websocket);
      emit(host_event::NewListenAddr{served});
      return served;
    }
  }
  auto listener = SharedPortListener::listen(executor_, *tcp_part, websocket, config_.tcp);
  if (!listener) return net_fail(listener.error());
  listeners_.push_back(*listener);
  asio::co_spawn(
      executor_,
      [weak = weak_from_this(), l = std::shared_ptr<Listener>(*listener)]() -> awaitable<void> {
        if (auto self = weak.lock()) co_await self->accept_loop(l);
      },
      asio::detached);
  emit(host_event::NewListenAddr{(*listener)->local_address()});
  return (*listener)->local_address();
}

std::vector<Multiaddr> Host::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& l : listeners_)
    for (auto& a : l->local_addresses()) out.push_back(std::move(a));
  for (const auto& l : quic_listeners_) out.push_back(l->local_address());
  return out;
}

namespace {
// An address's transport components alone: every /p2p component left out, wherever it stands
// (a dial candidate may carry it before /ws).
std::vector<MultiaddrComponent> transport_components(const Multiaddr& address) {
  // So /ip4/A/tcp/P/p2p/X/ws and /ip4/A/tcp/P/ws/p2p/X both give ip4, tcp, ws and compare equal.
  std::vector<MultiaddrComponent> out;
  for (const MultiaddrComponent& c : address.components())
    if (c.code != multiaddr_code::kP2p) out.push_back(c);
  return out;
}
}  // namespace

// True only when the address names this host's peer id and its transport part equals one being
// listened on. The same peer id at another address is not refused here, since another host may use
// the same identity; an address without a peer id also passes, and upgrade checks it once the
// remote identity is known.
bool Host::is_own_listen_address(const Multiaddr& address) const {
  if (address.peer_id() != local_peer_) return false;
  const auto bare = transport_components(address);
  for (const Multiaddr& own : listen_addresses())
    if (transport_components(own) == bare) return true;
  return false;
}

// Created on first need, then shared by listening and dialing. A failure is not stored, so the
// next call tries again.
NetResult<std::shared_ptr<QuicTls>> Host::quic_tls() {
  if (quic_tls_) return quic_tls_;
  auto tls = QuicTls::create(identity_, config_.quic_extension_signer_for_testing.get());
  if (!tls) return net_fail(tls.error());
  quic_tls_ = *tls;
  return quic_tls_;
}

awaitable<void> Host::quic_accept_loop(std::shared_ptr<QuicListener> listener) {
  std::weak_ptr<Host> weak = weak_from_this();
  for (;;) {
    auto conn = co_await listener->accept();
    auto self = weak.lock();
    if (!self || self->shut_down_) co_return;
    // Any accept error ends the loop, unlike in accept_loop, which retries all but a closed
    // listener.
    if (!conn) co_return;  // closed
    auto adopted = self->adopt(*conn, (*conn)->remote_peer(), Endpoint::Listener, (*conn)->remote_address());
    // adopt has already closed the refused connection, so only the report is left to do.
    if (!adopted) self->emit(host_event::IncomingConnectionError{(*conn)->remote_address(), adopted.error()});
  }
}

// Each accepted socket is upgraded in a coroutine of its own, so that a peer that is slow in its
// handshake does not hold up the next accept. How many may be under way is bounded by
// admit_pending.
awaitable<void> Host::accept_loop(std::shared_ptr<Listener> listener) {
  std::weak_ptr<Host> weak = weak_from_this();
  for (;;) {
    auto raw = co_await listener->accept_connection();
    auto self = weak.lock();
    if (!self || self->shut_down_) co_return;
    if (!raw) {
      if (raw.error().code() == NetErrc::ConnectionClosed) co_return;
      // Out of descriptors and the like: wait a moment instead of spinning.
      asio::steady_timer pause(executor_, std::chrono::milliseconds(100));
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const std::uint64_t seq = next_pending_++;
    // Registered before the coroutine is spawned: the next accept must already count this one, and
    // the erase after the upgrade must find the entry.
    admit_pending(seq, ip_of((*raw)->remote_address()), *raw);
    asio::co_spawn(
        executor_,
        [self, raw = *raw, seq]() -> awaitable<void> {
          auto up = co_await self->upgrade(raw, Endpoint::Listener, std::nullopt,
                                           std::chrono::steady_clock::now() + self->config_.upgrade_timeout);
          // Does nothing when admit_pending has already evicted the entry to make room.
          self->pending_inbound_.erase(seq);
          // Read after the upgrade: a socket of a shared port learns there whether it is a
          // WebSocket (/ws) one.
          if (!up) self->emit(host_event::IncomingConnectionError{raw->remote_address(), up.error()});
        },
        asio::detached);
  }
}

// The newcomer is always taken in; when a limit is reached, the oldest pending connection pays for
// it. With max_pending_per_ip at 2 and entries 5 (A), 6 (B) and 7 (A), a new one from A counts two
// of its own and evicts 5. The per-IP limit is looked at first, so that an address at its limit
// displaces its own connections and not those of others.
void Host::admit_pending(std::uint64_t seq, std::string ip, const std::shared_ptr<ByteStream>& raw) {
  const auto& limits = config_.limits;
  std::size_t same_ip = 0;
  for (const auto& [s, p] : pending_inbound_)
    if (p.ip == ip) ++same_ip;
  // pending_inbound_ is ordered by arrival: the first match is the oldest.
  auto oldest = pending_inbound_.end();
  if (same_ip >= limits.max_pending_per_ip) {
    oldest = std::find_if(pending_inbound_.begin(), pending_inbound_.end(),
                          [&](const auto& entry) { return entry.second.ip == ip; });
  } else if (pending_inbound_.size() >= limits.max_pending) {
    oldest = pending_inbound_.begin();
  }
  if (oldest != pending_inbound_.end()) {
    if (auto r = oldest->second.raw.lock()) r->close();  // its upgrade fails and reports it
    // Erased at once and not when the failed upgrade gets to it, so that the counts are right for
    // a connection accepted before then.
    pending_inbound_.erase(oldest);
  }
  pending_inbound_.emplace(seq, PendingInbound{std::move(ip), raw});
}

// Tells whether one more inbound connection may be adopted, closing a quiet one if that is what it
// takes. Dialed connections neither count nor get closed here.
bool Host::admit_inbound(const std::string& ip) {
  const auto& limits = config_.limits;
  std::size_t total = 0;
  std::size_t same_ip = 0;
  for (const auto& [id, c] : connections_) {
    // A connection may be closed and still be in the map until its closed handler runs; it no
    // longer takes up a place.
    if (c->info().endpoint != Endpoint::Listener || !c->is_open()) continue;
    ++total;
    if (ip_of(c->info().remote_address) == ip) ++same_ip;
  }
  // When the address is at its limit, only its own connections are candidates below, because
  // closing one from elsewhere would not bring its count down.
  const bool ip_full = same_ip >= limits.max_inbound_per_ip;
  if (!ip_full && total < limits.max_inbound) return true;
  std::shared_ptr<Connection> quietest;
  for (const auto& [id, c] : connections_) {
    if (c->info().endpoint != Endpoint::Listener || !c->is_open()) continue;
    if (ip_full && ip_of(c->info().remote_address) != ip) continue;
    if (!quietest || c->last_activity() < quietest->last_activity()) quietest = c;
  }
  // A full host refuses the newcomer unless the quietest candidate has been silent for
  // min_quiet_to_prune, so a burst of new connections cannot push out busy ones. `quietest` is
  // null when a limit is zero and there is nothing to close.
  if (!quietest || std::chrono::steady_clock::now() - quietest->last_activity() < limits.min_quiet_to_prune)
    return false;
  quietest->close();
  return true;
}

// Takes a raw connection through its transport handshake, then security and multiplexer
// negotiation, and adopts the result. One deadline covers all the steps. Each failing path closes
// `raw`, so the caller has only the error to handle.
awaitable<NetResult<std::shared_ptr<Connection>>> Host::upgrade(
    std::shared_ptr<RawConnection> raw, Endpoint endpoint, std::optional<PeerId> expected,
    std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  (endpoint == Endpoint::Dialer ? dialed_raw_ : accepted_raw_).push_back(raw);
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(executor_);
  timer.expires_at(deadline);
  timer.async_wait([weak = std::weak_ptr<RawConnection>(raw), expired](const boost::system::error_code& ec) {
    if (ec) return;
    *expired = true;
    // Closing the socket makes the step now being awaited fail, which is how the deadline
    // interrupts a peer that has gone silent.
    if (auto r = weak.lock()) r->close();
  });
  if (auto opened = co_await raw->handshake(); !opened) {
    timer.cancel();
    raw->close();
    if (*expired)
      co_return net_fail(NetErrc::Timeout,
                         "connection upgrade timed out after " + millis(config_.upgrade_timeout));
    co_return net_fail(opened.error());
  }
  auto up = co_await upgrade_connection(raw, endpoint, identity_, std::move(expected), config_.yamux,
                                        config_.write_timeout, config_.noise_payload_for_testing);
  timer.cancel();
  // A successful result is not enough. The timer may have fired just as the last step finished,
  // and then the socket is closed already; and shutdown closes only connections in the map, so one
  // that finishes its upgrade later has to be closed here.
  if (!up || *expired || shut_down_) {
    raw->close();
    if (*expired)
      co_return net_fail(NetErrc::Timeout,
                         "connection upgrade timed out after " + millis(config_.upgrade_timeout));
    if (shut_down_) co_return net_fail(NetErrc::Shutdown, "host is shut down");
    co_return net_fail(up.error());
  }
  // The same peer id does not prove a connection to itself, since two hosts can run with one
  // identity. Only when the sockets show that both ends are here is it refused; otherwise adopt is
  // told that the identity is in use elsewhere.
  const bool own_id = up->remote_peer == local_peer_;
  if (own_id && both_ends_here(*raw, endpoint)) {
    raw->close();
    co_return net_fail(NetErrc::InvalidData, "connected to this host itself");
  }
  auto conn = adopt(std::make_shared<YamuxMuxer>(up->muxer), up->remote_peer, endpoint, raw->remote_address(),
                    own_id);
  if (!conn) raw->close();
  co_return conn;
}

// A connection of the host to itself has two sockets here, and each runs its own upgrade. They
// match through the dialer's port: if the dialed socket's local end is port 50000, the accepted
// socket's remote end is port 50000 too. The first side to get here finds the other socket and
// notes the shared end; the second finds that note even if the first socket is gone.
bool Host::both_ends_here(const RawConnection& raw, Endpoint endpoint) {
  for (auto* held : {&dialed_raw_, &accepted_raw_})
    std::erase_if(*held, [](const std::weak_ptr<RawConnection>& w) { return w.expired(); });
  // The end both sockets share: the dialer's local one, the listener's remote one.
  const auto end = endpoint == Endpoint::Dialer ? raw.local_end() : std::optional(raw.remote_address());
  // Without a known local end the two cases cannot be told apart, and the connection counts as one
  // to this host. The comparison below treats an unknown end of the other socket the same way.
  if (!end) return true;
  // The side that finished first and refused leaves its end for the other, whose socket may
  // be gone by then.
  if (auto found = std::find(refused_self_ends_.begin(), refused_self_ends_.end(), *end);
      found != refused_self_ends_.end()) {
    // Each note serves once. Left in place, it could refuse a later connection that happens to use
    // the same end.
    refused_self_ends_.erase(found);
    return true;
  }
  const auto& others = endpoint == Endpoint::Dialer ? accepted_raw_ : dialed_raw_;
  const bool here = std::any_of(others.begin(), others.end(), [&](const std::weak_ptr<RawConnection>& w) {
    const auto other = w.lock();
    if (!other) return false;
    const auto theirs =
        endpoint == Endpoint::Dialer ? std::optional(other->remote_address()) : other->local_end();
    return !theirs || *theirs == *end;
  });
  if (here) {
    // The other side may fail before it reaches this check and leave its note unused, so the list
    // is capped and the oldest note goes first.
    if (refused_self_ends_.size() >= kRefusedSelfEnds) refused_self_ends_.erase(refused_self_ends_.begin());
    refused_self_ends_.push_back(*end);
  }
  return here;
}

// Makes a multiplexed connection part of the host: checks it, charges its buffers to the peer,
// enters it in connections_, starts its muxer and idle watch, and announces it. On refusal the
// muxer is closed and nothing is registered.
NetResult<std::shared_ptr<Connection>> Host::adopt(std::shared_ptr<StreamMuxer> muxer, PeerId remote,
                                                   Endpoint endpoint, Multiaddr remote_address,
                                                   bool own_id_elsewhere) {
  if (remote == local_peer_ && !own_id_elsewhere) {
    muxer->close();
    return net_fail(NetErrc::InvalidData, "connected to this host itself");
  }
  if (endpoint == Endpoint::Listener && !admit_inbound(ip_of(remote_address))) {
    muxer->close();
    return net_fail(NetErrc::LimitReached, "inbound connection limit reached");
  }
  // The streams' receive buffers count in the host's budget of them, charged to the peer
  // (pressing: a buffer may take what peers past their shares hold), and so does the window
  // credit Yamux grants; credit refused waits for room to come back, a starting window's bytes
  // refused reset their stream, and a connection whose holding fair sharing takes is closed. A
  // window grows only within the peer's share (Holding::grow), so that reading fast does not
  // put a connection where fair sharing takes it.
  auto held = std::make_shared<ByteBudget::Holding>(
      receive_bytes_->open(remote, [ex = executor_, weak = std::weak_ptr<StreamMuxer>(muxer)] {
        // Posted, so that the close runs after the budget has finished the operation that chose
        // this connection, and not in the middle of it.
        asio::post(ex, [weak] {
          if (auto m = weak.lock()) m->close();
        });
      }));
  // Has to come before start, so that the first bytes a stream receives are already charged. The
  // functions share one Holding, which therefore lives as long as the account; the budget itself
  // is held weakly, and without it no waker is registered.
  muxer->set_receive_account(std::make_shared<const ReceiveAccount>(
      ReceiveAccount{[held](std::size_t bytes) { return held->press(bytes); },
                     [held](std::size_t bytes) { held->refund(bytes); },
                     [budget = std::weak_ptr<ByteBudget>(receive_bytes_)](std::function<void()> wake) {
                       if (auto b = budget.lock()) (void)b->add_waker(std::move(wake));
                     },
                     [held](std::size_t bytes) { return held->grow(bytes); }}));
  ConnectionInfo info{next_connection_++, std::move(remote), endpoint, std::move(remote_address)};
  auto conn = std::make_shared<Connection>(weak_from_this(), info, muxer, config_.negotiation_timeout);
  // In the map before the muxer starts, because the closed and state handlers look the connection
  // up by id and ignore one they do not find.
  connections_.emplace(info.id, conn);
  // The connection owns the muxer and the muxer owns these handlers, so a strong pointer to the
  // connection in them would make a cycle that is never freed.
  std::weak_ptr<Connection> weak_conn = conn;
  std::weak_ptr<Host> weak_host = weak_from_this();
  const ConnectionId id = info.id;
  muxer->start(
      [weak_host, weak_conn](std::shared_ptr<MuxedStream> stream) {
        auto h = weak_host.lock();
        auto c = weak_conn.lock();
        if (h && c) h->on_inbound_stream(c, std::move(stream));
      },
      [weak_host, id](const NetError& cause) {
        if (auto h = weak_host.lock()) h->on_connection_closed(id, cause);
      },
      [weak_host, id]() {
        if (auto h = weak_host.lock()) h->on_connection_state(id);
      });
  watch_idle(conn, conn->last_activity() + config_.idle_timeout / 2);
  emit(host_event::Connected{info});
  return conn;
}

void Host::on_connection_state(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  auto& conn = it->second;
  // A connection that takes no new streams is of no use once its last stream ends, and
  // connection_to passes over it too. The is_open check avoids closing one that is closed already.
  if (conn->stream_count() == 0 && conn->muxer_->is_open() && !conn->muxer_->accepts_new_streams())
    conn->close();  // the peer is going away and nothing is left in flight
}

// Notes that a reader on this connection is waiting for room. The mark counts for half the idle
// timeout in watch_idle, so a wait that goes on longer has to renew it. An unknown id is ignored.
void Host::keep_in_use(ConnectionId id) {
  if (auto it = connections_.find(id); it != connections_.end())
    it->second->waited_at_ = std::chrono::steady_clock::now();
}

// Arms the next idle check; each run closes the connection or arms one more. With an idle timeout
// of 60 s, a check that finds 10 s of quiet looks again 30 s after the last activity, one that
// finds 40 s looks again at 60 s, and one that finds 60 s closes. If a read waited for room within
// the last 30 s, a quiet of 30 s or more brings a ping instead, and another check 30 s later.
void Host::watch_idle(const std::shared_ptr<Connection>& connection,
                      std::chrono::steady_clock::time_point at) {
  connection->idle_timer_->expires_at(at);
  connection->idle_timer_->async_wait(
      [weak_host = weak_from_this(),
       weak = std::weak_ptr<Connection>(connection)](const boost::system::error_code& ec) {
        // The timer was cancelled by on_connection_closed, armed anew or destroyed with its
        // connection.
        if (ec) return;
        auto h = weak_host.lock();
        auto c = weak.lock();
        if (!h || !c || !c->is_open()) return;
        const auto now = std::chrono::steady_clock::now();
        const auto idle = h->config_.idle_timeout;
        const auto quiet = now - c->last_activity();
        if (quiet >= idle / 2 && now - c->waited_at_ < idle / 2) {
          // In use while its read waits for room: a ping moves bytes both ways, so that the
          // peer does not take it for idle either.
          asio::co_spawn(
              h->executor_, [c]() -> awaitable<void> { (void)co_await c->ping(); }, asio::detached);
          h->watch_idle(c, now + idle / 2);
          return;
        }
        if (quiet >= idle) {
          c->close();
          return;
        }
        // Bytes moved meanwhile: look again at half the idle time, or at its end.
        h->watch_idle(c, c->last_activity() + (quiet < idle / 2 ? idle / 2 : idle));
      });
}

void Host::on_connection_closed(ConnectionId id, const NetError& cause) {
  auto it = connections_.find(id);
  // Guards against an id that has been removed already, so that Disconnected goes out once for
  // each connection.
  if (it == connections_.end()) return;
  // Copied before the erase, which may drop the last other reference; the timer and the info are
  // still needed below.
  auto conn = it->second;
  connections_.erase(it);
  conn->idle_timer_->cancel();
  emit(host_event::Disconnected{conn->info_, cause});
}

// Negotiates the protocol in a coroutine of its own and passes the stream to the handler
// registered for it. Several inbound streams can thus negotiate at the same time, each under its
// own timeout.
void Host::on_inbound_stream(const std::shared_ptr<Connection>& connection,
                             std::shared_ptr<MuxedStream> stream) {
  if (shut_down_) return;  // dropping the handle resets the stream
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), connection, stream]() -> awaitable<void> {
        auto expired = std::make_shared<bool>(false);
        auto timer = arm_stream_timeout(self->executor_, stream, self->config_.negotiation_timeout, expired);
        // Named, not a temporary inside the co_await expression (GCC 12 destroys those twice).
        std::function<bool(std::string_view)> supported = [self](std::string_view p) {
          return self->handlers_.contains(std::string(p));
        };
        // Receives the accepting answer in place of its being sent at once; HeldReplyStream sends
        // it later.
        std::vector<std::uint8_t> answer;
        auto chosen = co_await multistream_listen_held(*stream, std::move(supported), answer);
        timer->cancel();
        if (!chosen) {
          stream->close();
          co_return;
        }
        // Looked up again although `supported` has just found it: remove_stream_handler may have
        // run while the negotiation was waiting.
        auto it = self->handlers_.find(*chosen);
        if (it == self->handlers_.end()) {
          stream->close();
          co_return;
        }
        // A copy, because the handler may replace or remove itself while it runs, which would
        // destroy the function in the map under it.
        auto handler = it->second;
        // The accepting answer goes out with the handler's first bytes (see held_reply_stream.h).
        auto held = HeldReplyStream::create(self->executor_, stream, std::move(answer), kReplyHold);
        handler(std::make_shared<Stream>(std::move(held), std::move(*chosen), connection->info()));
      },
      asio::detached);
}

// Starts a dial and returns without waiting. The status covers only what can be checked now; how
// the dial itself ends is told by a Connected or OutgoingConnectionError event.
NetStatus Host::dial(const Multiaddr& address) {
  if (shut_down_) return net_fail(NetErrc::Shutdown, "host is shut down");
  if (is_quic_address(address)) {
    // Checked when dialed: the address parses as a QUIC target.
  } else if (!is_ws_address(address)) {
    auto target = tcp_target(address);
    if (!target) return net_fail(target.error());
  }
  if (is_own_listen_address(address)) return net_fail(NetErrc::InvalidData, "cannot dial this host itself");
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), address]() -> awaitable<void> { (void)co_await self->connect(address); },
      asio::detached);
  return {};
}

// Dials one address and returns an adopted connection. `address` is a reference that is still read
// after the waits, so the caller must keep it alive until the result is there.
awaitable<NetResult<std::shared_ptr<Connection>>> Host::connect(const Multiaddr& address) {
  auto self = shared_from_this();
  const auto expected = address.peer_id();
  // The failing paths go through here, so that each emits one event and returns the same error to
  // the caller.
  auto report = [&](NetError error) {
    emit(host_event::OutgoingConnectionError{expected, address, error});
    return net_fail(std::move(error));
  };
  if (shut_down_) co_return report(NetError(NetErrc::Shutdown, "host is shut down"));
  if (is_own_listen_address(address))
    co_return report(NetError(NetErrc::InvalidData, "cannot dial this host itself"));
  // Taken before the dial, so the time it uses comes off the upgrade: with a timeout of 10 s and a
  // TCP dial of 4 s, 6 s are left for the handshakes.
  const auto deadline = std::chrono::steady_clock::now() + config_.upgrade_timeout;
  // A placeholder, replaced in both branches below before it is read.
  NetResult<std::shared_ptr<RawConnection>> raw = net_fail(NetErrc::UnsupportedTransport, "");
  if (is_quic_address(address)) {
    auto tls = quic_tls();
    if (!tls) co_return report(tls.error());
    QuicConfig quic = config_.quic;
    quic.handshake_timeout = config_.upgrade_timeout;
    auto dialed = co_await quic_dial(executor_, address, *tls, expected, quic);
    if (!dialed) co_return report(dialed.error());
    // The connection was not in the map while it was being dialed, so a shutdown in that time
    // could not close it.
    if (shut_down_) {
      (*dialed)->close();
      co_return report(NetError(NetErrc::Shutdown, "host is shut down"));
    }
    auto conn = adopt(*dialed, (*dialed)->remote_peer(), Endpoint::Dialer, address);
    if (!conn) co_return report(conn.error());
    co_return conn;
  }
  if (is_ws_address(address)) {
    auto ws = co_await ws_dial(address, config_.tcp, config_.upgrade_timeout);
    raw = ws ? NetResult<std::shared_ptr<RawConnection>>(*ws) : net_fail(ws.error());
  } else {
    auto tcp = co_await tcp_dial(address, config_.tcp, config_.upgrade_timeout);
    raw = tcp ? NetResult<std::shared_ptr<RawConnection>>(*tcp) : net_fail(tcp.error());
  }
  if (!raw) co_return report(raw.error());
  auto conn = co_await upgrade(*raw, Endpoint::Dialer, expected, deadline);
  if (!conn) co_return report(conn.error());
  co_return conn;
}

void Host::add_address(const PeerId& peer, const Multiaddr& address) {
  auto found = address_book_.find(peer);
  if (found == address_book_.end()) {
    // A limit of zero acts as one, so that there is room for the peer being added.
    if (address_book_.size() >= std::max<std::size_t>(config_.max_known_peers, 1)) {
      // Make room: the peer added longest ago that has no connection (else none is added).
      auto oldest = address_book_.end();
      for (auto it = address_book_.begin(); it != address_book_.end(); ++it) {
        // Peers with a usable connection or a dial under way keep their entry. If that is all of
        // them, the new address is dropped.
        if (is_connected(it->first) || pending_dials_.contains(it->first)) continue;
        if (oldest == address_book_.end() || it->second.added < oldest->second.added) oldest = it;
      }
      if (oldest == address_book_.end()) return;
      address_book_.erase(oldest);
    }
    // The counter gives the peer its age for eviction. It is set once, so further addresses do not
    // make a known peer any younger.
    found = address_book_.emplace(peer, KnownPeer{{}, next_known_++}).first;
  }
  auto& list = found->second.addresses;
  for (const auto& a : list)
    if (a.address == address) return;
  if (list.size() >= std::max<std::size_t>(config_.max_addresses_per_peer, 1)) {
    // The oldest address that has not worked goes first, and only if all have worked the oldest of
    // those. With room for three, [A worked, B, C] and a new D become [A, C, D].
    auto victim = std::find_if(list.begin(), list.end(), [](const KnownAddress& a) { return !a.worked; });
    list.erase(victim != list.end() ? victim : list.begin());
  }
  list.push_back(KnownAddress{address, false});
}

// A connection that takes no new streams does not count, which matches connection_to: such a peer
// would have to be dialed again.
bool Host::is_connected(const PeerId& peer) const {
  for (const auto& [id, c] : connections_)
    if (c->info().peer == peer && c->accepts_new_streams()) return true;
  return false;
}

std::vector<std::shared_ptr<Connection>> Host::connections() const {
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& [id, c] : connections_) out.push_back(c);
  return out;
}

void Host::disconnect(const PeerId& peer) {
  for (auto& [id, c] : connections_)
    if (c->info().peer == peer) c->close();
}

// Returns a usable connection if there is one, joins a dial of the same peer if one is running,
// and otherwise races the known addresses. `peer` is read after the waits and must outlive them.
awaitable<NetResult<std::shared_ptr<Connection>>> Host::connection_to(const PeerId& peer) {
  auto self = shared_from_this();
  if (shut_down_) co_return net_fail(NetErrc::Shutdown, "host is shut down");
  for (const auto& [id, c] : connections_)
    if (c->info().peer == peer && c->accepts_new_streams()) co_return c;
  if (auto it = pending_dials_.find(peer); it != pending_dials_.end()) {
    // An own reference, since the dialing coroutine erases the map entry before this one resumes.
    // The result is copied, so all waiters get the same connection or error.
    auto pending = it->second;
    while (!pending->result) co_await pending->done.wait();
    co_return *pending->result;
  }
  auto book = address_book_.find(peer);
  if (book == address_book_.end() || book->second.addresses.empty())
    co_return net_fail(NetErrc::NoAddresses, "no known address for peer " + peer.to_base58());
  // Addresses that worked, in the order kept; then the others, newest first.
  std::vector<Multiaddr> order;
  bool tried_before = false;
  // The list is kept oldest first, so [A, B worked, C, D worked] is tried as B, D, C, A.
  for (const auto& a : book->second.addresses)
    if (a.worked) {
      order.push_back(a.address);
      tried_before = true;
    }
  for (auto it = book->second.addresses.rbegin(); it != book->second.addresses.rend(); ++it)
    if (!it->worked) order.push_back(it->address);
  // Only peers without an address that has worked are limited, so many unknown peers cannot keep
  // the host from reaching known ones.
  if (!tried_before && untried_dials_ >= config_.max_untried_dials)
    co_return net_fail(NetErrc::LimitReached, "too many dials of new peers under way");
  if (!tried_before) ++untried_dials_;

  auto pending = std::make_shared<PendingDial>(executor_);
  // There is no co_await between the search in pending_dials_ and this line, so two callers cannot
  // both start a race for one peer.
  pending_dials_[peer] = pending;
  // The race: each attempt reports to `race`; the first connection wins, later ones close.
  struct Race {
    explicit Race(const executor_type& ex) : signal(ex), stagger(ex), budget(ex) {}
    AsyncSignal signal;
    asio::steady_timer stagger;
    asio::steady_timer budget;
    bool over = false;  // the budget ran out
    std::size_t running = 0;
    std::uint64_t round = 0;  // the stagger timer's, so that a late expiry of an old one counts for nothing
    bool stagger_due = false;
    std::shared_ptr<Connection> winner;
    std::optional<Multiaddr> winning_address;
    std::string errors;
    NetErrc last = NetErrc::Io;
  };
  // Shared with the attempts and the timers, because attempts can still be running after this
  // coroutine has returned.
  auto race = std::make_shared<Race>(executor_);
  // Starts one attempt without waiting for it. `running` goes up before the spawn, so that the
  // loop below already counts it.
  const auto attempt = [self, race, peer](Multiaddr base) {
    ++race->running;
    asio::co_spawn(
        self->executor_,
        [self, race, peer, base]() -> awaitable<void> {
          Multiaddr address = base;
          // With the peer id added, connect expects this very peer at the far end. `base` stays as
          // the address book has it, so that the winner can be found there again.
          if (address.peer_id() != peer) address.push_p2p(peer);
          auto conn = co_await self->connect(address);
          --race->running;
          if (conn && race->over) {
            (*conn)->close();  // the dial was given up
          } else if (conn && !race->winner) {
            race->winner = *conn;
            race->winning_address = base;
          } else if (conn) {
            (*conn)->close();  // another address won meanwhile
          } else {
            if (!race->errors.empty()) race->errors += "; ";
            race->errors += address.to_string() + ": " + conn.error().text();
            race->last = conn.error().code();
          }
          // Notified on failure as well, since the loop may then have to start the next address at
          // once.
          race->signal.notify_all();
        },
        asio::detached);
  };
  // Limits the race as a whole, however many addresses there are; each attempt has its own timeout
  // besides.
  race->budget.expires_after(config_.peer_dial_budget);
  race->budget.async_wait([race](const boost::system::error_code& ec) {
    if (ec) return;
    race->over = true;
    race->signal.notify_all();
  });
  std::size_t next = 0;
  attempt(order[next++]);
  // Runs until there is a winner, the budget is spent, or no attempt is running and no address is
  // left. With a stagger of 200 ms and no answers, A starts at 0, B at 200 and C at 400; if A
  // fails at 50 while it is alone, B starts at 50.
  while (!race->winner && !race->over && (race->running > 0 || next < order.size())) {
    if (race->running == 0) {
      attempt(order[next++]);  // every earlier one failed: no need to wait
      continue;
    }
    race->stagger_due = false;
    if (next < order.size()) {
      race->stagger.expires_after(config_.dial_stagger);
      // A cancelled timer may have its expiry queued already. An expiry armed as round 1 finds the
      // counter at 2 after the wake-up below and is ignored, so it cannot start an address too
      // early.
      race->stagger.async_wait([race, round = ++race->round](const boost::system::error_code& ec) {
        if (ec || round != race->round) return;
        race->stagger_due = true;
        race->signal.notify_all();
      });
    }
    co_await race->signal.wait();
    // Any wake-up ends the current stagger, and the next pass begins a full one. If B started at
    // 200 ms and A fails at 300, C follows at 500 and not at 400.
    ++race->round;
    race->stagger.cancel();
    if (race->stagger_due && !race->winner && !race->over && next < order.size()) attempt(order[next++]);
  }
  race->stagger.cancel();
  race->budget.cancel();
  // Matches the increment above; there is no return between the two, so the count stays right
  // however the race ends.
  if (!tried_before) --untried_dials_;
  if (race->winner) {
    pending->result = race->winner;
    // Looked up again, because the address book may have changed during the race and the earlier
    // iterator may no longer be valid.
    if (auto b = address_book_.find(peer); b != address_book_.end())
      for (auto& a : b->second.addresses)
        if (a.address == *race->winning_address) a.worked = true;
  } else if (race->over) {
    // Attempts still under way end by their own time-out and close what they get.
    pending->result = net_fail(NetErrc::Timeout, "dial " + peer.to_base58() + " gave up after " +
                                                     millis(config_.peer_dial_budget) +
                                                     (race->errors.empty() ? "" : ": " + race->errors));
  } else {
    pending->result = net_fail(race->last, "dial " + peer.to_base58() + " failed: " + race->errors);
  }
  // The order matters: the result is there before the waiters wake, and the entry is gone, so that
  // a caller who comes later starts from the connections and not from this finished dial.
  pending_dials_.erase(peer);
  pending->done.notify_all();
  co_return *pending->result;
}

// Connects first if need be, then negotiates a stream. When only the negotiation fails, the
// connection stays open for later calls.
awaitable<NetResult<std::shared_ptr<Stream>>> Host::open_stream(const PeerId& peer,
                                                                std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto conn = co_await connection_to(peer);
  if (!conn) co_return net_fail(conn.error());
  co_return co_await (*conn)->open_stream(std::move(protocols));
}

// Replaces an earlier handler for the protocol. Streams already handed over stay with the old one,
// while those still negotiating get the one registered when they finish.
void Host::set_stream_handler(const std::string& protocol, StreamHandler handler) {
  handlers_[protocol] = std::move(handler);
}

void Host::remove_stream_handler(const std::string& protocol) { handlers_.erase(protocol); }

std::vector<std::string> Host::protocols() const {
  std::vector<std::string> out;
  for (const auto& [protocol, handler] : handlers_) out.push_back(protocol);
  return out;
}

// Final: nothing sets the flag back, and listen, dial and connect refuse from then on. The flag is
// set before anything is closed, so that accept loops and upgrades woken by the closing see it and
// stop.
void Host::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (auto& l : listeners_) l->close();
  // QUIC connections accepted by a listener send through its socket: close them (their
  // CONNECTION_CLOSE goes out) before the socket.
  for (auto& [id, c] : connections_) c->close();
  for (auto& l : quic_listeners_) l->close();
}

}  // namespace kitewharf::net
