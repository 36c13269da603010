#pragma once
// The one reader of a length-prefixed message: a 4-byte big-endian length N and then N bytes.
// Every protocol of this program that frames its messages so reads them through
// `read_length_prefixed_body`, over whichever stream interface its layer has: the stack's
// ByteStream (net/length_prefixed_codec.h) and the sync and pairing codecs' SyncStream
// (core/sync/sync_codec.h) give it a small source each.
//
// Steps, in this order:
//  1. The 4 length bytes (the stream ending first: the source's `ended()` error).
//  2. N above `max_bytes` is refused before any byte of the body is read (`too_large(N, max)`).
//  3. The source is told N (`expect(N)`): a stream whose reads are budgeted decides there
//     whether a message that long may begin now, waits until it may, or refuses it.
//  4. The body buffer grows with the bytes that arrive: each read asks for at most as much as
//     has arrived so far (at least 1 KiB, at most `read_ahead`); the capacity grows by half
//     again at a time, never past N, and each growth is reserved with the source first
//     (`reserve(bytes)`: a budgeted stream counts what the buffer holds, spare room included).
//     So a peer that declares a large message and stalls costs only what it sent.
//
// A source is a type with:
//   using Error = ...;
//   awaitable<tl::expected<std::size_t, Error>> read_some(std::span<std::uint8_t>);  // 0: end
//   awaitable<tl::expected<void, Error>> expect(std::size_t);
//   awaitable<tl::expected<void, Error>> reserve(std::size_t);
//   Error too_large(std::uint64_t declared, std::size_t max_bytes) const;
//   Error ended() const;  // the stream ended inside the length or the body
//
// Thread-safety: as the source's stream. Secrets: none of its own; the body is the caller's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "net/asio.h"

namespace kitewharf::net {

template <class Source>
[[nodiscard]] awaitable<tl::expected<std::vector<std::uint8_t>, typename Source::Error>>
read_length_prefixed_body(Source& source, std::size_t max_bytes, std::size_t read_ahead) {
  using Failed = tl::unexpected<typename Source::Error>;
  std::uint8_t prefix[4];
  for (std::size_t got = 0; got < sizeof prefix;) {
    auto n = co_await source.read_some(std::span<std::uint8_t>(prefix).subspan(got));
    if (!n) co_return Failed(std::move(n).error());
    if (*n == 0) co_return Failed(source.ended());
    got += *n;
  }
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > max_bytes) co_return Failed(source.too_large(length, max_bytes));
  if (auto expected = co_await source.expect(length); !expected)
    co_return Failed(std::move(expected).error());
  std::vector<std::uint8_t> body;
  while (body.size() < length) {
    const std::size_t at = body.size();
    const std::size_t step = std::clamp<std::size_t>(at, 1024, std::max<std::size_t>(read_ahead, 1024));
    const std::size_t want = std::min<std::size_t>(length - at, step);
    if (at + want > body.capacity()) {
      const std::size_t capacity =
          std::min<std::size_t>(length, std::max(at + want, body.capacity() + body.capacity() / 2));
      if (auto reserved = co_await source.reserve(capacity - body.capacity()); !reserved)
        co_return Failed(std::move(reserved).error());
      body.reserve(capacity);
    }
    body.resize(at + want);
    auto n = co_await source.read_some(std::span<std::uint8_t>(body).subspan(at));
    if (!n) co_return Failed(std::move(n).error());
    if (*n == 0) co_return Failed(source.ended());
    body.resize(at + *n);
  }
  co_return body;
}

}  // namespace kitewharf::net
