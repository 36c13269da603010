// libFuzzer target: the Yamux connection layer (session, read and write loops, stream
// handles) over a channel that plays the input back. The first byte picks the read chunk
// size, the second whether the channel ever accepts writes (a peer that never reads: the
// output stays queued, so any backlog shows) and which side we are. Every inbound stream is
// served by a coroutine that reads a little, writes a reply of up to 256 KiB and half-closes
// or resets, steered by what it read; now and then we open streams and ping. Checks after
// every step of the event loop that the queued output stays within the send backlog bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "net/testing/scripted_stream.h"
#include "net/yamux_connection.h"

using namespace kitewharf::net;
using kitewharf::net::testing::ScriptedStream;

namespace {

const std::vector<std::uint8_t>& reply_bytes() {
  static const std::vector<std::uint8_t> bytes(256 * 1024, 0x6b);
  return bytes;
}

awaitable<void> serve(std::shared_ptr<YamuxStream> stream) {
  std::vector<std::uint8_t> buf(512);
  auto n = co_await stream->read_some(buf);
  if (!n) co_return;
  const std::uint8_t steer = *n > 0 ? buf[0] : 0;
  if (steer % 5 == 4) {
    stream->close();
    co_return;
  }
  const std::size_t reply = (std::size_t{steer} * 1031) % reply_bytes().size();
  if (!co_await stream->write_all(std::span(reply_bytes()).first(reply))) co_return;
  (void)stream->close_write();
  while (true) {
    auto more = co_await stream->read_some(buf);
    if (!more || *more == 0) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 128;
  const bool stall = data[1] & 1;
  const auto side = data[1] & 2 ? YamuxSide::Client : YamuxSide::Server;
  const std::span<const std::uint8_t> input(data + 2, size - 2);

  YamuxConfig config;
  config.max_streams = 16;
  config.max_send_backlog = 16 * 1024;
  config.max_owed_replies = 16 * 1024;
  // What may be queued at most: the backlog, one frame of data past it, the owed replies, and
  // the control frames our own streams cause (well below the slack).
  const std::size_t bound =
      config.max_send_backlog + config.max_frame_payload + config.max_owed_replies + 64 * 1024;

  asio::io_context io;
  auto channel = std::make_shared<ScriptedStream>(io.get_executor(), input, chunk, stall);
  auto conn =
      std::make_shared<YamuxConnection>(io.get_executor(), channel, side, config, std::chrono::hours(1));
  bool closed = false;
  std::vector<std::shared_ptr<YamuxStream>> opened;
  conn->start(
      [&](std::shared_ptr<YamuxStream> s) { asio::co_spawn(io, serve(std::move(s)), asio::detached); },
      [&](const NetError&) { closed = true; });
  std::size_t steps = 0;
  while (!closed && steps < 100'000) {
    if (io.poll_one() == 0) break;
    ++steps;
    if (conn->queued_output() > bound) std::abort();
    if (steps % 97 == 0 && opened.size() < 4) {
      if (auto s = conn->open_stream()) {
        opened.push_back(*s);
        asio::co_spawn(io, serve(*s), asio::detached);
      }
    }
    if (steps % 193 == 0)
      asio::co_spawn(
          io, [conn]() -> awaitable<void> { (void)co_await conn->ping(); }, asio::detached);
  }
  channel->close();
  conn->close();
  opened.clear();
  io.restart();
  for (int i = 0; i < 10'000 && io.poll() > 0; ++i) {
  }
  return 0;
}
