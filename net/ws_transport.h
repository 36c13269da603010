#pragma once
// WebSocket for the stack (Boost.Beast): /ip4|/ip6|/dns*/tcp/P/ws addresses, an optional
// trailing /p2p naming the expected peer (ignored here). The connection carries the
// upgrade's bytes (Noise, then Yamux) as binary messages, one per write; reads hand out the
// bytes of incoming messages as they arrive, whatever their message boundaries. The opening
// HTTP upgrade (the client's request for "/", the server's answer) is the handshake(), which
// the host runs under its upgrade time limit. Plain WebSocket only: secure WebSocket (/wss,
// /tls/ws) is not served, as peers on a local network authenticate through Noise.
//
// WebSocket has no half-close: close_write() sends the close frame (after a write under
// way); the peer answers with its own and reads end. close() also ends the connection with
// the closing handshake when it can: with no write under way it sends a close frame (code
// 1000), waits up to kWebSocketCloseWait for the peer's, then closes the socket; a peer's
// close frame is answered with ours before reads end. Only a close() during a write (the
// write time-out of a peer that stopped reading) drops the socket at once. A message larger
// than kMaxWebSocketMessage fails the read (Beast's limit), which ends the connection.
// Not thread-safe: use from the thread that runs the io_context.

#include <chrono>
#include <memory>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/asio.h"
#include "net/tcp_transport.h"
#include "net/transport.h"

namespace kitewharf::net {

inline constexpr std::size_t kMaxWebSocketMessage = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kWebSocketCloseWait{2'000};

// The TCP address under a WebSocket address (without /ws and /p2p).
// Errors: UnsupportedTransport for anything but <ip|dns>/tcp/P/ws[/p2p/...].
[[nodiscard]] NetResult<Multiaddr> ws_tcp_address(const Multiaddr& address);
[[nodiscard]] bool is_ws_address(const Multiaddr& address);

class WsStream final : public RawConnection, public std::enable_shared_from_this<WsStream> {
 public:
  enum class Role { Client, Server };
  // `host` is the Host header a client sends (address:port).
  WsStream(asio::ip::tcp::socket socket, Multiaddr remote, Role role, std::string host = {});

  awaitable<NetStatus> handshake() override;
  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override;
  NetStatus close_write() override;
  void close() override;
  [[nodiscard]] const Multiaddr& remote_address() const override { return remote_; }
  // True until the TCP socket underneath is closed.
  [[nodiscard]] bool socket_open() const { return ws_.next_layer().is_open(); }

 private:
  void send_close();
  void drop_socket();
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws_;
  asio::steady_timer close_timer_;
  Multiaddr remote_;
  Role role_;
  std::string host_;
  bool writing_ = false;
  bool close_pending_ = false;
  bool close_sent_ = false;
};

// Connects TCP and gives the client stream; its handshake() is still to run.
// Errors: those of tcp_dial.
[[nodiscard]] awaitable<NetResult<std::shared_ptr<WsStream>>> ws_dial(const Multiaddr& address,
                                                                      TcpConfig config,
                                                                      std::chrono::milliseconds timeout);

class WsListener final : public Listener {
 public:
  // Errors: those of TcpListener::listen, UnsupportedTransport.
  [[nodiscard]] static NetResult<std::shared_ptr<WsListener>> listen(const executor_type& ex,
                                                                     const Multiaddr& address,
                                                                     TcpConfig config);
  [[nodiscard]] const Multiaddr& local_address() const override { return local_; }
  [[nodiscard]] awaitable<NetResult<std::shared_ptr<RawConnection>>> accept_connection() override;
  void close() override { tcp_->close(); }

 private:
  WsListener(std::shared_ptr<TcpListener> tcp, Multiaddr local)
      : tcp_(std::move(tcp)), local_(std::move(local)) {}
  std::shared_ptr<TcpListener> tcp_;
  Multiaddr local_;
};

}  // namespace kitewharf::net
