#pragma once
// Test support only (never linked into vault-core): the two roads by which a vault syncs, as
// the sync command and the peer-to-peer daemon walk them: one relay sync run (preflight, push
// batch, exchange, checkpoint record, apply) and one peer-to-peer exchange (request, the
// responder's turn, the response applied), with what an initiator remembers of its peer.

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
#include "core/vault_sync/testing/connection.h"

namespace kitewharf::vault_sync::testing {

inline Result<RelayApplyOutcome> relay_sync_once(vault::Vault& vault, const std::string& url) {
  relay::RelayHttpSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(2000);
  settings.request_timeout = std::chrono::milliseconds(5000);
  KW_TRY_ASSIGN(const crypto::SecretBytes key, vault::relay_token_key(vault));
  KW_TRY_ASSIGN(relay::RelayClient client,
                relay::new_authed_relay_client(url, vault.header.vault_id,
                                               std::span<const std::uint8_t, 32>(key.data(), 32), settings));
  KW_TRY_ASSIGN(const bool registered, relay_preflight(client));
  KW_TRY_ASSIGN(const RelayPushBatch batch, build_relay_push(vault, vault.folder, registered));
  KW_TRY_ASSIGN(RelayExchange run, exchange_with_relay(client, batch));
  KW_TRY(record_relay_checkpoint_push(vault, batch));
  return apply_relay_pull_response(vault, vault.folder, run.pulled);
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

  // What `device` remembers of its peers is gone, as when its program starts again (a folder is
  // put back from a copy with the program closed): its next requests carry its whole log.
  void forget(const vault::Vault* device) {
    std::erase_if(memory_, [&](const auto& remembered) { return remembered.first.first == device; });
  }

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
