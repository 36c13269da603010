#pragma once
// The network side of peer-to-peer sync on a net::Host: `SyncBehaviour` joins multicast-DNS
// discovery and the request-response protocol "/kitewharf/sync/3.0.0" (one SyncRequest and
// one SyncResponse per stream, framed by core's SyncCodec), and hands the daemon its events
// in the flat form `SyncTransportEvent`.
//
//   auto behaviour = SyncBehaviour::create(host, {.mdns_interfaces = {"192.168.1.20"}},
//                                          [&](SyncBehaviourEvent e) {
//                                            for (auto& t : translate_swarm_event(std::move(e))) ...
//                                          });
//   add_peer_addresses(**behaviour, peer, addresses);   // on Discovered
//   auto id = send_sync_request(**behaviour, peer, request);
//   send_sync_response(**behaviour, std::move(channel), response);  // on Request
//
// Design:
//  1. Two parts, in this order: the multicast-DNS part (one MdnsDiscovery per configured
//     IPv4 interface; none configured, no discovery, as on loopback) and the request-response
//     part (net::RequestResponse with SyncNetCodec). Both run on the host's executor.
//  2. Events of both parts are queued and delivered one at a time from a posted drain, never
//     inside a call of the caller's own; whenever both parts have events ready the
//     multicast-DNS part's go first.
//  3. Per-connection work (request streams, their slots and time-outs) is the
//     request-response part's alone. Addresses of a peer (add_peer_addresses) go to the
//     host's address book, which the request-response part dials through; the multicast-DNS
//     part keeps no per-peer addresses of its own to dial.
//  4. Stopping (stop(), or dropping the behaviour): discovery stops and the protocol is no
//     longer served; events not yet delivered are dropped.
//
// Stream adapter: `NetSyncStream` presents any net::ByteStream (a negotiated Yamux stream)
// as core's sync::SyncStream, keeping the stack's own error so that failures reach the
// daemon with the stack's text rather than a bare code.
//
// Thread-safety: as net::Host, its executor's thread only. Secrets: none; messages carry
// signed ciphertext and public records.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/sync_messages.h"
#include "core/sync/sync_codec.h"
#include "core/sync/sync_stream.h"
#include "net/host.h"
#include "net/mdns.h"
#include "net/request_response.h"

namespace kitewharf::sync_transport {

inline constexpr std::string_view kSyncProtocol = "/kitewharf/sync/3.0.0";

// The error category of stream errors that came from the stack; values are net::NetErrc.
[[nodiscard]] const boost::system::error_category& net_stream_category();

// A net::ByteStream as a sync::SyncStream, for the sync and the pairing codecs. The stream must
// outlive the adapter. Reads, the reader's reservations, the declared length of a message
// (expect: a budgeted stream's turn) and the end of writing pass through; a write hands over
// the whole span (write_all) and reports all of it taken. A failure of the stream becomes an error code of
// net_stream_category(), and the NetError itself is kept for to_net_error().
class NetSyncStream final : public sync::SyncStream {
 public:
  explicit NetSyncStream(net::ByteStream& stream) : stream_(&stream) {}

  sync::awaitable<sync::StreamResult<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  sync::awaitable<sync::StreamResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override;
  sync::StreamErrorCode close_write() override;
  sync::awaitable<sync::StreamErrorCode> reserve(std::size_t bytes) override;
  sync::awaitable<sync::StreamErrorCode> expect(std::size_t bytes) override;

  // A codec error as the stack's error: a stream failure gives the stack's own error back;
  // UnexpectedEof "unexpected end of file", WriteZero "write zero", InvalidData its text.
  [[nodiscard]] net::NetError to_net_error(const sync::SyncStreamError& error) const;

