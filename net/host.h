#pragma once
// The peer-to-peer node: one identity, TCP, WebSocket (/tcp/P/ws) and QUIC (/udp/P/quic-v1) listeners,
// connections to other peers (Noise + Yamux over TCP and WebSocket; QUIC secures and multiplexes itself),
// protocol handlers for inbound streams, and connection events. The sync transport and the pairing driver sit
// on this and on request_response.h.
//
//   auto host = Host::create(io.get_executor(), Ed25519Keypair::from_seed(seed), {});
//   auto addr = host->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));   // bound address
//   host->set_stream_handler("/my/1.0.0", [](std::shared_ptr<Stream> s) { ... });
//   auto conn = co_await host->connect(*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001/p2p/12D3..."));
//   auto stream = co_await host->open_stream(peer, {"/my/1.0.0"});
//
// Connections: a dial resolves, connects and upgrades within `upgrade_timeout` (10 s) or is
// abandoned; a /p2p/ component makes the handshake check the remote peer id. A connection over
// which no byte moved for `idle_timeout` (30 s) is closed, whatever its streams' states, unless
// it is in use: a read of it waited for room in this host's budget within the last half idle
// time (keep_in_use()). Such a connection is pinged once no byte moved for half the idle time,
// so that neither end takes it for idle while its request or answer waits (the ping moves bytes
// both ways; QUIC has no such ping). One whose peer sent Go Away is closed once its streams are
// done. A write that does not finish
// within `write_timeout` (10 s) ends its connection. Inbound streams negotiate their protocol
// within `negotiation_timeout` against the registered handlers ("na" for others).
//
// Inbound limits (`ConnectionLimits`; outbound connections are this host's own choice and
// are not capped): accepted sockets still in their upgrade are capped in total and per remote
// IP address; a newcomer over a cap closes the oldest such socket of its address (or of all,
// for the total cap), so silent sockets cannot lock honest peers out. Upgraded inbound
// connections are capped likewise; a newcomer over a cap prunes the connection of its address
// (or of all) that has been quiet longest, if that one has been quiet for at least
// `min_quiet_to_prune`; otherwise the newcomer is refused (IncomingConnectionError,
// LimitReached).
//
// Memory (heap, measured by the hostile-peer tests): about 10 KB per socket in its upgrade and
// 70 KB per idle upgraded connection (the Noise reader's buffer of one largest message); a
// connection whose peer stops reading holds at most a few MiB of queued output (the Yamux send
// backlog and owed-reply allowance, the batch being written) until the write time-out.
// What peers send that waits to be read, the receive buffers of every connection's streams
// (Yamux and QUIC), counts in a host-wide budget of its own (receive_bytes(), charged to the
// connection's peer by capacity, and given back as buffers drain or go). Yamux grants window
// credit only for room the budget reserved, so a stream that was granted credit waits for room
// rather than being reset, and grows a stream's window only within its peer's share (from free
// room, as if one peer more held bytes), so that a fast reader does not take its connection past
// the share, where the next peer's charge would close it; bytes of a stream's starting window that the budget
// refuses, and a QUIC buffer it refuses, reset their stream; a connection whose holding fair sharing takes is
// closed. When a budget reaches half its total, and as the budgets give bytes back (each half of
// a total, and the fall to a tenth), the host trims the heap (memory_relief(), which from the
// first pressure on also maps large buffers apart from it), so that what an attack made it
// hold does not stay resident during or after it.
//
// Events (subscribe()): Connected, Disconnected (with the cause), OutgoingConnectionError,
// IncomingConnectionError, NewListenAddr. They are posted to the io_context, never delivered
// inside a call of the subscriber's own.
//
// Thread-safety: a Host and everything it hands out (connections, streams) belong to the
// thread that runs the executor's io_context, which must be run by one thread only. Call
// every member from that thread (from a handler, a coroutine, or via asio::post to
// executor()). No global state: any number of hosts may run in one process.
// Secrets: the identity key pair is held for the host's life and never leaves it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "net/asio.h"
#include "net/byte_budget.h"
#include "net/byte_stream.h"
#include "net/identity.h"
#include "net/memory_relief.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"
#include "net/quic_transport.h"
#include "net/stream_muxer.h"
#include "net/tcp_transport.h"
#include "net/transport.h"
#include "net/upgrader.h"
#include "net/yamux_connection.h"

