#include "core/sync/sync_codec.h"

#include <algorithm>
#include <array>

namespace kitewharf::sync {

namespace {

// Fills `out` completely, looping over partial reads.
awaitable<SyncStreamStatus> read_exact(SyncStream& stream, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await stream.read_some(out.subspan(got));
    if (!n) co_return tl::unexpected(SyncStreamError::stream(n.error()));
    if (*n == 0) co_return tl::unexpected(SyncStreamError::unexpected_eof());
    got += *n;
  }
  co_return SyncStreamStatus{};
}

awaitable<SyncStreamStatus> write_all(SyncStream& stream, std::span<const std::uint8_t> data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    auto n = co_await stream.write_some(data.subspan(sent));
    if (!n) co_return tl::unexpected(SyncStreamError::stream(n.error()));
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
  if (!message) co_return tl::unexpected(SyncStreamError::invalid_data(message.error().to_string()));
  co_return std::move(*message);
}

awaitable<SyncStreamStatus> write_message(SyncStream& stream, std::vector<std::uint8_t> body) {
  auto written = co_await write_sync_frame(stream, body);
  if (!written) co_return written;
  if (const auto ec = stream.close_write()) co_return tl::unexpected(SyncStreamError::stream(ec));
  co_return SyncStreamStatus{};
}

}  // namespace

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
  std::array<std::uint8_t, 4> prefix{};
  auto status = co_await read_exact(stream, prefix);
  if (!status) co_return tl::unexpected(std::move(status).error());
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > max_bytes) {
    co_return tl::unexpected(SyncStreamError::invalid_data(
        std::string(too_large) + ": " + std::to_string(length) + " > " + std::to_string(max_bytes)));
  }
  // The declared length is the peer's word: the buffer grows only as bytes arrive.
  std::vector<std::uint8_t> body;
  std::size_t got = 0;
  while (got < length) {
    // Each step asks for as much as has arrived so far, at least 1 KiB and at most the
    // read-ahead bound: a peer that declares much and sends little costs little.
    if (got == body.size()) {
      const std::size_t step = std::clamp<std::size_t>(got, 1024, kSyncReadAheadBytes);
      const std::size_t size = std::min<std::size_t>(length, got + step);
      // The capacity grows by half again at a time, never past the declared length, and each
      // growth is reserved with the stream first: what the buffer holds, spare room included.
      if (size > body.capacity()) {
        const std::size_t capacity =
            std::min<std::size_t>(length, std::max(size, body.capacity() + body.capacity() / 2));
        if (auto refused = co_await stream.reserve(capacity - body.capacity()))
          co_return tl::unexpected(SyncStreamError::stream(refused));
        body.reserve(capacity);
      }
      body.resize(size);
    }
    auto n = co_await stream.read_some(std::span<std::uint8_t>(body).subspan(got));
    if (!n) co_return tl::unexpected(SyncStreamError::stream(n.error()));
    if (*n == 0) co_return tl::unexpected(SyncStreamError::unexpected_eof());
    got += *n;
  }
  co_return body;
}

awaitable<SyncStreamStatus> write_sync_frame(SyncStream& stream, std::span<const std::uint8_t> body) {
  // No message of this program comes near it, but a longer body must not go out under a
  // truncated length.
  if (body.size() > UINT32_MAX) {
    co_return tl::unexpected(SyncStreamError::invalid_data(
        "message too large: " + std::to_string(body.size()) + " > " + std::to_string(UINT32_MAX)));
  }
  const auto n = static_cast<std::uint32_t>(body.size());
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
  return write_message(stream, records::write_sync_request(request));
}

awaitable<SyncStreamStatus> SyncCodec::write_sync_response(SyncStream& stream,
                                                           const records::SyncResponse& response) {
  return write_message(stream, records::write_sync_response(response));
}

}  // namespace kitewharf::sync
