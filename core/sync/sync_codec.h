#pragma once
// `SyncCodec`: moves the two messages of one peer-to-peer sync exchange over a stream. On each
// stream of "/kitewharf/sync/3.0.0" the initiator writes one framed SyncRequest and the
// responder answers with one framed SyncResponse (core/records/sync_messages.h).
//
// Frame, the same in both directions:
//   offset 0, 4 bytes  N, the body length, unsigned 32-bit big-endian
//   offset 4, N bytes  the body: one CBOR message (bytes after the record are ignored)
// A reader refuses N above 67,108,864 (64 MiB) before reading any of the body; the writer
// applies no limit of its own (an oversized body is refused by the receiving side).
//
// Reading is the program's one frame reader (net/length_prefixed_frame.h): before the body it
// tells the stream the declared length (SyncStream::expect), so that a budgeted stream decides
// whether a message that long may begin.
// Memory: the body buffer grows as bytes arrive, each step at most as far ahead as the bytes
// read so far (at least 1 KiB, at most 1 MiB), so a peer's length field alone never makes the
// reader reserve more than 1 KiB and never more than 1 MiB beyond what it sent; a 64 MiB frame
// costs 64 MiB only once 64 MiB have actually been sent. (The wire format is unchanged.)
//
// Errors (`SyncStreamError`), by kind:
//   UnexpectedEof  the stream ended within the 4 length bytes or within the body (no message)
//   InvalidData    "message too large: {N} > 67108864"; the body does not decode: the reader's
//                  error text (an empty body: "input error: failed to fill whole buffer")
//   WriteZero      the stream accepted 0 bytes of a write (no message)
//   Stream         the stream's own error, unchanged
// A failed read or write fails that one exchange; the codec retries nothing.
//
// The codec has no state: four operations, each a coroutine run to completion on the task
// that drives the stream; dropping one midway abandons the stream. Thread-safety: as the
// stream (sync_stream.h).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/records/sync_messages.h"
#include "core/sync/sync_stream.h"

namespace kitewharf::sync {

inline constexpr std::uint32_t kMaxSyncMessageBytes = 67'108'864;
// How far ahead of the bytes already read the body buffer may grow.
inline constexpr std::size_t kSyncReadAheadBytes = std::size_t{1} << 20;

struct SyncStreamError {
  enum class Kind : std::uint8_t { UnexpectedEof, InvalidData, WriteZero, Stream };

  Kind kind = Kind::InvalidData;
  std::string message;           // InvalidData only
  StreamErrorCode stream_error;  // Stream only

  static SyncStreamError unexpected_eof() { return {Kind::UnexpectedEof, {}, {}}; }
  static SyncStreamError invalid_data(std::string message) {
    return {Kind::InvalidData, std::move(message), {}};
  }
  static SyncStreamError write_zero() { return {Kind::WriteZero, {}, {}}; }
  static SyncStreamError stream(StreamErrorCode code) { return {Kind::Stream, {}, code}; }

  // "unexpected end of file", the InvalidData message, "write zero", or the stream error's
  // own message.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const SyncStreamError&, const SyncStreamError&) = default;
};

template <class T>
using SyncStreamResult = tl::expected<T, SyncStreamError>;
using SyncStreamStatus = SyncStreamResult<void>;

// One frame's body. Errors: UnexpectedEof, InvalidData "message too large: ...", Stream.
[[nodiscard]] awaitable<SyncStreamResult<std::vector<std::uint8_t>>> read_sync_frame(SyncStream& stream);
// The same frame form with another limit: a declared length above `max_bytes` fails with
// InvalidData "{too_large}: {N} > {max_bytes}" after only the 4 length bytes were read; the
// stream is then told N (expect: its refusal is a Stream error) and the body buffer grows as
// bytes arrive, as above. Other protocols of the same framing (the
// pairing codec) read through this.
[[nodiscard]] awaitable<SyncStreamResult<std::vector<std::uint8_t>>> read_length_prefixed_frame(
    SyncStream& stream, std::uint32_t max_bytes, std::string_view too_large);
// The 4-byte length and then the body, each by repeated writes until every byte is taken;
// the write side is not closed here. Errors: WriteZero, Stream; InvalidData "message too
// large: {n} > 4294967295" for a body whose length does not fit the length field.
[[nodiscard]] awaitable<SyncStreamStatus> write_sync_frame(SyncStream& stream,
                                                           std::span<const std::uint8_t> body);

struct SyncCodec {
  // One frame decoded as the message. Errors: those of read_sync_frame; InvalidData with the
  // reader's error text when the body does not decode.
  [[nodiscard]] static awaitable<SyncStreamResult<records::SyncRequest>> read_sync_request(
      SyncStream& stream);
  [[nodiscard]] static awaitable<SyncStreamResult<records::SyncResponse>> read_sync_response(
      SyncStream& stream);
  // Encodes the message, writes one frame and closes the write side. Errors: those of
  // write_sync_frame; Stream when closing fails. (Encoding into memory cannot fail.)
  [[nodiscard]] static awaitable<SyncStreamStatus> write_sync_request(SyncStream& stream,
                                                                      const records::SyncRequest& request);
  [[nodiscard]] static awaitable<SyncStreamStatus> write_sync_response(SyncStream& stream,
                                                                       const records::SyncResponse& response);
};

}  // namespace kitewharf::sync
