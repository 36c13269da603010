#pragma once
// Hostile peers on loopback against one target host, each attack with an honest peer served
// at the same time. The target runs on its own thread with an AllocationMeter attached, so its
// heap use is measured exactly (every buffer, frame, stream record and coroutine frame it
// keeps); the attacker runs on the test's own io_context, and is frozen simply by not running
// it; the honest peer has its own thread and keeps sending requests.
//
// Each case states its memory bound as growth over the target's heap before the attack, and
// checks that the attacker is disconnected within the time-outs and the honest peer's
// requests keep succeeding.
//
// The fixture of the hostile-peer tests (hostile_peer_test.cpp, hostile_identities_test.cpp).

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "net/host.h"
#include "net/host_thread.h"
#include "net/length_prefixed_codec.h"
#include "net/multistream.h"
#include "net/noise_channel.h"
#include "net/request_response.h"
#include "net/testing/memory_pipe.h"
#include "testing/allocation_meter.h"

namespace kitewharf::net::testing {

using namespace std::chrono_literals;
using Rr = RequestResponse<LengthPrefixedCodec>;
using tcp = asio::ip::tcp;

inline const std::string kEcho = "/kitewharf/echo/1.0.0";
inline const std::string kBulk = "/kitewharf/bulk/1.0.0";
inline constexpr std::size_t kBulkTotal = 256u << 20;  // what a bulk stream sends, from one 1 MiB buffer
inline constexpr std::int64_t kMiB = 1 << 20;

// Short time-outs so that every attack ends within seconds.
inline HostConfig target_config() {
  HostConfig c;
  c.upgrade_timeout = 2s;
  c.idle_timeout = 1s;
  c.write_timeout = 1s;
  c.negotiation_timeout = 2s;
  c.limits.min_quiet_to_prune = 200ms;
  return c;
}

// The honest peers' own time-outs match the test's 60 s bound on an honest round trip: they are
// the instrument, not what is tested, and under the sanitizers on a busy machine their
// protocol negotiation beside an attack took longer than the stack's default 10 s.
inline HostConfig honest_config() {
  HostConfig c;
  c.upgrade_timeout = 60s;
  c.negotiation_timeout = 60s;
  return c;
}

inline std::vector<std::uint8_t> reversed(std::vector<std::uint8_t> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// A raw secured channel to `address` (multistream, Noise, multistream "/yamux/1.0.0"), on
// which a test writes Yamux frames of its own.
inline awaitable<NetResult<std::shared_ptr<NoiseChannel>>> secure_raw(Multiaddr address,
                                                                      const Ed25519Keypair& identity) {
  auto raw = co_await tcp_dial(address, {}, 5s);
  if (!raw) co_return net_fail(raw.error());
  std::vector<std::string> noise(1, std::string(kNoiseProtocolId));
  auto chosen = co_await multistream_select(**raw, std::move(noise));
  if (!chosen) co_return net_fail(chosen.error());
  auto secured = co_await noise_secure(*raw, NoiseRole::Initiator, identity, address.peer_id());
  if (!secured) co_return net_fail(secured.error());
  std::vector<std::string> yamux(1, std::string(kYamuxProtocolId));
  chosen = co_await multistream_select(*secured->channel, std::move(yamux));
  if (!chosen) co_return net_fail(chosen.error());
  co_return secured->channel;
}

// Reads until the stream ends or fails.
inline awaitable<bool> drain_until_closed(std::shared_ptr<ByteStream> s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) co_return true;
  }
}

