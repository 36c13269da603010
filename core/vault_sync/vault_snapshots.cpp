/*
 * Feeds the opened vault's database, keys, version vector and clock to the sync engine, in both
 * directions. Going out, checkpoints are built from the local version vector and the hash of the
 * previous own one, and snapshots from that vector and the unmasked vault key. Coming in, a
 * checkpoint is decoded and matched to its author's devices row, then either only compared or
 * handed on for storing. A received snapshot passes the signer lookup, the trial of keys and the
 * revocation cut-offs, in that order, before its rows are merged. Nothing is kept between calls:
 * the state is in the vault and its database, so each call reads it afresh.
 */
#include "core/vault_sync/vault_snapshots.h"

#include "core/store/statement_cache.h"
#include "core/sync/revocation.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/agent/identity.h"
#include "core/crdt/hlc.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/seal.h"
#include "core/crypto/secret.h"
#include "core/records/cbor_reader.h"
#include "core/store/typed_column.h"
#include "core/vault/devices.h"
#include "core/vault/local_write.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"

namespace kitewharf::vault_sync {

using vault::active_signers;
using vault::local_version_vector;
using vault::payload_fallback_keys;
using vault::Vault;

namespace {

Result<sync::Checkpoint> decode_checkpoint_bytes(std::span<const std::uint8_t> bytes) {
  auto checkpoint = sync::decode_checkpoint(bytes);
  if (!checkpoint) return fail(records::cbor_serialization_error("checkpoint decode", checkpoint.error()));
  return std::move(*checkpoint);
}

// The stored signing key of a device and whether it is revoked, or none without a row.
struct KnownSigner {
  std::vector<std::uint8_t> signing_key;
  bool revoked = false;
};

// A missing row is an empty optional, not an error, so callers can tell an unknown device from a
// failed statement and choose their own answer.
Result<std::optional<KnownSigner>> find_device(Vault& vault, const Uuid& device_id) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT signing_key, revoked FROM devices WHERE device_id = ?1"));
  KW_TRY(stmt.bind_text(1, device_id.to_string()));
  KW_TRY_ASSIGN(const bool has_row, stmt.step());
  if (!has_row) return std::optional<KnownSigner>{};
  KnownSigner signer;
  KW_TRY_ASSIGN(signer.signing_key, store::read_blob_column(stmt, 0, "devices.signing_key"));
  // Only a device whose flag reads 0 is active (as for the active signers); NULL is not.
  KW_TRY_ASSIGN(const std::optional<std::int64_t> revoked,
                store::read_optional_int_column(stmt, 1, "devices.revoked"));
  signer.revoked = revoked.value_or(1) != 0;
  return std::optional<KnownSigner>(std::move(signer));
}

// The vector and the previous hash are read right before signing. The session lock the caller
// holds is what keeps both current until the new checkpoint is stored.
Result<sync::Checkpoint> make_own_checkpoint(Vault& vault) {
  KW_TRY_ASSIGN(const crdt::VersionVector vv, local_version_vector(vault));
  KW_TRY_ASSIGN(const sync::CheckpointHash prev, sync::latest_checkpoint_hash(vault.db, vault.device_id));
  return sync::create_checkpoint(vault.db, vault.device_id, vv, vault.signing_key, prev,
                                 *vault.services.clock);
}

// The vault key in a local buffer that zero-fills itself on every path.
class UnmaskedKey {
 public:
  // The spans handed out point into this object, so it must outlive every call that uses them. A
  // temporary would leave them dangling.
  explicit UnmaskedKey(const Vault& vault) { crypto::unmask_vault_key(vault.key, key_.span()); }
  [[nodiscard]] std::span<const std::uint8_t, 32> span() const { return key_.span(); }

