#pragma once
// A request-response codec of byte messages: each message is a 4-byte big-endian length and
// that many bytes, one request and one response per stream. The reader is the program's one
// frame reader (net/length_prefixed_frame.h): it checks the declared length against its limit
// ("message too large: N > M", FrameTooLarge), tells the stream the length (ByteStream::expect)
// and then grows its buffer with what arrives (never more than 1 KiB or the bytes received so
// far ahead of them, at most kLengthPrefixedReadChunk), so a peer that declares a large message
// and stalls costs only what it sent. The writer refuses messages
// over its own limit the same way and sends the prefix in the same write as the start of the
// body (never a lone 4-byte write), without copying the whole body. Stateless apart from its
// limits: safe to share between concurrent streams of one thread.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "net/asio.h"
#include "net/byte_stream.h"
#include "net/error.h"

namespace kitewharf::net {

inline constexpr std::size_t kLengthPrefixedReadChunk = 64 * 1024;

// Errors: FrameTooLarge, UnexpectedEof (the stream ended inside the length or the body),
// stream errors.
[[nodiscard]] awaitable<NetResult<std::vector<std::uint8_t>>> read_length_prefixed(ByteStream& stream,
                                                                                   std::size_t max_bytes);
// Writes the length with the start of the body, then the rest. Errors: FrameTooLarge, stream errors.
[[nodiscard]] awaitable<NetStatus> write_length_prefixed(ByteStream& stream,
                                                         std::span<const std::uint8_t> body,
                                                         std::size_t max_bytes);

struct LengthPrefixedCodec {
  using Request = std::vector<std::uint8_t>;
  using Response = std::vector<std::uint8_t>;

  std::size_t max_request_bytes = 16 * 1024 * 1024;
  std::size_t max_response_bytes = 16 * 1024 * 1024;

  awaitable<NetResult<Request>> read_request(ByteStream& s) const {
    return read_length_prefixed(s, max_request_bytes);
  }
  // With a lower limit (a stranger's request): refused after the length field alone.
  awaitable<NetResult<Request>> read_request(ByteStream& s, std::size_t max_bytes) const {
    return read_length_prefixed(s, std::min(max_bytes, max_request_bytes));
  }
  awaitable<NetResult<Response>> read_response(ByteStream& s) const {
    return read_length_prefixed(s, max_response_bytes);
  }
  // With a lower limit (an answer from a peer that is not a member): refused the same way.
  awaitable<NetResult<Response>> read_response(ByteStream& s, std::size_t max_bytes) const {
    return read_length_prefixed(s, std::min(max_bytes, max_response_bytes));
  }
  awaitable<NetStatus> write_request(ByteStream& s, Request r) const {
    co_return co_await write_length_prefixed(s, r, max_request_bytes);
  }
  awaitable<NetStatus> write_response(ByteStream& s, Response r) const {
    co_return co_await write_length_prefixed(s, r, max_response_bytes);
  }
  // What an answer holds while it is written (request-response budgets answers by it).
  [[nodiscard]] std::size_t response_bytes(const Response& r) const { return r.size(); }
};

}  // namespace kitewharf::net
