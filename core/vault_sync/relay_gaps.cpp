/*
 * Compares what a relay pull returned with what the local log holds, and keeps the findings as
 * vault metadata. Before a pull, the stored served vector decides how far the request is lowered.
 * After it, check_served_copies gives one verdict per operation, and both recorders read those
 * verdicts by index beside the same span of operations. The served counters are measured from the
 * vector the pull was sent with, so the same `since` has to be passed back in.
 */
#include "core/vault_sync/relay_gaps.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "core/store/statement_cache.h"
#include "core/store/typed_column.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/revocation.h"
#include "core/vault/devices.h"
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
      // Taking the minimum can only lower the request: with a counter of 9, 7 confirmed and 4 seen
      // on the relay, the pull asks from 4.
      counter = std::min({counter, own_confirmed, own_relay_seen});
      continue;
    }
    const std::uint64_t checked = served ? crdt::version_vector_counter(*served, device) : 0;
    if (checked >= counter) continue;
    KW_TRY(first_logged.reset());
    KW_TRY(first_logged.bind_text(1, device.to_string()));
    KW_TRY_ASSIGN(const bool row, first_logged.step());
    // MIN without GROUP BY gives one row even when nothing matches, so a device without logged
    // operations shows up as a null column rather than as a missing row.
    if (!row || first_logged.column_is_null(0)) continue;  // nothing logged: nothing to push again
    KW_TRY_ASSIGN(const std::uint64_t first, store::read_u64_column(first_logged, 0, "op_log min seq"));
    // With counter 20, served counter 5 and first logged seq 8, the result is max(5, 7) = 7, so
    // the relay answers from 8 on. A first seq of 0 is handled apart because 0 - 1 would wrap to
    // the largest unsigned value and leave the counter as high as it was.
    counter = std::min(counter, std::max(checked, first == 0 ? 0 : first - 1));
  }
  return {};
}

Result<sync::SignerMap> vault_device_keys(Vault& vault) {
  KW_TRY_ASSIGN(sync::SignerMap keys, vault::active_signers(vault));
  store::StatementCache sql(vault.db);
  KW_TRY_ASSIGN(const auto revoked, sync::load_revoked_signers(sql));
  // An emplace does not replace an entry, so a device found in both sets keeps the key from the
  // active signers.
  for (const auto& [device, signer] : revoked) keys.emplace(device, signer.key);
  return keys;
}