namespace kitewharf::net {

using ConnectionId = std::uint64_t;

struct ConnectionLimits {
  std::size_t max_pending = 64;  // inbound sockets still upgrading
  std::size_t max_pending_per_ip = 16;
  std::size_t max_inbound = 128;  // upgraded inbound connections
  std::size_t max_inbound_per_ip = 32;
  std::chrono::milliseconds min_quiet_to_prune{1'000};
};

struct HostConfig {
  std::chrono::milliseconds upgrade_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds negotiation_timeout{10'000};
  std::chrono::milliseconds write_timeout{10'000};
  ConnectionLimits limits;
  YamuxConfig yamux;
  TcpConfig tcp;
  QuicConfig quic;  // its handshake time-out is upgrade_timeout
  // Address book (add_address): addresses kept per peer, and peers kept.
  std::size_t max_addresses_per_peer = 8;
  std::size_t max_known_peers = 256;
  // A dial of a peer (connection_to) tries its addresses that worked before first, then the
  // others newest first; while earlier ones are still pending, the next starts after
  // `dial_stagger`, and the first to connect wins.
  std::chrono::milliseconds dial_stagger{250};
  // The whole dial of a peer (every address of it) ends after this, whatever each address's
  // own upgrade time-out: junk addresses cannot make it last longer.
  std::chrono::milliseconds peer_dial_budget{15'000};
  // Dials under way at once of peers none of whose addresses has worked yet.
  std::size_t max_untried_dials = 16;
  // What peers may make this host hold, over every connection, peer and protocol together:
  // request bodies read and not yet answered, answers to this host's own requests being read
  // and answers being written (held_bytes()).
  // Above the largest single message (64 MiB), so one always fits.
  std::size_t max_held_bytes = std::size_t{80} << 20;
  // What the receive buffers of every connection's streams may hold together, bytes that
  // arrived and wait for their reader (receive_bytes()): the rest of memory that peers' input
  // can make the host hold, beside max_held_bytes. Twice the largest stream window (16 MiB):
  // messages that wait for room to begin keep what their streams buffered, so that a larger
  // total let a crowd push resident memory past what the two budgets are meant to bound.
  std::size_t max_receive_bytes = std::size_t{32} << 20;
  // Test hook: the key that signs this host's QUIC certificate extension (a dishonest peer).
  // Null: the identity key.
  std::shared_ptr<const Ed25519Keypair> quic_extension_signer_for_testing;
  // Test hook: the Noise payload this host sends (a dishonest peer's signature). Empty: signed
  // with the identity key.
  NoisePayloadBuilder noise_payload_for_testing;
};

struct ConnectionInfo {
  ConnectionId id = 0;
  PeerId peer;
  Endpoint endpoint = Endpoint::Dialer;
  Multiaddr remote_address;
};

namespace host_event {
struct Connected {
  ConnectionInfo connection;
};
struct Disconnected {
  ConnectionInfo connection;
  NetError cause;
};
struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  Multiaddr address;
  NetError error;
};
struct IncomingConnectionError {
  Multiaddr remote_address;
  NetError error;
};
struct NewListenAddr {
  Multiaddr address;
};
}  // namespace host_event

using HostEvent =
    std::variant<host_event::Connected, host_event::Disconnected, host_event::OutgoingConnectionError,
                 host_event::IncomingConnectionError, host_event::NewListenAddr>;

// A negotiated stream: the Yamux or QUIC stream with its protocol and connection.
class Stream final : public ByteStream {
 public:
  Stream(std::shared_ptr<MuxedStream> inner, std::string protocol, ConnectionInfo connection)
      : inner_(std::move(inner)), protocol_(std::move(protocol)), connection_(std::move(connection)) {}

  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    return inner_->read_some(out);
  }
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override {
    return inner_->write_all(data);
  }
  NetStatus close_write() override { return inner_->close_write(); }
  void close() override { inner_->close(); }
  void reset() { inner_->close(); }
  // True while writes can still succeed (not reset, not closed for writing, connection up).
  [[nodiscard]] bool writable() const { return inner_->writable(); }
  // True when a read would complete without waiting (MuxedStream::read_ready).
  [[nodiscard]] bool read_ready() const { return inner_->read_ready(); }
  // True while the peer waits on this side to send more (MuxedStream::receive_held_back).
  [[nodiscard]] bool receive_held_back() const { return inner_->receive_held_back(); }

  [[nodiscard]] const std::string& protocol() const { return protocol_; }
  [[nodiscard]] const PeerId& remote_peer() const { return connection_.peer; }
  [[nodiscard]] const ConnectionInfo& connection() const { return connection_; }

 private:
  std::shared_ptr<MuxedStream> inner_;
  std::string protocol_;
  ConnectionInfo connection_;
};

using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;
class Host;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::weak_ptr<Host> host, ConnectionInfo info, std::shared_ptr<StreamMuxer> muxer,
             std::chrono::milliseconds negotiation_timeout);

