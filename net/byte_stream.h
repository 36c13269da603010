#pragma once
// The asynchronous byte stream every layer reads and writes: a TCP connection, the Noise
// channel over it, and each Yamux stream implement it, and multistream-select and codecs run
// on any of them. Each implementation keeps its own read buffer, so a reader that takes a few
// bytes (a multistream line) never consumes bytes meant for the next layer.
//
// Contract: at most one read_some and one write_all in flight at a time (a read and a write
// may run at once). Not thread-safe: use from the thread that runs the io_context.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "net/asio.h"
#include "net/error.h"

namespace kitewharf::net {

inline constexpr std::size_t kDefaultViewScratch = 64 * 1024;

// A growing byte buffer that is not zero-filled (its owner writes every byte it hands out) and
// keeps its capacity across clear() until release().
class WriteBuffer {
 public:
  // Room for n more bytes at the end: where they go (valid until the next extend).
  [[nodiscard]] std::uint8_t* extend(std::size_t n);
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }
  void release() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads between 1 and out.size() bytes (out must not be empty); 0 means the other side
  // finished writing (clean end of stream). Errors: the layer's own (Io, StreamReset,
  // ConnectionClosed, HandshakeFailed for a frame that fails authentication, ...).
  [[nodiscard]] virtual awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // The next bytes available as a view (valid until the next read on this stream), or an
  // empty view at the clean end of stream. Layers that hold plaintext of their own (Noise)
  // hand it out without a copy; the default reads into `scratch` (sized to
  // kDefaultViewScratch first when empty).
  [[nodiscard]] virtual awaitable<NetResult<std::span<const std::uint8_t>>> read_view(
      std::vector<std::uint8_t>& scratch);
  // Writes every byte of `data` (it is handed to the layer below when this completes).
  [[nodiscard]] virtual awaitable<NetStatus> write_all(std::span<const std::uint8_t> data) = 0;
  // As write_all, but the layer may overwrite `data` while it writes (an encrypting layer seals
  // it in place instead of into a buffer of its own). The default is write_all.
  [[nodiscard]] virtual awaitable<NetStatus> write_owned(std::span<std::uint8_t> data);
  // Writes the pieces one after the other: the same bytes as write_all of their concatenation.
  // The default writes each piece with write_all; a layer for which gathers_writes() is true
  // hands them to the system together (one scatter write while the socket takes them).
  [[nodiscard]] virtual awaitable<NetStatus> write_gather(
      std::span<const std::span<const std::uint8_t>> pieces);
  [[nodiscard]] virtual bool gathers_writes() const { return false; }
  // A write in two steps, for a writer whose pieces must be free again before it waits:
  // stage() appends to `out` at once the bytes this layer sends for the pieces (an encrypting
  // layer seals them there; the default copies them), and write_staged() sends bytes staged so.
  // Staged bytes go out in the order they were staged, before any other write. Errors: the
  // layer's own (a failed stage leaves the stream unusable).
  [[nodiscard]] virtual NetStatus stage(std::span<const std::span<const std::uint8_t>> pieces,
                                        WriteBuffer& out);
  [[nodiscard]] virtual awaitable<NetStatus> write_staged(std::span<const std::uint8_t> staged);
  // Told by a reader before it grows the buffer it reads this stream into, by `bytes` of
  // capacity: a stream whose reads are budgeted charges them (and may wait for room); others
  // grant at once (the default). Errors: the budget's refusal (LimitReached).
  [[nodiscard]] virtual awaitable<NetStatus> reserve(std::size_t bytes);
  // Told by a reader, before it reads a message's body, how many bytes the message says it
  // holds: a stream whose reads are budgeted may wait until a message that long may begin;
  // others go at once (the default). Errors: the budget's refusal (LimitReached).
  [[nodiscard]] virtual awaitable<NetStatus> expect(std::size_t bytes);
  // Ends this side's writing; the other side reads the end of stream after the data written.
  [[nodiscard]] virtual NetStatus close_write() = 0;
  // Tears the stream down at once; pending operations fail.
  virtual void close() = 0;
};

// Reads exactly out.size() bytes. Errors: UnexpectedEof when the stream ends first, or the
// stream's own error.
[[nodiscard]] awaitable<NetStatus> read_exact(ByteStream& stream, std::span<std::uint8_t> out);

}  // namespace kitewharf::net
