// Which peers the daemon reads: the standing book's rules on an injected clock, and the daemon
// itself (in a network namespace of its own, multicast DNS never on this machine's
// interfaces) against hostile peers on its loopback: a stranger's oversized request is refused
// after its length field, a peer refused for another vault is not read again, and a captured
// first-contact request admits no one who replays it.

#include "apps/desktop/p2p/peer_standing.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <streambuf>
#include <thread>

#include "apps/desktop/p2p/p2p_daemon.h"
#include "apps/desktop/p2p/testing/device_daemon.h"
#include "core/common/random.h"
#include "core/records/hlc_vv_codec.h"
#include "core/search/entry_source.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/exchange.h"
#include "net/host_thread.h"
#include "net/testing/memory_pipe.h"
#include "net/testing/netns.h"
#include "sync_transport/sync_behaviour.h"
#include "testing/temp_dir.h"

namespace kitewharf::p2p {
namespace {

using namespace std::chrono_literals;
using kitewharf::testing::TempDir;
using net::PeerStanding;

net::PeerId some_peer() { return net::PeerId::from_public_key(net::Ed25519Keypair::generate().public_key()); }

TEST(PeerStandingBook, MembersRefusalsAndStrangersFollowWhatTheirRequestsShowed) {
  auto now = PeerStandingBook::Clock::time_point{};
  PeerStandingBook book({.max_members = 2, .max_refused = 2, .refusal_memory = 60s}, [&] { return now; });
  const auto a = some_peer(), b = some_peer(), c = some_peer(), x = some_peer();
  EXPECT_EQ(book.standing(a), PeerStanding::Stranger);
  book.admit(a, Uuid{});
  EXPECT_EQ(book.standing(a), PeerStanding::Member);
  book.refuse(a);  // revoked since
  EXPECT_EQ(book.standing(a), PeerStanding::Refused);
  now += 59s;
  EXPECT_EQ(book.standing(a), PeerStanding::Refused);
  now += 1s;
  EXPECT_EQ(book.standing(a), PeerStanding::Stranger) << "a refusal lasts its memory only";

  book.refuse(x);
  book.forget_refusals();
  EXPECT_EQ(book.standing(x), PeerStanding::Stranger) << "the vault's devices changed";

  // Bounded: a third member pushes out the one admitted longest ago.
  book.admit(a, Uuid{});
  now += 1s;
  book.admit(b, Uuid{});
  now += 1s;
  book.admit(c, Uuid{});
  EXPECT_EQ(book.standing(a), PeerStanding::Stranger);
  EXPECT_EQ(book.standing(b), PeerStanding::Member);
  EXPECT_EQ(book.standing(c), PeerStanding::Member);
}

// A member is the device its request showed; when that device is no longer active, the member
// is dropped (a stranger again, whose next request is read within the small cap so that its
// refusal can tell it why), and the others stay.
TEST(PeerStandingBook, MembersFollowTheirDevicesStanding) {
  auto now = PeerStandingBook::Clock::time_point{};
  PeerStandingBook book({.refusal_memory = 60s}, [&] { return now; });
  const auto p = some_peer(), q = some_peer(), stranger = some_peer();
  const Uuid dp = Uuid::random_v4(os_random()), dq = Uuid::random_v4(os_random());
  book.admit(p, dp);
  book.admit(q, dq);
  EXPECT_EQ(book.member_device(p), dp);
  EXPECT_EQ(book.member_device(stranger), std::nullopt);
  const auto dropped = book.drop_members([&](const Uuid& d) { return d == dq; });
  EXPECT_EQ(dropped, std::vector<net::PeerId>{p});
  EXPECT_EQ(book.standing(p), PeerStanding::Stranger);
  EXPECT_EQ(book.member_device(p), std::nullopt) << "no answer of it is applied any more";
  EXPECT_EQ(book.member_device(q), dq);
  EXPECT_TRUE(book.drop_members([](const Uuid&) { return true; }).empty());
}

constexpr std::uint16_t kPort = 47'311;  // free: the namespace is the test's own

// The daemon of one vault inside namespace a, and an attacker's hosts on a thread inside it.
class P2pStanding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
    auto opened = vault::testing::make_vault(dir_.path() / "a");
    vault_id_ = opened.header.vault_id;
    const Uuid device_id = opened.device_id;
    auto index = search::build_search_index(opened);
    ASSERT_TRUE(index);
    session_.lock().contents().emplace(std::move(opened), std::move(*index), dir_.path() / "a");
    DaemonInputs inputs;
    inputs.port = kPort;
    inputs.vault_id = vault_id_;
    inputs.device_id = device_id;
    inputs.session = session_;
    inputs.shared = shared_;
    inputs.control = control_;
    inputs.log = [](const std::string&) {};
    daemon_ = std::thread([this, inputs = std::move(inputs)]() mutable {
      ASSERT_TRUE(net::testing::enter_namespace(ns_.a()));
      run_p2p_daemon_task(std::move(inputs));
    });
    ASSERT_TRUE(shared_->wait_for(20s, [](const P2pState& s) { return s.running; }));
    target_ = *net::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(kPort) + "/p2p/" +
                                     shared_->snapshot().local_peer_id);
  }
  void TearDown() override {
    if (attacker_)
      attacker_thread_.call([&] {
        rr_.reset();
        attacker_->shutdown();
        attacker_.reset();
      });
    control_->halt();
    if (daemon_.joinable()) daemon_.join();
  }

  // A fresh identity on the attacker's thread, with a request-response of the sync protocol
  // whose outcomes land in `outcomes` (the refusal's text, or "failed: " and the error).
  void new_attacker() {
    const auto peer = target_peer();
    attacker_thread_.call([&] {
      if (attacker_) attacker_->shutdown();
      attacker_ = net::Host::create(attacker_thread_.executor(), net::Ed25519Keypair::generate(), {});
      attacker_->add_address(peer, target_);
      rr_ = sync_transport::SyncRequestResponse::create(
          attacker_, {std::string(sync_transport::kSyncProtocol)}, {}, {},
          [this](sync_transport::SyncRequestResponse::Event e) {
            std::string outcome;
            if (auto* r = std::get_if<sync_transport::SyncRequestResponse::ResponseReceived>(&e)) {
              const auto& got = r->response;
              outcome = got.error.value_or("accepted");
              if (!got.ops.empty() || got.snapshot || got.checkpoint_tip || !got.checkpoints.empty() ||
                  !got.version_vector.empty() || !got.approvals.empty() || !got.audits.empty())
                outcome += " with vault data";
            } else if (auto* f = std::get_if<sync_transport::SyncRequestResponse::OutboundFailure>(&e))
              outcome = "failed: " + f->error.text();
            else
              return;
            {
              std::lock_guard lock(mu_);
              outcomes_.push_back(outcome);
            }
            outcome_arrived_.notify_all();
          });
    });
  }
  std::string ask(const records::SyncRequest& request) {
    const std::size_t before = [&] {
      std::lock_guard lock(mu_);
      return outcomes_.size();
    }();
    const auto peer = target_peer();
    attacker_thread_.call([&] { (void)rr_->send_request(peer, request); });
    std::unique_lock lock(mu_);
    if (!outcome_arrived_.wait_for(lock, 30s, [&] { return outcomes_.size() > before; }))
      return "<no outcome>";
    return outcomes_.back();
  }
  net::PeerId target_peer() { return *net::PeerId::parse(shared_->snapshot().local_peer_id); }
  net::PeerId attacker_peer() {
    return attacker_thread_.call([&] { return attacker_->local_peer_id(); });
  }

  net::testing::NamespacePair ns_{"p2ps", 75};
  TempDir dir_;
  Uuid vault_id_{};
  session::SessionSlot session_;
  std::shared_ptr<P2pShared> shared_ = std::make_shared<P2pShared>();
  std::shared_ptr<DaemonControl> control_ = std::make_shared<DaemonControl>();
  std::thread daemon_;
  net::Multiaddr target_;
  net::HostThread attacker_thread_{"kw-attacker", [this] { (void)net::testing::enter_namespace(ns_.a()); }};
  std::shared_ptr<net::Host> attacker_;
  std::shared_ptr<sync_transport::SyncRequestResponse> rr_;
  std::mutex mu_;
  std::condition_variable outcome_arrived_;
  std::vector<std::string> outcomes_;
};

