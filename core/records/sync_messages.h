#pragma once
// The two messages of one peer-to-peer sync exchange: the initiator's `SyncRequest` and the
// responder's `SyncResponse`, with their CBOR forms. core/sync/sync_codec.h frames them on a
// stream.
//
// Everything a message carries beyond the ids, the cursor and the flags is an opaque byte
// vector holding a record that is already encoded (a version vector, operations, a snapshot,
// checkpoints) or the UTF-8 bytes of a signed JSON envelope; the messages never nest those
// records as maps, and nothing here looks inside them.
//
// SyncRequest, keys in this order:
//   vault_id              16-byte byte string          always
//   device_id             16-byte byte string          always
//   version_vector        byte vector                  always
//   ops                   list of byte vectors         always (an empty list as 0x80)
//   snapshot              byte vector                  left out when absent
//   checkpoint_cursor     unsigned                     left out when absent
//   checkpoint_tip        byte vector                  left out when absent
//   checkpoints           list of byte vectors         left out when empty
//   checkpoints_has_more  boolean                      always
//   approvals, audits     list of byte vectors         left out when empty
//   contact               byte vector                  left out when absent
// (5 to 12 entries.) `contact` holds the sender's signed statement that binds the request to
// the connection it travels on (core/vault_sync/contact.h); a reader that does not know the
// key skips it, and a request without it still reads.
// SyncResponse, keys in this order: device_id, version_vector, ops (always), snapshot,
// checkpoint_cursor, checkpoint_tip (left out when absent), checkpoints (left out when empty),
// checkpoints_has_more (always), approvals, audits (left out when empty), accepted (always),
// error (always: the text, or null when absent). (6 to 12 entries.)
// A byte vector is an array of one unsigned integer per byte, never a CBOR byte string: the
// byte 0x2A is 0x18 0x2A, the byte 0x05 is 0x05.
//
// Reading (`read_sync_request_fields` / `read_sync_response_fields`) follows the common record
// rules (cbor_record.h): keys in any order, as text or bytes, unknown keys skipped, a repeated
// key "duplicate field `{}`". Required: request vault_id, device_id, version_vector, ops;
// response device_id, version_vector, ops, accepted; the first absent one in that order fails
// with "missing field `{}`". Missing options are absent (also null or undefined under the key),
// missing lists empty, a missing checkpoints_has_more false. A byte vector or list element
// also reads from a byte string.
//
// Values are plain and copyable: their blobs are signed ciphertext, public records and
// envelopes, never plaintext. Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/common/uuid.h"
#include "core/records/cbor_reader.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"
#include "core/records/operation_record.h"

