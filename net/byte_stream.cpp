/*
 * Supplies WriteBuffer's growth, the defaults a stream layer inherits, and the loop that fills a
 * buffer exactly. The write defaults end in the virtual write_all and read_view in read_some, so a
 * layer overrides them only to do better. Bytes copied by stage() reach the stream when the caller
 * passes them to write_staged().
 */
#include "net/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace kitewharf::net {

std::uint8_t* WriteBuffer::extend(std::size_t n) {
  if (capacity_ - size_ < n) {
    // At least doubling keeps repeated small appends from copying each time: with size_ 6 and
    // capacity_ 8, n = 3 gives 16, while n = 20 gives 26.
    const std::size_t capacity = std::max(size_ + n, capacity_ * 2);
    // Not zero-filled: the owner writes what it extends by.
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    capacity_ = capacity;
  }
  std::uint8_t* at = data_.get() + size_;
  size_ += n;
  return at;
}

awaitable<NetResult<std::span<const std::uint8_t>>> ByteStream::read_view(
    std::vector<std::uint8_t>& scratch) {
  // A non-empty scratch keeps its size, which then caps this read.
  if (scratch.empty()) scratch.resize(kDefaultViewScratch);
  auto n = co_await read_some(scratch);
  if (!n) co_return net_fail(n.error());
  co_return std::span<const std::uint8_t>(scratch.data(), *n);
}

awaitable<NetStatus> ByteStream::reserve(std::size_t) { co_return NetStatus{}; }

awaitable<NetStatus> ByteStream::expect(std::size_t) { co_return NetStatus{}; }

awaitable<NetStatus> ByteStream::write_owned(std::span<std::uint8_t> data) {
  co_return co_await write_all(data);
}

awaitable<NetStatus> ByteStream::write_gather(std::span<const std::span<const std::uint8_t>> pieces) {
  for (const auto piece : pieces)
    if (!piece.empty()) NET_CO_TRY(co_await write_all(piece));
  co_return NetStatus{};
}

NetStatus ByteStream::stage(std::span<const std::span<const std::uint8_t>> pieces, WriteBuffer& out) {
  for (const auto piece : pieces)
    if (!piece.empty()) std::memcpy(out.extend(piece.size()), piece.data(), piece.size());
  return {};
}

awaitable<NetStatus> ByteStream::write_staged(std::span<const std::uint8_t> staged) {
  co_return co_await write_all(staged);
}

awaitable<NetStatus> read_exact(ByteStream& stream, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await stream.read_some(out.subspan(done));
    if (!n) co_return net_fail(n.error());
    // Without this check an ended stream would loop forever, since done would stop advancing. An
    // empty out never gets here and succeeds without reading.
    if (*n == 0) co_return net_fail(NetErrc::UnexpectedEof, "stream ended inside a message");
    done += *n;
  }
  co_return NetStatus{};
}

}  // namespace kitewharf::net