 private:
  crypto::SecretArray<32> key_;
};

using Key32 = std::span<const std::uint8_t, 32>;

// The length is stated, not checked: the key must hold at least 32 bytes.
Key32 key_of(const crypto::SecretBytes& key) { return Key32(key.data(), 32); }

// Opens the value under one key and seals it under the other with the same associated data, so
// whatever the value was bound to stays bound. An empty value holds nothing sealed and stays
// empty; trying to open it would fail the whole bundle.
Status reseal_value(std::vector<std::uint8_t>& value, Key32 from, Key32 to, std::span<const std::uint8_t> ad,
                    RandomSource& random) {
  if (value.empty()) return {};
  KW_TRY_ASSIGN(const crypto::SecretBytes plain, crypto::open_sealed(from, value, ad));
  KW_TRY_ASSIGN(value, crypto::seal_xchacha(to, plain.span(), ad, random));
  return {};
}

// A bundle verified under `from` (an older or a pending key of the vault), its sealed values
// moved to `to` before they are written.
Status reseal_bundle(sync::SnapshotBundle& bundle, Key32 from, Key32 to, RandomSource& random) {
  // The first failure returns at once and leaves the bundle with values under both keys, so a
  // caller must drop the bundle on error.
  for (records::SnapshotEntry& entry : bundle.entries)
    KW_TRY(reseal_value(entry.encrypted_blob, from, to, {}, random));
  for (records::SnapshotPolicy& policy : bundle.policies)
    KW_TRY(reseal_value(policy.config_enc, from, to, {}, random));
  for (records::SnapshotAgent& agent : bundle.agents) {
    // Agent names are sealed with associated data made from the agent's id, unlike the entry and
    // policy values above. An id that does not parse falls back to a default Uuid.
    const auto ad = agent::agent_name_associated_data(Uuid::parse(agent.agent_id).value_or(Uuid{}));
    KW_TRY(reseal_value(agent.name_enc, from, to, ad, random));
  }
  return {};
}

}  // namespace

Result<sync::Checkpoint> create_local_checkpoint(Vault& vault) { return make_own_checkpoint(vault); }

Result<std::optional<sync::Checkpoint>> maybe_create_checkpoint(Vault& vault) {
  const std::string own = vault.device_id.to_string();
  std::int64_t last = 0;
  {
    KW_TRY_ASSIGN(
        store::Statement stmt,
        vault.db.prepare("SELECT COALESCE(MAX(timestamp), 0) FROM checkpoints WHERE device_id = ?1"));
    KW_TRY(stmt.bind_text(1, own));
    KW_TRY_ASSIGN(const bool has_row, stmt.step());
    if (has_row) {
      KW_TRY_ASSIGN(last, store::read_int_column(stmt, 0, "checkpoints.timestamp"));
    }
  }
  // The clock's unsigned milliseconds are capped at the signed maximum before the cast, so a huge
  // reading cannot turn negative and look like a clock that is behind.
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(
      crdt::hlc_current_ms(*vault.services.clock), std::numeric_limits<std::int64_t>::max()));
  const std::int64_t elapsed = now > last ? now - last : 0;

  // A failing count does not stop the trigger: the time test alone decides then.
  std::int64_t own_ops = 0;
  // The lambda gives the KW_TRY macros their own function to return from, so a failed statement
  // ends only the count and not the trigger.
  const Status counted = [&]() -> Status {
    KW_TRY_ASSIGN(store::Statement stmt,
                  vault.db.prepare("SELECT COUNT(*) FROM op_log WHERE device_id = ?1 AND hlc_wall > ?2"));
    KW_TRY(stmt.bind_text(1, own));
    KW_TRY(stmt.bind_int64(2, last));
    KW_TRY_ASSIGN(const bool has_row, stmt.step());
    if (has_row) {
      KW_TRY_ASSIGN(own_ops, store::read_int_column(stmt, 0, "op_log count"));
    }
    return {};
  }();
  if (!counted) own_ops = 0;

  // Both tests must miss for nothing to be made. With the last checkpoint at 5,000,000, a clock at
  // 8,599,999 and 49 newer operations give none; at 8,600,000, or with a 50th operation, one is
  // made.
  if (elapsed < kCheckpointIntervalMs && own_ops < kCheckpointOperationThreshold) {
    return std::optional<sync::Checkpoint>{};
  }
  KW_TRY_ASSIGN(sync::Checkpoint checkpoint, make_own_checkpoint(vault));
  return std::optional<sync::Checkpoint>(std::move(checkpoint));
}

