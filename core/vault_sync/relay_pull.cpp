#include "core/vault_sync/relay_pull.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/approval_bus.h"
#include "core/agent/audit_log.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/audit_envelope.h"
#include "core/sync/checkpoint.h"
#include "core/sync/transport.h"
#include "core/vault/devices.h"
#include "core/vault/settings.h"
#include "core/vault_sync/approval_folders.h"
#include "core/vault_sync/envelope_signers.h"
#include "core/vault_sync/own_ops.h"
#include "core/vault_sync/peer_batch.h"
#include "core/vault_sync/relay_approvals.h"
#include "core/vault_sync/relay_gaps.h"
#include "core/vault_sync/relay_named_ops.h"
#include "core/vault_sync/relay_push.h"
#include "core/vault_sync/vault_snapshots.h"

namespace kitewharf::vault_sync {

using vault::store_relay_declared_vector;
using vault::Vault;

namespace {

std::vector<std::string> as_texts(const std::vector<records::Bytes>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const records::Bytes& item : items) texts.emplace_back(item.begin(), item.end());
  return texts;
}

// Verifies the approval envelopes whose signer may sign them, one by one, adding their
// records to `verified`; one that does not read or verify (anyone holding the relay token can
// store one, and the relay keeps it) is counted in `refused` and passed over. Gives those set
// aside for their signer (envelope_signers.h).
Result<std::vector<std::string>> verify_approvals(Vault& vault, const std::vector<std::string>& texts,
                                                  std::vector<agent::ApprovalRecord>& verified,
                                                  std::uint64_t& refused) {
  KW_TRY_ASSIGN(SortedEnvelopes sorted, sort_envelopes(vault, EnvelopeKind::Approval, texts));
  for (agent::ApprovalRecord& record : verify_each_approval(sorted, refused))
    verified.push_back(std::move(record));
  return std::move(sorted.set_aside);
}

// The same for audit envelopes, whose entries go into the audit log.
Result<std::vector<std::string>> import_audits(Vault& vault, const std::vector<std::string>& texts,
                                               std::uint64_t& refused) {
  KW_TRY_ASSIGN(SortedEnvelopes sorted, sort_envelopes(vault, EnvelopeKind::Audit, texts));
  const std::vector<agent::AuditEntry> entries = verify_each_audit(sorted, refused);
  if (!entries.empty()) KW_TRY(agent::import_audit_entries(vault.db, entries));
  return std::move(sorted.set_aside);
}

struct PulledCheckpoint {
  sync::Checkpoint decoded;
  const records::Bytes* bytes;
};

// Imports the pulled checkpoints in order, as import_checkpoint_batch does (older than the
// author's newest known are passed over), except that a checkpoint the author's chain refuses
// (no link to the newest stored one, a rollback, a conflict, a bad signature) is set aside
// instead of ending the pull: a relay that misses a link must not stop the operations. Gives
// how many were set aside. Database errors end the call.
Result<std::uint64_t> import_linkable_checkpoints(Vault& vault, const std::vector<PulledCheckpoint>& pulled) {
  std::uint64_t refused = 0;
  std::map<Uuid, std::uint64_t> newest_known;
  for (const PulledCheckpoint& item : pulled) {
    auto known = newest_known.find(item.decoded.device_id);
    if (known == newest_known.end()) {
      KW_TRY_ASSIGN(const std::optional<sync::Checkpoint> stored,
                    sync::load_latest_checkpoint(vault.db, item.decoded.device_id));
      known = newest_known.emplace(item.decoded.device_id, stored ? stored->timestamp : 0).first;
    }
    if (item.decoded.timestamp < known->second) continue;
    auto stored = import_checkpoint_with_signers(vault, *item.bytes);
    if (!stored) {
      if (stored.error().kind() == VaultError::Kind::Database) return tl::unexpected(stored.error());
      ++refused;
      continue;
    }
    if (*stored) known->second = item.decoded.timestamp;
  }
  return refused;
}

}  // namespace

