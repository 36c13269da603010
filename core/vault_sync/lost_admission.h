#pragma once
// A joined device whose admission the vault took back, told so peer to peer.
//
// A device J that joined by pairing owes its admission to the DeviceAuth its host H signed.
// Once H is revoked with a cut-off below that DeviceAuth, every device takes the admission
// back (core/sync/revocation.h, R7) and refuses J's requests: J is nobody to them, so no
// device hands it the revocation, and its status could never say why. Over the relay J reads
// the revocation like any operation; peer to peer the refusal of its request brings it:
//
//   The refusing device (`taken_back_admission_revocation`), for a request it refuses as not
//   authorized. What the request carries is a claim; it only says where to look: a DeviceAuth
//   for the requester among its operations, signed by a device that is revoked here with a
//   cut-off below that operation, which verifies under that device's stored key and whose
//   payload opens under this vault's keys and names the requester. The request's contact
//   statement must verify under the signing key that payload names, for this very connection
//   (contact.h): the requester has shown on it that it holds the key the taken-back admission
//   named, which only the device that was handed the vault's keys with it holds. Then the
//   refusal carries one operation: the logged DeviceRevoke of that signer by an active device
//   of this vault whose effective cut-off (R17) is lowest and below the admission. Nothing else
//   of the vault goes (no entry, no other operation, no vector); any other request gets the
//   plain refusal.
//
//   The refused device (`keep_lost_admission_evidence`), for a refusal that came from the
//   device proven on its connection while that device is active here (apply_sync_answer).
//   A DeviceRevoke among its operations that verifies under the key of an active device of
//   this vault and revokes the device that paired this one (the signer of the join base,
//   vault_meta "join_base_snapshot") with a stated cut-off below that pairing (the base's
//   counter for its signer) is kept in vault_meta "lost_admission_revocation" (the encoded
//   operation; one at a time, the first that holds). It is not applied: the operations of its
//   author between what this device holds and it are not handed over, so the engine would
//   only hold it as a causal gap. It is evidence for the status (sync_notices.h), checked
//   again each time it is read (`kept_revocation_cutoff`): its author must still be active. The
//   host's operations above its cut-off, which this device still logs (the DeviceAuth that
//   admitted it among them), count for nothing in that status.
//
// A peer that does not know this road ignores a refusal's operations (a refusal always had
// the field). Bounds: at most kMaxAdmissionsTried DeviceAuth operations of one request are
// verified; one operation is kept, of at most kMaxKeptRevocationBytes.
//
// Errors: Database. Threads: the vault's holder (session lock). Secrets: the vault key and the
// keys of earlier rotations are unmasked into wiped copies for the payload check only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/records/operation_record.h"
#include "core/records/sync_messages.h"
#include "core/vault/vault.h"
#include "core/vault_sync/contact.h"

namespace kitewharf::vault_sync {

inline constexpr std::string_view kLostAdmissionMetaKey = "lost_admission_revocation";
inline constexpr std::size_t kMaxAdmissionsTried = 4;
inline constexpr std::size_t kMaxKeptRevocationBytes = std::size_t{64} << 10;

// The DeviceRevoke to add to the refusal of `request`, received over `ends` and refused as
// not authorized, or none (rules at the top).
[[nodiscard]] Result<std::optional<records::Operation>> taken_back_admission_revocation(
    vault::Vault& vault, const records::SyncRequest& request, const ConnectionEnds& ends);

// An admission only the admitted device holds: a device whose folder was put back from a copy
// older than a pairing it made no longer knows the device it paired, and the DeviceAuth it
// signed may be left only on that device. Its own signature is evidence of what it did, so a
// DeviceAuth among `request`'s operations for the requester, signed by this device's own key
// (verified, its payload opened under the vault's keys and naming the requester), gives the
// signing key that payload names, for request_is_authorized to check the request's tip and
// contact statement under (exchange.h): bound to the connection as any device's request. None
// while this device holds a row or a revocation of the requester, or is held as revoked
// itself; at most kMaxAdmissionsTried of the request's DeviceAuths are tried.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> own_admission_key(
    vault::Vault& vault, const records::SyncRequest& request);

// The device that paired this one and the pairing's place in its log (the join base's signer
// and its counter for that signer); none for a device that did not join from a base that reads.
struct JoinHost {
  Uuid host;
  std::uint64_t paired_at = 0;
};
[[nodiscard]] Result<std::optional<JoinHost>> join_host(vault::Vault& vault);

// Keeps the first DeviceRevoke of `refusal`'s operations that shows this device's admission
// taken back (rules at the top). The caller has checked that the refusal came from the device
// proven on its connection, active here. Gives whether one was kept.
[[nodiscard]] Result<bool> keep_lost_admission_evidence(vault::Vault& vault,
                                                        const records::SyncResponse& refusal);

// The cut-off the kept DeviceRevoke states, while it still shows `joined`'s host revoked from
// before the pairing; none otherwise.
[[nodiscard]] Result<std::optional<std::uint64_t>> kept_revocation_cutoff(vault::Vault& vault,
                                                                          const JoinHost& joined);

}  // namespace kitewharf::vault_sync
