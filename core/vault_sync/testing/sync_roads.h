#pragma once
// Test support only (never linked into vault-core): the two roads by which a vault syncs, as
// the sync command and the peer-to-peer daemon walk them: one relay sync turn (the command's
// own, relay_turn.h) and one peer-to-peer exchange (what the peer is sent, the responder's turn,
// the response applied), with what two devices know of each other.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/relay/relay_client.h"
#include "core/vault/rotation.h"
#include "core/vault/vault.h"
#include "core/vault_sync/exchange.h"
#include "core/vault_sync/peer_request.h"
#include "core/vault_sync/relay_exchange.h"
#include "core/vault_sync/relay_pull.h"
#include "core/vault_sync/relay_push.h"
#include "core/vault_sync/relay_turn.h"
#include "core/vault_sync/testing/connection.h"

namespace kitewharf::vault_sync::testing {

// Time-outs for a relay that stops answering, never waits: a pull of a few MiB under the
// sanitizers on a loaded machine takes seconds.
inline relay::RelayHttpSettings quick_relay_settings() {
  relay::RelayHttpSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(5000);
  settings.request_timeout = std::chrono::milliseconds(30000);
  return settings;
}

// One relay sync turn as the sync command takes it (relay_turn.h), every step on this thread.
// `http`: other time-outs and pull bounds, for the runs whose replies are tens of megabytes or
// that meet the bounds.
inline Result<RelayApplyOutcome> relay_sync_once(
    vault::Vault& vault, const std::string& url,
    const relay::RelayHttpSettings& http = quick_relay_settings()) {
  RelayTurnSettings settings;
  settings.http = http;
  return run_relay_turn_here(vault, url, settings);
}

// What two devices have learned of each other over their connection, each from the other's
// own messages, as a daemon's peer table and member book hold it: by the knowing device's id.
// A refusal is not remembered here: a daemon keeps one for a while, these roads have no time.
// Two copies of one device's folder that meet share a device id: what each knows of the
// other is kept by the knowing copy instead.
struct PeerMemory {
  std::map<Uuid, PeerKnowledge> of;
  std::map<const vault::Vault*, PeerKnowledge> copies;
};

// The text of an exchange in which the initiator sent nothing (peer_request.h).
inline constexpr std::string_view kNothingSent = "nothing sent";

// One request from `from` to `to` over their connection, as the daemon sends it: what `from`
// knows of `to` decides what goes (request_for_peer); `to` admits and answers it
// (serve_sync_request), and learns from it whether `from` is a member; `from` takes the answer
// on the initiator's road with the device its own member book proved. Gives the responder's
// refusal, or the initiator's error text, kNothingSent, or an empty text.
// `refused`, when given, is set to whether the responder refused the request; `limits` are the
// responder's.
inline std::string request_once(vault::Vault& from, vault::Vault& to, PeerKnowledge& from_knows,
                                PeerKnowledge& to_knows, bool* refused = nullptr,
                                const ExchangeLimits& limits = {}) {
  const ConnectionEnds ends = connection_between(from, to);
  auto listed = list_exchange_approvals(from.folder, from.services);
  if (!listed) return listed.error();
  auto built = request_for_peer(from, *listed, from_knows, ends);
  if (!built) return built.error();
  if (built->send == PeerSend::Nothing) {
    from_knows.member.reset();  // a member whose device is no longer active is dropped
    return std::string(kNothingSent);
  }
  if (built->send == PeerSend::Full) from_knows.whole_log_due = false;
  const records::SyncRequest& request = *built->request;
  const ConnectionEnds at_to = ends.seen_from_remote();
  const bool admitted = !admit_sync_request(to, request, at_to).has_value();
  const records::SyncResponse response = serve_sync_request(to, to.folder, request, at_to, limits);
  to_knows.member = admitted ? std::optional<Uuid>(request.device_id) : std::nullopt;
  if (auto learned = learn_from_request(to, to_knows, request); !learned) return learned.error();
  // A refusal goes the initiator's road too: it may show what took the initiator's admission
  // back, or that the initiator is revoked.
  const auto outcome = apply_sync_answer(from, from.folder, response, from_knows.member);
  if (outcome && !outcome->not_applied) {
    if (auto learned = learn_from_answer(from, from_knows, response, outcome->applied); !learned)
      return learned.error();
  }
  if (refused) *refused = !response.accepted;
  if (!response.accepted) return response.error.value_or("refused");
  return answer_outcome(outcome);
}

// The first request `peer` sends `knower` over their connection (request_for_peer), admitted
// by `knower` (admit_sync_request): the one way `knower` learns that `peer` is a member. A
// daemon answers it too, but `peer`, not knowing `knower` as a member yet, would not apply the
// answer, so these roads stop at the admission.
inline void admit_first_request(vault::Vault& peer, vault::Vault& knower, PeerKnowledge& peer_knows,
                                PeerKnowledge& knower_knows) {
  const ConnectionEnds ends = connection_between(peer, knower);
  auto built = request_for_peer(peer, {}, peer_knows, ends);
  if (!built || built->send == PeerSend::Nothing) return;
  const bool admitted = !admit_sync_request(knower, *built->request, ends.seen_from_remote()).has_value();
  knower_knows.member = admitted ? std::optional<Uuid>(peer.device_id) : std::nullopt;
}

// One exchange from `initiator` to `responder`, as two daemons make it: a responder the
// initiator does not know as a member yet has its own first request admitted first (the two
// requests cross on a new connection); then the initiator's request goes (request_once).
inline std::string exchange_once(vault::Vault& initiator, vault::Vault& responder, PeerMemory& memory,
                                 bool* refused = nullptr) {
  const bool copies = initiator.device_id == responder.device_id;
  PeerKnowledge& there = copies ? memory.copies[&initiator] : memory.of[initiator.device_id];
  PeerKnowledge& back = copies ? memory.copies[&responder] : memory.of[responder.device_id];
  if (!there.member) admit_first_request(responder, initiator, back, there);
  return request_once(initiator, responder, there, back, refused);
}

// The road of a test that runs over both: through the relay, or peer to peer.
enum class SyncRoad { Relay, PeerToPeer };
inline std::string sync_road_name(SyncRoad road) {
  return road == SyncRoad::Relay ? "relay" : "peer to peer";
}
// The road as a test instance's name suffix.
inline std::string sync_road_test_name(SyncRoad road) {
  return road == SyncRoad::Relay ? "OverTheRelay" : "PeerToPeer";
}

// Devices that sync with each other over one road, in rounds.
class SyncCircle {
 public:
  SyncCircle(SyncRoad road, std::string relay_url) : road_(road), relay_url_(std::move(relay_url)) {}