Result<CheckpointDecision> import_remote_checkpoint(Vault& vault,
                                                    std::optional<std::span<const std::uint8_t>> tip_bytes) {
  if (!tip_bytes) return CheckpointDecision::NotComparable;
  KW_TRY_ASSIGN(const sync::Checkpoint remote, decode_checkpoint_bytes(*tip_bytes));
  // Answered before any signature check, as nothing from the tip beyond its device id is used.
  if (remote.device_id == vault.device_id) return CheckpointDecision::Same;

  // The decision only says which side has more; a revoked author's tip is still judged.
  KW_TRY_ASSIGN(const std::optional<KnownSigner> author, find_device(vault, remote.device_id));
  if (!author) return CheckpointDecision::NotComparable;
  // Checked ahead of the signature, so a damaged devices row is reported with its key length and
  // not as a bad signature.
  if (author->signing_key.size() != 32) {
    return fail(VaultError::invalid_header("remote checkpoint signer key length invalid: " +
                                           std::to_string(author->signing_key.size())));
  }
  KW_TRY(sync::verify_checkpoint(remote, author->signing_key));

  KW_TRY_ASSIGN(const std::optional<sync::Checkpoint> local,
                sync::load_latest_checkpoint(vault.db, vault.device_id));
  if (!local) return CheckpointDecision::NotComparable;
  // Hashes made under different versions say nothing about each other, so this test has to come
  // before the hash comparison.
  if (local->state_hash_version != remote.state_hash_version) return CheckpointDecision::Diverged;
  if (local->state_hash == remote.state_hash) return CheckpointDecision::Same;
  // With our vector at A:5 B:3, a tip at A:4 B:3 is covered and gives LocalAhead. A tip at A:4 B:4
  // is covered by neither side and falls through to Diverged.
  if (crdt::version_vector_covers(local->version_vector, remote.version_vector))
    return CheckpointDecision::LocalAhead;
  if (crdt::version_vector_covers(remote.version_vector, local->version_vector))
    return CheckpointDecision::RemoteAhead;
  return CheckpointDecision::Diverged;
}

Result<bool> import_checkpoint_with_signers(Vault& vault, std::span<const std::uint8_t> bytes) {
  KW_TRY_ASSIGN(const sync::Checkpoint checkpoint, decode_checkpoint_bytes(bytes));
  if (checkpoint.device_id == vault.device_id) return false;
  KW_TRY_ASSIGN(const sync::SignerMap signers, active_signers(vault));
  const auto signer = signers.find(checkpoint.device_id);
  // An unknown author and a revoked one look the same here, since the signer map holds active
  // devices only.
  if (signer == signers.end()) return false;
  return sync::accept_remote_checkpoint(vault.db, checkpoint, signer->second);
}

