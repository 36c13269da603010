/*
 * Upgrades a raw stream in strict order: agree on a protocol, build that layer, then agree on the
 * next one over the layer just built. The endpoint role alone decides who proposes, who initiates
 * Noise and which Yamux side is taken. The first step that fails ends the upgrade with its error,
 * so the caller never gets a half-built connection.
 */
#include "net/upgrader.h"

#include <string>

#include "net/multistream.h"
#include "net/noise_channel.h"

namespace kitewharf::net {
namespace {

// Exactly one protocol is offered or accepted, so success already means agreement and the chosen
// name is not passed on. The string is taken by value so that the coroutine frame owns it while
// suspended.
awaitable<NetStatus> negotiate(ByteStream& stream, Endpoint endpoint, std::string protocol) {
  if (endpoint == Endpoint::Dialer) {
    std::vector<std::string> proposals;
    proposals.push_back(protocol);
    auto chosen = co_await multistream_select(stream, std::move(proposals));
    if (!chosen) co_return net_fail(chosen.error());
  } else {
    // Named, not a temporary inside the co_await expression (GCC 12 destroys those twice).
    std::function<bool(std::string_view)> supported = [protocol](std::string_view p) {
      return p == protocol;
    };
    auto chosen = co_await multistream_listen(stream, std::move(supported));
    if (!chosen) co_return net_fail(chosen.error());
  }
  co_return NetStatus{};
}

}  // namespace

awaitable<NetResult<UpgradedConnection>> upgrade_connection(std::shared_ptr<ByteStream> raw,
                                                            Endpoint endpoint, const Ed25519Keypair& identity,
                                                            std::optional<PeerId> expected_remote,
                                                            YamuxConfig yamux,
                                                            std::chrono::milliseconds write_timeout,
                                                            NoisePayloadBuilder payload_builder) {
  auto ex = co_await asio::this_coro::executor;
  NET_CO_TRY(co_await negotiate(*raw, endpoint, std::string(kNoiseProtocolId)));
  auto secured =
      co_await noise_secure(raw, endpoint == Endpoint::Dialer ? NoiseRole::Initiator : NoiseRole::Responder,
                            identity, std::move(expected_remote), std::move(payload_builder));
  if (!secured) co_return net_fail(secured.error());
  // This exchange has to go through the secured channel, since after the handshake the raw stream
  // carries Noise messages.
  NET_CO_TRY(co_await negotiate(*secured->channel, endpoint, std::string(kYamuxProtocolId)));
  auto muxer = std::make_shared<YamuxConnection>(
      ex, secured->channel, endpoint == Endpoint::Dialer ? YamuxSide::Client : YamuxSide::Server, yamux,
      write_timeout);
  // The peer id comes from the Noise result, so it is filled in even when the caller expected no
  // particular peer.
  co_return UpgradedConnection{std::move(muxer), std::move(secured->remote_peer)};
}

}  // namespace kitewharf::net
