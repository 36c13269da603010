/*
 * Turns multiaddresses into TCP connections and listeners, and carries bytes over the connections.
 * Dialing and listening both parse their address with tcp_target, and multiaddr_of translates
 * socket endpoints back. tcp_dial and accept apply the same socket options before wrapping the
 * socket in a TcpStream. A stream's reads drain its own small buffer before touching the socket,
 * while its writes all end in write_gather. The read buffer and the gather list are members
 * without a lock, so a stream supports one read and one write in progress at a time. Failures come
 * back as NetError values built from the system's error text.
 */
#include "net/tcp_transport.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <boost/asio/connect.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kitewharf::net {
namespace {

namespace mc = multiaddr_code;
using tcp = asio::ip::tcp;
// Small reads (multistream lines, handshake messages) go through this buffer; reads of at least
// half its size bypass it, so after the handshake it is released and not needed again.
constexpr std::size_t kReadBuffer = 4 * 1024;

NetError io_error(std::string what, const boost::system::error_code& ec) {
  return NetError(NetErrc::Io, std::move(what) + ": " + ec.message());
}

// The options of every connection we dial or accept (see the header). A system that refuses
// an option leaves the connection as it is: both only tune it.
void apply_socket_options(tcp::socket& socket, const TcpConfig& config) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(config.nodelay), ec);
  if (config.notsent_lowat > 0) {
    // The socket option takes an int, so a larger configured mark is clamped; a plain cast of 3
    // GiB would come out negative.
    const int lowat = static_cast<int>(std::min<std::size_t>(config.notsent_lowat, INT_MAX));
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  }
}

}  // namespace

NetResult<TcpTarget> tcp_target(const Multiaddr& address) {
  const auto& c = address.components();
  std::size_t n = c.size();
  if (n > 0 && c[n - 1].code == mc::kP2p) --n;
  if (n != 2 || c[1].code != mc::kTcp)
    return net_fail(NetErrc::UnsupportedTransport, "unsupported transport address: " + address.to_string());
  TcpTarget t;
  // The port is stored in network byte order: bytes 0x0f 0xa1 give 15 * 256 + 161 = 4001.
  t.port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  switch (c[0].code) {
    case mc::kIp4:
      t.family = 4;
      break;
    case mc::kIp6:
      t.family = 6;
      break;
    case mc::kDns:
      t.is_name = true;
      break;
    case mc::kDns4:
      t.is_name = true;
      t.family = 4;
      break;
    case mc::kDns6:
      t.is_name = true;
      t.family = 6;
      break;
    default:
      return net_fail(NetErrc::UnsupportedTransport, "unsupported transport address: " + address.to_string());
  }
  t.host = c[0].value_text();
  return t;
}

Multiaddr multiaddr_of(const tcp::endpoint& endpoint) {
  Multiaddr m;
  const auto addr = endpoint.address();
  if (addr.is_v4()) {
    m.push_ip4(addr.to_v4().to_bytes());
  } else if (addr.to_v6().is_v4_mapped()) {
    m.push_ip4(asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_bytes());
  } else {
    m.push_ip6(addr.to_v6().to_bytes());
  }
  m.push_tcp(endpoint.port());
  return m;
}

TcpStream::TcpStream(tcp::socket socket, Multiaddr remote)
    : socket_(std::move(socket)), remote_(std::move(remote)) {
  boost::system::error_code ec;
  // A failed lookup is not an error here: local_ simply stays empty and local_end() reports no
  // address.
  const auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = multiaddr_of(local);
}

// Returns 0 at the end of the stream. Unread bytes are buffer_[begin_, end_), and while there are
// some they are returned without a system call, even to a large read, which may therefore get
// fewer bytes than it asked for. Skipping them would reorder the stream.
awaitable<NetResult<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> out) {
  if (begin_ == end_) {
    boost::system::error_code ec;
    // A large read bypasses the buffer (which is then not needed).
    if (out.size() >= kReadBuffer / 2) {
      // clear() would keep the capacity; swapping with an empty vector gives the memory back.
      // Nothing is lost, since begin_ == end_ here.
      if (!buffer_.empty()) std::vector<std::uint8_t>().swap(buffer_);
      const std::size_t n = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) co_return std::size_t{0};
      if (ec) co_return net_fail(io_error("tcp read", ec));
      co_return n;
    }
    // The buffer is allocated on the first small read, and again if small reads return after a
    // large one released it.
    if (buffer_.empty()) buffer_.resize(kReadBuffer);
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer_.data(), buffer_.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return net_fail(io_error("tcp read", ec));
    begin_ = 0;
    end_ = n;
  }
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  co_return n;
}

