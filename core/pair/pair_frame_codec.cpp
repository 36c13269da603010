/*
 * Moves pairing frames between their typed form and length-prefixed bodies on a stream. Reads
 * fetch one whole body and then decode it; writes encode the whole body before the first byte is
 * sent. Stream errors pass up unchanged, while a body that does not decode becomes InvalidData.
 */
#include "core/pair/pair_frame_codec.h"

#include <string>
#include <utility>
#include <vector>

namespace kitewharf::pair {

namespace {

// Must give the same text as read_length_prefixed_frame builds from its label, for example "pair
// frame too large: 83886081 > 83886080".
sync::SyncStreamError too_large(std::uint64_t length) {
  return sync::SyncStreamError::invalid_data("pair frame too large: " + std::to_string(length) + " > " +
                                             std::to_string(MAX_PAIR_FRAME_BYTES));
}

template <class Frame, class Decode>
sync::awaitable<sync::SyncStreamResult<Frame>> read_frame(sync::SyncStream& stream, Decode decode) {
  auto body = co_await read_pair_frame_body(stream);
  if (!body) co_return tl::unexpected(std::move(body).error());
  // The span points into body, which stays alive in this coroutine until it returns.
  auto frame = decode(std::span<const std::uint8_t>(*body));
  if (!frame) co_return tl::unexpected(sync::SyncStreamError::invalid_data(frame.error().to_string()));
  co_return std::move(*frame);
}

}  // namespace

sync::awaitable<sync::SyncStreamResult<std::vector<std::uint8_t>>> read_pair_frame_body(
    sync::SyncStream& stream) {
  // Not a coroutine itself: it passes on the inner awaitable, so the stream must outlive that.
  return sync::read_length_prefixed_frame(stream, MAX_PAIR_FRAME_BYTES, "pair frame too large");
}

sync::awaitable<sync::SyncStreamStatus> write_pair_frame_body(sync::SyncStream& stream,
                                                              std::span<const std::uint8_t> body) {
  if (body.size() > MAX_PAIR_FRAME_BYTES) co_return tl::unexpected(too_large(body.size()));
  co_return co_await sync::write_sync_frame(stream, body);
}

sync::awaitable<sync::SyncStreamResult<records::PairFrame>> PairCodec::read_pair_request(
    sync::SyncStream& stream) {
  return read_frame<records::PairFrame>(stream, records::read_pair_frame);
}

sync::awaitable<sync::SyncStreamResult<records::PairFrameResponse>> PairCodec::read_pair_response(
    sync::SyncStream& stream) {
  return read_frame<records::PairFrameResponse>(stream, records::read_pair_frame_response);
}

sync::awaitable<sync::SyncStreamStatus> PairCodec::write_pair_request(sync::SyncStream& stream,
                                                                      records::PairFrame frame) {
  const std::vector<std::uint8_t> body = records::write_pair_frame(frame);
  // A named local, so that the bytes behind the span outlive each suspension of the write.
  co_return co_await write_pair_frame_body(stream, body);
}

sync::awaitable<sync::SyncStreamStatus> PairCodec::write_pair_response(sync::SyncStream& stream,
                                                                       records::PairFrameResponse response) {
  const std::vector<std::uint8_t> body = records::write_pair_frame_response(response);
  co_return co_await write_pair_frame_body(stream, body);
}

}  // namespace kitewharf::pair
