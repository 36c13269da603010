#include "net/yamux_connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>

#include "net/noise_channel.h"
#include "net/testing/memory_pipe.h"

namespace kitewharf::net {
namespace {

using testing::run_task;
using testing::run_until;

// Two Yamux connections joined by a memory pipe, with Noise between them or without (the
// writer then stages through the default, copying path).
struct Joined {
  asio::io_context io;
  std::shared_ptr<YamuxConnection> client;
  std::shared_ptr<YamuxConnection> server;
  std::vector<std::shared_ptr<YamuxStream>> inbound;

  explicit Joined(bool noise, std::shared_ptr<const ReceiveAccount> server_account = nullptr) {
    auto [a, b] = testing::make_memory_pipe(io.get_executor());
    std::shared_ptr<ByteStream> ca = a;
    std::shared_ptr<ByteStream> cb = b;
    if (noise) {
      NoiseKey k1{};
      NoiseKey k2{};
      k1.fill(1);
      k2.fill(2);
      NoiseTransportCiphers ours;
      NoiseTransportCiphers theirs;
      ours.send.initialize_key(k1);
      ours.receive.initialize_key(k2);
      theirs.send.initialize_key(k2);
      theirs.receive.initialize_key(k1);
      ca = std::make_shared<NoiseChannel>(a, std::move(ours));
      cb = std::make_shared<NoiseChannel>(b, std::move(theirs));
    }
    client = std::make_shared<YamuxConnection>(io.get_executor(), ca, YamuxSide::Client, YamuxConfig{});
    server = std::make_shared<YamuxConnection>(io.get_executor(), cb, YamuxSide::Server, YamuxConfig{});
    if (server_account) server->set_receive_account(std::move(server_account));
    client->start([](std::shared_ptr<YamuxStream>) {}, [](const NetError&) {});
    server->start([this](std::shared_ptr<YamuxStream> s) { inbound.push_back(std::move(s)); },
                  [](const NetError&) {});
  }
};

awaitable<NetResult<std::vector<std::uint8_t>>> read_to_end(std::shared_ptr<YamuxStream> s) {
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> buf(100'000);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) co_return net_fail(n.error());
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Large writes lend their buffer to the queue instead of copying it: once write_all returns the
// caller may overwrite it, and the peer still gets what was written, in order, with the small
// writes of another stream and the FIN that follows.
TEST(YamuxConnection, ALargeWriteMayReuseItsBufferOnceWriteAllReturns) {
  for (const bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "over noise" : "plain");
    Joined j(noise);
    auto bulk = j.client->open_stream();
    auto chat = j.client->open_stream();
    ASSERT_TRUE(bulk && chat);
    std::vector<std::uint8_t> want;
    std::vector<std::uint8_t> chat_want;
    std::optional<NetStatus> sent;
    asio::co_spawn(
        j.io,
        [&, s = *bulk]() -> awaitable<void> {
          std::vector<std::uint8_t> buf;
          for (std::size_t round = 0; round < 6; ++round) {
            // Sizes around the frame payload and the backlog, the same buffer every time.
            buf.resize(round % 2 ? 700'001 : 65'536 + round);
            for (std::size_t i = 0; i < buf.size(); ++i)
              buf[i] = static_cast<std::uint8_t>(i * 3 + round * 101);
            want.insert(want.end(), buf.begin(), buf.end());
            if (auto st = co_await s->write_all(buf); !st) {
              sent = st;
              co_return;
            }
            std::fill(buf.begin(), buf.end(), 0xee);  // what the peer must never see
          }
          sent = s->close_write();
        },
        asio::detached);
    asio::co_spawn(
        j.io,
        [&, s = *chat]() -> awaitable<void> {
          for (std::uint8_t i = 0; i < 20; ++i) {
            const std::vector<std::uint8_t> line(100 + i, i);
            chat_want.insert(chat_want.end(), line.begin(), line.end());
            if (!co_await s->write_all(line)) co_return;
          }
          (void)s->close_write();
        },
        asio::detached);
    ASSERT_TRUE(run_until(j.io, [&] { return j.inbound.size() == 2; }));
    auto got = run_task(j.io, read_to_end(j.inbound[0]));
    auto chat_got = run_task(j.io, read_to_end(j.inbound[1]));
    ASSERT_TRUE(got && *got) << (got ? got->error().text() : "");
    ASSERT_TRUE(chat_got && *chat_got);
    ASSERT_TRUE(sent && *sent);
    EXPECT_TRUE(**got == want) << "got " << (*got)->size() << " bytes of " << want.size();
    EXPECT_EQ(**chat_got, chat_want);
    EXPECT_EQ(j.client->queued_output(), 0u);
  }
}

// A receive account with a fixed amount of room that nothing refills until the test says so:
// the transfer uses it up, its stream's Window Update is held back and the connection asks to
// be told of room; told, it grants the update without a read or write of the stream's own, and
// the transfer completes intact.
TEST(YamuxConnection, AStreamHeldBackForRoomResumesWhenTold) {
  struct Room {
    std::size_t left = 1u << 20;
    std::vector<std::function<void()>> waiting;
  };
  auto room = std::make_shared<Room>();
  auto account = std::make_shared<const ReceiveAccount>(ReceiveAccount{
      [room](std::size_t n) {
        if (n > room->left) return false;
        room->left -= n;
        return true;
      },
      [](std::size_t) {},  // given back, but not to this stream's room until the test refills it
      [room](std::function<void()> wake) { room->waiting.push_back(std::move(wake)); }});
  Joined j(false, account);
  auto out = j.client->open_stream();
  ASSERT_TRUE(out);
  std::vector<std::uint8_t> want(4u << 20);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 7);
  std::optional<NetStatus> sent;
  asio::co_spawn(
      j.io,
      [&, s = *out]() -> awaitable<void> {
        sent = co_await s->write_all(want);
        if (*sent) sent = s->close_write();
      },
      asio::detached);
  std::optional<NetResult<std::vector<std::uint8_t>>> got;
  ASSERT_TRUE(run_until(j.io, [&] { return j.inbound.size() == 1; }));
  asio::co_spawn(
      j.io, [&, s = j.inbound[0]]() -> awaitable<void> { got = co_await read_to_end(s); }, asio::detached);
  ASSERT_TRUE(run_until(j.io, [&] { return !room->waiting.empty(); }));
  EXPECT_FALSE(sent || got) << "the transfer must wait for room";
  room->left = SIZE_MAX;
  for (auto& wake : std::exchange(room->waiting, {})) wake();
  ASSERT_TRUE(run_until(j.io, [&] { return got.has_value(); }));
  ASSERT_TRUE(*got) << got->error().text();
  EXPECT_TRUE(**got == want) << "got " << (*got)->size() << " bytes of " << want.size();
  ASSERT_TRUE(sent && *sent);
}

}  // namespace
}  // namespace kitewharf::net