// A stranger declares a 40 MiB request and keeps writing: the daemon resets the stream after
// the 4 length bytes, so the attacker gets no further than the stream's first window
// (256 KiB). (Before: the daemon read all 8 MiB written and waited for the rest, which a peer
// may send under any number of identities.)
TEST_F(P2pStanding, AStrangersOversizedRequestIsRefusedBeforeItsBodyIsRead) {
  new_attacker();
  auto accepted = attacker_thread_.call([&] {
    auto done = std::make_shared<std::promise<std::size_t>>();
    auto future = done->get_future();
    net::asio::co_spawn(
        attacker_thread_.executor(),
        [host = attacker_, peer = target_peer(), done]() -> net::awaitable<void> {
          std::vector<std::string> protocols(1, std::string(sync_transport::kSyncProtocol));
          auto s = co_await host->open_stream(peer, std::move(protocols));
          std::size_t taken = 0;
          if (s) {
            const std::vector<std::uint8_t> prefix = {0x02, 0x80, 0x00, 0x00};  // 40 MiB
            const std::vector<std::uint8_t> chunk(64u << 10, 0xa5);
            if (co_await (*s)->write_all(prefix))
              for (int i = 0; i < 128 && co_await (*s)->write_all(chunk); ++i) taken += chunk.size();
          }
          done->set_value(taken);
        },
        net::asio::detached);
    return future;
  });
  ASSERT_EQ(accepted.wait_for(30s), std::future_status::ready) << "the daemon neither read nor reset";
  EXPECT_LE(accepted.get(), std::size_t{320} << 10);
}

