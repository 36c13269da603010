#include "net/yamux_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "net/byte_budget.h"

namespace kitewharf::net {
namespace {

constexpr std::uint32_t kWindow = 256 * 1024;

std::vector<std::uint8_t> frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                                std::vector<std::uint8_t> payload = {}) {
  std::vector<std::uint8_t> out(kYamuxHeaderSize);
  encode_yamux_header({type, flags, id, length}, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<YamuxHeader> headers_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<YamuxHeader> out;
  for (std::size_t at = 0; at + kYamuxHeaderSize <= bytes.size();) {
    auto h = decode_yamux_header(
        std::span<const std::uint8_t, kYamuxHeaderSize>(bytes.data() + at, kYamuxHeaderSize));
    EXPECT_TRUE(h);
    out.push_back(*h);
    at += kYamuxHeaderSize + (h->type == YamuxType::Data ? h->length : 0);
  }
  return out;
}

// A client and a server session joined back to back (a send backlog large enough that only
// the windows limit writes).
YamuxConfig roomy() {
  YamuxConfig c;
  c.max_send_backlog = 4 * 1024 * 1024;
  return c;
}
struct Link {
  YamuxSession client{YamuxSide::Client, roomy()};
  YamuxSession server{YamuxSide::Server, roomy()};
  // Moves queued output both ways until quiet; false when a side failed.
  bool pump() {
    for (int i = 0; i < 100 && (client.has_output() || server.has_output()); ++i) {
      if (!server.feed(client.take_output())) return false;
      if (!client.feed(server.take_output())) return false;
    }
    return true;
  }
};

// A temporary read buffer.
std::span<std::uint8_t> scratch(std::size_t n) {
  static std::vector<std::uint8_t> buf;
  buf.assign(n, 0);
  return buf;
}

std::vector<std::uint8_t> read_all(YamuxSession& s, std::uint32_t id) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(10'000);
  for (;;) {
    auto r = s.read(id, buf);
    if (!r || !*r || **r == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
  }
  return out;
}

TEST(YamuxSession, OpensAStreamAndHalfClosesEachWay) {
  Link l;
  auto id = l.client.open_stream();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  const std::vector<std::uint8_t> req = {'p', 'i', 'n', 'g'};
  ASSERT_EQ(*l.client.write(*id, req), req.size());
  ASSERT_TRUE(l.client.close_write(*id));
  ASSERT_TRUE(l.pump());
  auto ev = l.server.take_events();
  ASSERT_EQ(ev.inbound, std::vector<std::uint32_t>{1});
  EXPECT_EQ(read_all(l.server, 1), req);
  auto eof = l.server.read(1, scratch(8));
  ASSERT_TRUE(eof && *eof);
  EXPECT_EQ(**eof, 0u);  // end of stream after the data

  ASSERT_EQ(*l.server.write(1, req), req.size());  // the other half is still open
  ASSERT_TRUE(l.server.close_write(1));
  l.server.release(1);
  ASSERT_TRUE(l.pump());
  EXPECT_EQ(read_all(l.client, 1), req);
  l.client.release(1);
  EXPECT_EQ(l.client.stream_count(), 0u);
  EXPECT_EQ(l.server.stream_count(), 0u);
}

TEST(YamuxSession, SendsNoMoreThanTheWindowAndReopensItAsDataIsRead) {
  Link l;
  auto id = *l.client.open_stream();
  std::vector<std::uint8_t> big(kWindow + 100'000, 7);
  auto n = l.client.write(id, big);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kWindow);
  EXPECT_EQ(*l.client.write(id, std::span(big).subspan(*n)), 0u);  // window exhausted
  ASSERT_TRUE(l.pump());
  EXPECT_EQ(l.server.buffered(id), kWindow);

  // Reading less than half the window returns nothing yet; past half, a window update goes out.
  std::vector<std::uint8_t> buf(kWindow / 2 - 1);
  ASSERT_TRUE(l.server.read(id, buf));
  ASSERT_TRUE(l.pump());
  EXPECT_EQ(l.client.send_window(id), 0u);
  std::vector<std::uint8_t> one(1);
  ASSERT_TRUE(l.server.read(id, one));
  ASSERT_TRUE(l.pump());
  EXPECT_EQ(l.client.send_window(id), kWindow / 2);
  EXPECT_EQ(*l.client.write(id, std::span(big).subspan(*n)), 100'000u);
}

TEST(YamuxSession, AnnouncesALargerReceiveWindowWithTheAck) {
  // Peers with different windows: the larger one is granted on top of the 256 KiB both assume.
  YamuxSession client(YamuxSide::Client, {});
  YamuxSession server(YamuxSide::Server, YamuxConfig{.receive_window = 1024 * 1024});
  auto id = *client.open_stream();
  ASSERT_TRUE(server.feed(client.take_output()));
  ASSERT_TRUE(client.feed(server.take_output()));
  EXPECT_EQ(client.send_window(id), 1024u * 1024u);
  std::vector<std::uint8_t> big(3 * 1024 * 1024, 1);
  std::size_t sent = 0;
  std::size_t got = 0;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (int round = 0; round < 100 && got < big.size(); ++round) {
    sent += *client.write(id, std::span(big).subspan(sent));
    ASSERT_TRUE(server.feed(client.take_output()));
    while (auto r = server.read(id, buf)) {
      if (!*r) break;
      got += **r;
    }
    ASSERT_TRUE(client.feed(server.take_output()));
  }
  EXPECT_EQ(got, big.size());
}

TEST(YamuxSession, DeliversStraightIntoAWaitingReadersBuffer) {
  Link l;
  auto id = *l.client.open_stream();
  ASSERT_TRUE(l.pump());
  std::vector<std::uint8_t> target(100);
  l.server.set_read_target(id, target);
  std::vector<std::uint8_t> data(150);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(*l.client.write(id, data), data.size());
  ASSERT_TRUE(l.server.feed(l.client.take_output()));
  EXPECT_EQ(l.server.buffered(id), 50u);  // what did not fit waits in the stream buffer
  EXPECT_EQ(l.server.clear_read_target(id), 100u);
  EXPECT_EQ(target, std::vector<std::uint8_t>(data.begin(), data.begin() + 100));
  EXPECT_EQ(read_all(l.server, id), std::vector<std::uint8_t>(data.begin() + 100, data.end()));
  // Lent bytes count as read: the window comes back once half of it was consumed this way.
  std::vector<std::uint8_t> big(kWindow - data.size(), 3);
  ASSERT_EQ(*l.client.write(id, big), big.size());
  std::vector<std::uint8_t> large(kWindow);
  l.server.set_read_target(id, large);
  ASSERT_TRUE(l.server.feed(l.client.take_output()));
  EXPECT_EQ(l.server.clear_read_target(id), big.size());
  ASSERT_TRUE(l.client.feed(l.server.take_output()));
  EXPECT_GE(l.client.send_window(id), kWindow);
}

// A server whose receive account is one holding of a budget of two windows, and `others`
// another holding of the same peer: the rest of the host, which the test fills and empties.
struct BudgetedLink : Link {
  std::shared_ptr<ByteBudget> budget = ByteBudget::create(2 * kWindow);
  PeerId peer = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  ByteBudget::Holding mine = budget->open(peer, {});
  ByteBudget::Holding others = budget->open(peer, {});
  BudgetedLink() {
    server.set_receive_account(std::make_shared<const ReceiveAccount>(ReceiveAccount{
        [this](std::size_t n) { return mine.press(n); }, [this](std::size_t n) { mine.refund(n); },
        [this](std::function<void()> wake) { (void)budget->add_waker(std::move(wake)); }}));
  }
  void fill() { ASSERT_TRUE(others.charge(budget->total() - budget->held())); }
};

// Credit is granted only for room the budget reserved: with none, the update of what was read
// is held back (the stream stays open, the peer waits); room for a quarter grants a quarter,
// the rest follows once all room is back; and what the peer then sends within that credit
// is taken although the budget is full again.
TEST(YamuxSession, AWindowUpdateWithoutRoomIsHeldBackAndGrantedAsRoomComesBack) {
  BudgetedLink l;
  const auto id = *l.client.open_stream();
  ASSERT_TRUE(l.pump());
  std::vector<std::uint8_t> target(kWindow);  // the starting window goes straight to the reader
  l.server.set_read_target(id, target);
  const std::vector<std::uint8_t> data(kWindow, 5);
  ASSERT_EQ(*l.client.write(id, data), kWindow);
  ASSERT_TRUE(l.pump());
  l.fill();
  EXPECT_EQ(l.server.clear_read_target(id), kWindow);
  ASSERT_TRUE(l.pump());
  EXPECT_TRUE(l.server.waiting_for_room());
  EXPECT_EQ(l.client.send_window(id), 0u);
  EXPECT_TRUE(l.server.writable(id) && l.client.writable(id)) << "held back, not reset";

  l.others.refund(kWindow / 4);
  l.server.retry_held_back();
  ASSERT_TRUE(l.pump());
  EXPECT_EQ(l.client.send_window(id), kWindow / 4);
  EXPECT_EQ(l.server.reserved(id), kWindow / 4);
  EXPECT_TRUE(l.server.waiting_for_room());

  l.others.refund();
  l.server.retry_held_back();
  ASSERT_TRUE(l.pump());
  EXPECT_FALSE(l.server.waiting_for_room());
  EXPECT_EQ(l.client.send_window(id), kWindow);
  l.fill();
  ASSERT_EQ(*l.client.write(id, data), kWindow);
  ASSERT_TRUE(l.pump());
  EXPECT_EQ(l.server.buffered(id), kWindow);
  EXPECT_EQ(read_all(l.server, id), data);
  l.server.release(id);
  EXPECT_EQ(l.mine.bytes(), 0u) << "the stream gave back all it held";
}

// A fast reader's window grows only within its peer's share of the host's budget, as it would
// be beside one peer more, never into room that others leave free for a moment: a holding past
// its share is what the next charge within a share evicts, and for a connection that is the
// whole connection closed, the message being read with it. Here a 3 MiB budget holds one byte
// of another peer (a share of 1.5 MiB each, 1 MiB beside a third): the reader takes an 8 MiB
// message with its window at 1 MiB at most; the other peer then charges up to its share, and a
// newcomer up to its own, and the reader is never evicted. (Before, its window grew to 2 MiB
// of free room and the other peer's charge closed it.)
TEST(YamuxSession, AFastReadersWindowGrowsOnlyWithinItsShareSoNoPeersChargeClosesIt) {
  Link l;
  const auto some_peer = [] { return PeerId::from_public_key(Ed25519Keypair::generate().public_key()); };
  const std::size_t total = std::size_t{3} << 20;
  auto budget = ByteBudget::create(total);
  bool reader_evicted = false;
  ByteBudget::Holding mine = budget->open(some_peer(), [&] { reader_evicted = true; });
  ByteBudget::Holding other = budget->open(some_peer(), {});
  ASSERT_TRUE(other.charge(1));
  l.server.set_receive_account(std::make_shared<const ReceiveAccount>(
      ReceiveAccount{[&](std::size_t n) { return mine.press(n); }, [&](std::size_t n) { mine.refund(n); },
                     [&](std::function<void()> wake) { (void)budget->add_waker(std::move(wake)); },
                     [&](std::size_t n) { return mine.grow(n); }}));
  const auto id = *l.client.open_stream();
  ASSERT_TRUE(l.pump());
  const std::vector<std::uint8_t> message(8u << 20, 9);
  std::vector<std::uint8_t> buf(4u << 20);  // reads all that arrived at once: the window grows
  std::size_t sent = 0;
  std::size_t got = 0;
  std::size_t most_held = 0;
  for (int round = 0; round < 1000 && got < message.size(); ++round) {
    sent += *l.client.write(id, std::span(message).subspan(sent));
    ASSERT_TRUE(l.server.feed(l.client.take_output()));
    most_held = std::max(most_held, mine.bytes());
    while (auto r = l.server.read(id, buf)) {
      if (!*r || **r == 0) break;
      got += **r;
    }
    ASSERT_TRUE(l.client.feed(l.server.take_output()));
  }
  ASSERT_EQ(got, message.size());
  EXPECT_GT(most_held, std::size_t{kWindow}) << "the window grew";
  EXPECT_LE(most_held, total / 3) << "within the share beside one peer more";
  // What the reader holds now: the window it grew to, granted to the peer.
  EXPECT_GT(mine.bytes(), 0u);
  EXPECT_TRUE(other.charge(total / 2 - 1)) << "the other peer's share";
  ByteBudget::Holding newcomer = budget->open(some_peer(), {});
  EXPECT_TRUE(newcomer.charge(total / 3)) << "a newcomer's share";
  EXPECT_FALSE(reader_evicted) << "the reader's connection was taken";
  EXPECT_TRUE(l.server.writable(id) && l.client.writable(id));
}

// Bytes of a stream's starting window (which the peer holds without asking) are charged as
// they arrive: a new stream whose bytes the full budget has no room for is reset, and holds
// nothing, so a flood of new streams stays within the budget.
TEST(YamuxSession, StartingWindowBytesWithoutRoomResetTheirStream) {
  BudgetedLink l;
  l.fill();
  const auto id = *l.client.open_stream();
  ASSERT_EQ(*l.client.write(id, std::vector<std::uint8_t>(10'000, 1)), 10'000u);
  ASSERT_TRUE(l.pump());
  auto r = l.client.read(id, scratch(8));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), NetErrc::StreamReset);
  EXPECT_EQ(l.mine.bytes(), 0u);
}

TEST(YamuxSession, AnOversizedDataFrameFailsTheSession) {
  YamuxSession server(YamuxSide::Server, {});
  ASSERT_TRUE(server.feed(frame(YamuxType::WindowUpdate, yamux_flag::kSyn, 1, 0)));
  server.flush_owed_acks();
  (void)server.take_output();
  // Only the header: the length alone is refused before any payload byte.
  auto st = server.feed(frame(YamuxType::Data, 0, 1, kWindow + 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), NetErrc::ProtocolViolation);
  EXPECT_EQ(st.error().text(),
            "yamux: data frame of 262145 bytes exceeds the receive window of 262144 bytes on stream 1");
  auto out = headers_of(server.take_output());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, YamuxType::GoAway);
  EXPECT_EQ(out[0].length, static_cast<std::uint32_t>(YamuxGoAwayCode::ProtocolError));
  auto r = server.read(1, scratch(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), NetErrc::ConnectionClosed);
  EXPECT_FALSE(server.feed(frame(YamuxType::Ping, yamux_flag::kSyn, 0, 1)));  // nothing more is accepted
}

TEST(YamuxSession, RefusesFramesThatBreakTheRules) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
  };
  auto cat = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto syn1 = frame(YamuxType::WindowUpdate, yamux_flag::kSyn, 1, 0);
  std::vector<std::uint8_t> bad_version = frame(YamuxType::Ping, yamux_flag::kSyn, 0, 1);
  bad_version[0] = 1;
  std::vector<std::uint8_t> bad_type = frame(YamuxType::Ping, yamux_flag::kSyn, 0, 1);
  bad_type[1] = 4;
  const Case cases[] = {
      {"version 1", bad_version},
      {"type 4", bad_type},
      {"stream frame on id 0", frame(YamuxType::Data, yamux_flag::kSyn, 0, 0)},
      {"peer opens an id of our parity", frame(YamuxType::WindowUpdate, yamux_flag::kSyn, 2, 0)},
      {"peer reopens a stream", cat({syn1, syn1})},
      {"window overflow", cat({syn1, frame(YamuxType::WindowUpdate, 0, 1, 0xffffffffu)})},
      {"data after FIN", cat({syn1, frame(YamuxType::WindowUpdate, yamux_flag::kFin, 1, 0),
                              frame(YamuxType::Data, 0, 1, 1, {9})})},
      {"oversized late frame", frame(YamuxType::Data, 0, 99, kWindow + 1)},
      {"ping on a stream id", frame(YamuxType::Ping, yamux_flag::kSyn, 1, 7)},
      {"go away on a stream id", frame(YamuxType::GoAway, 0, 3, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YamuxSession server(YamuxSide::Server, {});
    auto st = server.feed(c.input);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), NetErrc::ProtocolViolation);
    EXPECT_FALSE(server.alive());
  }
}

TEST(YamuxSession, AnswersPingsAndReportsOnlyAnswersToOurOwn) {
  Link l;
  const auto value = l.client.ping();
  ASSERT_TRUE(value);
  // Unsolicited ACKs (another value, or ours a second time) are dropped.
  ASSERT_TRUE(l.client.feed(frame(YamuxType::Ping, yamux_flag::kAck, 0, *value + 1)));
  ASSERT_TRUE(l.pump());
  ASSERT_TRUE(l.client.feed(frame(YamuxType::Ping, yamux_flag::kAck, 0, *value)));
  auto ev = l.client.take_events();
  EXPECT_EQ(ev.ping_acks, std::vector<std::uint32_t>{*value});
  YamuxSession s(YamuxSide::Server, {});
  ASSERT_TRUE(s.feed(frame(YamuxType::Ping, yamux_flag::kSyn, 0, 0xabcdef)));
  auto out = headers_of(s.take_output());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (YamuxHeader{YamuxType::Ping, yamux_flag::kAck, 0, 0xabcdef}));
  // Our own pings are bounded.
  for (std::size_t i = 0; i < kYamuxMaxOutstandingPings; ++i) ASSERT_TRUE(l.client.ping());
  auto over = l.client.ping();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), NetErrc::LimitReached);
}

