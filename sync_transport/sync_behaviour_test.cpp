// The sync behaviour on real loopback sockets: the flattening of its events (a table), one
// request and response over TCP and over WebSocket with messages larger than a Yamux window,
// a response given back when its channel closed, and outbound failures carrying the stack's
// texts (unknown peer, unsupported protocol, bad frames, time-out).

#include "sync_transport/sync_behaviour.h"

#include <gtest/gtest.h>

#include "core/records/pair_frames.h"
#include "net/testing/memory_pipe.h"
#include "sync_transport/pair_swarm.h"

namespace kitewharf::sync_transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using net::Multiaddr;
using net::PeerId;

PeerId peer_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return PeerId::from_public_key(net::Ed25519Keypair::from_seed(seed).public_key());
}

Multiaddr addr(const std::string& text) { return *Multiaddr::parse(text); }

std::vector<std::uint8_t> blob(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + salt);
  return out;
}

records::SyncRequest sample_request() {
  records::SyncRequest r;
  r.vault_id = Uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  r.device_id = Uuid{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
  r.version_vector = {0xa1, 0x01};
  r.ops = {blob(300'000, 1), blob(17, 2), {}};
  r.checkpoint_cursor = 1'700'000'000'123;
  r.checkpoint_tip = blob(90, 3);
  r.checkpoints = {blob(90, 3)};
  r.checkpoints_has_more = true;
  r.approvals = {blob(40, 4)};
  return r;
}

records::SyncResponse sample_response() {
  records::SyncResponse r;
  r.device_id = Uuid{{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};
  r.version_vector = {0xa0};
  r.ops = {blob(200'000, 5)};
  r.snapshot = blob(70'000, 6);
  r.audits = {blob(33, 7)};
  r.accepted = true;
  return r;
}

std::string kind_of(const SyncTransportEvent& e) {
  static const char* names[] = {"Discovered", "Expired", "Request", "Response", "OutboundFailure"};
  return names[e.index()];
}

TEST(TranslateSwarmEvent, Table) {
  const auto x = peer_of(1), y = peer_of(2);
  const auto x1 = addr("/ip4/10.0.0.1/tcp/1"), x2 = addr("/ip4/10.0.0.1/tcp/1/ws"),
             x3 = addr("/ip4/10.0.0.1/udp/1/quic-v1"), y1 = addr("/ip4/10.0.0.2/tcp/2");
  using Rr = SyncRequestResponse;
  struct Case {
    std::string name;
    SyncBehaviourEvent event;
    std::vector<std::string> kinds;
  };
  std::vector<Case> cases;
  cases.push_back({"one peer with three addresses, another in between",
                   net::MdnsEvent{net::MdnsEvent::Kind::Discovered, {{x, x1}, {y, y1}, {x, x2}, {x, x3}}},
                   {"Discovered", "Discovered"}});
  cases.push_back({"three expired pairs of one peer",
                   net::MdnsEvent{net::MdnsEvent::Kind::Expired, {{x, x1}, {x, x2}, {x, x3}}},
                   {"Expired", "Expired", "Expired"}});
  cases.push_back(
      {"response received", Rr::Event(Rr::ResponseReceived{y, 4, sample_response()}), {"Response"}});
  cases.push_back({"outbound failure",
                   Rr::Event(Rr::OutboundFailure{y, 5, net::NetError(net::NetErrc::Timeout, "slow")}),
                   {"OutboundFailure"}});
  cases.push_back({"inbound failure",
                   Rr::Event(Rr::InboundFailure{y, 6, net::NetError(net::NetErrc::StreamReset, "gone")}),
                   {}});
  cases.push_back({"response sent", Rr::Event(Rr::ResponseSent{y, 7}), {}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = translate_swarm_event(std::move(c.event));
    std::vector<std::string> kinds;
    for (const auto& e : events) kinds.push_back(kind_of(e));
    ASSERT_EQ(kinds, c.kinds);
    if (c.name.starts_with("one peer")) {
      const auto& a = std::get<transport_event::Discovered>(events[0]);
      EXPECT_EQ(a.peer, x);
      EXPECT_EQ(a.addresses, (std::vector<Multiaddr>{x1, x2, x3}));
      const auto& b = std::get<transport_event::Discovered>(events[1]);
      EXPECT_EQ(b.peer, y);
      EXPECT_EQ(b.addresses, std::vector<Multiaddr>{y1});
    } else if (c.name.starts_with("three expired")) {
      for (const auto& e : events) EXPECT_EQ(std::get<transport_event::Expired>(e).peer, x);
    } else if (c.name == "response received") {
      EXPECT_EQ(std::get<transport_event::Response>(events[0]).peer, y);
      EXPECT_EQ(std::get<transport_event::Response>(events[0]).response, sample_response());
    } else if (c.name == "outbound failure") {
      EXPECT_EQ(std::get<transport_event::OutboundFailure>(events[0]).error, "slow");
    }
  }
}

// Two hosts on loopback, each with a behaviour (no discovery) that records its flat events.
class Loopback : public ::testing::Test {
 protected:
  struct Side {
    std::shared_ptr<net::Host> host;
    std::shared_ptr<SyncBehaviour> behaviour;
    std::vector<SyncTransportEvent> events;
  };

  void SetUp() override {
    for (auto* side : {&a, &b}) {
      side->host = net::Host::create(io.get_executor(), net::Ed25519Keypair::generate());
      side->behaviour = make_behaviour(*side, {});
    }
  }
  void TearDown() override {
    for (auto* side : {&a, &b}) {
      if (side->behaviour) side->behaviour->stop();
      side->host->shutdown();
    }
    io.run_for(50ms);
  }
  std::shared_ptr<SyncBehaviour> make_behaviour(Side& side, SyncBehaviourConfig config) {
    auto made = SyncBehaviour::create(side.host, std::move(config), [&side](SyncBehaviourEvent e) {
      for (auto& t : translate_swarm_event(std::move(e))) side.events.push_back(std::move(t));
    });
    EXPECT_TRUE(made);
    return *made;
  }
  // Waits for the first event of type T on a side.
  template <class T>
  T* wait_for(Side& side, std::chrono::milliseconds limit = 20s) {
    T* found = nullptr;
    net::testing::run_until(
        io,
        [&] {
          for (auto& e : side.events)
            if ((found = std::get_if<T>(&e))) return true;
          return false;
        },
        limit);
    return found;
  }
  // `a` learns b's address on the given transport ("/ip4/127.0.0.1/tcp/0" or ".../ws").
  void introduce(const std::string& listen) {
    auto bound = b.host->listen(addr(listen));
    ASSERT_TRUE(bound) << bound.error().text();
    add_peer_addresses(*a.behaviour, b.host->local_peer_id(), {*bound});
  }

  asio::io_context io;
  Side a, b;
};

class OverTransport : public Loopback, public ::testing::WithParamInterface<const char*> {};

TEST_P(OverTransport, OneExchange) {
  introduce(GetParam());
  const auto id = send_sync_request(*a.behaviour, b.host->local_peer_id(), sample_request());
  EXPECT_GT(id, 0u);

  auto* request = wait_for<transport_event::Request>(b);
  ASSERT_NE(request, nullptr) << "no request arrived";
  EXPECT_EQ(request->peer, a.host->local_peer_id());
  EXPECT_EQ(request->request, sample_request());
  EXPECT_FALSE(send_sync_response(*b.behaviour, std::move(request->channel), sample_response()));

  auto* response = wait_for<transport_event::Response>(a);
  ASSERT_NE(response, nullptr) << "no response arrived";
  EXPECT_EQ(response->peer, b.host->local_peer_id());
  EXPECT_EQ(response->response, sample_response());
  EXPECT_EQ(a.events.size(), 1u);
  EXPECT_EQ(b.events.size(), 1u) << "a sent response gives no transport event";
}

INSTANTIATE_TEST_SUITE_P(Transports, OverTransport,
                         ::testing::Values("/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/0/ws"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return p.index == 0 ? "Tcp" : "WebSocket";
                         });

TEST_F(Loopback, ResponseOnAClosedChannelIsGivenBack) {
  introduce("/ip4/127.0.0.1/tcp/0");
  (void)send_sync_request(*a.behaviour, b.host->local_peer_id(), sample_request());
  auto* request = wait_for<transport_event::Request>(b);
  ASSERT_NE(request, nullptr);
  // The requester goes away before the answer.
  a.host->shutdown();
  ASSERT_TRUE(net::testing::run_until(io, [&] { return !request->channel.is_open(); }));
  auto back = send_sync_response(*b.behaviour, std::move(request->channel), sample_response());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample_response());
}

// A misbehaving server of the sync protocol: reads the whole request, then writes `bytes`
// and ends its writing, or, with `hold`, never answers.
net::awaitable<void> misbehave(std::shared_ptr<net::Stream> s, std::vector<std::uint8_t> bytes, bool hold) {
  std::vector<std::uint8_t> sink(64 * 1024);
  for (;;) {
    auto n = co_await s->read_some(sink);
    if (!n || *n == 0) break;
  }
  if (hold) {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    wait.expires_after(5s);
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  (void)co_await s->write_all(bytes);
  (void)s->close_write();
}

TEST_F(Loopback, OutboundFailuresCarryTheStackText) {
  struct Case {
    std::string name;
    bool serve;  // false: b does not serve the protocol at all
    std::vector<std::uint8_t> bytes;
    bool hold;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"peer without the protocol",
       false,
       {},
       false,
       "protocol not supported by the peer: /kitewharf/sync/3.0.0"},
      {"length above 64 MiB",
       true,
       {0x04, 0x00, 0x00, 0x01},
       false,
       "message too large: 67108865 > 67108864"},
      {"stream ends without an answer", true, {}, false, "unexpected end of file"},
      {"stream ends inside the body", true, {0x00, 0x00, 0x00, 0x09, 0xa0}, false, "unexpected end of file"},
      {"body that is not a message",
       true,
       {0x00, 0x00, 0x00, 0x01, 0xf6},
       false,
       "semantic error: invalid type: null, expected map"},
      {"never answers", true, {}, true, "request timed out after 3000 ms"},
  };
  b.behaviour->stop();
  b.behaviour.reset();
  a.behaviour->stop();
  SyncBehaviourConfig config;
  config.request_response.request_timeout = 3s;
  a.behaviour = make_behaviour(a, config);
  introduce("/ip4/127.0.0.1/tcp/0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.events.clear();
    if (c.serve) {
      b.host->set_stream_handler(std::string(kSyncProtocol), [this, c](std::shared_ptr<net::Stream> s) {
        asio::co_spawn(io, misbehave(std::move(s), c.bytes, c.hold), asio::detached);
      });
    } else {
      b.host->remove_stream_handler(std::string(kSyncProtocol));
    }
    (void)send_sync_request(*a.behaviour, b.host->local_peer_id(), sample_request());
    auto* failure = wait_for<transport_event::OutboundFailure>(a);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->peer, b.host->local_peer_id());
    EXPECT_EQ(failure->error, c.want);
  }

  // A peer with no known address.
  a.events.clear();
  const auto stranger = peer_of(3);
  (void)send_sync_request(*a.behaviour, stranger, sample_request());
  auto* failure = wait_for<transport_event::OutboundFailure>(a);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->peer, stranger);
  EXPECT_EQ(failure->error, "no known address for peer " + stranger.to_base58());
}

// The size the codec charges to the answer budgets is never below the frame it writes.
TEST(SyncNetCodec, ResponseBytesCoverTheFrame) {
  std::vector<std::pair<std::string, records::SyncResponse>> cases;
  cases.emplace_back("empty", records::SyncResponse{});
  cases.emplace_back("sample", sample_response());
  records::SyncResponse many;
  many.ops.assign(5000, {});  // empty items: the heads are all there is
  many.checkpoints.assign(300, blob(24, 1));
  many.approvals.assign(300, blob(300, 2));
  many.audits.assign(30, blob(70'000, 3));
  many.checkpoint_cursor = ~std::uint64_t{0};
  many.checkpoint_tip = blob(90, 4);
  many.checkpoints_has_more = true;
  many.error = std::string(1000, 'e');
  cases.emplace_back("many items of every kind", many);
  for (const auto& [name, response] : cases) {
    SCOPED_TRACE(name);
    const std::size_t frame = records::write_sync_response(response).size() + 4;
    const std::size_t charged = SyncNetCodec{}.response_bytes(response);
    EXPECT_GE(charged, frame);
    EXPECT_LE(charged, frame + frame / 4 + 1024);  // close enough to bound memory, not a guess
  }
}

// A stream that plays one frame back and notes what its reader tells it: the length each
// message declares (expect) and how many bytes had been read by then; `refuse` makes expect
// fail as a budgeted stream's refusal does.
class DeclaringStream final : public net::ByteStream {
 public:
  DeclaringStream(std::vector<std::uint8_t> input, bool refuse) : input_(std::move(input)), refuse_(refuse) {}
  net::awaitable<net::NetResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), input_.size() - at_);
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    co_return n;
  }
  net::awaitable<net::NetStatus> expect(std::size_t bytes) override {
    declared.emplace_back(bytes, at_);
    if (refuse_)
      co_return net::net_fail(net::NetErrc::LimitReached, "inbound request bytes over the host's budget");
    co_return net::NetStatus{};
  }
  net::awaitable<net::NetStatus> write_all(std::span<const std::uint8_t>) override {
    co_return net::NetStatus{};
  }
  net::NetStatus close_write() override { return {}; }
  void close() override {}

  std::vector<std::pair<std::size_t, std::size_t>> declared;  // (length, bytes read before)
  [[nodiscard]] std::size_t consumed() const { return at_; }

 private:
  std::vector<std::uint8_t> input_;
  std::size_t at_ = 0;
  bool refuse_;
};

std::vector<std::uint8_t> framed(std::vector<std::uint8_t> body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The daemon's sync reader and the pairing reader tell the stream each message's declared
// length after its 4 length bytes and before any byte of its body, so that the host's budget
// decides whether a message that long may begin; a refusal there ends the read with the
// stack's own error, no body byte read. (Before: only the byte codec of the stack's tests did;
// the budget's rules for beginning a message never ran on the daemon's frames.)
TEST(FrameReaders, TellTheStreamTheDeclaredLengthBeforeTheBody) {
  records::PairFrame pair_request;
  records::PairFrameResponse pair_response;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> body;
    std::function<net::awaitable<net::NetStatus>(net::ByteStream&)> read;
  };
  const auto status_of = [](auto result) -> net::NetStatus {
    if (!result) return net::net_fail(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"sync request", records::write_sync_request(sample_request()),
       [&](net::ByteStream& s) -> net::awaitable<net::NetStatus> {
         co_return status_of(co_await SyncNetCodec{}.read_request(s));
       }},
      {"sync request of a stranger", records::write_sync_request(sample_request()),
       [&](net::ByteStream& s) -> net::awaitable<net::NetStatus> {
         co_return status_of(co_await SyncNetCodec{}.read_request(s, 1u << 20));
       }},
      {"sync response", records::write_sync_response(sample_response()),
       [&](net::ByteStream& s) -> net::awaitable<net::NetStatus> {
         co_return status_of(co_await SyncNetCodec{}.read_response(s));
       }},
      {"pairing request", records::write_pair_frame(pair_request),
       [&](net::ByteStream& s) -> net::awaitable<net::NetStatus> {
         co_return status_of(co_await PairWireCodec{}.read_request(s));
       }},
      {"pairing response", records::write_pair_frame_response(pair_response),
       [&](net::ByteStream& s) -> net::awaitable<net::NetStatus> {
         co_return status_of(co_await PairWireCodec{}.read_response(s));
       }},
  };
  for (const Case& c : cases) {
    for (const bool refuse : {false, true}) {
      SCOPED_TRACE(c.name + (refuse ? ", refused" : ""));
      asio::io_context io;
      DeclaringStream stream(framed(c.body), refuse);
      std::optional<net::NetStatus> read;
      asio::co_spawn(
          io, [&]() -> net::awaitable<void> { read = co_await c.read(stream); }, asio::detached);
      io.run();
      ASSERT_TRUE(read.has_value());
      ASSERT_EQ(stream.declared.size(), 1u);
      EXPECT_EQ(stream.declared[0], std::make_pair(c.body.size(), std::size_t{4}));
      if (refuse) {
        ASSERT_FALSE(*read);
        EXPECT_EQ(read->error().code(), net::NetErrc::LimitReached);
        EXPECT_EQ(read->error().text(), "inbound request bytes over the host's budget");
        EXPECT_EQ(stream.consumed(), 4u) << "no byte of the body";
      } else {
        EXPECT_TRUE(*read) << read->error().text();
        EXPECT_EQ(stream.consumed(), c.body.size() + 4);
      }
    }
  }
}

// An attacker opens eight sync streams on one connection, each with a small request, and never
// reads the answers of about 3 MiB each. The answers being written are budgeted at 10 MiB for the connection:
// past three, they are not taken (the stream is reset), and after three answers left untaken
// for the request time-out (15 s) the connection goes. An honest peer asking meanwhile gets its whole
// answer. (Before: sync answers were not budgeted; all eight were held until they timed out.)
TEST_F(Loopback, SyncAnswersAPeerNeverReadsAreBudgeted) {
  records::SyncResponse big = sample_response();
  big.ops = {blob(512u << 10, 1), blob(512u << 10, 2), blob(512u << 10, 3)};  // about 3 MiB framed
  b.behaviour->stop();
  SyncBehaviourConfig config;
  // Long enough that a loaded machine still reads the honest answer within it.
  config.request_response.request_timeout = 15s;
  config.request_response.max_answer_bytes_per_connection = 10u << 20;
  config.request_response.max_answer_bytes_per_peer = 16u << 20;
  int over_budget = 0;
  auto made = SyncBehaviour::create(b.host, config, [&](SyncBehaviourEvent e) {
    auto* rr = std::get_if<SyncRequestResponse::Event>(&e);
    if (!rr) return;
    if (auto* req = std::get_if<SyncRequestResponse::RequestReceived>(rr)) {
      EXPECT_FALSE(send_sync_response(*b.behaviour, std::move(req->channel), big));
    }
    if (auto* f = std::get_if<SyncRequestResponse::InboundFailure>(rr);
        f && f->error.text() == "answer bytes over budget")
      ++over_budget;
  });
  ASSERT_TRUE(made);
  b.behaviour = *made;
  introduce("/ip4/127.0.0.1/tcp/0");
  const auto b_addr = [&] {
    auto m = b.host->listen_addresses().front();
    m.push_p2p(b.host->local_peer_id());
    return m;
  }();

  auto attacker = net::Host::create(io.get_executor(), net::Ed25519Keypair::generate());
  auto conn = net::testing::run_task(io, attacker->connect(b_addr));
  ASSERT_TRUE(conn && *conn);
  // All requests at once, so that they all arrive well before the first answer's time-out.
  std::vector<std::shared_ptr<net::Stream>> unread;
  int asked = 0;
  for (int i = 0; i < 8; ++i)
    asio::co_spawn(
        io,
        [](std::shared_ptr<net::Connection> c) -> net::awaitable<std::shared_ptr<net::Stream>> {
          std::vector<std::string> protocols(1, std::string(kSyncProtocol));
          auto s = co_await c->open_stream(std::move(protocols));
          if (!s) co_return nullptr;
          records::SyncRequest request;
          request.version_vector = {0xa0};
          if (!co_await SyncNetCodec{}.write_request(**s, request) || !(*s)->close_write()) co_return nullptr;
          co_return *s;
        }(**conn),
        [&](std::exception_ptr, std::shared_ptr<net::Stream> s) {
          ++asked;
          if (s) unread.push_back(std::move(s));
        });
  ASSERT_TRUE(net::testing::run_until(io, [&] { return asked == 8; }));
  EXPECT_EQ(unread.size(), 8u);

  (void)send_sync_request(*a.behaviour, b.host->local_peer_id(), sample_request());
  auto* response = wait_for<transport_event::Response>(a, 60s);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->response, big);
  EXPECT_TRUE(net::testing::run_until(
      io, [&] { return !(**conn)->is_open(); }, 60s))
      << "the attacker kept its connection";
  EXPECT_GE(over_budget, 1);
  EXPECT_LE(over_budget, 5);  // at least three answers fit the budget
  attacker->shutdown();
}

}  // namespace
}  // namespace kitewharf::sync_transport
