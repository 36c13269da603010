#pragma once
// Test support only (never linked into vault-core): the connection of a peer-to-peer exchange
// run in one process. Each device's peer id is stood in for by its device id's bytes: the
// contact statement only has to name the two ends, whatever their form.

#include "core/records/sync_messages.h"
#include "core/vault/vault.h"
#include "core/vault_sync/exchange.h"

namespace kitewharf::vault_sync::testing {

// The connection from `initiator` to `responder`, as the initiator sees it.
inline ConnectionEnds connection_between(const vault::Vault& initiator, const vault::Vault& responder) {
  const auto& from = initiator.device_id.bytes;
  const auto& to = responder.device_id.bytes;
  return {{from.begin(), from.end()}, {to.begin(), to.end()}};
}

// The responder's turn on `request`, signed by the initiator for their connection first.
inline records::SyncResponse serve_over_connection(const vault::Vault& initiator, vault::Vault& responder,
                                                   records::SyncRequest request,
                                                   const ExchangeLimits& limits = {}) {
  const ConnectionEnds ends = connection_between(initiator, responder);
  sign_contact(initiator, request, ends);
  return serve_sync_request(responder, responder.folder, request, ends.seen_from_remote(), limits);
}

// The initiator's road on `response`, which came over its connection to `responder`: the
// connection proved the responder's device, as a daemon's member book does.
inline ExchangeResult<AnswerApplied> apply_answer_from(vault::Vault& initiator, const vault::Vault& responder,
                                                       const records::SyncResponse& response) {
  return apply_sync_answer(initiator, initiator.folder, response, responder.device_id);
}

// The text of an answer the initiator's road did not apply.
inline constexpr std::string_view kAnswerNotApplied = "answer not applied";

// `apply_answer_from` with its outcome as one text: empty when applied, the error, or
// `kAnswerNotApplied`.
inline std::string answer_outcome(const ExchangeResult<AnswerApplied>& outcome) {
  if (!outcome) return outcome.error();
  return outcome->not_applied ? std::string(kAnswerNotApplied) : std::string();
}

}  // namespace kitewharf::vault_sync::testing
