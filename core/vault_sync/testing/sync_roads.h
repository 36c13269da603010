#pragma once
// Test support only (never linked into vault-core): the two roads by which a vault syncs, as
// the sync command and the peer-to-peer daemon walk them: one relay sync turn (the command's
// own, relay_turn.h) and one peer-to-peer exchange (request, the responder's turn, the
// response applied), with what an initiator remembers of its peer.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/hlc_vv_codec.h"
#include "core/relay/relay_client.h"
#include "core/vault/rotation.h"
#include "core/vault/vault.h"
#include "core/vault_sync/exchange.h"
#include "core/vault_sync/relay_exchange.h"
#include "core/vault_sync/relay_pull.h"
#include "core/vault_sync/relay_push.h"
#include "core/vault_sync/relay_turn.h"
#include "core/vault_sync/testing/connection.h"

namespace kitewharf::vault_sync::testing {

// One relay sync turn as the sync command takes it (relay_turn.h), every step on this thread.
inline Result<RelayApplyOutcome> relay_sync_once(vault::Vault& vault, const std::string& url) {
  RelayTurnSettings settings;
  // Bounds for a relay that stops answering, never waits: a pull of a few MiB under the
  // sanitizers on a loaded machine takes seconds.
  settings.http.connect_timeout = std::chrono::milliseconds(5000);
  settings.http.request_timeout = std::chrono::milliseconds(30000);
  return run_relay_turn_here(vault, url, settings);
}

// What an initiator remembers of one peer between exchanges.
struct PeerMemory {
  std::optional<Uuid> device;
  std::optional<std::uint64_t> cursor;
  std::optional<crdt::VersionVector> vv;
};

// One exchange from `initiator` to `responder`. Gives the responder's refusal, or the
// initiator's error text, or an empty text.
inline std::string exchange_once(vault::Vault& initiator, vault::Vault& responder, PeerMemory& memory) {
  auto request = build_sync_request(initiator, initiator.folder, memory.device, memory.cursor, memory.vv);
  if (!request) return request.error();
  const records::SyncResponse response = serve_over_connection(initiator, responder, *request);
  memory.device = response.device_id;
  memory.cursor = response.checkpoint_cursor;
  if (auto vv = records::decode_version_vector(response.version_vector)) memory.vv = *vv;
  // A refusal goes the initiator's road too: it may show what took the initiator's admission back.
  const std::string outcome = answer_outcome(apply_answer_from(initiator, responder, response));
  if (!response.accepted) return response.error.value_or("refused");
  return outcome;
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
        const std::string error = exchange_once(*devices[i], *devices[j], memory_[{devices[i], devices[j]}]);
        // A refusal the exchange defines, after which the next exchange goes on ("peer not
        // authorized": the sender has shown no checkpoint the responder takes as its own; a
        // rollback: the sender set aside operations of its own that it takes back next; an
        // answer not applied: the responder's device is no longer active here).
        if (error == kDivergedWithoutSnapshot || error == kPeerNotAuthorized || error == kAnswerNotApplied ||
            error.find("rollback detected: ") != std::string::npos)
          continue;
        if (!error.empty() && first.empty()) first = error;
      }
    }
    return first;
  }

 private:
  SyncRoad road_;
  std::string relay_url_;
  std::map<std::pair<const vault::Vault*, const vault::Vault*>, PeerMemory> memory_;
};

}  // namespace kitewharf::vault_sync::testing
