/*
 * Pins a revocation to the exact operations below its cut-off, each known by a fingerprint over
 * device, seq and signature. The revoking side turns the target's logged operations into hex text;
 * the reading side checks such texts, picks one among the logged revocations and ignores authors
 * whose trust rests on the target. The take-back then compares the chosen list with the local log
 * and hands the first mismatch to take_back_beyond_cutoff. Position i of a list stands for seq i +
 * 1 throughout, so a list has to start at seq 1 and have no gaps.
 */
#include "core/sync/revocation_commit.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "core/crypto/blake3.h"
#include "core/crypto/hex.h"
#include "core/crypto/seal.h"
#include "core/records/op_payloads.h"
#include "core/store/typed_column.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/revocation.h"

namespace kitewharf::sync {
namespace {

// Hashed first into every fingerprint. Changing it makes the lists in revocations already logged
// match nothing, and take_back_uncommitted would then take back operations that were named.
constexpr std::string_view kFingerprintLabel = "kitewharf op fingerprint 1";

// Two operations with the same device and seq but different signatures get different fingerprints,
// which is how a fork below the cut-off shows. Only the leading bytes of the digest are kept, as
// many as OpFingerprint holds.
OpFingerprint fingerprint_of(const Uuid& device_id, std::uint64_t seq,
                             std::span<const std::uint8_t> signature) {
  // Lowest byte first whatever the host's byte order, since devices compare each other's
  // fingerprints: seq 258 is hashed as 2, 1 and six zeros.
  std::array<std::uint8_t, 8> seq_bytes{};
  for (std::size_t i = 0; i < seq_bytes.size(); ++i) seq_bytes[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  crypto::Blake3Hasher hasher;
  hasher.update(kFingerprintLabel).update(device_id.bytes).update(seq_bytes).update(signature);
  const crypto::Blake3Digest digest = hasher.finalize();
  OpFingerprint out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

// Seq and fingerprint of the logged operations of `device_id` with seq <= `up_to`, by seq.
Result<std::vector<std::pair<std::uint64_t, OpFingerprint>>> logged_fingerprints(store::StatementCache& sql,
                                                                                 const Uuid& device_id,
                                                                                 std::uint64_t up_to) {
  // Seq 0 is left out because take_back_uncommitted indexes its list with seq - 1, which would
  // wrap around.
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT seq, signature FROM op_log WHERE device_id = ?1 AND seq >= 1 AND seq <= ?2 "
                        "ORDER BY seq"));
  KW_TRY(stmt->bind_text(1, device_id.to_string()));
  // The column is a signed 64-bit integer; without the clamp a larger limit would turn negative
  // and select no row.
  KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(std::min<std::uint64_t>(up_to, INT64_MAX))));
  std::vector<std::pair<std::uint64_t, OpFingerprint>> found;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) break;
    KW_TRY_ASSIGN(const std::uint64_t seq, store::read_u64_column(*stmt, 0, "op_log.seq"));
    KW_TRY_ASSIGN(const std::vector<std::uint8_t> signature,
                  store::read_blob_column(*stmt, 1, "op_log.signature"));
    found.emplace_back(seq, fingerprint_of(device_id, seq, signature));
  }
  return found;
}

// The device a logged DeviceAuth admits, when its payload opens under one of `keys`.
std::optional<Uuid> admitted_by_auth(const PayloadKeys& keys, const records::Operation& op) {
  if (op.encrypted_delta.empty()) return std::nullopt;  // a founder's own first operation
  auto plain = crypto::open_sealed(keys.vault_key, op.encrypted_delta, {});
  for (const crypto::SecretBytes& key : keys.fallback_keys) {
    if (plain || key.size() != 32) break;
    plain = crypto::open_sealed(std::span<const std::uint8_t, 32>(key.data(), 32), op.encrypted_delta, {});
  }
  // A payload that does not open or parse counts as no admission at all, not as an error.
  if (!plain) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(plain->span().data()), plain->size());
  auto payload = records::read_device_auth_payload(text);
  if (!payload) return std::nullopt;
  return payload->device_id;
}

// Who admitted whom, by the logged DeviceAuth operations: admitted device -> its admitters
// (a device's admission of itself left out).
using Admitters = std::map<Uuid, std::set<Uuid>>;