  [[nodiscard]] const ConnectionInfo& info() const { return info_; }
  [[nodiscard]] bool accepts_new_streams() const { return muxer_->accepts_new_streams(); }
  [[nodiscard]] std::size_t stream_count() const { return muxer_->stream_count(); }
  [[nodiscard]] bool is_open() const { return muxer_->is_open(); }
  // When bytes last moved over the connection.
  [[nodiscard]] std::chrono::steady_clock::time_point last_activity() const {
    return muxer_->last_activity();
  }
  // Opens a stream and negotiates the first of `protocols` the peer accepts.
  // Errors: UnsupportedProtocol, Timeout (negotiation), as YamuxSession::open_stream, stream
  // errors.
  [[nodiscard]] awaitable<NetResult<std::shared_ptr<Stream>>> open_stream(std::vector<std::string> protocols);
  // The multiplexer's own ping (Yamux). Errors: as StreamMuxer::ping (UnsupportedProtocol on QUIC).
  [[nodiscard]] awaitable<NetResult<std::chrono::nanoseconds>> ping() { return muxer_->ping(); }
  void close() { muxer_->close(); }

 private:
  friend class Host;
  std::weak_ptr<Host> host_;
  ConnectionInfo info_;
  std::shared_ptr<StreamMuxer> muxer_;
  std::chrono::milliseconds negotiation_timeout_;
  std::unique_ptr<asio::steady_timer> idle_timer_;
  std::chrono::steady_clock::time_point waited_at_{};  // when a read of it last waited for room
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  using SubscriptionId = std::uint64_t;

