/*
 * Turns what is known of one peer into the next request to it, or into none. Each message from the
 * peer passes through learn_from_message, which overwrites the device id, cursor and vector in
 * PeerKnowledge. peer_send then chooses the kind of request from that state and the device records
 * as they stand at the call, and request_for_peer builds, trims, signs and notes the request in
 * that order. Membership and refusal are only read here, so the caller has to keep them current
 * between requests.
 */
#include "core/vault_sync/peer_request.h"

#include <algorithm>
#include <string>

#include "core/records/hlc_vv_codec.h"
#include "core/vault/devices.h"
#include "core/vault/local_write.h"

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

// The row's presence is the answer: a device with no row gives false, so an unknown id still gets
// a first contact.
ExchangeResult<bool> held_as_revoked(vault::Vault& vault, const Uuid& device) {
  auto stmt = vault.db.prepare("SELECT 1 FROM devices WHERE device_id = ?1 AND revoked <> 0");
  if (!stmt) return tl::unexpected(format_vault_error(stmt.error()));
  if (auto bound = stmt->bind_text(1, device.to_string()); !bound)
    return tl::unexpected(format_vault_error(bound.error()));
  auto row = stmt->step();
  if (!row) return tl::unexpected(format_vault_error(row.error()));
  return *row;
}

// The ids and vector one message of the peer carries (learn_from_request, learn_from_answer).
ExchangeResult<void> learn_from_message(vault::Vault& vault, PeerKnowledge& peer, const Uuid& device,
                                        std::optional<std::uint64_t> cursor,
                                        std::span<const std::uint8_t> version_vector) {
  peer.device = device;
  peer.cursor = cursor;
  // Cleared before anything can fail, so that neither early return below leaves the vector of an
  // earlier message beside the new device id and cursor.
  peer.vv.reset();
  auto vv = records::decode_version_vector(version_vector);
  if (!vv) return {};
  if (auto own = vv->entries.find(vault.device_id); own != vv->entries.end()) {
    auto logged = vault::highest_logged_seq(vault.db, vault.device_id);
    if (!logged) return tl::unexpected(format_vault_error(logged.error()));
    // With a claim of 12 and a log that ends at 9, the peer is kept as holding 9, so operations 10
    // to 12, once written here, still count as lacking there.
    own->second = std::min(own->second, *logged);
  }
  peer.vv = std::move(*vv);
  return {};
}

}  // namespace

ExchangeResult<PeerSend> peer_send(vault::Vault& vault, const PeerKnowledge& peer) {
  // Tested first, so a standing refusal outweighs membership.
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
  // While the whole log is due the vector is withheld even if one is known.
  auto built =
      build_sync_request(vault, full ? approvals : std::span<const agent::ApprovalRecord>{}, peer.device,
                         peer.cursor, peer.whole_log_due ? std::nullopt : peer.vv, limits);
  if (!built) return tl::unexpected(built.error());
  if (!full) trim_to_first_contact(*built);
  sign_contact(vault, *built, ends);
  // Must come before the move below, which takes the contents out of built.
  note_own_request(vault, *built);
  out.request = std::move(*built);
  return out;
}

ExchangeResult<void> learn_from_request(vault::Vault& vault, PeerKnowledge& peer,
                                        const records::SyncRequest& request) {
  return learn_from_message(vault, peer, request.device_id, request.checkpoint_cursor,
                            request.version_vector);
}

ExchangeResult<void> learn_from_answer(vault::Vault& vault, PeerKnowledge& peer,
                                       const records::SyncResponse& response,
                                       const ResponseApplyResult& applied) {
  // Raised before the learning step, so it stays set if that fails; an answer without the sign
  // never clears it.
  if (applied.whole_log_due) peer.whole_log_due = true;
  return learn_from_message(vault, peer, response.device_id, response.checkpoint_cursor,
                            response.version_vector);
}

}  // namespace kitewharf::vault_sync
