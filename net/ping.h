#pragma once
// The libp2p ping protocol "/ipfs/ping/1.0.0": the dialer writes 32 random bytes, the
// listener echoes them, and the dialer measures the round trip; a stream may carry several
// rounds and ends when the dialer closes its writing side.
//
//   PingService::install(host);                        // answer other peers' pings
//   auto rtt = co_await ping(*host, peer);              // one round on a new stream
//
// The service echoes every full 32-byte payload until the end of the stream and accepts at
// most two ping streams per peer at a time (a third is reset), so a peer cannot pin many
// streams on it. Idle streams are ended by the connection's own idle time-out.
// Thread-safety: as Host (the executor's thread only).

#include <chrono>
#include <memory>
#include <string>

#include "net/host.h"

namespace kitewharf::net {

inline const std::string kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingPayloadSize = 32;
inline constexpr std::size_t kMaxPingStreamsPerPeer = 2;

class PingService : public std::enable_shared_from_this<PingService> {
 public:
  // Registers the handler on `host`; the service lives as long as the handler (or the
  // returned pointer).
  static std::shared_ptr<PingService> install(const std::shared_ptr<Host>& host);
  // Payloads echoed so far, over all peers.
  [[nodiscard]] std::uint64_t rounds_answered() const { return rounds_; }

 private:
  awaitable<void> serve(std::shared_ptr<Stream> stream);
  std::unordered_map<PeerId, std::size_t> open_;
  std::uint64_t rounds_ = 0;
};

// One ping round to `peer` (dialing it through its known addresses when not connected).
// Errors: those of Host::open_stream, stream errors, InvalidData when the echo differs.
[[nodiscard]] awaitable<NetResult<std::chrono::nanoseconds>> ping(Host& host, const PeerId& peer);

}  // namespace kitewharf::net