  // One round: over the relay each device syncs once, in the order given; peer to peer each
  // device sends one request to every other one. Gives the first error text, or empty.
  std::string round(const std::vector<vault::Vault*>& devices) {
    std::string first;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (road_ == SyncRoad::Relay) {
        auto synced = relay_sync_once(*devices[i], relay_url_);
        if (!synced && first.empty()) first = format_vault_error(synced.error());
        continue;
      }
      for (std::size_t j = 0; j < devices.size(); ++j) {
        if (i == j) continue;
        const std::string error = exchange(*devices[i], *devices[j]);
        if (!error.empty() && first.empty()) first = error;
      }
    }
    return first;
  }

  // One peer-to-peer exchange from `initiator` to `responder`, with what the two know of each
  // other. Gives the error text, or empty for success and for a refusal the exchange defines,
  // after which the next exchange goes on ("peer not authorized": the sender has shown no
  // checkpoint the responder takes as its own; a rollback: the sender set aside operations of
  // its own that it takes back next; an answer not applied: the responder's device is no longer
  // active here; nothing sent: the responder's device is revoked here).
  std::string exchange(vault::Vault& initiator, vault::Vault& responder) {
    const std::string error = exchange_once(initiator, responder, memory_[pair_of(initiator, responder)]);
    if (error == kDivergedWithoutSnapshot || error == kPeerNotAuthorized || error == kAnswerNotApplied ||
        error == kNothingSent || error.find("rollback detected: ") != std::string::npos)
      return {};
    return error;
  }

  // What `device` remembers of its peers is gone, as when its program starts again (a folder is
  // put back from a copy with the program closed): its next requests carry its whole log.
  void forget(const vault::Vault& device) {
    for (auto& [pair, memory] : memory_) {
      if (pair.first == &device || pair.second == &device) {
        memory.of.erase(device.device_id);
        memory.copies.erase(&device);
      }
    }
  }

 private:
  SyncRoad road_;
  std::string relay_url_;
  using DevicePair = std::pair<const vault::Vault*, const vault::Vault*>;
  static DevicePair pair_of(const vault::Vault& x, const vault::Vault& y) {
    return {std::min(&x, &y), std::max(&x, &y)};
  }
  std::map<DevicePair, PeerMemory> memory_;
};

}  // namespace kitewharf::vault_sync::testing