awaitable<NetStatus> TcpStream::write_all(std::span<const std::uint8_t> data) {
  // The array lives in this coroutine's frame, so the span over it stays valid while write_gather
  // is suspended.
  const std::span<const std::uint8_t> pieces[1] = {data};
  co_return co_await write_gather(pieces);
}

// The position (index, offset) is the only progress kept between sends, and each pass rebuilds
// gather_ from it. The list points into the caller's memory, so the pieces must stay alive and
// unchanged until the coroutine finishes. After an error, part of the data may already have been
// sent.
awaitable<NetStatus> TcpStream::write_gather(std::span<const std::span<const std::uint8_t>> pieces) {
  // Each send hands the kernel everything that is left (asio's composed write would cut it
  // into 64 KiB sends) and is tried at once: a write that fits the socket's buffer completes
  // without a trip through the event loop, and only a full buffer waits for writability.
  boost::system::error_code ec;
  // Without this, write_some on a full socket would block the whole event loop thread instead of
  // returning would_block.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  if (ec) co_return net_fail(io_error("tcp write", ec));
  std::size_t index = 0;   // first piece not yet written whole
  std::size_t offset = 0;  // bytes of it already written
  for (;;) {
    // Steps over finished pieces and empty ones alike, so a list of nothing but empty pieces ends
    // here without a send.
    while (index < pieces.size() && offset == pieces[index].size()) {
      ++index;
      offset = 0;
    }
    if (index == pieces.size()) break;
    gather_.clear();
    for (std::size_t i = index; i < pieces.size() && gather_.size() < kMaxGather; ++i) {
      // Only the first piece can be partly written; the later ones go in from their start. Empty
      // pieces take up none of the kMaxGather places.
      const auto piece = i == index ? pieces[i].subspan(offset) : pieces[i];
      if (!piece.empty()) gather_.emplace_back(piece.data(), piece.size());
    }
    std::size_t n = socket_.write_some(gather_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Nothing was taken, so the position is unchanged and the same bytes are offered again once
      // the socket is writable.
      co_await socket_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return net_fail(io_error("tcp write", ec));
      continue;
    }
    if (ec) co_return net_fail(io_error("tcp write", ec));
    // Moves the position past the n bytes the kernel took. With pieces of 10, 0 and 20 bytes and n
    // = 15, the first uses 10, the empty one is passed over, and the position ends at offset 5 of
    // the third.
    while (n > 0) {
      const std::size_t step = std::min(n, pieces[index].size() - offset);
      offset += step;
      n -= step;
      if (offset == pieces[index].size() && n > 0) {
        ++index;
        offset = 0;
      }
    }
  }
  co_return NetStatus{};
}

// Undoes the non-blocking mode that write_gather may have set. Bytes already read into buffer_ are
// not handed over, which is why this must come before the first read.
tcp::socket TcpStream::release_socket() {
  boost::system::error_code ec;
  if (socket_.is_open()) socket_.non_blocking(false, ec);
  return std::move(socket_);
}

// Ends only our sending direction: the peer reads the end of the stream after the bytes already
// written, and we can still read its answer.
NetStatus TcpStream::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return net_fail(io_error("tcp shutdown", ec));
  return {};
}

// Errors are dropped because the peer may already have gone. Closing also cancels a pending read
// or write, which then completes with an error.
void TcpStream::close() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

