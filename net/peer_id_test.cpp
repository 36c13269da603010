#include "net/peer_id.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "net/multibase.h"

namespace kitewharf::net {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The Ed25519 test vector of the libp2p peer-id specification: the PrivateKey protobuf holds
// seed || public key, and the PublicKey protobuf must follow from the seed.
TEST(PeerIdentity, Ed25519KeyFromSeedMatchesTheReferenceVector) {
  const auto private_proto = from_hex(
      "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3"
      "d3b34b871c3"
      "cacf6010f0e42d474fce27e");
  const auto public_proto =
      from_hex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  ASSERT_EQ(private_proto.size(), 4u + 64u);
  std::array<std::uint8_t, 32> seed{};
  std::copy_n(private_proto.begin() + 4, 32, seed.begin());
  const auto kp = Ed25519Keypair::from_seed(seed);
  EXPECT_EQ(kp.public_key().to_protobuf(), public_proto);

  auto decoded = Ed25519PublicKey::from_protobuf(public_proto);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, kp.public_key());

  // The peer id is the identity multihash of that protobuf.
  const auto id = PeerId::from_public_key(kp.public_key());
  std::vector<std::uint8_t> want = {0x00, 0x24};
  want.insert(want.end(), public_proto.begin(), public_proto.end());
  EXPECT_EQ(id.bytes(), want);
  EXPECT_TRUE(id.to_base58().starts_with("12D3KooW"));
}

TEST(PeerIdentity, SignaturesVerifyOnlyForTheirMessageAndKey) {
  const auto a = Ed25519Keypair::generate();
  const auto b = Ed25519Keypair::generate();
  const std::vector<std::uint8_t> msg = {1, 2, 3};
  const auto sig = a.sign(msg);
  EXPECT_TRUE(a.public_key().verify(msg, sig));
  EXPECT_FALSE(b.public_key().verify(msg, sig));
  EXPECT_FALSE(a.public_key().verify(std::vector<std::uint8_t>{1, 2, 4}, sig));
  EXPECT_FALSE(a.public_key().verify(msg, std::span(sig).first(63)));
}

TEST(PeerIdentity, PublicKeyProtobufIsReadStrictly) {
  const auto good = from_hex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  const Case cases[] = {
      {"secp256k1 key",
       from_hex("08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99")},
      {"fields swapped",
       from_hex("12201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e0801")},
      {"short key", with([](auto& b) {
         b[3] = 0x1f;
         b.pop_back();
       })},
      {"extra field", with([](auto& b) {
         b.push_back(0x18);
         b.push_back(0x01);
       })},
      {"non-minimal type varint",
       from_hex("0881001220"
                "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e")},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = Ed25519PublicKey::from_protobuf(c.bytes);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code(), NetErrc::InvalidData);
  }
}

TEST(PeerId, TextFormsRoundTrip) {
  const std::string ed = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  auto id = PeerId::parse(ed);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_base58(), ed);
  EXPECT_EQ(id->bytes()[0], 0x00);  // identity multihash
  EXPECT_EQ(id->bytes().size(), 2u + 36u);

  auto sha = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(sha);
  EXPECT_EQ(sha->bytes()[0], 0x12);
  EXPECT_EQ(sha->to_base58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");

  // CIDv1 (libp2p-key) forms of the same ids.
  auto cid = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid);
  EXPECT_EQ(cid->bytes()[0], 0x12);
  std::vector<std::uint8_t> cid_bytes = {0x01, 0x72};
  cid_bytes.insert(cid_bytes.end(), id->bytes().begin(), id->bytes().end());
  std::string cid_text = "b";
  cid_text += base32_lower_encode(cid_bytes);
  auto ed_cid = PeerId::parse(cid_text);
  ASSERT_TRUE(ed_cid);
  EXPECT_EQ(*ed_cid, *id);

  // The same CID in upper-case base32 and in base16 of either case.
  std::string upper = cid_text;
  std::string hex = "f";
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto b : cid_bytes) {
    const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  std::string hex_upper = hex;
  for (auto& c : hex_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& text : {upper, hex, hex_upper}) {
    SCOPED_TRACE(text);
    auto parsed = PeerId::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, *id);
  }
}

