// The daemon against hosts of the link that announce themselves by multicast DNS and answer its
// requests with a declared 64 MiB that never comes: two daemons of one vault (each in a network
// namespace of its own, in this process) sync beside them, the daemon takes no more of each
// answer than its stream's first window, and the process's heap stays within 200 MB of what it
// held before the answerers came. (This binary runs on the wiping heap, which replaces operator
// new, so the per-thread AllocationMeter of net/'s tests cannot be linked here: the heap is
// read as a whole, the allocator's own count of live bytes, testing/heap_usage.h.)

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include "apps/desktop/p2p/p2p_daemon.h"
#include "core/common/random.h"
#include "core/search/entry_source.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "net/host_thread.h"
#include "net/length_prefixed_codec.h"
#include "net/mdns_packet.h"
#include "net/testing/netns.h"
#include "sync_transport/sync_behaviour.h"
#include "testing/heap_usage.h"
#include "testing/temp_dir.h"

namespace kitewharf::p2p {
namespace {

using namespace std::chrono_literals;
using kitewharf::testing::TempDir;

// One device's daemon on its own thread inside a namespace.
class DeviceDaemon {
 public:
  DeviceDaemon(vault::Vault opened, const std::filesystem::path& folder, const std::string& ns,
               DaemonTiming timing = {}) {
    vault_id_ = opened.header.vault_id;
    const Uuid device_id = opened.device_id;
    auto index = search::build_search_index(opened);
    EXPECT_TRUE(index);
    session_.lock().contents().emplace(std::move(opened), std::move(*index), folder);
    DaemonInputs inputs;
    inputs.vault_id = vault_id_;
    inputs.device_id = device_id;
    inputs.session = session_;
    inputs.shared = shared_;
    inputs.control = control_;
    inputs.log = [](const std::string&) {};
    inputs.timing = timing;
    thread_ = std::thread([ns, inputs = std::move(inputs)]() mutable {
      if (!net::testing::enter_namespace(ns)) return;
      run_p2p_daemon_task(std::move(inputs));
    });
    EXPECT_TRUE(shared_->wait_for(20s, [](const P2pState& s) { return s.running; }));
  }
  ~DeviceDaemon() {
    control_->halt();
    if (thread_.joinable()) thread_.join();
  }
  bool has(const Uuid& entry) {
    auto guard = session_.lock();
    auto content = vault::get_entry_content(guard.contents()->vault(), entry);
    return content && *content;
  }

  // Waits at most `limit` until `entry` is in the vault, woken by each exchange the daemon
  // records (its count grows after every exchange that applied something).
  bool wait_for_entry(const Uuid& entry, std::chrono::nanoseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::uint64_t seen = shared_->snapshot().sync_count;
      if (has(entry)) return true;
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= 0s || !shared_->wait_for(left, [&](const P2pState& s) { return s.sync_count != seen; }))
        return has(entry);
    }
  }

 private:
  Uuid vault_id_{};
  session::SessionSlot session_;
  std::shared_ptr<P2pShared> shared_ = std::make_shared<P2pShared>();
  std::shared_ptr<DaemonControl> control_ = std::make_shared<DaemonControl>();
  std::thread thread_;
};

Uuid add_entry(vault::Vault& v, const std::string& title) {
  const Uuid id = Uuid::random_v4(os_random());
  const std::array<vault::FieldInput, 1> fields = {{{"title", title}}};
  EXPECT_TRUE(vault::add_entry(v, id, fields));
  return id;
}

// The process's live heap bytes (testing/heap_usage.h: under AddressSanitizer its allocator's
// own count, the quarantine left out) at their highest while this lives: read every 10 ms on a
// thread of its own and at each sample(). Readings can miss a peak, never make one up, so a
// peak within a bound is within it however the machine is loaded.
class HeapPeak {
 public:
  HeapPeak()
      : peak_(kitewharf::testing::live_heap_bytes()), reader_([this] {
          std::unique_lock lock(mu_);
          while (!stop_changed_.wait_for(lock, 10ms, [&] { return stop_; })) sample();
        }) {}
  ~HeapPeak() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stop_changed_.notify_all();
    reader_.join();
  }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  void sample() {
    const std::size_t now = kitewharf::testing::live_heap_bytes();
    std::size_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  [[nodiscard]] std::size_t peak() {
    sample();
    return peak_.load();
  }

 private:
  std::atomic<std::size_t> peak_;
  std::mutex mu_;
  std::condition_variable stop_changed_;
  bool stop_ = false;
  std::thread reader_;
};

