/*
 * Carries the stack's byte stream over WebSocket on top of the TCP transport. Dialing and
 * listening both strip a /ws address to its TCP part, let the TCP code connect or accept, and move
 * the resulting socket into a WsStream, whose handshake() must succeed before bytes can flow. From
 * then on three flags shared by the write and close paths decide when the close frame goes out: at
 * once, after the write under way, or not at all because the socket is dropped.
 */
#include "net/ws_transport.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>

namespace kitewharf::net {
namespace {

namespace mc = multiaddr_code;
namespace websocket = boost::beast::websocket;

NetError ws_error(std::string what, const boost::system::error_code& ec) {
  return NetError(NetErrc::Io, std::move(what) + ": " + ec.message());
}

Multiaddr with_ws(const Multiaddr& tcp) { return *Multiaddr::parse(tcp.to_string() + "/ws"); }

}  // namespace

NetResult<Multiaddr> ws_tcp_address(const Multiaddr& address) {
  auto c = address.components();
  if (!c.empty() && c.back().code == mc::kP2p) c.pop_back();
  if (c.empty() || c.back().code != mc::kWs)
    return net_fail(NetErrc::UnsupportedTransport, "unsupported transport address: " + address.to_string());
  c.pop_back();
  std::string text;
  for (const auto& part : c) {
    text += "/";
    text += part.name();
    if (auto v = part.value_text(); !v.empty()) text += "/" + v;
  }
  auto tcp = Multiaddr::parse(text);
  if (!tcp || !tcp_target(*tcp))
    return net_fail(NetErrc::UnsupportedTransport, "unsupported transport address: " + address.to_string());
  return *tcp;
}

bool is_ws_address(const Multiaddr& address) { return ws_tcp_address(address).has_value(); }

WsStream::WsStream(asio::ip::tcp::socket socket, Multiaddr remote, Role role, std::string host)
    : ws_(std::move(socket)),
      close_timer_(ws_.get_executor()),
      remote_(std::move(remote)),
      role_(role),
      host_(std::move(host)) {
  ws_.binary(true);
  ws_.auto_fragment(false);
  ws_.read_message_max(kMaxWebSocketMessage);
}

awaitable<NetStatus> WsStream::handshake() {
  boost::system::error_code ec;
  if (role_ == Role::Client) {
    co_await ws_.async_handshake(host_, "/", asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await ws_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return net_fail(ws_error("websocket handshake", ec));
  co_return NetStatus{};
}

awaitable<NetResult<std::size_t>> WsStream::read_some(std::span<std::uint8_t> out) {
  // Keeps the stream alive while the coroutine is suspended, even if the caller lets go of its
  // pointer.
  auto self = shared_from_this();
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await ws_.async_read_some(asio::buffer(out.data(), out.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    // A count of zero tells the caller that the stream has ended, which is why an empty message
    // must not be returned as one.
    if (ec == websocket::error::closed) co_return std::size_t{0};
    if (ec) co_return net_fail(ws_error("websocket read", ec));
    if (n > 0) co_return n;
    // An empty message or frame: nothing to hand out, read on.
  }
}

awaitable<NetStatus> WsStream::write_all(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  if (close_pending_ || close_sent_)
    co_return net_fail(NetErrc::ConnectionClosed, "websocket closed for writing");
  // close_write() and close() look at this flag while the write is suspended: the first then
  // leaves its close frame to the line after the write, the second drops the socket.
  writing_ = true;
  boost::system::error_code ec;
  co_await ws_.async_write(asio::buffer(data.data(), data.size()),
                           asio::redirect_error(asio::use_awaitable, ec));
  writing_ = false;
  if (close_pending_) send_close();
  if (ec) co_return net_fail(ws_error("websocket write", ec));
  co_return NetStatus{};
}

NetStatus WsStream::close_write() {
  if (close_pending_ || close_sent_) return {};
  close_pending_ = true;
  if (!writing_) send_close();
  return {};
}

// The closing handshake: Beast sends our close frame, reads until the peer's arrives (a read
// under way takes it) and then tears the socket down; the timer bounds the wait.
void WsStream::send_close() {
  // Both flags change before the close starts, so a repeated close_write() returns early and no
  // second close frame is begun.
  close_pending_ = false;
  close_sent_ = true;
  close_timer_.expires_after(kWebSocketCloseWait);
  // The timer holds only a weak pointer, so it does not prolong the stream's life; the close
  // handler below holds a shared one until the handshake ends. Cancelling the timer sets ec, which
  // skips the drop.
  close_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (auto self = weak.lock(); self && !ec) self->drop_socket();
  });
  ws_.async_close(
      websocket::close_code::normal,
      [self = shared_from_this()](const boost::system::error_code&) { self->close_timer_.cancel(); });
}

void WsStream::close() {
  // Before the opening handshake has completed is_open() is false, so closing then goes straight
  // to dropping the TCP socket.
  if (ws_.is_open() && !writing_ && !close_sent_) {
    send_close();
    return;
  }
  if (close_sent_ && ws_.next_layer().is_open() && !writing_) return;  // the handshake is under way
  drop_socket();
}

void WsStream::drop_socket() {
  close_timer_.cancel();
  boost::system::error_code ec;
  auto& socket = ws_.next_layer();
  // Errors are ignored, as the peer may already have disconnected.
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

awaitable<NetResult<std::shared_ptr<WsStream>>> ws_dial(const Multiaddr& address, TcpConfig config,
                                                        std::chrono::milliseconds timeout) {
  auto tcp = ws_tcp_address(address);
  if (!tcp) co_return net_fail(tcp.error());
  auto target = tcp_target(*tcp);
  auto raw = co_await tcp_dial(*tcp, config, timeout);
  if (!raw) co_return net_fail(raw.error());
  // An IPv6 literal needs brackets to keep its colons apart from the port: ::1 with port 80 gives
  // [::1]:80, while a DNS name stays bare, as in localhost:80.
  const bool v6 = target->family == 6 && !target->is_name;
  const std::string host =
      (v6 ? "[" + target->host + "]" : target->host) + ":" + std::to_string(target->port);
  auto remote = with_ws((*raw)->remote_address());
  co_return std::make_shared<WsStream>((*raw)->release_socket(), std::move(remote), WsStream::Role::Client,
                                       host);
}

NetResult<std::shared_ptr<WsListener>> WsListener::listen(const executor_type& ex, const Multiaddr& address,
                                                          TcpConfig config) {
  auto tcp = ws_tcp_address(address);
  if (!tcp) return net_fail(tcp.error());
  auto listener = TcpListener::listen(ex, *tcp, config);
  if (!listener) return net_fail(listener.error());
  // Taken from the listener and not from the requested address, so that a request for port 0 shows
  // the port really bound.
  auto local = with_ws((*listener)->local_address());
  return std::shared_ptr<WsListener>(new WsListener(std::move(*listener), std::move(local)));
}

awaitable<NetResult<std::shared_ptr<RawConnection>>> WsListener::accept_connection() {
  // Returns once TCP has accepted; the HTTP upgrade is left to the caller's handshake(), so a slow
  // client does not hold up the next accept here.
  auto raw = co_await tcp_->accept();
  if (!raw) co_return net_fail(raw.error());
  auto remote = with_ws((*raw)->remote_address());
  co_return std::shared_ptr<RawConnection>(
      std::make_shared<WsStream>((*raw)->release_socket(), std::move(remote), WsStream::Role::Server));
}

}  // namespace kitewharf::net
