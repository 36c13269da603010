#include "core/vault_sync/relay_push.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "core/agent/approval_bus.h"
#include "core/agent/audit_log.h"
#include "core/crdt/hlc.h"
#include "core/records/snapshot_records.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/audit_envelope.h"
#include "core/sync/checkpoint.h"
#include "core/sync/snapshot.h"
#include "core/vault/settings.h"
#include "core/vault_sync/approval_folders.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/relay_approvals.h"
#include "core/vault_sync/relay_gaps.h"
#include "core/vault_sync/relay_named_ops.h"
#include "core/vault_sync/vault_snapshots.h"

namespace kitewharf::vault_sync {

using vault::local_version_vector;
using vault::relay_declared_vector;
using vault::relay_served_vector;
using vault::store_meta_text;
using vault::Vault;

Result<std::optional<std::vector<std::uint8_t>>> export_latest_snapshot(Vault& vault) {
  KW_TRY_ASSIGN(std::optional<sync::Snapshot> latest, sync::load_latest_snapshot(vault.db, vault.device_id));
  if (!latest) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(records::encode_snapshot(*latest));
}

namespace {

// The stored push cursor; a missing or unreadable value means none (push from the start).
std::optional<std::uint64_t> pushed_checkpoint_cursor(Vault& vault) {
  auto stmt = vault.db.prepare("SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1");
  if (!stmt || !stmt->bind_text(1, kMetaRelayCheckpointCursor)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  const std::string text = stmt->column_text(0);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The logged operations of other devices that the relay, as its last pull reply declared it,
// lacks: per device those above the relay's served counter up to its declared one, where a
// pull found the relay missing one it declares (relay_gaps.h; the relay drops the copies it
// has), then the run that follows the declared counter without a gap (a gap would leave the
// relay's counter claiming operations it cannot serve). A device that only ever met others
// peer to peer - lost, revoked or silent - reaches relay-only devices this way.
Status append_ops_the_relay_lacks(Vault& vault, RelayPushBatch& batch) {
  KW_TRY_ASSIGN(const crdt::VersionVector relay_holds, relay_declared_vector(vault));
  KW_TRY_ASSIGN(const std::optional<crdt::VersionVector> served, relay_served_vector(vault));
  for (const auto& [device, counter] : batch.version_vector.entries) {
    if (device == vault.device_id) continue;
    const std::uint64_t held = crdt::version_vector_counter(relay_holds, device);
    const std::uint64_t from = served ? std::min(held, crdt::version_vector_counter(*served, device)) : held;
    if (counter <= from) continue;
    KW_TRY_ASSIGN(std::vector<records::Operation> ops, ops_of_device(vault, device, from));
    std::uint64_t next = held + 1;
    for (records::Operation& op : ops) {
      if (op.seq > held) {
        if (op.seq != next) break;
        ++next;
      }
      batch.ops.push_back(std::move(op));
    }
  }
  return {};
}

}  // namespace

Status record_relay_checkpoint_push(Vault& vault, const RelayPushBatch& batch) {
  if (!batch.checkpoints_through) return {};
  const std::optional<std::uint64_t> cursor = pushed_checkpoint_cursor(vault);
  if (cursor && *cursor >= *batch.checkpoints_through) return {};
  return store_meta_text(vault.db, kMetaRelayCheckpointCursor, std::to_string(*batch.checkpoints_through));
}

Result<RelayPushBatch> build_relay_push(Vault& vault, const std::filesystem::path& vault_folder,
                                        bool with_snapshot,
                                        const agent::ApprovalReadLimits& approval_limits) {
  KW_TRY_ASSIGN(std::vector<agent::ApprovalRecord> approvals,
                list_sync_approvals(vault_folder, vault.services, approval_limits));
  return build_relay_push(vault, std::move(approvals), with_snapshot);
}

Status record_relay_approval_push(Vault& vault, const RelayPushBatch& batch) {
  return remember_relay_approvals(vault, batch.approval_marks);
}

Result<RelayPushBatch> build_relay_push(Vault& vault, std::vector<agent::ApprovalRecord> listed,
                                        bool with_snapshot) {
  RelayPushBatch batch;
  KW_TRY_ASSIGN(batch.version_vector, local_version_vector(vault));
  KW_TRY_ASSIGN(batch.ops, ops_of_device(vault, vault.device_id));
  KW_TRY(append_ops_the_relay_lacks(vault, batch));
  KW_TRY(lower_relay_pull_since(vault, batch.version_vector));
  // The relay serves these devices' operations from seq 1, to be checked (relay_named_ops.h).
  KW_TRY_ASSIGN(const std::vector<Uuid> checked, relay_named_ops_to_check(vault));
  for (const Uuid& device : checked) batch.version_vector.entries.erase(device);
  if (with_snapshot && snapshot_may_leave(vault)) {
    KW_TRY_ASSIGN(batch.snapshot, export_latest_snapshot(vault));
    if (!batch.snapshot) {
      KW_TRY_ASSIGN(const sync::Snapshot fresh, create_local_snapshot(vault));
      batch.snapshot = records::encode_snapshot(fresh);
    }
  }
  KW_TRY_ASSIGN(CheckpointPage page,
                export_checkpoint_page(vault, with_snapshot ? std::nullopt : pushed_checkpoint_cursor(vault),
                                       kRelayPushCheckpointCount, kRelayPushCheckpointBytes));
  if (!page.checkpoints.empty()) {
    auto last = sync::decode_checkpoint(page.checkpoints.back());
    if (!last) return fail(VaultError::serialization("checkpoint decode: " + last.error().to_string()));
    batch.checkpoints_through = last->timestamp;
  }
  batch.checkpoints = std::move(page.checkpoints);
  if (batch.checkpoints.empty()) {
    // Every own checkpoint is confirmed: the newest goes again, as a relay that lost it needs.
    KW_TRY_ASSIGN(std::optional<std::vector<std::uint8_t>> newest, export_latest_checkpoint(vault));
    if (newest) batch.checkpoints.push_back(std::move(*newest));
  }

  const Clock& clock = *vault.services.clock;
  const std::vector<agent::ApprovalRecord> approvals =
      select_relay_approval_push(std::move(listed), load_relay_approval_marks(vault), with_snapshot,
                                 static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_ms(), 0)));
  for (const agent::ApprovalRecord& record : approvals)
    batch.approval_marks.push_back(relay_approval_mark(record));
  batch.approvals = sync::sign_approval_records(approvals, vault.device_id, vault.signing_key, clock,
                                                &vault.signed_envelopes);
  KW_TRY_ASSIGN(const std::vector<agent::AuditEntry> audits,
                agent::recent_audit_entries(vault.db, kRelayPushAuditLimit));
  batch.audits =
      sync::sign_audit_entries(audits, vault.device_id, vault.signing_key, clock, &vault.signed_envelopes);

  KW_TRY_ASSIGN(batch.pull_choice.signers, vault_device_keys(vault));
  batch.pull_choice.latest_ms = crdt::hlc_current_ms(clock) + crdt::kMaxClockDriftMs;
  KW_TRY_ASSIGN(batch.pull_choice.held_audits, agent::stored_audit_ids(vault.db));

  KW_TRY_ASSIGN(const auto times, latest_checkpoint_times(vault));
  for (const auto& [device, time] : times) {
    batch.checkpoint_since.emplace_back(device, static_cast<std::uint64_t>(std::max<std::int64_t>(time, 0)));
  }
  return batch;
}

}  // namespace kitewharf::vault_sync
