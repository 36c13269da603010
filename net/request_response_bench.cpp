// Back-to-back small request-response round trips between two hosts over loopback with the
// default settings (Nagle's algorithm on): each iteration sends a 64-byte request on a new
// stream and waits for the 64-byte answer. Each host runs on its own thread. Besides the
// mean per iteration, the counters give the median and the 99th percentile round trip.
// With fresh_connection:1 every request dials a new connection (TCP, Noise, Yamux) first.
// BM_EagerClientRoundTrip: a client that does not wait for the negotiation's answer: on each
// new stream it writes the multistream header, its proposal and the request in one write,
// then reads the answer of both (the server is the same host with the default settings).
// BM_WaitingClientRoundTrip: the same client negotiating first: it writes the header and its
// proposal, waits for the answer, then writes the request.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <map>

#include "net/host.h"
#include "net/host_thread.h"
#include "net/length_prefixed_codec.h"
#include "net/multistream.h"
#include "net/noise_channel.h"
#include "net/request_response.h"
#include "net/tcp_transport.h"
#include "net/yamux_connection.h"

namespace kitewharf::net {
namespace {

using Rr = RequestResponse<LengthPrefixedCodec>;
const std::string kProtocol = "/kitewharf/bench-rr/1.0.0";

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// fresh_connection: 1 dials a fresh connection for every request, 0 reuses one. beside_bulk: 1
// has the same connection carry a bulk answer all along (the server writes 1 MiB after 1 MiB
// on one stream, the client reads them as fast as it can), so each request's new stream
// opens and is answered beside it.
void BM_RequestResponseRoundTrip(benchmark::State& state) {
  const bool fresh_connections = state.range(0) == 1;
  const bool beside_bulk = state.range(1) == 1;
  const std::string bulk_protocol = "/kitewharf/bench-bulk/1.0.0";
  HostThread server_thread("kw-bench-srv");
  HostThread client_thread("kw-bench-cli");
  std::shared_ptr<Rr> server_rr;
  auto server = server_thread.call([&] {
    auto h = Host::create(server_thread.executor(), Ed25519Keypair::generate());
    server_rr = Rr::create(h, {kProtocol}, {}, {}, [&](Rr::Event e) {
      if (auto* req = std::get_if<Rr::RequestReceived>(&e))
        (void)server_rr->send_response(std::move(req->channel), std::move(req->request));
    });
    h->set_stream_handler(bulk_protocol, [ex = server_thread.executor()](std::shared_ptr<Stream> s) {
      asio::co_spawn(
          ex,
          [s]() -> awaitable<void> {
            const std::vector<std::uint8_t> chunk(1u << 20, 0x5a);
            while (co_await s->write_all(chunk)) {
            }
          },
          asio::detached);
    });
    return h;
  });
  auto addr = server_thread.call([&] { return *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")); });
  addr.push_p2p(server->local_peer_id());

  std::map<RequestId, std::promise<bool>> waiting;  // client thread only
  std::shared_ptr<Rr> client_rr;
  auto client = client_thread.call([&] {
    auto h = Host::create(client_thread.executor(), Ed25519Keypair::generate());
    h->add_address(server->local_peer_id(), addr);
    client_rr = Rr::create(h, {kProtocol}, {}, {}, [&](Rr::Event e) {
      RequestId id = 0;
      bool ok = false;
      if (auto* r = std::get_if<Rr::ResponseReceived>(&e)) {
        id = r->id;
        ok = r->response.size() == 64;
      } else if (auto* f = std::get_if<Rr::OutboundFailure>(&e)) {
        id = f->id;
      }
      if (auto it = waiting.find(id); it != waiting.end()) {
        it->second.set_value(ok);
        waiting.erase(it);
      }
    });
    return h;
  });
  const std::vector<std::uint8_t> request(64, 0x42);
  auto round_trip = [&] {
    auto future = client_thread.call([&] {
      const auto id = client_rr->send_request(server->local_peer_id(), request);
      return waiting[id].get_future();
    });
    return future.get();
  };
  if (!round_trip()) {  // connects
    state.SkipWithError("first request failed");
    return;
  }
  std::shared_ptr<Stream> bulk;  // client thread only
  if (beside_bulk) {
    client_thread.call([&] {
      asio::co_spawn(
          client_thread.executor(),
          [&]() -> awaitable<void> {
            std::vector<std::string> protocols(1, bulk_protocol);
            auto s = co_await client->open_stream(server->local_peer_id(), std::move(protocols));
            if (!s) co_return;
            bulk = *s;
            std::vector<std::uint8_t> sink(256 * 1024);
            for (;;) {
              auto n = co_await (*s)->read_some(sink);
              if (!n || *n == 0) co_return;
            }
          },
          asio::detached);
    });
  }
  std::vector<double> micros;
  for (auto _ : state) {
    if (fresh_connections) {
      state.PauseTiming();
      client_thread.call([&] { client->disconnect(server->local_peer_id()); });
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    if (!round_trip()) {
      state.SkipWithError("request failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_percentiles(state, micros);
  client_thread.call([&] {
    if (bulk) bulk->close();
    client->shutdown();
    client_rr.reset();
    client.reset();
  });
  server_thread.call([&] {
    server->shutdown();
    server_rr.reset();
    server.reset();
  });
}
BENCHMARK(BM_RequestResponseRoundTrip)
    ->ArgNames({"fresh_connection", "beside_bulk"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

// A secured Yamux connection of our own, with no host around it: the client below writes
// the negotiation and the request together on each stream.
awaitable<NetResult<std::shared_ptr<YamuxConnection>>> raw_yamux(Multiaddr address,
                                                                 const Ed25519Keypair& identity) {
  auto ex = co_await asio::this_coro::executor;
  auto raw = co_await tcp_dial(address, {}, std::chrono::seconds(5));
  if (!raw) co_return net_fail(raw.error());
  // Named vectors, not braced lists inside the co_await (GCC 12 miscompiles those).
  std::vector<std::string> noise(1, std::string(kNoiseProtocolId));
  auto chosen = co_await multistream_select(**raw, std::move(noise));
  if (!chosen) co_return net_fail(chosen.error());
  auto secured = co_await noise_secure(*raw, NoiseRole::Initiator, identity, address.peer_id());
  if (!secured) co_return net_fail(secured.error());
  std::vector<std::string> yamux_protocol(1, std::string(kYamuxProtocolId));
  chosen = co_await multistream_select(*secured->channel, std::move(yamux_protocol));
  if (!chosen) co_return net_fail(chosen.error());
  auto yamux = std::make_shared<YamuxConnection>(ex, secured->channel, YamuxSide::Client, YamuxConfig{});
  yamux->start([](std::shared_ptr<YamuxStream> s) { s->close(); }, [](const NetError&) {});
  co_return yamux;
}

// A 64-byte request, length-prefixed.
std::vector<std::uint8_t> small_request() {
  std::vector<std::uint8_t> request = {0, 0, 0, 64};
  request.insert(request.end(), 64, 0x42);
  return request;
}

// One eager round trip: true when the answer (the request echoed) came back.
awaitable<bool> eager_round_trip(std::shared_ptr<YamuxConnection> yamux) {
  // Header, proposal and the request in one write.
  std::vector<std::uint8_t> message;
  append_multistream_message(message, kMultistreamProtocol);
  append_multistream_message(message, kProtocol);
  const auto request = small_request();
  message.insert(message.end(), request.begin(), request.end());
  auto stream = yamux->open_stream();
  if (!stream) co_return false;
  if (!co_await (*stream)->write_all(message) || !(*stream)->close_write()) co_return false;
  auto header = co_await read_multistream_message(**stream);
  auto echo = co_await read_multistream_message(**stream);
  if (!header || !echo || *echo != kProtocol) co_return false;
  auto answer = co_await read_length_prefixed(**stream, 1024);
  co_return answer && answer->size() == 64;
}

// One round trip that negotiates before it sends the request.
awaitable<bool> waiting_round_trip(std::shared_ptr<YamuxConnection> yamux) {
  auto stream = yamux->open_stream();
  if (!stream) co_return false;
  std::vector<std::string> protocols(1, kProtocol);
  auto chosen = co_await multistream_select(**stream, std::move(protocols));
  if (!chosen) co_return false;
  const auto request = small_request();
  if (!co_await (*stream)->write_all(request) || !(*stream)->close_write()) co_return false;
  auto answer = co_await read_length_prefixed(**stream, 1024);
  co_return answer && answer->size() == 64;
}

void raw_client_round_trips(benchmark::State& state,
                            awaitable<bool> (*round_trip)(std::shared_ptr<YamuxConnection>)) {
  HostThread server_thread("kw-bench-srv");
  std::shared_ptr<Rr> server_rr;
  auto server = server_thread.call([&] {
    auto h = Host::create(server_thread.executor(), Ed25519Keypair::generate());
    server_rr = Rr::create(h, {kProtocol}, {}, {}, [&](Rr::Event e) {
      if (auto* req = std::get_if<Rr::RequestReceived>(&e))
        (void)server_rr->send_response(std::move(req->channel), std::move(req->request));
    });
    return h;
  });
  auto addr = server_thread.call([&] { return *server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")); });
  addr.push_p2p(server->local_peer_id());

  asio::io_context io;
  std::shared_ptr<YamuxConnection> yamux;
  const auto identity = Ed25519Keypair::generate();
  bool connected = false;
  asio::co_spawn(io, raw_yamux(addr, identity),
                 [&](std::exception_ptr, NetResult<std::shared_ptr<YamuxConnection>> r) {
                   connected = true;
                   if (r) yamux = *r;
                 });
  while (!connected && io.run_one() > 0) {
  }
  if (!yamux) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    asio::co_spawn(io, round_trip(yamux), [&](std::exception_ptr, bool r) { ok = r; });
    io.restart();
    while (io.run_one() > 0) {
      if (ok) break;
    }
    if (!ok) {
      state.SkipWithError("request failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_percentiles(state, micros);
  yamux->close();
  io.restart();
  io.poll();
  server_thread.call([&] {
    server->shutdown();
    server_rr.reset();
    server.reset();
  });
}
void BM_EagerClientRoundTrip(benchmark::State& state) { raw_client_round_trips(state, eager_round_trip); }
BENCHMARK(BM_EagerClientRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_WaitingClientRoundTrip(benchmark::State& state) { raw_client_round_trips(state, waiting_round_trip); }
BENCHMARK(BM_WaitingClientRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace kitewharf::net
