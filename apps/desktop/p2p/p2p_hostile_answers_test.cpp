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
#include "apps/desktop/p2p/testing/device_daemon.h"
#include "core/common/random.h"
#include "core/records/hlc_vv_codec.h"
#include "core/search/entry_source.h"
#include "core/sync/signed_op.h"
#include "core/vault/entries.h"
#include "core/vault/settings.h"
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

using p2p::testing::DeviceDaemon;

Uuid add_entry(vault::Vault& v, const std::string& title) {
  const Uuid id = Uuid::random_v4(os_random());
  const std::array<vault::FieldInput, 1> fields = {{{"title", title}}};
  const auto added = vault::add_entry(v, id, fields);
  EXPECT_TRUE(added) << format_vault_error(added.error());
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

// A host of the link, announced by multicast DNS every 500 ms, that answers every sync request
// as a made-up device: a version vector `above` past the asker's own counter for itself and 1
// for the made-up device, and one operation that device signed.
class ForgingAnswerer {
 public:
  ForgingAnswerer(const std::string& ns, const std::string& ip, std::uint64_t above)
      : above_(above), thread_("kw-forger", [ns] { (void)net::testing::enter_namespace(ns); }) {
    std::array<std::uint8_t, 32> seed{};
    os_random().fill(seed);
    key_.emplace(crypto::SigningKey::from_seed(seed));
    thread_.call([&] {
      host_ = net::Host::create(thread_.executor(), net::Ed25519Keypair::generate(), {});
      auto address = host_->listen(*net::Multiaddr::parse("/ip4/" + ip + "/tcp/0"));
      ASSERT_TRUE(address) << ip;
      announcement_ = net::build_mdns_response("forger", host_->local_peer_id(), {*address}, 120);
      rr_ = sync_transport::SyncRequestResponse::create(
          host_, {std::string(sync_transport::kSyncProtocol)}, {}, {},
          [this](sync_transport::SyncRequestResponse::Event e) {
            auto* r = std::get_if<sync_transport::SyncRequestResponse::RequestReceived>(&e);
            if (!r) return;
            (void)rr_->send_response(std::move(r->channel), forged_for(r->request));
            {
              std::lock_guard lock(mu_);
              ++answered_;
            }
            changed_.notify_all();
          });
    });
    announcer_ = std::thread([this, ns, ip] {
      if (!net::testing::enter_namespace(ns)) return;
      net::asio::io_context io;
      net::asio::ip::udp::socket socket(io);
      const auto source = net::asio::ip::make_address_v4(ip);
      boost::system::error_code ec;
      socket.open(net::asio::ip::udp::v4(), ec);
      socket.set_option(net::asio::socket_base::reuse_address(true), ec);
      socket.bind({source, net::kMdnsPort}, ec);
      socket.set_option(net::asio::ip::multicast::outbound_interface(source), ec);
      const net::asio::ip::udp::endpoint group(net::asio::ip::make_address_v4(std::string(net::kMdnsGroup)),
                                               net::kMdnsPort);
      std::unique_lock lock(mu_);
      while (!stop_) {
        socket.send_to(net::asio::buffer(announcement_), group, 0, ec);
        changed_.wait_for(lock, 500ms, [&] { return stop_; });  // the announcements' own pace
      }
    });
  }
  ~ForgingAnswerer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    if (announcer_.joinable()) announcer_.join();
    thread_.call([&] {
      rr_.reset();
      host_->shutdown();
    });
  }
  // Waits at most `limit` until it has answered `count` requests.
  [[nodiscard]] bool wait_for_answered(std::size_t count, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return answered_ >= count; });
  }
  [[nodiscard]] const Uuid& device() const { return device_; }

 private:
  records::SyncResponse forged_for(const records::SyncRequest& request) {
    crdt::VersionVector claimed;
    if (auto vv = records::decode_version_vector(request.version_vector)) claimed = std::move(*vv);
    claimed.entries[request.device_id] = crdt::version_vector_counter(claimed, request.device_id) + above_;
    claimed.entries[device_] = 1;
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    auto op = sync::sign_operation(device_, 1, crdt::Hlc{now, 0, device_}, records::OpType::Create,
                                   Uuid::random_v4(os_random()), std::nullopt,
                                   std::vector<std::uint8_t>(64, 0x5a), *key_);
    records::SyncResponse response;
    response.device_id = device_;
    response.version_vector = records::encode_version_vector(claimed);
    if (op) response.ops.push_back(records::encode_operation(*op));
    response.accepted = true;
    return response;
  }

  const std::uint64_t above_;
  const Uuid device_ = Uuid::random_v4(os_random());
  std::optional<crypto::SigningKey> key_;
  std::vector<std::uint8_t> announcement_;
  net::HostThread thread_;
  std::shared_ptr<net::Host> host_;
  std::shared_ptr<sync_transport::SyncRequestResponse> rr_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t answered_ = 0;  // under mu_
  bool stop_ = false;         // under mu_
  std::thread announcer_;
};

