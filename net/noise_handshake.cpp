/*
 * Runs a three-message key agreement that ends with two transport ciphers and a proven peer id.
 * Writes and reads alternate under a step counter, and both feed one symmetric state, so each side
 * must hash, mix and encrypt in the same order or the next decryption fails. Identity travels in
 * encrypted payloads: a builder signs the local static key, and the reader decodes the payload,
 * verifies the signature and compares the peer id with the expected one. A failure while
 * processing a message is sticky, while a call out of turn leaves the state as it was.
 */
#include "net/noise_handshake.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "net/protobuf.h"

namespace kitewharf::net {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> static_key_message(std::span<const std::uint8_t> static_key) {
  std::vector<std::uint8_t> msg(kNoiseStaticKeyPrefix.size() + static_key.size());
  // The inner copy returns the position just past the prefix, which is where the key goes: 24
  // prefix bytes, then a 32-byte key, give 56 bytes to sign.
  std::copy(static_key.begin(), static_key.end(),
            std::copy(kNoiseStaticKeyPrefix.begin(), kNoiseStaticKeyPrefix.end(), msg.begin()));
  return msg;
}

// Runs DH and MixKey, zeroing the shared secret afterwards.
NetStatus mix_dh(NoiseSymmetricState& sym, const X25519Keypair& local, std::span<const std::uint8_t> remote) {
  auto shared = local.dh(remote);
  if (!shared) return net_fail(shared.error());
  sym.mix_key(*shared);
  // A plain memset before the buffer dies could be optimized away; sodium_memzero is not.
  sodium_memzero(shared->data(), shared->size());
  return {};
}

}  // namespace

NetResult<NoiseHandshakePayload> decode_noise_payload(std::span<const std::uint8_t> bytes) {
  ProtoReader r(bytes);
  std::optional<std::vector<std::uint8_t>> key;
  std::optional<std::vector<std::uint8_t>> sig;
  while (!r.at_end()) {
    auto field = r.next();
    if (!field) return net_fail(NetErrc::InvalidData, "noise payload: " + field.error().text());
    if (field->number == 1 || field->number == 2) {
      if (field->type != ProtoWireType::LengthDelimited)
        return net_fail(NetErrc::InvalidData, "noise payload: identity field of the wrong type");
      // The optionals tell an absent field from an empty one: a zero-length key fills its slot, so
      // a second field 1 is still refused as repeated.
      auto& slot = field->number == 1 ? key : sig;
      if (slot) return net_fail(NetErrc::InvalidData, "noise payload: repeated identity field");
      slot.emplace(field->bytes.begin(), field->bytes.end());
    }
    // Extensions (4) and fields unknown to this version are skipped.
  }
  if (!key) return net_fail(NetErrc::InvalidData, "noise payload: missing identity key");
  if (!sig) return net_fail(NetErrc::InvalidData, "noise payload: missing identity signature");
  return NoiseHandshakePayload{std::move(*key), std::move(*sig)};
}

std::vector<std::uint8_t> encode_noise_payload(const NoiseHandshakePayload& payload) {
  ProtoWriter w;
  w.bytes_field(1, payload.identity_key);
  w.bytes_field(2, payload.identity_sig);
  return w.take();
}

// The signed message is rebuilt from `remote_static`, the key the handshake itself decrypted, so a
// payload copied from another handshake with a different static key does not verify.
NetResult<PeerId> verify_noise_payload(const NoiseHandshakePayload& payload,
                                       std::span<const std::uint8_t> remote_static) {
  auto key = Ed25519PublicKey::from_protobuf(payload.identity_key);
  if (!key) return net_fail(NetErrc::HandshakeFailed, "noise: remote identity key: " + key.error().text());
  if (!key->verify(static_key_message(remote_static), payload.identity_sig))
    return net_fail(NetErrc::HandshakeFailed, "noise: remote identity signature does not match its key");
  return PeerId::from_public_key(*key);
}

