/*
 * Serves JSON-RPC over loopback TCP, one exchange per connection: an auth frame, a request frame,
 * one reply, then close. A single I/O thread accepts, reads, writes and owns the connection list
 * and the timers, which therefore need no lock. Methods run on a worker pool and post their
 * replies back to that thread. `stop` closes the connections, drains the pool and ends the I/O
 * thread, in that order.
 */
#include "apps/desktop/bridge/bridge_server.h"
#include "core/crypto/crash_wipe.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "apps/desktop/bridge/desktop_peer.h"
#include "apps/desktop/bridge/dispatch.h"
#include "apps/desktop/bridge/frame.h"
#include "apps/desktop/bridge/ipc_marker.h"
#include "core/common/unicode_case.h"

namespace kitewharf::bridge {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadChunk = 4096;
// After the time limit cut an auth read short, how long the refusal may take to write.
constexpr std::chrono::milliseconds kRefusalWriteTime{1000};
// Keeps a lasting accept error from turning the accept loop into a busy loop.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

}  // namespace

struct BridgeServer::Impl {
  class Connection;
  using Connections = std::list<std::shared_ptr<Connection>>;

  // The other members read `options`, not the moved-from `opts`, so `options` must stay declared
  // first. Zero workers becomes one, since otherwise no request would run.
  Impl(const session::SessionSlot& slot, BridgeServerOptions opts)
      : options(std::move(opts)),
        token(options.auth_token.empty() ? ipc_auth_token() : options.auth_token),
        limits(options.rate_limits != nullptr ? *options.rate_limits : RpcRateLimits::process()),
        context{slot, options.clock, options.random, options.fill_ticket_path},
        acceptor(io),
        accept_pause(io),
        pool(options.worker_threads == 0 ? 1 : options.worker_threads) {}

  ~Impl() { wipe_string(token); }

  std::ostream& diagnostics() { return options.diagnostics != nullptr ? *options.diagnostics : std::cerr; }

  void accept_next();
  void admit(tcp::socket socket);

  BridgeServerOptions options;
  std::string token;
  RpcRateLimits& limits;
  BridgeContext context;
  // Declared before the acceptor and the timer, which are built on it and must be destroyed before
  // it.
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer accept_pause;
  asio::thread_pool pool;
  std::thread io_thread;
  Connections connections;  // accept order; touched only on the I/O thread
  std::atomic<std::size_t> open_count{0};
  std::mutex count_mu;  // with count_cv: wakes a wait_for_open_connections
  std::condition_variable count_cv;
  std::atomic<std::uint16_t> bound_port{0};
  bool started = false;
  bool stopped = false;
};

