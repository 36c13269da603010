#pragma once
// What the host needs of a transport: a raw connection (a byte stream with the remote's
// address and a transport-level handshake, run under the host's upgrade time limit before
// Noise) and a listener that accepts such connections. TCP and WebSocket implement both.
// Not thread-safe: use from the thread that runs the io_context.

#include <memory>
#include <optional>
#include <vector>

#include "net/asio.h"
#include "net/byte_stream.h"
#include "net/multiaddr.h"

namespace kitewharf::net {

class RawConnection : public ByteStream {
 public:
  [[nodiscard]] virtual const Multiaddr& remote_address() const = 0;
  // This end's own address, where the transport knows it (TCP); none otherwise.
  [[nodiscard]] virtual std::optional<Multiaddr> local_end() const { return std::nullopt; }
  // The transport's own opening exchange (the WebSocket upgrade); none for TCP.
  // Errors: the transport's (Io, InvalidData for a refused upgrade).
  [[nodiscard]] virtual awaitable<NetStatus> handshake() { co_return NetStatus{}; }
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The bound address, with the port the system chose for port 0.
  [[nodiscard]] virtual const Multiaddr& local_address() const = 0;
  // Every address served (a listener may serve one port on several transports).
  [[nodiscard]] virtual std::vector<Multiaddr> local_addresses() const { return {local_address()}; }
  // The next accepted connection (its handshake not yet run). Errors: Io; ConnectionClosed
  // after close().
  [[nodiscard]] virtual awaitable<NetResult<std::shared_ptr<RawConnection>>> accept_connection() = 0;
  virtual void close() = 0;
};

}  // namespace kitewharf::net
