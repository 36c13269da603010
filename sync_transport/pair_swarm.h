#pragma once
// The pairing swarm: the node of the networking stack that the pairing host and the join client
// each run on their own thread, the same for both:
//   identity      a new Ed25519 key pair from operating-system randomness per swarm, never
//                 stored; the peer id follows from it
//   transport     TCP, Noise, Yamux with the stack's defaults
//   protocol      request-response on "/kitewharf/pair/2.0.0" (inbound and outbound) with the
//                 pairing frame codec: request PairFrame, response PairFrameResponse
//   limits        a request without an answer after `request_timeout` (30 s) ends in an
//                 outbound failure; at most 100 request streams per connection; a connection
//                 with no traffic for 60 s is closed
//
// `PairWireCodec` runs the pairing frame codec (core/pair/pair_frame_codec.h) on the stack's
// streams; its errors come back as the stack's NetError (a stream error of the stack keeps its
// own code and text).
//
// Thread-safety: as net::Host — everything here belongs to the thread that runs the executor.

#include <chrono>
#include <functional>
#include <memory>

#include "core/records/pair_frames.h"
#include "net/asio.h"
#include "net/byte_stream.h"
#include "net/error.h"
#include "net/host.h"
#include "net/request_response.h"
#include "sync_transport/pair_swarm_config.h"

namespace kitewharf::sync_transport {

inline constexpr const char* kPairProtocol = "/kitewharf/pair/2.0.0";

struct PairWireCodec {
  using Request = records::PairFrame;
  using Response = records::PairFrameResponse;

  net::awaitable<net::NetResult<Request>> read_request(net::ByteStream& stream) const;
  net::awaitable<net::NetResult<Response>> read_response(net::ByteStream& stream) const;
  net::awaitable<net::NetStatus> write_request(net::ByteStream& stream, Request request) const;
  net::awaitable<net::NetStatus> write_response(net::ByteStream& stream, Response response) const;
  // The bytes of the answer's frame (its body encoded, and the 4-byte length): what the
  // request-response layer charges to its answer budgets. Pairing answers are small, so
  // encoding one more time costs little.
  [[nodiscard]] std::size_t response_bytes(const Response& response) const;
};

using PairProtocol = net::RequestResponse<PairWireCodec>;

struct PairSwarm {
  std::shared_ptr<net::Host> host;
  std::shared_ptr<PairProtocol> protocol;
};

// A new swarm on `executor` (rules at the top); `on_event` receives the protocol's events.
// Subscribe to host events on `host`. Cannot fail: the stack builds its nodes without I/O.
[[nodiscard]] PairSwarm build_pair_swarm(const net::executor_type& executor, const PairSwarmConfig& config,
                                         PairProtocol::EventHandler on_event);

}  // namespace kitewharf::sync_transport