NoiseHandshake::NoiseHandshake(NoiseRole role, const Ed25519Keypair& identity,
                               std::optional<PeerId> expected_remote, NoisePayloadBuilder payload_builder)
    : role_(role),
      payload_builder_(std::move(payload_builder)),
      expected_remote_(std::move(expected_remote)),
      symmetric_(bytes_of(kNoiseProtocolName)),
      static_(X25519Keypair::generate()) {
  if (!payload_builder_) {
    // Captures `identity` by reference and runs only when a message is written, hence the lifetime
    // rule on the constructor.
    payload_builder_ = [&identity](std::span<const std::uint8_t> static_key) {
      const auto sig = identity.sign(static_key_message(static_key));
      return encode_noise_payload({identity.public_key().to_protobuf(), {sig.begin(), sig.end()}});
    };
  }
  // Hashing empty input still changes the handshake hash, so both sides must do it even without a
  // prologue.
  symmetric_.mix_hash({});  // empty prologue
}

bool NoiseHandshake::writes_next() const {
  // At step 3 this is false for both roles, so false alone does not mean a read is due;
  // read_message() also checks complete().
  return role_ == NoiseRole::Initiator ? (step_ == 0 || step_ == 2) : step_ == 1;
}

NetStatus NoiseHandshake::fail(NetError error) {
  failed_ = true;
  return tl::unexpected(std::move(error));
}

NetResult<std::vector<std::uint8_t>> NoiseHandshake::write_message() {
  // Returns without going through fail(), so a mistimed call does not spoil a handshake in
  // progress.
  if (failed_ || complete() || !writes_next())
    return net_fail(NetErrc::InvalidData, "noise: handshake message written out of turn");
  std::vector<std::uint8_t> out;
  NetStatus st;
  if (step_ == 0) {
    ephemeral_.emplace(X25519Keypair::generate());
    out.assign(ephemeral_->public_key().begin(), ephemeral_->public_key().end());
    symmetric_.mix_hash(ephemeral_->public_key());
    // No key has been mixed in yet, so the empty payload adds no tag and the message stays at the
    // 32 bytes of the ephemeral key.
    st = symmetric_.encrypt_and_hash({}, out);
  } else if (step_ == 1) {
    ephemeral_.emplace(X25519Keypair::generate());
    out.assign(ephemeral_->public_key().begin(), ephemeral_->public_key().end());
    symmetric_.mix_hash(ephemeral_->public_key());
    st = mix_dh(symmetric_, *ephemeral_, remote_ephemeral_);              // ee
    // Must follow ee, which supplies the first key: the static key goes out encrypted, as 32 bytes
    // plus a 16-byte tag.
    if (st) st = symmetric_.encrypt_and_hash(static_.public_key(), out);  // s
    if (st) st = mix_dh(symmetric_, static_, remote_ephemeral_);          // es
    if (st) st = symmetric_.encrypt_and_hash(payload_builder_(static_.public_key()), out);
  } else {
    st = symmetric_.encrypt_and_hash(static_.public_key(), out);  // s
    // In both es and se the writer pairs its own static key with the reader's ephemeral one, so
    // this call matches the responder's es above.
    if (st) st = mix_dh(symmetric_, static_, remote_ephemeral_);  // se
    if (st) st = symmetric_.encrypt_and_hash(payload_builder_(static_.public_key()), out);
  }
  if (!st) return net_fail(fail(st.error()).error());
  // The builder may return a payload of any length, so the limit is checked on the finished
  // message. The symmetric state has already moved on by then, so the handshake cannot be retried.
  if (out.size() > kNoiseMaxMessage)
    return net_fail(fail(NetError(NetErrc::InvalidData, "noise: payload too large")).error());
  ++step_;
  return out;
}

NetStatus NoiseHandshake::read_identity(std::span<const std::uint8_t> payload_bytes) {
  auto plain = symmetric_.decrypt_and_hash(payload_bytes);
  if (!plain) return fail(plain.error());
  auto payload = decode_noise_payload(*plain);
  // Turns the decoder's InvalidData into HandshakeFailed, since here the bad bytes came from the
  // peer; InvalidData from read_message() is left for calls out of turn.
  if (!payload) return fail(NetError(NetErrc::HandshakeFailed, "noise: " + payload.error().text()));
  auto peer = verify_noise_payload(*payload, remote_static_);
  if (!peer) return fail(peer.error());
  if (expected_remote_ && *peer != *expected_remote_)
    return fail(NetError(NetErrc::PeerIdMismatch, "noise: remote peer is " + peer->to_base58() +
                                                      ", expected " + expected_remote_->to_base58()));
  // Assigned last, so remote_peer() stays empty if any check above fails.
  remote_peer_ = std::move(*peer);
  return {};
}

