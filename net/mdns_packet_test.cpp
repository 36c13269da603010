// The multicast-DNS messages: our query and response checked by an independent DNS codec
// (dns-packet, run by Node), a response made by that codec (with name compression) read by
// ours, and a table of malformed packets.

#include "net/mdns_packet.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/identity.h"
#include "testing/child_process.h"

namespace kitewharf::net {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
const std::filesystem::path kPeerDir = std::filesystem::path(KW_SOURCE_DIR) / "tests/interop/js-libp2p";

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Takes two digits at a time: an odd digit at the end is dropped ("abc" gives the single byte
// 0xab), and `std::stoi` throws on a pair it cannot read as a number.
std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Starts a new Node process for each call and trades one JSON line each way; `dump()` without an
// indent keeps the command on a single line. When no answer comes, it records a failure and gives
// a null value instead of parsing nothing.
json dns_packet(const json& command) {
  kitewharf::testing::ChildProcess child({"node", (kPeerDir / "dns_packet.mjs").string()});
  EXPECT_TRUE(child.write_line(command.dump()));
  auto line = child.read_line(20s);
  EXPECT_TRUE(line) << "dns_packet.mjs gave no answer";
  return line ? json::parse(*line) : json();
}

class MdnsPacketTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing install shows as this
  // message. The malformed-packet table uses plain `TEST` and does not need the install.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kPeerDir / "node_modules/dns-packet"))
        << "run npm ci in " << kPeerDir;
  }
  PeerId peer = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
};

TEST_F(MdnsPacketTest, OurMessagesReadByAnIndependentCodec) {
  auto query = dns_packet({{"decode", hex(build_mdns_query())}});
  EXPECT_EQ(query["type"], "query");
  ASSERT_EQ(query["questions"].size(), 1u);
  EXPECT_EQ(query["questions"][0]["name"], "_p2p._udp.local");
  EXPECT_EQ(query["questions"][0]["type"], "PTR");

  const std::vector<Multiaddr> addrs = {*Multiaddr::parse("/ip4/10.200.1.1/tcp/4001"),
                                        *Multiaddr::parse("/ip4/10.200.1.1/tcp/4002/ws")};
  auto r =
      dns_packet({{"decode", hex(build_mdns_response("abcdefghijklmnopqrstuvwxyz012345", peer, addrs, 15))}});
  EXPECT_EQ(r["type"], "response");
  ASSERT_EQ(r["answers"].size(), 1u);
  EXPECT_EQ(r["answers"][0]["type"], "PTR");
  EXPECT_EQ(r["answers"][0]["data"], "abcdefghijklmnopqrstuvwxyz012345._p2p._udp.local");
  EXPECT_EQ(r["answers"][0]["ttl"], 15);
  // Both addresses must come back as two strings of one TXT record, in the order given, each with
  // the id appended.
  ASSERT_EQ(r["additionals"].size(), 1u);
  EXPECT_EQ(r["additionals"][0]["name"], "abcdefghijklmnopqrstuvwxyz012345._p2p._udp.local");
  const auto id = peer.to_base58();
  EXPECT_EQ(r["additionals"][0]["data"], json::array({"dnsaddr=/ip4/10.200.1.1/tcp/4001/p2p/" + id,
                                                      "dnsaddr=/ip4/10.200.1.1/tcp/4002/ws/p2p/" + id}));
}

TEST_F(MdnsPacketTest, ReadsAResponseOfTheIndependentCodec) {
  const auto id = peer.to_base58();
  auto made = dns_packet(
      {{"encode",
        {{"name", "_p2p._udp.local"},
         {"peerName", "x7k2"},
         {"ttl", 120},
         {"txt",
          {"dnsaddr=/ip4/10.200.1.2/tcp/4001/p2p/" + id, "other=1", "dnsaddr=/ip4/10.200.1.2/tcp/4001",
           "dnsaddr=/ip4/10.200.1.2/tcp/4002/ws/p2p/" + id}}}}});
  auto packet = parse_mdns_packet(unhex(made["hex"].get<std::string>()));
  ASSERT_TRUE(packet) << packet.error().text();
  EXPECT_TRUE(packet->is_response);
  ASSERT_EQ(packet->addresses.size(), 2u);  // without /p2p and "other=1" skipped
  // Compares peer, address and TTL at once. The TTL of 120 must come back unchanged: capping it is
  // left to `MdnsTable` and its `max_ttl`.
  EXPECT_EQ(packet->addresses[0],
            (MdnsAddress{peer, *Multiaddr::parse("/ip4/10.200.1.2/tcp/4001/p2p/" + id), 120}));
  EXPECT_EQ(packet->addresses[1].address.to_string(), "/ip4/10.200.1.2/tcp/4002/ws/p2p/" + id);
}

TEST_F(MdnsPacketTest, RoundTripAndQuery) {
  auto q = parse_mdns_packet(build_mdns_query());
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->is_response);
  EXPECT_TRUE(q->asks_for_peers);
  // The address goes in without an id, so the peer read back comes from the `/p2p/<id>` that the
  // builder appended.
  auto r =
      parse_mdns_packet(build_mdns_response("p", peer, {*Multiaddr::parse("/ip4/10.200.1.1/tcp/1")}, 15));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->addresses.size(), 1u);
  EXPECT_EQ(r->addresses[0].peer, peer);
  EXPECT_EQ(r->addresses[0].ttl_seconds, 15u);
}

TEST(MdnsPacketReader, RefusesMalformedPackets) {
  // The 12-byte header is six 16-bit fields, high byte first: zero flags (a query) and a question
  // count of 1. A tail therefore starts at offset 12, which the pointer cases below rely on.
  const std::vector<std::uint8_t> head_one_question = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](std::vector<std::uint8_t> tail) {
    auto p = head_one_question;
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> packet;
  };
  // Five labels of the longest legal length make 5 * 64 + 1 = 321 bytes, so only the total breaks
  // a rule; the type and class appended after the name complete the question.
  std::vector<std::uint8_t> long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  long_name.insert(long_name.end(), {0, 12, 0, 1});
  // The nine records have 10 bytes left, less than the 11 that the smallest record takes. `0xc0,
  // 12` stands at offset 12 and names itself. `0xc0, 20` names the last byte of a 21-byte packet,
  // a zero that would read as an empty name, so its direction is wrong and not its bounds.
  const Case cases[] = {
      {"short header", {0, 0, 0}},
      {"question count beyond the packet", {0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}},
      {"record count beyond the packet",
       {0, 0, 0x84, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"name truncated", with({3, 'a', 'b'})},
      {"pointer to itself", with({0xc0, 12, 0, 12, 0, 1})},
      {"pointer forwards", with({0xc0, 20, 0, 12, 0, 1, 0, 0, 0})},
      {"reserved label type", with({0x40, 0, 12, 0, 1})},
      {"name over 255 bytes", with(long_name)},
      {"question without type", with({1, 'a', 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_mdns_packet(c.packet);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code(), NetErrc::InvalidData);
  }
}

}  // namespace
}  // namespace kitewharf::net
