/*
 * Applies one batch pulled from a relay to an open vault and reports what was applied, rejected or
 * set aside. Approval and audit envelopes go first, then checkpoints, then the operations. Because
 * operations can change which signers are accepted, the checkpoints and the envelopes still set
 * aside are offered again afterwards. Rejected remote checkpoints and unusable envelopes are
 * counted, while a database failure or an undecodable checkpoint ends the run with an error.
 */
#include "core/vault/relay_pull.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/approval_bus.h"
#include "core/agent/approval_envelope.h"
#include "core/agent/audit_envelope.h"
#include "core/agent/audit_log.h"
#include "core/sync/checkpoint.h"
#include "core/sync/transport.h"
#include "core/vault/devices.h"
#include "core/vault/envelope_signers.h"
#include "core/vault/peer_batch.h"
#include "core/vault/settings.h"
#include "core/vault/vault_snapshots.h"

namespace kitewharf::vault {
namespace {

// Copies the bytes one to one and does not check that they are valid text.
std::vector<std::string> as_texts(const std::vector<records::Bytes>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const records::Bytes& item : items) texts.emplace_back(item.begin(), item.end());
  return texts;
}

// Verifies and merges the approval envelopes whose signer may sign them; gives those set
// aside (envelope_signers.h).
Result<std::vector<std::string>> merge_approvals(Vault& vault, const std::filesystem::path& folder,
                                                 const std::vector<std::string>& texts) {
  KW_TRY_ASSIGN(SortedEnvelopes sorted, sort_envelopes(vault, EnvelopeKind::Approval, texts));
  // With nothing usable, verification and merging are skipped and the whole input may come back as
  // set aside.
  if (!sorted.usable.empty()) {
    KW_TRY_ASSIGN(const auto records, agent::verify_approval_envelopes(sorted.usable, sorted.signers));
    const agent::ApprovalBus bus(folder, *vault.services.clock);
    KW_TRY(bus.merge_remote_approval_records(records));
  }
  return std::move(sorted.set_aside);
}

// The audit counterpart of merge_approvals: entries go into the vault's database, where approvals
// go through the bus in the vault folder.
Result<std::vector<std::string>> import_audits(Vault& vault, const std::vector<std::string>& texts) {
  KW_TRY_ASSIGN(SortedEnvelopes sorted, sort_envelopes(vault, EnvelopeKind::Audit, texts));
  if (!sorted.usable.empty()) {
    KW_TRY_ASSIGN(const auto entries, agent::verify_audit_envelopes(sorted.usable, sorted.signers));
    KW_TRY(agent::import_audit_entries(vault.db, entries));
  }
  return std::move(sorted.set_aside);
}

// The decoded form serves for sorting and choosing; the original bytes are what gets imported. The
// pointer leads into the batch, which must outlive this.
struct PulledCheckpoint {
  sync::Checkpoint decoded;
  const records::Bytes* bytes;
};

}  // namespace

Result<RelayApplyOutcome> apply_relay_pull_response(Vault& vault, const std::filesystem::path& vault_folder,
                                                    const relay::RelayPullBatch& batch) {
  RelayApplyOutcome result;
  std::vector<std::string> approvals = as_texts(batch.approvals);
  std::vector<std::string> audits = as_texts(batch.audits);
  if (!approvals.empty()) {
    // From here on the list holds just the envelopes set aside, which are the ones tried again at
    // the end.
    KW_TRY_ASSIGN(approvals, merge_approvals(vault, vault_folder, approvals));
  }
  if (!audits.empty()) {
    KW_TRY_ASSIGN(audits, import_audits(vault, audits));
  }

  std::vector<PulledCheckpoint> pulled;
  pulled.reserve(batch.checkpoints.size());
  for (const records::Bytes& bytes : batch.checkpoints) {
    auto decoded = sync::decode_checkpoint(bytes);
    // One undecodable checkpoint stops the run before any checkpoint or operation is applied; the
    // envelopes above have been handled by then.
    if (!decoded) {
      return tl::unexpected(VaultError::serialization("checkpoint decode: " + decoded.error().to_string()));
    }
    pulled.push_back({std::move(*decoded), &bytes});
  }
  // Groups by device, oldest first. Stable, so checkpoints with equal device and time keep the
  // order of the batch.
  std::stable_sort(pulled.begin(), pulled.end(), [](const PulledCheckpoint& a, const PulledCheckpoint& b) {
    if (a.decoded.device_id != b.decoded.device_id) return a.decoded.device_id < b.decoded.device_id;
    return a.decoded.timestamp < b.decoded.timestamp;
  });
  std::vector<std::vector<std::uint8_t>> ordered;
  ordered.reserve(pulled.size());
  // Points into pulled, which must not grow or be sorted again from here on.
  std::map<Uuid, const PulledCheckpoint*> newest;
  for (const PulledCheckpoint& item : pulled) {
    ordered.push_back(*item.bytes);
    const auto [it, inserted] = newest.try_emplace(item.decoded.device_id, &item);
    // Strictly greater, so among equal times the first stays: with times 5, 9, 9 the second item
    // is kept.
    if (!inserted && item.decoded.timestamp > it->second->decoded.timestamp) it->second = &item;
  }
  KW_TRY(import_checkpoint_batch(vault, ordered));

  for (const auto& [author, item] : newest) {
    // This device's own checkpoint is not a remote one, so it is left out here.
    if (author == vault.device_id) continue;
    auto verdict = import_remote_checkpoint(vault, std::span<const std::uint8_t>(*item->bytes));
    if (!verdict) {
      // A database error concerns this vault and ends the run. Any other refusal concerns just
      // that author's checkpoint, so it is counted and the loop goes on.
      if (verdict.error().kind() == VaultError::Kind::Database) return tl::unexpected(verdict.error());
      ++result.rejected_checkpoints;
    }
  }

  KW_TRY_ASSIGN(result.ops,
                apply_peer_op_batch(vault, batch.ops, batch.version_vector, sync::kRelayWatermarkChannel));
  // The same checkpoints once more, now against the state that the operations left.
  KW_TRY(import_checkpoint_batch(vault, ordered));
  // Envelopes set aside for their signer get a second chance: the operations may have
  // authorized it. What is still set aside is counted, never an error.
  if (!approvals.empty()) {
    KW_TRY_ASSIGN(approvals, merge_approvals(vault, vault_folder, approvals));
  }
  if (!audits.empty()) {
    KW_TRY_ASSIGN(audits, import_audits(vault, audits));
  }
  result.set_aside_envelopes = approvals.size() + audits.size();
  (void)maybe_create_checkpoint(vault);
  return result;
}

}  // namespace kitewharf::vault
