#pragma once
// QUIC v1 connections (/ip4/A/udp/P/quic-v1, /ip6/... likewise) on ngtcp2 with GnuTLS: the
// TLS 1.3 handshake inside QUIC carries the libp2p certificate (libp2p_tls_cert.h), ALPN
// "libp2p", and both sides require and check the other's certificate, so a connection comes
// up already authenticated and multiplexed: QUIC bidirectional streams are the connection's
// streams, and no Noise or Yamux runs over it.
//
// Design
// ------
// Sockets: a dialer owns one connected UDP socket per connection; a listener owns one bound
// socket and hands each datagram to the connection whose connection id it names (the ids the
// connection issued, and the client's original destination id). A datagram that names no
// connection starts one only when it is a valid client Initial and the handshake slots admit
// it; anything else is dropped. Slots: at most `max_handshaking` connections in their
// handshake, at most `max_handshaking_per_address` of them from one source address (a
// newcomer from a source at its cap replaces that source's oldest); when all are taken, the
// oldest handshake among the sources that hold more than the newcomer's source would makes
// room, and only a newcomer whose source already holds as many as any other is refused. One
// address flooding Initials thus never takes the room of others, and many addresses holding
// one slot each only churn the oldest of them, so a newcomer's handshake (a round trip or
// two) gets through.
//
// Under pressure (`max_unvalidated_handshakes` or more in their handshake), a client Initial
// without a valid Retry token is answered with a stateless Retry (RFC 9000 section 8.1.2)
// and costs no slot: only a source that receives at its address and answers with the token
// (valid for the handshake time-out, bound to its address and connection ids) gets one, so
// Initials replayed or sent from addresses that do not answer are dropped at no cost.
//
// Sending: every change (data written, data read and so window to return, a packet
// received, the timer) schedules one flush on the io_context; the flush lets ngtcp2 write
// packets, taking stream data round-robin from streams with data to send, until ngtcp2 has
// nothing more or the congestion window is full, then arms the timer at ngtcp2's next
// expiry (left alone when the expiry did not move). A socket's reader takes every datagram
// already waiting (up to 64) before that flush runs, so a burst is answered by one flush and
// one acknowledgement instead of one per datagram. ngtcp2 keeps pointers into the data until it is
// acknowledged, so each write is kept as its own chunk, at a fixed address, until its last byte is
// acknowledged.
//
// Memory: a stream's receive buffer is freed once read empty (a small one is kept) and counted
// with the receive account the host sets (set_receive_account); a buffer the account refuses
// ends its stream (reads fail with LimitReached).
// Flow control: a stream's received data waits in its buffer until read; the window is
// returned to the peer only as the application reads, so the buffer never exceeds the
// window ngtcp2 enforces (its auto-tuning grows windows up to `max_stream_window` and
// `max_window`). write_all returns once its data is queued; it queues only as much as the
// peer's flow-control window lets the stream send (at least 64 KiB), while the stream holds
// at most `max_unacked_per_stream` and the connection `max_unacked_per_connection` bytes not
// yet acknowledged, and waits for acknowledgements or window for the rest.
//
// Streams: a handle dropped before this side finished writing resets the stream; dropped
// after it, the stream is left to end: what the peer still sends is discarded (its window
// handed back) and nothing stops the peer, which may still be reading what was written.
// close() resets it. The connection counts as going away once closed; ping() is not
// provided by QUIC streams (UnsupportedProtocol) — the ping protocol runs over a stream.
//
// Closing: close() sends CONNECTION_CLOSE (no error) and ends the connection at once; a
// peer's CONNECTION_CLOSE, ngtcp2's idle time-out (`idle_timeout`) or a fatal ngtcp2 error
// end it with that cause. The closed handler then runs once, and every stream fails with
// ConnectionClosed after its buffered data.
//
// Not thread-safe: everything runs on the io_context thread of the executor given.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "net/asio.h"
#include "net/identity.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"
#include "net/stream_muxer.h"

struct ngtcp2_pkt_hd;  // ngtcp2.h