// A peer of another vault gets its refusal once; its next request is reset unread.
TEST_F(P2pStanding, APeerRefusedForAnotherVaultIsNotReadAgain) {
  new_attacker();
  records::SyncRequest request;
  request.vault_id = Uuid::random_v4(os_random());
  request.device_id = Uuid::random_v4(os_random());
  EXPECT_EQ(ask(request), "vault ID mismatch");
  const std::string second = ask(request);
  EXPECT_TRUE(second.starts_with("failed: ")) << second;
  // Another identity is a stranger again, and told.
  new_attacker();
  EXPECT_EQ(ask(request), "vault ID mismatch");
}

// Device b's first-contact request as b sent it to a peer that turned out to be an attacker
// (signed for b's connection to that peer), replayed to a from other identities, unchanged
// and with its version vector emptied: refused with nothing of the vault, and the sender not
// admitted (its next request is not read). Only a statement for the very connection is served.
TEST_F(P2pStanding, ACapturedFirstContactRequestAdmitsNoOneElse) {
  std::optional<vault::Vault> b;
  {
    auto guard = session_.lock();
    b.emplace(vault::testing::make_second_device(guard.contents()->vault(), dir_.path() / "b"));
  }
  const Uuid secret = Uuid::random_v4(os_random());
  const std::array<vault::FieldInput, 1> fields = {{{"title", "only on b"}}};
  ASSERT_TRUE(vault::add_entry(*b, secret, fields));
  auto first_contact = vault_sync::build_sync_request(*b, b->folder, std::nullopt, std::nullopt);
  ASSERT_TRUE(first_contact) << first_contact.error();
  first_contact->ops.clear();  // as the daemon sends it to a peer not yet verified
  first_contact->checkpoints.clear();
  const auto b_peer = net::PeerId::from_public_key(net::Ed25519Keypair::generate().public_key());
  new_attacker();
  records::SyncRequest captured = *first_contact;
  vault_sync::sign_contact(*b, captured, {b_peer.bytes(), attacker_peer().bytes()});

  records::SyncRequest emptied = captured;
  emptied.version_vector = records::encode_version_vector(crdt::VersionVector{});
  for (const auto* sent : {&captured, &emptied}) {
    SCOPED_TRACE(sent == &captured ? "unchanged" : "vector emptied");
    new_attacker();
    EXPECT_EQ(ask(*sent), "peer not authorized");
    const std::string again = ask(*sent);
    EXPECT_TRUE(again.starts_with("failed: ")) << "admitted: " << again;
  }
  EXPECT_EQ(shared_->snapshot().sync_count, 0u);
  {
    auto guard = session_.lock();
    auto content = vault::get_entry_content(guard.contents()->vault(), secret);
    EXPECT_TRUE(content && !*content) << "an entry of a refused request was taken";
  }

  // The same request with b's statement for this connection (as b itself would send it).
  new_attacker();
  records::SyncRequest honest = *first_contact;
  vault_sync::sign_contact(*b, honest, {attacker_peer().bytes(), target_peer().bytes()});
  EXPECT_EQ(ask(honest), "accepted with vault data");
}

// A stream whose every line goes to `on_line` (on the thread that writes it).
class LineHook : public std::streambuf {
 public:
  explicit LineHook(std::function<void(const std::string&)> on_line) : on_line_(std::move(on_line)) {}

 protected:
  int overflow(int c) override {
    if (c == '\n') {
      on_line_(line_);
      line_.clear();
    } else if (c != traits_type::eof()) {
      line_ += static_cast<char>(c);
    }
    return c;
  }

 private:
  std::function<void(const std::string&)> on_line_;
  std::string line_;
};

