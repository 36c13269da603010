#include "net/length_prefixed_codec.h"

#include <algorithm>
#include <string>

namespace kitewharf::net {
namespace {

NetError too_large(std::uint64_t n, std::size_t max) {
  return NetError(NetErrc::FrameTooLarge,
                  "message too large: " + std::to_string(n) + " > " + std::to_string(max));
}

}  // namespace

awaitable<NetResult<std::vector<std::uint8_t>>> read_length_prefixed(ByteStream& stream,
                                                                     std::size_t max_bytes) {
  std::uint8_t len_bytes[4];
  NET_CO_TRY(co_await read_exact(stream, len_bytes));
  const std::uint32_t n = (std::uint32_t{len_bytes[0]} << 24) | (std::uint32_t{len_bytes[1]} << 16) |
                          (std::uint32_t{len_bytes[2]} << 8) | len_bytes[3];
  if (n > max_bytes) co_return net_fail(too_large(n, max_bytes));
  NET_CO_TRY(co_await stream.expect(n));
  // The buffer grows with the bytes that arrive: each read asks for at most as much as has
  // arrived so far (at least 1 KiB, at most kLengthPrefixedReadChunk). Its capacity grows by
  // half again at a time, never past the declared length, and each growth is reserved with the
  // stream first (a budgeted stream counts what the buffer holds, spare room included).
  std::vector<std::uint8_t> body;
  while (body.size() < n) {
    const std::size_t at = body.size();
    const std::size_t step = std::clamp<std::size_t>(at, 1024, kLengthPrefixedReadChunk);
    const std::size_t want = std::min<std::size_t>(n - at, step);
    if (at + want > body.capacity()) {
      const std::size_t capacity =
          std::min<std::size_t>(n, std::max(at + want, body.capacity() + body.capacity() / 2));
      NET_CO_TRY(co_await stream.reserve(capacity - body.capacity()));
      body.reserve(capacity);
    }
    body.resize(at + want);
    auto got = co_await stream.read_some(std::span(body).subspan(at));
    if (!got) co_return net_fail(got.error());
    if (*got == 0) co_return net_fail(NetErrc::UnexpectedEof, "stream ended inside a message");
    body.resize(at + *got);
  }
  co_return body;
}

awaitable<NetStatus> write_length_prefixed(ByteStream& stream, std::span<const std::uint8_t> body,
                                           std::size_t max_bytes) {
  if (body.size() > max_bytes || body.size() > 0xffffffffu)
    co_return net_fail(too_large(body.size(), max_bytes));
  // The prefix travels with the start of the body; the rest is written straight from `body`.
  const std::size_t head = std::min(body.size(), kLengthPrefixedReadChunk);
  std::vector<std::uint8_t> frame(4 + head);
  const auto n = static_cast<std::uint32_t>(body.size());
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::copy(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(head), frame.begin() + 4);
  NET_CO_TRY(co_await stream.write_all(frame));
  if (head < body.size()) NET_CO_TRY(co_await stream.write_all(body.subspan(head)));
  co_return NetStatus{};
}

}  // namespace kitewharf::net
