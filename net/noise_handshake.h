#pragma once
// The libp2p Noise handshake (protocol id "/noise"): Noise_XX_25519_ChaChaPoly_SHA256 with an
// empty prologue, authenticated by the peers' libp2p identity keys. Sans-I/O: the caller moves
// the framed messages; this object only turns bytes into bytes.
//
// Design
// ------
// XX pattern and what this object does at each step:
//
//     initiator                                   responder
//     write_message() 1:  -> e                   read_message(m1)   (payload ignored)
//     read_message(m2):   <- e, ee, s, es        write_message() 2: payload = identity
//     write_message() 3:  -> s, se               read_message(m3):  payload = identity
//
// States (`step_`): 0 → 1 → 2 → 3 = complete. A write or read out of turn fails without
// changing state; any failure leaves the object failed (`failed_`), and every later call fails
// too: a handshake is never resumed after an error.
//
// Invariants:
//  1. The Noise static key is a fresh X25519 key pair per handshake, never stored.
//  2. The identity payload (protobuf NoiseHandshakePayload: identity_key = 1, identity_sig = 2,
//     extensions = 4) signs "noise-libp2p-static-key:" || the sender's Noise static key with
//     its Ed25519 identity key. The initiator sends no extensions and no early data in
//     message 1.
//  3. A received payload is accepted only when its identity key is an Ed25519 PublicKey
//     protobuf in the exact deterministic form and the signature verifies against the static
//     key this handshake authenticated. Then `remote_peer()` is set, and, when an expected peer
//     was given (dialing a /p2p/ address), it must equal it, else PeerIdMismatch.
//  4. Every message is at most 65535 bytes; a longer input fails before any processing.
//  5. `split()` is available only when complete; it yields (send, receive) ciphers for this
//     side: the initiator sends with the first Split() cipher, the responder with the second.
//
// Secrets: ephemeral and static X25519 secrets, the chaining key and the cipher keys live in
// types that zero themselves; nothing secret is put into an error text.
// Not thread-safe: one handshake, one owner.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "net/error.h"
#include "net/identity.h"
#include "net/noise_crypto.h"
#include "net/peer_id.h"

namespace kitewharf::net {

inline constexpr std::string_view kNoiseProtocolId = "/noise";
inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kNoiseStaticKeyPrefix = "noise-libp2p-static-key:";

enum class NoiseRole { Initiator, Responder };

struct NoiseHandshakePayload {
  std::vector<std::uint8_t> identity_key;  // PublicKey protobuf
  std::vector<std::uint8_t> identity_sig;
};

// Reads a NoiseHandshakePayload protobuf; fields 1 and 2 are required and appear once;
// extensions and unknown fields are skipped. Errors: InvalidData.
[[nodiscard]] NetResult<NoiseHandshakePayload> decode_noise_payload(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::vector<std::uint8_t> encode_noise_payload(const NoiseHandshakePayload& payload);

// Checks a received payload against the Noise static key it came with and gives the peer id.
// Errors: HandshakeFailed (bad key protobuf or a signature that does not verify).
[[nodiscard]] NetResult<PeerId> verify_noise_payload(const NoiseHandshakePayload& payload,
                                                     std::span<const std::uint8_t> remote_static);

// Builds the payload bytes this side sends for its Noise static key. The default signs with
// the identity key; tests pass their own to play a dishonest peer.
using NoisePayloadBuilder =
    std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> static_key)>;

struct NoiseTransportCiphers {
  NoiseCipherState send;
  NoiseCipherState receive;
};

class NoiseHandshake {
 public:
  // `identity` must outlive the handshake.
  NoiseHandshake(NoiseRole role, const Ed25519Keypair& identity, std::optional<PeerId> expected_remote = {},
                 NoisePayloadBuilder payload_builder = {});

  [[nodiscard]] bool complete() const { return step_ == 3; }
  // True when the next step is write_message().
  [[nodiscard]] bool writes_next() const;

  // Errors: InvalidData when out of turn or after a failure.
  [[nodiscard]] NetResult<std::vector<std::uint8_t>> write_message();
  // Errors: HandshakeFailed (short or oversized message, failed decryption, bad identity
  // payload), PeerIdMismatch, InvalidData (out of turn, after a failure).
  [[nodiscard]] NetStatus read_message(std::span<const std::uint8_t> message);

  // Set once the remote identity payload was verified.
  [[nodiscard]] const std::optional<PeerId>& remote_peer() const { return remote_peer_; }
  // Only when complete(); moves the ciphers out.
  [[nodiscard]] NoiseTransportCiphers split();

 private:
  NetStatus fail(NetError error);
  NetStatus read_identity(std::span<const std::uint8_t> payload_bytes);

  NoiseRole role_;
  NoisePayloadBuilder payload_builder_;
  std::optional<PeerId> expected_remote_;
  NoiseSymmetricState symmetric_;
  X25519Keypair static_;
  std::optional<X25519Keypair> ephemeral_;
  std::array<std::uint8_t, kNoiseDhSize> remote_ephemeral_{};
  std::array<std::uint8_t, kNoiseDhSize> remote_static_{};
  std::optional<PeerId> remote_peer_;
  int step_ = 0;
  bool failed_ = false;
};

}  // namespace kitewharf::net