// Hosts of the link, one per address, that serve the sync protocol with an answer declaring
// 64 MiB - 1 and then sending as much of it as they are let, never the end; their multicast-DNS
// answers name them every 500 ms until destroyed.
class StalledAnswerers {
 public:
  StalledAnswerers(const std::string& ns, const std::vector<std::string>& ips)
      : thread_("kw-answerers", [ns] { (void)net::testing::enter_namespace(ns); }) {
    thread_.call([&] {
      for (const auto& ip : ips) {
        auto host = net::Host::create(thread_.executor(), net::Ed25519Keypair::generate(), {});
        host->set_stream_handler(std::string(sync_transport::kSyncProtocol),
                                 [this](std::shared_ptr<net::Stream> s) { answer(std::move(s)); });
        auto address = host->listen(*net::Multiaddr::parse("/ip4/" + ip + "/tcp/0"));
        ASSERT_TRUE(address) << ip;
        announcements_.push_back(net::build_mdns_response("stalled" + std::to_string(hosts_.size()),
                                                          host->local_peer_id(), {*address}, 120));
        sources_.push_back(ip);
        hosts_.push_back(std::move(host));
      }
    });
    announcer_ = std::thread([this, ns] {
      if (!net::testing::enter_namespace(ns)) return;
      net::asio::io_context io;
      std::vector<std::unique_ptr<net::asio::ip::udp::socket>> sockets;
      for (const auto& ip : sources_) {
        auto socket = std::make_unique<net::asio::ip::udp::socket>(io);
        const auto source = net::asio::ip::make_address_v4(ip);
        boost::system::error_code ec;
        socket->open(net::asio::ip::udp::v4(), ec);
        socket->set_option(net::asio::socket_base::reuse_address(true), ec);
        socket->bind({source, net::kMdnsPort}, ec);
        socket->set_option(net::asio::ip::multicast::outbound_interface(source), ec);
        sockets.push_back(std::move(socket));
      }
      const net::asio::ip::udp::endpoint group(net::asio::ip::make_address_v4(std::string(net::kMdnsGroup)),
                                               net::kMdnsPort);
      std::unique_lock lock(mu_);
      while (!stop_) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
          boost::system::error_code ec;
          sockets[i]->send_to(net::asio::buffer(announcements_[i]), group, 0, ec);
        }
        stop_changed_.wait_for(lock, 500ms, [&] { return stop_; });  // the announcements' own pace
      }
    });
  }
  ~StalledAnswerers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stop_changed_.notify_all();
    if (announcer_.joinable()) announcer_.join();
    thread_.call([&] {
      held_.clear();
      for (auto& h : hosts_) h->shutdown();
      hosts_.clear();
    });
  }
  // Waits at most `limit` until `count` answers have begun.
  [[nodiscard]] bool wait_for_answers(std::size_t count, std::chrono::nanoseconds limit) {
    std::unique_lock lock(begun_mutex_);
    return begun_changed_.wait_for(lock, limit, [&] { return begun_.load() >= count; });
  }
  // Waits at most `limit` until `count` answers have ended: refused by the daemon, or sent as
  // far as they go and held.
  [[nodiscard]] bool wait_for_ended(std::size_t count, std::chrono::nanoseconds limit) {
    std::unique_lock lock(begun_mutex_);
    return begun_changed_.wait_for(lock, limit, [&] { return ended_ >= count; });
  }
  [[nodiscard]] std::size_t bytes_taken() const { return taken_.load(); }

 private:
  void answer(std::shared_ptr<net::Stream> s) {
    net::asio::co_spawn(
        thread_.executor(),
        [this, s]() -> net::awaitable<void> {
          if (!co_await net::read_length_prefixed(*s, 1u << 20)) co_return;
          {
            std::lock_guard lock(begun_mutex_);
            ++begun_;
          }
          begun_changed_.notify_all();
          co_await send_and_stall(s);
          {
            std::lock_guard lock(begun_mutex_);
            ++ended_;
          }
          begun_changed_.notify_all();
        },
        net::asio::detached);
  }

  net::awaitable<void> send_and_stall(std::shared_ptr<net::Stream> s) {
    const std::uint8_t prefix[4] = {0x03, 0xff, 0xff, 0xff};
    if (!co_await s->write_all(std::span<const std::uint8_t>(prefix, 4))) co_return;
    const std::vector<std::uint8_t> chunk(256u << 10, 0xa5);
    for (std::size_t at = 0; at + chunk.size() < (64u << 20); at += chunk.size()) {
      if (!co_await s->write_all(chunk)) co_return;
      taken_ += chunk.size();
    }
    held_.push_back(s);
  }

  net::HostThread thread_;
  std::vector<std::shared_ptr<net::Host>> hosts_;
  std::vector<std::shared_ptr<net::Stream>> held_;
  std::vector<std::vector<std::uint8_t>> announcements_;
  std::vector<std::string> sources_;
  std::mutex begun_mutex_;
  std::condition_variable begun_changed_;
  std::atomic<std::size_t> begun_{0};
  std::size_t ended_ = 0;  // under begun_mutex_
  std::atomic<std::size_t> taken_{0};
  std::mutex mu_;
  std::condition_variable stop_changed_;
  bool stop_ = false;
  std::thread announcer_;
};

