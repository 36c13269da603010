/*
 * Gathers what this device sends to a relay: its version vector and own operations, optionally a
 * snapshot, its latest checkpoint, signed approvals and audit entries, and the checkpoint times it
 * already knows per device. The parts are read from the open vault and the approval bus in its
 * folder, and the first failure ends the build without a partial batch.
 */
#include "core/vault/relay_push.h"

#include <algorithm>

#include "core/agent/approval_bus.h"
#include "core/agent/approval_envelope.h"
#include "core/agent/audit_envelope.h"
#include "core/agent/audit_log.h"
#include "core/records/snapshot_records.h"
#include "core/sync/snapshot.h"
#include "core/vault/op_export.h"
#include "core/vault/settings.h"
#include "core/vault/vault_snapshots.h"

namespace kitewharf::vault {

Result<std::optional<std::vector<std::uint8_t>>> export_latest_snapshot(Vault& vault) {
  KW_TRY_ASSIGN(std::optional<sync::Snapshot> latest, sync::load_latest_snapshot(vault.db, vault.device_id));
  // No stored snapshot is a normal result, given as an empty optional and not as an error.
  if (!latest) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(records::encode_snapshot(*latest));
}

Result<RelayPushBatch> build_relay_push(Vault& vault, const std::filesystem::path& vault_folder,
                                        bool with_snapshot) {
  RelayPushBatch batch;
  KW_TRY_ASSIGN(batch.version_vector, local_version_vector(vault));
  KW_TRY_ASSIGN(batch.ops, ops_of_device(vault, vault.device_id));
  if (with_snapshot) {
    KW_TRY_ASSIGN(batch.snapshot, export_latest_snapshot(vault));
    // A stored snapshot is reused as it is; a new one is created just when the caller asks for a
    // snapshot and none exists.
    if (!batch.snapshot) {
      KW_TRY_ASSIGN(const sync::Snapshot fresh, create_local_snapshot(vault));
      batch.snapshot = records::encode_snapshot(fresh);
    }
  }
  KW_TRY_ASSIGN(batch.latest_checkpoint, export_latest_checkpoint(vault));

  const Clock& clock = *vault.services.clock;
  const agent::ApprovalBus bus(vault_folder, clock);
  KW_TRY_ASSIGN(std::vector<agent::ApprovalRecord> approvals, bus.list_approval_records());
  // Oldest request first; records of the same time keep the order the listing gave.
  std::stable_sort(approvals.begin(), approvals.end(), [](const auto& a, const auto& b) {
    return a.request.created_at_ms < b.request.created_at_ms;
  });
  // Signed with this device's key and id, after sorting, so the envelopes follow the order of the
  // requests.
  batch.approvals = agent::sign_approval_records(approvals, vault.device_id, vault.signing_key, clock);
  KW_TRY_ASSIGN(const std::vector<agent::AuditEntry> audits,
                agent::recent_audit_entries(vault.db, kRelayPushAuditLimit));
  batch.audits = agent::sign_audit_entries(audits, vault.device_id, vault.signing_key, clock);

  KW_TRY_ASSIGN(const auto times, latest_checkpoint_times(vault));
  for (const auto& [device, time] : times) {
    // A negative time is raised to 0 before the cast; otherwise -1 would become
    // 18446744073709551615 and look like the newest time possible.
    batch.checkpoint_since.emplace_back(device, static_cast<std::uint64_t>(std::max<std::int64_t>(time, 0)));
  }
  return batch;
}

}  // namespace kitewharf::vault
