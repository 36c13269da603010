#pragma once
// The approval commands over the vault's file-based approval bus.
//
// Commands (kind and arguments: catalogue.cpp; both pass `require_session`; both are
// asynchronous, so that a shared folder crowded by another local user never holds the window):
//   list_pending_approvals                       [PendingApproval]: undecided, unexpired
//                                                requests, oldest first; the folders are listed
//                                                after the session lock is released
//   resolve_approval(requestId, approved, approver?)   null
// resolve_approval, under the session lock: parse the id ("invalid request UUID: {}"),
// approver = `approver` untrimmed unless absent or blank, else "desktop-user"; channel
// "desktop_channel"; record the decision on the bus ("approval resolve: {error}"; a request
// decided before keeps its first decision and the call succeeds); read the stored relay URL
// (a failed read counts as none). After the lock is released, a stored URL that is not blank
// starts the approval follow-up relay sync as a detached task; the answer does not wait.
// Failure texts: "lock: {}", the require_session text, "approval list: {error}".

#include <memory>

#include "apps/desktop/commands/dispatcher.h"
#include "apps/desktop/commands/relay_sync.h"

namespace kitewharf::app {

void add_approval_commands(Dispatcher& dispatcher, std::shared_ptr<const RelaySyncPlaces> relay_sync);

}  // namespace kitewharf::app
