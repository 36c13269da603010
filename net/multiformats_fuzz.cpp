// libFuzzer target: the multiformat readers a peer's bytes or text reach — varints,
// multiaddrs (binary and text), peer ids (binary and text) and key protobufs. Whatever
// parses must print and re-parse to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "net/identity.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"
#include "net/varint.h"

using namespace kitewharf::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_uvarint(bytes);
  (void)Ed25519PublicKey::from_protobuf(bytes);
  if (auto m = Multiaddr::from_bytes(bytes)) {
    auto again = Multiaddr::parse(m->to_string());
    if (!again || *again != *m) std::abort();
  }
  if (auto m = Multiaddr::parse(text)) {
    auto again = Multiaddr::from_bytes(m->to_bytes());
    if (!again || *again != *m) std::abort();
  }
  if (auto id = PeerId::from_bytes(bytes)) {
    auto again = PeerId::parse(id->to_base58());
    if (!again || *again != *id) std::abort();
  }
  (void)PeerId::parse(text);
  return 0;
}