 private:
  sync::StreamErrorCode keep(net::NetError error);
  net::ByteStream* stream_;
  std::optional<net::NetError> last_error_;
};

// The request-response codec of "/kitewharf/sync/3.0.0": SyncCodec over NetSyncStream.
// Errors: those of SyncCodec (a frame over 64 MiB: InvalidData "message too large: N >
// 67108864"; a body that does not decode: InvalidData with the reader's text; UnexpectedEof;
// the stream's own errors).
struct SyncNetCodec {
  using Request = records::SyncRequest;
  using Response = records::SyncResponse;
  [[nodiscard]] net::awaitable<net::NetResult<Request>> read_request(net::ByteStream& s) const;
  // The same with a lower limit (a stranger's request): a declared length above `max_bytes` is
  // refused after the 4 length bytes alone (InvalidData "message too large: N > max_bytes").
  [[nodiscard]] net::awaitable<net::NetResult<Request>> read_request(net::ByteStream& s,
                                                                     std::size_t max_bytes) const;
  [[nodiscard]] net::awaitable<net::NetResult<Response>> read_response(net::ByteStream& s) const;
  // The same with a lower limit (an answer from a peer not known as a device of the vault).
  [[nodiscard]] net::awaitable<net::NetResult<Response>> read_response(net::ByteStream& s,
                                                                       std::size_t max_bytes) const;
  [[nodiscard]] net::awaitable<net::NetStatus> write_request(net::ByteStream& s, Request r) const;
  [[nodiscard]] net::awaitable<net::NetStatus> write_response(net::ByteStream& s, Response r) const;
  // At least the bytes of the answer's frame (at most 512 more), without encoding it: what the
  // request-response layer charges to its answer budgets. Only the encoded frame is kept while the peer reads
  // (write_response frees the answer once encoded), so this is what an answer holds.
  [[nodiscard]] std::size_t response_bytes(const Response& r) const;
};

using SyncRequestResponse = net::RequestResponse<SyncNetCodec>;
using SyncResponseChannel = SyncRequestResponse::ResponseChannel;

struct SyncBehaviourConfig {
  // Discovery on each of these IPv4 interface addresses (none: no discovery). The daemon's
  // settings: a record lifetime of 15 s and a query every 5 s; IPv4 only.
  std::vector<std::string> mdns_interfaces;
  std::chrono::seconds mdns_ttl{15};
  std::chrono::milliseconds mdns_query_interval{5'000};
  // The daemon's settings: a request time-out of 60 s, at most 100 concurrent streams per
  // connection.
  net::RequestResponseConfig request_response{};
};

// The behaviour's own event: one of the multicast-DNS part (peers discovered or expired, as
// (peer, address) pairs) or one of the request-response part.
using SyncBehaviourEvent = std::variant<net::MdnsEvent, SyncRequestResponse::Event>;

namespace transport_event {
// A peer that multicast DNS reported, with all its reported addresses in order.
struct Discovered {
  net::PeerId peer;
  std::vector<net::Multiaddr> addresses;
};
// One expired (peer, address) pair of multicast DNS: its lifetime ended, or the discovery's
// bounds pushed it out.
struct Expired {
  net::PeerId peer;
  net::Multiaddr address;
};
// A request of a peer, to be answered through `channel` (send_sync_response).
struct Request {
  net::PeerId peer;
  records::SyncRequest request;
  SyncResponseChannel channel;
};
struct Response {
  net::PeerId peer;
  records::SyncResponse response;
};
// One of our requests failed (time-out, connection closed, unsupported protocol, dial or
// codec error); `error` is the stack's display text.
struct OutboundFailure {
  net::PeerId peer;
  std::string error;
};
}  // namespace transport_event

using SyncTransportEvent =
    std::variant<transport_event::Discovered, transport_event::Expired, transport_event::Request,
                 transport_event::Response, transport_event::OutboundFailure>;

// The flat events of one behaviour event: peers discovered give one Discovered per distinct
// peer (peers in order of first appearance, each with its addresses in order); peers expired
// one Expired per pair; a received request one Request; a received response one Response; an
// outbound failure one OutboundFailure; an inbound failure or a sent response none.
[[nodiscard]] std::vector<SyncTransportEvent> translate_swarm_event(SyncBehaviourEvent event);

class SyncBehaviour : public std::enable_shared_from_this<SyncBehaviour> {
 public:
  using EventHandler = std::function<void(SyncBehaviourEvent)>;

