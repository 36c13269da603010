/*
 * Carries sync messages over the networking stack and joins peer discovery and request-response
 * into one event stream. SyncNetCodec reads and writes frames through NetSyncStream, which keeps
 * the stack's last error so that it survives the trip through the sync codec. SyncBehaviour queues
 * events from mDNS and from the protocol separately, then delivers them from a posted drain,
 * discovery first. translate_swarm_event turns such an event into transport events. The queues
 * have no lock of their own, so callbacks and calls must not run at the same time.
 */
#include "sync_transport/sync_behaviour.h"

#include <algorithm>
#include <map>

namespace kitewharf::sync_transport {
namespace {

// Marks an error code as coming from the networking stack, with the NetErrc as its value.
// to_net_error recognises its own codes by this category.
class NetStreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kitewharf.net"; }
  std::string message(int value) const override {
    return std::string(net::net_errc_name(static_cast<net::NetErrc>(value)));
  }
};

// T cannot be deduced and must be named by the caller. The adapter and the callable both live in
// this coroutine's frame, so they stay valid while the read is suspended.
template <class T, class Read>
net::awaitable<net::NetResult<T>> read_with(net::ByteStream& s, Read read) {
  NetSyncStream stream(s);
  auto message = co_await read(stream);
  if (!message) co_return net::net_fail(stream.to_net_error(message.error()));
  co_return std::move(*message);
}

// Takes the body by value, so the coroutine owns the bytes until the peer has taken them.
net::awaitable<net::NetStatus> write_with(net::ByteStream& s, std::vector<std::uint8_t> body) {
  NetSyncStream stream(s);
  auto written = co_await sync::write_sync_frame(stream, body);
  if (!written) co_return net::net_fail(stream.to_net_error(written.error()));
  co_return net::NetStatus{};
}

}  // namespace

const boost::system::error_category& net_stream_category() {
  // Boost compares categories without an id by address, so all codes must refer to this single
  // instance.
  static const NetStreamCategory category;
  return category;
}

// An error code has room for a number and a category only. The full error stays in last_error_,
// where to_net_error finds it again with its text.
sync::StreamErrorCode NetSyncStream::keep(net::NetError error) {
  // The code is read before the move on the next line empties the error.
  const auto code = static_cast<int>(error.code());
  last_error_ = std::move(error);
  return {code, net_stream_category()};
}

sync::awaitable<sync::StreamResult<std::size_t>> NetSyncStream::read_some(std::span<std::uint8_t> out) {
  auto n = co_await stream_->read_some(out);
  if (!n) co_return tl::unexpected(keep(n.error()));
  co_return *n;
}

// Writes everything or fails, so a caller that loops over partial writes is done after one round.
// After a failure the number of bytes already sent is not known.
sync::awaitable<sync::StreamResult<std::size_t>> NetSyncStream::write_some(
    std::span<const std::uint8_t> data) {
  auto written = co_await stream_->write_all(data);
  if (!written) co_return tl::unexpected(keep(written.error()));
  co_return data.size();
}

sync::awaitable<sync::StreamErrorCode> NetSyncStream::reserve(std::size_t bytes) {
  auto reserved = co_await stream_->reserve(bytes);
  if (!reserved) co_return keep(reserved.error());
  co_return sync::StreamErrorCode{};
}

sync::awaitable<sync::StreamErrorCode> NetSyncStream::expect(std::size_t bytes) {
  auto expected = co_await stream_->expect(bytes);
  if (!expected) co_return keep(expected.error());
  co_return sync::StreamErrorCode{};
}

sync::StreamErrorCode NetSyncStream::close_write() {
  auto closed = stream_->close_write();
  if (!closed) return keep(closed.error());
  return {};
}

// Errors found by the frame codec get the matching NetErrc and their own text; errors of the
// stream below are handed back as the stack reported them.
net::NetError NetSyncStream::to_net_error(const sync::SyncStreamError& error) const {
  using Kind = sync::SyncStreamError::Kind;
  switch (error.kind) {
    case Kind::UnexpectedEof:
      return net::NetError(net::NetErrc::UnexpectedEof, error.to_string());
    case Kind::WriteZero:
      return net::NetError(net::NetErrc::WriteZero, error.to_string());
    case Kind::InvalidData:
      return net::NetError(net::NetErrc::InvalidData, error.to_string());
    case Kind::Stream:
      // The category test keeps a stored error from being returned for a code that keep() did not
      // make; such a code becomes Io.
      if (last_error_ && error.stream_error.category() == net_stream_category()) return *last_error_;
      return net::NetError(net::NetErrc::Io, error.to_string());
  }
  return net::NetError(net::NetErrc::Io, error.to_string());
}