TEST(YamuxSession, KeepsTheGoAwayCode) {
  YamuxSession s(YamuxSide::Server, {});
  ASSERT_TRUE(s.feed(frame(YamuxType::GoAway, 0, 0, 2)));
  ASSERT_TRUE(s.remote_go_away_code());
  EXPECT_EQ(*s.remote_go_away_code(), 2u);
  EXPECT_EQ(yamux_go_away_text(2), "internal error");
  EXPECT_EQ(yamux_go_away_text(9), "code 9");
}

// A peer that grants a huge window still gets no more than the send backlog queued, and the
// writer is touched once the queue is taken.
TEST(YamuxSession, WritesStopAtTheSendBacklog) {
  YamuxConfig config;
  config.max_send_backlog = 100'000;
  YamuxSession client(YamuxSide::Client, config);
  auto id = client.open_stream();
  ASSERT_TRUE(id);
  ASSERT_TRUE(client.feed(frame(YamuxType::WindowUpdate, yamux_flag::kAck, *id, 0x7fffffffu)));
  std::vector<std::uint8_t> data(1'000'000, 7);
  auto n = client.write(*id, data);
  ASSERT_TRUE(n);
  EXPECT_LT(*n, 100'000u);
  EXPECT_GT(*n, 90'000u);
  EXPECT_LE(client.output_size(), 100'000u + kYamuxHeaderSize * 4);
  auto more = client.write(*id, data);
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, 0u);
  (void)client.take_events();
  (void)client.take_output();
  EXPECT_EQ(client.take_events().touched, std::vector<std::uint32_t>{*id});
  auto again = client.write(*id, data);
  ASSERT_TRUE(again);
  EXPECT_GT(*again, 0u);
}

// A stream whose writer keeps the backlog full does not starve a short write on another
// stream (an answer beside a bulk transfer); a large write there still waits its turn.
TEST(YamuxSession, AShortWriteGetsPastABacklogThatABulkWriterKeepsFull) {
  YamuxConfig config;
  config.max_send_backlog = 100'000;
  YamuxSession client(YamuxSide::Client, config);
  const std::vector<std::uint8_t> bulk(1'000'000, 7);
  std::uint32_t ids[3] = {};
  for (auto& id : ids) {
    id = *client.open_stream();
    ASSERT_TRUE(client.feed(frame(YamuxType::WindowUpdate, yamux_flag::kAck, id, 0x7fffffffu)));
  }
  ASSERT_TRUE(client.write(ids[0], bulk));
  ASSERT_EQ(*client.write(ids[0], bulk), 0u) << "the backlog is full";
  const std::size_t full = client.output_size();
  EXPECT_EQ(*client.write(ids[1], std::vector<std::uint8_t>(kYamuxSmallWrite, 1)), kYamuxSmallWrite);
  EXPECT_EQ(*client.write(ids[2], std::vector<std::uint8_t>(kYamuxSmallWrite + 1, 2)), 0u);
  EXPECT_EQ(*client.write(ids[0], bulk), 0u) << "the bulk writer gets nothing of the allowance";
  // The allowance is bounded: short writes stop once it is used up.
  std::size_t taken = 0;
  for (int i = 0; i < 100; ++i) taken += *client.write(ids[1], std::vector<std::uint8_t>(1000, 3));
  EXPECT_LE(client.output_size(), full + kYamuxSmallWriteAllowance + 101 * kYamuxHeaderSize);
  EXPECT_LT(taken, kYamuxSmallWriteAllowance);
}

// Replies the peer asks for (ping ACKs, SYN answers) while it reads nothing end the session
// once the queue passes the backlog plus the owed-reply allowance.
TEST(YamuxSession, APeerThatFloodsWithoutReadingEndsTheSession) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(std::uint32_t)> nth_frame;
  };
  const Case cases[] = {
      {"pings", [](std::uint32_t i) { return frame(YamuxType::Ping, yamux_flag::kSyn, 0, i); }},
      {"refused streams",
       [](std::uint32_t i) { return frame(YamuxType::WindowUpdate, yamux_flag::kSyn, 2 * i + 1, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YamuxConfig config;
    config.max_send_backlog = 1200;
    config.max_owed_replies = 1200;
    config.max_streams = 0;  // every stream is refused with RST
    YamuxSession server(YamuxSide::Server, config);
    NetStatus st;
    std::uint32_t i = 0;
    for (; i < 1000 && st; ++i) st = server.feed(c.nth_frame(i));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), NetErrc::ProtocolViolation);
    EXPECT_EQ(i, 2400u / kYamuxHeaderSize + 1);
    EXPECT_LE(server.output_size(), 2400u + 2 * kYamuxHeaderSize);
    // A peer that reads (its replies are taken) is never cut off.
    YamuxSession reading(YamuxSide::Server, config);
    for (std::uint32_t k = 0; k < 1000; ++k) {
      ASSERT_TRUE(reading.feed(c.nth_frame(k)));
      (void)reading.take_output();
    }
  }
}

TEST(YamuxSession, ResetReachesThePeerAndEndsTheStream) {
  Link l;
  auto id = *l.client.open_stream();
  ASSERT_TRUE(l.client.write(id, std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(l.pump());
  l.server.reset(id);
  ASSERT_TRUE(l.pump());
  auto w = l.client.write(id, std::vector<std::uint8_t>{2});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), NetErrc::StreamReset);
  auto r = l.client.read(id, scratch(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), NetErrc::StreamReset);
  l.client.release(id);
  l.server.release(id);
  EXPECT_EQ(l.client.stream_count() + l.server.stream_count(), 0u);
}

TEST(YamuxSession, DroppingAnUnfinishedStreamResetsIt) {
  Link l;
  auto id = *l.client.open_stream();
  ASSERT_TRUE(l.pump());
  l.server.release(id);  // the application never wrote or closed
  auto out = headers_of(l.server.take_output());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags & yamux_flag::kRst, yamux_flag::kRst);
  EXPECT_EQ(l.server.stream_count(), 0u);
}

