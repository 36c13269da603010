// Interoperability with an independent libp2p implementation: js-libp2p 2.x (TCP, WebSocket,
// Noise, Yamux, identify, ping, its connection monitor, multicast DNS) from
// tests/interop/js-libp2p, started as a child process. Both directions of dialing, peer ids
// checked against identities derived on both sides, concurrent request-response streams
// including messages larger than one Yamux window, identify and ping both ways, refusals, and
// multicast-DNS discovery both ways between two network namespaces the test makes.

#include <openssl/sha.h>
#include <sodium.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/host.h"
#include "net/host_thread.h"
#include "net/identify.h"
#include "net/length_prefixed_codec.h"
#include "net/mdns.h"
#include "net/ping.h"
#include "net/request_response.h"
#include "net/testing/netns.h"
#include "testing/child_process.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Rr = RequestResponse<LengthPrefixedCodec>;

const std::string kProtocol = "/kitewharf/interop/1.0.0";
const std::filesystem::path kPeerDir = std::filesystem::path(KW_SOURCE_DIR) / "tests/interop/js-libp2p";

// Test payload whose bytes depend on its length as well as the position, so bodies mixed up
// between streams show: size 7 starts 7, 38, 69 and size 100 starts 100, 131, 162.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + size) & 0xff);
  return out;
}

// The reply both sides are expected to give: the SHA-256 of the body, then the body itself. An
// empty request therefore gets 32 bytes, and a reply is 32 bytes longer than its request.
std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(body.data(), body.size(), out.data());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Two lowercase digits per byte, high half first, so 0x0f gives "0f" and a 32-byte seed gives 64
// characters.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The JavaScript peer and its JSON-line events.
class JsPeer {
 public:
  // `prefix` runs the peer under another command (ip netns exec ...); `extra` are its options.
  explicit JsPeer(const std::array<std::uint8_t, 32>& seed, std::vector<std::string> prefix = {},
                  const std::vector<std::string>& extra = {})
      : child_(argv(seed, std::move(prefix), extra)) {}

  bool running() const { return child_.running(); }
  // The next event of the given kind (others are kept for later), or null at the time limit.
  json next(const std::string& kind, std::chrono::milliseconds limit = 30s) {
    // Events put aside by earlier calls come first, oldest first, so events of one kind are handed
    // out in the order they arrived.
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if ((*it)["event"] == kind) {
        json e = *it;
        backlog_.erase(it);
        return e;
      }
    }
    // One deadline covers the whole search; lines of other kinds use up the time rather than
    // restart it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto line = child_.read_line(left);
      if (!line) return nullptr;
      // With exceptions turned off, a line that is not JSON parses to a discarded value and is
      // skipped, so stray output of the child does not end the search.
      json e = json::parse(*line, nullptr, false);
      if (e.is_discarded()) continue;
      if (e["event"] == kind) return e;
      // Kept because tests ask for events in their own order: JsIdentifiesAndPingsCpp waits for
      // "ping-result" before it asks for "identified" and "connection".
      backlog_.push_back(e);
    }
  }
  void send(const json& command) { ASSERT_TRUE(child_.write_line(command.dump())); }

 private:
  // Builds the command line in the order prefix, node, script, seed, extra options. The prefix has
  // to lead, because a command such as ip netns exec runs whatever follows it.
  static std::vector<std::string> argv(const std::array<std::uint8_t, 32>& seed, std::vector<std::string> out,
                                       const std::vector<std::string>& extra) {
    for (const auto& a :
         {std::string("node"), (kPeerDir / "peer.mjs").string(), std::string("--seed"), hex(seed)})
      out.push_back(a);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  kitewharf::testing::ChildProcess child_;
  // Events read while waiting for another kind, in order of arrival.
  std::vector<json> backlog_;
};

