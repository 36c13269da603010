#pragma once
// The contact statement: a device's signature that binds one sync request to the connection
// it travels on, so that a request captured on one connection is worthless on any other.
//
// A peer-to-peer connection's handshake proves each side's peer id (the Noise handshake signs
// the static key under the identity key); the statement says which device of which vault
// speaks on it, naming both peer ids:
//
//   ContactStatement (the request's `contact` field, CBOR, keys in this order):
//     vault_id             16-byte byte string   the vault the device belongs to
//     device_id            16-byte byte string   the signing device (the request's device_id)
//     from_peer            byte vector           the sender's peer id (its multihash bytes)
//     to_peer              byte vector           the peer id it speaks to
//     version_vector_hash  byte vector           BLAKE3 of the request's version_vector bytes
//     signature            byte string (64)      Ed25519 by the device's signing key
//   signed message: kContactSigningLabel, then the CBOR map of the first five entries in this
//   order (ids and hash as byte strings).
//
// The sender signs a fresh statement for every request, after the request is complete. The
// receiver accepts it only when it decodes, names its own vault and the request's device,
// names the connection's remote peer id as `from_peer` and its own as `to_peer`, matches the
// request's version vector, and its signature verifies under the device's key. Nothing in it
// is secret; a request without it is refused by the responder (exchange.h).
//
// Pure functions; thread-safe. Secrets: the signing key is used, never copied.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/uuid.h"
#include "core/records/sync_messages.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

// The two peer ids of one connection, each the bytes of its multihash, seen from one side.
struct ConnectionEnds {
  std::vector<std::uint8_t> local;   // this side's peer id
  std::vector<std::uint8_t> remote;  // the other side's, as the connection's handshake proved it
  [[nodiscard]] ConnectionEnds seen_from_remote() const { return {remote, local}; }
};

// Signs `request`'s statement with this device's key for the connection `ends` (from
// ends.local to ends.remote) and sets `request.contact`. Call once the request is complete;
// changing its version vector afterwards voids the statement. Cannot fail.
void sign_contact(const vault::Vault& vault, records::SyncRequest& request, const ConnectionEnds& ends);

// Whether `request.contact` holds by the rules at the top for a request received by the vault
// `vault_id` over the connection `ends` (ends.local this side), signed by `device_key`.
[[nodiscard]] bool contact_holds(const records::SyncRequest& request, const Uuid& vault_id,
                                 std::span<const std::uint8_t> device_key, const ConnectionEnds& ends);

// How many of this program's own requests `note_own_request` keeps; past that the oldest go.
inline constexpr std::size_t kOwnRequestsKept = 64;

// Notes `request`, complete and signed (sign_contact), as one this program sent, in
// `vault.own_requests`. Copies of one device's folder sign as one device: a request of this
// device's id is another copy's unless it is one of these.
void note_own_request(vault::Vault& vault, const records::SyncRequest& request);
// Whether `request` is one `note_own_request` noted. A copy's request equal to one of ours in
// every byte (the same vector, tip and operations) is taken for ours: it shows nothing new.
[[nodiscard]] bool is_own_request(const vault::Vault& vault, const records::SyncRequest& request);

}  // namespace kitewharf::vault_sync
