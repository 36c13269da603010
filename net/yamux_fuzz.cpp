// libFuzzer target: the Yamux frame reader and session state machine. Input bytes go to a
// server session in chunks whose sizes come from the input itself; after each chunk the
// application side reads what arrived and, steered by the data, writes, half-closes, resets
// or drops streams. Checks that buffered data never exceeds a stream's window bound and that
// nothing crashes or leaks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/yamux_session.h"

using namespace kitewharf::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  YamuxConfig config;
  config.max_streams = 8;
  config.max_receive_window = 1024 * 1024;
  YamuxSession session(size % 2 ? YamuxSide::Server : YamuxSide::Client, config);
  const std::size_t chunk = 1 + data[0] % 64;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::uint32_t> open;
  std::vector<std::uint8_t> scratch(4096);
  std::vector<std::uint8_t> out;

  for (std::size_t at = 0; at < rest.size(); at += chunk) {
    const auto piece = rest.subspan(at, std::min(chunk, rest.size() - at));
    // Every 12-byte header the reader may see decodes or fails cleanly.
    if (piece.size() >= kYamuxHeaderSize)
      (void)decode_yamux_header(
          std::span<const std::uint8_t, kYamuxHeaderSize>(piece.data(), kYamuxHeaderSize));
    // Some streams lend a reader's buffer for this chunk, as a waiting read does.
    std::vector<std::uint8_t> lent(piece.size());
    const bool lend = piece.size() > 1 && piece[1] % 3 == 0 && !open.empty();
    if (lend) session.set_read_target(open.front(), lent);
    const bool ok = static_cast<bool>(session.feed(piece));
    if (lend && session.clear_read_target(open.front()) > lent.size()) std::abort();
    auto events = session.take_events();
    for (auto id : events.inbound) open.push_back(id);
    const std::uint8_t steer = piece[0];
    for (std::size_t i = 0; i < open.size();) {
      const auto id = open[i];
      if (session.buffered(id) > config.max_receive_window) std::abort();
      while (auto r = session.read(id, scratch)) {
        if (!*r || **r == 0) break;
      }
      switch ((steer + i) % 7) {
        case 0:
          (void)session.write(id, std::span<const std::uint8_t>(piece.data(), piece.size()));
          break;
        case 1:
          (void)session.close_write(id);
          break;
        case 2:
          session.reset(id);
          break;
        case 3:
          session.release(id);
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        default:
          break;
      }
      ++i;
    }
    if (steer % 11 == 0) {
      if (auto id = session.open_stream()) open.push_back(*id);
    }
    if (steer % 13 == 0) (void)session.ping();
    session.take_output_into(out);
    if (!ok) break;
  }
  for (auto id : open) session.release(id);
  session.transport_closed(NetError(NetErrc::ConnectionClosed, "end of input"));
  return 0;
}
