/*
 * Answers pings by echoing fixed-size payloads, and sends a single timed ping of its own. Each
 * incoming stream gets its own coroutine on the host's executor, and these coroutines share the
 * per-peer stream counts and the round counter.
 */
#include "net/ping.h"

#include <sodium.h>

#include <array>

namespace kitewharf::net {

std::shared_ptr<PingService> PingService::install(const std::shared_ptr<Host>& host) {
  auto service = std::make_shared<PingService>();
  host->set_stream_handler(kPingProtocol, [service, ex = host->executor()](std::shared_ptr<Stream> stream) {
    asio::co_spawn(ex, service->serve(std::move(stream)), asio::detached);
  });
  return service;
}

awaitable<void> PingService::serve(std::shared_ptr<Stream> stream) {
  // Keeps the service, and so open_ and rounds_, alive while this coroutine is suspended.
  auto self = shared_from_this();
  const PeerId peer = stream->remote_peer();
  // No co_await separates this check from the increment, so two streams cannot both take the last
  // place. A refused stream leaves the count untouched.
  if (open_[peer] >= kMaxPingStreamsPerPeer) {
    stream->reset();
    co_return;
  }
  ++open_[peer];
  std::array<std::uint8_t, kPingPayloadSize> payload{};
  for (;;) {
    auto got = co_await read_exact(*stream, payload);
    if (!got) break;  // the dialer closed (or the stream failed): the loop ends either way
    auto sent = co_await stream->write_all(payload);
    if (!sent) break;
    ++rounds_;
  }
  (void)stream->close_write();
  // Dropping the entry at zero keeps the map down to peers with open streams.
  if (--open_[peer] == 0) open_.erase(peer);
}

awaitable<NetResult<std::chrono::nanoseconds>> ping(Host& host, const PeerId& peer) {
  std::vector<std::string> protocols{kPingProtocol};
  auto stream = co_await host.open_stream(peer, std::move(protocols));
  if (!stream) co_return net_fail(stream.error());
  std::array<std::uint8_t, kPingPayloadSize> payload{};
  randombytes_buf(payload.data(), payload.size());
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await (*stream)->write_all(payload);
  if (!sent) co_return net_fail(sent.error());
  std::array<std::uint8_t, kPingPayloadSize> echo{};
  auto got = co_await read_exact(**stream, echo);
  // Taken before closing the stream, so the close is not part of the measured time.
  const auto rtt = std::chrono::steady_clock::now() - start;
  (void)(*stream)->close_write();
  (*stream)->close();
  if (!got) co_return net_fail(got.error());
  if (echo != payload) co_return net_fail(NetErrc::InvalidData, "ping: the echo differs from the payload");
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
}

}  // namespace kitewharf::net
