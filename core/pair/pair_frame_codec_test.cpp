/*
 * Runs the codec over an in-memory stream whose chunk sizes, stalls and failures each test sets.
 * Most tests drive one coroutine at a time to its end through run, then check the bytes, the
 * decoded frame or the error. The stall test instead keeps many reads suspended at once and
 * measures the heap they hold.
 */
#include "core/pair/pair_frame_codec.h"

#include <gtest/gtest.h>

#include <cstddef>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/testing/memory_stream.h"
#include "testing/heap_usage.h"

namespace kitewharf::pair {
namespace {

using records::PairFrame;
using records::PairFrameResponse;
using sync::SyncStreamError;
using sync::SyncStreamResult;
using sync::testing::MemoryStream;
using Bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;

// The task must be able to finish on its own, otherwise out is never filled. An exception from the
// task is rethrown in the handler and leaves through io.run into the test.
template <class T>
T run(asio::io_context& io, sync::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  // A context that has run out of work stays stopped, so without this a later run on the same io
  // would do nothing.
  io.restart();
  return std::move(*out);
}

// Big-endian: 83,886,080 is 0x05000000 and gives 05 00 00 00; one more gives 05 00 00 01.
Bytes prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes frame(const Bytes& body) {
  Bytes out = prefix(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The id is fixed, not random, so that separate calls compare equal and a decoded frame can be
// checked against a new one.
PairFrame consume() {
  Uuid id;
  id.bytes.fill(0x42);
  return PairFrame{PairFrame::ConsumeBundle{id, "tok"}};
}

TEST(PairFrameCodecTest, AckOnTheWireIsSixteenBytes) {
  asio::io_context io;
  MemoryStream stream;
  stream.write_chunk = 5;  // partial writes continue where they stopped
  auto written = run(io, PairCodec::write_pair_response(stream, PairFrameResponse{PairFrameResponse::Ack{}}));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // The 4 length bytes hold 12, the count of the body bytes after them.
  EXPECT_EQ(stream.written, Bytes({0x00, 0x00, 0x00, 0x0C, 0xA1, 0x66, 0x72, 0x65, 0x73, 0x75, 0x6C, 0x74,
                                   0x63, 0x61, 0x63, 0x6B}));
  EXPECT_FALSE(stream.write_closed);  // the request-response layer closes the stream

  MemoryStream back(stream.written);
  back.read_chunks = {1};
  auto read = run(io, PairCodec::read_pair_response(back));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, PairFrameResponse{PairFrameResponse::Ack{}});
}

TEST(PairFrameCodecTest, ReadingFrames) {
  const Bytes body = records::write_pair_frame(consume());
  Bytes trailing = body;
  trailing.insert(trailing.end(), {0xff, 0xff});
  Bytes short_body = frame(body);
  short_body.pop_back();
  // The 32 bytes after the length must still be unread at the end, which proves that the refusal
  // came from the length alone.
  Bytes over = prefix(MAX_PAIR_FRAME_BYTES + 1);
  over.insert(over.end(), 32, 0xa0);

  using Kind = SyncStreamError::Kind;
  struct Case {
    std::string name;
    Bytes input;
    std::optional<Kind> want_kind;
    std::string want_message = {};
    std::size_t want_unread = 0;
  };
  // A length of 0 is valid framing, so its error comes from the decoder as InvalidData, while
  // input that ends early fails as UnexpectedEof before any decoding.
  const Case cases[] = {
      {"one frame", frame(body), std::nullopt},
      {"bytes after the map inside the body", frame(trailing), std::nullopt},
      {"83,886,081 refused after the 4 length bytes", over, Kind::InvalidData,
       "pair frame too large: 83886081 > 83886080", 32},
      {"length 0", prefix(0), Kind::InvalidData, "input error: failed to fill whole buffer"},
      {"2 of 4 length bytes", {0, 0}, Kind::UnexpectedEof},
      {"body one byte short", short_body, Kind::UnexpectedEof},
      {"not a frame", frame({0xa0}), Kind::InvalidData, "semantic error: missing field `op`"},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.input);
    auto got = run(io, PairCodec::read_pair_request(stream));
    // Checked for successes too: bytes after the frame's item are ignored by the decoder but must
    // still be taken off the stream.
    EXPECT_EQ(stream.unread(), c.want_unread);
    if (!c.want_kind) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, consume());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, *c.want_kind);
    // The UnexpectedEof cases leave want_message empty, so this also checks that they carry no
    // text.
    EXPECT_EQ(got.error().message, c.want_message);
  }
}

