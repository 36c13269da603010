#include "net/byte_stream.h"

namespace kitewharf::net {

awaitable<NetResult<std::span<const std::uint8_t>>> ByteStream::read_view(
    std::vector<std::uint8_t>& scratch) {
  if (scratch.empty()) scratch.resize(kDefaultViewScratch);
  auto n = co_await read_some(scratch);
  if (!n) co_return net_fail(n.error());
  co_return std::span<const std::uint8_t>(scratch.data(), *n);
}

awaitable<NetStatus> ByteStream::write_owned(std::span<std::uint8_t> data) {
  co_return co_await write_all(data);
}

awaitable<NetStatus> ByteStream::write_gather(std::span<const std::span<const std::uint8_t>> pieces) {
  for (const auto piece : pieces)
    if (!piece.empty()) NET_CO_TRY(co_await write_all(piece));
  co_return NetStatus{};
}

awaitable<NetStatus> read_exact(ByteStream& stream, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await stream.read_some(out.subspan(done));
    if (!n) co_return net_fail(n.error());
    if (*n == 0) co_return net_fail(NetErrc::UnexpectedEof, "stream ended inside a message");
    done += *n;
  }
  co_return NetStatus{};
}

}  // namespace kitewharf::net
