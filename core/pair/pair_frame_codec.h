#pragma once
// `PairCodec`: moves the frames of the peer-to-peer pairing protocol "/kitewharf/pair/2.0.0"
// over a stream. Each direction of a stream carries exactly one frame:
//   offset 0, 4 bytes  L, the body length, unsigned 32-bit big-endian
//   offset 4, L bytes  the body: one CBOR frame (core/records/pair_frames.h); bytes after the
//                      frame's item are ignored
// Both directions and both frame types share the limit MAX_PAIR_FRAME_BYTES (83,886,080).
//
// Reading: a declared length above the limit fails after only the 4 length bytes; the body
// buffer then grows with the bytes that actually arrive (each step at most as far ahead as
// what has arrived, at least 1 KiB, at most 1 MiB), so a peer that declares 80 MiB and
// stalls costs about 1 KiB, not 80 MiB. The wire form is unchanged by this.
// Writing: the body is encoded into memory, checked against the limit (nothing reaches the
// stream when it is too long), then the length and the body are written completely. The
// write side is not closed: the request-response layer closes the stream after the write.
//
// Errors (`sync::SyncStreamError`, the I/O error of the stream codecs), by kind:
//   InvalidData    "pair frame too large: {L} > 83886080" (read: declared length; write: the
//                  encoded body length); a body that does not read as the frame: the CBOR
//                  reader's error text (an empty body: "input error: failed to fill whole
//                  buffer")
//   UnexpectedEof  the stream ended inside the length or the body
//   WriteZero      the stream accepted 0 bytes of a write
//   Stream         the stream's own error, unchanged
//
// Stateless: four coroutines, each run to completion on the task that drives the stream;
// dropping one midway frees its buffer and leaves nothing behind. Thread-safety: as the
// stream (core/sync/sync_stream.h). Frames carry session tokens; error texts never do.

#include <cstdint>
#include <span>

#include "core/records/pair_frames.h"
#include "core/sync/sync_codec.h"
#include "core/sync/sync_stream.h"

namespace kitewharf::pair {

inline constexpr std::uint32_t MAX_PAIR_FRAME_BYTES = 83'886'080;  // 80 MiB

// One length-prefixed body of at most MAX_PAIR_FRAME_BYTES. Errors: UnexpectedEof,
// InvalidData "pair frame too large: ...", Stream.
[[nodiscard]] sync::awaitable<sync::SyncStreamResult<std::vector<std::uint8_t>>> read_pair_frame_body(
    sync::SyncStream& stream);
// The length and the body, each written completely. Errors: InvalidData "pair frame too
// large: ..." (before any byte is written), WriteZero, Stream.
[[nodiscard]] sync::awaitable<sync::SyncStreamStatus> write_pair_frame_body(
    sync::SyncStream& stream, std::span<const std::uint8_t> body);

struct PairCodec {
  [[nodiscard]] static sync::awaitable<sync::SyncStreamResult<records::PairFrame>> read_pair_request(
      sync::SyncStream& stream);
  [[nodiscard]] static sync::awaitable<sync::SyncStreamResult<records::PairFrameResponse>> read_pair_response(
      sync::SyncStream& stream);
  [[nodiscard]] static sync::awaitable<sync::SyncStreamStatus> write_pair_request(sync::SyncStream& stream,
                                                                                  records::PairFrame frame);
  [[nodiscard]] static sync::awaitable<sync::SyncStreamStatus> write_pair_response(
      sync::SyncStream& stream, records::PairFrameResponse response);
};

}  // namespace kitewharf::pair
