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
#include "core/crypto/secret.h"
#include "core/store/typed_column.h"
#include "core/sync/checkpoint.h"
#include "core/sync/engine.h"
#include "core/sync/transport.h"
#include "core/vault/devices.h"
#include "core/vault/settings.h"
#include "core/vault/vault_snapshots.h"

namespace kitewharf::vault {
namespace {

bool signer_not_yet_known(const VaultError& error) {
  if (error.kind() != VaultError::Kind::InvalidHeader) return false;
  return error.text().find("unknown audit signer") != std::string::npos ||
         error.text().find("unknown approval signer") != std::string::npos;
}

std::vector<std::string> as_texts(const std::vector<records::Bytes>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const records::Bytes& item : items) texts.emplace_back(item.begin(), item.end());
  return texts;
}

// Verifies and merges the approval envelopes. `may_defer`: a signer not yet known gives
// false (deferred) instead of the error.
Result<bool> merge_approvals(Vault& vault, const std::filesystem::path& folder,
                             const std::vector<std::string>& texts, bool may_defer) {
  KW_TRY_ASSIGN(const sync::SignerMap signers, active_signers(vault));
  auto records = agent::verify_approval_envelopes(texts, signers);
  if (!records) {
    if (may_defer && signer_not_yet_known(records.error())) return false;
    return tl::unexpected(records.error());
  }
  const agent::ApprovalBus bus(folder, *vault.services.clock);
  KW_TRY(bus.merge_remote_approval_records(*records));
  return true;
}

Result<bool> import_audits(Vault& vault, const std::vector<std::string>& texts, bool may_defer) {
  KW_TRY_ASSIGN(const sync::SignerMap signers, active_signers(vault));
  auto entries = agent::verify_audit_envelopes(texts, signers);
  if (!entries) {
    if (may_defer && signer_not_yet_known(entries.error())) return false;
    return tl::unexpected(entries.error());
  }
  KW_TRY(agent::import_audit_entries(vault.db, *entries));
  return true;
}

Result<std::uint64_t> own_max_seq(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT COALESCE(MAX(seq), 0) FROM op_log WHERE device_id = ?1"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY_ASSIGN(const bool has_row, stmt.step());
  if (!has_row) return std::uint64_t{0};
  KW_TRY_ASSIGN(const std::int64_t max_seq, store::read_int_column(stmt, 0, "op_log seq"));
  return max_seq > 0 ? static_cast<std::uint64_t>(max_seq) : 0;
}

// The operation batch on the relay channel (header, 5a-5d).
Result<sync::ApplyOutcome> apply_relay_ops(Vault& vault, const std::vector<records::Operation>& ops,
                                           const crdt::VersionVector& declared) {
  if (!ops.empty() && declared.entries.empty()) {
    return tl::unexpected(VaultError::serialization("missing peer version vector for non-empty op batch"));
  }
  for (const records::Operation& op : ops) {
    const std::uint64_t counter = crdt::version_vector_counter(declared, op.device_id);
    if (op.seq > counter) {
      return tl::unexpected(VaultError::serialization(
          "peer version vector under-reports device " + op.device_id.to_string() + ": declared " +
          std::to_string(counter) + ", op seq " + std::to_string(op.seq)));
    }
  }
  KW_TRY_ASSIGN(const sync::WatermarkMap watermarks, sync::load_transport_watermarks(vault.db));
  sync::DeviceSet moved;
  for (const records::Operation& op : ops) {
    const auto it = watermarks.find(op.device_id);
    if (op.seq > (it == watermarks.end() ? 0 : it->second)) moved.insert(op.device_id);
  }
  KW_TRY(sync::check_watermark_rollback(vault.db, declared, moved));

  sync::ApplyOutcome outcome;
  crdt::VersionVector held;
  if (!ops.empty()) {
    KW_TRY_ASSIGN(held, local_version_vector(vault));
    KW_TRY_ASSIGN(const sync::SignerMap signers, active_signers(vault));
    crypto::SecretArray<32> key;
    crypto::unmask_vault_key(vault.key, key.span());
    const sync::ApplyServices services{vault.services.clock, vault.services.random};
    KW_TRY_ASSIGN(outcome, sync::apply_remote_ops(vault.db, key.span(), vault.device_id, ops, signers, held,
                                                  vault.clock, services));
    KW_TRY_ASSIGN(const std::uint64_t own_seq, own_max_seq(vault));
    vault.last_seq = std::max(vault.last_seq, own_seq);
    if (outcome.applied >= 10) (void)create_local_checkpoint(vault);
  }

  crdt::VersionVector recorded;
  for (const Uuid& device : moved) {
    const std::uint64_t counter =
        std::min(crdt::version_vector_counter(declared, device), crdt::version_vector_counter(held, device));
    if (counter > 0) recorded.entries[device] = counter;
  }
  KW_TRY(sync::upsert_transport_watermark(vault.db, sync::kRelayWatermarkChannel, recorded, moved));
  return outcome;
}

struct PulledCheckpoint {
  sync::Checkpoint decoded;
  const records::Bytes* bytes;
};

}  // namespace

