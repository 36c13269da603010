/*
 * Runs the multistream negotiation over an in-memory pipe, with both real sides or with hand-made
 * bytes against the listener. negotiate() spawns dialer and listener on one io_context and
 * collects both results, while listen_to() writes a fixed input, closes that direction and returns
 * the listener's result. Each run creates its own io_context and pipe, so no state passes from one
 * case to the next.
 */
#include "net/multistream.h"

#include <gtest/gtest.h>

#include "net/testing/memory_pipe.h"
#include "net/varint.h"

namespace kitewharf::net {
namespace {

using testing::make_memory_pipe;
using testing::run_task;

// Both results start as errors, so a side that never finishes cannot pass for a success.
struct Outcome {
  NetResult<std::string> dialer = net_fail(NetErrc::Io, "not run");
  NetResult<std::string> listener = net_fail(NetErrc::Io, "not run");
};

Outcome negotiate(std::vector<std::string> proposals, std::vector<std::string> supported) {
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor());
  Outcome out;
  int done = 0;
  asio::co_spawn(
      io,
      [&, a = a]() -> awaitable<void> {
        out.dialer = co_await multistream_select(*a, proposals);
        // After its last refusal the listener waits for another proposal; closing the stream is
        // what lets it end, so that `done` reaches 2.
        if (!out.dialer) a->close();
        ++done;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, b = b]() -> awaitable<void> {
        // The callback refers to `supported` in negotiate()'s frame, which stays in place while
        // run_until() drives both sides.
        out.listener = co_await multistream_listen(*b, [&](std::string_view p) {
          return std::find(supported.begin(), supported.end(), p) != supported.end();
        });
        ++done;
      },
      asio::detached);
  EXPECT_TRUE(testing::run_until(io, [&] { return done == 2; }));
  return out;
}

TEST(Multistream, AgreesOnTheFirstSupportedProposal) {
  // The dialer's order decides. "/a/1" is refused, then "/b/1" is accepted although the listener
  // lists "/c/1" first.
  auto out = negotiate({"/a/1", "/b/1", "/c/1"}, {"/c/1", "/b/1"});
  ASSERT_TRUE(out.dialer) << out.dialer.error().text();
  EXPECT_EQ(*out.dialer, "/b/1");
  ASSERT_TRUE(out.listener);
  EXPECT_EQ(*out.listener, "/b/1");
}

TEST(Multistream, ReportsAProtocolNeitherSideSpeaks) {
  auto out = negotiate({"/a/1", "/b/1"}, {"/c/1"});
  ASSERT_FALSE(out.dialer);
  EXPECT_EQ(out.dialer.error().code(), NetErrc::UnsupportedProtocol);
  EXPECT_EQ(out.dialer.error().text(), "protocol not supported by the peer: /a/1, /b/1");
  EXPECT_FALSE(out.listener);  // the dialer closed the stream
}

TEST(Multistream, WireFormIsLengthPrefixedLines) {
  std::vector<std::uint8_t> out;
  append_multistream_message(out, "na");
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x03, 'n', 'a', '\n'}));
}

// Feeds raw bytes to a listener and reports how it ended.
NetResult<std::string> listen_to(std::vector<std::uint8_t> input) {
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor());
  auto result = run_task(io, [&, a = a, b = b]() -> awaitable<NetResult<std::string>> {
    // The whole input is written and the direction closed before the listener starts, so a message
    // cut short ends in UnexpectedEof rather than in a wait for more bytes.
    NET_CO_TRY(co_await a->write_all(input));
    (void)a->close_write();
    // Accepts any protocol, so a failure comes from reading and checking the messages, not from a
    // refused proposal.
    co_return co_await multistream_listen(*b, [](std::string_view) { return true; });
  }());
  return *result;
}

TEST(Multistream, BoundsAndChecksEveryMessage) {
  std::vector<std::uint8_t> header;
  append_multistream_message(header, kMultistreamProtocol);
  auto with_header = [&](std::vector<std::uint8_t> rest) {
    // Works on a copy, leaving `header` unchanged for the next case.
    auto v = header;
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  std::vector<std::uint8_t> oversized;
  // 1025 is the varint 0x81 0x08, which still fits in two bytes and so reaches the check of the
  // value.
  append_uvarint(oversized, kMaxMultistreamMessage + 1);  // nothing follows: the length alone is refused
  // The first two bytes both have the continuation bit set, so this one is refused before its
  // value is known.
  std::vector<std::uint8_t> huge_varint = {0xff, 0xff, 0xff, 0x7f};
  std::vector<std::uint8_t> wrong_header;
  append_multistream_message(wrong_header, "/multistream/2.0.0");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    NetErrc want;
  };
  const Case cases[] = {
      {"declared length over the bound", with_header(oversized), NetErrc::FrameTooLarge},
      {"length varint longer than the bound allows", with_header(huge_varint), NetErrc::FrameTooLarge},
      {"message without newline", with_header({0x03, '/', 'a', 'b'}), NetErrc::ProtocolViolation},
      {"empty message", with_header({0x00}), NetErrc::ProtocolViolation},
      {"truncated message", with_header({0x05, '/', 'a'}), NetErrc::UnexpectedEof},
      {"another header", wrong_header, NetErrc::ProtocolViolation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = listen_to(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.want) << r.error().text();
  }
}

TEST(Multistream, ListenerGivesUpAfterTooManyProposals) {
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor());
  auto result = run_task(io, [&, a = a, b = b]() -> awaitable<NetResult<std::string>> {
    std::vector<std::uint8_t> in;
    append_multistream_message(in, kMultistreamProtocol);
    // The `<=` queues 33 proposals, one more than the listener answers, so it stops at its limit
    // and not for lack of input.
    for (int i = 0; i <= kMaxMultistreamProposals; ++i)
      append_multistream_message(in, "/nope/" + std::to_string(i));
    NET_CO_TRY(co_await a->write_all(in));
    co_return co_await multistream_listen(*b, [](std::string_view) { return false; });
  }());
  // The outer value comes from run_task(); the inner one is the listener's own result, which has
  // to be the error.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().code(), NetErrc::LimitReached);
}

}  // namespace
}  // namespace kitewharf::net
