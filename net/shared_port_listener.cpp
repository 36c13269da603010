/*
 * Wraps one TCP listener so that a single port can hand out plain TCP connections, WebSocket
 * connections or both. Two role flags, set at construction and by later calls that add a role,
 * decide how each accepted socket is wrapped. With one role the stream type is known at accept;
 * with both, a wrapper holds the socket until its handshake peeks at the first byte and builds the
 * real stream. Until then the wrapper's reads and writes fail, so the handshake has to run first.
 */
#include "net/shared_port_listener.h"

namespace kitewharf::net {
namespace {

Multiaddr with_ws(const Multiaddr& tcp) { return *Multiaddr::parse(tcp.to_string() + "/ws"); }

// An accepted connection whose transport its first byte decides.
class SniffedConnection final : public RawConnection {
 public:
  SniffedConnection(asio::ip::tcp::socket socket, Multiaddr remote)
      : socket_(std::move(socket)), remote_(std::move(remote)) {}

  awaitable<NetStatus> handshake() override {
    std::array<std::uint8_t, 1> first{};
    boost::system::error_code ec;
    // Peeking leaves the byte in the socket's receive queue, so whichever stream takes over the
    // socket still reads its protocol from the start.
    const std::size_t n = co_await socket_.async_receive(asio::buffer(first), asio::socket_base::message_peek,
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return net_fail(NetErrc::ConnectionClosed, "the peer closed the connection before its first byte");
    if (ec) co_return net_fail(NetErrc::Io, "read: " + ec.message());
    if (first[0] == 'G') {
      remote_ = with_ws(remote_);
      auto ws = std::make_shared<WsStream>(std::move(socket_), remote_, WsStream::Role::Server);
      // Stored before the handshake is awaited: socket_ has been moved from, so a close() arriving
      // meanwhile can reach the connection only through inner_.
      inner_ = ws;
      co_return co_await ws->handshake();
    }
    inner_ = std::make_shared<TcpStream>(std::move(socket_), remote_);
    co_return NetStatus{};
  }
  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (!inner_) co_return net_fail(NetErrc::ConnectionClosed, "connection not yet upgraded");
    co_return co_await inner_->read_some(out);
  }
  awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) override {
    if (!inner_) co_return net_fail(NetErrc::ConnectionClosed, "connection not yet upgraded");
    co_return co_await inner_->write_all(data);
  }
  awaitable<NetStatus> write_gather(std::span<const std::span<const std::uint8_t>> pieces) override {
    if (!inner_) co_return net_fail(NetErrc::ConnectionClosed, "connection not yet upgraded");
    co_return co_await inner_->write_gather(pieces);
  }
  [[nodiscard]] bool gathers_writes() const override { return inner_ && inner_->gathers_writes(); }
  NetStatus close_write() override {
    if (!inner_) return net_fail(NetErrc::ConnectionClosed, "connection not yet upgraded");
    return inner_->close_write();
  }
  void close() override {
    if (inner_) {
      inner_->close();
      return;
    }
    // Before a stream is chosen the socket is still owned here; closing it also cancels a pending
    // peek, which makes handshake() return an Io error.
    boost::system::error_code ec;
    socket_.close(ec);
  }
  [[nodiscard]] const Multiaddr& remote_address() const override { return remote_; }

 private:
  asio::ip::tcp::socket socket_;
  Multiaddr remote_;
  std::shared_ptr<RawConnection> inner_;
};

}  // namespace

// first_ is computed from the member tcp_, not the moved-from parameter, which relies on tcp_
// being declared before first_.
SharedPortListener::SharedPortListener(std::shared_ptr<TcpListener> tcp, bool websocket)
    : tcp_(std::move(tcp)), first_(websocket ? with_ws(tcp_->local_address()) : tcp_->local_address()) {
  (websocket ? ws_ : plain_) = true;
}

NetResult<std::shared_ptr<SharedPortListener>> SharedPortListener::listen(const executor_type& ex,
                                                                          const Multiaddr& tcp_address,
                                                                          bool websocket, TcpConfig config) {
  auto tcp = TcpListener::listen(ex, tcp_address, config);
  if (!tcp) return net_fail(tcp.error());
  return std::shared_ptr<SharedPortListener>(new SharedPortListener(std::move(*tcp), websocket));
}

// Adding a role twice changes nothing, and no role is ever removed.
Multiaddr SharedPortListener::serve(bool websocket) {
  (websocket ? ws_ : plain_) = true;
  return websocket ? with_ws(tcp_->local_address()) : tcp_->local_address();
}

std::vector<Multiaddr> SharedPortListener::local_addresses() const {
  std::vector<Multiaddr> out;
  if (plain_) out.push_back(tcp_->local_address());
  if (ws_) out.push_back(with_ws(tcp_->local_address()));
  return out;
}

awaitable<NetResult<std::shared_ptr<RawConnection>>> SharedPortListener::accept_connection() {
  auto raw = co_await tcp_->accept();
  if (!raw) co_return net_fail(raw.error());
  // The roles are read after the wait, so one added while an accept is pending already applies to
  // the connection it yields.
  if (plain_ && !ws_) co_return std::shared_ptr<RawConnection>(std::move(*raw));
  // Copied before the socket is released, so the calls below don't depend on argument evaluation
  // order.
  auto remote = (*raw)->remote_address();
  if (!plain_)
    co_return std::shared_ptr<RawConnection>(
        std::make_shared<WsStream>((*raw)->release_socket(), with_ws(remote), WsStream::Role::Server));
  co_return std::shared_ptr<RawConnection>(
      std::make_shared<SniffedConnection>((*raw)->release_socket(), std::move(remote)));
}

}  // namespace kitewharf::net