// Fixture with one Host on its own thread, serving ping, identify and the request-response
// protocol on a TCP and a WebSocket listener. Callbacks record what happens under `mu`, and the
// test thread waits on `cv` or reads the records under the same lock. Work on the host goes
// through thread.call for plain calls and on_thread for coroutines.
class JsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kPeerDir / "node_modules"))
        << "js-libp2p is not installed: run scripts/bootstrap.sh (npm ci in " << kPeerDir << ")";
    // The child gets this seed on its command line, and the tests derive the expected peer id from
    // the same bytes, so neither side has to take the other's word for it.
    randombytes_buf(js_seed.data(), js_seed.size());
    host = thread.call([&] {
      auto h = Host::create(thread.executor(), Ed25519Keypair::generate());
      h->subscribe([this](const HostEvent& e) {
        // The test thread reads `connected` too, hence the lock.
        std::lock_guard lock(mu);
        if (auto* c = std::get_if<host_event::Connected>(&e)) connected.push_back(c->connection.peer);
      });
      return h;
    });
    // Installed before the listeners open, so a peer that connects finds both handlers in place.
    thread.call([&] {
      pings = PingService::install(host);
      IdentifyService::install(host);
    });
    // Port 0 lets the system pick a free port, and the address that listen returns is the one to
    // hand out. The peer id appended next lets the dialer check whom it reached.
    local_addr = thread.call([&] { return *host->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")); });
    local_addr.push_p2p(host->local_peer_id());
    local_ws_addr = thread.call([&] { return *host->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws")); });
    local_ws_addr.push_p2p(host->local_peer_id());
    rr = thread.call([&] {
      // Answers a request as soon as it arrives and files the outcome of our own requests by id,
      // as a response or as a failure.
      return Rr::create(host, {kProtocol}, {}, {}, [this](Rr::Event e) {
        std::lock_guard lock(mu);
        if (auto* req = std::get_if<Rr::RequestReceived>(&e)) {
          served_from.push_back(req->peer);
          served_sizes.push_back(req->request.size());
          (void)rr->send_response(std::move(req->channel), answer(req->request));
        } else if (auto* r = std::get_if<Rr::ResponseReceived>(&e)) {
          responses[r->id] = std::move(r->response);
        } else if (auto* f = std::get_if<Rr::OutboundFailure>(&e)) {
          failures.emplace(f->id, f->error);
        }
        // Sent for each event; a waiter checks its own condition again under `mu`, so wakeups for
        // unrelated events do no harm.
        cv.notify_all();
      });
    });
  }
  void TearDown() override {
    // SetUp may have stopped at its first assertion, before there was a host.
    if (host) thread.call([&] { host->shutdown(); });
    // The objects belong to the host thread and are released there, the two users of the host
    // before the host itself.
    thread.call([&] {
      rr.reset();
      pings.reset();
      host.reset();
    });
  }

  // Runs a coroutine on the host's executor and blocks the caller for its result. Call it from the
  // test thread: on the host thread it would block the very thread that has to run the task.
  template <class T>
  NetResult<T> on_thread(std::function<awaitable<NetResult<T>>()> task) {
    std::promise<NetResult<T>> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        thread.executor(), [&]() -> awaitable<void> { promise.set_value(co_await task()); }, asio::detached);
    if (future.wait_for(30s) != std::future_status::ready)
      return net_fail(NetErrc::Timeout, "test step timed out");
    return future.get();
  }

  // Declared first and so destroyed last, after the pointers to objects that run on it.
  HostThread thread{"kw-interop"};
  std::array<std::uint8_t, 32> js_seed{};
  std::shared_ptr<Host> host;
  std::shared_ptr<Rr> rr;
  std::shared_ptr<PingService> pings;
  Multiaddr local_addr;
  Multiaddr local_ws_addr;
  // Guards the containers below, which callbacks fill and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerId> connected;
  std::vector<PeerId> served_from;
  std::vector<std::size_t> served_sizes;
  // A request ends up in this map or in `failures`, so the two sizes together tell how many
  // requests are finished.
  std::map<RequestId, std::vector<std::uint8_t>> responses;
  std::map<RequestId, NetError> failures;
};

// Covers the empty body, tiny ones and large ones: 300,000 and 1,048,593 bytes both exceed Yamux's
// initial window of 256 KiB (262,144), so they need window updates to get through. No size occurs
// twice, which lets a size stand for its message when sorted lists are compared.
const std::vector<std::size_t> kSizes = {0, 1, 100, 4096, 65536, 300'000, 1024 * 1024 + 17, 7};

TEST_F(JsInterop, CppDialsJsAndExchangesConcurrentRequests) {
  JsPeer js(js_seed);
  ASSERT_TRUE(js.running());
  auto ready = js.next("ready");
  ASSERT_FALSE(ready.is_null()) << "the JavaScript peer did not start";
  // Both sides derive the same peer id from the seed.
  const auto js_id = PeerId::from_public_key(Ed25519Keypair::from_seed(js_seed).public_key());
  ASSERT_EQ(ready["peerId"], js_id.to_base58());
  auto js_addr = Multiaddr::parse(ready["addrs"][0].get<std::string>());
  ASSERT_TRUE(js_addr);
  // The announced address must itself end in the peer id, since connect takes the expected
  // identity from it.
  ASSERT_EQ(js_addr->peer_id(), js_id);

  auto conn = on_thread<std::shared_ptr<Connection>>([&] { return host->connect(*js_addr); });
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->info().peer, js_id);
  // The same connection seen from the other end: what we dialed is inbound there, and Noise has
  // proved our id to it.
  auto seen = js.next("connection");
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["peer"], host->local_peer_id().to_base58());
  EXPECT_EQ(seen["direction"], "inbound");

  // Replies may come back in any order, so the size is remembered by request id to work out the
  // expected answer later.
  std::map<RequestId, std::size_t> sent;
  thread.call([&] {
    for (auto size : kSizes) sent[rr->send_request(js_id, pattern(size))] = size;
  });
  {
    std::unique_lock lock(mu);
    // Failures count as finished too, so a failed request does not hold the wait until its time
    // limit; the next assertion then prints the reason.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return responses.size() + failures.size() == kSizes.size(); }));
    ASSERT_TRUE(failures.empty()) << failures.begin()->second.text();
    for (const auto& [id, size] : sent) EXPECT_EQ(responses[id], answer(pattern(size))) << "size " << size;
  }
  // The child reports one "served" event per request; the events are counted off here, whatever
  // their order.
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    auto served = js.next("served");
    ASSERT_FALSE(served.is_null());
    EXPECT_EQ(served["peer"], host->local_peer_id().to_base58());
  }

  // A protocol the JavaScript peer does not speak fails that stream only.
  auto unknown =
      on_thread<std::shared_ptr<Stream>>([&] { return host->open_stream(js_id, {"/kitewharf/none/1.0.0"}); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), NetErrc::UnsupportedProtocol);
  // The refusal must stay confined to its stream, with the connection still up for the checks that
  // follow.
  EXPECT_TRUE(thread.call([&] { return host->is_connected(js_id); }));

  // Our identify client reads js-libp2p's message and checks its key; our ping gets echoes.
  auto info = on_thread<IdentifyInfo>([&] { return identify(*host, js_id); });
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), kProtocol), info->protocols.end());
  EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), kPingProtocol), info->protocols.end());
  // Identify lists listen addresses without the peer id, so the suffix is taken off before
  // comparing.
  EXPECT_NE(std::find(info->listen_addrs.begin(), info->listen_addrs.end(), js_addr->without_trailing_p2p()),
            info->listen_addrs.end());
  for (int i = 0; i < 3; ++i) {
    auto rtt = on_thread<std::chrono::nanoseconds>([&] { return ping(*host, js_id); });
    ASSERT_TRUE(rtt) << rtt.error().text();
  }

  // Dialing it under another peer id is refused by the handshake.
  auto wrong = js_addr->without_trailing_p2p();
  // A newly generated key gives an id the child cannot prove. The dial still reaches the real
  // listener, and the mismatch shows only once the handshake reveals the actual key.
  wrong.push_p2p(PeerId::from_public_key(Ed25519Keypair::generate().public_key()));
  auto refused = on_thread<std::shared_ptr<Connection>>([&] { return host->connect(wrong); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), NetErrc::PeerIdMismatch);
}