Result<std::vector<ServedCopy>> check_served_copies(Vault& vault,
                                                    std::span<const records::Operation> served) {
  KW_TRY_ASSIGN(const sync::SignerMap keys, vault_device_keys(vault));
  // The operation the log holds at a copy's seq was verified when it was taken: the same one
  // needs no second check. The log is read once per device over the range of seqs served,
  // in seq order, against that device's copies sorted by seq.
  std::vector<bool> same(served.size(), false);
  std::map<Uuid, std::vector<std::size_t>> by_device;
  for (std::size_t i = 0; i < served.size(); ++i) {
    const records::Operation& op = served[i];
    if (!keys.contains(op.device_id)) continue;
    // The seqs are bound to the query as signed 64-bit values, and a larger one would turn
    // negative in the cast. Such a copy stays out of the log comparison and is judged by its
    // signature.
    if (op.seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
    by_device[op.device_id].push_back(i);
  }
  if (!by_device.empty()) {
    KW_TRY_ASSIGN(
        store::Statement logged,
        vault.db.prepare(sync::kOpLogSelect + "WHERE device_id = ?1 AND seq BETWEEN ?2 AND ?3 ORDER BY seq"));
    for (auto& [device, copies] : by_device) {
      // Only the indices are sorted, so verdicts can still be given in the order served. The front
      // and back copies then bound the range of seqs the query reads.
      std::stable_sort(copies.begin(), copies.end(),
                       [&](std::size_t a, std::size_t b) { return served[a].seq < served[b].seq; });
      KW_TRY(logged.reset());
      KW_TRY(logged.bind_text(1, device.to_string()));
      KW_TRY(logged.bind_int64(2, static_cast<std::int64_t>(served[copies.front()].seq)));
      KW_TRY(logged.bind_int64(3, static_cast<std::int64_t>(served[copies.back()].seq)));
      std::size_t next = 0;
      // Log rows and copies both ascend by seq, so one pass pairs them. For copies at 3, 3 and 7,
      // row 3 settles both first copies, rows 4 to 6 are passed over and row 7 settles the last.
      // Copies without a row keep `same` false.
      while (next < copies.size()) {
        KW_TRY_ASSIGN(const bool row, logged.step());
        if (!row) break;
        const auto seq = store::read_u64_column(logged, 1, "op_log.seq");
        if (!seq) continue;  // not a seq any copy can be at
        while (next < copies.size() && served[copies[next]].seq < *seq) ++next;
        if (next == copies.size() || served[copies[next]].seq != *seq) continue;
        KW_TRY_ASSIGN(const records::Operation held, sync::read_op_log_row(logged));
        // The cursor does not come back to this row, so every copy at its seq has to be compared
        // now.
        for (; next < copies.size() && served[copies[next]].seq == *seq; ++next) {
          same[copies[next]] = held == served[copies[next]];
        }
      }
    }
    // The walk can stop before the rows run out, which would leave the last read open without this
    // reset.
    KW_TRY(logged.reset());
  }
  std::vector<ServedCopy> verdicts;
  verdicts.reserve(served.size());
  for (std::size_t i = 0; i < served.size(); ++i) {
    const records::Operation& op = served[i];
    const auto key = keys.find(op.device_id);
    if (key == keys.end()) {
      verdicts.push_back(ServedCopy::Stranger);
      continue;
    }
    const bool genuine = same[i] || sync::verify_operation(op, key->second).has_value();
    verdicts.push_back(genuine ? ServedCopy::Genuine : ServedCopy::Forged);
  }
  return verdicts;
}

Status record_relay_served(Vault& vault, const crdt::VersionVector& since,
                           std::span<const records::Operation> served, std::span<const ServedCopy> verdicts,
                           const crdt::VersionVector& declared) {
  // Per device, the seqs above `since` of the copies that are the device's own.
  std::map<Uuid, std::set<std::uint64_t>> seqs;
  for (std::size_t i = 0; i < served.size() && i < verdicts.size(); ++i) {
    const records::Operation& op = served[i];
    if (verdicts[i] != ServedCopy::Genuine) continue;
    // The set drops repeated copies and puts the seqs in ascending order, and the walk below
    // depends on both.
    if (op.seq > crdt::version_vector_counter(since, op.device_id)) seqs[op.device_id].insert(op.seq);
  }
  crdt::VersionVector reach;
  for (const auto& [device, top] : declared.entries) {
    if (device == vault.device_id) continue;
    const std::uint64_t asked = crdt::version_vector_counter(since, device);
    // The pull asked for nothing below the declared top, so it could not show a hole there, and
    // the declared counter is taken as served.
    if (asked >= top) {
      reach.entries[device] = top;
      continue;
    }
    std::uint64_t next = asked + 1;  // the first seq of the asked range not seen served yet
    if (const auto got = seqs.find(device); got != seqs.end()) {
      // With `since` 4, a declared 9 and genuine copies at 5, 6 and 8, `next` climbs to 7, the
      // copy at 8 ends the walk and 6 is recorded. Were 5 lacking, the counter would stay at 4.
      for (const std::uint64_t seq : got->second) {
        if (seq != next || seq > top) break;
        ++next;
      }
    }
    reach.entries[device] = next - 1;
  }
  return vault::store_relay_served_vector(vault, reach);
}

Status record_relay_forged_copies(Vault& vault, std::span<const records::Operation> served,
                                  std::span<const ServedCopy> verdicts) {
  std::map<Uuid, std::uint64_t> lowest;
  for (std::size_t i = 0; i < served.size() && i < verdicts.size(); ++i) {
    if (verdicts[i] != ServedCopy::Forged) continue;
    const auto [it, inserted] = lowest.try_emplace(served[i].device_id, served[i].seq);
    if (!inserted) it->second = std::min(it->second, served[i].seq);
  }
  std::string text;
  for (const auto& [device, seq] : lowest) text += device.to_string() + " " + std::to_string(seq) + "\n";
  KW_TRY_ASSIGN(store::Statement stored,
                vault.db.prepare("SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1"));
  KW_TRY(stored.bind_text(1, kMetaRelayForgedCopies));
  KW_TRY_ASSIGN(const bool row, stored.step());
  const std::string before = row ? stored.column_text(0) : std::string();
  // A missing row compares as empty text, so a vault that had no forged copy and still has none
  // writes nothing. The map's fixed device order makes equal findings give equal text.
  if (before == text) return {};
  return vault::store_meta_text(vault.db, kMetaRelayForgedCopies, text);
}

Result<std::vector<RelayForgedCopy>> relay_forged_copies(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stored,
                vault.db.prepare("SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1"));
  KW_TRY(stored.bind_text(1, kMetaRelayForgedCopies));
  KW_TRY_ASSIGN(const bool row, stored.step());
  std::vector<RelayForgedCopy> copies;
  if (!row) return copies;
  const std::string text = stored.column_text(0);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const auto device = Uuid::parse(line.substr(0, space));
    std::uint64_t seq = 0;
    const std::string_view digits = line.substr(space + 1);
    const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    // Digits have to fill the rest of the line: "12x" parses as 12 but stops early, so the line is
    // skipped.
    if (!device || ec != std::errc() || stop != digits.data() + digits.size()) continue;
    copies.push_back({*device, seq});
  }
  return copies;
}

}  // namespace kitewharf::vault_sync