namespace kitewharf::net {

struct QuicConfig {
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  std::uint64_t max_streams = 256;  // bidirectional streams the peer may have open at once
  std::uint64_t initial_stream_window = 1024 * 1024;
  std::uint64_t initial_connection_window = 4 * 1024 * 1024;
  std::uint64_t max_stream_window = 16 * 1024 * 1024;
  std::uint64_t max_window = 32 * 1024 * 1024;
  std::size_t max_unacked_per_stream = 4 * 1024 * 1024;
  std::size_t max_unacked_per_connection = 16 * 1024 * 1024;
  std::size_t max_handshaking = 64;              // a listener's connections still in their handshake
  std::size_t max_handshaking_per_address = 16;  // of them, from one source address
  // From this many handshakes in progress on, new ones must first answer a Retry.
  std::size_t max_unvalidated_handshakes = 16;
};

// True for <ip4|ip6>/udp/P/quic-v1, optionally followed by /p2p/<id>.
[[nodiscard]] bool is_quic_address(const Multiaddr& address);

// The TLS side shared by a host's QUIC connections: the host's libp2p certificate and the
// GnuTLS credentials that present it and check the peer's.
class QuicTls {
 public:
  // `extension_signer` signs the certificate extension instead of `identity` (tests of the
  // peer's check only). Errors: Io.
  [[nodiscard]] static NetResult<std::shared_ptr<QuicTls>> create(
      const Ed25519Keypair& identity, const Ed25519Keypair* extension_signer = nullptr);
  ~QuicTls();
  QuicTls(const QuicTls&) = delete;
  QuicTls& operator=(const QuicTls&) = delete;

  struct State;
  [[nodiscard]] State& state() const { return *state_; }

 private:
  explicit QuicTls(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class QuicConnection;

class QuicListener : public std::enable_shared_from_this<QuicListener> {
 public:
  // Binds at once and receives in the background. Errors: UnsupportedTransport, Io.
  [[nodiscard]] static NetResult<std::shared_ptr<QuicListener>> listen(executor_type ex,
                                                                       const Multiaddr& address,
                                                                       std::shared_ptr<QuicTls> tls,
                                                                       QuicConfig config);
  ~QuicListener();
  // The bound address (port 0 replaced).
  [[nodiscard]] const Multiaddr& local_address() const { return local_address_; }
  // The next connection whose handshake completed. Errors: ConnectionClosed after close().
  [[nodiscard]] awaitable<NetResult<std::shared_ptr<QuicConnection>>> accept();
  void close();

  struct Impl;

 private:
  QuicListener() = default;
  void on_datagram(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& sender);
  void after_packet(const std::shared_ptr<QuicConnection>& conn);
  void send_retry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& sender);
  std::unique_ptr<Impl> impl_;
  Multiaddr local_address_;
};

// Dials `address` and completes the handshake within config.handshake_timeout; `expected`
// (or the address's /p2p/ id) must be the peer the certificate proves.
// Errors: UnsupportedTransport, Io, Timeout, HandshakeFailed, PeerIdMismatch.
[[nodiscard]] awaitable<NetResult<std::shared_ptr<QuicConnection>>> quic_dial(executor_type ex,
                                                                              const Multiaddr& address,
                                                                              std::shared_ptr<QuicTls> tls,
                                                                              std::optional<PeerId> expected,
                                                                              QuicConfig config);

class QuicConnection : public StreamMuxer, public std::enable_shared_from_this<QuicConnection> {
 public:
  ~QuicConnection() override;

  [[nodiscard]] const PeerId& remote_peer() const;
  [[nodiscard]] const Multiaddr& remote_address() const;

  void start(InboundHandler on_inbound, ClosedHandler on_closed, StateHandler on_state) override;
  [[nodiscard]] NetResult<std::shared_ptr<MuxedStream>> open_stream() override;
  [[nodiscard]] awaitable<NetResult<std::chrono::nanoseconds>> ping() override;
  void close() override;
  [[nodiscard]] bool is_open() const override;
  [[nodiscard]] bool accepts_new_streams() const override { return is_open(); }
  [[nodiscard]] std::size_t stream_count() const override;
  [[nodiscard]] const executor_type& executor() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point last_activity() const override;
  void set_receive_account(std::shared_ptr<const ReceiveAccount> account) override;

  struct Impl;
  explicit QuicConnection(std::unique_ptr<Impl> impl);
  [[nodiscard]] Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kitewharf::net
