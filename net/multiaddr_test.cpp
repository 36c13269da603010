/*
 * Checks how multiaddrs turn from text to bytes and back, and what both readers refuse. The round
 * trip parses a text, prints it, encodes it and decodes the bytes again, so a mismatch in either
 * direction shows. The text tables name the running case in a trace, because one loop serves many
 * inputs.
 */
#include "net/multiaddr.h"

#include <gtest/gtest.h>

namespace kitewharf::net {
namespace {

TEST(Multiaddr, BinaryFormMatchesTheReferenceExample) {
  auto m = Multiaddr::parse("/ip4/127.0.0.1/udp/1234");
  ASSERT_TRUE(m);
  // Code 0x04 is followed by the four address bytes. 0x91 0x02 is the varint of the udp code, 17 +
  // 2 * 128 = 273, and the port is big-endian: 0x04d2 = 1234.
  const std::vector<std::uint8_t> want = {0x04, 0x7f, 0x00, 0x00, 0x01, 0x91, 0x02, 0x04, 0xd2};
  EXPECT_EQ(m->to_bytes(), want);
  auto back = Multiaddr::from_bytes(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_string(), "/ip4/127.0.0.1/udp/1234");
}

TEST(Multiaddr, TextAndBinaryRoundTrip) {
  // Each entry must already be spelled the way to_string() prints it, since the text has to come
  // back unchanged. A spelling that gets rewritten, such as /ipfs/, needs a test of its own.
  const char* cases[] = {
      "/ip4/127.0.0.1/tcp/4001",
      "/ip4/0.0.0.0/udp/4001/quic-v1",
      "/ip4/192.168.1.20/tcp/4001/ws",
      "/ip6/::1/tcp/4001",
      "/ip6/2001:db8::1/udp/9/quic",
      "/dns/localhost/tcp/80",
      "/dns4/example.com/tcp/443/wss",
      "/dns6/example.com/tcp/443/tls/ws",
      "/ip4/10.0.0.2/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
      "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
      "/ip4/1.2.3.4/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit",
      "/ip6/fe80::1/ip6zone/eth0/udp/1/webtransport",
  };
  for (const auto* text : cases) {
    SCOPED_TRACE(text);
    auto m = Multiaddr::parse(text);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->to_string(), text);
    auto back = Multiaddr::from_bytes(m->to_bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *m);
  }
}

TEST(Multiaddr, TheEmptyAddressIsASlash) {
  // No bytes at all is a valid address, whereas empty text is refused by parse().
  auto empty = Multiaddr::from_bytes({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->to_string(), "/");
  auto parsed = Multiaddr::parse("/");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, *empty);
}

TEST(Multiaddr, ReadsIpfsAsP2pAndFindsThePeer) {
  auto m = Multiaddr::parse("/ip4/1.2.3.4/tcp/5/ipfs/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->to_string(), "/ip4/1.2.3.4/tcp/5/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(m->peer_id());
  EXPECT_EQ(m->peer_id()->to_base58(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  EXPECT_EQ(m->without_trailing_p2p().to_string(), "/ip4/1.2.3.4/tcp/5");
  EXPECT_FALSE(Multiaddr::parse("/ip4/1.2.3.4/tcp/5")->peer_id());
}

TEST(Multiaddr, RefusesInvalidText) {
  // 65536 is the first port that no longer fits in 16 bits.
  const char* cases[] = {
      "",      "ip4/1.2.3.4",    "/ip4/1.2.3.4/",   "/ip4/256.0.0.1", "/ip4/1.2.3",
      "/ip4",  "/ip6/1.2.3.4",   "/tcp/65536",      "/tcp/-1",        "/tcp/12a",
      "/tcp/", "/udp/1/quic-v2", "/p2p/notapeerid", "/dns/",          "//tcp/1",
  };
  for (const auto* text : cases) {
    SCOPED_TRACE(text);
    auto m = Multiaddr::parse(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code(), NetErrc::InvalidData);
  }
}

TEST(Multiaddr, RefusesInvalidBinary) {
  // 0xff 0x7f is a complete varint, 127 + 127 * 128 = 16383, so that case reaches the code lookup
  // instead of failing as truncated.
  const std::vector<std::vector<std::uint8_t>> cases = {
      {0x04, 0x7f, 0x00},              // truncated ip4
      {0x06, 0x01},                    // truncated port
      {0x80},                          // truncated code
      {0xff, 0x7f},                    // unknown code
      {0xa5, 0x03, 0x05, 0x00},        // p2p length beyond the input
      {0xa5, 0x03, 0x02, 0x00, 0x01},  // p2p value that is no multihash
      {0x35, 0x01, '/'},               // dns name containing '/'
      {0x35, 0x00},                    // empty dns name
  };
  for (const auto& bytes : cases) {
    auto m = Multiaddr::from_bytes(bytes);
    EXPECT_FALSE(m);
  }
}

}  // namespace
}  // namespace kitewharf::net
