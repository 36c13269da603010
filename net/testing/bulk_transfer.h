/*
 * Times bulk writes through the full host stack, from opening a stream to the server's
 * acknowledgement. The benchmark's own thread only coordinates: it passes work to the two host
 * threads and blocks for each result. Hosts are created, used and destroyed on the threads that
 * run them, and one connection serves all iterations.
 */
#pragma once
// The benchmarks' bulk transfer: one stream carrying kTransferBytes in kChunk writes from a
// client host to a server host, each host on its own thread, the server answering one byte
// once it has counted all of it. Reported as "MiB/s" (and Google Benchmark's bytes_per_second).

#include <benchmark/benchmark.h>

#include <future>
#include <string>

#include "net/host.h"
#include "net/host_thread.h"

namespace kitewharf::net::testing {

// Must stay a multiple of kChunk (here 64 chunks): the client sends whole chunks, and the server
// acknowledges with 1 only for exactly this total.
inline constexpr std::size_t kTransferBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kChunk = 1024 * 1024;

inline void report_transfer(benchmark::State& state) {
  constexpr double kMiB = 1024.0 * 1024.0;
  const double bytes = static_cast<double>(kTransferBytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // kIsRate divides by the measured time: 10 iterations are 640 MiB, which over 2 s gives 320
  // MiB/s.
  state.counters["MiB/s"] = benchmark::Counter(bytes / kMiB, benchmark::Counter::kIsRate);
}

// One transfer per iteration over a connection to the server's `listen_address`.
inline void run_bulk_transfer(benchmark::State& state, const HostConfig& config,
                              const std::string& listen_address) {
  const std::string protocol = "/kitewharf/bench/1.0.0";
  HostThread server_thread("kw-bench-srv");
  HostThread client_thread("kw-bench-cli");
  auto server = server_thread.call([&] {
    auto h = Host::create(server_thread.executor(), Ed25519Keypair::generate(), config);
    h->set_stream_handler(protocol, [ex = server_thread.executor()](std::shared_ptr<Stream> s) {
      asio::co_spawn(
          ex,
          [s]() -> awaitable<void> {
            std::vector<std::uint8_t> in(256 * 1024);
            std::uint64_t total = 0;
            for (;;) {
              auto n = co_await s->read_some(in);
              if (!n || *n == 0) break;
              total += *n;
            }
            const std::uint8_t ack = total == kTransferBytes ? 1 : 0;
            (void)co_await s->write_all(std::span(&ack, 1));
            (void)s->close_write();
          },
          asio::detached);
    });
    return h;
  });
  auto addr = server_thread.call([&] { return *server->listen(*Multiaddr::parse(listen_address)); });
  addr.push_p2p(server->local_peer_id());
  auto client = client_thread.call(
      [&] { return Host::create(client_thread.executor(), Ed25519Keypair::generate(), config); });

  // Blocks until the task's result is set, which is what lets the tasks capture locals by
  // reference. Calling it from the client thread would deadlock.
  auto run_on_client = [&](auto make_task) {
    std::promise<bool> done;
    asio::co_spawn(
        client_thread.executor(), [&]() -> awaitable<void> { done.set_value(co_await make_task()); },
        asio::detached);
    return done.get_future().get();
  };
  // Connecting happens before the timed loop, so the connection's handshake is not measured.
  if (!run_on_client(
          [&]() -> awaitable<bool> { co_return static_cast<bool>(co_await client->connect(addr)); })) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<std::uint8_t> out(kChunk, 0xab);
  for (auto _ : state) {
    const bool ok = run_on_client([&]() -> awaitable<bool> {
      std::vector<std::string> protocols(1, protocol);
      auto s = co_await client->open_stream(server->local_peer_id(), std::move(protocols));
      if (!s) co_return false;
      for (std::size_t sent = 0; sent < kTransferBytes; sent += kChunk)
        if (!co_await (*s)->write_all(out)) co_return false;
      if (!(*s)->close_write()) co_return false;
      std::uint8_t ack = 0;
      // Waiting for the answer makes the time cover delivery to the server, not just the handing
      // of bytes to local buffers.
      auto n = co_await (*s)->read_some(std::span(&ack, 1));
      co_return n&&* n == 1 && ack == 1;
    });
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  report_transfer(state);
  // Each host is shut down and its pointer here released on its own thread, while that thread
  // still runs.
  client_thread.call([&] {
    client->shutdown();
    client.reset();
  });
  server_thread.call([&] {
    server->shutdown();
    server.reset();
  });
}

}  // namespace kitewharf::net::testing