// 8 and 16 announced hosts answer the daemon's first-contact request with 64 MiB and stall.
// Not known as devices of the vault, they get no more room for an answer than a stranger for
// its request: each answer is refused after its length field, so that the answerers could send
// the daemon no more than a window each, the two devices sync both ways, and the process's
// heap stays within 200 MB above what it held with the first daemon up, before the crowd came
// (the crowd's own hosts and the second daemon counted in). (Before: each answer was read in
// full on the bare stream; 8 such hosts took a daemon from 28 MB to 992 MB and still rising,
// and its honest sync took 7.3 s instead of 0.5 s.)
TEST(P2pHostileAnswers, StalledGiantAnswersNeitherFillTheDaemonNorStopSync) {
  for (const int answerers : {8, 16}) {
    SCOPED_TRACE(std::to_string(answerers) + " answerers");
    net::testing::NamespacePair ns("p2ph" + std::to_string(answerers), 77 + answerers / 8);
    if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
    const std::string subnet = "10.200." + std::to_string(77 + answerers / 8) + ".";
    std::vector<std::string> ips;
    for (int i = 0; i < answerers; ++i) {
      ips.push_back(subnet + std::to_string(10 + i));
      ASSERT_TRUE(ns.add_address_b(ips.back()));
    }
    TempDir dir;
    vault::Vault a = vault::testing::make_vault(dir.path() / "a");
    vault::Vault b = vault::testing::make_second_device(a, dir.path() / "b");
    const Uuid from_a = add_entry(a, "from-a");
    const Uuid from_b = add_entry(b, "from-b");

    {
      DeviceDaemon daemon_a(std::move(a), dir.path() / "a", ns.a());
      const std::size_t idle = kitewharf::testing::live_heap_bytes();
      HeapPeak heap;
      StalledAnswerers crowd(ns.b(), ips);
      const auto count = static_cast<std::size_t>(answerers);
      EXPECT_TRUE(crowd.wait_for_answers(count, 60s)) << "the daemon did not ask them all";

      DeviceDaemon daemon_b(std::move(b), dir.path() / "b", ns.b());
      EXPECT_TRUE(daemon_a.wait_for_entry(from_b, 60s)) << "b's entry did not reach a";
      EXPECT_TRUE(daemon_b.wait_for_entry(from_a, 60s)) << "a's entry did not reach b";
      heap.sample();
      // Each answer refused, or sent as far as the daemon lets it and held until its time-out.
      EXPECT_TRUE(crowd.wait_for_ended(count, 60s)) << "the answers did not end";

      // Refused after the 4 length bytes: what each could send is its stream's first window.
      EXPECT_LE(crowd.bytes_taken(), count * (512u << 10));
      const std::int64_t growth = static_cast<std::int64_t>(heap.peak()) - static_cast<std::int64_t>(idle);
      std::printf(
          "[ heap     ] %d stalled answerers: heap %.1f MB at idle, at most %+.1f MB above it; answerers "
          "sent %.1f MB\n",
          answerers, static_cast<double>(idle) / 1e6, static_cast<double>(growth) / 1e6,
          static_cast<double>(crowd.bytes_taken()) / 1e6);
      RecordProperty("heap_growth_bytes_" + std::to_string(answerers), std::to_string(growth));
      EXPECT_LT(growth, 200'000'000);
    }
  }
}

// A device's first answer to another holds the whole vault, more than the room a peer not yet
// known as a device gets for its answer, so it is refused after its length field. Once the
// other's own request shows it a device of the vault, before that refusal or after, it is
// asked again at once, not after the request interval (an hour here). (Before: two daemons
// of a 10,000-operation vault took 14 s instead of 3 s to converge, waiting out the 10 s.)
TEST(P2pHostileAnswers, AWholeVaultAnswerRefusedAsAStrangersIsAskedForAgainOnceItsDeviceIsKnown) {
  net::testing::NamespacePair ns("p2pw", 83);
  if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
  TempDir dir;
  vault::Vault a = vault::testing::make_vault(dir.path() / "a");
  vault::Vault b = vault::testing::make_second_device(a, dir.path() / "b");
  Uuid last{};
  for (int i = 0; i < 600; ++i) last = add_entry(a, "entry " + std::to_string(i));
  DaemonTiming patient;
  patient.request_interval = std::chrono::hours(1);
  DeviceDaemon daemon_a(std::move(a), dir.path() / "a", ns.a(), patient);
  DeviceDaemon daemon_b(std::move(b), dir.path() / "b", ns.b(), patient);
  EXPECT_TRUE(daemon_b.wait_for_entry(last, 60s)) << "a's entries did not reach b";
}

}  // namespace
}  // namespace kitewharf::p2p