// The limit is inclusive: 83,886,080 is read here, while 83,886,081 is refused above.
TEST(PairFrameCodecTest, BodyOfExactlyTheLimitIsRead) {
  Bytes body = records::write_pair_frame(consume());
  body.resize(MAX_PAIR_FRAME_BYTES, 0x00);  // bytes after the frame's map: ignored
  MemoryStream stream(frame(body));
  // The first chunk covers just the length; the others are uneven, the last one larger than the 1
  // MiB cap on a growth step.
  stream.read_chunks = {4, 70'000, 2'000'003};
  asio::io_context io;
  auto got = run(io, PairCodec::read_pair_request(stream));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, consume());
  EXPECT_EQ(stream.unread(), 0u);
}

TEST(PairFrameCodecTest, WriteFailures) {
  asio::io_context io;
  {
    SCOPED_TRACE("an upload whose body exceeds the limit writes nothing");
    Uuid id;
    // The bundle text alone is as long as the limit, so the id, the token and the encoding push
    // the body over it.
    PairFrame upload{PairFrame::UploadBundle{id, "ht", std::string(MAX_PAIR_FRAME_BYTES, 'A')}};
    MemoryStream stream;
    auto got = run(io, PairCodec::write_pair_request(stream, std::move(upload)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, SyncStreamError::Kind::InvalidData);
    // Only the start and the end of the text are compared, which leaves out the exact encoded
    // length.
    EXPECT_EQ(got.error().message.rfind("pair frame too large: ", 0), 0u);
    EXPECT_NE(got.error().message.find(" > 83886080"), std::string::npos);
    EXPECT_TRUE(stream.written.empty());
  }
  // With 0 the first write already fails. With 2, at most 2 × 3 = 6 bytes get through, so the
  // frame is begun but cannot be complete.
  for (const std::size_t accepted : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE("zero-byte write after " + std::to_string(accepted) + " writes");
    MemoryStream stream;
    stream.write_chunk = 3;
    stream.writes_before_zero = accepted;
    auto got = run(io, PairCodec::write_pair_request(stream, consume()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), SyncStreamError::write_zero());
  }
  {
    SCOPED_TRACE("a stream error passes through");
    MemoryStream stream;
    stream.write_error = asio::error::make_error_code(asio::error::broken_pipe);
    auto got = run(io, PairCodec::write_pair_request(stream, consume()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), SyncStreamError::stream(asio::error::make_error_code(asio::error::broken_pipe)));
  }
}

TEST(PairFrameCodecTest, PeerDeclaringEightyMebibytesAndStallingCostsLittle) {
  // 100 streams, as many as the host serves at once, each declaring the largest frame and
  // sending 10 bytes of it.
  Bytes input = prefix(MAX_PAIR_FRAME_BYTES);
  input.insert(input.end(), 10, 0xa5);
  asio::io_context io;
  std::vector<std::unique_ptr<MemoryStream>> streams;
  std::vector<std::optional<SyncStreamResult<PairFrame>>> results(100);
  for (std::size_t i = 0; i < results.size(); ++i) {
    streams.push_back(std::make_unique<MemoryStream>(input));
    streams.back()->at_end = MemoryStream::AtEnd::Stall;
  }
  // Taken after the streams and results are allocated, so the difference covers what the suspended
  // reads hold.
  const std::size_t before = kitewharf::testing::live_heap_bytes();
  for (std::size_t i = 0; i < results.size(); ++i) {
    // i is captured by value because the handler runs after the loop has moved on.
    asio::co_spawn(io, PairCodec::read_pair_request(*streams[i]),
                   [&, i](std::exception_ptr, SyncStreamResult<PairFrame> r) { results[i] = std::move(r); });
  }
  // Runs what is ready and returns without waiting for the stalled reads; the next line checks
  // that each one has reached its stall.
  io.poll();
  for (const auto& s : streams) ASSERT_TRUE(s->stalled);
  const std::size_t during = kitewharf::testing::live_heap_bytes();
  // 2 MiB over 100 streams allows about 20 KiB each, whereas buffers of the declared size would
  // take 8,000 MiB. The comparison keeps the unsigned difference from wrapping.
  EXPECT_LT(during > before ? during - before : 0, std::size_t{2} << 20);
  // Lets every read finish while the stream it refers to still exists; each then ends with a
  // Stream error.
  for (auto& s : streams) s->release_stall();
  io.run();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind, SyncStreamError::Kind::Stream);
  }
}

}  // namespace
}  // namespace kitewharf::pair
