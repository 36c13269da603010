#pragma once
// What a peer is sent: the one decision every initiator makes, the daemon and the test roads
// alike, before each request (`request_for_peer`).
//
//   Full          the peer is a member: its own request, admitted here over this very
//                 connection (admit_sync_request), showed it to be a device of the vault, and
//                 that device is active here now. The request carries what the peer's last
//                 vector lacks (build_sync_request), with checkpoints, approvals and audits.
//   FirstContact  a peer not (yet) a member: ids, version vector and checkpoint tip only, with
//                 the contact statement signed after the trim, which the responder needs to
//                 admit us. A peer of another vault or a stranger learns nothing of the vault
//                 from it; the answer still brings us what we lack.
//   Nothing       a peer whose request was refused while that stands; a member whose device is
//                 no longer active here (the caller drops its membership); a peer whose last
//                 message named a device this vault holds as revoked. A revoked device learns
//                 of its revocation from the refusal of its own request (revoked_peer.h).
//
// Membership is learned only from the peer's own admitted request, never from what an answer
// says: a claim (a device id, a vector) may choose what goes, or that nothing does, never that
// vault data goes.
//
// Errors: the active devices' read (Database), build_sync_request's. Threads: the vault's holder
// (session lock). Secrets: none.

#include <optional>
#include <span>

#include "core/agent/approval_record.h"
#include "core/common/uuid.h"
#include "core/crdt/vv.h"
#include "core/records/sync_messages.h"
#include "core/vault/vault.h"
#include "core/vault_sync/contact.h"
#include "core/vault_sync/exchange.h"

namespace kitewharf::vault_sync {

// What this device has learned of one peer from the peer's own messages.
struct PeerKnowledge {
  // The device the peer's own admitted request showed it to be; none until one was.
  std::optional<Uuid> member;
  // Its last request was refused (another vault, a device this vault does not accept), and
  // that refusal stands.
  bool refused = false;
  // What its last message said: its device id, checkpoint cursor and version vector (none:
  // unknown, and a full request carries the whole log).
  std::optional<Uuid> device;
  std::optional<std::uint64_t> cursor;
  std::optional<crdt::VersionVector> vv;
  // Its vector does not say what it lacks: no full request went to it yet (a vector learned
  // from its own request before then may claim seqs of this device whose versions this folder
  // lost when it was put back from a copy, which only the whole log shows it), the vector was
  // learned in an earlier session, or an answer showed the peer holds other versions of
  // operations both vectors claim (ResponseApplyResult::whole_log_due). The next full request
  // carries the whole log; the caller clears this once one went.
  bool whole_log_due = true;
};

// What a peer's own message says of it, learned into `peer` after the message went its road
// here: its device id, checkpoint cursor and version vector (one that does not read: unknown).
// The vector's counter for this device is a claim: above the own log's end it says the peer
// holds operations of this device that this folder lost (it was put back from a copy), and the
// ones this device writes next at those seqs would look held by the peer and never go, so
// that the fork would never show. It is cut at the own log's end as it stands then.
// `learn_from_request`: a request this device answered (admitted or refused).
// `learn_from_answer`: an answer applied here (apply_sync_answer gave `applied`); one that
// showed the peer holds other versions of operations both vectors claim makes the whole log
// due.
// Errors: Database (the own log's read), after which the vector is unknown. Threads: the
// vault's holder (session lock). Secrets: none.
[[nodiscard]] ExchangeResult<void> learn_from_request(vault::Vault& vault, PeerKnowledge& peer,
                                                      const records::SyncRequest& request);
[[nodiscard]] ExchangeResult<void> learn_from_answer(vault::Vault& vault, PeerKnowledge& peer,
                                                     const records::SyncResponse& response,
                                                     const ResponseApplyResult& applied);

enum class PeerSend { Full, FirstContact, Nothing };

struct PeerRequest {
  PeerSend send = PeerSend::Nothing;
  std::optional<records::SyncRequest> request;  // none for Nothing; signed for the connection
};

// What `peer` is sent now (rules at the top).
[[nodiscard]] ExchangeResult<PeerSend> peer_send(vault::Vault& vault, const PeerKnowledge& peer);

// The request `peer` is sent over the connection `ends`, by `peer_send`: a full one carries
// the `approvals` (list_exchange_approvals, listed before without the session lock).
[[nodiscard]] ExchangeResult<PeerRequest> request_for_peer(vault::Vault& vault,
                                                           std::span<const agent::ApprovalRecord> approvals,
                                                           const PeerKnowledge& peer,
                                                           const ConnectionEnds& ends,
                                                           const ExchangeLimits& limits = {});

}  // namespace kitewharf::vault_sync