Result<RelayApplyOutcome> apply_relay_pull_records(Vault& vault, const relay::RelayPullBatch& batch) {
  RelayApplyOutcome result;
  std::vector<std::string> approvals = as_texts(batch.approvals);
  std::vector<std::string> audits = as_texts(batch.audits);
  if (!approvals.empty()) {
    KW_TRY_ASSIGN(approvals,
                  verify_approvals(vault, approvals, result.approvals.records, result.refused_envelopes));
  }
  if (!audits.empty()) {
    KW_TRY_ASSIGN(audits, import_audits(vault, audits, result.refused_envelopes));
  }

  std::vector<PulledCheckpoint> pulled;
  pulled.reserve(batch.checkpoints.size());
  for (const records::Bytes& bytes : batch.checkpoints) {
    auto decoded = sync::decode_checkpoint(bytes);
    if (!decoded) {
      ++result.undecodable_checkpoints;
      continue;
    }
    pulled.push_back({std::move(*decoded), &bytes});
  }
  std::stable_sort(pulled.begin(), pulled.end(), [](const PulledCheckpoint& a, const PulledCheckpoint& b) {
    if (a.decoded.device_id != b.decoded.device_id) return a.decoded.device_id < b.decoded.device_id;
    return a.decoded.timestamp < b.decoded.timestamp;
  });
  std::map<Uuid, const PulledCheckpoint*> newest;
  for (const PulledCheckpoint& item : pulled) {
    const auto [it, inserted] = newest.try_emplace(item.decoded.device_id, &item);
    if (!inserted && item.decoded.timestamp > it->second->decoded.timestamp) it->second = &item;
  }
  // Refusals here may be authors that the operations below authorize: step 6 counts them.
  KW_TRY(import_linkable_checkpoints(vault, pulled).map([](std::uint64_t) {}));

  for (const auto& [author, item] : newest) {
    if (author == vault.device_id) continue;
    auto verdict = import_remote_checkpoint(vault, std::span<const std::uint8_t>(*item->bytes));
    if (!verdict) {
      if (verdict.error().kind() == VaultError::Kind::Database) return tl::unexpected(verdict.error());
      ++result.rejected_checkpoints;
    }
  }

  KW_TRY_ASSIGN(result.ops,
                apply_peer_op_batch(vault, batch.ops, batch.version_vector, sync::kRelayWatermarkChannel));
  result.undecodable_ops = batch.undecodable_ops;
  result.misfiled_ops = batch.misfiled_ops;
  result.cut = batch.cut;
  result.held_audits = batch.held_audits;
  result.reply_bytes = batch.reply_bytes;
  // Copies the relay keeps in place of devices' own operations (relay_gaps.h).
  KW_TRY_ASSIGN(const std::vector<ServedCopy> verdicts, check_served_copies(vault, batch.ops));
  KW_TRY(record_relay_forged_copies(vault, batch.ops, verdicts));
  // What the relay holds: the next push carries what this device logs beyond it.
  KW_TRY(store_relay_declared_vector(vault, batch.version_vector));
  // Where the relay declares operations that it did not serve, the next push carries them.
  if (batch.since) {
    KW_TRY(record_relay_served(vault, *batch.since, batch.ops, verdicts, batch.version_vector));
    // What the relay showed of this device's own operations (own_ops.h).
    KW_TRY(
        record_relay_own_seen(vault, crdt::version_vector_counter(*batch.since, vault.device_id), batch.ops));
  }
  // Where the relay keeps other copies in place of named operations, carriers of the named
  // ones go out with the next push.
  KW_TRY(review_relay_named_ops(vault, batch.ops).map([](std::size_t) {}));
  KW_TRY_ASSIGN(result.unlinked_checkpoints, import_linkable_checkpoints(vault, pulled));
  // Envelopes set aside for their signer get a second chance: the operations may have
  // authorized it. What is still set aside is counted, never an error.
  if (!approvals.empty()) {
    KW_TRY_ASSIGN(approvals,
                  verify_approvals(vault, approvals, result.approvals.records, result.refused_envelopes));
  }
  if (!audits.empty()) {
    KW_TRY_ASSIGN(audits, import_audits(vault, audits, result.refused_envelopes));
  }
  result.set_aside_envelopes = approvals.size() + audits.size();
  if (!result.approvals.records.empty()) result.approvals.remembered = load_relay_approval_marks(vault);
  (void)maybe_create_checkpoint(vault);
  return result;
}

Result<std::vector<RelayApprovalMark>> merge_pulled_approvals(
    const std::filesystem::path& vault_folder, const vault::VaultServices& services,
    const PulledApprovals& pulled, const agent::ApprovalReadLimits& approval_limits) {
  if (pulled.records.empty()) return std::vector<RelayApprovalMark>{};
  const Clock& clock = *services.clock;
  // Expired requests and requests deleted here stay out (relay_approvals.h).
  const auto kept = filter_pulled_approvals(
      pulled.records, pulled.remembered, sync_approval_bus(vault_folder, services, approval_limits),
      static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_ms(), 0)));
  KW_TRY(merge_sync_approvals(vault_folder, services, kept, approval_limits));
  std::vector<RelayApprovalMark> marks;
  marks.reserve(kept.size());
  for (const agent::ApprovalRecord& record : kept) marks.push_back(relay_approval_mark(record));
  return marks;
}

Result<RelayApplyOutcome> apply_relay_pull_response(Vault& vault, const std::filesystem::path& vault_folder,
                                                    const relay::RelayPullBatch& batch,
                                                    const agent::ApprovalReadLimits& approval_limits) {
  KW_TRY_ASSIGN(RelayApplyOutcome result, apply_relay_pull_records(vault, batch));
  KW_TRY_ASSIGN(const std::vector<RelayApprovalMark> marks,
                merge_pulled_approvals(vault_folder, vault.services, result.approvals, approval_limits));
  KW_TRY(remember_relay_approvals(vault, marks));
  return result;
}

}  // namespace kitewharf::vault_sync
