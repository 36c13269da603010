/*
 * Turns public keys, raw bytes and text into peer ids. A key's protobuf is wrapped straight into a
 * multihash, while text is first decoded, loses its CID version and codec if it has them, and then
 * goes to from_bytes. Both text forms therefore pass the same checks on code and digest length.
 * Malformed input comes back as InvalidData, and an id keeps the complete multihash, header
 * included.
 */
#include "net/peer_id.h"

#include <openssl/sha.h>

#include "net/multibase.h"
#include "net/varint.h"

namespace kitewharf::net {
namespace {

constexpr std::uint64_t kMultihashIdentity = 0x00;
constexpr std::uint64_t kMultihashSha256 = 0x12;
constexpr std::uint64_t kCodecLibp2pKey = 0x72;
constexpr std::size_t kMaxInlineKeyBytes = 42;

}  // namespace

PeerId PeerId::from_public_key(const Ed25519PublicKey& key) {
  const auto proto = key.to_protobuf();
  std::vector<std::uint8_t> mh;
  // A 36-byte protobuf is stored whole: 0x00, 0x24, then its 36 bytes, 38 in all. The key can then
  // be read back from the id, which a digest would not allow.
  if (proto.size() <= kMaxInlineKeyBytes) {
    append_uvarint(mh, kMultihashIdentity);
    append_uvarint(mh, proto.size());
    mh.insert(mh.end(), proto.begin(), proto.end());
  } else {
    append_uvarint(mh, kMultihashSha256);
    append_uvarint(mh, SHA256_DIGEST_LENGTH);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(proto.data(), proto.size(), digest);
    mh.insert(mh.end(), digest, digest + SHA256_DIGEST_LENGTH);
  }
  return PeerId(std::move(mh));
}

NetResult<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> multihash) {
  auto code = decode_uvarint(multihash);
  if (!code) return net_fail(NetErrc::InvalidData, "peer id: " + code.error().text());
  auto rest = multihash.subspan(code->length);
  auto len = decode_uvarint(rest);
  if (!len) return net_fail(NetErrc::InvalidData, "peer id: " + len.error().text());
  rest = rest.subspan(len->length);
  // Equality refuses a short digest and trailing bytes alike: 00 02 01 declares two bytes but
  // carries one.
  if (len->value != rest.size())
    return net_fail(NetErrc::InvalidData, "peer id: multihash digest length does not match");
  if (code->value == kMultihashIdentity) {
    if (rest.empty() || rest.size() > kMaxInlineKeyBytes)
      return net_fail(NetErrc::InvalidData, "peer id: identity multihash of an invalid length");
  } else if (code->value == kMultihashSha256) {
    if (rest.size() != SHA256_DIGEST_LENGTH)
      return net_fail(NetErrc::InvalidData, "peer id: SHA-256 multihash of an invalid length");
  } else {
    return net_fail(NetErrc::InvalidData, "peer id: unsupported multihash code");
  }
  return PeerId(std::vector<std::uint8_t>(multihash.begin(), multihash.end()));
}

NetResult<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return net_fail(NetErrc::InvalidData, "peer id: empty text");
  // Bare base58btc has no multibase prefix, so the whole text is decoded. An identity multihash
  // begins with a zero byte, which base58btc writes as '1'; a SHA-256 one begins 12 20, which
  // gives "Qm".
  if (text.front() == '1' || text.starts_with("Qm")) {
    auto bytes = base58btc_decode(text);
    if (!bytes) return net_fail(NetErrc::InvalidData, "peer id: " + bytes.error().text());
    return from_bytes(*bytes);
  }
  NetResult<std::vector<std::uint8_t>> cid = net_fail(NetErrc::InvalidData, "peer id: unknown text form");
  // Relies on the empty-text check above, since substr(1) throws on an empty view.
  const auto body = text.substr(1);
  switch (text.front()) {
    case 'b':
    case 'B': {
      const auto letters = text.front() == 'b' ? LetterCase::Lower : LetterCase::Upper;
      // base32_decode is not told which case to expect, so the prefix's case is enforced here
      // first.
      cid = letters_all(body, letters) ? base32_decode(body)
                                       : net_fail(NetErrc::InvalidData, "peer id: base32 of mixed case");
      break;
    }
    case 'f':
      cid = base16_decode(body, LetterCase::Lower);
      break;
    case 'F':
      cid = base16_decode(body, LetterCase::Upper);
      break;
    case 'z':
      cid = base58btc_decode(body);
      break;
    default:
      break;
  }
  if (!cid) return net_fail(NetErrc::InvalidData, cid.error().text());
  // For "f01720012" the bytes are 01 72 00 12: version 1, codec 0x72, then 00 12 for from_bytes,
  // which refuses it because 18 digest bytes are declared and none follow.
  auto version = decode_uvarint(*cid);
  if (!version || version->value != 1) return net_fail(NetErrc::InvalidData, "peer id: not a CIDv1");
  auto rest = std::span<const std::uint8_t>(*cid).subspan(version->length);
  auto codec = decode_uvarint(rest);
  if (!codec || codec->value != kCodecLibp2pKey)
    return net_fail(NetErrc::InvalidData, "peer id: CID codec is not libp2p-key");
  return from_bytes(rest.subspan(codec->length));
}

std::string PeerId::to_base58() const { return base58btc_encode(bytes_); }

}  // namespace kitewharf::net
