#pragma once
// TCP for the stack: dialing and listening on /ip4, /ip6, /dns, /dns4 and /dns6 addresses
// with /tcp (an optional trailing /p2p names the expected peer and is ignored here), and the
// TCP connection as a ByteStream with its own read buffer. Writes are tried at once, each send
// handing the kernel all that is left (a gathered write as one scatter send of up to
// kMaxGather pieces), and wait for writability only while the socket takes no more.
//
// Defaults: Nagle's algorithm left on, a listen backlog of 1024, and at most
// kTcpNotSentLowWater bytes written but not yet sent held by the kernel; `TcpConfig` changes
// them.
//
// The unsent bytes are bounded (TCP_NOTSENT_LOWAT) because a write into the socket is final:
// whatever it holds goes out before anything written later. Left to itself the kernel takes
// its whole send buffer (4 MiB with Debian's defaults) of a bulk transfer that the peer reads
// more slowly than we write, and a short answer on another stream of the same connection then
// follows all of it. Bounded, a writer waits once the mark is reached, so the rest of the bulk
// stays in the stream multiplexer's own bounded queue (Yamux's send backlog), and the answer
// follows at most that queue, the mark and what the peer has received and not yet read. The
// kernel still holds the mark's worth to send and wakes the writer as soon as it falls below;
// the mark is large enough (a millisecond or two of loopback traffic) that those wake-ups do
// not slow a bulk transfer (a mark of 128 KiB cost it some 10 % on loopback).
// Not thread-safe: use from the thread that runs the io_context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/asio.h"
#include "net/byte_stream.h"
#include "net/multiaddr.h"
#include "net/transport.h"

namespace kitewharf::net {

inline constexpr std::size_t kTcpNotSentLowWater = 1024 * 1024;

struct TcpConfig {
  bool nodelay = false;
  int listen_backlog = 1024;
  // Unsent bytes at which writes wait (see above), for dialed and accepted connections alike;
  // 0 leaves the system's setting.
  std::size_t notsent_lowat = kTcpNotSentLowWater;
};

// What a TCP multiaddress names: a literal address or a host name to resolve, and the port.
struct TcpTarget {
  std::string host;      // address text or DNS name
  bool is_name = false;  // needs resolution
  int family = 0;        // 0 any, 4 or 6 (for /ip4, /ip6, /dns4, /dns6)
  std::uint16_t port = 0;
};

// Errors: UnsupportedTransport for anything but <ip|dns>/tcp[/p2p/...] (WebSocket, QUIC,
// UDP, relays ...).
[[nodiscard]] NetResult<TcpTarget> tcp_target(const Multiaddr& address);
[[nodiscard]] Multiaddr multiaddr_of(const asio::ip::tcp::endpoint& endpoint);

class TcpStream final : public RawConnection {
 public:
  TcpStream(asio::ip::tcp::socket socket, Multiaddr remote);

  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override;
  awaitable<NetStatus> write_gather(std::span<const std::span<const std::uint8_t>> pieces) override;
  [[nodiscard]] bool gathers_writes() const override { return true; }
  NetStatus close_write() override;
  void close() override;

  [[nodiscard]] const Multiaddr& remote_address() const override { return remote_; }
  [[nodiscard]] std::optional<Multiaddr> local_end() const override { return local_; }
  // Hands the socket to a transport layered on TCP (WebSocket); only before the first read.
  // The socket is handed over in blocking mode, as it was accepted or connected.
  [[nodiscard]] asio::ip::tcp::socket release_socket();

 private:
  asio::ip::tcp::socket socket_;
  Multiaddr remote_;
  std::optional<Multiaddr> local_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // The buffers of one scatter write (at most kMaxGather, as many as asio hands to one call).
  static constexpr std::size_t kMaxGather = 64;
  std::vector<asio::const_buffer> gather_;
};

// Resolves (for /dns*) and connects, giving up after `timeout`.
// Errors: UnsupportedTransport, Io (connect or resolve failure, with the system's text),
// Timeout.
[[nodiscard]] awaitable<NetResult<std::shared_ptr<TcpStream>>> tcp_dial(const Multiaddr& address,
                                                                        TcpConfig config,
                                                                        std::chrono::milliseconds timeout);

class TcpListener final : public Listener {
 public:
  // Binds and listens at once. Errors: UnsupportedTransport, InvalidData (a DNS name),
  // Io (bind or listen failure).
  [[nodiscard]] static NetResult<std::shared_ptr<TcpListener>> listen(const executor_type& ex,
                                                                      const Multiaddr& address,
                                                                      TcpConfig config);
  // The bound address, with the port the system chose for port 0.
  [[nodiscard]] const Multiaddr& local_address() const override { return local_; }
  // Errors: Io; ConnectionClosed after close().
  [[nodiscard]] awaitable<NetResult<std::shared_ptr<TcpStream>>> accept();
  [[nodiscard]] awaitable<NetResult<std::shared_ptr<RawConnection>>> accept_connection() override;
  void close() override;

 private:
  TcpListener(asio::ip::tcp::acceptor acceptor, Multiaddr local, TcpConfig config)
      : acceptor_(std::move(acceptor)), local_(std::move(local)), config_(config) {}
  asio::ip::tcp::acceptor acceptor_;
  Multiaddr local_;
  TcpConfig config_;
};

}  // namespace kitewharf::net
