#include "core/vault_sync/revoked_peer.h"

#include <algorithm>
#include <string>

#include "core/store/typed_column.h"
#include "core/sync/checkpoint.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/revocation.h"
#include "core/sync/signed_op.h"
#include "core/vault/devices.h"
#include "core/vault/local_write.h"

namespace kitewharf::vault_sync {

using vault::Vault;

Result<std::vector<records::Operation>> revocations_shown_to(Vault& vault,
                                                             const records::SyncRequest& request,
                                                             const ConnectionEnds& ends) {
  std::vector<records::Operation> shown;
  const Uuid& requester = request.device_id;
  if (request.vault_id != vault.header.vault_id || requester == vault.device_id || !request.checkpoint_tip)
    return shown;
  std::vector<std::uint8_t> key;
  {
    KW_TRY_ASSIGN(store::Statement row,
                  vault.db.prepare("SELECT signing_key FROM devices WHERE device_id = ?1 AND revoked <> 0"));
    KW_TRY(row.bind_text(1, requester.to_string()));
    KW_TRY_ASSIGN(const bool revoked, row.step());
    if (!revoked) return shown;
    KW_TRY_ASSIGN(key, store::read_blob_column(row, 0, "devices.signing_key"));
  }
  if (key.size() != 32) return shown;
  auto tip = sync::decode_checkpoint(*request.checkpoint_tip);
  if (!tip || tip->device_id != requester || !sync::verify_checkpoint(*tip, key)) return shown;
  if (!contact_holds(request, vault.header.vault_id, key, ends)) return shown;

  KW_TRY_ASSIGN(const sync::SignerMap active, vault::active_signers(vault));
  store::StatementCache sql(vault.db);
  KW_TRY_ASSIGN(const auto revoked_here, sync::load_revocations(sql));
  // A revocation stands here when its author is active, or when the author, revoked since,
  // made it within its cut-off: a revoked revoker's earlier revocations keep standing.
  const auto stands_here = [&](const records::Operation& op) {
    if (active.contains(op.device_id)) return true;
    const auto author = revoked_here.find(op.device_id);
    return author != revoked_here.end() && op.seq <= author->second.cutoff_seq;
  };
  KW_TRY_ASSIGN(
      store::Statement stmt,
      vault.db.prepare(sync::kOpLogSelect +
                       "WHERE op_type = ?1 AND entry_id = ?2 AND device_id <> ?2 ORDER BY device_id, seq"));
  KW_TRY(stmt.bind_int64(1, static_cast<std::int64_t>(records::OpType::DeviceRevoke)));
  KW_TRY(stmt.bind_text(2, requester.to_string()));
  while (shown.size() < vault::kMaxShownRevocations) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    KW_TRY_ASSIGN(records::Operation op, sync::read_op_log_row(stmt));
    if (!stands_here(op)) continue;
    // One per author: the first stands for the rest.
    if (!shown.empty() && shown.back().device_id == op.device_id) continue;
    shown.push_back(std::move(op));
  }
  return shown;
}

Result<bool> keep_shown_revocations(Vault& vault, const records::SyncResponse& refusal) {
  if (refusal.ops.empty()) return false;
  KW_TRY_ASSIGN(std::vector<std::vector<std::uint8_t>> kept, vault::load_shown_revocations(vault.db));
  bool added = false;
  for (const std::vector<std::uint8_t>& bytes : refusal.ops) {
    if (kept.size() >= vault::kMaxShownRevocations) break;
    if (bytes.size() > vault::kMaxShownRevocationBytes) continue;
    auto op = records::decode_operation(bytes);
    if (!op) continue;
    KW_TRY_ASSIGN(const bool stands, vault::shown_revocation_stands(vault.db, *op, vault.device_id));
    if (!stands) continue;
    std::vector<std::uint8_t> encoded = records::encode_operation(*op);
    if (std::find(kept.begin(), kept.end(), encoded) != kept.end()) continue;
    kept.push_back(std::move(encoded));
    added = true;
  }
  if (!added) return false;
  KW_TRY(vault::store_shown_revocations(vault.db, kept));
  KW_TRY(vault::refresh_revoked_hold(vault).map([](bool) {}));
  return true;
}

}  // namespace kitewharf::vault_sync
