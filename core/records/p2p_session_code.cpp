/*
 * Turns a pairing session's payload into code text and back. Both directions use one field table,
 * so the map written and the map read keep the same keys and kinds. The version byte goes before
 * the map and is checked before any CBOR is read. The peer id and address stay plain text here;
 * the header's template parses them afterwards.
 */
#include "core/records/p2p_session_code.h"

#include "core/common/text.h"
#include "core/crypto/base64url.h"

namespace kitewharf::records {

void write_p2p_session_code_fields(CborWriter& writer, const P2pSessionCodePayload& payload) {
  write_cbor_record(writer, kP2pSessionCodePayloadRecord, payload);
}

CborResult<P2pSessionCodePayload> read_p2p_session_code_fields(CborReader& reader) {
  return read_cbor_record(reader, kP2pSessionCodePayloadRecord);
}

std::string encode_p2p_session_code(const Uuid& session_id, std::string_view join_token,
                                    std::string_view host_peer_id, std::string_view host_addr_hint) {
  const P2pSessionCodePayload payload{session_id, std::string(join_token), std::string(host_peer_id),
                                      std::string(host_addr_hint)};
  // The writer appends to this vector, so the version byte has to be in it first.
  std::vector<std::uint8_t> bytes{kP2pSessionCodeVersion};
  CborWriter writer(bytes);
  write_p2p_session_code_fields(writer, payload);
  return crypto::base64url_encode(bytes);
}

Result<P2pSessionCodePayload> parse_p2p_session_code_payload(std::string_view code) {
  const std::string_view trimmed = trim_unicode_whitespace(code);
  if (trimmed.empty()) return tl::unexpected(VaultError::invalid_header("p2p session code cannot be empty"));
  auto bytes = crypto::base64url_decode(trimmed);
  if (!bytes) return tl::unexpected(VaultError::serialization("p2p session code decode: " + bytes.error()));
  // Every successful decode of a non-empty text gives at least one byte.
  if ((*bytes)[0] != kP2pSessionCodeVersion) {
    return tl::unexpected(
        VaultError::invalid_header("unsupported p2p session code version: " + std::to_string((*bytes)[0])));
  }
  // Skips the version byte. A code holding only that byte leaves an empty span, which then fails
  // as a CBOR error.
  CborReader reader(std::span<const std::uint8_t>(*bytes).subspan(1));
  auto payload = read_p2p_session_code_fields(reader);
  if (!payload) return tl::unexpected(cbor_serialization_error("p2p session code cbor", payload.error()));
  // Trimming serves this test alone: " jt " passes and is returned with its spaces.
  if (trim_unicode_whitespace(payload->join_token).empty()) {
    return tl::unexpected(VaultError::invalid_header("p2p session code join token empty"));
  }
  return std::move(*payload);
}

}  // namespace kitewharf::records
