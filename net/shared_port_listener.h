#pragma once
// One TCP port serving plain TCP (/tcp/P), WebSocket (/tcp/P/ws) or both. The host listens on
// "/tcp/P" and "/tcp/P/ws" with the same port P through one socket: asked for the second
// address of a port it already holds, it adds the role to that listener instead of binding
// again (which would fail with the address in use).
//
// Serving both, an accepted connection is told apart in its handshake(), which the host runs
// under its upgrade time limit: a first byte 'G' (the HTTP request of a WebSocket upgrade) makes
// it a WebSocket, anything else (multistream-select's first message starts with its length,
// 0x13) plain TCP. The byte is peeked, not consumed. Serving one role, connections are exactly
// those of TcpListener or WsListener.
// Not thread-safe: use from the thread that runs the io_context.

#include <memory>
#include <vector>

#include "net/tcp_transport.h"
#include "net/transport.h"
#include "net/ws_transport.h"

namespace kitewharf::net {

class SharedPortListener final : public Listener {
 public:
  // Binds `tcp_address` (an <ip>/tcp/P address) for one role. Errors: those of
  // TcpListener::listen.
  [[nodiscard]] static NetResult<std::shared_ptr<SharedPortListener>> listen(const executor_type& ex,
                                                                             const Multiaddr& tcp_address,
                                                                             bool websocket,
                                                                             TcpConfig config);
  // The bound TCP address (the port chosen for port 0).
  [[nodiscard]] const Multiaddr& tcp_address() const { return tcp_->local_address(); }
  [[nodiscard]] bool serves(bool websocket) const { return websocket ? ws_ : plain_; }
  // Adds a role; gives the address it is served on.
  Multiaddr serve(bool websocket);

  // The first role's address.
  [[nodiscard]] const Multiaddr& local_address() const override { return first_; }
  // Every served address: the TCP form first, then the WebSocket form.
  [[nodiscard]] std::vector<Multiaddr> local_addresses() const override;
  [[nodiscard]] awaitable<NetResult<std::shared_ptr<RawConnection>>> accept_connection() override;
  void close() override { tcp_->close(); }

 private:
  SharedPortListener(std::shared_ptr<TcpListener> tcp, bool websocket);
  std::shared_ptr<TcpListener> tcp_;
  Multiaddr first_;
  bool plain_ = false;
  bool ws_ = false;
};

}  // namespace kitewharf::net
