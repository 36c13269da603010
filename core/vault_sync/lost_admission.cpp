/*
 * Finds and checks the signed operations that show a pairing was taken back, on both ends of a
 * refused sync request. The refusing side matches a DeviceAuth in the request against the revoked
 * signers it holds, then picks one logged DeviceRevoke to send. The refused side compares such a
 * DeviceRevoke with its join base, stores it in vault_meta and checks it again at each read. A
 * separate path lets a device recognise an admission it signed itself but no longer has a row for.
 * Evidence that does not hold gives an empty optional or false, while a failed KW_TRY step gives
 * an error.
 */
#include "core/vault_sync/lost_admission.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/crdt/vv.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/seal.h"
#include "core/crypto/secret.h"
#include "core/records/op_payloads.h"
#include "core/records/snapshot_records.h"
#include "core/store/statement_cache.h"
#include "core/store/typed_column.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/revocation.h"
#include "core/sync/signed_op.h"
#include "core/vault/devices.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"

namespace kitewharf::vault_sync {

namespace {

using vault::Vault;

// The DeviceAuth payload of `op` opened under the vault key or a key of an earlier rotation.
Result<std::optional<records::DeviceAuthPayload>> open_admission(Vault& vault, const records::Operation& op) {
  // The current vault key goes in front of the fallback keys, so it is tried first. The inner
  // block ends the life of the unmasked array once its copy is in the list.
  KW_TRY_ASSIGN(std::vector<crypto::SecretBytes> keys, vault::payload_fallback_keys(vault));
  {
    crypto::SecretArray<32> current;
    crypto::unmask_vault_key(vault.key, current.span());
    keys.insert(keys.begin(), crypto::SecretBytes::from(current.span()));
  }
  for (const crypto::SecretBytes& key : keys) {
    // The fixed-size span below needs exactly 32 bytes, so a key of another length is passed over.
    if (key.size() != 32) continue;
    auto opened =
        crypto::open_sealed(std::span<const std::uint8_t, 32>(key.data(), 32), op.encrypted_delta, {});
    if (!opened) continue;
    const std::string_view text(reinterpret_cast<const char*>(opened->span().data()), opened->size());
    auto payload = records::read_device_auth_payload(text);
    // Once a key has opened the seal, no other key is tried: a payload that opens but does not
    // read gives none.
    if (!payload) return std::optional<records::DeviceAuthPayload>{};
    return std::optional<records::DeviceAuthPayload>(std::move(*payload));
  }
  return std::optional<records::DeviceAuthPayload>{};
}

// The seq of the admission of the requester that `request` shows on the connection `ends`
// and that a revocation held here took back: a DeviceAuth signed by a revoked device above its
// cut-off, naming the key the contact statement verifies under. Its author and seq, or none.
struct TakenBack {
  // The revoked device that signed the admission, and the admission's place in that device's own
  // sequence.
  Uuid host;
  std::uint64_t seq = 0;
};

// Checks run from cheap to costly: type and ids, the signer's cut-off, the signature, the sealed
// payload, then the contact statement. An operation that fails one is skipped, and the first to
// pass them all is the answer.
Result<std::optional<TakenBack>> shown_admission(Vault& vault, const records::SyncRequest& request,
                                                 const ConnectionEnds& ends) {
  const Uuid& requester = request.device_id;
  store::StatementCache sql(vault.db);
  KW_TRY_ASSIGN(const auto revoked, sync::load_revoked_signers(sql));
  if (revoked.empty()) return std::optional<TakenBack>{};
  auto ops = records::decode_sync_ops(request.ops);
  if (!ops) return std::optional<TakenBack>{};  // a request that does not read shows nothing
  std::size_t tried = 0;
  for (const records::Operation& op : *ops) {
    if (op.op_type != records::OpType::DeviceAuth || op.entry_id != requester || op.device_id == requester)
      continue;
    const auto signer = revoked.find(op.device_id);
    // An operation at the cut-off still counts and only those above it are taken back: with
    // cutoff_seq 5, seq 5 is skipped here and seq 6 goes on.
    if (signer == revoked.end() || op.seq <= signer->second.revocation.cutoff_seq) continue;
    // Only operations that reach this point count towards the bound, so unrelated ones in the
    // request use none of it. The fifth candidate makes tried 5 and ends the search before its
    // signature is verified.
    if (++tried > kMaxAdmissionsTried) break;
    if (!sync::verify_operation(op, signer->second.key)) continue;
    KW_TRY_ASSIGN(const std::optional<records::DeviceAuthPayload> payload, open_admission(vault, op));
    if (!payload || payload->device_id != requester || payload->signing_key.size() != 32) continue;
    // The admission alone could be copied from elsewhere; the contact statement ties the key it
    // names to this connection.
    if (!contact_holds(request, vault.header.vault_id, payload->signing_key, ends)) continue;
    return std::optional<TakenBack>(TakenBack{op.device_id, op.seq});
  }
  return std::optional<TakenBack>{};
}

Result<std::optional<std::vector<std::uint8_t>>> load_kept(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("SELECT value FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, kLostAdmissionMetaKey));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<std::vector<std::uint8_t>>{};
  KW_TRY_ASSIGN(std::vector<std::uint8_t> bytes, store::read_blob_column(stmt, 0, "vault_meta.value"));
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// Whether `op` shows `joined`'s host revoked from before the pairing, signed by a device in
// `signers` (the active devices here).
bool shows_lost_admission(const records::Operation& op, const JoinHost& joined,
                          const sync::SignerMap& signers) {
  // For a DeviceRevoke, entry_id is the device revoked and device_id its author. A host's
  // revocation of itself does not count.
  if (op.op_type != records::OpType::DeviceRevoke || op.entry_id != joined.host ||
      op.device_id == joined.host)
    return false;
  // The stated cut-off must lie strictly below the pairing: with paired_at 9, a cut-off of 8 takes
  // the admission back and 9 leaves it standing.
  if (sync::revocation_of(op).cutoff_seq >= joined.paired_at) return false;
  // The verifier gives a value when it refuses the operation, so an empty result means it passed.
  return !sync::verify_received_operation(op, signers).has_value();
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> own_admission_key(Vault& vault,
                                                                   const records::SyncRequest& request) {
  const Uuid& requester = request.device_id;
  // A revoked device admits no one: what it signed above its cut-off counts nowhere.
  if (vault.revoked_hold || requester == vault.device_id) return std::optional<std::vector<std::uint8_t>>{};
  auto ops = records::decode_sync_ops(request.ops);
  if (!ops) return std::optional<std::vector<std::uint8_t>>{};
  std::size_t tried = 0;
  for (const records::Operation& op : *ops) {
    if (op.op_type != records::OpType::DeviceAuth || op.entry_id != requester ||
        op.device_id != vault.device_id)
      continue;
    if (++tried > kMaxAdmissionsTried) break;
    // The check uses this device's own key, so a DeviceAuth that merely names this device as its
    // author gains nothing.
    if (!sync::verify_operation(op, vault.signing_key.public_key())) continue;
    KW_TRY_ASSIGN(const std::optional<records::DeviceAuthPayload> payload, open_admission(vault, op));
    if (!payload || payload->device_id != requester || payload->signing_key.size() != 32) continue;
    // A row in any state ends the search with none, as does a revocation recorded without a row.
    // Otherwise an old admission could bring back a device that was revoked since.
    KW_TRY_ASSIGN(store::Statement row, vault.db.prepare("SELECT 1 FROM devices WHERE device_id = ?1"));
    KW_TRY(row.bind_text(1, requester.to_string()));
    KW_TRY_ASSIGN(const bool known, row.step());
    if (known) return std::optional<std::vector<std::uint8_t>>{};  // revoked, or admitted otherwise
    store::StatementCache sql(vault.db);
    KW_TRY_ASSIGN(const std::optional<sync::Revocation> revoked, sync::load_revocation(sql, requester));
    if (revoked) return std::optional<std::vector<std::uint8_t>>{};  // revoked before its row came back
    return std::optional<std::vector<std::uint8_t>>(payload->signing_key);
  }
  return std::optional<std::vector<std::uint8_t>>{};
}

Result<std::optional<records::Operation>> taken_back_admission_revocation(Vault& vault,
                                                                          const records::SyncRequest& request,
                                                                          const ConnectionEnds& ends) {
  // A request for another vault, or under this device's own id, gets nothing, and neither does a
  // requester that is still active here.
  if (request.vault_id != vault.header.vault_id || request.device_id == vault.device_id)
    return std::optional<records::Operation>{};
  KW_TRY_ASSIGN(const sync::SignerMap active, vault::active_signers(vault));
  if (active.contains(request.device_id)) return std::optional<records::Operation>{};
  KW_TRY_ASSIGN(const std::optional<TakenBack> admission, shown_admission(vault, request, ends));
  if (!admission) return std::optional<records::Operation>{};
  // The rows are read out first, so the statement is finished before effective_revocation queries
  // the same database.
  std::vector<records::Operation> revokes;
  {
    KW_TRY_ASSIGN(store::Statement stmt,
                  vault.db.prepare(sync::kOpLogSelect + "WHERE op_type = ?1 AND entry_id = ?2"));
    KW_TRY(stmt.bind_int64(1, static_cast<std::int64_t>(records::OpType::DeviceRevoke)));
    KW_TRY(stmt.bind_text(2, admission->host.to_string()));
    while (true) {
      KW_TRY_ASSIGN(const bool row, stmt.step());
      if (!row) break;
      KW_TRY_ASSIGN(records::Operation op, sync::read_op_log_row(stmt));
      revokes.push_back(std::move(op));
    }
  }
  store::StatementCache sql(vault.db);
  std::optional<records::Operation> lowest;
  std::uint64_t lowest_cutoff = 0;
  for (records::Operation& op : revokes) {
    if (op.device_id == admission->host || !active.contains(op.device_id)) continue;
    KW_TRY_ASSIGN(const sync::Revocation effective, sync::effective_revocation(sql, op));
    // Of the revocations by active devices, the one with the lowest effective cut-off below the
    // admission wins. For an admission at seq 7 and cut-offs 7, 5 and 3, the first is skipped, 5
    // is taken and 3 replaces it. On a tie the one read first stays.
    if (effective.cutoff_seq >= admission->seq) continue;
    if (!lowest || effective.cutoff_seq < lowest_cutoff) {
      lowest_cutoff = effective.cutoff_seq;
      lowest = std::move(op);
    }
  }
  return lowest;
}

Result<std::optional<JoinHost>> join_host(Vault& vault) {
  std::vector<std::uint8_t> bytes;
  {
    KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("SELECT value FROM vault_meta WHERE key = ?1"));
    KW_TRY(stmt.bind_text(1, sync::kJoinBaseMetaKey));
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return std::optional<JoinHost>{};
    KW_TRY_ASSIGN(bytes, store::read_blob_column(stmt, 0, "vault_meta.value"));
  }
  const auto base = records::decode_snapshot(bytes);
  if (!base) return std::optional<JoinHost>{};  // a base that does not read names no host
  JoinHost joined{base->device_id, crdt::version_vector_counter(base->version_vector, base->device_id)};
  // No unsigned cut-off can be below a paired_at of 0, so such a base could never show a lost
  // admission.
  if (joined.host == vault.device_id || joined.paired_at == 0) return std::optional<JoinHost>{};
  return std::optional<JoinHost>(joined);
}

// The result is false both when nothing in the refusal qualifies and when a kept revocation still
// holds; true means that this call stored one.
Result<bool> keep_lost_admission_evidence(Vault& vault, const records::SyncResponse& refusal) {
  if (refusal.ops.empty()) return false;
  KW_TRY_ASSIGN(const std::optional<JoinHost> joined, join_host(vault));
  if (!joined) return false;
  KW_TRY_ASSIGN(const std::optional<std::uint64_t> holds, kept_revocation_cutoff(vault, *joined));
  if (holds) return false;  // one at a time: another takes its place only once it no longer holds
  KW_TRY_ASSIGN(const sync::SignerMap active, vault::active_signers(vault));
  for (const std::vector<std::uint8_t>& bytes : refusal.ops) {
    // The size is checked on the received bytes, before any decoding.
    if (bytes.size() > kMaxKeptRevocationBytes) continue;
    auto op = records::decode_operation(bytes);
    if (!op || !shows_lost_admission(*op, *joined, active)) continue;
    KW_TRY(vault::store_meta_blob(vault.db, kLostAdmissionMetaKey, records::encode_operation(*op)));
    return true;
  }
  return false;
}

// Applies the same test as at keeping time, but with the devices active now. A kept operation that
// no longer passes is not deleted here; it reads as none, which lets keep_lost_admission_evidence
// store another over it.
Result<std::optional<std::uint64_t>> kept_revocation_cutoff(Vault& vault, const JoinHost& joined) {
  KW_TRY_ASSIGN(const std::optional<std::vector<std::uint8_t>> kept, load_kept(vault));
  if (!kept) return std::optional<std::uint64_t>{};
  auto op = records::decode_operation(*kept);
  if (!op) return std::optional<std::uint64_t>{};
  KW_TRY_ASSIGN(const sync::SignerMap active, vault::active_signers(vault));
  if (!shows_lost_admission(*op, joined, active)) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(sync::revocation_of(*op).cutoff_seq);
}

}  // namespace kitewharf::vault_sync
