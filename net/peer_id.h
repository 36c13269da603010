#pragma once
// Peer ids: the multihash of a peer's PublicKey protobuf — the identity multihash (code 0x00)
// when the protobuf is at most 42 bytes, as every Ed25519 key is, SHA-256 (0x12) otherwise.
// The text form is the multihash in base58btc ("12D3KooW..."); parsing also takes the CIDv1
// form (multibase 'b' base32 or 'z' base58btc, codec libp2p-key 0x72).
// Plain values, ordered and hashable; thread-compatible.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"
#include "net/identity.h"

namespace kitewharf::net {

class PeerId {
 public:
  // An empty id: a placeholder that no parser or key ever produces.
  PeerId() = default;
  [[nodiscard]] static PeerId from_public_key(const Ed25519PublicKey& key);
  // Checks the multihash: identity (digest 1..42 bytes) or SHA-256 (32 bytes), nothing after it.
  // Errors: InvalidData.
  [[nodiscard]] static NetResult<PeerId> from_bytes(std::span<const std::uint8_t> multihash);
  // Errors: InvalidData (bad alphabet, not a multihash, a CID of another codec).
  [[nodiscard]] static NetResult<PeerId> parse(std::string_view text);

  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] std::string to_base58() const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  // The bytes' order (byte by byte, then the shorter first), through memcmp: peer ids key the
  // budgets' maps, looked up several times for every request and answer, and ids of the same
  // key type share their first bytes.
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) {
    const std::size_t common = std::min(a.bytes_.size(), b.bytes_.size());
    if (common > 0) {
      if (const int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), common); c != 0)
        return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.bytes_.size() <=> b.bytes_.size();
  }

 private:
  explicit PeerId(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kitewharf::net

template <>
struct std::hash<kitewharf::net::PeerId> {
  std::size_t operator()(const kitewharf::net::PeerId& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (const auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