Result<Admitters> logged_admitters(store::StatementCache& sql, const PayloadKeys& keys) {
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get(kOpLogSelect + "WHERE op_type = ?1"));
  KW_TRY(stmt->bind_int64(1, records::op_type_code(records::OpType::DeviceAuth)));
  Admitters admitters;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) break;
    KW_TRY_ASSIGN(const records::Operation op, read_op_log_row(*stmt));
    const std::optional<Uuid> admitted = admitted_by_auth(keys, op);
    if (admitted && *admitted != op.device_id) admitters[*admitted].insert(op.device_id);
  }
  return admitters;
}

// Whether `device` is `target`, or every logged admission of it is by a device that rests on
// `target` (R16): its trust then comes from `target` alone. A device admitted by no logged
// operation (the founder, or one known from a snapshot) rests on nothing. `path` guards
// against admission cycles, which rest on nothing either.
bool rests_on(const Admitters& admitters, const Uuid& device, const Uuid& target, std::set<Uuid>& path) {
  // Tested before the lookup, so the target rests on itself even when no admission of it is
  // logged.
  if (device == target) return true;
  const auto found = admitters.find(device);
  if (found == admitters.end() || found->second.empty() || !path.insert(device).second) return false;
  // One admitter that stands without the target is enough: a device admitted by both the target
  // and the founder does not rest on the target, one admitted by the target alone does.
  bool all = true;
  for (const Uuid& admitter : found->second) {
    if (!rests_on(admitters, admitter, target, path)) {
      all = false;
      break;
    }
  }
  // The path holds only the current chain, not every device seen, so a device reached again
  // through another admitter is judged afresh instead of being taken for a cycle.
  path.erase(device);
  return all;
}

}  // namespace

std::string fork_reason(const Uuid& device_id, std::uint64_t seq) {
  return std::string(kForkReasonPrefix) + device_id.to_string() + " at seq " + std::to_string(seq);
}

OpFingerprint op_fingerprint(const records::Operation& op) {
  return fingerprint_of(op.device_id, op.seq, op.signature);
}

Result<std::string> committed_ops_text(store::StatementCache& sql, const Uuid& device_id,
                                       std::uint64_t cutoff_seq) {
  KW_TRY_ASSIGN(const auto logged, logged_fingerprints(sql, device_id, cutoff_seq));
  std::vector<std::uint8_t> bytes;
  std::uint64_t next = 1;
  for (const auto& [seq, fingerprint] : logged) {
    // Stops at the first gap, since a later fingerprint would land on the wrong position: with
    // seqs 1, 2 and 4 logged and a cut-off of 5, the text names 1 and 2 only. Without seq 1 it is
    // empty.
    if (seq != next) break;
    bytes.insert(bytes.end(), fingerprint.begin(), fingerprint.end());
    ++next;
  }
  return crypto::hex_lower(bytes);
}

std::optional<std::vector<OpFingerprint>> read_committed_ops(std::string_view text,
                                                             std::uint64_t cutoff_seq) {
  constexpr std::size_t kHexPerFingerprint = 2 * kOpFingerprintSize;
  // Refuses an empty text, a partial fingerprint and more names than the cut-off has seqs (four
  // names under cut-off 3). Upper-case digits are refused so that a list has a single spelling;
  // load_committed_ops compares the texts themselves.
  if (text.empty() || text.size() % kHexPerFingerprint != 0 ||
      text.size() / kHexPerFingerprint > cutoff_seq ||
      std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; })) {
    return std::nullopt;
  }
  const std::optional<std::vector<std::uint8_t>> bytes = crypto::hex_decode(text);
  if (!bytes) return std::nullopt;
  std::vector<OpFingerprint> named(bytes->size() / kOpFingerprintSize);
  for (std::size_t i = 0; i < named.size(); ++i) {
    std::memcpy(named[i].data(), bytes->data() + i * kOpFingerprintSize, kOpFingerprintSize);
  }
  return named;
}