Status import_checkpoint_batch(Vault& vault, const std::vector<std::vector<std::uint8_t>>& blobs) {
  // Caches the newest timestamp per device, so the store is asked once for each device however
  // many blobs it has in the list.
  std::map<Uuid, std::uint64_t> newest_known;
  for (const auto& blob : blobs) {
    KW_TRY_ASSIGN(const sync::Checkpoint checkpoint, decode_checkpoint_bytes(blob));
    auto known = newest_known.find(checkpoint.device_id);
    if (known == newest_known.end()) {
      KW_TRY_ASSIGN(const std::optional<sync::Checkpoint> stored,
                    sync::load_latest_checkpoint(vault.db, checkpoint.device_id));
      known = newest_known.emplace(checkpoint.device_id, stored ? stored->timestamp : 0).first;
    }
    // Equal timestamps pass on to the import. With 500 stored, a list of 400, 700, 600 skips 400,
    // imports 700 and then skips 600.
    if (checkpoint.timestamp < known->second) continue;
    KW_TRY_ASSIGN(const bool stored, import_checkpoint_with_signers(vault, blob));
    // Raised only for a checkpoint that was really stored; a refused one must not cause later ones
    // of that device to be skipped.
    if (stored) known->second = checkpoint.timestamp;
  }
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>> export_latest_checkpoint(Vault& vault) {
  KW_TRY_ASSIGN(const std::optional<sync::Checkpoint> latest,
                sync::load_latest_checkpoint(vault.db, vault.device_id));
  if (!latest) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(sync::encode_checkpoint(*latest));
}

Result<std::optional<std::uint64_t>> latest_checkpoint_of_device(Vault& vault, const Uuid& device_id) {
  KW_TRY_ASSIGN(const std::optional<sync::Checkpoint> latest,
                sync::load_latest_checkpoint(vault.db, device_id));
  if (!latest) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(latest->timestamp);
}

Result<std::map<std::string, std::int64_t>> latest_checkpoint_times(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT device_id, MAX(timestamp) FROM checkpoints GROUP BY device_id"));
  std::map<std::string, std::int64_t> times;
  while (true) {
    KW_TRY_ASSIGN(const bool has_row, stmt.step());
    if (!has_row) break;
    KW_TRY_ASSIGN(std::string device, store::read_text_column(stmt, 0, "checkpoints.device_id"));
    KW_TRY_ASSIGN(const std::int64_t timestamp, store::read_int_column(stmt, 1, "checkpoints.timestamp"));
    times.insert_or_assign(std::move(device), timestamp);
  }
  return times;
}

Result<CheckpointPage> export_checkpoint_page(Vault& vault, std::optional<std::uint64_t> cursor,
                                              std::size_t max_count, std::size_t max_bytes) {
  KW_TRY_ASSIGN(const std::vector<sync::Checkpoint> chain,
                sync::load_checkpoint_chain(vault.db, vault.device_id));
  CheckpointPage page;
  std::size_t total = 0;
  for (const sync::Checkpoint& checkpoint : chain) {
    // To get the next page, a caller passes the timestamp of the last checkpoint it received. The
    // test is strict, so that one is not sent twice.
    if (cursor && checkpoint.timestamp <= *cursor) continue;
    std::vector<std::uint8_t> encoded = sync::encode_checkpoint(checkpoint);
    // The first checkpoint is not added to the total, so one larger than the byte limit still goes
    // out and paging cannot get stuck on it. With a limit of 100 and sizes 80, 60 and 50, the
    // second makes the total 60 and joins; the third makes it 110 and is left for the next page.
    if (page.checkpoints.empty()) {
      if (max_count == 0) {
        page.has_more = true;
        break;
      }
    } else {
      // Adds without wrapping: a sum past the maximum stays at the maximum, where a wrapped one
      // would look small and let the page grow.
      total = encoded.size() > std::numeric_limits<std::size_t>::max() - total
                  ? std::numeric_limits<std::size_t>::max()
                  : total + encoded.size();
      if (page.checkpoints.size() >= max_count || total > max_bytes) {
        page.has_more = true;
        break;
      }
    }
    page.checkpoints.push_back(std::move(encoded));
  }
  return page;
}

Result<sync::Snapshot> create_local_snapshot(Vault& vault) {
  KW_TRY_ASSIGN(const crdt::VersionVector vv, local_version_vector(vault));
  const UnmaskedKey key(vault);
  return sync::create_snapshot(vault.db, vault.device_id, vv, key.span(), vault.signing_key,
                               *vault.services.clock, *vault.services.random);
}

Result<std::optional<sync::Snapshot>> snapshot_if_not_covered(Vault& vault, const crdt::VersionVector& peer) {
  KW_TRY_ASSIGN(const std::optional<crdt::VersionVector> stored,
                sync::latest_snapshot_version_vector(vault.db));
  // The stored vector only decides whether to make one; the snapshot returned is built from the
  // current state. With A:10 stored, a peer at A:12 gets none and a peer at A:9 gets a fresh one.
  if (!stored || crdt::version_vector_covers(peer, *stored)) return std::optional<sync::Snapshot>{};
  KW_TRY_ASSIGN(sync::Snapshot snapshot, create_local_snapshot(vault));
  return std::optional<sync::Snapshot>(std::move(snapshot));
}

Result<bool> snapshot_signer_known(Vault& vault, const sync::Snapshot& snapshot) {
  KW_TRY_ASSIGN(const std::optional<KnownSigner> signer, find_device(vault, snapshot.device_id));
  return signer.has_value();
}

Status verify_snapshot_signer(Vault& vault, const sync::Snapshot& snapshot, bool allow_bundle_signer) {
  KW_TRY_ASSIGN(const std::optional<KnownSigner> signer, find_device(vault, snapshot.device_id));
  if (!signer && !allow_bundle_signer) {
    return fail(VaultError::invalid_header("snapshot signer " + snapshot.device_id.to_string() +
                                           " is not trusted locally"));
  }
  // A device revoked here can no longer vouch for the vault's state, whatever it signed.
  if (signer && signer->revoked) return fail(VaultError::device_revoked(snapshot.device_id));

  // Lives to the end of the function because the spans taken from it are used for the trial, the
  // resealing and the merge.
  const UnmaskedKey key(vault);
  const auto verify_under = [&](Key32 vault_key) -> Result<sync::SnapshotBundle> {
    // A devices row wins even when the caller allows a bundle signer: the key stored here is used,
    // not one the bundle brings.
    if (signer) return sync::verify_snapshot(snapshot, vault_key, signer->signing_key);
    return sync::verify_snapshot_with_bundle_signer(snapshot, vault_key, snapshot.device_id);
  };
  Result<sync::SnapshotBundle> bundle = verify_under(key.span());
  // A device that has rotated its key, or not adopted another device's rotation yet, seals
  // its snapshot under a key this vault holds only as a retired or a pending one
  // (core/vault/rotation.h): verified under that key, its values are moved to the vault key.
  if (!bundle && bundle.error().kind() == VaultError::Kind::WrongPasswordOrTampered) {
    KW_TRY_ASSIGN(const std::vector<crypto::SecretBytes> others, payload_fallback_keys(vault));
    for (const crypto::SecretBytes& other : others) {
      auto under_other = verify_under(key_of(other));
      // A key that does not fit is passed over silently. If none fits, `bundle` still holds the
      // error from the vault key, and that is what the caller sees.
      if (!under_other) continue;
      KW_TRY(reseal_bundle(*under_other, key_of(other), key.span(), *vault.services.random));
      bundle = std::move(under_other);
      break;
    }
  }
  if (!bundle) return fail(bundle.error());
  // A snapshot that counts operations of a revoked device above its cut-off carries their
  // effects; its rows are left out (the operations that travel with it bring everything
  // valid). The cut-off that counts is the lower of the one known here and the one the
  // bundle states: a revoked device that has heard of its revocation signs bundles that say
  // so while its rows still hold what it did afterwards.
  {
    store::StatementCache sql(vault.db);
    KW_TRY_ASSIGN(auto revocations, sync::load_revocations(sql));
    for (const records::SnapshotDevice& row : bundle->devices) {
      const auto device = Uuid::parse(row.device_id);
      // Rows that are not revoked state no cut-off, and an id that does not parse cannot be
      // matched to a version vector.
      if (!row.revoked || !device) continue;
      // A revoked row without a cut-off is the older form, which refuses everything.
      const sync::Revocation stated{row.revocation_cutoff_seq.value_or(0), row.revoked_at_ms.value_or(0)};
      const auto known = revocations.find(*device);
      if (known == revocations.end()) {
        revocations.emplace(*device, stated);
      } else {
        // Only this call's map changes; the cut-offs a bundle states are not written to the
        // database here.
        known->second = sync::merge_revocations(known->second, stated);
      }
    }
    // With a cut-off of 40, a snapshot that counts 40 operations of the device goes on to the
    // merge, while one that counts 41 is left out. A cut-off of 0 leaves out any snapshot that
    // counts even one. This device's own id is exempt.
    for (const auto& [device, revocation] : revocations) {
      if (device != vault.device_id &&
          crdt::version_vector_counter(snapshot.version_vector, device) > revocation.cutoff_seq) {
        return {};
      }
    }
  }
  // The merge gets the retired and pending keys as well as the vault key. The list must stay alive
  // until the call returns.
  KW_TRY_ASSIGN(const std::vector<crypto::SecretBytes> fallback_keys, payload_fallback_keys(vault));
  KW_TRY(sync::apply_snapshot_bundle(
      *bundle, vault.db,
      sync::EntryMergeKeys{key.span(), *vault.services.random, vault.device_id, fallback_keys,
                           /*admit_new_devices=*/allow_bundle_signer, vault.services.clock}));
  // The merged rows' stamps did not pass the clock.
  return vault::observe_stored_stamps(vault);
}

}  // namespace kitewharf::vault_sync
