// Throughput of one large transfer over the full stack (TCP or WebSocket + Noise + Yamux, one
// stream) against raw loopback TCP on the same machine. Both ends run on their own threads.
// Reported as "MiB/s" (and Google Benchmark's bytes_per_second).

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "net/host.h"
#include "net/testing/bulk_transfer.h"

namespace kitewharf::net {
namespace {

using tcp = asio::ip::tcp;
using testing::kChunk;
using testing::kTransferBytes;

void BM_RawTcpLoopback(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();
  std::vector<std::uint8_t> out(kChunk, 0xab);
  for (auto _ : state) {
    std::promise<std::size_t> received;
    std::thread server([&] {
      tcp::socket s(io);
      acceptor.accept(s);
      std::vector<std::uint8_t> in(256 * 1024);
      std::size_t total = 0;
      boost::system::error_code ec;
      for (;;) {
        const std::size_t n = s.read_some(asio::buffer(in), ec);
        if (ec) break;
        total += n;
      }
      received.set_value(total);
    });
    tcp::socket client(io);
    client.connect(endpoint);
    for (std::size_t sent = 0; sent < kTransferBytes; sent += kChunk) asio::write(client, asio::buffer(out));
    client.shutdown(tcp::socket::shutdown_send);
    const auto total = received.get_future().get();
    server.join();
    if (total != kTransferBytes) state.SkipWithError("short transfer");
  }
  testing::report_transfer(state);
}
BENCHMARK(BM_RawTcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Argument nodelay 0: the default configuration (Nagle's algorithm on); 1: TCP_NODELAY on both
// ends. Argument ws 0: TCP; 1: WebSocket over TCP.
void BM_NoiseYamuxStream(benchmark::State& state) {
  HostConfig config;
  config.tcp.nodelay = state.range(0) == 1;
  testing::run_bulk_transfer(state, config,
                             state.range(1) == 1 ? "/ip4/127.0.0.1/tcp/0/ws" : "/ip4/127.0.0.1/tcp/0");
}
BENCHMARK(BM_NoiseYamuxStream)
    ->ArgNames({"nodelay", "ws"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace kitewharf::net