namespace kitewharf::records {

using ByteList = std::vector<std::vector<std::uint8_t>>;

struct SyncRequest {
  Uuid vault_id{};                                          // the sender's vault
  Uuid device_id{};                                         // the sender's device
  std::vector<std::uint8_t> version_vector;                 // an encoded VersionVector
  ByteList ops;                                             // encoded Operations
  std::optional<std::vector<std::uint8_t>> snapshot;        // an encoded Snapshot
  std::optional<std::uint64_t> checkpoint_cursor;           // newest receiver checkpoint time held
  std::optional<std::vector<std::uint8_t>> checkpoint_tip;  // the sender's newest Checkpoint
  ByteList checkpoints;                                     // one page of encoded Checkpoints
  bool checkpoints_has_more = false;
  ByteList approvals;                                // SignedApprovalEnvelope JSON texts as UTF-8 bytes
  ByteList audits;                                   // SignedAuditEnvelope JSON texts as UTF-8 bytes
  std::optional<std::vector<std::uint8_t>> contact;  // an encoded ContactStatement
  friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};

struct SyncResponse {
  Uuid device_id{};                          // the responder's device
  std::vector<std::uint8_t> version_vector;  // an encoded VersionVector
  ByteList ops;                              // encoded Operations the requester lacks
  std::optional<std::vector<std::uint8_t>> snapshot;
  std::optional<std::uint64_t> checkpoint_cursor;
  std::optional<std::vector<std::uint8_t>> checkpoint_tip;
  ByteList checkpoints;
  bool checkpoints_has_more = false;
  ByteList approvals;
  ByteList audits;
  bool accepted = false;             // true when the responder processed the request
  std::optional<std::string> error;  // why the request was refused
  friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

using ByteListKind = cbor_kind::List<cbor_kind::ByteVector>;

inline constexpr auto kSyncRequestRecord = cbor_record(
    "SyncRequest", cbor_field<&SyncRequest::vault_id, cbor_kind::Id>("vault_id"),
    cbor_field<&SyncRequest::device_id, cbor_kind::Id>("device_id"),
    cbor_field<&SyncRequest::version_vector, cbor_kind::ByteVector>("version_vector"),
    cbor_field<&SyncRequest::ops, ByteListKind>("ops"),
    cbor_optional<&SyncRequest::snapshot, cbor_kind::ByteVector>("snapshot", CborWrite::OmitWhenAbsent),
    cbor_optional<&SyncRequest::checkpoint_cursor, cbor_kind::U64>("checkpoint_cursor",
                                                                   CborWrite::OmitWhenAbsent),
    cbor_optional<&SyncRequest::checkpoint_tip, cbor_kind::ByteVector>("checkpoint_tip",
                                                                       CborWrite::OmitWhenAbsent),
    cbor_field<&SyncRequest::checkpoints, ByteListKind>("checkpoints", Presence::Defaulted,
                                                        CborWrite::OmitWhenEmpty),
    cbor_field<&SyncRequest::checkpoints_has_more, cbor_kind::Bool>("checkpoints_has_more",
                                                                    Presence::Defaulted),
    cbor_field<&SyncRequest::approvals, ByteListKind>("approvals", Presence::Defaulted,
                                                      CborWrite::OmitWhenEmpty),
    cbor_field<&SyncRequest::audits, ByteListKind>("audits", Presence::Defaulted, CborWrite::OmitWhenEmpty),
    cbor_optional<&SyncRequest::contact, cbor_kind::ByteVector>("contact", CborWrite::OmitWhenAbsent));

inline constexpr auto kSyncResponseRecord = cbor_record(
    "SyncResponse", cbor_field<&SyncResponse::device_id, cbor_kind::Id>("device_id"),
    cbor_field<&SyncResponse::version_vector, cbor_kind::ByteVector>("version_vector"),
    cbor_field<&SyncResponse::ops, ByteListKind>("ops"),
    cbor_optional<&SyncResponse::snapshot, cbor_kind::ByteVector>("snapshot", CborWrite::OmitWhenAbsent),
    cbor_optional<&SyncResponse::checkpoint_cursor, cbor_kind::U64>("checkpoint_cursor",
                                                                    CborWrite::OmitWhenAbsent),
    cbor_optional<&SyncResponse::checkpoint_tip, cbor_kind::ByteVector>("checkpoint_tip",
                                                                        CborWrite::OmitWhenAbsent),
    cbor_field<&SyncResponse::checkpoints, ByteListKind>("checkpoints", Presence::Defaulted,
                                                         CborWrite::OmitWhenEmpty),
    cbor_field<&SyncResponse::checkpoints_has_more, cbor_kind::Bool>("checkpoints_has_more",
                                                                     Presence::Defaulted),
    cbor_field<&SyncResponse::approvals, ByteListKind>("approvals", Presence::Defaulted,
                                                       CborWrite::OmitWhenEmpty),
    cbor_field<&SyncResponse::audits, ByteListKind>("audits", Presence::Defaulted, CborWrite::OmitWhenEmpty),
    cbor_field<&SyncResponse::accepted, cbor_kind::Bool>("accepted"),
    cbor_optional<&SyncResponse::error, cbor_kind::Text>("error", CborWrite::NullWhenAbsent));

// The error of a responder whose vault id differs from the request's.
inline constexpr std::string_view kVaultIdMismatch = "vault ID mismatch";

// The refusal of a request from another vault: `accepted` false, `error` "vault ID
// mismatch", the responder's `device_id`, an empty `version_vector` and nothing else.
[[nodiscard]] SyncResponse vault_mismatch_response(const Uuid& responder_device_id);

// The message's map as a fresh byte buffer. Cannot fail.
[[nodiscard]] std::vector<std::uint8_t> write_sync_request(const SyncRequest& request);
[[nodiscard]] std::vector<std::uint8_t> write_sync_response(const SyncResponse& response);

// Reads one message map at the reader's position (rules at the top); the reader's error.
[[nodiscard]] CborResult<SyncRequest> read_sync_request_fields(CborReader& reader);
[[nodiscard]] CborResult<SyncResponse> read_sync_response_fields(CborReader& reader);
// Decodes the first item of `bytes` with a fresh reader (later bytes ignored).
[[nodiscard]] CborResult<SyncRequest> decode_sync_request(std::span<const std::uint8_t> bytes);
[[nodiscard]] CborResult<SyncResponse> decode_sync_response(std::span<const std::uint8_t> bytes);

// A list conversion's failure is one text, which the exchange step reports as it is.
template <class T>
using SyncTextResult = tl::expected<T, std::string>;

// Each operation, in order, as its own encoded Operation (the `ops` of a message). Cannot
// fail: the encoder writes into memory.
[[nodiscard]] ByteList encode_sync_ops(std::span<const Operation> ops);
// Each element decoded on its own as one Operation with a fresh reader (bytes after the
// record inside an element are ignored), in order. The first element that fails ends the
// conversion with "op deserialize: {reader's error}" and no operations are returned.
[[nodiscard]] SyncTextResult<std::vector<Operation>> decode_sync_ops(const ByteList& ops);

}  // namespace kitewharf::records