net::awaitable<net::NetResult<records::SyncRequest>> SyncNetCodec::read_request(net::ByteStream& s) const {
  return read_with<records::SyncRequest>(
      s, [](sync::SyncStream& stream) { return sync::SyncCodec::read_sync_request(stream); });
}

net::awaitable<net::NetResult<records::SyncRequest>> SyncNetCodec::read_request(net::ByteStream& s,
                                                                                std::size_t max_bytes) const {
  // The smaller value is taken before narrowing to 32 bits. Cast first, a limit of 4294967306
  // would wrap to 10.
  const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(max_bytes, sync::kMaxSyncMessageBytes));
  // This lambda is itself a coroutine and uses its captured limit after a suspension. That works
  // because read_with holds the closure by value for as long as it awaits it.
  return read_with<records::SyncRequest>(
      s, [limit](sync::SyncStream& stream) -> sync::awaitable<sync::SyncStreamResult<records::SyncRequest>> {
        auto body = co_await sync::read_length_prefixed_frame(stream, limit, "message too large");
        if (!body) co_return tl::unexpected(std::move(body).error());
        auto message = records::decode_sync_request(std::span<const std::uint8_t>(*body));
        // A body that does not decode is reported as invalid data, which read_with turns into
        // NetErrc::InvalidData with the decoder's text.
        if (!message)
          co_return tl::unexpected(sync::SyncStreamError::invalid_data(message.error().to_string()));
        co_return std::move(*message);
      });
}

net::awaitable<net::NetResult<records::SyncResponse>> SyncNetCodec::read_response(net::ByteStream& s) const {
  return read_with<records::SyncResponse>(
      s, [](sync::SyncStream& stream) { return sync::SyncCodec::read_sync_response(stream); });
}

net::awaitable<net::NetResult<records::SyncResponse>> SyncNetCodec::read_response(
    net::ByteStream& s, std::size_t max_bytes) const {
  // Clamped like the request's limit, so a caller can lower the protocol's maximum but not raise
  // it.
  const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(max_bytes, sync::kMaxSyncMessageBytes));
  return read_with<records::SyncResponse>(
      s, [limit](sync::SyncStream& stream) -> sync::awaitable<sync::SyncStreamResult<records::SyncResponse>> {
        auto body = co_await sync::read_length_prefixed_frame(stream, limit, "message too large");
        if (!body) co_return tl::unexpected(std::move(body).error());
        auto message = records::decode_sync_response(std::span<const std::uint8_t>(*body));
        if (!message)
          co_return tl::unexpected(sync::SyncStreamError::invalid_data(message.error().to_string()));
        co_return std::move(*message);
      });
}

// The frame only: the request-response layer ends the write side after it.
net::awaitable<net::NetStatus> SyncNetCodec::write_request(net::ByteStream& s, Request r) const {
  co_return co_await write_with(s, records::write_sync_request(r));
}

net::awaitable<net::NetStatus> SyncNetCodec::write_response(net::ByteStream& s, Response r) const {
  auto body = records::write_sync_response(r);
  r = Response{};  // the frame is what waits for the peer; the answer is not held twice
  co_return co_await write_with(s, std::move(body));
}

std::size_t SyncNetCodec::response_bytes(const Response& r) const {
  // A byte field is written as an array of integers: a head of at most 9 bytes, then one byte
  // for each value below 24 and two for the others. The fixed part (the 4-byte length, the
  // map head, its keys, the ids, flags and cursor) stays well under kFixed.
  constexpr std::size_t kHead = 9;
  constexpr std::size_t kFixed = 512;
  // For the bytes 1, 24 and 200 this gives 9 + 3 + 2 = 14, as two of them are 24 or more.
  const auto field = [](const std::vector<std::uint8_t>& v) {
    return kHead + v.size() + static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](std::uint8_t b) {
             return b >= 24;
           }));
  };
  // With that field as version vector, four empty lists and no optional parts, the total is 512 +
  // 14 + 4 * 9 = 562.
  std::size_t n = kFixed + field(r.version_vector);
  for (const auto* list : {&r.ops, &r.checkpoints, &r.approvals, &r.audits}) {
    n += kHead;
    for (const auto& item : *list) n += field(item);
  }
  if (r.snapshot) n += field(*r.snapshot);
  if (r.checkpoint_tip) n += field(*r.checkpoint_tip);
  if (r.error) n += kHead + r.error->size();
  return n;
}

