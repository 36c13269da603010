/*
 * Ties the pairing bundle and its snapshot to CBOR: the encoders append to the caller's buffer
 * through a fresh writer, and bundle writing and both reading functions share
 * kPairingBundleRecord, so they cannot disagree on fields.
 */
#include "core/records/pairing_bundle.h"

namespace kitewharf::records {

void encode_pairing_snapshot(const Snapshot& snapshot, std::vector<std::uint8_t>& out) {
  CborWriter writer(out);
  write_snapshot_cbor(writer, snapshot);
}

void encode_pairing_bundle(const PairingBundle& bundle, std::vector<std::uint8_t>& out) {
  CborWriter writer(out);
  write_cbor_record(writer, kPairingBundleRecord, bundle);
}

CborResult<PairingBundle> read_pairing_bundle_fields(CborReader& reader) {
  return read_cbor_record(reader, kPairingBundleRecord);
}

CborResult<PairingBundle> decode_pairing_bundle(std::span<const std::uint8_t> bytes) {
  return decode_cbor_record(bytes, kPairingBundleRecord);
}

}  // namespace kitewharf::records
