#pragma once
// The byte stream that the sync codec (sync_codec.h) reads and writes: a small interface of
// three operations (and two that a budgeted stream may use), so that the codec runs over a
// Boost.Asio socket (`AsioSocketStream`), a stream of the peer-to-peer stack adapted by its
// owner, or a test double.
//
// Everything asynchronous here is a C++20 coroutine on Boost.Asio (`awaitable<T>`); errors of
// the stream itself travel as boost::system::error_code values, never as exceptions.
//
// Contract: at most one read_some and one write_some in flight at a time. Not thread-safe:
// use from the thread that runs the stream's io_context. Bytes are copied, never kept.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tl/expected.hpp>

namespace kitewharf::sync {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;
using StreamErrorCode = boost::system::error_code;

template <class T>
using StreamResult = tl::expected<T, StreamErrorCode>;

class SyncStream {
 public:
  virtual ~SyncStream() = default;

  // Reads between 1 and out.size() bytes (out is never empty); 0 means the other side ended
  // its writing (clean end of stream). Error: the stream's own.
  [[nodiscard]] virtual awaitable<StreamResult<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // Hands up to data.size() bytes (never empty) to the stream and says how many it took; 0
  // is possible and is the caller's to judge. Error: the stream's own.
  [[nodiscard]] virtual awaitable<StreamResult<std::size_t>> write_some(
      std::span<const std::uint8_t> data) = 0;
  // Ends this side's writing; the other side reads the end of stream after the data written.
  [[nodiscard]] virtual StreamErrorCode close_write() = 0;
  // Told by a reader before it grows the buffer it reads into by `bytes` of capacity: a stream
  // that budgets what its readers hold charges them (and may wait for room); the default
  // grants at once. Error: the stream's own (a refusal).
  [[nodiscard]] virtual awaitable<StreamErrorCode> reserve(std::size_t bytes) {
    (void)bytes;
    co_return StreamErrorCode{};
  }
  // Told by a reader, before it reads a message's body, how many bytes the message says it
  // holds: a stream whose reads are budgeted may wait until a message that long may begin, or
  // refuse it; the default goes at once. Error: the stream's own (a refusal).
  [[nodiscard]] virtual awaitable<StreamErrorCode> expect(std::size_t bytes) {
    (void)bytes;
    co_return StreamErrorCode{};
  }
};

// A Boost.Asio stream socket (TCP, local) as a SyncStream. The socket must outlive this view.
// The end of stream (asio::error::eof) reads as 0 bytes; closing the write side is a shutdown
// of sending.
template <class Protocol, class Executor>
class AsioSocketStream final : public SyncStream {
 public:
  using Socket = asio::basic_stream_socket<Protocol, Executor>;
  explicit AsioSocketStream(Socket& socket) : socket_(&socket) {}

  awaitable<StreamResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    StreamErrorCode ec;
    const std::size_t n = co_await socket_->async_read_some(asio::buffer(out.data(), out.size()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return tl::unexpected(ec);
    co_return n;
  }

  awaitable<StreamResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    StreamErrorCode ec;
    const std::size_t n = co_await socket_->async_write_some(asio::buffer(data.data(), data.size()),
                                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(ec);
    co_return n;
  }

  StreamErrorCode close_write() override {
    StreamErrorCode ec;
    socket_->shutdown(asio::socket_base::shutdown_send, ec);
    return ec;
  }

 private:
  Socket* socket_;
};

template <class Protocol, class Executor>
AsioSocketStream(asio::basic_stream_socket<Protocol, Executor>&) -> AsioSocketStream<Protocol, Executor>;

}  // namespace kitewharf::sync
