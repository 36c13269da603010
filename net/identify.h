#pragma once
// The libp2p identify protocol "/ipfs/id/1.0.0": a peer that opens the stream reads one
// Identify message, written by the other side as an unsigned-varint length followed by the
// protobuf, and the stream ends.
//
//   message Identify {
//     optional string protocolVersion = 5;  optional string agentVersion = 6;
//     optional bytes publicKey = 1;         repeated bytes listenAddrs = 2;
//     optional bytes observedAddr = 4;      repeated string protocols = 3;
//   }
//
//   IdentifyService::install(host);                    // answer other peers
//   auto info = co_await identify(*host, peer);         // ask a peer
//
// The service answers with this host's public key, its listen addresses, the address it
// sees the asker at, and the protocols that have a handler at the time of asking.
// The reader is strict about the message's framing (declared length at most
// kMaxIdentifyMessage, every field of the right wire type, strings valid UTF-8) and lenient
// about content it has no use for: unknown fields are skipped, and listen addresses this
// stack cannot parse are left out (a peer may list transports we do not know).
// Thread-safety: as Host (the executor's thread only).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/host.h"

namespace kitewharf::net {

inline const std::string kIdentifyProtocol = "/ipfs/id/1.0.0";
inline const std::string kIdentifyProtocolVersion = "ipfs/0.1.0";
inline const std::string kIdentifyAgentVersion = "kitewharf/1.0";
inline constexpr std::size_t kMaxIdentifyMessage = 64 * 1024;

struct IdentifyInfo {
  std::string protocol_version;
  std::string agent_version;
  std::vector<std::uint8_t> public_key;  // the PublicKey protobuf, as sent
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;
  std::vector<std::string> protocols;
};

// The protobuf body (without the length prefix).
[[nodiscard]] std::vector<std::uint8_t> encode_identify(const IdentifyInfo& info);
// Reads a protobuf body. Errors: InvalidData (malformed protobuf, a field of the wrong wire
// type, a string that is not UTF-8, an unparsable observed address).
[[nodiscard]] NetResult<IdentifyInfo> decode_identify(std::span<const std::uint8_t> body);
// Reads the varint-prefixed message from a stream. Errors: FrameTooLarge above
// kMaxIdentifyMessage, UnexpectedEof, those of decode_identify, stream errors.
[[nodiscard]] awaitable<NetResult<IdentifyInfo>> read_identify(ByteStream& stream);

class IdentifyService {
 public:
  static void install(const std::shared_ptr<Host>& host);
};

// Asks `peer` for its Identify message and checks that its public key is the key of `peer`.
// Errors: those of Host::open_stream and read_identify, PeerIdMismatch (missing key or the
// key of another peer).
[[nodiscard]] awaitable<NetResult<IdentifyInfo>> identify(Host& host, const PeerId& peer);

}  // namespace kitewharf::net
