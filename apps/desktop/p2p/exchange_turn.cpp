/*
 * Runs the steps of a sync exchange that need the open vault, and keeps the approval folders' file
 * work outside the session lock. A peer's request goes through `serve`, whose result gives the
 * caller what `merge_approvals` and `after_exchange` need. The daemon's own request comes from
 * `build_request`, and its answer ends in `take_answer` or `take_refusal`. Steps that use the
 * vault lock the session, check for poison, contents and vault id in that order, then call
 * `follow_session`. Notices gather in `notices_` under that lock and wait there until
 * `publish_notices`, which the caller of `take_answer` must run itself.
 */
#include "apps/desktop/p2p/exchange_turn.h"

#include "core/search/entry_source.h"
#include "core/vault/devices.h"
#include "core/vault/local_write.h"
#include "core/vault_sync/sync_notices.h"

namespace kitewharf::p2p {

std::string poisoned_lock_text() { return std::string("lock: ").append(session::kPoisonedLockText); }

// The first session seen only records its serial, as nothing was learned before it. With serials
// 4, 4, 5 the callback runs once, at 5. Callers compare the vault id first, so a session of
// another vault neither changes the serial nor runs the callback.
void ExchangeTurn::follow_session(const session::VaultSession& s) {
  if (session_serial_ == s.serial()) return;
  const bool changed = session_serial_.has_value();
  session_serial_ = s.serial();
  if (changed) new_session_();
}

// An empty result covers a poisoned lock, no vault, another vault and a failed signer lookup
// alike; the caller cannot tell them apart, and nothing is logged.
std::optional<sync::SignerMap> ExchangeTurn::active_devices() {
  auto guard = in_.session.lock();
  if (guard.poisoned() || !guard.contents() || guard.contents()->vault().header.vault_id != in_.vault_id)
    return std::nullopt;
  follow_session(*guard.contents());
  auto signers = vault::active_signers(guard.contents()->vault());
  if (!signers) return std::nullopt;
  return std::move(*signers);
}

std::optional<ApprovalPlace> ExchangeTurn::approval_place() {
  auto guard = in_.session.lock();
  if (guard.poisoned() || !guard.contents() || guard.contents()->vault().header.vault_id != in_.vault_id)
    return std::nullopt;
  follow_session(*guard.contents());
  // The place holds its path and services by value, so the caller can use it after the guard is
  // gone.
  return ApprovalPlace{guard.contents()->vault_path(), guard.contents()->vault().services};
}

void ExchangeTurn::merge_approvals(const ApprovalPlace& place,
                                   const std::vector<agent::ApprovalRecord>& verified,
                                   std::string_view failure_kind, const std::string& failure_line) {
  // A failed merge is only logged: the operations of the exchange were applied earlier and stay
  // applied.
  if (auto merged = vault_sync::merge_exchange_approvals(place.folder, place.services, verified); !merged)
    log_.log(failure_kind, failure_line + merged.error());
}

// What a request says of its peer, learned while the vault this daemon serves is open (under
// the lock `guard` holds); with no vault of its own open nothing is sent or applied, and a new
// session forgets what was learned in the last.
void ExchangeTurn::learn_request(session::SessionSlot::Guard& guard, const records::SyncRequest& request,
                                 vault_sync::PeerKnowledge& learned) {
  // Checked again here because `serve` also calls this after `serving_session` failed, which may
  // have been for just these reasons.
  if (guard.poisoned() || !guard.contents() || guard.contents()->vault().header.vault_id != in_.vault_id)
    return;
  if (auto ok = vault_sync::learn_from_request(guard.contents()->vault(), learned, request); !ok)
    log_.log("P2P: error handling sync from {}: {}",
             "P2P: error handling sync from " + request.device_id.to_string() + ": " + ok.error());
}

// The open vault when it is this daemon's and the request is admitted (an active device of
// this vault that signed its tip, and a statement for this very connection).
tl::expected<session::VaultSession*, ServeFailure> ExchangeTurn::serving_session(
    session::SessionSlot::Guard& guard, const records::SyncRequest& request,
    const vault_sync::ConnectionEnds& ends) {
  // Failures with an empty `refusal` carry text only; the refusal further down also carries a
  // response that can be sent to the peer.
  if (guard.poisoned()) return tl::unexpected(ServeFailure{{}, poisoned_lock_text()});
  auto& contents = guard.contents();
  if (!contents) return tl::unexpected(ServeFailure{{}, std::string(session::kVaultLockedText)});
  if (contents->vault().header.vault_id != in_.vault_id)
    return tl::unexpected(ServeFailure{{}, std::string(kOtherVaultOpenText)});
  follow_session(*contents);
  if (const auto refusal = vault_sync::admit_sync_request(contents->vault(), request, ends)) {
    return tl::unexpected(ServeFailure{refusal, std::string(vault_sync::refusal_text(*refusal)),
                                       vault_sync::refusal_for(contents->vault(), request, ends, *refusal)});
  }
  // Points into the slot's contents, so it holds only while the caller keeps `guard`. `serve`
  // therefore asks for it anew after locking again.
  return &*contents;
}

tl::expected<Served, ServeFailure> ExchangeTurn::serve(const records::SyncRequest& request,
                                                       const vault_sync::ConnectionEnds& ends,
                                                       vault_sync::PeerKnowledge& learned) {
  ApprovalPlace place;
  {
    auto guard = in_.session.lock();
    auto s = serving_session(guard, request, ends);
    if (!s) {
      learn_request(guard, request, learned);
      return tl::unexpected(std::move(s.error()));
    }
    place = {(*s)->vault_path(), (*s)->vault().services};
  }
  // No guard is alive here. A failed listing ends the turn before anything of the request is
  // applied or learned.
  auto listed = vault_sync::list_exchange_approvals(place.folder, place.services);
  if (!listed) return tl::unexpected(ServeFailure{{}, listed.error()});
  auto guard = in_.session.lock();
  auto s = serving_session(guard, request, ends);
  if (!s) {
    learn_request(guard, request, learned);
    return tl::unexpected(std::move(s.error()));
  }
  auto answer = vault_sync::answer_sync_request((*s)->vault(), request, *listed);
  // Comes before the check of `answer`, so that what the request says of its peer is kept even
  // when answering failed.
  learn_request(guard, request, learned);
  if (!answer) return tl::unexpected(ServeFailure{{}, answer.error()});
  if (answer->applied > 0) standing_.forget_refusals();  // the vault's devices may have changed
  return Served{std::move(answer->response), answer->applied, std::move(place), std::move(answer->approvals)};
}

// Exactly one outcome is reported: `no_vault`, `refused`, or `applied` with a count or an error.
// For the index, 3 applied operations pass 3 and rebuild it, 0 passes 0 and only takes the
// inactivity gate, and an error passes 1 to force a rebuild.
TakenAnswer ExchangeTurn::take_answer(const records::SyncResponse& response,
                                      const std::optional<Uuid>& member, vault_sync::PeerKnowledge& learned) {
  TakenAnswer out;
  auto guard = in_.session.lock();
  auto& contents = guard.contents();
  if (guard.poisoned()) {
    out.applied = tl::unexpected(poisoned_lock_text());
    return out;
  }
  if (!contents || contents->vault().header.vault_id != in_.vault_id) {
    out.no_vault = true;
    return out;
  }
  session::VaultSession& s = *contents;
  // Must come before the learning below: a new session drops what was learned in the last, and
  // would take this answer's knowledge with it.
  follow_session(s);
  auto outcome = vault_sync::apply_sync_answer(s.vault(), response, member);
  if (!outcome) {
    out.applied = tl::unexpected(outcome.error());
  } else if (outcome->not_applied) {
    // `place` and `approvals` stay empty, so a refused answer leaves nothing to merge.
    out.refused = outcome->not_applied;
  } else {
    out.applied = outcome->applied.applied;
    out.place = ApprovalPlace{s.vault_path(), s.vault().services};
    out.approvals = std::move(outcome->applied.approvals);
    if (auto ok = vault_sync::learn_from_answer(s.vault(), learned, response, outcome->applied); !ok)
      log_.log("P2P: error applying response from {}: {}",
               "P2P: error applying response from " + response.device_id.to_string() + ": " + ok.error());
  }
  // A failed apply may have applied part of the batch: rebuild then too.
  if (!out.refused)
    rebuild_index(s, out.applied ? *out.applied : 1,
                  "P2P: search index rebuild failed after response apply: ");
  return out;
}

void ExchangeTurn::take_refusal(const records::SyncResponse& response, const Uuid& member,
                                const std::string& peer_text) {
  {
    auto guard = in_.session.lock();
    auto& contents = guard.contents();
    if (guard.poisoned() || !contents || contents->vault().header.vault_id != in_.vault_id) return;
    follow_session(*contents);
    auto outcome = vault_sync::apply_sync_answer(contents->vault(), response, member);
    if (!outcome) {
      log_.log("P2P: error applying response from {}: {}",
               "P2P: error applying response from " + peer_text + ": " + outcome.error());
    }
    // Taken even when applying failed. The block then ends to release the session lock before
    // `publish_notices` updates the shared state.
    take_notices(*contents);
  }
  publish_notices();
}

void ExchangeTurn::after_exchange(std::uint64_t applied, std::string_view failure_line) {
  {
    auto guard = in_.session.lock();
    if (guard.poisoned()) return;
    auto& contents = guard.contents();
    if (!contents || contents->vault().header.vault_id != in_.vault_id) return;
    follow_session(*contents);
    rebuild_index(*contents, applied, failure_line);
  }
  publish_notices();
}

// Takes the vault's sync notices (vault_sync/sync_notices.h) for the status, under the
// session lock.
void ExchangeTurn::take_notices(session::VaultSession& s) {
  // When the notices cannot be read, those already waiting are kept; otherwise the newer ones
  // replace them.
  if (auto notices = vault_sync::sync_notices(s.vault())) notices_ = std::move(*notices);
}

void ExchangeTurn::publish_notices() {
  if (!notices_) return;
  in_.shared->update([&](P2pState& s) { s.notices = std::move(*notices_); });
  // A moved-from optional still counts as filled, so without the reset the next call would publish
  // the emptied list over the real notices.
  notices_.reset();
}

void ExchangeTurn::rebuild_index(session::VaultSession& s, std::uint64_t applied,
                                 std::string_view failure_line) {
  // Taken first, so that neither a closed gate nor a failed index build below loses them.
  take_notices(s);
  if (applied == 0) {
    if (auto gate = vault::pass_inactivity_gate(s.vault()); !gate)
      log_.log(failure_line, std::string(failure_line).append(format_vault_error(gate.error())));
    return;
  }
  auto index = search::build_search_index(s.vault());
  if (!index) {
    log_.log(failure_line, std::string(failure_line).append(format_vault_error(index.error())));
    return;
  }
  // Replaced only once the new index is complete; after a failed build the session keeps its old
  // one.
  s.search_index() = std::move(*index);
}

tl::expected<vault_sync::PeerRequest, std::string> ExchangeTurn::build_request(
    const vault_sync::PeerKnowledge& peer, std::span<const agent::ApprovalRecord> approvals,
    const vault_sync::ConnectionEnds& ends) {
  auto guard = in_.session.lock();
  if (guard.poisoned()) return tl::unexpected(poisoned_lock_text());
  auto& contents = guard.contents();
  if (!contents) return tl::unexpected(std::string(session::kVaultLockedText));
  if (contents->vault().header.vault_id != in_.vault_id)
    return tl::unexpected(std::string(kOtherVaultOpenText));
  follow_session(*contents);
  // The guard lives until the result is built, so the whole request reflects one state of the
  // vault.
  return vault_sync::request_for_peer(contents->vault(), approvals, peer, ends);
}

}  // namespace kitewharf::p2p
