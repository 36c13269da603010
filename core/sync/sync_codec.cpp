/*
 * Turns a request or response into one length-prefixed frame on a stream and back. Reads go
 * through the shared frame reader, which sees the stream by way of a small adapter that maps
 * stream errors to SyncStreamError; the finished body then goes to the record decoder. Writes
 * encode first, send prefix and body, and close the write side only once both are out. The
 * coroutines keep a reference to the stream, so it must outlive the awaitable.
 */
#include "core/sync/sync_codec.h"

#include <algorithm>
#include <array>

#include "net/length_prefixed_frame.h"

namespace kitewharf::sync {

namespace {

// Sends all of `data` through as many partial writes as the stream needs; empty data makes no
// write at all, so an empty body costs only its prefix.
awaitable<SyncStreamStatus> write_all(SyncStream& stream, std::span<const std::uint8_t> data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    auto n = co_await stream.write_some(data.subspan(sent));
    if (!n) co_return tl::unexpected(SyncStreamError::stream(n.error()));
    // Without this check a stream that accepts nothing would keep the loop spinning, as `sent`
    // would never advance.
    if (*n == 0) co_return tl::unexpected(SyncStreamError::write_zero());
    sent += *n;
  }
  co_return SyncStreamStatus{};
}

template <class Message, class Decode>
awaitable<SyncStreamResult<Message>> read_message(SyncStream& stream, Decode decode) {
  auto body = co_await read_sync_frame(stream);
  if (!body) co_return tl::unexpected(std::move(body).error());
  auto message = decode(std::span<const std::uint8_t>(*body));
  // Decoder errors are flattened to their text, so a caller can't tell them from an oversized
  // length by kind, only by message.
  if (!message) co_return tl::unexpected(SyncStreamError::invalid_data(message.error().to_string()));
  co_return std::move(*message);
}

// Takes the body by value so that the coroutine frame owns it: the span given to write_sync_frame
// must stay valid across every suspension.
awaitable<SyncStreamStatus> write_message(SyncStream& stream, std::vector<std::uint8_t> body) {
  auto written = co_await write_sync_frame(stream, body);
  if (!written) co_return written;
  // Reached only after the whole frame was accepted; a failed write returns above and leaves the
  // write side open.
  if (const auto ec = stream.close_write()) co_return tl::unexpected(SyncStreamError::stream(ec));
  co_return SyncStreamStatus{};
}

}  // namespace

namespace frame_detail {

// A sync stream as the frame reader's source (net/length_prefixed_frame.h): a declared length
// over the limit is "{too_large}: N > max". Outside the unnamed namespace: the reader's
// coroutine frame holds it.
struct SyncStreamSource {
  using Error = SyncStreamError;
  SyncStream& stream;
  std::string_view too_large_text;

  awaitable<SyncStreamResult<std::size_t>> read_some(std::span<std::uint8_t> out) {
    auto n = co_await stream.read_some(out);
    if (!n) co_return tl::unexpected(SyncStreamError::stream(n.error()));
    co_return *n;
  }
  awaitable<SyncStreamStatus> expect(std::size_t bytes) {
    // A set error code means the stream refused the length; it is passed on as a Stream error, not
    // as InvalidData.
    if (const auto refused = co_await stream.expect(bytes))
      co_return tl::unexpected(SyncStreamError::stream(refused));
    co_return SyncStreamStatus{};
  }
  awaitable<SyncStreamStatus> reserve(std::size_t bytes) {
    if (const auto refused = co_await stream.reserve(bytes))
      co_return tl::unexpected(SyncStreamError::stream(refused));
    co_return SyncStreamStatus{};
  }
  [[nodiscard]] SyncStreamError too_large(std::uint64_t declared, std::size_t max_bytes) const {
    return SyncStreamError::invalid_data(std::string(too_large_text) + ": " + std::to_string(declared) +
                                         " > " + std::to_string(max_bytes));
  }
  [[nodiscard]] SyncStreamError ended() const { return SyncStreamError::unexpected_eof(); }
};

}  // namespace frame_detail

std::string SyncStreamError::to_string() const {
  switch (kind) {
    case Kind::UnexpectedEof:
      return "unexpected end of file";
    case Kind::InvalidData:
      return message;
    case Kind::WriteZero:
      return "write zero";
    case Kind::Stream:
      return stream_error.message();
  }
  return message;
}

awaitable<SyncStreamResult<std::vector<std::uint8_t>>> read_sync_frame(SyncStream& stream) {
  return read_length_prefixed_frame(stream, kMaxSyncMessageBytes, "message too large");
}

awaitable<SyncStreamResult<std::vector<std::uint8_t>>> read_length_prefixed_frame(
    SyncStream& stream, std::uint32_t max_bytes, std::string_view too_large) {
  // `source` lives in this coroutine's frame, which is why the reader is awaited here and not
  // returned: it refers to `source` until it finishes. The text behind `too_large` must live as
  // long, since only a view is kept.
  frame_detail::SyncStreamSource source{stream, too_large};
  co_return co_await net::read_length_prefixed_body(source, max_bytes, kSyncReadAheadBytes);
}

awaitable<SyncStreamStatus> write_sync_frame(SyncStream& stream, std::span<const std::uint8_t> body) {
  // No message of this program comes near it, but a longer body must not go out under a
  // truncated length.
  if (body.size() > UINT32_MAX) {
    co_return tl::unexpected(SyncStreamError::invalid_data(
        "message too large: " + std::to_string(body.size()) + " > " + std::to_string(UINT32_MAX)));
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  // Most significant byte first: a body of 300 bytes gives 00 00 01 2c.
  const std::array<std::uint8_t, 4> prefix = {
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  auto status = co_await write_all(stream, prefix);
  if (!status) co_return status;
  co_return co_await write_all(stream, body);
}

awaitable<SyncStreamResult<records::SyncRequest>> SyncCodec::read_sync_request(SyncStream& stream) {
  return read_message<records::SyncRequest>(stream, records::decode_sync_request);
}

awaitable<SyncStreamResult<records::SyncResponse>> SyncCodec::read_sync_response(SyncStream& stream) {
  return read_message<records::SyncResponse>(stream, records::decode_sync_response);
}

awaitable<SyncStreamStatus> SyncCodec::write_sync_request(SyncStream& stream,
                                                          const records::SyncRequest& request) {
  // Encoding happens in this plain call, before the coroutine starts, so `request` need not
  // outlive the call while `stream` must.
  return write_message(stream, records::write_sync_request(request));
}

awaitable<SyncStreamStatus> SyncCodec::write_sync_response(SyncStream& stream,
                                                           const records::SyncResponse& response) {
  return write_message(stream, records::write_sync_response(response));
}

}  // namespace kitewharf::sync