// The address is held by reference across suspensions and used in the error texts, so the caller
// must keep it alive until the dial finishes.
awaitable<NetResult<std::shared_ptr<TcpStream>>> tcp_dial(const Multiaddr& address, TcpConfig config,
                                                          std::chrono::milliseconds timeout) {
  auto target = tcp_target(address);
  if (!target) co_return net_fail(target.error());
  auto ex = co_await asio::this_coro::executor;
  // One deadline for resolving and connecting: the timer cancels whichever is pending.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto socket = std::make_shared<tcp::socket>(ex);
  // Shared with the timer's handler, which may still run after this coroutine's frame is gone; the
  // weak pointers there guard the resolver and socket likewise.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(ex);
  timer.expires_after(timeout);
  timer.async_wait([weak_socket = std::weak_ptr<tcp::socket>(socket),
                    weak_resolver = std::weak_ptr<tcp::resolver>(resolver),
                    expired](const boost::system::error_code& ec) {
    if (ec) return;
    *expired = true;
    if (auto r = weak_resolver.lock()) r->cancel();
    if (auto s = weak_socket.lock()) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  });
  auto timed_out = [&]() {
    return net_fail(NetErrc::Timeout, "dial " + address.to_string() + " timed out after " +
                                          std::to_string(timeout.count()) + " ms");
  };
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (target->is_name) {
    auto results = co_await resolver->async_resolve(target->host, std::to_string(target->port),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // Checked before ec, because a cancelled operation reports an abort that would otherwise be
    // returned as an Io error. It also keeps an expired dial from going on to connect.
    if (*expired) co_return timed_out();
    if (ec) co_return net_fail(io_error("resolve " + target->host, ec));
    for (const auto& r : results) {
      const auto a = r.endpoint().address();
      // /dns4 keeps only IPv4 results and /dns6 only IPv6; with family 0 both stay, in the
      // resolver's order.
      if (target->family == 4 && !a.is_v4()) continue;
      if (target->family == 6 && !a.is_v6()) continue;
      endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty())
      co_return net_fail(NetErrc::Io, "resolve " + target->host + ": no address of that family");
  } else {
    endpoints.emplace_back(asio::ip::make_address(target->host), target->port);
  }
  // Tries the endpoints in turn until one connects, and yields that one, so the stream's remote
  // address is the numeric address reached rather than the DNS name.
  const auto ep =
      co_await asio::async_connect(*socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (*expired) co_return timed_out();
  if (ec) co_return net_fail(io_error("connect to " + address.to_string(), ec));
  apply_socket_options(*socket, config);
  co_return std::make_shared<TcpStream>(std::move(*socket), multiaddr_of(ep));
}

NetResult<std::shared_ptr<TcpListener>> TcpListener::listen(const executor_type& ex, const Multiaddr& address,
                                                            TcpConfig config) {
  auto target = tcp_target(address);
  if (!target) return net_fail(target.error());
  if (target->is_name)
    return net_fail(NetErrc::InvalidData, "cannot listen on a DNS name: " + address.to_string());
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address(target->host), target->port);
  tcp::acceptor acceptor(ex);
  acceptor.open(ep.protocol(), ec);
  // Must precede bind to have effect; it lets a restarted listener take a port whose old
  // connections are still in TIME_WAIT. Each step runs only if the previous ones succeeded, so ec
  // holds the first failure.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(config.listen_backlog, ec);
  if (ec) return net_fail(io_error("listen on " + address.to_string(), ec));
  auto local = multiaddr_of(acceptor.local_endpoint(ec));
  return std::shared_ptr<TcpListener>(new TcpListener(std::move(acceptor), std::move(local), config));
}

awaitable<NetResult<std::shared_ptr<TcpStream>>> TcpListener::accept() {
  boost::system::error_code ec;
  auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  // close() may come while an accept is waiting; both signs of it become ConnectionClosed, so an
  // accept loop can tell a shutdown from a failed accept.
  if (ec == asio::error::operation_aborted || !acceptor_.is_open())
    co_return net_fail(NetErrc::ConnectionClosed, "listener closed");
  if (ec) co_return net_fail(io_error("accept", ec));
  apply_socket_options(socket, config_);
  auto remote = socket.remote_endpoint(ec);
  co_return std::make_shared<TcpStream>(std::move(socket), multiaddr_of(remote));
}

void TcpListener::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

// The Listener interface's form of accept(): the same stream, handed out as its base type.
awaitable<NetResult<std::shared_ptr<RawConnection>>> TcpListener::accept_connection() {
  auto s = co_await accept();
  if (!s) co_return net_fail(s.error());
  co_return std::shared_ptr<RawConnection>(std::move(*s));
}

}  // namespace kitewharf::net
