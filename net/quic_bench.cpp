// Throughput of one large transfer over QUIC (one stream, ngtcp2 + TLS 1.3 over loopback UDP),
// the same transfer BM_NoiseYamuxStream makes over TCP + Noise + Yamux; run both in one
// invocation to compare them (--benchmark_filter='BM_NoiseYamuxStream|BM_QuicStream').

#include <benchmark/benchmark.h>

#include "net/testing/bulk_transfer.h"

namespace kitewharf::net {
namespace {

void BM_QuicStream(benchmark::State& state) {
  testing::run_bulk_transfer(state, HostConfig{}, "/ip4/127.0.0.1/udp/0/quic-v1");
}
BENCHMARK(BM_QuicStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace kitewharf::net
