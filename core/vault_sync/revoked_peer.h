#pragma once
// A device revoked while its peers run, told so peer to peer.
//
// Peer to peer a device that revoked another sends it nothing more (peer_request.h), and the
// revoked device's own requests are refused as not authorized: it would take edits and
// pairings that reach nobody, for good, and never know why. So the refusal of its request
// shows it the revocations (over the relay it reads them like any operation):
//
//   The refusing device (`revocations_shown_to`), for a request it refuses as not authorized
//   from a device whose row here is revoked: the request's checkpoint tip must be that
//   device's, verifying under its stored key, and its contact statement must verify under the
//   same key for this very connection (contact.h), so that only the revoked device itself,
//   not whoever knows its id, is shown anything. Then the refusal carries the logged
//   DeviceRevokes of that device by devices active here, or by devices revoked here at a seq
//   within their cut-off (made before their own revocation, so it stands here too; the
//   refused device, for which the author may still be active, checks it under its own view)
//   (at most vault::kMaxShownRevocations,
//   lowest author first). Where the author of one is revoked here, the logged DeviceRevokes
//   of that author that stand here by the same rule follow (none by the requester; at most
//   kMaxShownRevocations more, lowest revoker first, then lowest author): a revoker revoked in
//   turn is no device to pair again from. Nothing else of the vault goes.
//
//   The refused device (`keep_shown_revocations`), for a refusal that came from the device
//   proven on its connection while that device is active here (apply_sync_answer), reads at
//   most its first 2 * kMaxShownRevocations operations: each
//   DeviceRevoke of this device among the refusal's operations that stands here
//   (vault::shown_revocation_stands: signed by an active device, or one of two revocations
//   that crossed) is kept (vault::kMetaShownRevocations, with those kept
//   before), and the revoked hold follows (vault::refresh_revoked_hold): its writes are refused
//   with "device revoked: {id}" and its status names who revoked it (sync_notices.h). Then
//   each DeviceRevoke of one of its revokers that stands here
//   (vault::shown_revoker_revocation_stands: signed by a third device active here, or revoked
//   here with a cut-off at or above it) is kept beside them: the hold's text then leaves that
//   revoker out of the devices to pair again from; it sets and lifts no hold. The
//   operations are not applied: the author's operations between what this device holds and
//   them are not handed over, so the engine would only hold them as a causal gap.
//
// A peer that does not know this road ignores a refusal's operations (a refusal always had the
// field). Errors: Database. Threads: the vault's holder (session lock). Secrets: none.

#include <vector>

#include "core/common/vault_error.h"
#include "core/records/operation_record.h"
#include "core/records/sync_messages.h"
#include "core/vault/vault.h"
#include "core/vault_sync/contact.h"

namespace kitewharf::vault_sync {

// The DeviceRevokes to add to the refusal of `request`, received over `ends` and refused as
// not authorized (rules at the top); empty for anyone else.
[[nodiscard]] Result<std::vector<records::Operation>> revocations_shown_to(
    vault::Vault& vault, const records::SyncRequest& request, const ConnectionEnds& ends);

// Keeps the DeviceRevokes of this device that `refusal` shows (rules at the top) and refreshes
// the revoked hold. The caller has checked that the refusal came from the device proven on its
// connection, active here. Gives whether any new one was kept.
[[nodiscard]] Result<bool> keep_shown_revocations(vault::Vault& vault, const records::SyncResponse& refusal);

}  // namespace kitewharf::vault_sync