// Device b's request is admitted, and while the daemon lists the approvals to answer with
// (without the session lock: another local user's unreadable file there is reported, and b is
// revoked at that moment) the vault changes. The request is admitted once more under the lock
// it is answered in, and refused: b is not served. (Answered on the first admission alone, b
// would get the vault's operations after its revocation.)
TEST_F(P2pStanding, ARequesterRevokedWhileTheApprovalsAreListedIsNotServed) {
  std::optional<vault::Vault> b;
  {
    auto guard = session_.lock();
    b.emplace(vault::testing::make_second_device(guard.contents()->vault(), dir_.path() / "b"));
  }
  const Uuid b_device = b->device_id;
  const std::filesystem::path approvals = dir_.path() / "a" / ".kitewharf" / "approvals";
  std::filesystem::create_directories(approvals);
  std::ofstream(approvals / "unreadable.json") << "not an approval";
  std::atomic<bool> armed{true};
  std::atomic<bool> revoked{false};
  LineHook hook([&](const std::string& line) {
    if (line.find("approval file skipped") == std::string::npos || !armed.exchange(false)) return;
    auto guard = session_.lock();  // the daemon holds it not while it lists
    revoked = vault::revoke_device(guard.contents()->vault(), b_device).has_value();
  });
  std::ostream diagnostics(&hook);
  std::ostream* before = nullptr;
  {
    auto guard = session_.lock();
    before = std::exchange(guard.contents()->vault().services.diagnostics, &diagnostics);
  }
  new_attacker();
  auto first_contact = vault_sync::build_sync_request(*b, b->folder, std::nullopt, std::nullopt);
  ASSERT_TRUE(first_contact) << first_contact.error();
  first_contact->ops.clear();
  first_contact->checkpoints.clear();
  vault_sync::sign_contact(*b, *first_contact, {attacker_peer().bytes(), target_peer().bytes()});
  const std::string outcome = ask(*first_contact);
  {
    auto guard = session_.lock();
    guard.contents()->vault().services.diagnostics = before;
  }
  ASSERT_TRUE(revoked) << "b was not revoked while the approvals were listed";
  EXPECT_TRUE(outcome.starts_with("peer not authorized")) << outcome;
  EXPECT_EQ(shared_->snapshot().sync_count, 0u);
}

// Device b as a client that asks once and then only answers: one first-contact request to a's
// daemon (as b's daemon would send it, so that a admits b), then an answer from b's vault to
// every request of a's, keeping the operations each request carried, and a count of its
// connections to a that closed.
class AnsweringClient {
 public:
  AnsweringClient(const std::string& ns, vault::Vault b, const net::Multiaddr& a_address,
                  const net::PeerId& a)
      : b_(std::move(b)), thread_("kw-client", [ns] { (void)net::testing::enter_namespace(ns); }) {
    thread_.call([&] {
      host_ = net::Host::create(thread_.executor(), net::Ed25519Keypair::generate(), {});
      host_->subscribe([this](const net::HostEvent& e) {
        if (std::holds_alternative<net::host_event::Disconnected>(e)) note([&] { ++closed_; });
      });
      host_->add_address(a, a_address);
      rr_ = sync_transport::SyncRequestResponse::create(
          host_, {std::string(sync_transport::kSyncProtocol)}, {}, {},
          [this](sync_transport::SyncRequestResponse::Event e) { on_event(std::move(e)); });
      auto first = vault_sync::build_sync_request(b_, b_.folder, std::nullopt, std::nullopt);
      ASSERT_TRUE(first) << first.error();
      first->ops.clear();
      first->checkpoints.clear();
      vault_sync::sign_contact(b_, *first, {host_->local_peer_id().bytes(), a.bytes()});
      (void)rr_->send_request(a, std::move(*first));
    });
  }
  ~AnsweringClient() {
    thread_.call([&] {
      rr_.reset();
      host_->shutdown();
    });
  }
  // Waits at most `limit` until `done` holds, woken by each event of the client.
  template <class F>
  bool wait(F done, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return done(); });
  }
  // The highest seq of `device`'s operations that a's requests carried (0: none).
  std::uint64_t highest_seq_of(const Uuid& device) const {
    const auto it = highest_.find(device);
    return it == highest_.end() ? 0 : it->second;
  }
  bool first_accepted() const { return first_accepted_; }
  std::size_t closed() const { return closed_; }
  std::mutex& mutex() { return mu_; }

 private:
  template <class F>
  void note(F change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    changed_.notify_all();
  }
  void on_event(sync_transport::SyncRequestResponse::Event e) {
    if (auto* r = std::get_if<sync_transport::SyncRequestResponse::ResponseReceived>(&e)) {
      note([&] { first_accepted_ = r->response.accepted; });
    } else if (auto* q = std::get_if<sync_transport::SyncRequestResponse::RequestReceived>(&e)) {
      note([&] {
        for (const auto& bytes : q->request.ops) {
          if (auto op = records::decode_operation(bytes))
            highest_[op->device_id] = std::max(highest_[op->device_id], op->seq);
        }
      });
      const vault_sync::ConnectionEnds ends{host_->local_peer_id().bytes(), q->peer.bytes()};
      (void)rr_->send_response(std::move(q->channel),
                               vault_sync::serve_sync_request(b_, b_.folder, q->request, ends));
    }
  }

  vault::Vault b_;
  net::HostThread thread_;
  std::shared_ptr<net::Host> host_;
  std::shared_ptr<sync_transport::SyncRequestResponse> rr_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Uuid, std::uint64_t> highest_;  // under mu_
  bool first_accepted_ = false;            // under mu_
  std::size_t closed_ = 0;                 // under mu_
};

