/*
 * Tests the codec over loopback TCP sockets and over an in-memory stream that can split, stall or
 * fail reads and writes. Expected frames are built by a local helper, so the codec's framing is
 * compared with a second implementation and not with itself. Single tasks are driven to their end
 * on an io_context by a helper, while the exchange and stall tests spawn their coroutines directly
 * because they need two at once or a look at one midway. Between them they cover the size limit,
 * bytes left unread, error kinds, closing of the write side and heap growth.
 */
#include "core/sync/sync_codec.h"

#include <gtest/gtest.h>

#include <cstddef>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/hlc_vv_codec.h"
#include "core/records/testing/cbor_test_record.h"
#include "core/sync/testing/memory_stream.h"
#include "testing/heap_usage.h"

namespace kitewharf::sync {
namespace {

using records::SyncRequest;
using records::SyncResponse;
using records::testing::Bytes;
using tcp = asio::ip::tcp;
using testing::MemoryStream;

Uuid id(std::uint8_t fill) {
  Uuid u;
  u.bytes.fill(fill);
  return u;
}

// The two ids have different fills, so a codec that swapped the fields would fail the equality
// checks.
SyncRequest small_request() {
  SyncRequest request;
  request.vault_id = id(0x11);
  request.device_id = id(0x22);
  request.version_vector = records::encode_version_vector({});
  request.ops = {Bytes(5, 0x2a)};
  return request;
}

// Builds the expected frame without the codec; a body of 67,108,864 bytes gets the prefix 04 00 00
// 00.
Bytes frame(const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Runs one task on `io` to its end and returns its result.
template <class T>
T run(asio::io_context& io, awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    // Rethrown out of io.run(), so an exception in the task ends the test before the unset `out`
    // is read.
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  // An io_context that ran out of work stays stopped; without the restart a second run() on the
  // same `io` would return at once.
  io.restart();
  return std::move(*out);
}

// A connected pair of loopback TCP sockets.
struct TcpPair {
  explicit TcpPair(asio::io_context& io) : client(io), server(io) {
    // Port 0 lets the system pick a free port, which the client then learns from local_endpoint().
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The blocking connect can finish before accept is called because the listening socket queues
    // the connection, so one thread is enough.
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  tcp::socket client;
  tcp::socket server;
};

TEST(SyncCodecTest, LoopbackExchangeOfOneRequestAndOneResponse) {
  asio::io_context io;
  TcpPair pair(io);
  SyncRequest request = small_request();
  request.checkpoints_has_more = true;
  SyncResponse response;
  response.device_id = id(0x33);
  response.version_vector = request.version_vector;
  response.ops = {Bytes(300, 0x07), Bytes{}};
  response.accepted = true;

  // Stay empty if a coroutine never gets as far as its read, which the assertions below tell apart
  // from a read that failed.
  std::optional<SyncStreamResult<SyncRequest>> served;
  std::optional<SyncStreamResult<SyncResponse>> answered;
  // The coroutine reaches its captures through the lambda object, so the lambda must be a named
  // local that outlives io.run(), not a temporary.
  auto responder = [&]() -> awaitable<void> {
    AsioSocketStream stream(pair.server);
    served = co_await SyncCodec::read_sync_request(stream);
    auto written = co_await SyncCodec::write_sync_response(stream, response);
    EXPECT_TRUE(written.has_value());
  };
  auto initiator = [&]() -> awaitable<void> {
    AsioSocketStream stream(pair.client);
    auto written = co_await SyncCodec::write_sync_request(stream, request);
    EXPECT_TRUE(written.has_value());
    answered = co_await SyncCodec::read_sync_response(stream);
  };
  // Both tasks must be pending on the same io_context: the responder waits for the request and the
  // initiator for the answer, so running one to its end first would never finish.
  asio::co_spawn(io, responder(), asio::detached);
  asio::co_spawn(io, initiator(), asio::detached);
  io.run();
  ASSERT_TRUE(served && served->has_value());
  EXPECT_EQ(**served, request);
  ASSERT_TRUE(answered && answered->has_value());
  EXPECT_EQ(**answered, response);
  // Both sides closed their write side after their one frame.
  std::array<std::uint8_t, 1> byte{};
  boost::system::error_code ec;
  // Reads on the server socket, so what it sees is the end of the initiator's sending side, with
  // no byte after the request frame.
  EXPECT_EQ(pair.server.read_some(asio::buffer(byte), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

enum class Transport { Memory, Tcp };

struct FrameRead {
  SyncStreamResult<SyncRequest> result;
  std::size_t unread = 0;  // input bytes the reader never took
};

// Hands `input` to a reader over the transport (then ends the stream) and reads a request.
FrameRead read_request_over(Transport transport, const Bytes& input) {
  asio::io_context io;
  if (transport == Transport::Memory) {
    MemoryStream stream(input);
    auto result = run(io, SyncCodec::read_sync_request(stream));
    return {std::move(result), stream.unread()};
  }
  TcpPair pair(io);
  // Nobody reads yet, so this blocking write returns only because the inputs are small enough for
  // the socket buffers; a large input would hang here.
  asio::write(pair.client, asio::buffer(input));
  pair.client.shutdown(tcp::socket::shutdown_send);
  AsioSocketStream stream(pair.server);
  auto result = run(io, SyncCodec::read_sync_request(stream));
  // What is still waiting in the socket, up to its end.
  Bytes rest;
  boost::system::error_code ec;
  // Reads until the client's shutdown shows up as end of file, so `rest` holds just what the codec
  // left behind.
  asio::read(pair.server, asio::dynamic_buffer(rest), ec);
  return {std::move(result), rest.size()};
}

TEST(SyncCodecTest, ReadingFramesOverEachTransport) {
  Bytes body = records::write_sync_request(small_request());
  Bytes trailing = body;
  trailing.insert(trailing.end(), {0xff, 0x00, 0xff});
  // A well-formed map without `ops`: the frame reads fine and the failure comes from the decoder.
  const Bytes no_ops = records::testing::map_of(
      {{records::testing::text_item("vault_id"), records::testing::bytes_item(Bytes(16, 1))},
       {records::testing::text_item("device_id"), records::testing::bytes_item(Bytes(16, 2))},
       {records::testing::text_item("version_vector"), {0x80}}});
  // 0x04000001 is 67,108,865, one above the limit. The 16 filler bytes must all remain unread,
  // which proves that only the prefix was taken.
  Bytes too_large = {0x04, 0x00, 0x00, 0x01};
  too_large.insert(too_large.end(), 16, 0xa0);
  Bytes short_body = frame(body);
  // Cut after framing, so the prefix still declares the full length and the stream ends one byte
  // early.
  short_body.resize(short_body.size() - 1);

  using Kind = SyncStreamError::Kind;
  struct Case {
    std::string_view name;
    Bytes input;
    std::optional<Kind> want_kind;  // nullopt: the request reads
    std::string want_message;
    std::size_t want_unread = 0;
  };
  const Case cases[] = {
      {"one frame", frame(body), std::nullopt, "", 0},
      {"bytes after the record inside the body", frame(trailing), std::nullopt, "", 0},
      {"67,108,865 refused before the body", too_large, Kind::InvalidData,
       "message too large: 67108865 > 67108864", 16},
      {"length 0", {0, 0, 0, 0}, Kind::InvalidData, "input error: failed to fill whole buffer", 0},
      {"2 of 4 length bytes", {0, 0}, Kind::UnexpectedEof, "", 0},
      {"body one byte short", short_body, Kind::UnexpectedEof, "", 0},
      {"not a request", frame(no_ops), Kind::InvalidData, "semantic error: missing field `ops`", 0},
  };
  for (const Transport transport : {Transport::Memory, Transport::Tcp}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(transport == Transport::Memory ? "memory: " : "tcp: ") + std::string(c.name));
      const FrameRead got = read_request_over(transport, c.input);
      EXPECT_EQ(got.unread, c.want_unread);
      if (!c.want_kind) {
        ASSERT_TRUE(got.result.has_value()) << got.result.error().to_string();
        // Both successful cases compare with the same request, so the trailing bytes must leave no
        // trace in the result.
        EXPECT_EQ(*got.result, small_request());
        continue;
      }
      ASSERT_FALSE(got.result.has_value());
      EXPECT_EQ(got.result.error().kind, *c.want_kind);
      EXPECT_EQ(got.result.error().message, c.want_message);
    }
  }
}

TEST(SyncCodecTest, BodyOfExactlyTheLimitIsRead) {
  Bytes body = records::write_sync_request(small_request());
  // The limit itself is allowed: 67,108,864 is not above the maximum, while one byte more is
  // refused in the case table above.
  body.resize(kMaxSyncMessageBytes, 0x00);  // zero bytes after the record: ignored
  MemoryStream stream(frame(body));
  stream.read_chunks = {4, 100'000, 3'000'001};  // partial reads, never aligned to the growth
  asio::io_context io;
  auto got = run(io, SyncCodec::read_sync_request(stream));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, small_request());
}

TEST(SyncCodecTest, WrittenFrameOf300Bytes) {
  // Pad the one operation until the body is exactly 300 bytes.
  SyncRequest request = small_request();
  // One empty operation, so that ops[0] exists for the padding loop.
  request.ops = {{}};
  while (records::write_sync_request(request).size() < 300) request.ops[0].push_back(0x01);
  const Bytes body = records::write_sync_request(request);
  // A push that widens the operation's CBOR length field adds more than one byte, so the loop
  // could step over 300; this catches it.
  ASSERT_EQ(body.size(), 300u);

  asio::io_context io;
  TcpPair pair(io);
  AsioSocketStream stream(pair.client);
  auto written = run(io, SyncCodec::write_sync_request(stream, request));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  Bytes received;
  boost::system::error_code ec;
  asio::read(pair.server, asio::dynamic_buffer(received), ec);
  EXPECT_EQ(ec, asio::error::eof);  // the write side was closed after the frame
  ASSERT_EQ(received.size(), 304u);
  // 0x012c is 1 * 256 + 44 = 300, the body length without the 4 prefix bytes.
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 4), Bytes({0x00, 0x00, 0x01, 0x2c}));
  EXPECT_EQ(Bytes(received.begin() + 4, received.end()), body);
}

TEST(SyncCodecTest, StreamDoubleFailures) {
  const SyncRequest request = small_request();
  const Bytes expected_frame = frame(records::write_sync_request(request));
  asio::io_context io;

  {
    SCOPED_TRACE("one-byte reads");
    MemoryStream stream(expected_frame);
    stream.read_chunks = {1};
    auto got = run(io, SyncCodec::read_sync_request(stream));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, request);
    // One call per byte of the frame and none beyond it: the reader doesn't probe for the end of
    // the stream after the body.
    EXPECT_EQ(stream.reads, expected_frame.size());
  }
  {
    SCOPED_TRACE("three-byte writes");
    MemoryStream stream;
    // Doesn't divide the 4-byte prefix, which goes out as 3 + 1 bytes, so resuming after a partial
    // write is exercised there as well.
    stream.write_chunk = 3;
    auto got = run(io, SyncCodec::write_sync_request(stream, request));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(stream.written, expected_frame);
    EXPECT_TRUE(stream.write_closed);
  }
  // With 7 bytes per write the prefix takes one write. So 0 fails on the prefix, 1 on the first
  // body write, and 5 after four body writes, 28 bytes into the body.
  for (const std::size_t accepted_writes : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    SCOPED_TRACE("a write taking 0 bytes after " + std::to_string(accepted_writes) + " writes");
    MemoryStream stream;
    stream.write_chunk = 7;
    stream.writes_before_zero = accepted_writes;
    auto got = run(io, SyncCodec::write_sync_request(stream, request));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), SyncStreamError::write_zero());
    // Closing after a failed write would make a cut frame look like a finished stream.
    EXPECT_FALSE(stream.write_closed);
  }
  {
    SCOPED_TRACE("a write error passes through");
    MemoryStream stream;
    stream.write_error = asio::error::make_error_code(asio::error::broken_pipe);
    auto got = run(io, SyncCodec::write_sync_response(stream, SyncResponse{}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), SyncStreamError::stream(asio::error::make_error_code(asio::error::broken_pipe)));
  }
  // 3 bytes end inside the length prefix, 10 bytes end 6 bytes into the body.
  for (const std::size_t cut : {std::size_t{3}, std::size_t{10}}) {
    SCOPED_TRACE("a read error after " + std::to_string(cut) + " bytes passes through");
    MemoryStream stream(
        Bytes(expected_frame.begin(), expected_frame.begin() + static_cast<std::ptrdiff_t>(cut)));
    stream.at_end = MemoryStream::AtEnd::Error;
    // The frame holds a request but is read as a response; that makes no difference, as the error
    // comes before decoding.
    auto got = run(io, SyncCodec::read_sync_response(stream));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              SyncStreamError::stream(asio::error::make_error_code(asio::error::connection_reset)));
  }
}

