// Ping and identify between two of our hosts over loopback TCP, the ping service's stream cap,
// and the identify reader's acceptance rules on hand-built messages.

#include <gtest/gtest.h>

#include "net/identify.h"
#include "net/multistream.h"
#include "net/ping.h"
#include "net/protobuf.h"
#include "net/testing/memory_pipe.h"
#include "net/varint.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::run_until;

// Two hosts share one io_context, so both ends advance only while a test runs it. Both answer
// identify, but only B answers pings, and only A is given the other's address.
class PingIdentifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* h : {&a, &b}) {
      *h = Host::create(io.get_executor(), Ed25519Keypair::generate());
      IdentifyService::install(*h);
    }
    pings = PingService::install(b);
    // Port 0 lets the system pick a free port, and the address that listen returns carries the
    // real one. The peer id is appended to a copy, because b_addr is later compared with the plain
    // listen address B reports.
    b_addr = *b->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    auto dial = b_addr;
    dial.push_p2p(b->local_peer_id());
    a->add_address(b->local_peer_id(), dial);
  }
  // The short run after both shutdowns lets coroutines that are still pending finish while the
  // hosts exist.
  void TearDown() override {
    a->shutdown();
    b->shutdown();
    io.run_for(50ms);
  }
  // Declared first so that it is destroyed last: members go in reverse order, and the hosts use
  // its executor.
  asio::io_context io;
  std::shared_ptr<Host> a, b;
  std::shared_ptr<PingService> pings;
  Multiaddr b_addr;
};

TEST_F(PingIdentifyTest, IdentifyReportsKeyAddressesAndProtocols) {
  b->set_stream_handler("/kitewharf/test/1.0.0", [](std::shared_ptr<Stream> s) { s->close(); });
  auto info = run_task(io, identify(*a, b->local_peer_id()));
  // Two layers are checked: the outer one says whether run_task delivered a result, the inner one
  // whether identify succeeded.
  ASSERT_TRUE(info && *info) << (info ? info->error().text() : "");
  const auto& i = **info;
  EXPECT_EQ(i.public_key, b->public_key().to_protobuf());
  EXPECT_EQ(i.listen_addrs, std::vector<Multiaddr>{b_addr});
  // The vectors are compared element by element, so the order of the protocols matters as well.
  EXPECT_EQ(i.protocols,
            (std::vector<std::string>{kIdentifyProtocol, kPingProtocol, "/kitewharf/test/1.0.0"}));
  EXPECT_EQ(i.agent_version, kIdentifyAgentVersion);
  ASSERT_TRUE(i.observed_addr);
  // The port B sees is the one A dialed from, which the test cannot know, so only the text before
  // it is compared. rfind with position 0 acts as a starts-with test.
  EXPECT_EQ(i.observed_addr->to_string().rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << i.observed_addr->to_string();
  // A has no ping handler, so it does not advertise one.
  auto back = run_task(io, identify(*b, a->local_peer_id()));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->protocols, std::vector<std::string>{kIdentifyProtocol});
}

TEST_F(PingIdentifyTest, IdentifyRefusesAKeyOfAnotherPeerOrNone) {
  // B answers with a message of its own making: another peer's key, then no key at all.
  for (bool with_key : {true, false}) {
    SCOPED_TRACE(with_key ? "another key" : "no key");
    IdentifyInfo forged;
    if (with_key) forged.public_key = Ed25519Keypair::generate().public_key().to_protobuf();
    auto body = encode_identify(forged);
    auto framed = std::make_shared<std::vector<std::uint8_t>>();
    // An identify message travels as a varint length followed by the body, so the forged one needs
    // the same framing to reach the key check.
    append_uvarint(*framed, body.size());
    framed->insert(framed->end(), body.begin(), body.end());
    // Takes the place of the handler that SetUp installed. The bytes sit behind a shared_ptr
    // because the write runs in a detached coroutine that may outlast this call.
    b->set_stream_handler(kIdentifyProtocol, [this, framed](std::shared_ptr<Stream> s) {
      asio::co_spawn(
          io,
          [s, framed]() -> awaitable<void> {
            (void)co_await s->write_all(*framed);
            (void)s->close_write();
          },
          asio::detached);
    });
    auto info = run_task(io, identify(*a, b->local_peer_id()));
    ASSERT_TRUE(info);
    ASSERT_FALSE(*info);
    // A missing key gives the same error as a wrong one, although the message itself is well
    // formed.
    EXPECT_EQ(info->error().code(), NetErrc::PeerIdMismatch) << info->error().text();
  }
}