// Device b, a member of a's daemon through one request and then silent but for its answers, is
// revoked on a while both run, and a writes an entry at once: a sends b nothing written after
// the revocation and closes its connection. (Before: b stayed a member for as long as a's
// daemon ran, and a's next request carried b the new entry.)
TEST(P2pStandingRevoked, AMemberRevokedWhileTheDaemonRunsIsSentNothingMoreAndCutOff) {
  net::testing::NamespacePair ns("p2pk", 92);
  if (!ns.ok()) GTEST_SKIP() << net::testing::kNoNamespaces;
  constexpr std::uint16_t port = 47'312;
  TempDir dir;
  vault::Vault a = vault::testing::make_vault(dir.path() / "a");
  vault::Vault b = vault::testing::make_second_device(a, dir.path() / "b");
  const Uuid a_device = a.device_id, b_device = b.device_id;
  const DaemonTiming quick{.tick = 200ms, .request_interval = 500ms};
  p2p::testing::DeviceDaemon daemon_a(std::move(a), dir.path() / "a", ns.a(), quick, port);
  const auto a_peer = *net::PeerId::parse(daemon_a.peer_id());
  AnsweringClient client(ns.b(), std::move(b),
                         *net::Multiaddr::parse("/ip4/" + ns.ip_a() + "/tcp/" + std::to_string(port)),
                         a_peer);

  const auto own_counter = [&] {
    return daemon_a.with_vault([&](vault::Vault& v) {
      auto vv = vault::local_version_vector(v);
      EXPECT_TRUE(vv);
      return vv ? crdt::version_vector_counter(*vv, a_device) : 0;
    });
  };
  const auto write_on_a = [&](const std::string& title) {
    daemon_a.with_vault([&](vault::Vault& v) {
      const std::array<vault::FieldInput, 1> fields = {{{"title", title}}};
      ASSERT_TRUE(vault::add_entry(v, Uuid::random_v4(os_random()), fields));
    });
  };
  // A member: a's requests to it carry a's operations.
  write_on_a("while b is a member");
  const std::uint64_t member_seq = own_counter();
  ASSERT_TRUE(client.wait([&] { return client.highest_seq_of(a_device) >= member_seq; }, 30s))
      << "a never sent b its operations";
  {
    std::lock_guard lock(client.mutex());
    EXPECT_TRUE(client.first_accepted());
  }

  std::uint64_t revoked_at = 0;
  daemon_a.with_vault([&](vault::Vault& v) {
    ASSERT_TRUE(vault::revoke_device(v, b_device));
    const std::array<vault::FieldInput, 1> fields = {{{"title", "after the revocation"}}};
    ASSERT_TRUE(vault::add_entry(v, Uuid::random_v4(os_random()), fields));
    auto vv = vault::local_version_vector(v);
    ASSERT_TRUE(vv);
    revoked_at = crdt::version_vector_counter(*vv, a_device) - 1;  // the revocation's own seq
  });
  EXPECT_TRUE(client.wait([&] { return client.closed() > 0; }, 20s)) << "a kept its connection to b";
  // Closed, and a has no address of b's to dial: nothing more can reach it.
  std::lock_guard lock(client.mutex());
  EXPECT_LT(client.highest_seq_of(a_device), revoked_at)
      << "b got an operation of a's written after the revocation";
  EXPECT_GE(daemon_a.log_lines("is no longer an active device of this vault: connection closed"), 1u);
}

}  // namespace
}  // namespace kitewharf::p2p
