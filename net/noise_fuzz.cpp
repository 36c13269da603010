// libFuzzer target: the Noise message readers. The input is read (1) as a handshake payload
// protobuf with its identity key, (2) as a stream of framed transport messages in chunks
// (every message must fail authentication or decrypt; nothing may be handed out unchecked),
// and (3) as the initiator's first and third handshake messages to a responder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/identity.h"
#include "net/noise_channel.h"
#include "net/noise_handshake.h"

using namespace kitewharf::net;

namespace {

const Ed25519Keypair& identity() {
  static const Ed25519Keypair kp = Ed25519Keypair::from_seed(std::array<std::uint8_t, 32>{7});
  return kp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  if (auto payload = decode_noise_payload(in)) {
    (void)Ed25519PublicKey::from_protobuf(payload->identity_key);
    (void)verify_noise_payload(*payload, in.first(std::min<std::size_t>(32, in.size())));
  }

  NoiseCipherState receive;
  receive.initialize_key(NoiseKey{1, 2, 3});
  NoiseMessageReader reader(std::move(receive));
  const std::size_t chunk = size > 0 ? 1 + data[0] : 1;
  for (std::size_t at = 0; at < size; at += chunk) {
    const std::size_t n = std::min(chunk, size - at);
    auto space = reader.prepare();
    if (space.size() < n) std::abort();  // the buffer always has room for the next bytes
    std::copy_n(data + at, n, space.begin());
    reader.commit(n);
    bool failed = false;
    for (;;) {
      auto msg = reader.next();
      if (!msg) {
        failed = true;
        break;
      }
      if (!*msg) break;
      std::abort();  // a random message cannot pass authentication
    }
    if (failed) break;
  }

  NoiseHandshake responder(NoiseRole::Responder, identity());
  const std::size_t split = size > 0 ? data[size - 1] % (size + 1) : 0;
  if (responder.read_message(in.first(split))) {
    if (responder.write_message()) (void)responder.read_message(in.subspan(split));
  }
  return 0;
}