// Expired addresses give one event each, while discovered ones are grouped into one event per
// peer. Protocol events other than the three handled below give an empty list.
std::vector<SyncTransportEvent> translate_swarm_event(SyncBehaviourEvent event) {
  std::vector<SyncTransportEvent> out;
  if (auto* mdns = std::get_if<net::MdnsEvent>(&event)) {
    if (mdns->kind == net::MdnsEvent::Kind::Expired) {
      for (auto& [peer, address] : mdns->peers) out.emplace_back(transport_event::Expired{peer, address});
      return out;
    }
    std::map<net::PeerId, std::size_t> index;  // peer -> its event in `out`
    for (auto& [peer, address] : mdns->peers) {
      // out.size() is the position the new event is about to take. Positions are kept instead of
      // references because growing the vector may move its elements. Addresses A/a1, B/b1, A/a2
      // give A with a1 and a2, then B with b1.
      auto [it, fresh] = index.try_emplace(peer, out.size());
      if (fresh) out.emplace_back(transport_event::Discovered{peer, {}});
      std::get<transport_event::Discovered>(out[it->second]).addresses.push_back(std::move(address));
    }
    return out;
  }
  auto& rr = std::get<SyncRequestResponse::Event>(event);
  if (auto* r = std::get_if<SyncRequestResponse::RequestReceived>(&rr)) {
    out.emplace_back(transport_event::Request{r->peer, std::move(r->request), std::move(r->channel)});
  } else if (auto* got = std::get_if<SyncRequestResponse::ResponseReceived>(&rr)) {
    out.emplace_back(transport_event::Response{got->peer, std::move(got->response)});
  } else if (auto* f = std::get_if<SyncRequestResponse::OutboundFailure>(&rr)) {
    out.emplace_back(transport_event::OutboundFailure{f->peer, f->error.text()});
  }
  return out;
}

// Starts one discovery instance per interface, then the protocol. The callbacks hold weak
// pointers, because the behaviour owns the objects that hold them and strong ones would form a
// cycle that is never freed. If one interface fails, the whole creation fails.
net::NetResult<std::shared_ptr<SyncBehaviour>> SyncBehaviour::create(std::shared_ptr<net::Host> host,
                                                                     SyncBehaviourConfig config,
                                                                     EventHandler on_event) {
  std::shared_ptr<SyncBehaviour> self(new SyncBehaviour(std::move(host), std::move(on_event)));
  std::weak_ptr<SyncBehaviour> weak = self;
  const auto ex = self->host_->executor();
  for (const auto& ip : config.mdns_interfaces) {
    net::MdnsConfig mdns_config;
    mdns_config.ttl = config.mdns_ttl;
    mdns_config.query_interval = config.mdns_query_interval;
    mdns_config.interface_ip = ip;
    // Each instance learns the addresses of the other interfaces: with A, B and C configured, the
    // one on B is given A and C.
    for (const auto& other : config.mdns_interfaces)
      if (other != ip) mdns_config.other_interface_ips.push_back(other);
    auto mdns = net::MdnsDiscovery::start(
        ex, self->host_->local_peer_id(),
        [weak_host = std::weak_ptr<net::Host>(self->host_)] {
          // Addresses are looked up when asked for, so later listeners are included; once the host
          // is gone the list is empty.
          auto h = weak_host.lock();
          return h ? h->listen_addresses() : std::vector<net::Multiaddr>{};
        },
        mdns_config,
        [weak](const net::MdnsEvent& e) {
          if (auto s = weak.lock()) s->enqueue(true, SyncBehaviourEvent(e));
        });
    if (!mdns) {
      // Stops the instances started so far. The protocol does not exist yet at this point, which
      // is why stop() tests rr_.
      self->stop();
      return net::net_fail(mdns.error());
    }
    self->mdns_.push_back(std::move(*mdns));
  }
  self->rr_ = SyncRequestResponse::create(self->host_, {std::string(kSyncProtocol)}, SyncNetCodec{},
                                          config.request_response, [weak](SyncRequestResponse::Event e) {
                                            if (auto s = weak.lock()) s->enqueue(false, std::move(e));
                                          });
  return self;
}

