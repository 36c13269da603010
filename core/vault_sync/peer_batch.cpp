#include "core/vault_sync/peer_batch.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/crypto/protected_key.h"
#include "core/crypto/secret.h"
#include "core/store/typed_column.h"
#include "core/sync/transport.h"
#include "core/vault/devices.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
#include "core/vault_sync/vault_snapshots.h"

namespace kitewharf::vault {
namespace {

Status check_declared_coverage(std::span<const records::Operation> ops, const crdt::VersionVector& declared) {
  if (ops.empty()) return {};
  if (declared.entries.empty()) {
    return tl::unexpected(VaultError::serialization("missing peer version vector for non-empty op batch"));
  }
  for (const auto& op : ops) {
    const std::uint64_t counter = crdt::version_vector_counter(declared, op.device_id);
    if (op.seq > counter) {
      return tl::unexpected(VaultError::serialization(
          "peer version vector under-reports device " + op.device_id.to_string() + ": declared " +
          std::to_string(counter) + ", op seq " + std::to_string(op.seq)));
    }
  }
  return {};
}

Result<std::uint64_t> highest_own_seq(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT COALESCE(MAX(seq), 0) FROM op_log WHERE device_id = ?1"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::uint64_t{0};
  return store::read_u64_column(stmt, 0, "op_log max seq");
}

}  // namespace

Result<sync::ApplyOutcome> apply_peer_op_batch(Vault& vault, std::span<const records::Operation> ops,
                                               const crdt::VersionVector& declared,
                                               std::string_view channel) {
  KW_TRY(check_declared_coverage(ops, declared));
  KW_TRY_ASSIGN(const sync::WatermarkMap watermarks, sync::load_transport_watermarks(vault.db));
  sync::DeviceSet touched;
  for (const auto& op : ops) {
    const auto found = watermarks.find(op.device_id);
    const std::uint64_t mark = found == watermarks.end() ? 0 : found->second;
    if (op.seq > mark) touched.insert(op.device_id);
  }
  if (const auto partner = sync::p2p_channel_partner(channel)) touched.insert(*partner);
  KW_TRY(sync::check_watermark_rollback(vault.db, declared, touched));

  sync::ApplyOutcome outcome;
  KW_TRY_ASSIGN(crdt::VersionVector local, local_version_vector(vault));
  if (!ops.empty()) {
    KW_TRY_ASSIGN(const sync::SignerMap signers, active_signers(vault));
    crypto::SecretArray<32> key;
    crypto::unmask_vault_key(vault.key, key.span());
    KW_TRY_ASSIGN(const std::vector<crypto::SecretBytes> fallback_keys, payload_fallback_keys(vault));
    const sync::ApplyServices services{vault.services.clock, vault.services.random, fallback_keys};
    auto applied = sync::apply_remote_ops(vault.db, key.span(), vault.device_id, ops, signers, local,
                                          vault.clock, services);
    if (!applied) return tl::unexpected(applied.error());
    outcome = std::move(*applied);
    KW_TRY_ASSIGN(const std::uint64_t own, highest_own_seq(vault));
    vault.last_seq = std::max(vault.last_seq, own);
    if (outcome.applied >= kBatchCheckpointThreshold) (void)create_local_checkpoint(vault);
  }

  // Only what is stored here may raise a watermark (see the top of peer_batch.h).
  crdt::VersionVector verified;
  for (const auto& device : touched) {
    const std::uint64_t claimed = crdt::version_vector_counter(declared, device);
    const std::uint64_t held = crdt::version_vector_counter(local, device);
    const std::uint64_t capped = std::min(claimed, held);
    if (capped > 0) verified.entries[device] = capped;
  }
  KW_TRY(sync::upsert_transport_watermark(vault.db, channel, verified, touched));
  return outcome;
}

}  // namespace kitewharf::vault
