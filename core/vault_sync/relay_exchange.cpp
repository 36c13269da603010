#include "core/vault_sync/relay_exchange.h"

#include <map>
#include <string>
#include <utility>

#include "core/sync/checkpoint.h"

namespace kitewharf::vault_sync {
namespace {

tl::unexpected<VaultError> fail(std::string text) {
  return tl::unexpected(VaultError::serialization(std::move(text)));
}

void raise_entry(std::map<std::string, std::uint64_t>& since, std::string device, std::uint64_t time,
                 bool& raised) {
  auto [it, inserted] = since.try_emplace(std::move(device), time);
  if (inserted) {
    raised = true;
  } else if (time > it->second) {
    it->second = time;
    raised = true;
  }
}

// Raises the map's entries from `checkpoints`; true when at least one entry grew (or is new).
// A checkpoint that does not decode raises its entry by where the relay says it stands (a
// device id it names, canonical when it reads as one, and a timestamp): anyone holding the
// relay token can store a page of such payloads, and asking past them is all the claim decides
// (what is received is still checked, and set aside, when the pull is applied).
bool raise_checkpoint_since(std::map<std::string, std::uint64_t>& since,
                            const std::vector<records::Bytes>& checkpoints,
                            const std::vector<relay::CheckpointPlace>& places) {
  bool raised = false;
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    auto checkpoint = sync::decode_checkpoint(checkpoints[i]);
    if (checkpoint) {
      raise_entry(since, checkpoint->device_id.to_string(), checkpoint->timestamp, raised);
    } else if (i < places.size()) {
      const relay::CheckpointPlace& place = places[i];
      const auto named = Uuid::parse(place.device_id);
      raise_entry(since, named ? named->to_string() : place.device_id, place.timestamp, raised);
    }
  }
  return raised;
}

// Adds the payload bytes of `checkpoints` to `kept`; fails past `budget`.
Result<void> charge_checkpoints(std::size_t& kept, const std::vector<records::Bytes>& checkpoints,
                                std::size_t budget) {
  for (const records::Bytes& bytes : checkpoints) {
    kept += bytes.size();
    if (kept > budget) {
      return fail("relay checkpoint backfill exceeded " + std::to_string(budget) + " bytes");
    }
  }
  return {};
}

records::RelayCounterMap as_counter_map(const std::map<std::string, std::uint64_t>& since) {
  return {since.begin(), since.end()};
}

}  // namespace

Result<bool> relay_preflight(relay::RelayClient& client) {
  KW_TRY(check_relay_health(client));
  return register_relay_vault(client);
}

Result<RelayExchange> exchange_with_relay(relay::RelayClient& client, const vault_sync::RelayPushBatch& batch,
                                          std::size_t max_backfill_pages, std::size_t max_checkpoint_bytes) {
  RelayExchange run;
  const bool nothing_to_push = batch.ops.empty() && batch.checkpoints.empty() && !batch.snapshot &&
                               batch.approvals.empty() && batch.audits.empty();
  if (!nothing_to_push) {
    KW_TRY_ASSIGN(run.counters.accepted, push_relay_ops(client, batch.ops, batch.checkpoints, batch.snapshot,
                                                        batch.approvals, batch.audits));
    run.counters.pushed = true;
  }

  // Later entries of the same device text keep the larger time, as a map of maxima should.
  std::map<std::string, std::uint64_t> since;
  for (const auto& [device, time] : batch.checkpoint_since) {
    auto [it, inserted] = since.try_emplace(device, time);
    if (!inserted && time > it->second) it->second = time;
  }
  KW_TRY_ASSIGN(run.pulled, pull_relay_ops(client, batch.version_vector, as_counter_map(since), false,
                                           batch.approval_choice));
  run.counters.pulled_ops = run.pulled.ops.size();
  std::size_t kept_bytes = 0;
  KW_TRY(charge_checkpoints(kept_bytes, run.pulled.checkpoints, max_checkpoint_bytes));

  if (run.pulled.checkpoints_has_more) {
    raise_checkpoint_since(since, run.pulled.checkpoints, run.pulled.checkpoint_places);
  }
  bool has_more = run.pulled.checkpoints_has_more;
  while (has_more) {
    if (run.counters.backfill_pages == max_backfill_pages) {
      return fail("relay checkpoint backfill exceeded " + std::to_string(max_backfill_pages) + " pages");
    }
    KW_TRY_ASSIGN(relay::RelayPullBatch page,
                  pull_relay_ops(client, batch.version_vector, as_counter_map(since), true));
    ++run.counters.backfill_pages;
    KW_TRY(charge_checkpoints(kept_bytes, page.checkpoints, max_checkpoint_bytes));
    has_more = page.checkpoints_has_more;
    const bool progressed = raise_checkpoint_since(since, page.checkpoints, page.checkpoint_places);
    if (has_more && !progressed) return fail("relay checkpoint backfill made no progress");
    for (auto& bytes : page.checkpoints) run.pulled.checkpoints.push_back(std::move(bytes));
    for (auto& place : page.checkpoint_places) run.pulled.checkpoint_places.push_back(std::move(place));
  }
  run.pulled.checkpoints_has_more = false;
  run.counters.checkpoints = run.pulled.checkpoints.size();
  return run;
}

}  // namespace kitewharf::vault_sync
