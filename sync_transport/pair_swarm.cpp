/*
 * Adapts the pairing frame codec to the networking stack and assembles the swarm that uses it. For
 * each frame the wire codec wraps the stack's byte stream in a NetSyncStream, lets PairCodec read
 * or write through it, and converts the outcome with to_net. build_pair_swarm creates the host
 * first, because the protocol is attached to it.
 */
#include "sync_transport/pair_swarm.h"

#include <optional>
#include <string>
#include <utility>

#include "core/pair/pair_frame_codec.h"
#include "core/sync/sync_stream.h"
#include "net/identity.h"
#include "sync_transport/sync_behaviour.h"

namespace kitewharf::sync_transport {

namespace {

// The view must be the one the codec ran on, since it remembers the stack's own error behind a
// failed read or write. A void result has no value to move out, hence the separate branch.
template <class T>
net::NetResult<T> to_net(const NetSyncStream& view, sync::SyncStreamResult<T> result) {
  if (!result) return net::net_fail(view.to_net_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

net::awaitable<net::NetResult<records::PairFrame>> PairWireCodec::read_request(
    net::ByteStream& stream) const {
  NetSyncStream view(stream);
  // The view goes in by reference, so an error it stores during the await is there when to_net
  // asks for it.
  co_return to_net(view, co_await pair::PairCodec::read_pair_request(view));
}

net::awaitable<net::NetResult<records::PairFrameResponse>> PairWireCodec::read_response(
    net::ByteStream& stream) const {
  NetSyncStream view(stream);
  co_return to_net(view, co_await pair::PairCodec::read_pair_response(view));
}

net::awaitable<net::NetStatus> PairWireCodec::write_request(net::ByteStream& stream, Request request) const {
  NetSyncStream view(stream);
  co_return to_net(view, co_await pair::PairCodec::write_pair_request(view, std::move(request)));
}

net::awaitable<net::NetStatus> PairWireCodec::write_response(net::ByteStream& stream,
                                                             Response response) const {
  NetSyncStream view(stream);
  co_return to_net(view, co_await pair::PairCodec::write_pair_response(view, std::move(response)));
}

std::size_t PairWireCodec::response_bytes(const Response& response) const {
  return records::write_pair_frame_response(response).size() + 4;
}

PairSwarm build_pair_swarm(const net::executor_type& executor, const PairSwarmConfig& config,
                           PairProtocol::EventHandler on_event) {
  net::HostConfig host_config;
  host_config.idle_timeout = config.idle_connection_timeout;
  auto host = net::Host::create(executor, net::Ed25519Keypair::generate(), host_config);
  net::RequestResponseConfig rr_config;
  rr_config.request_timeout = config.request_timeout;
  rr_config.max_concurrent_streams = config.max_concurrent_streams;
  auto protocol =
      PairProtocol::create(host, {kPairProtocol}, PairWireCodec{}, rr_config, std::move(on_event));
  // The protocol was given its own copy of the shared host pointer, so the local one can be moved
  // only now.
  return {std::move(host), std::move(protocol)};
}

}  // namespace kitewharf::sync_transport