SyncBehaviour::~SyncBehaviour() { stop(); }

// Can be called repeatedly, also from within an event handler. The flag is set first, so events
// raised while the parts shut down are dropped by enqueue, and what was still queued is discarded
// undelivered.
void SyncBehaviour::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& m : mdns_) m->stop();
  if (rr_) rr_->close();
  mdns_events_.clear();
  rr_events_.clear();
}

// One interface that still knows the peer is enough; after stop() the answer is false.
bool SyncBehaviour::discovery_holds(const net::PeerId& peer) const {
  if (stopped_) return false;
  return std::any_of(mdns_.begin(), mdns_.end(), [&](const auto& m) { return m->holds(peer); });
}

// A peer seen on several interfaces may have the same address more than once. The first occurrence
// stays, in the order of the interfaces.
std::vector<net::Multiaddr> SyncBehaviour::discovered_addresses(const net::PeerId& peer) const {
  std::vector<net::Multiaddr> out;
  if (stopped_) return out;
  for (const auto& m : mdns_) {
    for (auto& a : m->addresses_of(peer)) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  return out;
}

void SyncBehaviour::protect_peer(const net::PeerId& peer) {
  for (auto& m : mdns_) m->protect(peer);
}

void SyncBehaviour::confirm_address(const net::PeerId& peer, const net::Multiaddr& address) {
  for (auto& m : mdns_) m->confirm(peer, address);
}

// Delivery is always posted, so the handler never runs inside the callback that raised the event.
// One pending drain serves all events queued before it runs, and its weak pointer does not keep
// the behaviour alive.
void SyncBehaviour::enqueue(bool from_mdns, SyncBehaviourEvent event) {
  if (stopped_) return;
  (from_mdns ? mdns_events_ : rr_events_).push_back(std::move(event));
  if (drain_posted_) return;
  drain_posted_ = true;
  net::asio::post(host_->executor(), [weak = weak_from_this()] {
    // The locked pointer holds the object through the whole drain, even if a handler releases the
    // last other owner.
    if (auto s = weak.lock()) s->drain();
  });
}

void SyncBehaviour::drain() {
  // Cleared before the loop, so an event queued by a handler posts another drain. This loop may
  // well take that event first, and the later drain then finds nothing.
  drain_posted_ = false;
  while (!stopped_) {
    // The queue is chosen anew for each event, so a discovery that arrives during a handler goes
    // ahead of protocol events already waiting. Order within each queue is kept.
    auto& queue = !mdns_events_.empty() ? mdns_events_ : rr_events_;
    if (queue.empty()) return;
    // The event leaves the queue before the handler runs, because the handler may add events or
    // call stop(), which clears both queues.
    auto event = std::move(queue.front());
    queue.pop_front();
    if (on_event_) on_event_(std::move(event));
  }
}

void SyncBehaviour::add_peer_addresses(const net::PeerId& peer,
                                       const std::vector<net::Multiaddr>& addresses) {
  for (const auto& a : addresses) host_->add_address(peer, a);
}

// Relies on rr_, which create() sets before it hands the object out.
net::RequestId SyncBehaviour::send_sync_request(const net::PeerId& peer, records::SyncRequest request) {
  return rr_->send_request(peer, std::move(request));
}

std::optional<records::SyncResponse> SyncBehaviour::send_sync_response(SyncResponseChannel channel,
                                                                       records::SyncResponse response) {
  return rr_->send_response(std::move(channel), std::move(response));
}

void add_peer_addresses(SyncBehaviour& behaviour, const net::PeerId& peer,
                        const std::vector<net::Multiaddr>& addresses) {
  behaviour.add_peer_addresses(peer, addresses);
}

net::RequestId send_sync_request(SyncBehaviour& behaviour, const net::PeerId& peer,
                                 records::SyncRequest request) {
  return behaviour.send_sync_request(peer, std::move(request));
}

std::optional<records::SyncResponse> send_sync_response(SyncBehaviour& behaviour, SyncResponseChannel channel,
                                                        records::SyncResponse response) {
  return behaviour.send_sync_response(std::move(channel), std::move(response));
}

}  // namespace kitewharf::sync_transport