TEST(YamuxSession, RefusesInboundStreamsBeyondTheLimitAndAfterGoAway) {
  YamuxSession server(YamuxSide::Server, YamuxConfig{.max_streams = 2});
  for (std::uint32_t id : {1u, 3u, 5u})
    ASSERT_TRUE(server.feed(frame(YamuxType::WindowUpdate, yamux_flag::kSyn, id, 0)));
  auto out = headers_of(server.take_output());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].flags, yamux_flag::kAck);
  EXPECT_EQ(out[1].flags, yamux_flag::kAck);
  EXPECT_EQ(out[2], (YamuxHeader{YamuxType::WindowUpdate, yamux_flag::kRst, 5, 0}));
  EXPECT_EQ(server.take_events().inbound, (std::vector<std::uint32_t>{1, 3}));

  YamuxSession s(YamuxSide::Server, {});
  s.go_away(YamuxGoAwayCode::Normal);
  (void)s.take_output();
  ASSERT_TRUE(s.feed(frame(YamuxType::Data, yamux_flag::kSyn, 1, 3, {1, 2, 3})));
  out = headers_of(s.take_output());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, yamux_flag::kRst);
  EXPECT_FALSE(s.open_stream());
}

// The ACK of an inbound stream is not sent on its own: it goes out in front of the next frame
// queued, whatever queues it, or when the connection flushes it.
TEST(YamuxSession, TheAckOfAnInboundStreamRidesWithTheNextFrame) {
  const YamuxHeader ack{YamuxType::WindowUpdate, yamux_flag::kAck, 1, 0};
  struct Case {
    const char* name;
    std::function<void(YamuxSession&)> then;
    std::vector<YamuxHeader> want;
  };
  const Case cases[] = {
      {"the stream's first data",
       [](YamuxSession& s) { ASSERT_TRUE(s.write(1, std::vector<std::uint8_t>{7})); },
       {ack, {YamuxType::Data, 0, 1, 1}}},
      {"the stream's FIN",
       [](YamuxSession& s) { ASSERT_TRUE(s.close_write(1)); },
       {ack, {YamuxType::WindowUpdate, yamux_flag::kFin, 1, 0}}},
      {"a ping answer for the session",
       [](YamuxSession& s) { ASSERT_TRUE(s.feed(frame(YamuxType::Ping, yamux_flag::kSyn, 0, 9))); },
       {ack, {YamuxType::Ping, yamux_flag::kAck, 0, 9}}},
      {"the connection's flush", [](YamuxSession& s) { s.flush_owed_acks(); }, {ack}},
      {"a reset: the RST alone",
       [](YamuxSession& s) { s.reset(1); },
       {{YamuxType::WindowUpdate, yamux_flag::kRst, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YamuxSession server(YamuxSide::Server, {});
    ASSERT_TRUE(server.feed(frame(YamuxType::Data, yamux_flag::kSyn, 1, 2, {'h', 'i'})));
    EXPECT_FALSE(server.has_output());
    EXPECT_TRUE(server.owes_acks());
    c.then(server);
    EXPECT_EQ(headers_of(server.take_output()), c.want);
    EXPECT_FALSE(server.owes_acks());
  }
}

TEST(YamuxSession, RemoteGoAwayStopsNewStreams) {
  Link l;
  l.server.go_away(YamuxGoAwayCode::Normal);
  ASSERT_TRUE(l.pump());
  EXPECT_TRUE(l.client.take_events().remote_go_away);
  auto id = l.client.open_stream();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code(), NetErrc::Shutdown);
}

TEST(YamuxSession, AcceptsFramesSplitAtEveryByte) {
  YamuxSession server(YamuxSide::Server, {});
  auto input = frame(YamuxType::Data, yamux_flag::kSyn, 1, 5, {'h', 'e', 'l', 'l', 'o'});
  auto fin = frame(YamuxType::Data, yamux_flag::kFin, 1, 0);
  input.insert(input.end(), fin.begin(), fin.end());
  for (const auto b : input) ASSERT_TRUE(server.feed(std::span(&b, 1)));
  EXPECT_EQ(read_all(server, 1), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  auto eof = server.read(1, scratch(1));
  ASSERT_TRUE(eof && *eof);
  EXPECT_EQ(**eof, 0u);
}

TEST(YamuxSession, TransportLossEndsOpenStreamsButKeepsFinishedData) {
  Link l;
  auto a = *l.client.open_stream();
  auto b = *l.client.open_stream();
  ASSERT_TRUE(l.pump());
  ASSERT_TRUE(l.server.write(b, std::vector<std::uint8_t>{4, 2}));
  ASSERT_TRUE(l.server.close_write(b));
  ASSERT_TRUE(l.pump());
  l.client.transport_closed(NetError(NetErrc::Io, "gone"));
  auto ra = l.client.read(a, scratch(4));
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().code(), NetErrc::ConnectionClosed);
  EXPECT_EQ(read_all(l.client, b), (std::vector<std::uint8_t>{4, 2}));
  EXPECT_FALSE(l.client.open_stream());
}

// Frames that borrow the writer's bytes put the same bytes in the same order on the wire as
// copied ones, count the same against the backlog, and end their loans when the output is
// taken (either way) or copied in, or when the transport closes; each end touches the writer.
TEST(YamuxSession, BorrowedWritesQueueTheSameBytesAsCopiedOnes) {
  enum class End { TakeCopied, TakePieces, CopyThenTake, TransportClosed };
  for (const End end : {End::TakeCopied, End::TakePieces, End::CopyThenTake, End::TransportClosed}) {
    SCOPED_TRACE(static_cast<int>(end));
    YamuxConfig config;
    config.max_send_backlog = 300'000;
    YamuxSession copied(YamuxSide::Client, config);
    YamuxSession borrowing(YamuxSide::Client, config);
    std::vector<std::uint8_t> bulk(500'000);
    for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::vector<std::uint8_t> bulk_b(bulk.rbegin(), bulk.rbegin() + 150'000);
    const std::vector<std::uint8_t> small(100, 0x33);
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    for (YamuxSession* s : {&copied, &borrowing}) {
      a = *s->open_stream();
      b = *s->open_stream();
      for (const auto id : {a, b})
        ASSERT_TRUE(s->feed(frame(YamuxType::WindowUpdate, yamux_flag::kAck, id, 0x100000)));
      (void)s->take_events();
    }
    // Interleaved: a borrowed frame run on a, a copied write on b between them, a ping.
    auto n1 = copied.write(a, std::span(bulk).first(100'000));
    auto m1 = borrowing.write_borrowed(a, std::span(bulk).first(100'000));
    ASSERT_TRUE(n1 && m1);
    EXPECT_EQ(*m1, *n1);
    ASSERT_TRUE(copied.write(b, small) && borrowing.write(b, small));
    ASSERT_TRUE(copied.ping() && borrowing.ping());
    auto n2 = copied.write(b, bulk_b);
    auto m2 = borrowing.write_borrowed(b, bulk_b);
    ASSERT_TRUE(n2 && m2);
    EXPECT_EQ(*m2, *n2);
    // The backlog stops both at the same point.
    auto n3 = copied.write(a, std::span(bulk).subspan(100'000));
    auto m3 = borrowing.write_borrowed(a, std::span(bulk).subspan(100'000));
    ASSERT_TRUE(n3 && m3);
    EXPECT_EQ(*m3, *n3);
    EXPECT_LT(*m3, bulk.size() - 100'000);
    EXPECT_EQ(borrowing.output_size(), copied.output_size());
    EXPECT_TRUE(borrowing.has_borrowed_output());
    EXPECT_EQ(borrowing.borrowed(a), *m1 + *m3);
    EXPECT_EQ(borrowing.borrowed(b), *m2);

    const auto want = copied.take_output();
    (void)borrowing.take_events();
    std::vector<std::uint8_t> got;
    switch (end) {
      case End::TakeCopied:
        got = borrowing.take_output();
        break;
      case End::TakePieces: {
        std::vector<std::uint8_t> own;
        std::vector<std::span<const std::uint8_t>> pieces;
        borrowing.take_output_pieces(own, pieces);
        for (const auto piece : pieces) got.insert(got.end(), piece.begin(), piece.end());
        break;
      }
      case End::CopyThenTake:
        borrowing.copy_borrowed(b);
        EXPECT_EQ(borrowing.borrowed(b), 0u);
        EXPECT_EQ(borrowing.borrowed(a), *m1 + *m3);
        EXPECT_EQ(borrowing.output_size(), want.size());
        std::fill(bulk_b.begin(), bulk_b.end(), 0);  // b's bytes are no longer read
        got = borrowing.take_output();
        break;
      case End::TransportClosed:
        borrowing.transport_closed(NetError(NetErrc::ConnectionClosed, "gone"));
        EXPECT_EQ(borrowing.output_size(), 0u);
        break;
    }
    if (end != End::TransportClosed) {
      EXPECT_EQ(got, want);
    }
    EXPECT_FALSE(borrowing.has_borrowed_output());
    EXPECT_EQ(borrowing.borrowed(a), 0u);
    EXPECT_EQ(borrowing.borrowed(b), 0u);
    const auto touched = borrowing.take_events().touched;
    for (const auto id : {a, b})
      EXPECT_NE(std::find(touched.begin(), touched.end(), id), touched.end()) << "stream " << id;
  }
}

}  // namespace
}  // namespace kitewharf::net
