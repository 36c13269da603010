/*
 * Signs and checks the statement that ties a sync request to one connection, and recognises
 * requests this program sent itself. Signer and checker build the signed bytes with the same
 * function, and each hashes the version vector of the request it holds. Recognition works on a
 * digest of the whole request, contact field included, so a request has to be signed before it is
 * noted. The digests live in the vault, which the caller therefore serialises.
 */
#include "core/vault_sync/contact.h"

#include <algorithm>
#include <array>

#include "core/crypto/blake3.h"
#include "core/crypto/labels.h"
#include "core/crypto/sign.h"
#include "core/records/cbor_record.h"

namespace kitewharf::vault_sync {
namespace {

struct ContactStatement {
  Uuid vault_id{};
  Uuid device_id{};
  std::vector<std::uint8_t> from_peer;
  std::vector<std::uint8_t> to_peer;
  std::vector<std::uint8_t> version_vector_hash;
  std::vector<std::uint8_t> signature;
};

// One table serves both encoding and decoding, so the two cannot drift apart. It covers the
// signature, which the signed bytes written below leave out.
constexpr auto kContactStatementRecord = records::cbor_record(
    "ContactStatement", records::cbor_field<&ContactStatement::vault_id, records::cbor_kind::Id>("vault_id"),
    records::cbor_field<&ContactStatement::device_id, records::cbor_kind::Id>("device_id"),
    records::cbor_field<&ContactStatement::from_peer, records::cbor_kind::ByteVector>("from_peer"),
    records::cbor_field<&ContactStatement::to_peer, records::cbor_kind::ByteVector>("to_peer"),
    records::cbor_field<&ContactStatement::version_vector_hash, records::cbor_kind::ByteVector>(
        "version_vector_hash"),
    records::cbor_field<&ContactStatement::signature, records::cbor_kind::ByteString>("signature"));

// The bytes both sides must reproduce exactly. Changing the label, the key order or the entry
// count makes signatures from devices running the earlier form fail to verify.
std::vector<std::uint8_t> signing_message(const ContactStatement& s) {
  const auto label = crypto::label_bytes(crypto::kContactSigningLabel);
  std::vector<std::uint8_t> out(label.begin(), label.end());
  records::CborWriter writer(out);
  writer.map_header(5);
  writer.key("vault_id");
  writer.uuid(s.vault_id);
  writer.key("device_id");
  writer.uuid(s.device_id);
  writer.key("from_peer");
  writer.bytes(s.from_peer);
  writer.key("to_peer");
  writer.bytes(s.to_peer);
  writer.key("version_vector_hash");
  writer.bytes(s.version_vector_hash);
  return out;
}

std::vector<std::uint8_t> vector_hash(std::span<const std::uint8_t> version_vector) {
  const crypto::Blake3Digest digest = crypto::blake3_hash(version_vector);
  return {digest.begin(), digest.end()};
}

// A digest of every field of `request`: each byte field after its length, each list after its
// count, each optional after whether it is present.
crypto::Blake3Digest request_digest(const records::SyncRequest& request) {
  // The digest is compared only with others made by this program run, so its layout is not a wire
  // format. Each field must still be added here, or two requests differing in that field alone
  // would count as the same.
  crypto::Blake3Hasher hasher;
  const auto add_number = [&](std::uint64_t n) {
    std::array<std::uint8_t, 8> bytes{};
    // Lowest byte first, whatever the machine's byte order: 258 gives 2, 1, then six zeros.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    hasher.update(bytes);
  };
  const auto add = [&](std::span<const std::uint8_t> bytes) {
    // The length keeps neighbouring items apart: without it the lists {ab, c} and {a, bc} would
    // feed the hasher the same bytes.
    add_number(bytes.size());
    hasher.update(bytes);
  };
  const auto add_list = [&](const records::ByteList& list) {
    add_number(list.size());
    for (const auto& item : list) add(item);
  };
  const auto add_optional = [&](const std::optional<std::vector<std::uint8_t>>& field) {
    // An absent field adds 0, while a present but empty one adds 1 and then length 0, so the two
    // differ.
    add_number(field ? 1 : 0);
    if (field) add(*field);
  };
  add(request.vault_id.bytes);
  add(request.device_id.bytes);
  add(request.version_vector);
  add_list(request.ops);
  add_optional(request.snapshot);
  // The flag separates a missing cursor (0, 0) from a cursor at position 0 (1, 0).
  add_number(request.checkpoint_cursor ? 1 : 0);
  add_number(request.checkpoint_cursor.value_or(0));
  add_optional(request.checkpoint_tip);
  add_list(request.checkpoints);
  add_number(request.checkpoints_has_more ? 1 : 0);
  add_list(request.approvals);
  add_list(request.audits);
  add_optional(request.contact);
  return hasher.finalize();
}

}  // namespace

void note_own_request(vault::Vault& vault, const records::SyncRequest& request) {
  // Dropping the oldest before adding keeps the queue at kOwnRequestsKept or fewer. Repeats are
  // not merged: a request noted twice takes two places.
  if (vault.own_requests.size() >= kOwnRequestsKept) vault.own_requests.pop_front();
  vault.own_requests.push_back(request_digest(request));
}

bool is_own_request(const vault::Vault& vault, const records::SyncRequest& request) {
  const crypto::Blake3Digest digest = request_digest(request);
  return std::find(vault.own_requests.begin(), vault.own_requests.end(), digest) != vault.own_requests.end();
}

void sign_contact(const vault::Vault& vault, records::SyncRequest& request, const ConnectionEnds& ends) {
  ContactStatement s;
  s.vault_id = vault.header.vault_id;
  // Taken from the request because the receiver compares the statement with the request's own
  // device id.
  s.device_id = request.device_id;
  s.from_peer = ends.local;
  s.to_peer = ends.remote;
  s.version_vector_hash = vector_hash(request.version_vector);
  const crypto::Ed25519Signature signature = crypto::ed25519_sign(vault.signing_key, signing_message(s));
  s.signature.assign(signature.begin(), signature.end());
  request.contact = records::encode_cbor_record(kContactStatementRecord, s);
}

bool contact_holds(const records::SyncRequest& request, const Uuid& vault_id,
                   std::span<const std::uint8_t> device_key, const ConnectionEnds& ends) {
  if (!request.contact) return false;
  auto s = records::decode_cbor_record(*request.contact, kContactStatementRecord);
  if (!s) return false;
  if (s->vault_id != vault_id || s->device_id != request.device_id) return false;
  // The ends are crossed because each side sees itself as local. If A sends to B, the statement
  // says from A to B, while B holds local B and remote A.
  if (s->from_peer != ends.remote || s->to_peer != ends.local) return false;
  if (s->version_vector_hash != vector_hash(request.version_vector)) return false;
  // An Ed25519 signature is 64 bytes and a public key 32; other lengths are turned down before
  // verification is tried.
  if (s->signature.size() != 64 || device_key.size() != 32) return false;
  return crypto::ed25519_verify(device_key, signing_message(*s), s->signature).has_value();
}

}  // namespace kitewharf::vault_sync