// The reverse direction: the child dials and sends one request per size, and the fixture's
// callback serves them on the host thread.
TEST_F(JsInterop, JsDialsCppAndExchangesConcurrentRequests) {
  JsPeer js(js_seed);
  ASSERT_TRUE(js.running());
  ASSERT_FALSE(js.next("ready").is_null()) << "the JavaScript peer did not start";
  const auto js_id = PeerId::from_public_key(Ed25519Keypair::from_seed(js_seed).public_key());

  js.send({{"cmd", "dial"}, {"addr", local_addr.to_string()}, {"sizes", kSizes}});
  auto result = js.next("dial-result");
  ASSERT_FALSE(result.is_null()) << "no result from the JavaScript peer";
  ASSERT_TRUE(result["ok"].get<bool>()) << result.dump();
  EXPECT_EQ(result["remotePeer"], host->local_peer_id().to_base58());
  // Checked first, because the loop below would pass on an empty list.
  ASSERT_EQ(result["responses"].size(), kSizes.size());
  for (const auto& r : result["responses"]) EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  {
    // Callbacks may still be running on the host thread, so the records are read under the lock.
    std::lock_guard lock(mu);
    ASSERT_FALSE(connected.empty());
    EXPECT_EQ(connected[0], js_id);
    ASSERT_EQ(served_from.size(), kSizes.size());
    for (const auto& p : served_from) EXPECT_EQ(p, js_id);
    // Concurrent streams arrive in no fixed order, so sorted copies are compared.
    auto sizes = served_sizes;
    auto want = kSizes;
    std::sort(sizes.begin(), sizes.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sizes, want);
  }

  // Our side answers "na" to a protocol it has no handler for.
  js.send({{"cmd", "dial-unknown"}, {"addr", local_addr.to_string()}, {"protocol", "/kitewharf/none/1.0.0"}});
  auto unknown = js.next("unknown-result");
  ASSERT_FALSE(unknown.is_null());
  EXPECT_FALSE(unknown["ok"].get<bool>());
  // Only the error's name is searched for, as the rest of the text is the other library's wording.
  EXPECT_NE(unknown["error"].get<std::string>().find("UnsupportedProtocol"), std::string::npos)
      << unknown.dump();
}

