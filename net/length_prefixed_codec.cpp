/*
 * Carries whole messages over a ByteStream, each written as a four-byte big-endian length followed
 * by the body. Reading is left to the shared frame reader, which reaches the stream through a
 * small adapter that also supplies the errors. Writing checks the size limit itself, and both
 * directions report an oversized message through the same helper.
 */
#include "net/length_prefixed_codec.h"

#include <algorithm>
#include <string>

#include "net/length_prefixed_frame.h"

namespace kitewharf::net {
namespace {

NetError frame_too_large(std::uint64_t n, std::size_t max) {
  return NetError(NetErrc::FrameTooLarge,
                  "message too large: " + std::to_string(n) + " > " + std::to_string(max));
}

}  // namespace

namespace frame_detail {

// The stack's stream as the frame reader's source (net/length_prefixed_frame.h). Outside the
// unnamed namespace: the reader's coroutine frame holds it.
struct ByteStreamSource {
  using Error = NetError;
  // Held by reference, so the stream must outlive the read.
  ByteStream& stream;
  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) { return stream.read_some(out); }
  awaitable<NetStatus> expect(std::size_t bytes) { return stream.expect(bytes); }
  awaitable<NetStatus> reserve(std::size_t bytes) { return stream.reserve(bytes); }
  [[nodiscard]] NetError too_large(std::uint64_t n, std::size_t max) const { return frame_too_large(n, max); }
  [[nodiscard]] NetError ended() const {
    return NetError(NetErrc::UnexpectedEof, "stream ended inside a message");
  }
};

}  // namespace frame_detail

awaitable<NetResult<std::vector<std::uint8_t>>> read_length_prefixed(ByteStream& stream,
                                                                     std::size_t max_bytes) {
  frame_detail::ByteStreamSource source{stream};
  co_return co_await read_length_prefixed_body(source, max_bytes, kLengthPrefixedReadChunk);
}

awaitable<NetStatus> write_length_prefixed(ByteStream& stream, std::span<const std::uint8_t> body,
                                           std::size_t max_bytes) {
  // The length must also fit the 32-bit prefix, whatever the caller allows. Refusing here leaves
  // the stream untouched.
  if (body.size() > max_bytes || body.size() > 0xffffffffu)
    co_return net_fail(frame_too_large(body.size(), max_bytes));
  // The prefix travels with the start of the body; the rest is written straight from `body`.
  const std::size_t head = std::min(body.size(), kLengthPrefixedReadChunk);
  std::vector<std::uint8_t> frame(4 + head);
  const auto n = static_cast<std::uint32_t>(body.size());
  // High byte first: 300,000 is written as 00 04 93 e0.
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::copy(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(head), frame.begin() + 4);
  NET_CO_TRY(co_await stream.write_all(frame));
  // `body` is read again after a suspension, so the caller must keep its bytes alive until the
  // write completes. An empty body sends just four zero bytes.
  if (head < body.size()) NET_CO_TRY(co_await stream.write_all(body.subspan(head)));
  co_return NetStatus{};
}

}  // namespace kitewharf::net
