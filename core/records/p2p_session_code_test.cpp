/*
 * Tests the session code from both ends: a code made by the encoder is taken apart and compared
 * with a map built item by item, and codes built by hand are given to the parse. The helpers form
 * a chain: a list of entries is changed, encoded as a map, then given a version byte and
 * base64url. Most cases therefore differ from a good code in one place, and the exact error text
 * shows which step of the parse answered.
 */
#include "core/records/p2p_session_code.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/base64url.h"
#include "core/records/testing/cbor_test_record.h"
#include "core/records/testing/sample_values.h"

namespace kitewharf::records {
namespace {

using testing::byte_vector_item;
using testing::Bytes;
using testing::bytes_item;
using testing::cat;
using testing::Entries;
using testing::map_of;
using testing::text_item;
using testing::without;

// The networking stack's parsers stand behind these two in the program; here they accept
// everything except a text that names itself bad, so that the order and texts of the parse
// are what is tested.
struct TestPeerId {
  std::string text;
};
struct TestMultiaddr {
  std::string text;
};
tl::expected<TestPeerId, std::string> parse_peer(std::string_view text) {
  if (text == "bad-peer") return tl::unexpected(std::string("invalid base58 character"));
  return TestPeerId{std::string(text)};
}
tl::expected<TestMultiaddr, std::string> parse_addr(std::string_view text) {
  if (text == "/bad") return tl::unexpected(std::string("unknown protocol `bad`"));
  return TestMultiaddr{std::string(text)};
}

auto parse(std::string_view code) { return parse_p2p_session_code(code, parse_peer, parse_addr); }

using testing::session;

constexpr std::string_view kPeer = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
constexpr std::string_view kAddr = "/ip4/192.168.1.20/tcp/40123";

// The token has a space inside, which must survive: trimming applies to the ends of the code text,
// not to what it carries.
TEST(P2pSessionCodeTest, RoundTrip) {
  const std::string code = encode_p2p_session_code(session(), "tok en", kPeer, kAddr);
  auto bytes = crypto::base64url_decode(code);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->at(0), 2);
  const Uuid id = session();
  // Comparing with a map built apart from the record table pins the key order and the item kinds.
  // A check that only read the code back would miss a change made to writer and reader alike.
  EXPECT_EQ(Bytes(bytes->begin() + 1, bytes->end()),
            map_of({{text_item("session_id"), bytes_item(Bytes(id.bytes.begin(), id.bytes.end()))},
                    {text_item("join_token"), text_item("tok en")},
                    {text_item("host_peer_id"), text_item(kPeer)},
                    {text_item("host_addr_hint"), text_item(kAddr)}}));
  // The second form adds white space at both ends, as pasted text may have, and must parse to the
  // same values.
  for (const std::string& given : {code, " \t" + code + "\r\n"}) {
    SCOPED_TRACE(given);
    auto got = parse(given);
    ASSERT_TRUE(got.has_value()) << format_vault_error(got.error());
    EXPECT_EQ(got->session_id, session());
    EXPECT_EQ(got->join_token, "tok en");
    EXPECT_EQ(got->host_peer_id.text, kPeer);
    EXPECT_EQ(got->host_addr.text, kAddr);
  }
}

// A good payload as a list of entries in the writer's order. It stays a list, not encoded bytes,
// so that a case can drop, replace, repeat or reorder entries before map_of encodes them.
Entries payload() {
  return {{text_item("session_id"), bytes_item(Bytes(16, 0x5e))},
          {text_item("join_token"), text_item("jt")},
          {text_item("host_peer_id"), text_item(kPeer)},
          {text_item("host_addr_hint"), text_item(kAddr)}};
}
// Works on its own copy, so calls can be nested to change two keys. A key that is not in the list
// changes nothing and raises no failure, so a misspelt key would leave the good payload under
// test.
Entries replaced(Entries entries, std::string_view key, Bytes value) {
  for (auto& [k, v] : entries) {
    // Keys are held as encoded items, so the name is encoded before comparing.
    if (k == text_item(key)) v = value;
  }
  return entries;
}
// Puts the version byte before the given bytes without checking them. They may be empty, or a map
// with more bytes after it, which some cases below rely on.
std::string code_of(const Bytes& map, std::uint8_t version = 2) {
  return crypto::base64url_encode(cat({{version}, map}));
}

TEST(P2pSessionCodeTest, EveryFailureText) {
  // Kept for its length and text: the padding case expects its error at the first '=', whose
  // offset is exactly good.size().
  const std::string good = code_of(map_of(payload()));
  struct Case {
    std::string_view name;
    std::string code;
    std::string want;  // format_vault_error of the failure; empty: parses
  };
  // Two short codes follow from base64url arithmetic. "AAAAA" has 5 characters, and the one left
  // after a group of 4 carries 6 bits, less than a byte. "Ah" carries 12 bits, 000000 100001: the
  // first 8 give byte 2, and the last four, 0001, should be zero, so it fails before the version
  // is looked at.
  const Case cases[] = {
      {"only white space", " \n\t ", "invalid header: p2p session code cannot be empty"},
      {"padding", code_of(map_of(payload())).append("=="), "serialization error: p2p session code decode: "
                                                            "invalid character at offset " +
                                                                std::to_string(good.size())},
      {"a space inside", good.substr(0, 4) + " " + good.substr(4),
       "serialization error: p2p session code decode: invalid character at offset 4"},
      {"impossible length", "AAAAA", "serialization error: p2p session code decode: invalid length 5"},
      {"trailing bits", "Ah", "serialization error: p2p session code decode: non-zero trailing bits"},
      {"version 1", code_of(map_of(payload()), 1), "invalid header: unsupported p2p session code version: 1"},
      {"no payload", code_of({}), "serialization error: p2p session code cbor: input error: failed to fill whole buffer"},
      {"no host_addr_hint", code_of(map_of(without(payload(), {"host_addr_hint"}))),
       "serialization error: p2p session code cbor: semantic error: missing field `host_addr_hint`"},
      {"no session_id and no join_token", code_of(map_of(without(payload(), {"join_token", "session_id"}))),
       "serialization error: p2p session code cbor: semantic error: missing field `session_id`"},
      {"session_id as hyphenated text",
       code_of(map_of(replaced(payload(), "session_id", text_item("5e5e5e5e-5e5e-5e5e-5e5e-5e5e5e5e5e5e")))),
       "serialization error: p2p session code cbor: semantic error: invalid type: string, expected bytes"},
      {"session_id of 17 bytes", code_of(map_of(replaced(payload(), "session_id", bytes_item(Bytes(17, 1))))),
       "serialization error: p2p session code cbor: semantic error: UUID parsing failed: invalid length: "
       "expected 16 bytes, found 17"},
      {"session_id as 16 integers", code_of(map_of(replaced(payload(), "session_id", byte_vector_item(Bytes(16, 1))))),
       "serialization error: p2p session code cbor: semantic error: invalid type: sequence, expected a 16 byte array"},
      {"join_token as bytes", code_of(map_of(replaced(payload(), "join_token", bytes_item({0x6a})))),
       "serialization error: p2p session code cbor: semantic error: invalid type: bytes, expected string"},
      {"join_token null", code_of(map_of(replaced(payload(), "join_token", {0xf6}))),
       "serialization error: p2p session code cbor: semantic error: invalid type: null, expected string"},
      {"join_token twice", code_of(map_of(testing::join({payload(), {{text_item("join_token"), text_item("jt")}}}))),
       "serialization error: p2p session code cbor: semantic error: duplicate field `join_token`"},
      {"join token empty", code_of(map_of(replaced(payload(), "join_token", text_item("")))),
       "invalid header: p2p session code join token empty"},
      {"join token white space", code_of(map_of(replaced(payload(), "join_token", text_item(" \t\u3000")))),
       "invalid header: p2p session code join token empty"},
      {"peer id refused", code_of(map_of(replaced(payload(), "host_peer_id", text_item("bad-peer")))),
       "serialization error: p2p session code peer id: invalid base58 character"},
      {"multiaddr refused", code_of(map_of(replaced(payload(), "host_addr_hint", text_item("/bad")))),
       "serialization error: p2p session code multiaddr: unknown protocol `bad`"},
      {"peer id is checked before the address",
       code_of(map_of(replaced(replaced(payload(), "host_peer_id", text_item("bad-peer")), "host_addr_hint",
                               text_item("/bad")))),
       "serialization error: p2p session code peer id: invalid base58 character"},
      {"extra key, keys as bytes, reversed, trailing bytes",
       [] {
         // The unknown key holds a map with an empty array of indefinite length (9f ff), so the
         // reader must skip a nested value, not just a plain one.
         Entries e = {{text_item("extra"), map_of({{text_item("x"), {0x9f, 0xff}}})}};
         // Inserting at the front reverses the order and leaves "extra" last. Dropping one byte
         // strips the text head, which is a single byte for names shorter than 24 bytes; the name
         // is then encoded again as a byte string.
         for (auto& [key, value] : payload()) e.insert(e.begin(), {bytes_item(Bytes(key.begin() + 1, key.end())), value});
         // The two ff bytes lie after the end of the map and would not be a valid item, so success
         // shows that the reader stops at the map's end.
         return code_of(cat({map_of(e), {0xff, 0xff}}));
       }(),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.code);
    // An empty want marks a code that has to parse.
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << format_vault_error(got.error());
      EXPECT_EQ(got->join_token, "jt");
      EXPECT_EQ(got->host_addr.text, kAddr);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(format_vault_error(got.error()), c.want);
  }
}

TEST(P2pSessionCodeTest, ReaderLeavesTheTokenToItsCaller) {
  // The payload reader takes an empty token; only the parse refuses it.
  const Bytes map = map_of(replaced(payload(), "join_token", text_item("")));
  // Reads the bare map, without version byte or base64url, because those layers belong to the
  // parse.
  CborReader reader(map);
  auto got = read_p2p_session_code_fields(reader);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->join_token, "");
  // A token with white space around it is handed on as decoded.
  auto spaced = parse(code_of(map_of(replaced(payload(), "join_token", text_item(" jt ")))));
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->join_token, " jt ");
}

}  // namespace
}  // namespace kitewharf::records