// Pending handlers hold a shared pointer, so the object outlives its removal from the list until
// the last of them is gone. The phase only moves forward; a refused auth goes straight from Auth
// to Replying.
class BridgeServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase : std::uint8_t { Auth, Request, Working, Replying, Closed };

  Connection(Impl& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), deadline_(server.io) {}

  // `self` is this connection's own list position, which stays valid while others are erased. One
  // deadline covers reading, working and replying together.
  void start(Connections::iterator self) {
    self_ = self;
    deadline_.expires_after(server_.options.exchange_timeout);
    deadline_.async_wait([me = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) me->on_deadline();
    });
    read_more();
  }

  [[nodiscard]] Phase phase() const { return phase_; }

  void close() {
    // Handlers of cancelled operations may still call this later; the check keeps the erase and
    // the count to one per connection.
    if (phase_ == Phase::Closed) return;
    const auto keep = shared_from_this();  // the list's share goes away below
    phase_ = Phase::Closed;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    deadline_.cancel();
    server_.connections.erase(self_);
    {
      // The count changes under the mutex so that a waiter that has just tested its condition
      // cannot miss the notification.
      const std::lock_guard lock(server_.count_mu);
      server_.open_count.fetch_sub(1);
    }
    server_.count_cv.notify_all();
  }

 private:
  void on_deadline() {
    // Only an unfinished auth is answered on timeout. In any later phase the connection just
    // closes.
    if (phase_ == Phase::Auth) {
      timed_out_ = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);  // the pending read ends; its handler sends the refusal
      return;
    }
    close();
  }

  void read_more() {
    socket_.async_read_some(asio::buffer(chunk_),
                            [me = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              me->on_read(ec, n);
                            });
  }

  void on_read(const boost::system::error_code& ec, std::size_t n) {
    // A read may complete after the connection was closed; its result is dropped here.
    if (phase_ != Phase::Auth && phase_ != Phase::Request) return;
    if (ec) {
      if (phase_ == Phase::Auth) {
        std::string why = timed_out_               ? std::string("timed out")
                          : ec == asio::error::eof ? std::string(kFrameEndedText)
                                                   : ec.message();
        refuse("IPC auth read failed: " + why);
      } else {
        close();
      }
      return;
    }
    std::span<const std::uint8_t> bytes(chunk_.data(), n);
    if (phase_ == Phase::Auth) {
      // `feed` returns how many bytes it took, and the rest already belongs to the request. If the
      // auth frame ends after 36 bytes of a 100-byte read, 64 go on to `request_`.
      bytes = bytes.subspan(auth_.feed(bytes));
      if (auth_.state() == FrameAssembler::State::TooLarge) {
        refuse("IPC auth read failed: " + std::string(kFrameTooLargeText));
        return;
      }
      if (auth_.state() == FrameAssembler::State::NeedMore) {
        read_more();
        return;
      }
      auto refusal = check_auth_frame(auth_.payload(), server_.token);
      // The payload is wiped as soon as it has been checked, whether or not it was accepted.
      wipe_string(auth_.payload());
      if (refusal) {
        send(write_json_rpc_response(*refusal));
        return;
      }
      phase_ = Phase::Request;
    }
    request_.feed(bytes);
    if (request_.state() == FrameAssembler::State::TooLarge) {
      // An oversized request is cut off without a reply, unlike an oversized auth frame.
      close();
      return;
    }
    if (request_.state() == FrameAssembler::State::NeedMore) {
      read_more();
      return;
    }
    work();
  }

  // Runs the method on the worker pool, then sends its reply from the I/O thread.
  void work() {
    phase_ = Phase::Working;
    // No read is pending in this phase, so the worker has `request_` to itself without a lock.
    asio::post(server_.pool, [me = shared_from_this()] {
      std::string reply =
          reply_text_for_request(me->request_.payload(), me->server_.limits, me->server_.context);
      wipe_string(me->request_.payload());
      asio::post(me->server_.io, [me, reply = std::move(reply)]() mutable {
        // The deadline or `stop` may have closed the connection while the method ran; the reply is
        // then dropped.
        if (me->phase_ == Phase::Working) me->send(std::move(reply));
      });
    });
  }

  void refuse(const std::string& message) {
    // The exchange deadline has already fired in this case, so the write needs a new limit of its
    // own. Other refusals are still covered by the original one.
    if (timed_out_) {
      deadline_.expires_after(kRefusalWriteTime);
      deadline_.async_wait([me = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) me->close();
      });
    }
    send(write_json_rpc_response(rpc_error_response(0, kServerError, message)));
  }

  void send(std::string payload) {
    phase_ = Phase::Replying;
    // Header and payload are kept in members because the asynchronous write only refers to them
    // and they must last until it completes.
    reply_ = std::move(payload);
    header_ = frame_header(static_cast<std::uint32_t>(reply_.size()));
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(header_), asio::buffer(reply_)};
    asio::async_write(socket_, buffers,
                      [me = shared_from_this()](const boost::system::error_code&, std::size_t) {
                        wipe_string(me->reply_);
                        me->close();
                      });
  }

  Impl& server_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  Connections::iterator self_;
  Phase phase_ = Phase::Auth;
  bool timed_out_ = false;
  std::array<std::uint8_t, kReadChunk> chunk_{};
  FrameAssembler auth_{kMaxAuthFrameBytes};
  FrameAssembler request_{kMaxFrameBytes};
  std::array<std::uint8_t, 4> header_{};
  std::string reply_;
};

