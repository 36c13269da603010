// Fuzzes the sync codec's frame reader over an in-memory stream: the first byte sets the size
// of each partial read, the rest is what the peer sent, after which the stream ends. Checks:
//   - the reader either fails or returns a request, never crashes, over-reads or reserves
//     what a length field alone declares (the run's memory limit catches that);
//   - a request it returns came from a frame whose length fits the input and the limit, and
//     written again it gives a frame that reads back as the same request.
// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "core/sync/sync_codec.h"
#include "core/sync/testing/memory_stream.h"

using namespace kitewharf::sync;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

template <class T>
T run(asio::io_context& io, awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  io.restart();
  return std::move(*out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  const std::vector<std::uint8_t> sent(data + 1, data + size);
  testing::MemoryStream stream(sent);
  stream.read_chunks = {static_cast<std::size_t>(data[0] % 16) + 1};
  auto got = run(io, SyncCodec::read_sync_request(stream));
  if (!got) {
    check(got.error().kind != SyncStreamError::Kind::WriteZero);
    return 0;
  }
  check(sent.size() >= 4);
  const std::uint32_t length = (std::uint32_t{sent[0]} << 24) | (std::uint32_t{sent[1]} << 16) |
                               (std::uint32_t{sent[2]} << 8) | std::uint32_t{sent[3]};
  check(length <= kMaxSyncMessageBytes && length <= sent.size() - 4);

  testing::MemoryStream out;
  out.write_chunk = stream.read_chunks[0];
  check(run(io, SyncCodec::write_sync_request(out, *got)).has_value());
  testing::MemoryStream back(out.written);
  auto again = run(io, SyncCodec::read_sync_request(back));
  check(again.has_value() && *again == *got);
  return 0;
}
