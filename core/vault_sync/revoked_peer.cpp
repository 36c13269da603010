#include "core/vault_sync/revoked_peer.h"

#include <algorithm>
#include <optional>
#include <span>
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
  // The logged DeviceRevokes of `revoked` that stand here, one per author (the first stands for
  // the rest), lowest author first, at most `bound`, into `out`; none by `skipped`.
  const auto add_revocations_of = [&](const Uuid& revoked, const Uuid& skipped,
                                      std::vector<records::Operation>& out, std::size_t bound) -> Status {
    KW_TRY_ASSIGN(
        store::Statement stmt,
        vault.db.prepare(sync::kOpLogSelect +
                         "WHERE op_type = ?1 AND entry_id = ?2 AND device_id <> ?2 ORDER BY device_id, seq"));
    KW_TRY(stmt.bind_int64(1, static_cast<std::int64_t>(records::OpType::DeviceRevoke)));
    KW_TRY(stmt.bind_text(2, revoked.to_string()));
    std::optional<Uuid> last_author;
    while (out.size() < bound) {
      KW_TRY_ASSIGN(const bool row, stmt.step());
      if (!row) break;
      KW_TRY_ASSIGN(records::Operation op, sync::read_op_log_row(stmt));
      if (op.device_id == skipped || op.device_id == last_author || !stands_here(op)) continue;
      last_author = op.device_id;
      out.push_back(std::move(op));
    }
    return {};
  };
  KW_TRY(add_revocations_of(requester, requester, shown, vault::kMaxShownRevocations));
  // A revoker revoked here in turn is no device to pair again from: its revocations go too, so
  // that the requester's hold names the devices it can pair from as this vault stands.
  std::vector<records::Operation> of_revokers;
  for (std::size_t k = 0, n = shown.size(); k < n; ++k) {
    const Uuid revoker = shown[k].device_id;
    if (!revoked_here.contains(revoker)) continue;
    KW_TRY(add_revocations_of(revoker, requester, of_revokers, vault::kMaxShownRevocations));
  }
  for (records::Operation& op : of_revokers) shown.push_back(std::move(op));
  return shown;
}

Result<bool> keep_shown_revocations(Vault& vault, const records::SyncResponse& refusal) {
  if (refusal.ops.empty()) return false;
  const Uuid& self = vault.device_id;
  // What was kept before, this device's own revocations apart from its revokers' (those that
  // no longer stand make room).
  std::vector<std::vector<std::uint8_t>> own;
  std::vector<std::vector<std::uint8_t>> of_revokers;
  {
    KW_TRY_ASSIGN(const std::vector<std::vector<std::uint8_t>> kept, vault::load_shown_revocations(vault.db));
    for (const std::vector<std::uint8_t>& bytes : kept) {
      const auto op = records::decode_operation(bytes);
      if (!op) continue;
      if (op->entry_id == self) {
        own.push_back(bytes);
        continue;
      }
      KW_TRY_ASSIGN(const bool stands, vault::shown_revoker_revocation_stands(vault.db, *op, self));
      if (stands) of_revokers.push_back(bytes);
    }
  }
  // A refusal shows at most the bound of this device's revocations and as many of its
  // revokers': no more is read, whatever a responder sends.
  std::vector<records::Operation> shown;
  const std::size_t read = std::min(refusal.ops.size(), 2 * vault::kMaxShownRevocations);
  for (const std::vector<std::uint8_t>& bytes : std::span(refusal.ops).first(read)) {
    if (bytes.size() > vault::kMaxShownRevocationBytes) continue;
    auto op = records::decode_operation(bytes);
    if (op && op->op_type == records::OpType::DeviceRevoke && op->entry_id) shown.push_back(std::move(*op));
  }
  const auto keep = [](std::vector<std::vector<std::uint8_t>>& into, const records::Operation& op) {
    if (into.size() >= vault::kMaxShownRevocations) return false;
    std::vector<std::uint8_t> encoded = records::encode_operation(op);
    if (std::find(into.begin(), into.end(), encoded) != into.end()) return false;
    into.push_back(std::move(encoded));
    return true;
  };
  const auto store = [&] {
    std::vector<std::vector<std::uint8_t>> all = own;
    all.insert(all.end(), of_revokers.begin(), of_revokers.end());
    return vault::store_shown_revocations(vault.db, all);
  };
  // This device's own first: the revocations of its revokers are read against them.
  bool added = false;
  for (const records::Operation& op : shown) {
    if (*op.entry_id != self) continue;
    KW_TRY_ASSIGN(const bool stands, vault::shown_revocation_stands(vault.db, op, self));
    if (stands && keep(own, op)) added = true;
  }
  if (added) KW_TRY(store());
  bool named = false;
  for (const records::Operation& op : shown) {
    if (*op.entry_id == self) continue;
    KW_TRY_ASSIGN(const bool stands, vault::shown_revoker_revocation_stands(vault.db, op, self));
    if (stands && keep(of_revokers, op)) named = true;
  }
  if (named) KW_TRY(store());
  if (!added && !named) return false;
  KW_TRY(vault::refresh_revoked_hold(vault).map([](bool) {}));
  return true;
}

}  // namespace kitewharf::vault_sync
