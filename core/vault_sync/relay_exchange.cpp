#include "core/vault_sync/relay_exchange.h"

#include <map>
#include <string>
#include <utility>

#include "core/sync/checkpoint.h"

namespace kitewharf::vault_sync {
namespace {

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

// Keeps the checkpoints of `batch` (and their places) whose payload bytes fit what is left of
// `budget`, in reply order, and adds them to `kept`; gives how many did not fit.
std::uint64_t keep_within(std::size_t& kept, relay::RelayPullBatch& batch, std::size_t budget) {
  std::size_t fit = 0;
  while (fit < batch.checkpoints.size() && batch.checkpoints[fit].size() <= budget - kept) {
    kept += batch.checkpoints[fit].size();
    ++fit;
  }
  const std::uint64_t left = batch.checkpoints.size() - fit;
  batch.checkpoints.resize(fit);
  if (batch.checkpoint_places.size() > fit) batch.checkpoint_places.resize(fit);
  return left;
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
                                           batch.pull_choice));
  run.counters.pulled_ops = run.pulled.ops.size();
  std::size_t kept_bytes = 0;
  run.pulled.cut.checkpoints = keep_within(kept_bytes, run.pulled, max_checkpoint_bytes);

  // A bound ends the backfill, never the run: what was received is applied, and the next run
  // pages on from what it holds then.
  bool has_more = run.pulled.checkpoints_has_more && run.pulled.cut.checkpoints == 0;
  if (has_more) raise_checkpoint_since(since, run.pulled.checkpoints, run.pulled.checkpoint_places);
  while (has_more && run.counters.backfill_pages < max_backfill_pages) {
    KW_TRY_ASSIGN(relay::RelayPullBatch page,
                  pull_relay_ops(client, batch.version_vector, as_counter_map(since), true));
    ++run.counters.backfill_pages;
    run.pulled.reply_bytes += page.reply_bytes;
    const std::uint64_t left = keep_within(kept_bytes, page, max_checkpoint_bytes);
    run.pulled.cut.checkpoints += left;
    has_more = page.checkpoints_has_more;
    const bool progressed = raise_checkpoint_since(since, page.checkpoints, page.checkpoint_places);
    for (auto& bytes : page.checkpoints) run.pulled.checkpoints.push_back(std::move(bytes));
    for (auto& place : page.checkpoint_places) run.pulled.checkpoint_places.push_back(std::move(place));
    if (left > 0 || !progressed) break;
  }
  run.pulled.cut.checkpoints_left = has_more || run.pulled.cut.checkpoints > 0;
  run.pulled.checkpoints_has_more = false;
  run.counters.checkpoints = run.pulled.checkpoints.size();
  return run;
}

}  // namespace kitewharf::vault_sync
