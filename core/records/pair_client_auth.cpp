#include "core/records/pair_client_auth.h"

namespace kitewharf::records {

void write_pair_client_auth_payload_cbor(CborWriter& writer, const PairClientAuthPayload& payload) {
  writer.map_header(5);
  writer.key("client_spake_msg_b64");
  writer.text(payload.client_spake_msg_b64);
  writer.key("device_id");
  writer.uuid(payload.device_id);
  writer.key("exchange_key_b64");
  writer.text(payload.exchange_key_b64);
  writer.key("signing_key_b64");
  writer.text(payload.signing_key_b64);
  writer.key("proof_signature_b64");
  writer.text(payload.proof_signature_b64);
}

}  // namespace kitewharf::records
