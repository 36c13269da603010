#pragma once
// The daemon's side of each exchange with the open vault, under the session lock (and the
// approval folders' part without it): the request built for a peer, the responder's road on a
// peer's request, the initiator's road on an answer, and the search index and sync notices
// after each.
//
// Invariants (the daemon's, p2p_daemon.h, 1 and 2):
//   - The session lock is held for the whole sync-engine call and index rebuild, except for
//     the approval folders' part, which other local users can fill or lock: the records a
//     message carries are listed before it is built, and those a message brought are merged
//     after it was applied (and after the answer went), without the lock.
//   - Only the vault the daemon was started for is served: every step under the session lock
//     first compares the open vault's id with its own, and another vault counts as no vault.
//   - A request is admitted twice: under the lock before the approvals are listed, and again
//     under the lock it is answered in, since the vault may have changed in between (`serve`).
//   - The sync notices are taken under the session lock and published once it is released
//     (the state mutex and the session lock are never held together).
//
// Thread-safety: the daemon's thread only; the session slot is shared with the commands.
// Secrets: none pass through here but the vault's own, which stay in the session.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "apps/desktop/p2p/daemon_log.h"
#include "apps/desktop/p2p/p2p_daemon.h"
#include "apps/desktop/p2p/peer_standing.h"
#include "core/sync/signed_op.h"
#include "core/vault_sync/exchange.h"
#include "core/vault_sync/peer_request.h"

namespace kitewharf::p2p {

// Where the open vault's approval folders are, for their part of an exchange, which runs
// without the session lock (core/vault_sync/approval_folders.h): other local users can fill
// or lock those folders, and every command of the session would wait with the daemon.
struct ApprovalPlace {
  std::filesystem::path folder;
  vault::VaultServices services;
};

// An admitted request's answer and what applying the request did.
struct Served {
  records::SyncResponse response;
  std::uint64_t applied = 0;
  ApprovalPlace place;
  std::vector<agent::ApprovalRecord> approvals;  // the request's, verified, to merge
};

// Why a request is not answered: a refusal of the responder's road (its kind and text), or
// another failure's text.
struct ServeFailure {
  std::optional<vault_sync::Refusal> refusal;
  std::string text;
  // The refusal the responder's road gives (vault_sync::refusal_for), for a refusal.
  std::optional<records::SyncResponse> answer;
};

// What became of an answer to the daemon's own request.
struct TakenAnswer {
  bool no_vault = false;  // no vault of ours was open: dropped
  tl::expected<std::uint64_t, std::string> applied = 0;
  std::optional<vault_sync::AnswerRefusal> refused;
  std::optional<ApprovalPlace> place;            // when applied
  std::vector<agent::ApprovalRecord> approvals;  // verified, to merge without the lock
};

class ExchangeTurn {
 public:
  // `new_session` runs (under the session lock) the first time a session of the vault other
  // than the one seen before is used.
  ExchangeTurn(DaemonInputs& in, PeerStandingBook& standing, DaemonLog& log,
               std::function<void()> new_session)
      : in_(in), standing_(standing), log_(log), new_session_(std::move(new_session)) {}

  // The devices that may sync with the open vault now, when it is this daemon's.
  [[nodiscard]] std::optional<sync::SignerMap> active_devices();
  // The place of the open vault, when it is this daemon's.
  [[nodiscard]] std::optional<ApprovalPlace> approval_place();
  // Merges the verified approvals of a handled message into the folders, without the session
  // lock; a failure is logged as `failure_kind` followed by its text.
  void merge_approvals(const ApprovalPlace& place, const std::vector<agent::ApprovalRecord>& verified,
                       std::string_view failure_kind, const std::string& failure_line);

  // The request `peer` is sent now from the open vault (vault_sync::request_for_peer), under
  // the session lock, without the inactivity check or an activity refresh; `approvals` were
  // listed before without the lock. Errors: "lock: " and the lock's text, "Vault is locked",
  // kOtherVaultOpenText, request_for_peer's.
  [[nodiscard]] tl::expected<vault_sync::PeerRequest, std::string> build_request(
      const vault_sync::PeerKnowledge& peer, std::span<const agent::ApprovalRecord> approvals,
      const vault_sync::ConnectionEnds& ends);

  // The responder's road (core/vault_sync/exchange.h) around the approvals' listing: the
  // request admitted and the folders' place taken under the session lock, the approvals listed
  // without it, then the request admitted once more and answered under it again. The
  // request's approvals are merged by the caller, after the answer went. What the request says
  // of its peer is learned into `learned` (vault_sync::learn_from_request) under the lock it
  // was answered or refused in, while the vault is this daemon's.
  [[nodiscard]] tl::expected<Served, ServeFailure> serve(const records::SyncRequest& request,
                                                         const vault_sync::ConnectionEnds& ends,
                                                         vault_sync::PeerKnowledge& learned);

  // The initiator's road (vault_sync::apply_sync_answer) on an accepted answer, with the device
  // the peer proved (`member`), the search index rebuilt and the notices taken. What an applied
  // answer says of its peer is learned into `learned` (vault_sync::learn_from_answer) under the
  // same lock.
  [[nodiscard]] TakenAnswer take_answer(const records::SyncResponse& response,
                                        const std::optional<Uuid>& member,
                                        vault_sync::PeerKnowledge& learned);
  // A member's refusal goes the initiator's road too: it may show what took this device's
  // admission back, or that this device is revoked, which the status then names.
  void take_refusal(const records::SyncResponse& response, const Uuid& member, const std::string& peer_text);

  // After an exchange that applied operations, the search index is rebuilt; after one that
  // applied none it still mirrors the vault, and only the vault's own inactivity gate (which
  // the rebuild passes through) is taken, with the same failure line. Then the notices go out.
  void after_exchange(std::uint64_t applied, std::string_view failure_line);
  // Hands the notices taken under the session lock over to the status.
  void publish_notices();

  // The first use of each new session, under the session lock, runs `new_session`.
  void follow_session(const session::VaultSession& s);

 private:
  tl::expected<session::VaultSession*, ServeFailure> serving_session(session::SessionSlot::Guard& guard,
                                                                     const records::SyncRequest& request,
                                                                     const vault_sync::ConnectionEnds& ends);
  void learn_request(session::SessionSlot::Guard& guard, const records::SyncRequest& request,
                     vault_sync::PeerKnowledge& learned);
  void take_notices(session::VaultSession& s);
  void rebuild_index(session::VaultSession& s, std::uint64_t applied, std::string_view failure_line);

  DaemonInputs& in_;
  PeerStandingBook& standing_;
  DaemonLog& log_;
  std::function<void()> new_session_;
  std::optional<std::vector<std::string>> notices_;  // taken, not yet published
  std::optional<std::uint64_t> session_serial_;      // the session the table's learned state is of
};

// The text of a poisoned session lock.
[[nodiscard]] std::string poisoned_lock_text();

}  // namespace kitewharf::p2p
