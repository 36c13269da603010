#include "sync_transport/pair_swarm.h"

#include <optional>
#include <string>
#include <utility>

#include "core/pair/pair_frame_codec.h"
#include "core/sync/sync_stream.h"
#include "net/identity.h"

namespace kitewharf::sync_transport {

namespace {

// A stream of the stack seen through the pairing codec's stream interface. The codec's stream
// errors are error codes; the stack's own error is kept here so that it reaches the caller
// with its code and text.
class NetStreamView final : public sync::SyncStream {
 public:
  explicit NetStreamView(net::ByteStream& inner) : inner_(&inner) {}

  sync::awaitable<sync::StreamResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto n = co_await inner_->read_some(out);
    if (!n) co_return tl::unexpected(keep(n.error()));
    co_return *n;
  }
  sync::awaitable<sync::StreamResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    auto written = co_await inner_->write_all(data);
    if (!written) co_return tl::unexpected(keep(written.error()));
    co_return data.size();
  }
  sync::StreamErrorCode close_write() override {
    auto closed = inner_->close_write();
    if (!closed) return keep(closed.error());
    return {};
  }

  // The stack's error for a failure of the codec.
  [[nodiscard]] net::NetError to_net_error(const sync::SyncStreamError& error) const {
    using Kind = sync::SyncStreamError::Kind;
    switch (error.kind) {
      case Kind::Stream:
        if (last_error_) return *last_error_;
        return net::NetError(net::NetErrc::Io, error.to_string());
      case Kind::UnexpectedEof:
        return net::NetError(net::NetErrc::UnexpectedEof, error.to_string());
      case Kind::WriteZero:
        return net::NetError(net::NetErrc::WriteZero, error.to_string());
      case Kind::InvalidData:
        return net::NetError(net::NetErrc::InvalidData, error.to_string());
    }
    return net::NetError(net::NetErrc::InvalidData, error.to_string());
  }

 private:
  sync::StreamErrorCode keep(net::NetError error) {
    last_error_.emplace(std::move(error));
    return boost::asio::error::make_error_code(boost::asio::error::connection_aborted);
  }

  net::ByteStream* inner_;
  std::optional<net::NetError> last_error_;
};

template <class T>
net::NetResult<T> to_net(const NetStreamView& view, sync::SyncStreamResult<T> result) {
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
  NetStreamView view(stream);
  co_return to_net(view, co_await pair::PairCodec::read_pair_request(view));
}

net::awaitable<net::NetResult<records::PairFrameResponse>> PairWireCodec::read_response(
    net::ByteStream& stream) const {
  NetStreamView view(stream);
  co_return to_net(view, co_await pair::PairCodec::read_pair_response(view));
}

net::awaitable<net::NetStatus> PairWireCodec::write_request(net::ByteStream& stream, Request request) const {
  NetStreamView view(stream);
  co_return to_net(view, co_await pair::PairCodec::write_pair_request(view, std::move(request)));
}

net::awaitable<net::NetStatus> PairWireCodec::write_response(net::ByteStream& stream,
                                                             Response response) const {
  NetStreamView view(stream);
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
  return {std::move(host), std::move(protocol)};
}

}  // namespace kitewharf::sync_transport
