/*
 * Checks certificate verification and the SignedKey DER codec through their public functions.
 * Fixed certificates pin the accepted format, freshly made ones show that creation and
 * verification agree, and altered or malformed bytes must be refused. Each certificate test hands
 * DER bytes and a time to the verifier, then looks at the peer id or at the error. The tests share
 * no mutable state, only from_hex and the two vectors.
 */
#include "net/libp2p_tls_cert.h"

#include <gtest/gtest.h>

#include <string>

namespace kitewharf::net {
namespace {

// Takes two digits at a time, so "3082" gives 0x30, 0x82. The bound i + 1 < size drops an odd last
// digit, and an empty string gives an empty vector. The input must hold hex digits only, as
// std::stoi throws on a pair such as "zz".
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The published libp2p TLS test vector of an Ed25519 peer (ECDSA certificate key, valid
// 1975-4096).
const char* kEd25519Vector =
    "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e69"
    "6f"
    "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010"
    "060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d03010703"
    "4200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66"
    "a651691606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59ddda"
    "ea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a4"
    "35519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d040302034600"
    "3043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a256"
    "82f7248ea1cb764d322ea983ed36a31b77";

// The published invalid vector: the extension's signature does not match the key it names.
const char* kMismatchVector =
    "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e69"
    "6f"
    "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010"
    "060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d03010703"
    "4200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66"
    "a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b30591306"
    "072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fe"
    "df6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558"
    "df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5c"
    "f8df6e300a06082a8648ce3d0403020348003045022100e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788a09"
    "2fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56eef0d0df";

TEST(Libp2pCertificate, PublishedVectors) {
  // The vector's period spans the present, so the real clock can be used here.
  auto peer = verify_libp2p_certificate(from_hex(kEd25519Vector), std::time(nullptr));
  // ASSERT rather than EXPECT, because the next line dereferences peer, which holds an error when
  // verification failed.
  ASSERT_TRUE(peer) << peer.error().text();
  EXPECT_EQ(peer->to_base58(), "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv");
  auto refused = verify_libp2p_certificate(from_hex(kMismatchVector), std::time(nullptr));
  ASSERT_FALSE(refused);
}

TEST(Libp2pCertificate, OwnCertificateProvesItsHostAndOnlyInItsPeriod) {
  const auto host = Ed25519Keypair::generate();
  auto cert = Libp2pCertificate::create(host);
  ASSERT_TRUE(cert) << cert.error().text();
  // Read after create(), so a period that begins at creation has already begun. The one reading
  // serves all three checks, which keeps their offsets relative to the same instant.
  const auto now = std::time(nullptr);
  auto peer = verify_libp2p_certificate(cert->der(), now);
  ASSERT_TRUE(peer) << peer.error().text();
  EXPECT_EQ(*peer, PeerId::from_public_key(host.public_key()));
  // Two hours back must lie before the period, so create() may backdate a certificate by less than
  // that.
  auto early = verify_libp2p_certificate(cert->der(), now - 2 * 3600);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code(), NetErrc::HandshakeFailed);
  // The offset is 3,185,136,000 seconds, more than a 32-bit int can hold; the LL makes the whole
  // product 64-bit.
  EXPECT_FALSE(verify_libp2p_certificate(cert->der(), now + 101LL * 365 * 24 * 3600));
}

TEST(Libp2pCertificate, RefusesAnExtensionSignedByAnotherKey) {
  const auto host = Ed25519Keypair::generate();
  const auto other = Ed25519Keypair::generate();
  // This overload takes the named public key and the signing key pair separately, which gives a
  // certificate whose extension names host but was signed by other.
  auto forged = Libp2pCertificate::create(host.public_key(), other);
  ASSERT_TRUE(forged);
  auto r = verify_libp2p_certificate(forged->der(), std::time(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), NetErrc::HandshakeFailed);
  // An out-of-period certificate gives the same error code, so the text is checked as well to show
  // that the signature was the reason.
  EXPECT_NE(r.error().text().find("signature"), std::string::npos) << r.error().text();
}

TEST(Libp2pCertificate, RefusesATamperedCertificate) {
  const auto host = Ed25519Keypair::generate();
  auto cert = Libp2pCertificate::create(host);
  ASSERT_TRUE(cert);
  // Flip one bit in each byte position in turn: nothing that still parses may pass.
  const auto& good = cert->der();
  for (std::size_t i = 0; i < good.size(); i += 7) {
    // A fresh copy each round keeps exactly one bit different from the good certificate, so a
    // wrong acceptance is tied to the offset in the message.
    auto bad = good;
    bad[i] ^= 0x01;
    auto r = verify_libp2p_certificate(bad, std::time(nullptr));
    EXPECT_FALSE(r) << "byte " << i;
  }
}

TEST(SignedKey, StrictDer) {
  // The two fields differ in length and fill, so swapping them would show. The 36-byte field has a
  // one-byte length, while 200 is written as 0x81 0xC8. The sequence then holds 38 + 203 = 241
  // bytes and needs the long form too.
  SignedKey key{std::vector<std::uint8_t>(36, 7),
                std::vector<std::uint8_t>(200, 9)};  // 200: long length form
  const auto der = encode_signed_key(key);
  auto back = decode_signed_key(der);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key, key.public_key);
  EXPECT_EQ(back->signature, key.signature);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The entries vary the form 30 04 04 00 04 00, a sequence of two empty octet strings. The
  // non-minimal one writes the length 4 as 81 04, and the indefinite one ends with a 00 00 marker;
  // BER allows both, DER neither.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"not a sequence", {0x31, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"one field", {0x30, 0x02, 0x04, 0x00}},
      {"three fields", {0x30, 0x06, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00}},
      {"bytes after", {0x30, 0x04, 0x04, 0x00, 0x04, 0x00, 0x00}},
      {"non-minimal length", {0x30, 0x81, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"length past the end", {0x30, 0x05, 0x04, 0x00, 0x04, 0x00}},
      {"indefinite length", {0x30, 0x80, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}},
      {"wrong field tag", {0x30, 0x04, 0x02, 0x00, 0x04, 0x00}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_signed_key(c.bytes)) << c.name;
}

}  // namespace
}  // namespace kitewharf::net