  [[nodiscard]] static std::shared_ptr<Host> create(executor_type ex, Ed25519Keypair identity,
                                                    HostConfig config = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  [[nodiscard]] const PeerId& local_peer_id() const { return local_peer_; }
  [[nodiscard]] const executor_type& executor() const { return executor_; }
  [[nodiscard]] const Ed25519PublicKey& public_key() const { return identity_.public_key(); }
  [[nodiscard]] const HostConfig& config() const { return config_; }
  // The host-wide budget of `max_held_bytes`, shared fairly between peers (byte_budget.h);
  // request-response charges it.
  [[nodiscard]] const std::shared_ptr<ByteBudget>& held_bytes() const { return held_bytes_; }
  // The host-wide budget of `max_receive_bytes`: what the streams' receive buffers hold, by
  // capacity, over every connection (shared fairly between peers the same way).
  [[nodiscard]] const std::shared_ptr<ByteBudget>& receive_bytes() const { return receive_bytes_; }
  // Trims the heap as the budgets give bytes back (host.cpp, memory_relief.h).
  [[nodiscard]] const MemoryRelief& memory_relief() const { return *relief_; }

  // Binds at once and accepts in the background; gives the bound address (port 0 replaced).
  // TCP for <ip>/tcp/P, WebSocket for <ip>/tcp/P/ws, QUIC for <ip>/udp/P/quic-v1. Asked for the other one of
  // a port P (not 0) it already listens on, it serves both on that one socket (shared_port_listener.h); asked
  // for the same one twice, it fails with Io "listen on {address}: already listening there". Errors:
  // UnsupportedTransport, InvalidData, Io, Shutdown.
  [[nodiscard]] NetResult<Multiaddr> listen(const Multiaddr& address);
  [[nodiscard]] std::vector<Multiaddr> listen_addresses() const;

  // Starts dialing in the background; the outcome arrives as Connected or
  // OutgoingConnectionError. Refused at once (error): an address this stack cannot dial
  // (UnsupportedTransport), this host's own peer id (InvalidData), Shutdown.
  [[nodiscard]] NetStatus dial(const Multiaddr& address);
  // Dials and waits for the upgraded connection. Errors: those of dial(), Io, Timeout,
  // HandshakeFailed, PeerIdMismatch, UnsupportedProtocol.
  [[nodiscard]] awaitable<NetResult<std::shared_ptr<Connection>>> connect(const Multiaddr& address);

  // Remembers an address of `peer` for later dials by connection_to/open_stream. At most
  // `max_addresses_per_peer` are kept per peer: a newcomer over it replaces the oldest one
  // that never worked (else the oldest). At most `max_known_peers` peers are kept: a new one
  // over it replaces the peer added longest ago that has no connection.
  void add_address(const PeerId& peer, const Multiaddr& address);
  // A live connection to `peer`, or a new one dialed through its known addresses (parallel
  // callers share one dial) in the order and with the stagger of HostConfig, so that junk
  // addresses cannot hold a peer's real one back, and within `peer_dial_budget` in all.
  // Errors: NoAddresses, LimitReached (too many dials of untried peers under way), Timeout (the
  // budget ran out; attempts still under way are abandoned), the dial errors (texts of every
  // address).
  [[nodiscard]] awaitable<NetResult<std::shared_ptr<Connection>>> connection_to(const PeerId& peer);
  [[nodiscard]] awaitable<NetResult<std::shared_ptr<Stream>>> open_stream(const PeerId& peer,
                                                                          std::vector<std::string> protocols);
  [[nodiscard]] bool is_connected(const PeerId& peer) const;
  [[nodiscard]] std::vector<std::shared_ptr<Connection>> connections() const;
  void disconnect(const PeerId& peer);
  // A read of the connection waits for room in this host's budget (request_response.h calls it
  // at each wait): the connection is in use, and is kept past its idle time (see Connections).
  void keep_in_use(ConnectionId id);

  // Inbound streams that negotiate `protocol` go to `handler` (replacing an earlier one).
  void set_stream_handler(const std::string& protocol, StreamHandler handler);
  void remove_stream_handler(const std::string& protocol);
  // The protocols that have a handler, sorted (what identify advertises).
  [[nodiscard]] std::vector<std::string> protocols() const;

  SubscriptionId subscribe(std::function<void(const HostEvent&)> handler);
  void unsubscribe(SubscriptionId id);

  // Closes listeners and connections; later calls fail with Shutdown. Idempotent.
  void shutdown();
  [[nodiscard]] bool is_shut_down() const { return shut_down_; }

 private:
  Host(executor_type ex, Ed25519Keypair identity, HostConfig config);

  struct PendingDial;
  // An accepted socket in its upgrade, of any transport.
  struct PendingInbound {
    std::string ip;
    std::weak_ptr<ByteStream> raw;
  };
  awaitable<void> accept_loop(std::shared_ptr<Listener> listener);
  awaitable<void> quic_accept_loop(std::shared_ptr<QuicListener> listener);
  // The certificate and credentials of this host's QUIC connections, made on first use.
  [[nodiscard]] NetResult<std::shared_ptr<QuicTls>> quic_tls();
  // Files a secured, multiplexed connection (after the self and inbound-limit checks). A
  // connection of this host's own peer id is refused unless `own_id_elsewhere` (its remote end
  // is another host: see both_ends_here).
  [[nodiscard]] NetResult<std::shared_ptr<Connection>> adopt(std::shared_ptr<StreamMuxer> muxer,
                                                             PeerId remote, Endpoint endpoint,
                                                             Multiaddr remote_address,
                                                             bool own_id_elsewhere = false);
  // Whether `raw`, upgraded as `endpoint`, is a connection of this host to itself: its local end
  // is the remote end of a socket this host accepted (or the other way round). Copies of one
  // vault folder on two hosts share a peer id, so the id alone does not tell. An end the
  // transport does not know counts as this host's.
  [[nodiscard]] bool both_ends_here(const RawConnection& raw, Endpoint endpoint);
  // Whether `address` names this host's own peer id at one of its listen addresses. Another
  // copy's address, under the same id, is dialed: the upgrade tells the two apart.
  [[nodiscard]] bool is_own_listen_address(const Multiaddr& address) const;
  // Makes room for one more inbound socket in its upgrade (closing the oldest if needed).
  void admit_pending(std::uint64_t seq, std::string ip, const std::shared_ptr<ByteStream>& raw);
  // Makes room for one more upgraded inbound connection from `ip`; false: refuse it.
  [[nodiscard]] bool admit_inbound(const std::string& ip);
  // Checks the connection for idleness at `at` (see Connections in the header comment).
  void watch_idle(const std::shared_ptr<Connection>& connection, std::chrono::steady_clock::time_point at);
  awaitable<NetResult<std::shared_ptr<Connection>>> upgrade(std::shared_ptr<RawConnection> raw,
                                                            Endpoint endpoint, std::optional<PeerId> expected,
                                                            std::chrono::steady_clock::time_point deadline);
  void on_inbound_stream(const std::shared_ptr<Connection>& connection, std::shared_ptr<MuxedStream> stream);
  void on_connection_state(ConnectionId id);
  void on_connection_closed(ConnectionId id, const NetError& cause);
  void emit(HostEvent event);

  executor_type executor_;
  Ed25519Keypair identity_;
  PeerId local_peer_;
  HostConfig config_;
  std::shared_ptr<ByteBudget> held_bytes_;
  std::shared_ptr<ByteBudget> receive_bytes_;
  std::shared_ptr<MemoryRelief> relief_;  // trims the heap when a budget's pressure ends
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::vector<std::shared_ptr<QuicListener>> quic_listeners_;
  std::shared_ptr<QuicTls> quic_tls_;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  std::map<std::uint64_t, PendingInbound> pending_inbound_;  // by arrival order
  // The raw connections this host dialed and accepted, while they live (for both_ends_here).
  std::vector<std::weak_ptr<RawConnection>> dialed_raw_;
  std::vector<std::weak_ptr<RawConnection>> accepted_raw_;
  // Ends of connections to itself that one side refused, for the other side (at most
  // kRefusedSelfEnds, the oldest giving way).
  static constexpr std::size_t kRefusedSelfEnds = 16;
  std::vector<Multiaddr> refused_self_ends_;
  std::uint64_t next_pending_ = 1;
  struct KnownAddress {
    Multiaddr address;
    bool worked = false;  // a dial through it connected
  };
  struct KnownPeer {
    std::vector<KnownAddress> addresses;  // in the order added
    std::uint64_t added = 0;
  };
  std::unordered_map<PeerId, KnownPeer> address_book_;
  std::uint64_t next_known_ = 1;
  std::size_t untried_dials_ = 0;
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> pending_dials_;
  std::map<std::string, StreamHandler> handlers_;
  std::map<SubscriptionId, std::function<void(const HostEvent&)>> subscribers_;
  SubscriptionId next_subscription_ = 1;
  ConnectionId next_connection_ = 1;
  bool shut_down_ = false;
};

}  // namespace kitewharf::net