TEST_F(JsInterop, JsIdentifiesAndPingsCpp) {
  JsPeer js(js_seed);
  ASSERT_TRUE(js.running());
  ASSERT_FALSE(js.next("ready").is_null()) << "the JavaScript peer did not start";

  js.send({{"cmd", "ping"}, {"addr", local_addr.to_string()}, {"count", 3}});
  auto pinged = js.next("ping-result");
  ASSERT_FALSE(pinged.is_null());
  ASSERT_TRUE(pinged["ok"].get<bool>()) << pinged.dump();
  EXPECT_EQ(pinged["rtts"].size(), 3u);

  // js-libp2p identifies us on connecting: our key (it checks it against our peer id), our
  // protocols, our listen address and the address we see it at.
  auto id = js.next("identified");
  // This event may have come in before the ping result, in which case it is taken from the
  // backlog.
  ASSERT_FALSE(id.is_null());
  EXPECT_EQ(id["peer"], host->local_peer_id().to_base58());
  auto protocols = id["protocols"].get<std::vector<std::string>>();
  // Sorted because the order of protocols in the message carries no meaning. The comparison is
  // exact, so installing another handler in SetUp means extending this list.
  std::sort(protocols.begin(), protocols.end());
  EXPECT_EQ(protocols, (std::vector<std::string>{kIdentifyProtocol, kPingProtocol, kProtocol}));
  EXPECT_EQ(id["agentVersion"], kIdentifyAgentVersion);
  // Arrays compare in order: the TCP listener first, then the WebSocket one, as SetUp opened them.
  EXPECT_EQ(id["listenAddrs"], json::array({local_addr.without_trailing_p2p().to_string(),
                                            local_ws_addr.without_trailing_p2p().to_string()}));
  auto connection = js.next("connection");
  ASSERT_FALSE(connection.is_null());
  // The dialing side's port is picked by its system, so only the part before it can be checked.
  EXPECT_NE(id["observedAddr"].get<std::string>().find("/ip4/127.0.0.1/tcp/"), std::string::npos)
      << id.dump();

  // Its connection monitor pings the connection every second on its own: the echo count
  // grows past the three explicit rounds and the connection stays up.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Three rounds come from the explicit command, so reaching five takes at least two more from the
  // monitor. Polling stops after ten seconds, and the check below then reports the count.
  while (thread.call([&] { return pings->rounds_answered(); }) < 5 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_GE(thread.call([&] { return pings->rounds_answered(); }), 5u);
  const auto js_id = PeerId::from_public_key(Ed25519Keypair::from_seed(js_seed).public_key());
  EXPECT_TRUE(thread.call([&] { return host->is_connected(js_id); }));
}

TEST_F(JsInterop, WebSocketInBothDirections) {
  JsPeer js(js_seed);
  ASSERT_TRUE(js.running());
  auto ready = js.next("ready");
  ASSERT_FALSE(ready.is_null()) << "the JavaScript peer did not start";
  const auto js_id = PeerId::from_public_key(Ed25519Keypair::from_seed(js_seed).public_key());
  // Selects the WebSocket listener among the announced addresses. The slash after "ws" matches
  // because the peer id part follows it.
  std::optional<Multiaddr> js_ws;
  for (const auto& a : ready["addrs"])
    if (a.get<std::string>().find("/ws/") != std::string::npos)
      js_ws = *Multiaddr::parse(a.get<std::string>());
  ASSERT_TRUE(js_ws) << ready.dump();

  // We dial its WebSocket listener: Noise checks its id, requests larger than a window pass.
  auto conn = on_thread<std::shared_ptr<Connection>>([&] { return host->connect(*js_ws); });
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->info().peer, js_id);
  auto seen = js.next("connection");
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["direction"], "inbound");
  std::map<RequestId, std::size_t> sent;
  thread.call([&] {
    for (auto size : kSizes) sent[rr->send_request(js_id, pattern(size))] = size;
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return responses.size() + failures.size() == kSizes.size(); }));
    ASSERT_TRUE(failures.empty()) << failures.begin()->second.text();
    for (const auto& [id, size] : sent) EXPECT_EQ(responses[id], answer(pattern(size))) << "size " << size;
  }
  // The first connection has to be gone on both sides before the child dials; otherwise its dial
  // could reuse that one and never touch our WebSocket listener. Hence the wait for its
  // "connection-closed" event.
  thread.call([&] { host->disconnect(js_id); });
  ASSERT_FALSE(js.next("connection-closed").is_null());

  // It dials ours.
  js.send({{"cmd", "dial"}, {"addr", local_ws_addr.to_string()}, {"sizes", kSizes}});
  auto result = js.next("dial-result");
  ASSERT_FALSE(result.is_null()) << "no result from the JavaScript peer";
  ASSERT_TRUE(result["ok"].get<bool>()) << result.dump();
  EXPECT_EQ(result["remotePeer"], host->local_peer_id().to_base58());
  for (const auto& r : result["responses"]) EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  // A successful dial does not show which transport carried it, so look for a connection we
  // accepted whose remote address contains the WebSocket part.
  bool inbound_ws = false;
  for (const auto& c : thread.call([&] { return host->connections(); }))
    if (c->info().endpoint == Endpoint::Listener && c->info().remote_address.has(multiaddr_code::kWs))
      inbound_ws = true;
  EXPECT_TRUE(inbound_ws);
  js.send({{"cmd", "ping"}, {"addr", local_ws_addr.to_string()}, {"count", 2}});
  auto pinged = js.next("ping-result");
  ASSERT_FALSE(pinged.is_null());
  EXPECT_TRUE(pinged["ok"].get<bool>()) << pinged.dump();
}

