#include "core/vault_sync/peer_request.h"

#include <string>

#include "core/vault/devices.h"

namespace kitewharf::vault_sync {
namespace {

// A first contact's request: without operations, snapshot, checkpoint page, approvals or
// audits (the ids, the vector and the tip stay).
void trim_to_first_contact(records::SyncRequest& request) {
  request.ops.clear();
  request.snapshot.reset();
  request.checkpoints.clear();
  request.checkpoints_has_more = false;
  request.approvals.clear();
  request.audits.clear();
}

ExchangeResult<bool> held_as_revoked(vault::Vault& vault, const Uuid& device) {
  auto stmt = vault.db.prepare("SELECT 1 FROM devices WHERE device_id = ?1 AND revoked <> 0");
  if (!stmt) return tl::unexpected(format_vault_error(stmt.error()));
  if (auto bound = stmt->bind_text(1, device.to_string()); !bound)
    return tl::unexpected(format_vault_error(bound.error()));
  auto row = stmt->step();
  if (!row) return tl::unexpected(format_vault_error(row.error()));
  return *row;
}

}  // namespace

ExchangeResult<PeerSend> peer_send(vault::Vault& vault, const PeerKnowledge& peer) {
  if (peer.refused) return PeerSend::Nothing;
  if (peer.member) {
    auto signers = vault::active_signers(vault);
    if (!signers) return tl::unexpected(format_vault_error(signers.error()));
    return signers->contains(*peer.member) ? PeerSend::Full : PeerSend::Nothing;
  }
  if (peer.device) {
    auto revoked = held_as_revoked(vault, *peer.device);
    if (!revoked) return tl::unexpected(revoked.error());
    if (*revoked) return PeerSend::Nothing;
  }
  return PeerSend::FirstContact;
}

ExchangeResult<PeerRequest> request_for_peer(vault::Vault& vault,
                                             std::span<const agent::ApprovalRecord> approvals,
                                             const PeerKnowledge& peer, const ConnectionEnds& ends,
                                             const ExchangeLimits& limits) {
  auto send = peer_send(vault, peer);
  if (!send) return tl::unexpected(send.error());
  PeerRequest out{*send, std::nullopt};
  if (*send == PeerSend::Nothing) return out;
  const bool full = *send == PeerSend::Full;
  auto built =
      build_sync_request(vault, full ? approvals : std::span<const agent::ApprovalRecord>{}, peer.device,
                         peer.cursor, peer.whole_log_due ? std::nullopt : peer.vv, limits);
  if (!built) return tl::unexpected(built.error());
  if (!full) trim_to_first_contact(*built);
  sign_contact(vault, *built, ends);
  note_own_request(vault, *built);
  out.request = std::move(*built);
  return out;
}

}  // namespace kitewharf::vault_sync
