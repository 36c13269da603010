#pragma once
// The joining device's authentication in a pairing session, in its CBOR form.
//
// `PairClientAuthPayload` is carried in the "submit_client_auth" pairing frame and in the
// host's "client_auth_poll" reply. The base64url texts are carried unchanged: the writer
// never decodes or checks them. Plain value type; holds public keys and a signature only
// (no secrets).

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/uuid.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"

namespace kitewharf::records {

struct PairClientAuthPayload {
  std::string client_spake_msg_b64;  // the joiner's SPAKE2 message
  Uuid device_id;                    // the id the joining device chose for itself
  std::string exchange_key_b64;      // the joiner's new X25519 public key
  std::string signing_key_b64;       // the joiner's new Ed25519 public key
  std::string proof_signature_b64;   // signature of the host's challenge under the new key

  friend bool operator==(const PairClientAuthPayload&, const PairClientAuthPayload&) = default;
};

// The payload's table (cbor_record.h), read from a value tree: by the pairing frames, which
// buffer the whole frame first.
inline constexpr auto kPairClientAuthPayloadRecord = cbor_record(
    "PairClientAuthPayload",
    cbor_field<&PairClientAuthPayload::client_spake_msg_b64, cbor_tree_kind::Text>("client_spake_msg_b64"),
    cbor_field<&PairClientAuthPayload::device_id, cbor_tree_kind::Id>("device_id"),
    cbor_field<&PairClientAuthPayload::exchange_key_b64, cbor_tree_kind::Text>("exchange_key_b64"),
    cbor_field<&PairClientAuthPayload::signing_key_b64, cbor_tree_kind::Text>("signing_key_b64"),
    cbor_field<&PairClientAuthPayload::proof_signature_b64, cbor_tree_kind::Text>("proof_signature_b64"));

// Appends the payload as a CBOR map of exactly five entries (definite length, shortest
// heads), text keys in this order: "client_spake_msg_b64", "device_id" (16-byte byte
// string), "exchange_key_b64", "signing_key_b64", "proof_signature_b64". Cannot fail.
void write_pair_client_auth_payload_cbor(CborWriter& writer, const PairClientAuthPayload& payload);

}  // namespace kitewharf::records
