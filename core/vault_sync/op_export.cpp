#include "core/vault_sync/op_export.h"

#include <algorithm>
#include <cstdint>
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
  // Their signatures of `author`'s operations, by seq. A seq beyond the signed range is never
  // logged.
  std::vector<std::pair<std::uint64_t, const std::vector<std::uint8_t>*>> signed_at;
  for (const records::Operation& op : theirs) {
    if (op.device_id == author &&
        op.seq <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      signed_at.emplace_back(op.seq, &op.signature);
  }
  std::stable_sort(signed_at.begin(), signed_at.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The log's signatures are read a run of nearby seqs at a time, one range read each: a
  // message carries a device's operations as consecutive seqs, and a read per seq would be a
  // read transaction of its own per operation. The whole row is read only for a seq where
  // some copy of theirs differs from the log's.
  constexpr std::uint64_t kRunGap = 64;
  KW_TRY_ASSIGN(store::Statement signatures,
                vault.db.prepare("SELECT seq, signature FROM op_log WHERE device_id = ?1 AND seq >= ?2 AND "
                                 "seq <= ?3 ORDER BY seq"));
  const std::string author_text = author.to_string();
  std::vector<std::uint64_t> forked;
  std::vector<std::uint64_t> held_alike;  // seqs where the log holds their very copy
  for (std::size_t first = 0; first < signed_at.size();) {
    std::size_t end = first + 1;
    while (end < signed_at.size() && signed_at[end].first - signed_at[end - 1].first <= kRunGap) ++end;
    KW_TRY(signatures.reset());
    KW_TRY(signatures.bind_text(1, author_text));
    KW_TRY(signatures.bind_int64(2, static_cast<std::int64_t>(signed_at[first].first)));
    KW_TRY(signatures.bind_int64(3, static_cast<std::int64_t>(signed_at[end - 1].first)));
    std::size_t next = first;
    while (true) {
      KW_TRY_ASSIGN(const bool row, signatures.step());
      if (!row) break;
      KW_TRY_ASSIGN(const std::uint64_t seq, store::read_u64_column(signatures, 0, "op_log.seq"));
      while (next < end && signed_at[next].first < seq) ++next;
      if (next == end || signed_at[next].first != seq) continue;
      const std::vector<std::uint8_t> ours = signatures.column_blob(1);
      bool differs = false;
      for (; next < end && signed_at[next].first == seq; ++next)
        differs = differs || *signed_at[next].second != ours;
      (differs ? forked : held_alike).push_back(seq);
    }
    first = end;
  }
  KW_TRY(signatures.reset());
  std::vector<records::Operation> ours;
  if (forked.empty()) return ours;
  // From the first fork on, the copies held alike go too: they show the author how far this
  // device holds the other lineage of its log, which the author may have taken in part from
  // others since and would otherwise issue again over.
  std::vector<std::uint64_t> shown = forked;
  for (const std::uint64_t seq : held_alike)
    if (seq > forked.front()) shown.push_back(seq);
  std::sort(shown.begin(), shown.end());
  for (const std::uint64_t seq : shown) {
    KW_TRY_ASSIGN(std::optional<records::Operation> held, logged_op_at(vault, author, seq));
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
