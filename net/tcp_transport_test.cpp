#include "net/tcp_transport.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "net/testing/memory_pipe.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;

// Both ends of a loopback TCP connection, dialed and accepted with `config`; both empty when
// the listener, the dial or the accept failed.
struct LoopbackPair {
  std::shared_ptr<TcpStream> dialed;
  std::shared_ptr<TcpStream> accepted;
};

LoopbackPair loopback_pair(asio::io_context& io, const TcpConfig& config) {
  auto listener = TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"), config);
  if (!listener) return {};
  // The accept keeps the listener and its slot alive itself, should the dial fail first.
  auto accepted = std::make_shared<std::shared_ptr<TcpStream>>();
  asio::co_spawn(
      io,
      [l = *listener, accepted]() -> awaitable<void> {
        auto s = co_await l->accept();
        if (s) *accepted = *s;
      },
      asio::detached);
  auto dialed = testing::run_task(io, tcp_dial((*listener)->local_address(), config, 5s));
  if (!dialed || !*dialed || !testing::run_until(io, [&] { return *accepted != nullptr; })) return {};
  return {**dialed, *accepted};
}

// A gathered write of more pieces than one system call takes (some empty), and more bytes
// than the socket buffers hold while the reader has not started, arrives whole and in order
// once the reader drains it; a plain write after it follows its bytes.
TEST(TcpStream, AGatheredWriteLargerThanTheSocketBuffersArrivesWholeAndInOrder) {
  asio::io_context io;
  const LoopbackPair ends = loopback_pair(io, {});
  ASSERT_TRUE(ends.dialed && ends.accepted);
  const std::shared_ptr<TcpStream>& client = ends.dialed;
  const std::shared_ptr<TcpStream>& server = ends.accepted;

  // 200 pieces of uneven sizes, about 24 MiB in all.
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<std::span<const std::uint8_t>> pieces;
  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < 200; ++i) {
    const std::size_t size = i % 17 == 0 ? 0 : (i * 7919) % (256 * 1024) + 1;
    std::vector<std::uint8_t> piece(size);
    for (std::size_t j = 0; j < size; ++j) piece[j] = static_cast<std::uint8_t>(i * 31 + j);
    expected.insert(expected.end(), piece.begin(), piece.end());
    storage.push_back(std::move(piece));
  }
  for (const auto& piece : storage) pieces.emplace_back(piece);
  const std::vector<std::uint8_t> tail = {1, 2, 3, 4, 5};
  expected.insert(expected.end(), tail.begin(), tail.end());

  std::optional<NetStatus> written;
  asio::co_spawn(
      io,
      [&, c = client]() -> awaitable<void> {
        auto st = co_await c->write_gather(pieces);
        if (st) st = co_await c->write_all(tail);
        written = st;
        (void)c->close_write();
      },
      asio::detached);
  // The writer fills the socket buffers and waits for the reader.
  testing::run_until(
      io, [] { return false; }, 50ms);
  EXPECT_FALSE(written.has_value());

  auto got = testing::run_task(io, [&]() -> awaitable<NetResult<std::vector<std::uint8_t>>> {
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> buf(100'000);
    for (;;) {
      auto n = co_await server->read_some(buf);
      if (!n) co_return net_fail(n.error());
      if (*n == 0) break;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return all;
  }());
  ASSERT_TRUE(written && *written);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), expected.size());
  EXPECT_TRUE(**got == expected);
}

// Writing to a peer that does not read, as fast as the socket takes bytes: the kernel keeps
// no more unsent than the low-water mark (and the segment under way), on the dialed side
// and on the accepted side alike, so that the rest of a bulk transfer waits with its writer
// instead of in front of whatever is written next. With the mark off the same socket takes
// its whole send buffer.
TEST(TcpStream, UnsentBytesStopAtTheLowWaterMark) {
  struct Case {
    const char* name;
    std::size_t notsent_lowat;
    bool dialed_side;
  };
  constexpr std::size_t kSegmentSlack = 64 * 1024;
  const Case cases[] = {
      {"dialed, default mark", kTcpNotSentLowWater, true},
      {"accepted, default mark", kTcpNotSentLowWater, false},
      {"dialed, 64 KiB mark", 64 * 1024, true},
      {"dialed, no mark", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TcpConfig config;
    config.notsent_lowat = c.notsent_lowat;
    const LoopbackPair ends = loopback_pair(io, config);
    ASSERT_TRUE(ends.dialed && ends.accepted);
    auto writer = (c.dialed_side ? ends.dialed : ends.accepted)->release_socket();
    auto reader = (c.dialed_side ? ends.accepted : ends.dialed)->release_socket();  // kept open, never read

    writer.non_blocking(true);
    const std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
    std::size_t taken = 0;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = writer.write_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block) break;
      ASSERT_FALSE(ec) << ec.message();
      taken += n;
      ASSERT_LT(taken, std::size_t{64} << 20) << "the socket never filled";
    }
    int unsent = 0;
    ASSERT_EQ(::ioctl(writer.native_handle(), SIOCOUTQNSD, &unsent), 0);
    if (c.notsent_lowat > 0) {
      EXPECT_LE(static_cast<std::size_t>(unsent), c.notsent_lowat + kSegmentSlack);
    } else {
      EXPECT_GT(static_cast<std::size_t>(unsent), kTcpNotSentLowWater + kSegmentSlack);
    }
  }
}

}  // namespace
}  // namespace kitewharf::net