TEST(SyncCodecTest, DeclaredLengthAloneReservesLittle) {
  // A peer declares a 64 MiB frame, sends 10 bytes of it and then sends nothing more.
  Bytes input = {0x04, 0x00, 0x00, 0x00};
  input.insert(input.end(), 10, 0xa5);
  asio::io_context io;  // outlives the stream, whose stall timer runs on it
  MemoryStream stream(input);
  stream.at_end = MemoryStream::AtEnd::Stall;
  std::optional<SyncStreamResult<SyncRequest>> got;
  const std::size_t before = kitewharf::testing::live_heap_bytes();
  asio::co_spawn(io, SyncCodec::read_sync_request(stream),
                 [&](std::exception_ptr, SyncStreamResult<SyncRequest> r) { got = std::move(r); });
  // poll() runs what is ready and returns, where run() would wait on the stalled read.
  io.poll();
  ASSERT_TRUE(stream.stalled);
  EXPECT_FALSE(got.has_value());
  const std::size_t during = kitewharf::testing::live_heap_bytes();
  // Allows 2 MiB, far below the declared 64 MiB. The comparison keeps the unsigned difference from
  // wrapping if the heap shrank meanwhile.
  EXPECT_LT(during > before ? during - before : 0, std::size_t{2} << 20);
  // Lets the pending read fail and the coroutine finish while `stream` and `got`, which it and its
  // handler refer to, still exist.
  stream.release_stall();
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().kind, SyncStreamError::Kind::Stream);
}

}  // namespace
}  // namespace kitewharf::sync
