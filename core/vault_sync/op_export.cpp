#include "core/vault_sync/op_export.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/store/typed_column.h"
#include "core/vault/settings.h"

namespace kitewharf::vault_sync {

using vault::local_version_vector;
using vault::Vault;

namespace {

std::string select_device_rows() {
  return "SELECT " + std::string(sync::kOpLogColumns) +
         " FROM op_log WHERE device_id = ?1 AND seq > ?2 ORDER BY seq ASC";
}

Status append_device_rows(store::Statement& stmt, const Uuid& device_id, std::uint64_t after_seq,
                          std::vector<records::Operation>& out) {
  KW_TRY(stmt.reset());
  KW_TRY(stmt.bind_text(1, device_id.to_string()));
  // A counter beyond the signed range cannot be below any stored seq.
  const auto bound = after_seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(after_seq);
  KW_TRY(stmt.bind_int64(2, bound));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return {};
    KW_TRY_ASSIGN(records::Operation op, sync::read_op_log_row(stmt));
    out.push_back(std::move(op));
  }
}

}  // namespace

Result<std::optional<records::Operation>> logged_op_at(Vault& vault, const Uuid& device_id,
                                                       std::uint64_t seq) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare(sync::kOpLogSelect + "WHERE device_id = ?1 AND seq = ?2"));
  KW_TRY(stmt.bind_text(1, device_id.to_string()));
  KW_TRY(stmt.bind_int64(2, static_cast<std::int64_t>(seq)));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<records::Operation>{};
  KW_TRY_ASSIGN(records::Operation op, sync::read_op_log_row(stmt));
  return std::optional<records::Operation>(std::move(op));
}

Result<std::vector<records::Operation>> logged_forks_of(Vault& vault, const Uuid& author,
                                                        std::span<const records::Operation> theirs) {
  // One prepared read of the signature per seq; the whole row only for a seq that differs.
  KW_TRY_ASSIGN(store::Statement signature_at,
                vault.db.prepare("SELECT signature FROM op_log WHERE device_id = ?1 AND seq = ?2"));
  const std::string author_text = author.to_string();
  std::vector<records::Operation> ours;
  std::optional<std::uint64_t> last_seq;
  for (const records::Operation& op : theirs) {
    if (op.device_id != author || op.seq == last_seq) continue;
    last_seq = op.seq;
    KW_TRY(signature_at.reset());
    KW_TRY(signature_at.bind_text(1, author_text));
    KW_TRY(signature_at.bind_int64(2, static_cast<std::int64_t>(op.seq)));
    KW_TRY_ASSIGN(const bool row, signature_at.step());
    if (!row || signature_at.column_blob(0) == op.signature) continue;
    KW_TRY_ASSIGN(std::optional<records::Operation> held, logged_op_at(vault, author, op.seq));
    if (held) ours.push_back(std::move(*held));
  }
  return ours;
}

Result<std::vector<records::Operation>> ops_of_device(Vault& vault, const Uuid& device_id,
                                                      std::uint64_t after_seq) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare(select_device_rows()));
  std::vector<records::Operation> ops;
  KW_TRY(append_device_rows(stmt, device_id, after_seq, ops));
  return ops;
}

Result<std::vector<records::Operation>> ops_since(Vault& vault, const crdt::VersionVector& peer) {
  KW_TRY_ASSIGN(const crdt::VersionVector local, local_version_vector(vault));
  const auto gaps = crdt::version_vector_gaps(local, peer);
  std::vector<records::Operation> ops;
  if (gaps.empty()) return ops;
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare(select_device_rows()));
  for (const auto& [device, peer_counter] : gaps) {
    KW_TRY(append_device_rows(stmt, device, peer_counter, ops));
  }
  return ops;
}

}  // namespace kitewharf::vault_sync