void BridgeServer::Impl::accept_next() {
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    // Ends the accept loop once `stop` has closed the acceptor.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // One write for the whole line, so that another thread's line never lands inside it.
      diagnostics() << ("IPC accept error: " + ec.message() + "\n");
      accept_pause.expires_after(kAcceptRetryPause);
      accept_pause.async_wait([this](const boost::system::error_code& wait) {
        if (!wait) accept_next();
      });
      return;
    }
    admit(std::move(socket));
    accept_next();
  });
}

void BridgeServer::Impl::admit(tcp::socket socket) {
  const int fd = socket.native_handle();
  // The check runs before the connection is counted, so a foreign peer can neither take a place
  // nor push another connection out.
  const bool ours = options.admit_peer ? options.admit_peer(fd) : loopback_peer_owner(fd) == ::getuid();
  if (!ours) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  const std::size_t cap = options.max_connections == 0 ? 1 : options.max_connections;
  // When full, the oldest connection still in Auth makes room. With a cap of 2, one Working and
  // one Auth, the latter is closed; with both Working, the newcomer is turned away below.
  if (connections.size() >= cap) {
    for (auto& open : connections) {
      if (open->phase() == Connection::Phase::Auth) {
        open->close();  // erases itself; the loop ends here
        break;
      }
    }
  }
  if (connections.size() >= cap) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  // Must be in the list before `start`, which needs its position for the later erase.
  connections.push_back(connection);
  open_count.fetch_add(1);
  connection->start(std::prev(connections.end()));
}

BridgeServer::BridgeServer(const session::SessionSlot& slot, BridgeServerOptions options)
    : impl_(std::make_unique<Impl>(slot, std::move(options))) {}

BridgeServer::~BridgeServer() { stop(); }

Result<std::uint16_t> BridgeServer::start() {
  Impl& s = *impl_;
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port; the actual number is read back after listening.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(loopback.protocol(), ec);
  if (!ec) s.acceptor.bind(loopback, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(VaultError::io(std::error_code(ec.value(), std::system_category())));
  const tcp::endpoint bound = s.acceptor.local_endpoint(ec);
  if (ec) return fail(VaultError::io(std::error_code(ec.value(), std::system_category())));
  s.bound_port = bound.port();
  s.started = true;
  // An accept has to be pending before the thread starts, because `run` returns at once when there
  // is no work.
  s.accept_next();
  s.io_thread = std::thread([&s] {
    crypto::ensure_alternate_signal_stack();
    s.io.run();
  });
  return bound.port();
}

void BridgeServer::stop() {
  Impl& s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  std::promise<void> closed;
  // Posted because the acceptor and the list belong to the I/O thread. Calling `stop` on that
  // thread would wait for itself.
  asio::post(s.io, [&s, &closed] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_pause.cancel();
    while (!s.connections.empty()) s.connections.front()->close();
    closed.set_value();
  });
  closed.get_future().wait();
  // Workers post their replies to `io`, so the pool is drained before `io` is stopped. A method
  // already running is waited for, though its reply goes nowhere.
  s.pool.join();
  s.io.stop();
  if (s.io_thread.joinable()) s.io_thread.join();
}

std::uint16_t BridgeServer::port() const { return impl_->bound_port; }

std::size_t BridgeServer::open_connections() const { return impl_->open_count; }

bool BridgeServer::wait_for_open_connections(std::size_t at_most, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->count_mu);
  // Returns false if more than `at_most` connections are still open when the time is up.
  return impl_->count_cv.wait_for(lock, bound, [&] { return impl_->open_count <= at_most; });
}

}  // namespace kitewharf::bridge
