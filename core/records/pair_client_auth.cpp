/*
 * Writes the joiner's authentication payload as a CBOR map, driven by its record table.
 */
#include "core/records/pair_client_auth.h"

namespace kitewharf::records {

void write_pair_client_auth_payload_cbor(CborWriter& writer, const PairClientAuthPayload& payload) {
  write_cbor_record(writer, kPairClientAuthPayloadRecord, payload);
}

}  // namespace kitewharf::records