class HostilePeer : public ::testing::Test {
 protected:
  void start_target(HostConfig config = target_config(), RequestResponseConfig rr_config = echo_config()) {
    target_config_ = config;
    target_thread.call([&] { kitewharf::testing::AllocationMeter::attach_current_thread(&meter); });
    target = target_thread.call([&] {
      auto h = Host::create(target_thread.executor(), Ed25519Keypair::generate(), config);
      h->subscribe([this](const HostEvent& e) {
        if (auto* d = std::get_if<host_event::Disconnected>(&e)) {
          std::lock_guard lock(mu);
          disconnected.push_back(d->connection.peer);
          cv.notify_all();
        }
      });
      // Bulk: kBulkTotal bytes from one shared buffer, however fast the reader takes them.
      h->set_stream_handler(kBulk,
                            [ex = target_thread.executor(), chunk = bulk_chunk](std::shared_ptr<Stream> s) {
                              asio::co_spawn(
                                  ex,
                                  [s, chunk]() -> awaitable<void> {
                                    for (std::size_t sent = 0; sent < kBulkTotal; sent += chunk->size())
                                      if (!co_await s->write_all(*chunk)) co_return;
                                    (void)s->close_write();
                                  },
                                  asio::detached);
                            });
      return h;
    });
    target_thread.call([&] {
      echo = Rr::create(target, {kEcho}, {}, rr_config, [this](Rr::Event e) {
        if (auto* req = std::get_if<Rr::RequestReceived>(&e))
          (void)echo->send_response(std::move(req->channel), reversed(std::move(req->request)));
        if (auto* f = std::get_if<Rr::InboundFailure>(&e)) {
          std::lock_guard lock(mu);
          if (f->peer == honest_id) echo_failures += f->error.text() + "; ";
        }
      });
    });
    target_addr =
        target_thread.call([&] { return *target->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")); });
    target_addr.push_p2p(target->local_peer_id());

    honest = honest_thread.call([&] {
      auto h = Host::create(honest_thread.executor(), Ed25519Keypair::generate(), honest_config());
      h->add_address(target->local_peer_id(), target_addr);
      std::lock_guard lock(mu);
      honest_id = h->local_peer_id();
      return h;
    });
    honest_thread.call([&] {
      honest_rr = Rr::create(honest, {kEcho}, {}, {}, [this](Rr::Event e) {
        if (auto* r = std::get_if<Rr::ResponseReceived>(&e))
          answer(r->id, r->response == reversed(honest_payload) ? "" : "a wrong answer");
        if (auto* f = std::get_if<Rr::OutboundFailure>(&e)) answer(f->id, "failed: " + f->error.text());
      });
    });
    ASSERT_TRUE(honest_round_trip());
    keep_honest_connection_busy();
    baseline = meter.live();
    meter.reset_peak();
  }

  // The honest peer pings its connections every 200 ms, as a peer in use does. Without it,
  // an attack's set-up that outlasts the target's 1 s idle time-out (only a matter of the
  // machine's load) closes the honest connection by design, and the next honest request,
  // sent as the close crosses it, fails ("Go Away: normal").
  void keep_honest_connection_busy() {
    honest_thread.post([this] {
      asio::co_spawn(
          honest_thread.executor(),
          [weak = std::weak_ptr<Host>(honest)]() -> awaitable<void> {
            asio::steady_timer pace(co_await asio::this_coro::executor);
            for (;;) {
              pace.expires_after(200ms);
              co_await pace.async_wait(asio::use_awaitable);
              std::vector<std::shared_ptr<Connection>> conns;
              if (auto h = weak.lock())
                conns = h->connections();
              else
                co_return;
              for (auto& c : conns)
                if (c->is_open()) (void)co_await c->ping();
            }
          },
          asio::detached);
    });
  }

  static RequestResponseConfig echo_config() {
    RequestResponseConfig c;
    c.request_timeout = 2s;
    return c;
  }

  void TearDown() override {
    if (attacker) attacker->shutdown();
    run_until(
        io, [] { return false; }, 100ms);
    attacker.reset();
    honest_thread.call([&] {
      if (honest) honest->shutdown();
      honest_rr.reset();
      honest.reset();
    });
    target_thread.call([&] {
      if (target) target->shutdown();
      echo.reset();
      target.reset();
    });
    // Work the shut-down hosts still post (their disconnect events reach the fixture's
    // members) must end before those members are destroyed.
    target_thread.stop();
    honest_thread.stop();
  }

  // Heap growth of the target since the attack began, at its highest (also recorded in the
  // test's XML output).
  [[nodiscard]] std::int64_t target_growth() {
    const std::int64_t growth = meter.peak() - baseline;
    RecordProperty("target_heap_growth_bytes", std::to_string(growth));
    return growth;
  }

  // One request from the honest peer: success when the right answer came back, else why not.
  // The bound only tells a starved peer from a loaded machine: under the sanitizers on a busy
  // machine an honest answer beside an attack can take several seconds.
  ::testing::AssertionResult honest_round_trip() {
    auto future = honest_thread.call([&] {
      const auto id = honest_rr->send_request(target->local_peer_id(), honest_payload);
      return honest_waiting[id].get_future();
    });
    if (future.wait_for(60s) != std::future_status::ready)
      return ::testing::AssertionFailure() << "the honest request had no outcome within 60 s";
    const std::string failure = future.get();
    if (!failure.empty()) {
      std::lock_guard lock(mu);
      return ::testing::AssertionFailure()
             << "the honest request got " << failure << " (the target's echo: " << echo_failures << ")";
    }
    return ::testing::AssertionSuccess();
  }

  // A fresh host dials the target and completes a request on its own connection.
  bool newcomer_round_trip() {
    std::promise<bool> done;
    auto future = done.get_future();
    honest_thread.post([&] {
      auto h = Host::create(honest_thread.executor(), Ed25519Keypair::generate(), honest_config());
      asio::co_spawn(
          honest_thread.executor(),
          [h, addr = target_addr, &done]() -> awaitable<void> {
            auto conn = co_await h->connect(addr);
            bool ok = false;
            if (conn) {
              std::vector<std::string> protocols(1, kEcho);
              auto s = co_await (*conn)->open_stream(std::move(protocols));
              const std::vector<std::uint8_t> body = {1, 2, 3};
              if (s && co_await write_length_prefixed(**s, body, 16) && (*s)->close_write()) {
                auto answer = co_await read_length_prefixed(**s, 16);
                ok = answer && *answer == std::vector<std::uint8_t>{3, 2, 1};
              }
            }
            h->shutdown();
            done.set_value(ok);
          },
          asio::detached);
    });
    return future.wait_for(60s) == std::future_status::ready && future.get();
  }

  // Runs the attacker's io_context until `done()` (true) or `limit` (false), with an honest
  // round trip about every 200 ms; every one of them must succeed.
  template <class Pred>
  bool run_attack(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (run_until(io, done, 200ms)) return true;
      EXPECT_TRUE(honest_round_trip()) << "an honest request failed during the attack";
    }
    return done();
  }

  // Waits (with honest round trips meanwhile) until the target reports `peer` disconnected.
  bool wait_disconnected(const PeerId& peer, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, 200ms, [&] {
              return std::find(disconnected.begin(), disconnected.end(), peer) != disconnected.end();
            }))
          return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      EXPECT_TRUE(honest_round_trip()) << "an honest request failed during the attack";
    }
  }

  std::shared_ptr<Host> make_attacker(HostConfig config = {}) {
    attacker = Host::create(io.get_executor(), Ed25519Keypair::generate(), std::move(config));
    return attacker;
  }
  std::shared_ptr<Connection> attacker_connect() {
    auto r = run_task(io, attacker->connect(target_addr));
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().text() : "");
    return r && *r ? **r : nullptr;
  }
  std::size_t target_inbound_connections() {
    return target_thread.call([&] {
      std::size_t n = 0;
      for (const auto& c : target->connections())
        if (c->info().endpoint == Endpoint::Listener && c->is_open()) ++n;
      return n;
    });
  }

  // `failure` is empty for the right answer.
  void answer(RequestId id, std::string failure) {
    auto it = honest_waiting.find(id);
    if (it == honest_waiting.end()) return;
    it->second.set_value(std::move(failure));
    honest_waiting.erase(it);
  }

  // Declared before the threads: it must outlive every allocation charged to it.
  kitewharf::testing::AllocationMeter meter;
  std::int64_t baseline = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> bulk_chunk =
      std::make_shared<const std::vector<std::uint8_t>>(1u << 20, 0x5a);
  HostThread target_thread{"kw-target"};
  HostThread honest_thread{"kw-honest"};
  HostConfig target_config_;
  std::shared_ptr<Host> target;
  std::shared_ptr<Rr> echo;
  Multiaddr target_addr;
  std::shared_ptr<Host> honest;
  std::shared_ptr<Rr> honest_rr;
  const std::vector<std::uint8_t> honest_payload = std::vector<std::uint8_t>(300, 0x11);
  std::map<RequestId, std::promise<std::string>> honest_waiting;  // honest thread only
  std::mutex mu;
  std::optional<PeerId> honest_id;  // (under `mu`)
  std::string echo_failures;        // why the target failed the honest peer's echo requests (under `mu`)
  std::condition_variable cv;
  std::vector<PeerId> disconnected;
  asio::io_context io;  // the attacker's
  std::shared_ptr<Host> attacker;
};

}  // namespace kitewharf::net::testing