Result<RelayApplyOutcome> apply_relay_pull_response(Vault& vault, const std::filesystem::path& vault_folder,
                                                    const relay::RelayPullBatch& batch) {
  RelayApplyOutcome result;
  const std::vector<std::string> approvals = as_texts(batch.approvals);
  const std::vector<std::string> audits = as_texts(batch.audits);
  bool approvals_deferred = false;
  bool audits_deferred = false;
  if (!approvals.empty()) {
    KW_TRY_ASSIGN(const bool merged, merge_approvals(vault, vault_folder, approvals, true));
    approvals_deferred = !merged;
  }
  if (!audits.empty()) {
    KW_TRY_ASSIGN(const bool imported, import_audits(vault, audits, true));
    audits_deferred = !imported;
  }

  std::vector<PulledCheckpoint> pulled;
  pulled.reserve(batch.checkpoints.size());
  for (const records::Bytes& bytes : batch.checkpoints) {
    auto decoded = sync::decode_checkpoint(bytes);
    if (!decoded) {
      return tl::unexpected(VaultError::serialization("checkpoint decode: " + decoded.error().to_string()));
    }
    pulled.push_back({std::move(*decoded), &bytes});
  }
  std::stable_sort(pulled.begin(), pulled.end(), [](const PulledCheckpoint& a, const PulledCheckpoint& b) {
    if (a.decoded.device_id != b.decoded.device_id) return a.decoded.device_id < b.decoded.device_id;
    return a.decoded.timestamp < b.decoded.timestamp;
  });
  std::vector<std::vector<std::uint8_t>> ordered;
  ordered.reserve(pulled.size());
  std::map<Uuid, const PulledCheckpoint*> newest;
  for (const PulledCheckpoint& item : pulled) {
    ordered.push_back(*item.bytes);
    const auto [it, inserted] = newest.try_emplace(item.decoded.device_id, &item);
    if (!inserted && item.decoded.timestamp > it->second->decoded.timestamp) it->second = &item;
  }
  KW_TRY(import_checkpoint_batch(vault, ordered));

  for (const auto& [author, item] : newest) {
    if (author == vault.device_id) continue;
    auto verdict = import_remote_checkpoint(vault, std::span<const std::uint8_t>(*item->bytes));
    if (!verdict) {
      if (verdict.error().kind() == VaultError::Kind::Database) return tl::unexpected(verdict.error());
      ++result.rejected_checkpoints;
    }
  }

  KW_TRY_ASSIGN(result.ops, apply_relay_ops(vault, batch.ops, batch.version_vector));
  KW_TRY(import_checkpoint_batch(vault, ordered));
  if (approvals_deferred) KW_TRY(merge_approvals(vault, vault_folder, approvals, false));
  if (audits_deferred) KW_TRY(import_audits(vault, audits, false));
  (void)maybe_create_checkpoint(vault);
  return result;
}

}  // namespace kitewharf::vault
