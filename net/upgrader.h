#pragma once
// Turns a raw TCP connection into a libp2p connection: multistream-select "/noise", the Noise
// handshake, multistream-select "/yamux/1.0.0" inside the secure channel, then a Yamux
// session (not yet started). The dialer proposes, the listener answers; the dialer is the
// Yamux client (odd stream ids). Time limits are the caller's (the host closes the raw
// stream when its upgrade time-out passes).

#include <chrono>
#include <memory>
#include <optional>

#include "net/asio.h"
#include "net/byte_stream.h"
#include "net/identity.h"
#include "net/noise_handshake.h"
#include "net/peer_id.h"
#include "net/yamux_connection.h"

namespace kitewharf::net {

enum class Endpoint { Dialer, Listener };

struct UpgradedConnection {
  std::shared_ptr<YamuxConnection> muxer;
  PeerId remote_peer;
};

// Errors: UnsupportedProtocol (the peer speaks neither Noise nor Yamux), HandshakeFailed,
// PeerIdMismatch, ProtocolViolation, stream errors.
[[nodiscard]] awaitable<NetResult<UpgradedConnection>> upgrade_connection(
    std::shared_ptr<ByteStream> raw, Endpoint endpoint, const Ed25519Keypair& identity,
    std::optional<PeerId> expected_remote, YamuxConfig yamux,
    std::chrono::milliseconds write_timeout = YamuxConnection::kDefaultWriteTimeout,
    NoisePayloadBuilder payload_builder = {});

}  // namespace kitewharf::net