TEST(PeerId, RefusesTextThatIsNoPeerId) {
  const char* cases[] = {
      "",
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S0",         // '0' is not base58
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5",           // digest shorter than declared
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",                // truncated SHA-256
      "1",                                                            // a zero byte only
      "xyz",                                                          // unknown multibase
      "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi",  // a CID of another codec
      "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxE",  // base32 of mixed case
      "BAFZBEIE5745RPV2M6TJYUUGYWY4D5EWRQGQQHFNF445HE3OMZPJBX5XQXe",  // base32 of mixed case
      "f01720012",                                                    // base16: digest cut short
      "f0172001",                                                     // base16: odd length
      "f0172001A",                                                    // base16 'f' with an upper digit
  };
  for (const auto* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PeerId::parse(text));
  }
}

// Ids are ordered by their bytes as unsigned values, then the shorter first; equal bytes are
// equal ids.
TEST(PeerId, OrdersByUnsignedBytesThenLength) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering want;
  };
  const Case cases[] = {
      {"00020180", "0002017f", std::strong_ordering::greater},  // a high bit is not a sign
      {"000101", "00020100", std::strong_ordering::less},       // the digest length decides
      {"0002017f", "0002017f", std::strong_ordering::equal},
      {"00010a",
       "1220"
       "0000000000000000000000000000000000000000000000000000000000000000",
       std::strong_ordering::less},  // identity before SHA-256
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto a = PeerId::from_bytes(from_hex(c.a));
    const auto b = PeerId::from_bytes(from_hex(c.b));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a <=> *b, c.want);
    EXPECT_EQ(*b <=> *a, 0 <=> (*a <=> *b));
  }
  // A byte prefix of an id sorts first (the empty id is a prefix of every id).
  const auto id = PeerId::from_bytes(from_hex("000101"));
  ASSERT_TRUE(id);
  EXPECT_EQ(PeerId{} <=> *id, std::strong_ordering::less);
}

TEST(Multibase, Base58AndBase32RoundTrip) {
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {}, {0}, {0, 0, 1}, {0xff, 0xfe}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  for (const auto& in : inputs) {
    if (!in.empty()) {
      auto b58 = base58btc_decode(base58btc_encode(in));
      ASSERT_TRUE(b58);
      EXPECT_EQ(*b58, in);
    }
    auto b32 = base32_decode(base32_lower_encode(in));
    ASSERT_TRUE(b32);
    EXPECT_EQ(*b32, in);
  }
  EXPECT_EQ(base58btc_encode(std::vector<std::uint8_t>{0, 0, 0x28, 0x7f, 0xb4, 0xcd}), "11233QC4");
  // Around powers of 58^5, where the encoder's limbs carry into the next one.
  EXPECT_EQ(base58btc_encode(std::vector<std::uint8_t>{0x27, 0x1f, 0x35, 0x9f}), "zzzzz");
  EXPECT_EQ(base58btc_encode(std::vector<std::uint8_t>{0x27, 0x1f, 0x35, 0xa0}), "211111");
  EXPECT_EQ(base58btc_encode(std::vector<std::uint8_t>{0, 0x05, 0xfa, 0x86, 0x24, 0xc7, 0xfb, 0xa4, 0x00}),
            "121111111111");
  // Every length up to a long peer id's and beyond, with leading zero bytes: the text decodes
  // back, and only the zero bytes give leading '1's.
  std::mt19937 random(7);
  for (std::size_t length = 1; length <= 80; ++length) {
    std::vector<std::uint8_t> in(length);
    for (auto& b : in) b = static_cast<std::uint8_t>(random());
    const std::size_t zeros = length % 3;
    for (std::size_t i = 0; i < zeros && i < length; ++i) in[i] = 0;
    if (zeros < length && in[zeros] == 0) in[zeros] = 1;
    const std::string text = base58btc_encode(in);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find_first_not_of('1'), std::min(zeros, length) == length ? std::string::npos : zeros);
    auto back = base58btc_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in);
  }
  EXPECT_EQ(base32_lower_encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}), "mzxw6ytboi");
  EXPECT_FALSE(base32_decode("mzxw6ytboj"));  // non-zero trailing bits
  EXPECT_FALSE(base32_decode("m"));           // impossible length
}

}  // namespace
}  // namespace kitewharf::net