NetStatus NoiseHandshake::read_message(std::span<const std::uint8_t> message) {
  if (failed_ || complete() || writes_next())
    return net_fail(NetErrc::InvalidData, "noise: handshake message read out of turn");
  if (message.size() > kNoiseMaxMessage)
    return fail(NetError(NetErrc::HandshakeFailed, "noise: message too long"));
  NetStatus st;
  if (step_ == 0) {
    // Responder reads -> e. The initiator's first payload carries nothing we use.
    if (message.size() < kNoiseDhSize)
      return fail(NetError(NetErrc::HandshakeFailed, "noise: first message too short"));
    std::memcpy(remote_ephemeral_.data(), message.data(), kNoiseDhSize);
    symmetric_.mix_hash(remote_ephemeral_);
    // The plaintext is dropped, but the call is still needed to keep the hash equal to the
    // sender's. A 32-byte message passes an empty span here.
    auto payload = symmetric_.decrypt_and_hash(message.subspan(kNoiseDhSize));
    if (!payload) return fail(payload.error());
  } else if (step_ == 1) {
    // Initiator reads <- e, ee, s, es and the responder's identity.
    constexpr std::size_t kMin = kNoiseDhSize + kNoiseDhSize + kNoiseTagSize + kNoiseTagSize;
    if (message.size() < kMin)
      return fail(NetError(NetErrc::HandshakeFailed, "noise: second message too short"));
    std::memcpy(remote_ephemeral_.data(), message.data(), kNoiseDhSize);
    symmetric_.mix_hash(remote_ephemeral_);
    st = mix_dh(symmetric_, *ephemeral_, remote_ephemeral_);  // ee
    if (!st) return fail(st.error());
    // Takes bytes 32 to 79, the encrypted static key with its tag. The minimum of 96 checked above
    // guarantees they exist and leaves at least a 16-byte tag for the payload at offset 80.
    auto rs = symmetric_.decrypt_and_hash(message.subspan(kNoiseDhSize, kNoiseDhSize + kNoiseTagSize));
    if (!rs) return fail(rs.error());
    std::memcpy(remote_static_.data(), rs->data(), kNoiseDhSize);
    st = mix_dh(symmetric_, *ephemeral_, remote_static_);  // es
    if (!st) return fail(st.error());
    st = read_identity(message.subspan(2 * kNoiseDhSize + kNoiseTagSize));
    if (!st) return st;
  } else {
    // Responder reads -> s, se and the initiator's identity.
    constexpr std::size_t kMin = kNoiseDhSize + kNoiseTagSize + kNoiseTagSize;
    if (message.size() < kMin)
      return fail(NetError(NetErrc::HandshakeFailed, "noise: third message too short"));
    auto rs = symmetric_.decrypt_and_hash(message.first(kNoiseDhSize + kNoiseTagSize));
    if (!rs) return fail(rs.error());
    std::memcpy(remote_static_.data(), rs->data(), kNoiseDhSize);
    // `ephemeral_` is set here because step 2 is reached on this side only by writing the second
    // message.
    st = mix_dh(symmetric_, *ephemeral_, remote_static_);  // se
    if (!st) return fail(st.error());
    st = read_identity(message.subspan(kNoiseDhSize + kNoiseTagSize));
    if (!st) return st;
  }
  // Reached only when the whole message was accepted, so complete() implies a verified remote
  // identity on either side.
  ++step_;
  return {};
}

NoiseTransportCiphers NoiseHandshake::split() {
  auto [c1, c2] = symmetric_.split();
  // Both sides derive the same two ciphers in the same order; the responder swaps them so that one
  // side's send is the other's receive.
  if (role_ == NoiseRole::Initiator) return {std::move(c1), std::move(c2)};
  return {std::move(c2), std::move(c1)};
}

}  // namespace kitewharf::net
