/*
 * Applies remote device authorizations and revocations to the devices table, the op log and the
 * batch's signer map. An authorization is opened and checked, then inserts a row, moves its
 * last_seen or leaves it alone; a revocation marks the row, records its cut-off and takes back
 * what no longer counts. A rejection does not roll the batch's transaction back, so it has to be
 * returned before anything is written. The revoke handler leaves the counter changes to the
 * engine, which picks them up from ctx.mutual and ctx.cut_back once the operation is accepted.
 */
#include "core/sync/device_handlers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/seal.h"
#include "core/crypto/sign.h"
#include "core/records/json_record_reader.h"
#include "core/records/op_payloads.h"
#include "core/store/device_rows.h"
#include "core/store/typed_column.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/revocation.h"
#include "core/sync/revocation_commit.h"

namespace kitewharf::sync {
namespace {

// A devices row as the DeviceAuth handler reads it ("SELECT exchange_key, signing_key,
// revoked FROM devices WHERE device_id = ?1"); none when there is no row.
struct DeviceKeys {
  std::vector<std::uint8_t> exchange_key;
  std::vector<std::uint8_t> signing_key;
  // A NULL in the column reads as false, that is, as an active device.
  bool revoked = false;
};

// A missing row is an empty optional, which leads the caller to the insert path; only a failing
// statement or column read is an error, and that stops the batch.
Result<std::optional<DeviceKeys>> query_device_keys(store::StatementCache& sql, const Uuid& device_id) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT exchange_key, signing_key, revoked FROM devices WHERE device_id = ?1"));
  KW_TRY(stmt->bind_text(1, device_id.to_string()));
  KW_TRY_ASSIGN(const bool found, stmt->step());
  if (!found) return std::optional<DeviceKeys>{};
  DeviceKeys keys;
  KW_TRY_ASSIGN(keys.exchange_key, store::read_blob_column(*stmt, 0, "devices.exchange_key"));
  KW_TRY_ASSIGN(keys.signing_key, store::read_blob_column(*stmt, 1, "devices.signing_key"));
  KW_TRY_ASSIGN(const std::optional<std::int64_t> revoked,
                store::read_optional_int_column(*stmt, 2, "devices.revoked"));
  keys.revoked = revoked.value_or(0) != 0;
  return std::optional<DeviceKeys>(std::move(keys));
}

// Every failure becomes an empty optional, so a payload that does not open or parse costs only its
// own operation and not the batch. Fallback keys are tried after the vault key.
std::optional<records::DeviceAuthPayload> open_device_auth_payload(const ApplyContext& ctx,
                                                                   const records::Operation& op) {
  auto plain = open_remote_sealed(ctx, op.encrypted_delta, {});
  if (!plain) return std::nullopt;
  // The view borrows the opened bytes, so the payload must be read while `plain` is in scope.
  const std::string_view text(reinterpret_cast<const char*>(plain->span().data()), plain->size());
  auto payload = records::read_device_auth_payload(text);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

// Both calls are needed: for `{"a":1} x` skip_value gets past the object, and finish then fails on
// the x.
bool is_json_value(std::string_view text) {
  records::JsonReader reader =
      records::JsonReader::from_text(text, records::JsonReadOptions{records::kJsonPayloadMaxDepth});
  return reader.skip_value() && reader.finish();
}

}  // namespace

Result<OpApplyResult> apply_device_auth_op(ApplyContext& ctx, const records::Operation& op) {
  using R = OpApplyResult;
  // Accepted rather than refused, because a refusal would not advance the author's counter, and
  // its next operation would be held as a causal gap.
  if (op.encrypted_delta.empty()) {
    KW_TRY(log_applied_op(ctx.sql, op));
    return R::applied();
  }
  const std::optional<records::DeviceAuthPayload> payload = open_device_auth_payload(ctx, op);
  if (!payload) return R::rejected("invalid device auth payload");
  // Must come before the signing key is copied into its fixed array below, since std::copy checks
  // no bounds.
  if (payload->exchange_key.size() != 32 || payload->signing_key.size() != 32) {
    return R::rejected("invalid device auth payload key length");
  }
  const std::string id_text = payload->device_id.to_string();
  if (Status usable = crypto::check_device_public_keys(id_text, payload->exchange_key, payload->signing_key);
      !usable) {
    return R::rejected(usable.error().text());
  }
  // A missing entry_id is fine; only one that contradicts the payload is refused.
  if (op.entry_id && *op.entry_id != payload->device_id) {
    return R::rejected("device auth target mismatch (entry_id != payload.device_id)");
  }

  KW_TRY_ASSIGN(const std::optional<DeviceKeys> known, query_device_keys(ctx.sql, payload->device_id));
  const std::int64_t last_seen = static_cast<std::int64_t>(payload->last_seen.value_or(op.hlc.wall_time));
  // Checked before the keys are compared, so a revoked device that presents other keys is
  // Superseded, not Rejected. Its operation is still logged and counted for its author.
  if (known && known->revoked) {
    KW_TRY(log_applied_op(ctx.sql, op));
    return R::superseded();
  }
  if (known) {
    if (known->exchange_key != payload->exchange_key || known->signing_key != payload->signing_key) {
      return R::rejected("device auth key overwrite forbidden for active device");
    }
    // With 1000 stored, a payload of 900 leaves 1000 and one of 1200 stores 1200; NULL counts as
    // 0.
    KW_TRY_ASSIGN(store::Statement * update,
                  ctx.sql.get("UPDATE devices SET last_seen = CASE WHEN COALESCE(last_seen, 0) >= ?2 THEN "
                              "last_seen ELSE ?2 END WHERE device_id = ?1"));
    KW_TRY(update->bind_text(1, id_text));
    KW_TRY(update->bind_int64(2, last_seen));
    KW_TRY(update->run());
  } else {
    // A revocation that came before the device's authorization keeps it revoked: it is
    // known by its keys, and its operations count up to the cut-off only.
    KW_TRY_ASSIGN(const std::optional<Revocation> revocation, load_revocation(ctx.sql, payload->device_id));
    if (revocation) {
      KW_TRY_ASSIGN(store::Statement * insert, ctx.sql.get(store::device_row_sql()));
      // The final true stores the row as revoked. The signer map is not touched on this path: the
      // engine looks revoked devices up separately, with their cut-off.
      KW_TRY(store::run_device_row(*insert,
                                   {id_text, payload->exchange_key, payload->signing_key, last_seen, true}));
      KW_TRY(log_applied_op(ctx.sql, op));
      return R::superseded();
    }
    KW_TRY_ASSIGN(store::Statement * insert, ctx.sql.get(store::device_row_sql()));
    KW_TRY(store::run_device_row(*insert, {id_text, payload->exchange_key, payload->signing_key, last_seen}));
  }
  KW_TRY(log_applied_op(ctx.sql, op));
  // Follows the last step that can fail, so an error here leaves no signer in the map without its
  // row and log entry.
  crypto::Ed25519PublicKey key{};
  std::copy(payload->signing_key.begin(), payload->signing_key.end(), key.begin());
  ctx.signers[payload->device_id] = key;
  return R::applied();
}

Result<OpApplyResult> apply_device_revoke_op(ApplyContext& ctx, const records::Operation& op) {
  if (op.field_key) {
    const std::string_view text = *op.field_key;
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    // The npos test guards the index for empty or blank text. Free text such as "lost the laptop
    // {" passes because its first visible character is no brace.
    if (start != std::string_view::npos && text[start] == '{' && !is_json_value(text)) {
      return OpApplyResult::rejected("invalid device revoke payload");
    }
  }
  // A device never revokes itself (revocation.h, R16): refused, so that no device counts it.
  if (is_self_revocation(op))
    return OpApplyResult::rejected("device " + op.device_id.to_string() + " cannot revoke itself");
  if (op.entry_id) {
    // Matching no row is not an error: the revocation is still recorded below, for an
    // authorization that may come later.
    KW_TRY_ASSIGN(store::Statement * update,
                  ctx.sql.get("UPDATE devices SET revoked = 1 WHERE device_id = ?1"));
    KW_TRY(update->bind_text(1, op.entry_id->to_string()));
    KW_TRY(update->run());
    // Logged first: the take-back asks the log whether a revocation it meets stands.
    KW_TRY(log_applied_op(ctx.sql, op));
    KW_TRY_ASSIGN(const Revocation counted, effective_revocation(ctx.sql, op));
    KW_TRY_ASSIGN(const RecordedRevocation recorded, record_revocation(ctx.sql, *op.entry_id, counted));
    // Only a cut-off that went down leaves operations above it to undo. The value in force after
    // recording is used, not the one this operation brought.
    if (recorded.lowered) {
      KW_TRY(take_back_beyond_cutoff(ctx, ctx.local_device_id, *op.entry_id, recorded.now.cutoff_seq));
    }
    // The target had revoked this one's author in turn (R17): its revocation counts what the
    // author made up to this one, which it may have taken back before.
    KW_TRY_ASSIGN(const std::optional<records::Operation> partner, mutual_partner(ctx.sql, op));
    if (partner) {
      KW_TRY(recompute_revocation_from_log(ctx, op.device_id));
      ctx.mutual.emplace_back(op.device_id, *op.entry_id);
    }
    // What the revocations name below the cut-off is what counts of the device's past (R13).
    KW_TRY_ASSIGN(const std::vector<OpFingerprint> named,
                  load_committed_ops(ctx.sql, payload_keys(ctx), *op.entry_id, recorded.now.cutoff_seq));
    // `kept` is how far the target's counter may still reach: with a counter of 9 and kept 6 the
    // engine lowers it to 6, and with 0 it erases the entry.
    KW_TRY_ASSIGN(const std::optional<std::uint64_t> kept, take_back_uncommitted(ctx, *op.entry_id, named));
    if (kept) ctx.cut_back.emplace_back(*op.entry_id, *kept);
    return OpApplyResult::applied();
  }
  // Without a target no device changes, but logging it lets the author's counter move on.
  KW_TRY(log_applied_op(ctx.sql, op));
  return OpApplyResult::applied();
}

// Opens the payload a second time, because the engine asks only after the handler has accepted the
// operation and the handler's result does not carry the device.
std::optional<Uuid> admitted_device(const ApplyContext& ctx, const records::Operation& op) {
  if (op.encrypted_delta.empty()) return std::nullopt;
  const std::optional<records::DeviceAuthPayload> payload = open_device_auth_payload(ctx, op);
  if (!payload) return std::nullopt;
  return payload->device_id;
}

PayloadKeys payload_keys(const ApplyContext& ctx) { return PayloadKeys{ctx.vault_key, ctx.fallback_keys}; }

// The engine rejects an operation whose type has no handler, so a new device operation type needs
// its own line here.
void register_device_handlers(HandlerTable& table) {
  table.set(records::OpType::DeviceAuth, &apply_device_auth_op);
  table.set(records::OpType::DeviceRevoke, &apply_device_revoke_op);
}

}  // namespace kitewharf::sync