// Our node in one namespace, the js-libp2p peer (run under `ip netns exec`) in the other:
// each discovers the other by multicast DNS, and the address we heard connects.
TEST(JsMdnsInNamespaces, EachDiscoversTheOther) {
  testing::NamespacePair ns("jm", 32);
  // Making namespaces needs rights that not every machine grants, so the test is skipped there
  // rather than failed.
  if (!ns.ok()) GTEST_SKIP() << testing::kNoNamespaces;
  ASSERT_TRUE(std::filesystem::exists(kPeerDir / "node_modules")) << "js-libp2p is not installed";
  HostThread thread("kw-js-mdns");
  // On Linux a thread has its own network namespace and a socket belongs to the one its creator
  // was in, so the host thread must switch before it opens any. The test thread stays where it
  // was.
  ASSERT_TRUE(thread.call([&] { return testing::enter_namespace(ns.a()); }));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<PeerId, Multiaddr>> found;
  std::shared_ptr<Host> host;
  std::shared_ptr<MdnsDiscovery> mdns;
  // Setup runs as one task returning a status, so a failed listen or discovery start reaches the
  // assertion below with its text.
  auto started = thread.call([&]() -> NetStatus {
    host = Host::create(thread.executor(), Ed25519Keypair::generate());
    IdentifyService::install(host);
    NET_TRY(host->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0")));
    MdnsConfig config;
    config.interface_ip = ns.ip_a();
    // A short interval keeps the wait for discovery brief.
    config.query_interval = 500ms;
    auto m = MdnsDiscovery::start(
        thread.executor(), host->local_peer_id(), [h = host.get()] { return h->listen_addresses(); }, config,
        [&](const MdnsEvent& e) {
          // Runs for discovery events while the test thread waits on `found`, so both sides take
          // `mu`.
          std::lock_guard lock(mu);
          if (e.kind == MdnsEvent::Kind::Discovered)
            found.insert(found.end(), e.peers.begin(), e.peers.end());
          cv.notify_all();
        });
    if (!m) return net_fail(m.error());
    mdns = *m;
    return {};
  });
  ASSERT_TRUE(started) << started.error().text();
  const auto our_id = host->local_peer_id();
  // The port was chosen by the system; it is read back to build the exact address the child should
  // hear.
  const auto our_port = thread.call([&] { return *tcp_target(host->listen_addresses()[0]); }).port;

  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  // The prefix starts the child inside the second namespace, so the two nodes can meet only over
  // the link between the pair.
  JsPeer js(seed, {"ip", "netns", "exec", ns.b()},
            {"--listen", "/ip4/" + ns.ip_b() + "/tcp/0", "--mdns", "500"});
  ASSERT_TRUE(js.running());
  auto ready = js.next("ready");
  ASSERT_FALSE(ready.is_null()) << "the js peer did not start";
  const auto js_id = *PeerId::parse(ready["peerId"].get<std::string>());

  // js-libp2p heard our answer.
  auto heard = js.next("discovered", 20s);
  ASSERT_FALSE(heard.is_null()) << "js-libp2p did not discover our node";
  EXPECT_EQ(heard["peer"], our_id.to_base58());
  EXPECT_EQ(heard["addrs"], json::array({"/ip4/" + ns.ip_a() + "/tcp/" + std::to_string(our_port)}));

  // We heard js-libp2p's answer.
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !found.empty(); }))
        << "our node did not discover js-libp2p";
    EXPECT_EQ(found[0].first, js_id);
    // rfind with position 0 is a starts-with test; the port after the prefix is not known here.
    EXPECT_EQ(found[0].second.to_string().rfind("/ip4/" + ns.ip_b() + "/tcp/", 0), 0u)
        << found[0].second.to_string();
    EXPECT_EQ(found[0].second.peer_id(), js_id);
  }
  // Copied under the lock, because a later event may grow `found` and move its elements.
  const auto address = [&] {
    std::lock_guard lock(mu);
    return found[0].second;
  }();
  // There is no fixture here, so the coroutine's result is carried to the test thread by hand
  // through a promise.
  std::promise<NetStatus> connected;
  asio::co_spawn(
      thread.executor(),
      [&]() -> awaitable<void> {
        auto c = co_await host->connect(address);
        connected.set_value(c ? NetStatus{} : NetStatus(net_fail(c.error())));
      },
      asio::detached);
  auto c = connected.get_future().get();
  EXPECT_TRUE(c) << c.error().text();

  // Discovery stops before the host shuts down, since its address callback holds a plain pointer
  // to the host. The release below keeps the same order for the same reason.
  thread.call([&] {
    mdns->stop();
    host->shutdown();
  });
  thread.call([&] {
    mdns.reset();
    host.reset();
  });
}

}  // namespace
}  // namespace kitewharf::net