// How many rows of `table` name `device`.
std::int64_t rows_of(vault::Vault& v, const std::string& table, const Uuid& device) {
  auto stmt = v.db.prepare("SELECT count(*) FROM " + table + " WHERE device_id = ?1");
  if (!stmt || !stmt->bind_text(1, device.to_string())) return -1;
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : -1;
}

// A host announced over multicast DNS answers the daemon's requests as a made-up device, its
// version vector one and a million past the daemon's own counter, with an operation of that
// device. The daemon's own request never showed it a device of the vault, so nothing of its
// answers is kept: the device's later writes work, its entries reach the vault's other device,
// and neither the made-up device's operation nor its counters are stored. (Before: the answer
// was applied, and the device's edit made after it never reached the other device.)
TEST(P2pHostileAnswers, AnAnnouncedStrangersForgedAnswerLeavesNothingAndStopsNoWrite) {
  int subnet = 90;
  for (const std::uint64_t above : {std::uint64_t{1}, std::uint64_t{1'000'000}}) {
    SCOPED_TRACE("claims " + std::to_string(above) + " above the device's own counter");
    net::testing::NamespacePair ns("p2pg", subnet);
    if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
    const std::string forger_ip = "10.200." + std::to_string(subnet++) + ".3";
    ASSERT_TRUE(ns.add_address_b(forger_ip));
    TempDir dir;
    vault::Vault a = vault::testing::make_vault(dir.path() / "a");
    vault::Vault b = vault::testing::make_second_device(a, dir.path() / "b");
    const Uuid a_device = a.device_id;
    const Uuid before = add_entry(a, "before the forger");
    const DaemonTiming quick{.tick = 200ms, .request_interval = 500ms};

    DeviceDaemon daemon_a(std::move(a), dir.path() / "a", ns.a(), quick);
    ForgingAnswerer forger(ns.b(), forger_ip, above);
    // The daemon asks again only once the last answer was handled.
    ASSERT_TRUE(forger.wait_for_answered(3, 60s)) << "the daemon did not ask the announced host";
    std::uint64_t own_counter = 0;
    const Uuid after = daemon_a.with_vault([&](vault::Vault& v) {
      const Uuid id = add_entry(v, "after the forger");
      auto vv = vault::local_version_vector(v);
      EXPECT_TRUE(vv);
      if (vv) own_counter = crdt::version_vector_counter(*vv, a_device);
      return id;
    });
    daemon_a.with_vault([&](vault::Vault& v) { (void)add_entry(v, "and one more"); });

    DeviceDaemon daemon_b(std::move(b), dir.path() / "b", ns.b(), quick);
    EXPECT_TRUE(daemon_b.wait_for_entry(before, 60s)) << "a's entry before the forger did not reach b";
    EXPECT_TRUE(daemon_b.wait_for_entry(after, 60s)) << "a's entry after the forger did not reach b";
    // The forger was only ever asked as a stranger: its answers are dropped without a line.
    EXPECT_EQ(daemon_a.log_lines("not applied: it has not shown itself a device of this vault"), 0u);
    daemon_a.with_vault([&](vault::Vault& v) {
      EXPECT_EQ(rows_of(v, "op_log", forger.device()), 0);
      EXPECT_EQ(rows_of(v, "isolated_ops", forger.device()), 0);
      auto vv = vault::local_version_vector(v);
      ASSERT_TRUE(vv);
      EXPECT_FALSE(vv->entries.contains(forger.device()));
      EXPECT_EQ(crdt::version_vector_counter(*vv, a_device), own_counter + 1) << "only its own writes count";
    });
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
