/*
 * Turns sync messages into CBOR and back, and converts lists of operations to and from separately
 * encoded elements. The message functions hold no format rules: writer and readers of a message
 * share one field table from the header, so a format change belongs there.
 */
#include "core/records/sync_messages.h"

#include <utility>

namespace kitewharf::records {

SyncResponse vault_mismatch_response(const Uuid& responder_device_id) {
  SyncResponse response;
  response.device_id = responder_device_id;
  response.accepted = false;
  // A string_view does not convert to std::string implicitly, so the copy is spelled out.
  response.error = std::string(kVaultIdMismatch);
  return response;
}

std::vector<std::uint8_t> write_sync_request(const SyncRequest& request) {
  return encode_cbor_record(kSyncRequestRecord, request);
}

std::vector<std::uint8_t> write_sync_response(const SyncResponse& response) {
  return encode_cbor_record(kSyncResponseRecord, response);
}

CborResult<SyncRequest> read_sync_request_fields(CborReader& reader) {
  return read_cbor_record(reader, kSyncRequestRecord);
}

CborResult<SyncResponse> read_sync_response_fields(CborReader& reader) {
  return read_cbor_record(reader, kSyncResponseRecord);
}

CborResult<SyncRequest> decode_sync_request(std::span<const std::uint8_t> bytes) {
  return decode_cbor_record(bytes, kSyncRequestRecord);
}

CborResult<SyncResponse> decode_sync_response(std::span<const std::uint8_t> bytes) {
  return decode_cbor_record(bytes, kSyncResponseRecord);
}

ByteList encode_sync_ops(std::span<const Operation> ops) {
  ByteList out;
  out.reserve(ops.size());
  for (const Operation& op : ops) out.push_back(encode_operation(op));
  return out;
}

SyncTextResult<std::vector<Operation>> decode_sync_ops(const ByteList& ops) {
  std::vector<Operation> out;
  out.reserve(ops.size());
  for (const auto& bytes : ops) {
    auto op = decode_operation(bytes);
    // Returning here discards the operations already decoded, so a caller never applies part of a
    // list.
    if (!op) return tl::unexpected<std::string>("op deserialize: " + op.error().to_string());
    out.push_back(std::move(*op));
  }
  return out;
}

}  // namespace kitewharf::records
