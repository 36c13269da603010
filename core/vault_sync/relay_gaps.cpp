#include "core/vault_sync/relay_gaps.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/store/typed_column.h"
#include "core/vault/settings.h"
#include "core/vault_sync/own_ops.h"

namespace kitewharf::vault_sync {

using vault::Vault;

Status lower_relay_pull_since(Vault& vault, crdt::VersionVector& since) {
  KW_TRY_ASSIGN(const std::optional<crdt::VersionVector> served, vault::relay_served_vector(vault));
  KW_TRY_ASSIGN(store::Statement first_logged,
                vault.db.prepare("SELECT MIN(seq) FROM op_log WHERE device_id = ?1"));
  KW_TRY_ASSIGN(const std::uint64_t own_confirmed, own_seq_confirmed(vault));
  KW_TRY_ASSIGN(const std::uint64_t own_relay_seen, own_seq_relay_seen(vault));
  for (auto& [device, counter] : since.entries) {
    if (device == vault.device_id) {
      counter = std::min({counter, own_confirmed, own_relay_seen});
      continue;
    }
    const std::uint64_t checked = served ? crdt::version_vector_counter(*served, device) : 0;
    if (checked >= counter) continue;
    KW_TRY(first_logged.reset());
    KW_TRY(first_logged.bind_text(1, device.to_string()));
    KW_TRY_ASSIGN(const bool row, first_logged.step());
    if (!row || first_logged.column_is_null(0)) continue;  // nothing logged: nothing to push again
    KW_TRY_ASSIGN(const std::uint64_t first, store::read_u64_column(first_logged, 0, "op_log min seq"));
    counter = std::min(counter, std::max(checked, first == 0 ? 0 : first - 1));
  }
  return {};
}

Status record_relay_served(Vault& vault, const crdt::VersionVector& since,
                           std::span<const records::Operation> served, const crdt::VersionVector& declared) {
  std::map<Uuid, std::set<std::uint64_t>> seqs;
  for (const records::Operation& op : served) {
    if (op.seq > crdt::version_vector_counter(since, op.device_id)) seqs[op.device_id].insert(op.seq);
  }
  crdt::VersionVector reach;
  for (const auto& [device, top] : declared.entries) {
    if (device == vault.device_id) continue;
    const std::uint64_t asked = crdt::version_vector_counter(since, device);
    if (asked >= top) {
      reach.entries[device] = top;
      continue;
    }
    std::uint64_t next = asked + 1;  // the first seq of the asked range not seen served yet
    if (const auto got = seqs.find(device); got != seqs.end()) {
      for (const std::uint64_t seq : got->second) {
        if (seq != next || seq > top) break;
        ++next;
      }
    }
    reach.entries[device] = next - 1;
  }
  return vault::store_relay_served_vector(vault, reach);
}

}  // namespace kitewharf::vault_sync