  // Serves "/kitewharf/sync/3.0.0" on `host` and starts discovery on each configured
  // interface, advertising the host's listen addresses. Errors: those of
  // net::MdnsDiscovery::start (Io, InvalidData), naming the interface; nothing is left
  // running then.
  [[nodiscard]] static net::NetResult<std::shared_ptr<SyncBehaviour>> create(std::shared_ptr<net::Host> host,
                                                                             SyncBehaviourConfig config,
                                                                             EventHandler on_event);
  ~SyncBehaviour();
  SyncBehaviour(const SyncBehaviour&) = delete;
  SyncBehaviour& operator=(const SyncBehaviour&) = delete;

  // See the free functions below.
  void add_peer_addresses(const net::PeerId& peer, const std::vector<net::Multiaddr>& addresses);
  net::RequestId send_sync_request(const net::PeerId& peer, records::SyncRequest request);
  [[nodiscard]] std::optional<records::SyncResponse> send_sync_response(SyncResponseChannel channel,
                                                                        records::SyncResponse response);

  // Stops discovery and serving; idempotent.
  void stop();

  // What the multicast-DNS part keeps now, over all its interfaces: whether it holds `peer`,
  // and the addresses it holds for it (each interface's table in its order: confirmed ones
  // first, then each sender's in turn), so that a user of its events can check itself against
  // the tables and dial in that order. Nothing after stop().
  [[nodiscard]] bool discovery_holds(const net::PeerId& peer) const;
  [[nodiscard]] std::vector<net::Multiaddr> discovered_addresses(const net::PeerId& peer) const;
  // Keeps a peer verified as one of ours from being pushed out of the discovery tables by
  // other peers' answers (net/mdns_table.h); its records still expire with their lifetime.
  void protect_peer(const net::PeerId& peer);
  // A dial of `address` reached `peer` (its key proven by the handshake): the tables keep that
  // address against other answers until its lifetime ends (net/mdns_table.h, confirm).
  void confirm_address(const net::PeerId& peer, const net::Multiaddr& address);

  [[nodiscard]] const std::shared_ptr<net::Host>& host() const { return host_; }

 private:
  SyncBehaviour(std::shared_ptr<net::Host> host, EventHandler on_event)
      : host_(std::move(host)), on_event_(std::move(on_event)) {}
  void enqueue(bool from_mdns, SyncBehaviourEvent event);
  void drain();

  std::shared_ptr<net::Host> host_;
  EventHandler on_event_;
  std::vector<std::shared_ptr<net::MdnsDiscovery>> mdns_;
  std::shared_ptr<SyncRequestResponse> rr_;
  std::deque<SyncBehaviourEvent> mdns_events_;
  std::deque<SyncBehaviourEvent> rr_events_;
  bool drain_posted_ = false;
  bool stopped_ = false;
};

// Tells the behaviour that `peer` can be reached at each of `addresses`, so that later
// requests to it dial them (a /p2p/ component is added where the address has none).
void add_peer_addresses(SyncBehaviour& behaviour, const net::PeerId& peer,
                        const std::vector<net::Multiaddr>& addresses);
// Queues a request (dialing the peer's known addresses when not connected); its outcome
// arrives as Response or OutboundFailure. Gives the request's id.
net::RequestId send_sync_request(SyncBehaviour& behaviour, const net::PeerId& peer,
                                 records::SyncRequest request);
// Answers a received request. Gives the response back when the channel is no longer open
// (the peer went away, the request timed out, or it was answered already); the caller drops it.
[[nodiscard]] std::optional<records::SyncResponse> send_sync_response(SyncBehaviour& behaviour,
                                                                      SyncResponseChannel channel,
                                                                      records::SyncResponse response);

}  // namespace kitewharf::sync_transport
