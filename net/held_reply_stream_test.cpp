// What a host sends on a fresh inbound stream, write by write, as a raw client sees it: each
// Noise message the client reads is one write of the host's connection (its writer seals one
// batch into one message while the batch is small). Under Nagle's algorithm a second small
// write waits for the ACK of the first, so the negotiation answer must leave together with
// the handler's first bytes, or on its own when the dialer is waiting for it.

#include "net/held_reply_stream.h"

#include <gtest/gtest.h>

#include "net/host.h"
#include "net/length_prefixed_codec.h"
#include "net/multistream.h"
#include "net/noise_channel.h"
#include "net/testing/host_fixture.h"
#include "net/yamux_frame.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

const std::string kEcho = "/kitewharf/held-echo/1.0.0";
const std::string kLater = "/kitewharf/held-later/1.0.0";
const std::string kFinOnly = "/kitewharf/held-fin/1.0.0";
const std::string kRefuse = "/kitewharf/held-refuse/1.0.0";

std::vector<std::uint8_t> negotiation(const std::string& protocol) {
  std::vector<std::uint8_t> out;
  append_multistream_message(out, kMultistreamProtocol);
  append_multistream_message(out, protocol);
  return out;
}

std::vector<std::uint8_t> prefixed(std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> out = {0, 0, 0, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::uint8_t> yamux_frame(std::uint16_t flags, std::uint32_t id,
                                      const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out(kYamuxHeaderSize);
  encode_yamux_header({YamuxType::Data, flags, id, static_cast<std::uint32_t>(payload.size())}, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// One write of the host as the client read it: the data of stream 1 and its flags.
struct Write {
  std::vector<std::uint8_t> data;
  bool ack_first = false;  // the first frame carries ACK
  bool fin = false;
  bool rst = false;
};

awaitable<NetResult<Write>> next_write(NoiseChannel& channel) {
  std::vector<std::uint8_t> scratch;
  auto view = co_await channel.read_view(scratch);
  if (!view) co_return net_fail(view.error());
  Write w;
  std::span<const std::uint8_t> rest = *view;
  bool first = true;
  while (rest.size() >= kYamuxHeaderSize) {
    auto h = decode_yamux_header(rest.first<kYamuxHeaderSize>());
    if (!h) co_return net_fail(h.error());
    rest = rest.subspan(kYamuxHeaderSize);
    if (first) w.ack_first = (h->flags & yamux_flag::kAck) != 0;
    first = false;
    if (h->flags & yamux_flag::kFin) w.fin = true;
    if (h->flags & yamux_flag::kRst) w.rst = true;
    if (h->type == YamuxType::Data) {
      if (h->length > rest.size()) co_return net_fail(NetErrc::ProtocolViolation, "frame split over writes");
      w.data.insert(w.data.end(), rest.begin(), rest.begin() + h->length);
      rest = rest.subspan(h->length);
    }
  }
  if (!rest.empty()) co_return net_fail(NetErrc::ProtocolViolation, "header split over writes");
  co_return w;
}

class HeldReplyTest : public testing::HostFixtureBase {
 protected:
  void SetUp() override {
    server = make_host();  // the defaults: Nagle's algorithm on
    auto ex = io.get_executor();
    server->set_stream_handler(kEcho, [ex](std::shared_ptr<Stream> s) {
      asio::co_spawn(
          ex,
          [s]() -> awaitable<void> {
            auto request = co_await read_length_prefixed(*s, 1024);
            if (!request) co_return;
            std::reverse(request->begin(), request->end());
            if (co_await write_length_prefixed(*s, *request, 1024)) (void)s->close_write();
          },
          asio::detached);
    });
    server->set_stream_handler(kLater, [this](std::shared_ptr<Stream> s) { kept.push_back(std::move(s)); });
    server->set_stream_handler(kFinOnly, [](std::shared_ptr<Stream> s) { (void)s->close_write(); });
    server->set_stream_handler(kRefuse, [](std::shared_ptr<Stream> s) { s->reset(); });
    auto addr = server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(addr);
    addr->push_p2p(server->local_peer_id());
    address = *addr;
  }

  // A secured channel to the server on which the test writes Yamux frames itself.
  std::shared_ptr<NoiseChannel> raw_client() {
    auto task = [](Multiaddr target) -> awaitable<NetResult<std::shared_ptr<NoiseChannel>>> {
      auto raw = co_await tcp_dial(target, {}, 5s);
      if (!raw) co_return net_fail(raw.error());
      std::vector<std::string> noise(1, std::string(kNoiseProtocolId));
      auto chosen = co_await multistream_select(**raw, std::move(noise));
      if (!chosen) co_return net_fail(chosen.error());
      auto secured =
          co_await noise_secure(*raw, NoiseRole::Initiator, Ed25519Keypair::generate(), target.peer_id());
      if (!secured) co_return net_fail(secured.error());
      std::vector<std::string> yamux(1, std::string(kYamuxProtocolId));
      chosen = co_await multistream_select(*secured->channel, std::move(yamux));
      if (!chosen) co_return net_fail(chosen.error());
      co_return secured->channel;
    };
    auto r = run_task(io, task(address));
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().text() : "");
    return r && *r ? **r : nullptr;
  }

  std::shared_ptr<Host> server;
  Multiaddr address;
  std::vector<std::shared_ptr<Stream>> kept;
};

TEST_F(HeldReplyTest, TheNegotiationAnswerLeavesWithTheFirstBytesOrWhenTheDialerWaitsForIt) {
  const auto request = prefixed({1, 2, 3});
  const auto response = prefixed({3, 2, 1});
  struct Exchange {
    std::vector<std::uint8_t> client_sends;  // on stream 1 (SYN with the first)
    bool client_fin;
    std::vector<std::uint8_t> host_writes;  // in one write, ACK first on the first exchange
    bool host_fin;
    bool host_rst = false;
  };
  struct Case {
    const char* name;
    std::vector<Exchange> exchanges;
  };
  const Case cases[] = {
      {"eager dialer: answer, response and FIN in one write",
       {{concat(negotiation(kEcho), request), true, concat(negotiation(kEcho), response), true}}},
      {"dialer that waits for the answer before its request",
       {{negotiation(kEcho), false, negotiation(kEcho), false}, {request, true, response, true}}},
      {"handler that writes nothing yet: the answer goes alone",
       {{negotiation(kLater), false, negotiation(kLater), false}}},
      {"handler that only closes: the FIN follows the answer",
       {{negotiation(kFinOnly), false, negotiation(kFinOnly), true}}},
      {"handler that refuses the stream: the RST follows the answer",
       {{negotiation(kRefuse), false, negotiation(kRefuse), false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = raw_client();
    ASSERT_TRUE(channel);
    bool first = true;
    for (const auto& x : c.exchanges) {
      const std::uint16_t flags = (first ? yamux_flag::kSyn : 0) | (x.client_fin ? yamux_flag::kFin : 0);
      ASSERT_TRUE(*run_task(io, channel->write_all(yamux_frame(flags, 1, x.client_sends))));
      auto w = run_task(io, next_write(*channel), 10s);
      ASSERT_TRUE(w && *w) << (w && !*w ? w->error().text() : "");
      EXPECT_EQ((*w)->data, x.host_writes);
      EXPECT_EQ((*w)->fin, x.host_fin);
      EXPECT_EQ((*w)->rst, x.host_rst);
      if (first) {
        EXPECT_TRUE((*w)->ack_first);
      }
      first = false;
    }
    channel->close();
  }
}

}  // namespace
}  // namespace kitewharf::net