Result<std::vector<OpFingerprint>> load_committed_ops(store::StatementCache& sql, const PayloadKeys& keys,
                                                      const Uuid& device_id, std::uint64_t cutoff_seq) {
  // The revocations that name operations, with their authors.
  std::vector<std::pair<Uuid, records::DeviceRevokePayload>> naming;
  {
    KW_TRY_ASSIGN(store::Statement * stmt,
                  sql.get("SELECT device_id, field_key FROM op_log WHERE op_type = ?1 AND entry_id = ?2 AND "
                          "field_key IS NOT NULL"));
    KW_TRY(stmt->bind_int64(1, records::op_type_code(records::OpType::DeviceRevoke)));
    KW_TRY(stmt->bind_text(2, device_id.to_string()));
    while (true) {
      KW_TRY_ASSIGN(const bool row, stmt->step());
      if (!row) break;
      KW_TRY_ASSIGN(const std::string author_text, store::read_text_column(*stmt, 0, "op_log.device_id"));
      KW_TRY_ASSIGN(const std::string field_key, store::read_text_column(*stmt, 1, "op_log.field_key"));
      const auto author = Uuid::parse(author_text);
      auto payload = records::read_device_revoke_payload(field_key);
      // A revocation that names nothing usable is passed over, so it cannot win the choice below
      // with a low cut-off. Self-revocations are dropped here too.
      if (!author || *author == device_id || !payload || !payload->cutoff_ops ||
          !read_committed_ops(*payload->cutoff_ops, payload->cutoff_seq).has_value()) {
        continue;
      }
      naming.emplace_back(*author, std::move(*payload));
    }
  }
  // Returns before logged_admitters, which has to decrypt the DeviceAuth operations in the log.
  if (naming.empty()) return std::vector<OpFingerprint>{};
  // Nor does a device that owes its admission to `device_id` name its past (R16).
  KW_TRY_ASSIGN(const Admitters admitters, logged_admitters(sql, keys));
  // The lowest cut-off that names operations, then the smaller text (R13).
  std::optional<std::pair<std::uint64_t, std::string>> chosen;
  for (auto& [author, payload] : naming) {
    std::set<Uuid> path;
    if (rests_on(admitters, author, device_id, path)) continue;
    // Pairs compare by cut-off first, then by text, so the choice does not depend on row order:
    // cut-off 5 beats cut-off 7 whatever their texts are.
    std::pair<std::uint64_t, std::string> candidate{payload.cutoff_seq, std::move(*payload.cutoff_ops)};
    if (!chosen || candidate < *chosen) chosen = std::move(candidate);
  }
  if (!chosen) return std::vector<OpFingerprint>{};
  // Dereferenced without a check because the same text and cut-off already passed
  // read_committed_ops when collected.
  std::vector<OpFingerprint> named = *read_committed_ops(chosen->second, chosen->first);
  // The caller's cut-off may be lower than the chosen revocation's: five names under a cut-off of
  // 3 keep the first three.
  if (named.size() > cutoff_seq) named.resize(static_cast<std::size_t>(cutoff_seq));
  return named;
}

// Gives the seq up to which the log still agrees with the list, or none when nothing was taken
// back. An empty list means that nothing was named, not that everything is refused.
Result<std::optional<std::uint64_t>> take_back_uncommitted(ApplyContext& ctx, const Uuid& device_id,
                                                           const std::vector<OpFingerprint>& committed) {
  if (committed.empty() || device_id == ctx.local_device_id) return std::optional<std::uint64_t>{};
  // Reading no further than the list's length keeps the index below in range; logged operations
  // past its end are not judged here.
  KW_TRY_ASSIGN(const auto logged, logged_fingerprints(ctx.sql, device_id, committed.size()));
  for (const auto& [seq, fingerprint] : logged) {
    // A seq missing from the local log yields no row and so is no mismatch.
    if (fingerprint == committed[static_cast<std::size_t>(seq - 1)]) continue;
    // Everything above the last agreeing seq goes, even later operations that match: if seq 3 of 4
    // differs, 3 and 4 are taken back and the result is 2. The loop has to end here, as the rows
    // read before no longer mirror the log.
    KW_TRY(take_back_beyond_cutoff(ctx, ctx.local_device_id, device_id, seq - 1));
    return std::optional<std::uint64_t>(seq - 1);
  }
  return std::optional<std::uint64_t>{};
}

}  // namespace kitewharf::sync
