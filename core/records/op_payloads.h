#pragma once
// The JSON payloads of three operation types, and where each rides in its operation:
//   DeviceAuth     DeviceAuthPayload            sealed (vault key, empty associated data) in
//                                               `encrypted_delta`; `entry_id` = its device_id
//   RekeyComplete  RekeyCompleteFieldPayload    the JSON text is the `field_key`
//                                               (a bare decimal `field_key` is the older
//                                               epoch-only form, see legacy_rekey_epoch)
//   DeleteReview   DeleteReviewDecisionPayload  the JSON text is the `field_key`; `entry_id`
//                                               = its entry_id
//   DeviceRevoke   DeviceRevokePayload          the JSON text is the `field_key`; `entry_id`
//                                               = the revoked device
//
// Written form (fixed byte for byte): one compact JSON object (no white space), every key
// written, in declaration order; UUIDs as 36-character hyphenated lower-case text; byte
// fields as "[" decimal values 0..255 joined by "," "]" ("[]" when empty); integers as
// unsigned decimal; `decision` as "approve" or "reject".
//   DeviceAuthPayload            device_id, exchange_key, signing_key, last_seen
//   RekeyCompleteFieldPayload    rekey_epoch, wrapped_new_vault_key, recovery_wrapped_vk
//   DeleteReviewDecisionPayload  source_tracking_id, entry_id, decision, decided_at_ms,
//                                decided_by_device
//   DeviceRevokePayload          cutoff_seq, then cutoff_ops only when not empty
//
// Reading (the strict JSON record reader, json_record_reader.h, nesting limit 127): keys in
// any order, unknown keys skipped, a repeated key or a missing required key fails naming it;
// the record may also be an array of its values in declaration order (a trailing
// `last_seen` may be left off); only white space may follow. UUIDs in any text form; byte
// fields as arrays of 0..255 or as a string taken as its UTF-8 bytes; integers unsigned
// 64-bit without sign, fraction or exponent. `last_seen` may be null or missing (absent).
// `decision`: the string "approve" or "reject" (case-sensitive), or an object with exactly
// that one key whose value is null. The readers test form only (not key lengths, not whether
// ids match the operation): that is the operation handlers' job, which also word the errors
// their callers show.
//
// Pure functions; thread-safe. Secrets: none of these payloads holds a secret in clear (the
// re-key payload carries wrapped keys only); the DeviceAuth text is sealed by its writer's
// caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/uuid.h"
#include "core/records/json_record_reader.h"

namespace kitewharf::records {

struct DeviceAuthPayload {
  Uuid device_id{};
  std::vector<std::uint8_t> exchange_key;  // X25519 public key, 32 bytes when written
  std::vector<std::uint8_t> signing_key;   // Ed25519 public key, 32 bytes when written
  std::optional<std::uint64_t> last_seen;  // wall time (ms) of the operation's stamp

  friend bool operator==(const DeviceAuthPayload&, const DeviceAuthPayload&) = default;
};

struct RekeyCompleteFieldPayload {
  std::uint64_t rekey_epoch = 0;
  std::vector<std::uint8_t> wrapped_new_vault_key;  // new key sealed under the current one
  std::vector<std::uint8_t> recovery_wrapped_vk;    // new key wrapped for the recovery key

  friend bool operator==(const RekeyCompleteFieldPayload&, const RekeyCompleteFieldPayload&) = default;
};

enum class DeleteReviewDecision : std::uint8_t { Approve, Reject };

struct DeleteReviewDecisionPayload {
  Uuid source_tracking_id{};  // tracking id of the held deletion
  Uuid entry_id{};            // the entry it targets
  DeleteReviewDecision decision = DeleteReviewDecision::Approve;
  std::uint64_t decided_at_ms = 0;  // wall time of the DeleteReview operation's stamp
  Uuid decided_by_device{};

  friend bool operator==(const DeleteReviewDecisionPayload&, const DeleteReviewDecisionPayload&) = default;
};

// The cut-off of a revocation: the highest sequence number of the revoked device that the
// revoking device had accepted, and what it accepted up there: `cutoff_ops` is lower-case hex
// of one 16-byte fingerprint per operation seq 1, 2, ... (core/sync/revocation.h, R12); empty
// when the revoking device states none (it is then left out of the written form).
struct DeviceRevokePayload {
  std::uint64_t cutoff_seq = 0;
  std::optional<std::string> cutoff_ops;

  friend bool operator==(const DeviceRevokePayload&, const DeviceRevokePayload&) = default;
};

// "approve" / "reject".
[[nodiscard]] std::string_view delete_review_decision_name(DeleteReviewDecision decision);

// ---- Writers: the compact JSON text ------------------------------------------------------
// A present `last_seen` is written as a number, an absent one as null (the authorizing step
// always fills it).
[[nodiscard]] std::string write_device_auth_payload(const DeviceAuthPayload& payload);
[[nodiscard]] std::string write_rekey_complete_payload(const RekeyCompleteFieldPayload& payload);
[[nodiscard]] std::string write_delete_review_payload(const DeleteReviewDecisionPayload& payload);
[[nodiscard]] std::string write_device_revoke_payload(const DeviceRevokePayload& payload);

// ---- Readers ---------------------------------------------------------------------------------
[[nodiscard]] JsonResult<DeviceAuthPayload> read_device_auth_payload(std::string_view text);
[[nodiscard]] JsonResult<RekeyCompleteFieldPayload> read_rekey_complete_payload(std::string_view text);
[[nodiscard]] JsonResult<DeleteReviewDecisionPayload> read_delete_review_payload(std::string_view text);
[[nodiscard]] JsonResult<DeviceRevokePayload> read_device_revoke_payload(std::string_view text);

// The epoch of a `RekeyComplete` field key in the older form: an optional "+" then ASCII
// digits only, within 64 bits. Any other text (to be read as a RekeyCompleteFieldPayload)
// gives none.
[[nodiscard]] std::optional<std::uint64_t> legacy_rekey_epoch(std::string_view field_key);

}  // namespace kitewharf::records