TEST_F(PingIdentifyTest, PingEchoesAndCapsStreamsPerPeer) {
  // Three pings in a row under a cap of two also show that finished streams give their places
  // back; otherwise the third would be reset.
  for (int i = 0; i < 3; ++i) {
    auto rtt = run_task(io, ping(*a, b->local_peer_id()));
    ASSERT_TRUE(rtt && *rtt) << (rtt ? rtt->error().text() : "");
  }
  EXPECT_EQ(pings->rounds_answered(), 3u);

  // Two streams held open with a round each are served; a third at the same time is reset.
  std::vector<std::shared_ptr<Stream>> held;
  for (int i = 0; i < 3; ++i) {
    // Opening succeeds for the third stream too, since the cap is applied only once B's handler
    // runs. The refusal shows up later, on the read.
    auto s = run_task(io, a->open_stream(b->local_peer_id(), {kPingProtocol}));
    ASSERT_TRUE(s && *s);
    held.push_back(**s);
  }
  std::array<std::uint8_t, kPingPayloadSize> payload{};
  payload.fill(0x5a);
  for (int i = 0; i < 3; ++i) {
    // Only completion is checked, not the write's own outcome: on the third stream it depends on
    // whether the reset has arrived yet.
    auto sent = run_task(io, held[i]->write_all(payload));
    ASSERT_TRUE(sent);
    std::array<std::uint8_t, kPingPayloadSize> echo{};
    auto got = run_task(io, read_exact(*held[i], echo));
    ASSERT_TRUE(got);
    if (i < 2) {
      ASSERT_TRUE(*got) << got->error().text();
      EXPECT_EQ(echo, payload);
    } else {
      EXPECT_FALSE(*got) << "a third concurrent ping stream was served";
    }
  }
  // Closing one frees its place for a new stream.
  (void)held[0]->close_write();
  // Five is the three pings plus one round on each of the two served streams; the refused stream
  // adds nothing.
  ASSERT_TRUE(run_until(io, [&] { return pings->rounds_answered() == 5; }));
  // Gives B time to see the end of held[0] and lower its count. Without this the next ping could
  // still find both places taken and be reset.
  io.run_for(100ms);
  auto again = run_task(io, ping(*a, b->local_peer_id()));
  ASSERT_TRUE(again && *again) << (again ? again->error().text() : "");
}

// Builds a body field by field, so that cases can use wrong wire types and unknown field numbers
// that encode_identify has no reason to produce.
std::vector<std::uint8_t> message(const std::function<void(ProtoWriter&)>& fill) {
  ProtoWriter w;
  fill(w);
  return w.take();
}

TEST(IdentifyReader, AcceptanceRules) {
  const auto tcp = *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
  const std::vector<std::uint8_t> bad_addr = {0xff, 0xff, 0x03};
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  const std::vector<std::uint8_t> bad_utf8 = {'/', 0xc3, 0x28};
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> body;
    bool ok;
    std::size_t listen_addrs = 0;
    std::size_t protocols = 0;
  };
  // A bad listen address costs only itself, while a bad observed address, text that is not UTF-8
  // or a wrong wire type refuses the whole message. In the truncated case 0x1a is the key of field
  // 3 with a length, and 0x05 promises five bytes where two follow.
  const Case cases[] = {
      {"empty message", {}, true},
      {"unknown fields skipped", message([](ProtoWriter& w) {
         w.varint_field(7, 1);
         w.string_field(9, "x");
         w.string_field(3, "/a/1");
       }),
       true, 0, 1},
      {"unparsable listen address left out", message([&](ProtoWriter& w) {
         w.bytes_field(2, bad_addr);
         w.bytes_field(2, tcp.to_bytes());
       }),
       true, 1, 0},
      {"unparsable observed address", message([&](ProtoWriter& w) { w.bytes_field(4, bad_addr); }), false},
      {"protocol not UTF-8", message([&](ProtoWriter& w) { w.bytes_field(3, bad_utf8); }), false},
      {"agent version not UTF-8", message([&](ProtoWriter& w) { w.bytes_field(6, bad_utf8); }), false},
      {"protocols as varint", message([](ProtoWriter& w) { w.varint_field(3, 5); }), false},
      {"public key as varint", message([](ProtoWriter& w) { w.varint_field(1, 5); }), false},
      {"truncated field", {0x1a, 0x05, '/', 'a'}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = decode_identify(c.body);
    ASSERT_EQ(info.has_value(), c.ok) << (info ? "" : info.error().text());
    if (!info) {
      // Refused cases stop here, so the counts left at their default of zero are not compared for
      // them.
      EXPECT_EQ(info.error().code(), NetErrc::InvalidData);
      continue;
    }
    EXPECT_EQ(info->listen_addrs.size(), c.listen_addrs);
    EXPECT_EQ(info->protocols.size(), c.protocols);
  }
}

TEST(IdentifyReader, FramingLimits) {
  asio::io_context io;
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    NetErrc want;
  };
  std::vector<std::uint8_t> too_large;
  // Only the length is sent, with no body. FrameTooLarge thus shows that the limit is applied to
  // the declared length; waiting for the body would end in UnexpectedEof.
  append_uvarint(too_large, kMaxIdentifyMessage + 1);
  // The second case declares five bytes and supplies two. In the third, 0x80 promises another
  // length byte that does not come; in the last, none of the eleven bytes ends the varint, so it
  // is malformed and not merely cut short.
  const Case cases[] = {
      {"declared length over the limit", too_large, NetErrc::FrameTooLarge},
      {"ends inside the body", {0x05, 0x1a, 0x01}, NetErrc::UnexpectedEof},
      {"ends inside the length", {0x80}, NetErrc::UnexpectedEof},
      {"length varint over 10 bytes", std::vector<std::uint8_t>(11, 0x80), NetErrc::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [left, right] = testing::make_memory_pipe(io.get_executor());
    auto wrote = run_task(io, right->write_all(c.bytes));
    ASSERT_TRUE(wrote && *wrote);
    // With the writing side closed, the reader meets an end of stream after these bytes and does
    // not wait for more.
    ASSERT_TRUE(right->close_write());
    auto info = run_task(io, read_identify(*left));
    ASSERT_TRUE(info);
    ASSERT_FALSE(*info);
    EXPECT_EQ(info->error().code(), c.want) << info->error().text();
  }
}

}  // namespace
}  // namespace kitewharf::net
