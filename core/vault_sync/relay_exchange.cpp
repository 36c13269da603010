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

// Raises the map's entries from `checkpoints`; true when at least one entry grew (or is new).
Result<bool> raise_checkpoint_since(std::map<std::string, std::uint64_t>& since,
                                    const std::vector<records::Bytes>& checkpoints) {
  bool raised = false;
  for (const records::Bytes& bytes : checkpoints) {
    // One that does not decode is set aside when the pull is applied; it raises nothing.
    auto checkpoint = sync::decode_checkpoint(bytes);
    if (!checkpoint) continue;
    auto [it, inserted] = since.try_emplace(checkpoint->device_id.to_string(), checkpoint->timestamp);
    if (inserted) {
      raised = true;
    } else if (checkpoint->timestamp > it->second) {
      it->second = checkpoint->timestamp;
      raised = true;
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

  if (run.pulled.checkpoints_has_more) KW_TRY(raise_checkpoint_since(since, run.pulled.checkpoints));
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
    KW_TRY_ASSIGN(const bool progressed, raise_checkpoint_since(since, page.checkpoints));
    if (has_more && !progressed) return fail("relay checkpoint backfill made no progress");
    for (auto& bytes : page.checkpoints) run.pulled.checkpoints.push_back(std::move(bytes));
  }
  run.pulled.checkpoints_has_more = false;
  run.counters.checkpoints = run.pulled.checkpoints.size();
  return run;
}

}  // namespace kitewharf::vault_sync
