#include "core/sync/rekey_handler.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/ct_equal.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/records/op_payloads.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/rekey_rows.h"

namespace kitewharf::sync {
namespace {

constexpr std::string_view kUpsertMeta = "INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)";

Status store_text(ApplyContext& ctx, std::string_view key, std::string_view value) {
  KW_TRY_ASSIGN(store::Statement * stmt, ctx.sql.get(kUpsertMeta));
  KW_TRY(stmt->bind_text(1, key));
  KW_TRY(stmt->bind_text(2, value));
  return stmt->run();
}

Status store_blob(ApplyContext& ctx, std::string_view key, std::span<const std::uint8_t> value) {
  KW_TRY_ASSIGN(store::Statement * stmt, ctx.sql.get(kUpsertMeta));
  KW_TRY(stmt->bind_text(1, key));
  KW_TRY(stmt->bind_blob(2, value));
  return stmt->run();
}

// Whether `wrapped` is the announcement of a key this device already holds: it opens under
// one of the batch's other keys (a retired key, for the rotator itself or a device that
// already adopted) to the vault key or to another of those keys.
bool announces_held_key(const ApplyContext& ctx, std::span<const std::uint8_t> wrapped) {
  for (const crypto::SecretBytes& opener : ctx.fallback_keys) {
    if (opener.size() != 32) continue;
    auto opened = crypto::open_sealed(std::span<const std::uint8_t, 32>(opener.data(), 32), wrapped,
                                      crypto::label_bytes(crypto::kRekeyWrapLabel));
    if (!opened || opened->size() != 32) continue;
    if (crypto::ct_equal(opened->span(), ctx.vault_key)) return true;
    for (const crypto::SecretBytes& held : ctx.fallback_keys) {
      if (&held != &opener && crypto::ct_equal(opened->span(), held.span())) return true;
    }
  }
  return false;
}

}  // namespace

Result<OpApplyResult> apply_rekey_complete_op(ApplyContext& ctx, const records::Operation& op) {
  using R = OpApplyResult;
  if (!op.field_key) {
    KW_TRY(log_applied_op(ctx.sql, op));
    return R::applied();
  }
  if (const std::optional<std::uint64_t> epoch = records::legacy_rekey_epoch(*op.field_key)) {
    KW_TRY(store_text(ctx, kMetaRekeyEpoch, std::to_string(*epoch)));
    KW_TRY(log_applied_op(ctx.sql, op));
    return R::applied();
  }
  auto payload = records::read_rekey_complete_payload(*op.field_key);
  if (!payload) return R::rejected("invalid rekey complete payload");
  auto new_key = crypto::open_sealed(ctx.vault_key, payload->wrapped_new_vault_key,
                                     crypto::label_bytes(crypto::kRekeyWrapLabel));
  if (!new_key) {
    // Every device that adopts a rotation announces it too (so that its own stream carries
    // the key ahead of what it seals under it): the rotator and the devices that adopted
    // already receive announcements of a key they hold. Logged, nothing else changes.
    if (announces_held_key(ctx, payload->wrapped_new_vault_key)) {
      KW_TRY(log_applied_op(ctx.sql, op));
      return R::applied();
    }
    return R::rejected("invalid rekey wrapped key payload");
  }
  if (new_key->size() != 32 || payload->recovery_wrapped_vk.empty()) {
    return R::rejected("invalid rekey payload key material");
  }
  const std::string epoch = std::to_string(payload->rekey_epoch);
  KW_TRY(store_text(ctx, kMetaRekeyEpoch, epoch));
  KW_TRY(store_text(ctx, kMetaRekeyPendingEpoch, epoch));
  KW_TRY(store_blob(ctx, kMetaRekeyPendingWrappedNewVaultKey, payload->wrapped_new_vault_key));
  KW_TRY(store_blob(ctx, kMetaRekeyPendingRecoveryWrappedVk, payload->recovery_wrapped_vk));
  KW_TRY(log_applied_op(ctx.sql, op));
  // The announcer seals its next operations under the new key: they open for the rest of
  // the batch (later batches find the key pending in vault_meta).
  ctx.fallback_keys.push_back(std::move(*new_key));
  return R::applied();
}

void register_rekey_handler(HandlerTable& table) {
  table.set(records::OpType::RekeyComplete, &apply_rekey_complete_op);
}

}  // namespace kitewharf::sync
