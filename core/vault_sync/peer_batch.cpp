#include "core/vault_sync/peer_batch.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "core/crypto/protected_key.h"
#include "core/crypto/secret.h"
#include "core/store/typed_column.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/quarantine.h"
#include "core/sync/revocation_commit.h"
#include "core/sync/transport.h"
#include "core/vault/devices.h"
#include "core/vault/local_write.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
#include "core/vault_sync/own_ops.h"
#include "core/vault_sync/vault_snapshots.h"

namespace kitewharf::vault_sync {

using vault::active_signers;
using vault::diagnostics_of;
using vault::local_version_vector;
using vault::payload_fallback_keys;
using vault::store_meta_text;
using vault::Vault;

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

// One line, at most once a minute, when a batch refused forked operations (two signed
// operations of one device with the same seq, revocation_commit.h R14): evidence of a copied
// device folder. Names the device and the first seq only. The time of the last line is kept in
// vault_meta, so that a device that meets the fork in every exchange says so once a minute.
constexpr std::string_view kMetaForkReportMs = "fork_report_ms";

Status report_forks(Vault& vault, const sync::ApplyOutcome& outcome) {
  constexpr std::int64_t kForkReportIntervalMs = 60'000;
  std::size_t forks = 0;
  const std::string* first = nullptr;
  for (const sync::RejectedOp& rejected : outcome.rejected) {
    if (!rejected.reason.starts_with(sync::kForkReasonPrefix)) continue;
    if (first == nullptr) first = &rejected.reason;
    ++forks;
  }
  if (forks == 0) return {};
  const std::int64_t now = vault.services.clock->now_ms();
  {
    KW_TRY_ASSIGN(store::Statement last,
                  vault.db.prepare("SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1"));
    KW_TRY(last.bind_text(1, kMetaForkReportMs));
    KW_TRY_ASSIGN(const bool row, last.step());
    std::int64_t last_ms = 0;
    const std::string text = row ? last.column_text(0) : std::string();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), last_ms);
    if (row && ec == std::errc() && end == text.data() + text.size() && now >= last_ms &&
        now - last_ms < kForkReportIntervalMs) {
      return {};
    }
  }
  KW_TRY(store_meta_text(vault.db, kMetaForkReportMs, std::to_string(now)));
  diagnostics_of(vault.services) << "[Kitewharf] refused " << forks
                                 << " forked operation(s): another operation is held or named there ("
                                 << *first << ")\n";
  return {};
}

// One line per pair of devices that revoked each other (core/sync/revocation.h, R17), once on
// this device: a mark in vault_meta "mutual_revocation_reported:{id}:{id}" (the two ids in
// order) keeps the line from coming again when the pair is met anew.
constexpr std::string_view kMetaMutualReportPrefix = "mutual_revocation_reported:";

Status report_mutual_revocations(Vault& vault, const sync::ApplyOutcome& outcome) {
  for (const auto& [author, target] : outcome.mutual_revocations) {
    const bool in_order = author.bytes < target.bytes;
    const Uuid& low = in_order ? author : target;
    const Uuid& high = in_order ? target : author;
    const std::string mark = std::string(kMetaMutualReportPrefix) + low.to_string() + ":" + high.to_string();
    KW_TRY_ASSIGN(store::Statement seen, vault.db.prepare("SELECT 1 FROM vault_meta WHERE key = ?1"));
    KW_TRY(seen.bind_text(1, mark));
    KW_TRY_ASSIGN(const bool reported, seen.step());
    if (reported) continue;
    KW_TRY(store_meta_text(vault.db, mark, std::to_string(vault.services.clock->now_ms())));
    diagnostics_of(vault.services) << "[Kitewharf] devices " << low.to_string() << " and " << high.to_string()
                                   << " revoked each other: both stay revoked, and what each did before "
                                      "its revocation of the other is kept\n";
  }
  return {};
}

}  // namespace

Result<sync::ApplyOutcome> apply_peer_op_batch(Vault& vault, std::span<const records::Operation> ops,
                                               const crdt::VersionVector& declared, std::string_view channel,
                                               bool check_partner) {
  KW_TRY(check_declared_coverage(ops, declared));
  KW_TRY_ASSIGN(const sync::WatermarkMap watermarks, sync::load_transport_watermarks(vault.db));
  sync::DeviceSet touched;
  for (const auto& op : ops) {
    const auto found = watermarks.find(op.device_id);
    const std::uint64_t mark = found == watermarks.end() ? 0 : found->second;
    if (op.seq > mark) touched.insert(op.device_id);
  }
  if (const auto partner = sync::p2p_channel_partner(channel); partner && check_partner)
    touched.insert(*partner);
  KW_TRY(sync::check_watermark_rollback(vault.db, declared, touched));

  sync::ApplyOutcome outcome;
  OwnOpsPlan own_plan;
  if (!ops.empty()) {
    KW_TRY_ASSIGN(own_plan, prepare_own_ops(vault, ops));
  }
  KW_TRY_ASSIGN(crdt::VersionVector local, local_version_vector(vault));
  // An empty batch still lets in what waits and is due now (an operation held for this
  // device's clock): its author may never send it again.
  bool clock_due = false;
  if (ops.empty()) {
    store::StatementCache sql(vault.db);
    KW_TRY_ASSIGN(clock_due, sync::query_any_quarantined(sql));
  }
  if (!ops.empty() || clock_due) {
    KW_TRY_ASSIGN(const sync::SignerMap signers, active_signers(vault));
    crypto::SecretArray<32> key;
    crypto::unmask_vault_key(vault.key, key.span());
    KW_TRY_ASSIGN(const std::vector<crypto::SecretBytes> fallback_keys, payload_fallback_keys(vault));
    sync::ApplyServices services{vault.services.clock, vault.services.random, fallback_keys};
    services.own_logged = own_plan.own_logged;
    auto applied = sync::apply_remote_ops(vault.db, key.span(), vault.device_id, ops, signers, local,
                                          vault.clock, services);
    if (!applied) return tl::unexpected(applied.error());
    outcome = std::move(*applied);
    KW_TRY(report_forks(vault, outcome));
    KW_TRY(report_mutual_revocations(vault, outcome));
    // The batch may have revoked this device, or taken its revocation back.
    KW_TRY_ASSIGN(const bool revocation_lifted, vault::refresh_revoked_hold(vault));
    KW_TRY(settle_own_ops(vault,
                          [&](std::span<const records::Operation> mine,
                              std::uint64_t own_logged) -> Result<sync::ApplyOutcome> {
                            services.own_logged = own_logged;
                            return sync::apply_remote_ops(vault.db, key.span(), vault.device_id, mine,
                                                          signers, local, vault.clock, services);
                          }));
    if (revocation_lifted) KW_TRY(vault::announce_owed_rekey(vault));
    KW_TRY_ASSIGN(const std::uint64_t own, vault::highest_logged_seq(vault.db, vault.device_id));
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

}  // namespace kitewharf::vault_sync
