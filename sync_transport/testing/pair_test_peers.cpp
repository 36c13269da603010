/*
 * Runs two loopback peers that a test steers from its own thread. Each does its network work on
 * its own thread_, which answer_held, open_to and drop enter through thread_.call, while received_
 * is shared under mu_. The pair host hands a request to the responder, records it, wakes waiters,
 * then replies or parks the response channel in held_. The relay's coroutine accepts one
 * connection, waits on decided, then starts two pumps or closes the socket.
 */
#include "sync_transport/testing/pair_test_peers.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "net/async_signal.h"

namespace kitewharf::sync_transport::testing {

namespace asio = net::asio;
using tcp = asio::ip::tcp;

struct ScriptedPairHost::Held {
  std::optional<PairProtocol::ResponseChannel> channel;
};

ScriptedPairHost::ScriptedPairHost(Responder responder) : responder_(std::move(responder)) {
  thread_.call([this] {
    swarm_ = build_pair_swarm(thread_.executor(), {}, [this](PairProtocol::Event event) {
      auto* request = std::get_if<PairProtocol::RequestReceived>(&event);
      if (!request) return;
      // Runs without mu_ and before the request is recorded, so a woken waiter knows the responder
      // has already returned for that request.
      std::optional<records::PairFrameResponse> answer = responder_(request->request);
      {
        std::lock_guard lock(mu_);
        received_.push_back(request->request);
      }
      cv_.notify_all();
      if (answer) {
        (void)swarm_.protocol->send_response(std::move(request->channel), std::move(*answer));
      } else {
        // This comes after the notification, yet a test woken early can still call answer_held:
        // its lambda needs this same thread, so it runs once this handler is done.
        auto held = std::make_shared<Held>();
        held->channel.emplace(std::move(request->channel));
        held_.push_back(std::move(held));
      }
    });
    peer_id_ = swarm_.host->local_peer_id();
    auto bound = swarm_.host->listen(*net::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    address_ = *bound;
    port_ = static_cast<std::uint16_t>(std::stoi(address_.components().at(1).value_text()));
  });
}

ScriptedPairHost::~ScriptedPairHost() {
  thread_.call([this] {
    held_.clear();
    swarm_.protocol->close();
    swarm_.host->shutdown();
    swarm_ = {};
  });
  thread_.stop();
}

bool ScriptedPairHost::wait_for_requests(std::size_t count) {
  std::unique_lock lock(mu_);
  // The count is cumulative: after two requests, waiting for 2 returns at once and waiting for 3
  // needs one more arrival.
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() >= count; });
}

std::vector<records::PairFrame> ScriptedPairHost::received() {
  std::lock_guard lock(mu_);
  return received_;
}

void ScriptedPairHost::answer_held(std::size_t index, records::PairFrameResponse response) {
  thread_.call([&] {
    // The entry stays in held_ with an empty channel, so later indices don't shift. Each index can
    // be answered once; one past the end throws.
    auto& held = held_.at(index);
    (void)swarm_.protocol->send_response(std::move(*held->channel), std::move(response));
    held->channel.reset();
  });
}

// ---- GatedTcpRelay -------------------------------------------------------------------------

struct GatedTcpRelay::State {
  explicit State(const net::executor_type& ex) : acceptor(ex), decided(ex) {}
  tcp::acceptor acceptor;
  net::AsyncSignal decided;
  std::optional<std::uint16_t> target;  // open_to
  bool dropped = false;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
};

namespace {

net::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<std::uint8_t, 16 * 1024> buffer{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // End of stream or an error ends this direction only. Shutting down the send side passes the end
  // on while the opposite pump can still carry data.
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

GatedTcpRelay::GatedTcpRelay() {
  thread_.call([this] {
    state_ = std::make_shared<State>(thread_.executor());
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    address_ = *net::Multiaddr::parse("/ip4/127.0.0.1/tcp/" +
                                      std::to_string(state_->acceptor.local_endpoint().port()));
    // The lambda itself goes to co_spawn, which keeps it and its captured state alive while the
    // coroutine runs, even after the relay object is gone.
    asio::co_spawn(
        thread_.executor(),
        [state = state_]() -> net::awaitable<void> {
          auto inbound = std::make_shared<tcp::socket>(state->acceptor.get_executor());
          boost::system::error_code ec;
          co_await state->acceptor.async_accept(*inbound, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          state->sockets.push_back(inbound);
          while (!state->dropped && !state->target) co_await state->decided.wait();
          if (state->dropped) {
            inbound->close(ec);
            co_return;
          }
          auto outbound = std::make_shared<tcp::socket>(state->acceptor.get_executor());
          // Listed before connecting, so the destructor can also abort a connect still in
          // progress.
          state->sockets.push_back(outbound);
          co_await outbound->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *state->target),
                                           asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          const auto ex = state->acceptor.get_executor();
          asio::co_spawn(ex, pump(inbound, outbound), asio::detached);
          asio::co_spawn(ex, pump(outbound, inbound), asio::detached);
        },
        asio::detached);
  });
}

GatedTcpRelay::~GatedTcpRelay() {
  thread_.call([this] {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
    for (auto& s : state_->sockets) s->close(ec);
    // Closing sockets ends pending I/O, but a coroutine parked on decided wakes only through the
    // signal, and dropped must be set by then or it would wait again.
    state_->dropped = true;
    state_->decided.notify_all();
  });
  thread_.stop();
}

void GatedTcpRelay::open_to(std::uint16_t port) {
  thread_.call([&] {
    state_->target = port;
    state_->decided.notify_all();
  });
}

void GatedTcpRelay::drop() {
  thread_.call([this] {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
    state_->dropped = true;
    state_->decided.notify_all();
  });
}

}  // namespace kitewharf::sync_transport::testing
