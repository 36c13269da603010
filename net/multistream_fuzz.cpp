// libFuzzer target: multistream-select facing a peer that sends the input. The first byte
// picks the read chunk size; the rest is played (1) to the message reader, (2) to a listener
// that accepts protocols beginning with "/a", and (3) to a dialer proposing "/a/1" and
// "/b/1". Checks that every message handed out is within the bound, that each side settles
// only on a protocol it accepts, and that the listener writes no more than its header and one
// answer per proposal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "net/multistream.h"
#include "net/testing/scripted_stream.h"

using namespace kitewharf::net;
using kitewharf::net::testing::ScriptedStream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 32;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  asio::io_context io;

  {
    ScriptedStream peer(io.get_executor(), input, chunk);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (int i = 0; i < 64; ++i) {
            auto message = co_await read_multistream_message(peer);
            if (!message) break;
            if (message->size() >= kMaxMultistreamMessage) std::abort();
          }
        },
        asio::detached);
    io.run();
  }
  {
    io.restart();
    ScriptedStream peer(io.get_executor(), input, chunk);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          std::function<bool(std::string_view)> supported = [](std::string_view p) {
            return p.starts_with("/a");
          };
          auto chosen = co_await multistream_listen(peer, std::move(supported));
          if (chosen && !chosen->starts_with("/a")) std::abort();
        },
        asio::detached);
    io.run();
    const std::size_t most = (kMaxMultistreamProposals + 1) * (kMaxMultistreamMessage + 2);
    if (peer.written().size() > most) std::abort();
  }
  {
    io.restart();
    ScriptedStream peer(io.get_executor(), input, chunk);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          std::vector<std::string> proposals = {"/a/1", "/b/1"};
          auto chosen = co_await multistream_select(peer, std::move(proposals));
          if (chosen && *chosen != "/a/1" && *chosen != "/b/1") std::abort();
        },
        asio::detached);
    io.run();
  }
  return 0;
}
